// Prints one line and ends: linked with the same shared libraries as tessarin,
// it measures what loading them costs before any of our code runs.
#include <cstdio>

int main() {
    std::puts("[Tessarin] Backend ready.");
    std::fflush(stdout);
}
