#pragma once

// Copies of the database taken while the service may be writing it: SQLite's
// online backup API reading one snapshot (under write-ahead logging the writers
// go on meanwhile), never a file copy. Any thread; each call opens its own
// connections.

#include <string>

namespace tessarin::backend {

inline constexpr int DAILY_BACKUPS_KEPT = 7;

// Writes a consistent copy of the database at db_path to dest, a single file of
// mode 0600. It is made beside dest and renamed into place, so dest is never
// half-written. False and the reason on failure.
bool backup_database(const std::string& db_path, const std::string& dest, std::string* error);

// The folder of the daily backups: "backups" beside the database.
std::string backup_folder(const std::string& db_path);

// Makes the backup of `day` (YYYY-MM-DD), tessarin-<day>.db in folder (mode
// 0700), unless it exists, then keeps only the newest `keep` of those files.
// Other files in the folder are left alone. False and the reason on failure.
bool daily_backup(const std::string& db_path, const std::string& folder, const std::string& day, int keep,
                  std::string* error);

// Today in local time, YYYY-MM-DD.
std::string local_day();

}  // namespace tessarin::backend
