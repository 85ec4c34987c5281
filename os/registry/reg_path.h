// Parsing of registry paths and checking of names. Internal to the store.
#pragma once

#include "os/registry/registry_types.h"

#include <string>
#include <string_view>
#include <vector>

namespace cvreg::detail {

// The root a path names, as written by the caller.
enum class Root { LocalMachine, Users, CurrentUser, ClassesRoot };

// The two keys stored without a parent; every other root is an alias below one of them.
constexpr const char* kMachineRootName = "HKEY_LOCAL_MACHINE";
constexpr const char* kUsersRootName = "HKEY_USERS";

struct ParsedPath {
    Root root = Root::LocalMachine;
    bool machineTree = true;               // stored below HKEY_LOCAL_MACHINE (else HKEY_USERS)
    std::vector<std::string> aliasPrefix;  // components the root alias expands to (HKCU: the user's SID)
    std::vector<std::string> components;   // what the caller wrote below the root
};

// "HKLM\a\b", "HKEY_CURRENT_USER", "\Registry\Machine\a" and the like. On InvalidName, `why` (when given) says
// what is wrong in words, e.g. which limit the path breaks.
Status parseAbsolutePath(std::string_view path, ParsedPath& out, std::string* why = nullptr);
// "a\b" below an open key; empty means no components.
Status splitRelativePath(std::string_view subpath, std::vector<std::string>& out, std::string* why = nullptr);

const char* rootLongName(Root root);

// ASCII case folding: the store's notion of equal names.
std::string foldName(std::string_view name);

Status checkKeyName(std::string_view name, std::string* why = nullptr);
Status checkValueName(std::string_view name, std::string* why = nullptr);

// At most 60 bytes of `text` (cut at a character boundary), with "..." when cut: long names in messages.
std::string shortened(std::string_view text);

}  // namespace cvreg::detail
