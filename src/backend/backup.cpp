/*
 * Makes live copies of a SQLite database and keeps a rotating set of daily ones. A daily run makes
 * its folder private, sweeps out partial files, makes the day's copy if it is missing and then
 * deletes the oldest. Each copy is built under a ".partial" name through SQLite's backup API and
 * renamed to its final name only once complete. Results are booleans with the reason in a string,
 * and no state is kept between calls.
 */
#include "backend/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "backend/private_files.h"

namespace tessarin::backend {

namespace {

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

// Even a failed open usually yields a handle, so it is owned before the result is checked: the
// message is read from it and it is still closed. No SQLITE_OPEN_CREATE is passed, so a missing
// file is an error.
Db open_db(const std::string& path, int flags, std::string* error) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Db owned(db);
    if (rc != SQLITE_OK) {
        *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    return owned;
}

// Call it straight after the failing call, before anything else can change errno.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The length test comes first, so substr(19) cannot throw. The prefix fills 0 to 8, the date 9 to
// 18 with dashes at 13 and 16, and ".db" the last three. Only digits are checked: a month of 99
// passes.
bool is_backup_name(const std::string& name) {
    // tessarin-YYYY-MM-DD.db
    if (name.size() != 22 || name.rfind("tessarin-", 0) != 0 || name.substr(19) != ".db") return false;
    for (size_t i = 9; i < 19; ++i) {
        bool dash = i == 13 || i == 16;
        if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
    }
    return true;
}

// A folder that cannot be opened gives an empty list, not an error.
std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
        ::closedir(dir);
    }
    return names;
}

// The folder exists, is a folder, and is 0700 when it is ours.
bool private_folder(const std::string& folder, std::string* error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = errno_text("cannot create " + folder);
        return false;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder is refused too.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = folder + " is not a folder";
        return false;
    }
    if (st.st_uid != ::getuid()) {
        *error = folder + " belongs to another user";
        return false;
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        *error = errno_text("cannot make " + folder + " private");
        return false;
    }
    return true;
}

// Makes a rename last through a power cut, as the new name lives in the folder. Best effort: a
// failure here is not reported.
void sync_folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

bool backup_database(const std::string& db_path, const std::string& dest, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    struct stat db_st {}, dest_st {};
    if (::stat(db_path.c_str(), &db_st) != 0) {
        *error = "no database at " + db_path;
        return false;
    }
    // Device and inode are compared rather than paths, so a link or another spelling of the same
    // file is caught. A dest that does not exist yet is fine.
    if (::stat(dest.c_str(), &dest_st) == 0 && dest_st.st_dev == db_st.st_dev && dest_st.st_ino == db_st.st_ino) {
        *error = dest + " is the database itself";
        return false;
    }

    // Beside dest means on the same file system, which rename needs to replace dest in one step.
    const std::string partial = dest + ".partial";
    ::unlink(partial.c_str());
    const int fd = create_private_file(partial, error);
    if (fd < 0) return false;
    ::close(fd);
    auto fail = [&](std::string why) {
        *error = std::move(why);
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((partial + suffix).c_str());
        return false;
    };

    {
        // The source is only read; read-write spares SQLite the read-only WAL rules.
        Db src = open_db(db_path, SQLITE_OPEN_READWRITE, error);
        if (!src) return fail(*error);
        Db out = open_db(partial, SQLITE_OPEN_READWRITE, error);
        if (!out) return fail(*error);
        // One step copies every page inside one read transaction: a consistent
        // snapshot that writers on other connections never wait for. Steps of a
        // few pages would start over after each of their commits.
        int rc = SQLITE_BUSY;
        // A busy attempt is dropped and the next starts from the first page. Up to 50 attempts
        // with 49 pauses add about 4.9 seconds to SQLite's own busy waits; any other result ends
        // the loop at once.
        for (int attempt = 0; attempt < 50 && (rc == SQLITE_BUSY || rc == SQLITE_LOCKED); ++attempt) {
            if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sqlite3_backup* backup = sqlite3_backup_init(out.get(), "main", src.get(), "main");
            if (!backup) return fail(std::string("backup failed: ") + sqlite3_errmsg(out.get()));
            rc = sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
        }
        if (rc != SQLITE_DONE) return fail(std::string("backup failed: ") + sqlite3_errstr(rc));
        // A copy that is one file of its own, without a -wal beside it.
        char* msg = nullptr;
        // The copied header carries the source's journal mode, so a copy of a WAL database would
        // otherwise be in WAL mode too.
        if (sqlite3_exec(out.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, &msg) != SQLITE_OK) {
            std::string why = msg ? msg : "journal mode";
            sqlite3_free(msg);
            return fail("backup failed: " + why);
        }
    }
    // Both connections were closed at the end of the block above, so SQLite is done with the file
    // before its name changes.
    if (::rename(partial.c_str(), dest.c_str()) != 0) return fail(errno_text("cannot write " + dest));
    sync_folder_of(dest);
    return true;
}

std::string backup_folder(const std::string& db_path) {
    size_t slash = db_path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : db_path.substr(0, slash)) + "/backups";
}

bool daily_backup(const std::string& db_path, const std::string& folder, const std::string& day, int keep,
                  std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    if (!private_folder(folder, error)) return false;

    const std::string name = "tessarin-" + day + ".db";
    std::vector<std::string> backups;
    for (const std::string& entry : folder_entries(folder)) {
        // Left by a run that ended part way.
        if (entry.size() > 8 && entry.compare(entry.size() - 8, 8, ".partial") == 0 &&
            is_backup_name(entry.substr(0, entry.size() - 8)))
            ::unlink((folder + "/" + entry).c_str());
        if (is_backup_name(entry)) backups.push_back(entry);
    }
    if (std::find(backups.begin(), backups.end(), name) == backups.end()) {
        // A failed copy returns before the pruning below, so older backups stay.
        if (!backup_database(db_path, folder + "/" + name, error)) return false;
        backups.push_back(name);
    }
    // The names sort by day.
    std::sort(backups.begin(), backups.end(), std::greater<>());
    // Newest first, so with keep 7 and nine backups, indexes 7 and 8 go. A keep of 0 or less
    // removes them all, today's included.
    for (size_t i = static_cast<size_t>(std::max(keep, 0)); i < backups.size(); ++i)
        ::unlink((folder + "/" + backups[i]).c_str());
    return true;
}

std::string local_day() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace tessarin::backend
