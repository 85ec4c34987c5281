// The registry store: one SQLite database per prefix holding the whole registry of the emulated system.
//
// Paths are absolute ("HKEY_LOCAL_MACHINE\Software\x", "HKLM\Software\x", "\Registry\Machine\Software\x",
// "HKEY_CURRENT_USER\...", "HKCU\...", "\Registry\User\<sid>\...", "HKEY_USERS\...", "HKEY_CLASSES_ROOT\...",
// "HKCR\...") or relative to an open Key. HKEY_CURRENT_USER is HKEY_USERS\<kCurrentUserSid>; HKEY_CLASSES_ROOT
// is HKEY_LOCAL_MACHINE\Software\Classes. Key and value names are UTF-8, compared case-insensitively with ASCII
// case folding only (A-Z = a-z; other characters compare exactly) and kept with the case they were created with.
//
// Several processes may use one database at once: every operation is one SQLite transaction (WAL mode, busy
// timeout). One Registry object may be shared by the threads of a process.
#pragma once

#include "os/registry/registry_types.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace cvreg {

namespace detail {
class StatementCache;
}

class Registry {
public:
    // Opens (creating when missing) the database file and brings its schema up to date; "<database>.lock"
    // beside it serialises the set-up of connections. A new database file is private to the user (0600), an
    // existing one is made so. Returns nullptr and sets `error` when the file cannot be used, also when the
    // database, its lock or one of SQLite's side files ("-wal", "-shm", "-journal") is a symbolic link.
    //
    // Shared (the prefix's registry): several processes at once, every commit kept through a crash of the writer.
    // Scratch: a throwaway database of one process (a fuzzing machine's): the connection holds the file for itself
    // from its first transaction to its close (no file lock per operation, no shared-memory index beside it, any
    // other connection is kept out with SQLITE_BUSY) and SQLite never syncs it; a crash may lose or break it.
    enum class Mode { Shared, Scratch };
    static std::unique_ptr<Registry> open(const std::filesystem::path& database, std::string& error,
                                          Mode mode = Mode::Shared);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // --- keys ---
    Status openKey(std::string_view path, Key& out);
    Status openKey(Key parent, std::string_view subpath, Key& out);  // empty subpath: the parent itself
    Status createKey(std::string_view path, const CreateOptions& options, Key& out,
                     Disposition* disposition = nullptr);
    Status createKey(Key parent, std::string_view subpath, const CreateOptions& options, Key& out,
                     Disposition* disposition = nullptr);
    // Refused with HasSubkeys while the key has subkeys, as Windows does.
    Status deleteKey(Key key);
    // Deletes the key and everything below it in one transaction; nothing is deleted when any key of the tree
    // is denied deletion.
    Status deleteTree(Key key);
    Status queryKey(Key key, KeyInfo& out);
    // Subkeys in a stable order (by case-folded name); NoMoreItems past the end.
    Status enumKey(Key key, std::uint32_t index, KeyInfo& out);
    // Full canonical path ("HKEY_LOCAL_MACHINE\...", "HKEY_USERS\...").
    Status keyPath(Key key, std::string& out);

    // --- values (raw) ---
    Status queryValue(Key key, std::string_view name, Value& out);
    Status setValue(Key key, std::string_view name, ValueType type, std::span<const std::uint8_t> data);
    Status deleteValue(Key key, std::string_view name);
    // Values in a stable order (the order they were first set); NoMoreItems past the end.
    Status enumValue(Key key, std::uint32_t index, Value& out);

    // --- values (typed; strings are UTF-8 here and UTF-16LE with terminators in the store) ---
    Status getDword(Key key, std::string_view name, std::uint32_t& out);
    Status setDword(Key key, std::string_view name, std::uint32_t value);
    Status getQword(Key key, std::string_view name, std::uint64_t& out);
    Status setQword(Key key, std::string_view name, std::uint64_t value);
    // Accepts REG_SZ and REG_EXPAND_SZ; a missing terminator is tolerated, as readers on Windows must.
    Status getString(Key key, std::string_view name, std::string& out);
    Status setString(Key key, std::string_view name, std::string_view value, ValueType type = ValueType::Sz);
    Status getMultiString(Key key, std::string_view name, std::vector<std::string>& out);
    Status setMultiString(Key key, std::string_view name, const std::vector<std::string>& value);
    Status getBinary(Key key, std::string_view name, std::vector<std::uint8_t>& out);
    Status setBinary(Key key, std::string_view name, std::span<const std::uint8_t> value);

    // --- test rules ---
    Status setRules(Key key, const KeyRules& rules);
    Status getRules(Key key, KeyRules& out);
    // The key's access list gains an inheritable full-access grant for the current user (the one user of a
    // prefix): the deny rules of the key and every key below it are lifted. AccessDenied when the key's rules
    // deny changing its access list.
    Status grantFullAccess(Key key);

    // --- boot ---
    // The current boot number (1 after the database is created).
    Status bootCount(std::uint64_t& out);
    // Starts the next boot: increments the counter and removes every volatile key created in an earlier boot.
    Status boot(std::uint64_t* newCount = nullptr);

    // --- marks: numbers the programs keep about the store itself (not keys or values, never exported) ---
    // std::nullopt when the mark was never set (a new or emptied database).
    Status getMark(std::string_view name, std::optional<std::int64_t>& out);
    Status setMark(std::string_view name, std::int64_t value);

    // --- .reg text ("Windows Registry Editor Version 5.00") ---
    // Exports one key with its subkeys, or with an empty path the whole registry. Section names use the root
    // spelling given in `path` in its long form (HKCU\x exports as [HKEY_CURRENT_USER\x]).
    Status exportText(std::string_view path, std::string& out);
    // Merges .reg text (UTF-8, or UTF-16LE with a byte order mark; at most kMaxImportTextBytes) in one
    // transaction: any error leaves the registry unchanged and names the line.
    ImportResult importText(std::string_view text);

    // Why `path` is not a usable absolute key path, in words (which limit it breaks, which part is empty, which
    // root is unknown); empty when it is one.
    static std::string explainKeyPath(std::string_view path);

    // Text of the most recent StoreError or Busy seen by the calling thread.
    static std::string lastStoreError();

    const std::filesystem::path& databasePath() const { return path_; }

private:
    class Session;
    Registry(sqlite3* db, std::filesystem::path path);

    sqlite3* db_;
    std::unique_ptr<detail::StatementCache> statements_;  // finalized before the connection closes
    std::filesystem::path path_;
    std::mutex mutex_;  // one transaction at a time on this connection
};

}  // namespace cvreg
