/*
 * Keeps one SQLite connection per process to desktop.db under the attached prefix. The connection
 * is opened lazily and reopened when the prefix root changes. withDesktop holds a mutex and wraps
 * each piece of work in BEGIN IMMEDIATE and COMMIT, rolling back when the work or the commit
 * fails. openDatabase refuses non-regular entries in place of the database or its side files,
 * creates the file readable only by its owner, and applies the schema in one transaction.
 * pruneDeadWindows compares each window's recorded process start time with the live one, and
 * deletes the window when they differ.
 */
#include "os/desktop/desktop_store.h"

#include "os/shell/system.h"
#include "os/shell/win32_errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace cvdesktop::detail {

namespace {

// A second process holding the write lock makes this connection wait up to 10 s before failing
// with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS windows (
  hwnd INTEGER PRIMARY KEY AUTOINCREMENT,
  pid INTEGER NOT NULL,
  start_time INTEGER NOT NULL,
  class TEXT NOT NULL,
  title TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  hwnd INTEGER NOT NULL REFERENCES windows(hwnd) ON DELETE CASCADE,
  message INTEGER NOT NULL,
  wparam INTEGER NOT NULL,
  lparam INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_window ON messages(hwnd);
CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
-- Window handles start above the desktop window's.
INSERT OR IGNORE INTO sqlite_sequence(name, seq) SELECT 'windows', 65535
  WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'windows');
)sql";

// sqlite3_close on a null handle does nothing, so a connection that was never opened is also
// closed without harm at exit.
struct Connection {
    std::mutex mutex;
    std::filesystem::path file;
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close(db); }
};

// A function-local static is built on its first call, and C++ makes that first construction
// thread-safe.
Connection& connection() {
    static Connection c;
    return c;
}

// lstat does not follow links. A path that does not exist fails lstat and is allowed; only an
// existing entry that is not a regular file is refused.
bool refusesLink(const std::filesystem::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

sqlite3* openDatabase(const std::filesystem::path& file) {
    // SQLite opens the WAL, shared-memory and journal files by name beside the database, so each
    // of them is checked too.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        if (refusesLink(file.string() + suffix)) {
            return nullptr;
        }
    }
    // This creates the file with mode 0600 before SQLite touches it. O_NOFOLLOW makes the open
    // fail if the path is a symbolic link. The descriptor is only needed for the creation, so it
    // is closed at once.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    ::close(fd);
    sqlite3* db = nullptr;
    // sqlite3_open_v2 can return a handle even when it fails, so the handle is closed on that path
    // as well.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // foreign_keys is a per-connection setting and must be on for ON DELETE CASCADE to remove a
    // window's messages. BEGIN IMMEDIATE makes schema creation wait behind any other writer.
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // Rolling back means a failed schema step leaves no partly created tables.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

}  // namespace

bool withDesktop(const std::function<bool(sqlite3* db)>& work) {
    cvprefix::Prefix* prefix = cvshell::systemPrefix();
    if (!prefix) {
        cvshell::SetLastError(cvshell::ERROR_INVALID_HANDLE);
        return false;
    }
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    // The path is rebuilt on each call, so attaching a different prefix switches to that prefix's
    // database.
    const std::filesystem::path file = prefix->root() / "desktop.db";
    if (c.db && c.file != file) {
        sqlite3_close(c.db);
        c.db = nullptr;
    }
    if (!c.db) {
        c.db = openDatabase(file);
        // The file is recorded even when opening fails. c.db stays null, so the next call tries
        // again.
        c.file = file;
        if (!c.db) {
            cvshell::SetLastError(cvshell::ERROR_ACCESS_DENIED);
            return false;
        }
    }
    // IMMEDIATE takes the write lock at the start, waiting up to the busy timeout, so every call
    // runs as one writer.
    if (sqlite3_exec(c.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        cvshell::SetLastError(cvshell::ERROR_GEN_FAILURE);
        return false;
    }
    // `work` sets its own last error when it fails; here only the rollback is done.
    if (!work(c.db)) {
        sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    if (sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
        cvshell::SetLastError(cvshell::ERROR_GEN_FAILURE);
        return false;
    }
    return true;
}

std::uint64_t processStartTime(int pid) {
    if (pid <= 0) {
        return 0;
    }
    // A missing /proc entry reads as empty text. That text has no ')', so the result is 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) state ..." where the name may hold blanks and parentheses: fields follow the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // The text after ')' starts at field 3, the state. The loop skips fields 4 through 21, so the
    // next read is field 22, the start time in clock ticks since boot.
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X") {
        return 0;
    }
    std::string skip;
    for (int field = 4; field < 22; ++field) {
        fields >> skip;
    }
    std::uint64_t start = 0;
    // If that field cannot be parsed, start stays 0.
    fields >> start;
    return start;
}

void pruneDeadWindows(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    std::vector<std::int64_t> dead;
    // Dead handles are collected first and deleted only after the SELECT statement is finalized,
    // so no rows are deleted while it is still being read.
    if (sqlite3_prepare_v2(db, "SELECT hwnd, pid, start_time FROM windows", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            const int pid = sqlite3_column_int(st, 1);
            // If the pid was reused, the new process has a different start time, so the old window
            // is still pruned.
            if (processStartTime(pid) != static_cast<std::uint64_t>(sqlite3_column_int64(st, 2))) {
                dead.push_back(sqlite3_column_int64(st, 0));
            }
        }
    }
    sqlite3_finalize(st);
    for (std::int64_t hwnd : dead) {
        if (sqlite3_prepare_v2(db, "DELETE FROM windows WHERE hwnd = ?", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(st, 1, hwnd);
            // With foreign_keys on, deleting the window also deletes its queued messages.
            sqlite3_step(st);
        }
        sqlite3_finalize(st);
    }
}

}  // namespace cvdesktop::detail
