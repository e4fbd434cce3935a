// Prints the version the window's label and the update check read, as the
// program would from the folder this probe is copied into.

#include <cstdio>

#include "gui/window.h"

int main() {
    const QString path = tessarin::gui::version_file_path();
    std::printf("%s\n%s\n", qPrintable(tessarin::gui::read_version_file(path)), qPrintable(path));
    return 0;
}
