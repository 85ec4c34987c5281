// The desktop's SQLite database in the prefix, one connection per process, and whether a window's owner lives.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>

namespace cvdesktop::detail {

// Runs `work` in one immediate transaction on the attached prefix's desktop database, created on first use
// (private to the user; a symbolic link in its place is refused). False, with the last error set, when there is
// no system, the database cannot be used or `work` returns false (the transaction is then rolled back).
bool withDesktop(const std::function<bool(sqlite3* db)>& work);

// The start time of a process, from /proc; 0 when it does not run (or is a zombie).
std::uint64_t processStartTime(int pid);

// Deletes the windows (and their queues) of processes that have ended.
void pruneDeadWindows(sqlite3* db);

}  // namespace cvdesktop::detail
