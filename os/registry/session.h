// One transaction on the store's connection, with the key and value operations that run inside it. Every public
// Registry call opens one Session; .reg import runs many operations in one. Internal to the store.
#pragma once

#include "os/registry/reg_path.h"
#include "os/registry/registry.h"
#include "os/registry/statement.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvreg {

// Bits of the keys.rules column.
namespace rulebits {
constexpr std::int64_t kDenyOpen = 1;
constexpr std::int64_t kDenyDelete = 2;
constexpr std::int64_t kDenyWrite = 4;
constexpr std::int64_t kProtected = 8;
constexpr std::int64_t kDenySecurity = 16;  // roots and alias targets: never deleted, not settable through rules
}  // namespace rulebits

struct KeyRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> parent;
    std::string name;
    std::optional<std::int64_t> volatileBoot;
    std::int64_t rules = 0;
    std::int64_t lastWrite = 0;
};

class Registry::Session {
public:
    enum class Mode { Read, Write };

    Session(Registry& registry, Mode mode);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Outcome of BEGIN; nothing else may be used when it is not Ok.
    Status begun() const { return begun_; }
    // Commits when `result` is Ok (a failed commit becomes the result), rolls back otherwise.
    Status finish(Status result);

    // --- keys ---
    Status loadKey(std::int64_t id, KeyRow& out);  // KeyDeleted when the row is gone
    Status findChild(std::int64_t parent, std::string_view name, KeyRow& out);
    Status resolveRoot(const detail::ParsedPath& path, std::int64_t& out);
    // Walks `components` below `start`; the last key must not be denied opening.
    Status openPath(std::int64_t start, const std::vector<std::string>& components, KeyRow& out);
    Status createPath(std::int64_t start, const std::vector<std::string>& components, const CreateOptions& options,
                      KeyRow& out, Disposition& disposition);
    Status deleteKey(std::int64_t id);
    Status deleteTree(std::int64_t id);
    Status keyInfo(const KeyRow& key, KeyInfo& out);
    Status subkeyAt(std::int64_t parent, std::uint32_t index, KeyRow& out);
    Status subkeys(std::int64_t parent, std::vector<KeyRow>& out);  // in enumeration order
    Status setRules(std::int64_t id, const KeyRules& rules);
    Status grantFullAccess(std::int64_t id);
    // Canonical path of a key: "HKEY_LOCAL_MACHINE\a\b".
    Status pathOf(std::int64_t id, std::string& out);

    // --- values ---
    Status queryValue(std::int64_t key, std::string_view name, Value& out);
    Status setValue(std::int64_t key, std::string_view name, ValueType type, std::span<const std::uint8_t> data);
    Status deleteValue(std::int64_t key, std::string_view name);
    Status valueAt(std::int64_t key, std::uint32_t index, Value& out);
    Status values(std::int64_t key, std::vector<Value>& out);  // in enumeration order

    // --- boot ---
    Status currentBoot(std::int64_t& out);
    Status nextBoot(std::int64_t& out);

    // Maps a SQLite result to a Status and remembers its text for lastStoreError().
    // One statement without rows (BEGIN, COMMIT, ROLLBACK) from the connection's cache: SQLITE_OK or the error.
    int run(const char* sql);
    Status sqlFailure(int rc, const char* what);

private:
    Status touch(std::int64_t id);
    Status checkDepth(const KeyRow& parent, std::size_t newLevels);
    Status insertKey(std::int64_t parent, std::string_view name, std::optional<std::int64_t> volatileBoot,
                     KeyRow& out);

    Registry& registry_;
    std::unique_lock<std::mutex> lock_;
    Status begun_ = Status::Ok;
    bool open_ = false;
};

namespace detail {
// Creates or upgrades the schema of a freshly opened connection; returns an error text or empty.
std::string prepareDatabase(sqlite3* db, bool scratch);
// Now as a FILETIME (100 ns since 1601).
std::int64_t fileTimeNow();
// Remembers the text behind a StoreError/Busy for Registry::lastStoreError().
void setLastStoreError(std::string text);
}  // namespace detail

}  // namespace cvreg
