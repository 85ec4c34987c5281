// Opening the database, its schema, and the transaction frame every operation runs in.
#include "os/registry/session.h"

#include <chrono>

namespace cvreg {

namespace {

constexpr int kSchemaVersion = 1;
// Long enough to ride out another process's burst of writes, short enough that a stuck peer shows up as Busy.
constexpr int kBusyTimeoutMs = 10000;

thread_local std::string tLastStoreError;

bool exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        error = std::string(sql) + ": " + (message ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Keys are a tree: a row per key, its parent's id, the name as created and folded for lookups. Deleting a key
// deletes its subtree and values through the foreign keys.
constexpr const char* kCreateSchema = R"sql(
CREATE TABLE meta (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE keys (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  volatile_boot INTEGER,
  rules INTEGER NOT NULL DEFAULT 0,
  last_write INTEGER NOT NULL
);
CREATE UNIQUE INDEX keys_child ON keys(parent, fold);
CREATE INDEX keys_volatile ON keys(volatile_boot) WHERE volatile_boot IS NOT NULL;
CREATE TABLE vals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL
);
CREATE UNIQUE INDEX vals_name ON vals(key, fold);
INSERT INTO meta(name, value) VALUES ('boot', 1);
)sql";

bool insertProtectedKey(sqlite3* db, std::optional<std::int64_t> parent, const char* name, std::int64_t& id,
                        std::string& error) {
    detail::Statement st(db, "INSERT INTO keys(parent, name, fold, rules, last_write) VALUES (?, ?, ?, ?, ?)");
    if (parent) {
        st.bind(1, *parent);
    } else {
        st.bindNull(1);
    }
    st.bind(2, std::string_view(name)).bind(3, std::string_view(detail::foldName(name)));
    st.bind(4, rulebits::kProtected).bind(5, detail::fileTimeNow());
    if (int rc = st.step(); rc != SQLITE_DONE) {
        error = std::string("creating root key ") + name + ": " + sqlite3_errstr(rc);
        return false;
    }
    id = sqlite3_last_insert_rowid(db);
    return true;
}

// The two roots and the keys the root aliases point at (HKCU, HKCR) exist in every database.
bool createSchema(sqlite3* db, std::string& error) {
    if (!exec(db, kCreateSchema, error)) {
        return false;
    }
    std::int64_t machine = 0, users = 0, user = 0, software = 0, classes = 0;
    return insertProtectedKey(db, std::nullopt, detail::kMachineRootName, machine, error) &&
           insertProtectedKey(db, std::nullopt, detail::kUsersRootName, users, error) &&
           insertProtectedKey(db, users, kCurrentUserSid, user, error) &&
           insertProtectedKey(db, machine, "Software", software, error) &&
           insertProtectedKey(db, software, "Classes", classes, error);
}

}  // namespace

namespace detail {

void setLastStoreError(std::string text) {
    tLastStoreError = std::move(text);
}

std::int64_t fileTimeNow() {
    constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;  // 1970-01-01 in 100 ns since 1601
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochAsFileTime + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

std::string prepareDatabase(sqlite3* db, bool scratch) {
    std::string error;
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    // A scratch database is held exclusively from the first transaction on; set before WAL is chosen, WAL then
    // keeps its index in the process's memory instead of a shared-memory file.
    if (scratch && !exec(db, "PRAGMA locking_mode=EXCLUSIVE", error)) {
        return error;
    }
    // WAL lets readers run beside one writer; NORMAL sync in WAL mode keeps every committed transaction through
    // a crash of the writing process (only a power loss may lose the last ones). A scratch database is not synced.
    if (!exec(db, "PRAGMA journal_mode=WAL", error) ||
        !exec(db, scratch ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=NORMAL", error) ||
        !exec(db, "PRAGMA foreign_keys=ON", error)) {
        return error;
    }
    // IMMEDIATE: two processes opening a new database at once serialise here, the second sees the schema.
    if (!exec(db, "BEGIN IMMEDIATE", error)) {
        return error;
    }
    int version = -1;
    {
        Statement st(db, "PRAGMA user_version");
        if (st.step() == SQLITE_ROW) {
            version = static_cast<int>(st.integer(0));
        }
    }
    bool ok = true;
    if (version < 0) {
        error = "cannot read the schema version";
        ok = false;
    } else if (version == 0) {
        ok = createSchema(db, error) &&
             exec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), error);
    } else if (version > kSchemaVersion) {
        error = "database schema version " + std::to_string(version) + " is newer than this program's (" +
                std::to_string(kSchemaVersion) + ")";
        ok = false;
    }
    std::string ignored;
    if (!ok) {
        exec(db, "ROLLBACK", ignored);
        return error;
    }
    return exec(db, "COMMIT", error) ? std::string() : error;
}

}  // namespace detail

std::string Registry::lastStoreError() {
    return tLastStoreError;
}

Registry::Session::Session(Registry& registry, Mode mode) : registry_(registry), lock_(registry.mutex_) {
    // IMMEDIATE takes the write lock up front, so a writer never fails half-way on a lock upgrade.
    int rc = run(mode == Mode::Write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (rc != SQLITE_OK) {
        begun_ = sqlFailure(rc, "begin transaction");
    } else {
        open_ = true;
    }
}

Registry::Session::~Session() {
    if (open_) {
        run("ROLLBACK");
    }
}

Status Registry::Session::finish(Status result) {
    if (!open_) {
        return result;
    }
    if (result != Status::Ok) {
        open_ = false;
        int rc = run("ROLLBACK");
        if (rc != SQLITE_OK) {
            sqlFailure(rc, "rollback");  // the original result is what the caller needs to see
        }
        return result;
    }
    int rc = run("COMMIT");
    if (rc != SQLITE_OK) {
        Status failed = sqlFailure(rc, "commit");
        run("ROLLBACK");
        open_ = false;
        return failed;
    }
    open_ = false;
    return Status::Ok;
}

int Registry::Session::run(const char* sql) {
    detail::Statement st(*registry_.statements_, sql);
    const int rc = st.step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

Status Registry::Session::sqlFailure(int rc, const char* what) {
    const char* message = sqlite3_errmsg(registry_.db_);
    detail::setLastStoreError(std::string(what) + ": " + (message ? message : sqlite3_errstr(rc)));
    int primary = rc & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? Status::Busy : Status::StoreError;
}

Status Registry::Session::currentBoot(std::int64_t& out) {
    detail::Statement st(*registry_.statements_, "SELECT value FROM meta WHERE name = 'boot'");
    int rc = st.step();
    if (rc != SQLITE_ROW) {
        return sqlFailure(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc, "read boot counter");
    }
    out = st.integer(0);
    return Status::Ok;
}

Status Registry::Session::nextBoot(std::int64_t& out) {
    {
        detail::Statement st(*registry_.statements_, "UPDATE meta SET value = value + 1 WHERE name = 'boot'");
        if (int rc = st.step(); rc != SQLITE_DONE) {
            return sqlFailure(rc, "increment boot counter");
        }
    }
    if (Status s = currentBoot(out); s != Status::Ok) {
        return s;
    }
    // Volatile keys live for one boot; their subtrees are volatile too and go with them.
    detail::Statement st(*registry_.statements_,
                         "DELETE FROM keys WHERE volatile_boot IS NOT NULL AND volatile_boot < ?");
    st.bind(1, out);
    if (int rc = st.step(); rc != SQLITE_DONE) {
        return sqlFailure(rc, "remove volatile keys");
    }
    return Status::Ok;
}

}  // namespace cvreg
