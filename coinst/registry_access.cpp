/*
 * Routes the co-installer's registry calls to the attached prefix's store. registry() finds the
 * store, and fullPath builds the HKLM, HKCU or HKCR names. The open, list and read helpers pass
 * every status through throwOnStoreFailure. As a result, a busy or broken store becomes a
 * std::runtime_error, while a missing or refused key comes back as an ordinary result.
 */
#include "coinst/registry_access.h"

#include "os/shell/system.h"

#include <stdexcept>

namespace cvmkci {

namespace {

void throwOnStoreFailure(cvreg::Status status, std::string_view what) {
    // Only Busy and StoreError throw. Every other status, NotFound included, is left for the
    // caller to interpret.
    if (status == cvreg::Status::Busy || status == cvreg::Status::StoreError) {
        throw std::runtime_error("registry store failed at " + std::string(what) + ": " + cvreg::statusText(status) +
                                 " " + cvreg::Registry::lastStoreError());
    }
}

Opened judge(cvreg::Status status, bool fullAccess, cvreg::Key key, std::string_view what) {
    throwOnStoreFailure(status, what);
    if (status == cvreg::Status::NotFound) {
        return Opened::Missing;
    }
    if (status != cvreg::Status::Ok) {
        return Opened::Denied;
    }
    // With full access, the key's rules are read as well. A failed rules lookup or a denyWrite
    // rule makes the result Denied, even though the key opened.
    if (fullAccess) {
        cvreg::KeyRules rules;
        const cvreg::Status s = registry().getRules(key, rules);
        throwOnStoreFailure(s, what);
        if (s != cvreg::Status::Ok || rules.denyWrite) {
            return Opened::Denied;
        }
    }
    return Opened::Ok;
}

}  // namespace

cvreg::Registry& registry() {
    cvprefix::Prefix* prefix = cvshell::systemPrefix();
    if (!prefix) {
        throw std::runtime_error("no system is attached: the registry cannot be reached");
    }
    return prefix->registry();
}

std::string fullPath(Root root, std::string_view key) {
    // Any number of leading backslashes is dropped, so "\SYSTEM\X" and "SYSTEM\X" both become
    // "HKLM\SYSTEM\X".
    while (!key.empty() && key.front() == '\\') {
        key.remove_prefix(1);
    }
    // Any root other than LocalMachine and CurrentUser is named HKCR.
    const char* rootName = root == Root::LocalMachine ? "HKLM" : root == Root::CurrentUser ? "HKCU" : "HKCR";
    return std::string(rootName) + "\\" + std::string(key);
}

Opened openKey(Root root, std::string_view key, bool fullAccess, cvreg::Key& out) {
    const std::string path = fullPath(root, key);
    return judge(registry().openKey(path, out), fullAccess, out, path);
}

Opened openSubkey(cvreg::Key parent, std::string_view name, bool fullAccess, cvreg::Key& out) {
    return judge(registry().openKey(parent, name, out), fullAccess, out, name);
}

std::vector<std::string> subkeyNames(cvreg::Key key) {
    std::vector<std::string> names;
    cvreg::KeyInfo info;
    cvreg::Status s;
    // Enumeration stops at the first status that is not Ok. Only a store failure then throws; any
    // other final status counts as the end of the list.
    for (std::uint32_t i = 0; (s = registry().enumKey(key, i, info)) == cvreg::Status::Ok; ++i) {
        names.push_back(info.name);
    }
    throwOnStoreFailure(s, "listing subkeys");
    return names;
}

std::vector<std::string> valueNames(cvreg::Key key) {
    std::vector<std::string> names;
    cvreg::Value value;
    cvreg::Status s;
    for (std::uint32_t i = 0; (s = registry().enumValue(key, i, value)) == cvreg::Status::Ok; ++i) {
        names.push_back(value.name);
    }
    throwOnStoreFailure(s, "listing values");
    return names;
}

std::optional<std::string> readString(cvreg::Key key, std::string_view name) {
    std::string text;
    const cvreg::Status s = registry().getString(key, name, text);
    throwOnStoreFailure(s, name);
    // Any status other than Ok, such as NotFound, gives nullopt.
    return s == cvreg::Status::Ok ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace cvmkci
