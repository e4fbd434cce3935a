/*
 * Prepares the database files and their folder before they are opened, and creates other private
 * files on request. Preparation goes from the outside in: missing folders are made, the last one
 * is checked, then the files already there, and only then are missing databases created. What
 * belongs to this user but has another mode is tightened; what fails a check stops the work with a
 * one-line reason. Helpers return false and fill the error, which the first failure ends with.
 */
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
constexpr const char* WAY_OUT = "; nothing was opened. Move it aside, or set XDG_DATA_HOME to a folder of your own";

// Reads errno, so call it straight after the failing call, before another can change it.
std::string failure(const std::string& what, const std::string& path) {
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

std::string refusal(const std::string& path, const std::string& why) { return path + " " + why + WAY_OUT; }

// Creates each missing folder of `dir` with FOLDER_MODE.
bool make_folders(const std::string& dir, std::string* error) {
    // Starts at 1 to pass over a leading slash: "/home/u/x" gives "/home", "/home/u", then
    // "/home/u/x". EEXIST is accepted for whatever has that name; check_folder then judges the
    // last one.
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

// The folder that holds the files: ours (tightened to 0700) or root's without
// write access for others; another account's folder would let it rename the
// live database away.
bool check_folder(const std::string& dir, std::string* error) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        *error = failure("read", dir);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = refusal(dir, "is not a folder");
        return false;
    }
    if (st.st_uid == ::geteuid()) {
        if ((st.st_mode & 07777) != FOLDER_MODE) ::chmod(dir.c_str(), FOLDER_MODE);
        return true;
    }
    if (st.st_uid != 0) {
        *error = refusal(dir, "belongs to another user (uid " + std::to_string(st.st_uid) + ")");
        return false;
    }
    // Root's 0755 passes, while 0775 and even a sticky 01777 are refused, since either write bit
    // is enough.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *error = refusal(dir, "is a folder other users may write to");
        return false;
    }
    return true;
}

// An existing file must be a plain file of ours; looser modes are tightened.
bool check_file(const std::string& path, std::string* error) {
    struct stat st {};
    // lstat looks at the link itself, where stat would report its target and the link test below
    // could never match. A missing file passes, as there is nothing to judge yet.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        *error = failure("read", path);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *error = refusal(path, "is a link");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = refusal(path, "is not a file");
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *error = refusal(path, "belongs to another user (uid " + std::to_string(st.st_uid) + ")");
        return false;
    }
    if ((st.st_mode & 07777) != FILE_MODE) ::chmod(path.c_str(), FILE_MODE);
    return true;
}

// Made here when missing, after everything beside it passed its check.
bool make_database_file(const std::string& path, std::string* error) {
    // O_EXCL makes an existing name fail with EEXIST, which counts as success here: a database
    // from an earlier run keeps its contents. A new one is left empty, which SQLite takes as a
    // fresh database.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_MODE);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno != EEXIST) {
        *error = failure("create", path);
        return false;
    }
    return true;
}

}  // namespace

std::string search_database_path(const std::string& db_path) {
    std::string base = db_path;
    // Only a name longer than the ending loses it: "clips.db" gives "clips-search.db", but
    // "clips.sqlite" gives "clips.sqlite-search.db".
    if (base.size() > 3 && base.compare(base.size() - 3, 3, ".db") == 0) base.resize(base.size() - 3);
    return base + "-search.db";
}

bool prepare_private_files(const std::string& db_path, std::string* error) {
    std::string ignored;
    // The helpers write through error without testing it, so a null one is pointed at a local
    // string.
    if (!error) error = &ignored;
    const size_t slash = db_path.rfind('/');
    if (slash != std::string::npos && slash != 0) {
        const std::string dir = db_path.substr(0, slash);
        if (!make_folders(dir, error) || !check_folder(dir, error)) return false;
    }
    const std::string search = search_database_path(db_path);
    // Eight paths in all, each database with SQLite's three companions, are checked before either
    // database is created.
    for (const std::string& file : {db_path, search})
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            if (!check_file(file + suffix, error)) return false;
    return make_database_file(db_path, error) && make_database_file(search, error);
}

// Unlike make_database_file, this treats an existing file as a failure. The caller owns the
// descriptor and must close it. A umask can only take bits away at creation (0277 would leave
// 0400), hence the fchmod.
int create_private_file(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_MODE);
    if (fd < 0) {
        if (error) *error = failure("create", path);
        return -1;
    }
    ::fchmod(fd, FILE_MODE);  // whatever the umask
    return fd;
}

}  // namespace tessarin::backend
