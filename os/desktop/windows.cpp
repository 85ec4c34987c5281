/*
 * Stores the prefix's windows and message queues as rows of two SQLite tables, windows and
 * messages, and each call does its work inside withDesktop with the database handle it passes in.
 * A window's handle is its row id, and DestroyWindow and GetMessage match rows on the calling pid.
 * PostMessage inserts a message row, GetMessage only reads the oldest row for the caller's
 * windows, and finishMessage deletes that row, so a queued row is a message not yet handled.
 * waitUntilDelivered polls until no row is left.
 */
#include "os/desktop/windows.h"

#include "os/desktop/desktop_store.h"
#include "os/shell/win32_errors.h"

#include <unistd.h>

#include <thread>

namespace cvdesktop {

namespace {

using detail::withDesktop;

constexpr Hwnd kDesktopWindow = 0x10010;
// How often a waiting reader looks at its queue again: the queue is a table other processes write to.
constexpr std::chrono::milliseconds kQueuePoll{5};

// Wraps one prepared statement. If preparing fails, ok_ stays false, every bind does nothing and
// step returns SQLITE_ERROR, so callers need only check step. The destructor finalizes the
// statement on every way out of a lambda.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) == SQLITE_OK; }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& bind(int i, std::int64_t v) {
        if (ok_) sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Statement& bind(int i, std::string_view v) {
        if (ok_) sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    int step() { return ok_ ? sqlite3_step(st_) : SQLITE_ERROR; }
    std::int64_t integer(int i) { return sqlite3_column_int64(st_, i); }
    std::string text(int i) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
        // The text is read before its byte count, as SQLite requires. The count sets the length,
        // so text with embedded zero bytes is kept whole, and a NULL column gives an empty string.
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))) : std::string();
    }

private:
    sqlite3_stmt* st_ = nullptr;
    bool ok_ = false;
};

// Records the error for cvshell::GetLastError and returns false, so a lambda reports failure to
// withDesktop in one statement.
bool failWith(cvshell::Win32Error error) {
    cvshell::SetLastError(error);
    return false;
}

}  // namespace

Hwnd CreateWindow(std::string_view className, std::string_view title) {
    const int pid = static_cast<int>(::getpid());
    const std::uint64_t start = detail::processStartTime(pid);
    Hwnd hwnd = 0;
    withDesktop([&](sqlite3* db) {
        Statement st(db, "INSERT INTO windows(pid, start_time, class, title) VALUES (?, ?, ?, ?)");
        st.bind(1, pid).bind(2, static_cast<std::int64_t>(start)).bind(3, className).bind(4, title);
        if (st.step() != SQLITE_DONE) {
            return failWith(cvshell::ERROR_GEN_FAILURE);
        }
        // The new row id becomes the handle; hwnd stays 0 (no window) whenever the insert did not
        // happen.
        hwnd = static_cast<Hwnd>(sqlite3_last_insert_rowid(db));
        return true;
    });
    return hwnd;
}

bool DestroyWindow(Hwnd hwnd) {
    return withDesktop([&](sqlite3* db) {
        Statement st(db, "DELETE FROM windows WHERE hwnd = ? AND pid = ?");
        st.bind(1, static_cast<std::int64_t>(hwnd)).bind(2, static_cast<std::int64_t>(::getpid()));
        // Because of the pid condition, a process can delete only its own windows. Exactly one
        // changed row is required, so an unknown handle and another process's window both fail.
        if (st.step() != SQLITE_DONE || sqlite3_changes(db) != 1) {
            return failWith(cvshell::ERROR_INVALID_WINDOW_HANDLE);
        }
        return true;
    });
}

std::vector<WindowInfo> EnumWindows() {
    return listWindows().value_or(std::vector<WindowInfo>());
}

std::optional<std::vector<WindowInfo>> listWindows() {
    std::vector<WindowInfo> windows;
    const bool read = withDesktop([&](sqlite3* db) {
        detail::pruneDeadWindows(db);
        Statement st(db, "SELECT hwnd, pid, class, title FROM windows ORDER BY hwnd");
        while (st.step() == SQLITE_ROW) {
            windows.push_back({static_cast<Hwnd>(st.integer(0)), static_cast<int>(st.integer(1)), st.text(2),
                               st.text(3)});
        }
        return true;
    });
    return read ? std::optional<std::vector<WindowInfo>>(std::move(windows)) : std::nullopt;
}

Hwnd FindWindow(std::string_view className, std::string_view title) {
    for (const WindowInfo& w : EnumWindows()) {
        // An empty class or title matches anything, so FindWindow("", "") returns the first window
        // in handle order.
        if ((className.empty() || w.className == className) && (title.empty() || w.title == title)) {
            return w.hwnd;
        }
    }
    // When nothing matches, the last error is set to success, so this 0 is not reported as a
    // failure.
    cvshell::SetLastError(cvshell::ERROR_SUCCESS);
    return 0;
}

bool IsWindow(Hwnd hwnd) {
    for (const WindowInfo& w : EnumWindows()) {
        if (w.hwnd == hwnd) {
            return true;
        }
    }
    return false;
}

Hwnd GetDesktopWindow() {
    return kDesktopWindow;
}

bool PostMessage(Hwnd hwnd, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
    return withDesktop([&](sqlite3* db) {
        detail::pruneDeadWindows(db);
        Statement st(db, "INSERT INTO messages(hwnd, message, wparam, lparam) "
                         "SELECT hwnd, ?, ?, ? FROM windows WHERE hwnd = ?");
        // wParam is stored as a signed 64-bit integer and GetMessage casts it back, so all 64 bits
        // survive: 0xFFFFFFFFFFFFFFFF is stored as -1 and read back unchanged.
        st.bind(1, message).bind(2, static_cast<std::int64_t>(wParam)).bind(3, lParam);
        st.bind(4, static_cast<std::int64_t>(hwnd));
        if (st.step() != SQLITE_DONE || sqlite3_changes(db) != 1) {
            return failWith(cvshell::ERROR_INVALID_WINDOW_HANDLE);
        }
        return true;
    });
}

std::optional<Message> GetMessage(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::optional<Message> found;
        withDesktop([&](sqlite3* db) {
            Statement st(db, "SELECT m.id, m.hwnd, m.message, m.wparam, m.lparam FROM messages m "
                             "JOIN windows w ON w.hwnd = m.hwnd WHERE w.pid = ? ORDER BY m.id LIMIT 1");
            st.bind(1, static_cast<std::int64_t>(::getpid()));
            if (st.step() == SQLITE_ROW) {
                found = Message{static_cast<Hwnd>(st.integer(1)), static_cast<std::uint32_t>(st.integer(2)),
                                static_cast<std::uint64_t>(st.integer(3)), st.integer(4), st.integer(0)};
            }
            return true;
        });
        // The deadline is checked after the look, so a zero timeout still reads the queue once.
        if (found || std::chrono::steady_clock::now() >= deadline) {
            return found;
        }
        std::this_thread::sleep_for(kQueuePoll);
    }
}

void finishMessage(const Message& message) {
    withDesktop([&](sqlite3* db) {
        Statement st(db, "DELETE FROM messages WHERE id = ?");
        st.bind(1, message.id);
        st.step();
        return true;
    });
}

bool waitUntilDelivered(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::int64_t waiting = -1;
        withDesktop([&](sqlite3* db) {
            detail::pruneDeadWindows(db);
            Statement st(db, "SELECT count(*) FROM messages");
            // -1 stands for a count that could not be read, including when withDesktop did not run
            // the lambda. Since -1 never equals 0, the loop keeps waiting and returns false at the
            // deadline.
            waiting = st.step() == SQLITE_ROW ? st.integer(0) : -1;
            return true;
        });
        if (waiting == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace cvdesktop
