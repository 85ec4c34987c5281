// Plain types of the registry store: results, value types, key handles and what queries return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cvreg {

// Outcome of every registry operation. The kernel stand-in maps these to NTSTATUS values, the user-mode
// stand-ins to Win32 error codes.
enum class Status {
    Ok,
    NotFound,             // key or value does not exist (a missing parent while creating without parents, too)
    AccessDenied,         // a per-key rule forbids it, or the key is a root the store needs
    HasSubkeys,           // deleteKey on a key that still has subkeys
    ChildMustBeVolatile,  // non-volatile key requested under a volatile parent
    InvalidName,          // empty path component, unknown root, name too long, path too deep, NUL in a name
    InvalidParameter,     // data too large, bad option
    KeyDeleted,           // the handle's key was deleted (by this or another process)
    NoMoreItems,          // enumeration index past the end
    TypeMismatch,         // typed getter: the value has another type or size
    InvalidData,          // typed getter: stored data is malformed (odd length, bad UTF-16)
    Busy,                 // the database stayed locked by another process past the busy timeout
    StoreError,           // SQLite failed (I/O, corruption); Registry::lastStoreError() has the text
};

const char* statusText(Status status);

// Windows value type numbers. Any other number is stored and returned as it is.
enum class ValueType : std::uint32_t {
    None = 0,
    Sz = 1,
    ExpandSz = 2,
    Binary = 3,
    Dword = 4,
    MultiSz = 7,
    Qword = 11,
};

// Handle of an open key: the key's stable row id in the database, the same in every process. It never names
// another key later (ids are not reused); after the key is deleted, operations on it answer KeyDeleted.
struct Key {
    std::int64_t id = 0;
    explicit operator bool() const { return id != 0; }
    friend bool operator==(Key, Key) = default;
};

enum class Disposition { CreatedNew, OpenedExisting };

struct CreateOptions {
    // Volatile keys disappear at the prefix's next boot. Opening an existing key ignores this flag.
    bool isVolatile = false;
    // Create missing intermediate keys (as RegCreateKeyEx does). The kernel's ZwCreateKey creates only the
    // last component and fails with NotFound when the parent is missing: pass false there.
    bool createParents = true;
};

// Test rules stored with a key, visible to every process using the database.
struct KeyRules {
    bool denyOpen = false;    // open and create-existing answer AccessDenied
    bool denyDelete = false;  // deleting the key (or a tree containing it) answers AccessDenied
    bool denyWrite = false;   // setting or deleting values and creating subkeys answer AccessDenied
    bool denySecurityChange = false;  // changing the key's access list (grantFullAccess) answers AccessDenied
    friend bool operator==(const KeyRules&, const KeyRules&) = default;
};

struct Value {
    std::string name;  // UTF-8; empty = the default value
    ValueType type = ValueType::None;
    std::vector<std::uint8_t> data;  // raw bytes exactly as Windows keeps them
};

// What ZwQueryKey / RegQueryInfoKey report. Lengths are in UTF-16 code units (Windows characters) or bytes.
struct KeyInfo {
    std::string name;  // last path component, case as created
    std::uint32_t subkeys = 0;
    std::uint32_t values = 0;
    std::uint32_t maxSubkeyNameLength = 0;
    std::uint32_t maxValueNameLength = 0;
    std::uint32_t maxValueDataBytes = 0;
    std::int64_t lastWriteTime = 0;  // FILETIME units: 100 ns since 1601-01-01 UTC
    bool isVolatile = false;
};

// Result of importing .reg text. On failure nothing was changed.
struct ImportResult {
    Status status = Status::Ok;
    int line = 0;         // 1-based line of the offending input, 0 when not tied to a line
    std::string message;  // "line N: ..." ready to show
    bool ok() const { return status == Status::Ok; }
};

// Windows limits, in UTF-16 code units.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
constexpr std::size_t kMaxKeyDepth = 512;
// Largest value data the store accepts; keeps one bad writer from bloating the shared database.
constexpr std::size_t kMaxValueDataBytes = 1024 * 1024;

// Largest .reg text importText takes (and `reg import` reads) at once.
constexpr std::size_t kMaxImportTextBytes = 4 * 1024 * 1024;

// The user that HKEY_CURRENT_USER stands for, below HKEY_USERS.
constexpr const char* kCurrentUserSid = "S-1-5-21-0-0-0-1000";

}  // namespace cvreg
