#pragma once

// The commands that move the user's clips in and out (`tessarin export`,
// `import`, `backup`) and the daily backup of a normal start. Each runner gets
// the arguments after its word and returns the exit status: 0 done, 1 failed
// (one line on standard error), 2 wrong arguments.

#include <string>

namespace tessarin::launcher {

int run_export(int argc, char** argv);
int run_import(int argc, char** argv);
int run_backup(int argc, char** argv);

// Makes the day's backup of the database on a detached thread of the lowest
// priority; prints nothing unless it fails (standard error).
void start_daily_backup(const std::string& db_path);

}  // namespace tessarin::launcher
