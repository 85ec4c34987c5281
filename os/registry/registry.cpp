// The Registry's key operations: each one transaction on the shared database.
#include "os/registry/session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cvreg {

namespace {

// Marks share the meta table with the boot counter; their rows are named apart from its own.
std::string MarkRow(std::string_view name) { return "mark." + std::string(name); }

// Holds an exclusive lock on "<database>.lock" while a connection is set up. Switching a new database to WAL
// mode needs it to itself, and SQLite answers "locked" at once instead of waiting when two processes try at
// the same moment; the lock makes them take turns. The kernel drops it if the process dies.
class OpenLock {
public:
    // The lock file name is the database path with ".lock" appended. O_NOFOLLOW makes the open
    // fail if that name is a symbolic link, and any failure is only recorded in error_ for the
    // caller to check.
    explicit OpenLock(const std::filesystem::path& database) {
        std::string path = database.string() + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error_ = "cannot create lock file " + path + ": " + std::strerror(errno);
            return;
        }
        // flock blocks until the other opener releases the lock; a wait cut short by a signal
        // (EINTR) is simply retried.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = "cannot lock " + path + ": " + std::strerror(errno);
                return;
            }
        }
    }
    // Closing the descriptor also ends the flock, so the lock lasts exactly as long as the object.
    // If the open failed, fd_ is still -1 and nothing is closed.
    ~OpenLock() {
        if (fd_ >= 0) {
            ::close(fd_);  // releases the lock
        }
    }
    // Copying is deleted because two copies would close the same descriptor.
    OpenLock(const OpenLock&) = delete;
    OpenLock& operator=(const OpenLock&) = delete;

    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

// The database file is created private to the user (SQLite gives its journal, WAL and shared-memory files the
// same mode) and must be a plain file, not a link: a link planted in its place would have the store write
// wherever it points. SQLite follows links for its side files, so one of them found as a link refuses the open.
std::string checkDatabaseFiles(const std::filesystem::path& database) {
    // O_CREAT with mode 0600 creates a missing database as private, and O_NOFOLLOW makes a link in
    // its place fail with ELOOP.
    const int fd = ::open(database.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return errno == ELOOP ? database.string() + " is a symbolic link" : std::strerror(errno);
    }
    struct stat st {};
    std::string problem;
    if (::fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = database.string() + " is not a regular file";
    } else if ((st.st_mode & 0077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
        problem = std::string("cannot make it private: ") + std::strerror(errno);
    }
    ::close(fd);
    if (!problem.empty()) {
        return problem;
    }
    // lstat looks at the side file's own type rather than what a link points to. A side file that
    // does not exist makes lstat fail and is accepted.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::string side = database.string() + suffix;
        if (::lstat(side.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return side + " is a symbolic link";
        }
    }
    return {};
}

}  // namespace

std::unique_ptr<Registry> Registry::open(const std::filesystem::path& database, std::string& error, Mode mode) {
    // `lock` lives until open returns, so the file checks, the SQLite open and the schema
    // preparation all run while other processes wait.
    OpenLock lock(database);
    if (!lock.error().empty()) {
        error = "cannot open registry database " + database.string() + ": " + lock.error();
        return nullptr;
    }
    if (std::string problem = checkDatabaseFiles(database); !problem.empty()) {
        error = "cannot open registry database " + database.string() + ": " + problem;
        return nullptr;
    }
    sqlite3* db = nullptr;
    // The connection is used under the Registry's own mutex, so SQLite's per-connection mutex is not needed.
    int rc = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                                      SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    // sqlite3_open_v2 may hand back a connection even when it fails; its message is more specific,
    // and it still has to be closed (sqlite3_close accepts a null pointer).
    if (rc != SQLITE_OK) {
        error = "cannot open registry database " + database.string() + ": " +
                (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    if (std::string problem = detail::prepareDatabase(db, mode == Mode::Scratch); !problem.empty()) {
        error = "cannot use registry database " + database.string() + ": " + problem;
        sqlite3_close(db);
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it and `new` is used here.
    return std::unique_ptr<Registry>(new Registry(db, database));
}

Registry::Registry(sqlite3* db, std::filesystem::path path)
    : db_(db), statements_(std::make_unique<detail::StatementCache>(db)), path_(std::move(path)) {}

// Cached statements are finalized first, because sqlite3_close refuses to close a connection with
// live statements.
Registry::~Registry() {
    statements_.reset();
    sqlite3_close(db_);
}

// The path is parsed before any transaction begins, so a malformed path fails without touching the
// database.
Status Registry::openKey(std::string_view path, Key& out) {
    detail::ParsedPath parsed;
    if (Status s = detail::parseAbsolutePath(path, parsed); s != Status::Ok) {
        return s;
    }
    Session session(*this, Session::Mode::Read);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    std::int64_t root = 0;
    KeyRow row;
    Status s = session.resolveRoot(parsed, root);
    if (s == Status::Ok) {
        s = session.openPath(root, parsed.components, row);
    }
    if (s == Status::Ok) {
        out = Key{row.id};
    }
    return session.finish(s);
}

Status Registry::openKey(Key parent, std::string_view subpath, Key& out) {
    std::vector<std::string> components;
    // The subpath is checked before the parent, so a bad subpath reports its own error even when
    // the parent is null.
    if (Status s = detail::splitRelativePath(subpath, components); s != Status::Ok) {
        return s;
    }
    if (!parent) {
        return Status::InvalidParameter;
    }
    Session session(*this, Session::Mode::Read);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    KeyRow row;
    Status s = session.openPath(parent.id, components, row);
    if (s == Status::Ok) {
        out = Key{row.id};
    }
    return session.finish(s);
}

// The root is resolved, the missing components are created, and the transaction is finished. Only
// after finish returns Ok are `out` and `disposition` filled in, so a commit failure never hands
// out a key.
Status Registry::createKey(std::string_view path, const CreateOptions& options, Key& out, Disposition* disposition) {
    detail::ParsedPath parsed;
    if (Status s = detail::parseAbsolutePath(path, parsed); s != Status::Ok) {
        return s;
    }
    Session session(*this, Session::Mode::Write);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    std::int64_t root = 0;
    KeyRow row;
    Disposition how = Disposition::OpenedExisting;
    Status s = session.resolveRoot(parsed, root);
    if (s == Status::Ok) {
        s = session.createPath(root, parsed.components, options, row, how);
    }
    s = session.finish(s);
    if (s == Status::Ok) {
        out = Key{row.id};
        if (disposition) {
            *disposition = how;
        }
    }
    return s;
}

Status Registry::createKey(Key parent, std::string_view subpath, const CreateOptions& options, Key& out,
                           Disposition* disposition) {
    std::vector<std::string> components;
    if (Status s = detail::splitRelativePath(subpath, components); s != Status::Ok) {
        return s;
    }
    if (!parent) {
        return Status::InvalidParameter;
    }
    Session session(*this, Session::Mode::Write);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    KeyRow row;
    Disposition how = Disposition::OpenedExisting;
    // Here finish receives createPath's status directly; as in the absolute form, the outputs are
    // set only after it returns Ok.
    Status s = session.finish(session.createPath(parent.id, components, options, row, how));
    if (s == Status::Ok) {
        out = Key{row.id};
        if (disposition) {
            *disposition = how;
        }
    }
    return s;
}

Status Registry::deleteKey(Key key) {
    Session session(*this, Session::Mode::Write);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    return session.finish(session.deleteKey(key.id));
}

Status Registry::deleteTree(Key key) {
    Session session(*this, Session::Mode::Write);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    return session.finish(session.deleteTree(key.id));
}

Status Registry::queryKey(Key key, KeyInfo& out) {
    Session session(*this, Session::Mode::Read);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    KeyRow row;
    Status s = session.loadKey(key.id, row);
    if (s == Status::Ok) {
        s = session.keyInfo(row, out);
    }
    return session.finish(s);
}

Status Registry::enumKey(Key key, std::uint32_t index, KeyInfo& out) {
    Session session(*this, Session::Mode::Read);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    KeyRow parent, row;
    // The key is loaded first so that a missing or deleted key fails with loadKey's status rather
    // than asking subkeyAt for an index.
    Status s = session.loadKey(key.id, parent);
    if (s == Status::Ok) {
        s = session.subkeyAt(key.id, index, row);
    }
    if (s == Status::Ok) {
        s = session.keyInfo(row, out);
    }
    return session.finish(s);
}

Status Registry::keyPath(Key key, std::string& out) {
    Session session(*this, Session::Mode::Read);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    return session.finish(session.pathOf(key.id, out));
}

Status Registry::setRules(Key key, const KeyRules& rules) {
    Session session(*this, Session::Mode::Write);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    return session.finish(session.setRules(key.id, rules));
}

Status Registry::grantFullAccess(Key key) {
    Session session(*this, Session::Mode::Write);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    return session.finish(session.grantFullAccess(key.id));
}

Status Registry::getRules(Key key, KeyRules& out) {
    Session session(*this, Session::Mode::Read);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    KeyRow row;
    Status s = session.loadKey(key.id, row);
    if (s == Status::Ok) {
        // The stored rules are a bit mask, and each rulebits flag maps to one boolean of KeyRules.
        out.denyOpen = (row.rules & rulebits::kDenyOpen) != 0;
        out.denyDelete = (row.rules & rulebits::kDenyDelete) != 0;
        out.denyWrite = (row.rules & rulebits::kDenyWrite) != 0;
        out.denySecurityChange = (row.rules & rulebits::kDenySecurity) != 0;
    }
    return session.finish(s);
}

Status Registry::bootCount(std::uint64_t& out) {
    Session session(*this, Session::Mode::Read);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    std::int64_t boot = 0;
    // The counter is stored as a signed SQLite integer and cast to unsigned for the caller.
    Status s = session.finish(session.currentBoot(boot));
    if (s == Status::Ok) {
        out = static_cast<std::uint64_t>(boot);
    }
    return s;
}

Status Registry::boot(std::uint64_t* newCount) {
    Session session(*this, Session::Mode::Write);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    std::int64_t boot = 0;
    // Both the counter increment and the volatile-key cleanup take place inside nextBoot's one
    // write transaction.
    Status s = session.finish(session.nextBoot(boot));
    if (s == Status::Ok && newCount) {
        *newCount = static_cast<std::uint64_t>(boot);
    }
    return s;
}

// Only the parser runs, with no database access, which is why this method can be static. A
// successful parse returns an empty string and any reason it set is ignored.
std::string Registry::explainKeyPath(std::string_view path) {
    detail::ParsedPath parsed;
    std::string why;
    return detail::parseAbsolutePath(path, parsed, &why) == Status::Ok ? std::string() : why;
}

Status Registry::getMark(std::string_view name, std::optional<std::int64_t>& out) {
    Session session(*this, Session::Mode::Read);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    // The statement is created after the read transaction has begun, so it runs inside it. MarkRow
    // prefixes the name, so mark "x" is looked up as row "mark.x".
    detail::Statement st(*statements_, "SELECT value FROM meta WHERE name = ?");
    st.bind(1, MarkRow(name));
    const int rc = st.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        return session.finish(session.sqlFailure(rc, "read mark"));
    }
    // SQLITE_DONE with no row means the mark was never set, which gives nullopt. Any other step
    // result has already been returned as a store failure.
    out = rc == SQLITE_ROW ? std::optional<std::int64_t>(st.integer(0)) : std::nullopt;
    return session.finish(Status::Ok);
}

Status Registry::setMark(std::string_view name, std::int64_t value) {
    Session session(*this, Session::Mode::Write);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    // This is an upsert: inserting a new row or, on a name conflict, updating the existing one.
    // The UPDATE reuses parameter ?2, so the value is bound only once.
    detail::Statement st(*statements_,
                         "INSERT INTO meta(name, value) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET value = ?2");
    st.bind(1, MarkRow(name)).bind(2, value);
    if (int rc = st.step(); rc != SQLITE_DONE) {
        return session.finish(session.sqlFailure(rc, "write mark"));
    }
    return session.finish(Status::Ok);
}

}  // namespace cvreg
