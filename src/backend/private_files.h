#pragma once

// Files that hold clips are their user's alone. Another local account must not
// be able to plant one for us to adopt (it would keep a descriptor to it), to
// read one, or to rename one away; and a link planted where one will be made
// must never be followed.

#include <string>

namespace tessarin::backend {

// Before SQLite opens `db_path`: creates each missing folder 0700 and the
// database and its search database 0600 (SQLite gives -wal and -shm the main
// file's mode), tightens to 0700 and 0600 what we own and is looser (made by
// an earlier version), and refuses, with one line naming the file and the way
// out, a file that is a link or not ours, or a folder that another account owns
// or may write to.
bool prepare_private_files(const std::string& db_path, std::string* error);

// Creates `path` for writing, 0600, never through a link nor over an existing
// file. Returns the descriptor, or -1 with the reason.
int create_private_file(const std::string& path, std::string* error);

// The search database beside a database: tessarin.db -> tessarin-search.db.
std::string search_database_path(const std::string& db_path);

}  // namespace tessarin::backend
