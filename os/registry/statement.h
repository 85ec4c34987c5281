// A prepared SQLite statement that finalizes itself. Internal to the store.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cvreg::detail {

class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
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

    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
    int bindRc_ = SQLITE_OK;
};

}  // namespace cvreg::detail
