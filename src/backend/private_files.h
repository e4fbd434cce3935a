#pragma once

// The database is readable by its user alone: another local user once read a
// clip out of a world-readable write-ahead log.

#include <string>

namespace tessarin::backend {

// Before SQLite opens `db_path`: creates each missing folder 0700, tightens
// the database's own folder to 0700 when we own it, creates the database file
// 0600 (SQLite gives -wal and -shm the database file's mode) and tightens the
// database, -wal, -shm and -journal files that exist to 0600. False with the
// reason when a folder or the file cannot be made. A folder that belongs to
// another user is left as it is and described in `notice`.
bool prepare_private_files(const std::string& db_path, std::string* error, std::string* notice);

}  // namespace tessarin::backend
