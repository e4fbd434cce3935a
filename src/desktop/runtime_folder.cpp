#include "desktop/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tessarin::desktop {

bool private_folder(const std::string& path, std::string* error) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // In a shared folder such as /tmp another account may have made it first;
    // one of ours that others may enter has been open to them already.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        *error = path + " is not a private folder of this user";
        return false;
    }
    return true;
}

std::string runtime_folder(std::string* error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string path = runtime && *runtime == '/' ? std::string(runtime) + "/tessarin"
                                                       : "/tmp/tessarin-" + std::to_string(::geteuid());
    return private_folder(path, error) ? path : std::string();
}

}  // namespace tessarin::desktop
