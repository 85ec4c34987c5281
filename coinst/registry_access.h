// The prefix's registry as the co-installer reaches it: keys named as Windows names them below a root
// ("SOFTWARE\Microsoft\...", a leading backslash allowed), opened for reading or with full access (the key
// opens and its access rules let this user write it).
#pragma once

#include "coinst/text.h"
#include "os/registry/registry.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvmkci {

enum class Root { LocalMachine, CurrentUser, ClassesRoot };

// The attached system's registry; std::runtime_error when no system is attached.
cvreg::Registry& registry();

// "HKLM\..." (or HKCU, HKCR) for a key below `root`.
std::string fullPath(Root root, std::string_view key);

enum class Opened { Ok, Missing, Denied };
// Denied covers a key that exists but does not open (or, with `fullAccess`, is not writable). A store failure
// (busy, broken database) is a std::runtime_error: no key is taken for missing because the store failed.
Opened openKey(Root root, std::string_view key, bool fullAccess, cvreg::Key& out);
Opened openSubkey(cvreg::Key parent, std::string_view name, bool fullAccess, cvreg::Key& out);

// Names of the subkeys and values of an open key, in the store's order.
std::vector<std::string> subkeyNames(cvreg::Key key);
std::vector<std::string> valueNames(cvreg::Key key);

// A REG_SZ or REG_EXPAND_SZ value; nullopt when missing or of another type.
std::optional<std::string> readString(cvreg::Key key, std::string_view name);

}  // namespace cvmkci
