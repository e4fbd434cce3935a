#include "backend/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessarin::backend {

namespace {

constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

std::string failure(const std::string& what, const std::string& path) {
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

// Creates each missing folder of `dir` with FOLDER_MODE.
bool make_folders(const std::string& dir, std::string* error) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), FOLDER_MODE) != 0 && errno != EEXIST) {
            *error = failure("create", part);
            return false;
        }
    }
    return true;
}

// Takes group and other bits off a file or folder we own; lstat, so a link
// planted in its place is never followed.
void tighten(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 07777) != mode) ::chmod(path.c_str(), mode);
}

}  // namespace

bool prepare_private_files(const std::string& db_path, std::string* error, std::string* notice) {
    std::string ignored;
    if (!error) error = &ignored;
    if (!notice) notice = &ignored;
    const size_t slash = db_path.rfind('/');
    if (slash != std::string::npos && slash != 0) {
        const std::string dir = db_path.substr(0, slash);
        if (!make_folders(dir, error)) return false;
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
            *notice = "Data folder " + dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
                      "); its permissions were left as they are.";
        } else {
            tighten(dir, FOLDER_MODE);
        }
    }
    int fd = ::open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_MODE);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno != EEXIST) {
        *error = failure("create", db_path);
        return false;
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) tighten(db_path + suffix, FILE_MODE);
    return true;
}

}  // namespace tessarin::backend
