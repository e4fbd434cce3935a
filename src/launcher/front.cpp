// `tessarin`: a small front that starts the program asked for, so that
// `tessarin capture` (a key binding runs it on every press) loads neither Qt
// nor the service. `capture` and `pick` run tessarin-capture, every other start the
// whole program (tessarin-app) with the same arguments. Each is looked for
// beside this file first (the build tree), then where they are installed,
// relative to this file's folder, so that the install prefix can move.
// --help, --version and mistakes are answered here, before anything starts.

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/cli.h"

namespace {

std::string own_folder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
    const tessarin::cli::Decision decision = tessarin::cli::decide(argc, argv);
    if (decision.kind == tessarin::cli::Decision::print_out) {
        std::fputs(decision.text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (decision.kind == tessarin::cli::Decision::usage_error) {
        std::fputs(decision.text.c_str(), stderr);
        return 2;
    }
    const bool key_word = argv[1] && (std::strcmp(argv[1], "capture") == 0 || std::strcmp(argv[1], "pick") == 0);
    const char* program = key_word ? "tessarin-capture" : "tessarin-app";
    const std::string here = own_folder();
    if (here.empty()) {
        std::fprintf(stderr, "tessarin: cannot find where this program is installed\n");
        return 1;
    }
    for (const std::string& folder : {here, here + TESSARIN_APP_DIR_FROM_BIN "/"}) {
        const std::string path = folder + program;
        // argv[0] stays "tessarin": Qt names the application after it.
        ::execv(path.c_str(), argv);
        if (errno != ENOENT) {
            std::fprintf(stderr, "tessarin: cannot start %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::fprintf(stderr, "tessarin: %s is not installed in %s%s\n", program, here.c_str(), TESSARIN_APP_DIR_FROM_BIN);
    return 1;
}
