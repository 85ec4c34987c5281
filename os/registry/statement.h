// A prepared SQLite statement that finalizes itself, or one borrowed from the connection's cache and handed back
// reset. Internal to the store.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cvreg::detail {

// The statements one connection has prepared, by their SQL text, so each is parsed once per connection rather
// than at every operation. Used under the Registry's mutex, as the connection is.
class StatementCache {
public:
    explicit StatementCache(sqlite3* db) : db_(db) {}
    // Finalizes every statement; the connection can close only after that.
    ~StatementCache() {
        for (auto& [sql, entry] : entries_) {
            sqlite3_finalize(entry.stmt);
        }
    }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    sqlite3* db() const { return db_; }

    // The cached statement for `sql`, prepared on first use and marked in use; nullptr while an earlier borrower
    // still holds it (the caller then prepares its own). `rc` is the prepare's result.
    sqlite3_stmt* borrow(const char* sql, int& rc) {
        rc = SQLITE_OK;
        auto it = entries_.find(std::string_view(sql));
        if (it == entries_.end()) {
            sqlite3_stmt* stmt = nullptr;
            rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
            if (rc != SQLITE_OK || stmt == nullptr) {
                sqlite3_finalize(stmt);
                return nullptr;
            }
            it = entries_.emplace(sql, Entry{stmt, false}).first;
        }
        if (it->second.inUse) {
            return nullptr;
        }
        it->second.inUse = true;
        return it->second.stmt;
    }
    // Back to the cache, reset and with its bindings cleared.
    void giveBack(sqlite3_stmt* stmt) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        for (auto& [sql, entry] : entries_) {
            if (entry.stmt == stmt) {
                entry.inUse = false;
                return;
            }
        }
    }

private:
    struct Entry {
        sqlite3_stmt* stmt;
        bool inUse;
    };
    // Looked up by the SQL's text without copying it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    sqlite3* db_;
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    Statement(StatementCache& cache, const char* sql) {
        stmt_ = cache.borrow(sql, rc_);
        if (stmt_ != nullptr) {
            cache_ = &cache;
        } else if (rc_ == SQLITE_OK) {
            rc_ = sqlite3_prepare_v2(cache.db(), sql, -1, &stmt_, nullptr);  // the cached one is in use
        }
    }
    ~Statement() {
        if (cache_ != nullptr) {
            cache_->giveBack(stmt_);
        } else {
            sqlite3_finalize(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
    int prepareResult() const { return rc_; }

    // Bind indices are 1-based, as SQLite counts them.
    Statement& bind(int index, std::int64_t value) {
        keep(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& bind(int index, std::string_view text) {
        keep(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, std::span<const std::uint8_t> blob) {
        // A zero-length blob must stay a blob, not NULL.
        keep(sqlite3_bind_blob(stmt_, index, blob.empty() ? "" : static_cast<const void*>(blob.data()),
                               static_cast<int>(blob.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bindNull(int index) {
        keep(sqlite3_bind_null(stmt_, index));
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or an error code (a failed prepare or bind is reported here).
    int step() {
        if (!prepared()) {
            return rc_ == SQLITE_OK ? SQLITE_ERROR : rc_;
        }
        if (bindRc_ != SQLITE_OK) {
            return bindRc_;
        }
        return sqlite3_step(stmt_);
    }

    bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const {
        const unsigned char* p = sqlite3_column_text(stmt_, column);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
    }
    std::span<const std::uint8_t> blob(int column) const {
        const void* p = sqlite3_column_blob(stmt_, column);
        int n = sqlite3_column_bytes(stmt_, column);
        return p ? std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n))
                 : std::span<const std::uint8_t>();
    }

private:
    void keep(int rc) {
        if (bindRc_ == SQLITE_OK) {
            bindRc_ = rc;
        }
    }

    StatementCache* cache_ = nullptr;  // set for a borrowed statement
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
    int bindRc_ = SQLITE_OK;
};

}  // namespace cvreg::detail
