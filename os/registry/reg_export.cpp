// Export of the registry, or one key and its subkeys, as .reg text.
#include "os/registry/reg_text.h"
#include "os/registry/session.h"

namespace cvreg {

// An empty path exports both stored roots, HKEY_LOCAL_MACHINE then HKEY_USERS; aliases such as
// HKCU appear only as keys inside them. On any failure `out` is left as it was.
Status Registry::exportText(std::string_view path, std::string& out) {
    std::vector<detail::ParsedPath> starts;
    if (path.empty()) {
        detail::ParsedPath machine, users;
        detail::parseAbsolutePath(detail::kMachineRootName, machine);
        detail::parseAbsolutePath(detail::kUsersRootName, users);
        starts = {machine, users};
    } else {
        detail::ParsedPath parsed;
        if (Status s = detail::parseAbsolutePath(path, parsed); s != Status::Ok) {
            return s;
        }
        starts = {parsed};
    }
    Session session(*this, Session::Mode::Read);
    // A key's section, then its subkeys' sections depth first in enumeration order. Export shows every key,
    // including those denied opening: it is the store's own view, not a program's.
    auto writeTree = [&session](auto& self, const KeyRow& key, const std::string& section,
                                std::string& sink) -> Status {
        sink += "[" + section + "]\n";
        std::vector<Value> values;
        if (Status s = session.values(key.id, values); s != Status::Ok) {
            return s;
        }
        for (const Value& v : values) {
            sink += detail::formatValueLine(v);
            sink += "\n";
        }
        sink += "\n";
        std::vector<KeyRow> children;
        if (Status s = session.subkeys(key.id, children); s != Status::Ok) {
            return s;
        }
        for (const KeyRow& child : children) {
            if (Status s = self(self, child, section + "\\" + child.name, sink); s != Status::Ok) {
                return s;
            }
        }
        return Status::Ok;
    };
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    // The header and a blank line come first, and each section ends with its own blank line, so
    // one empty line separates every section from the next.
    std::string text = std::string(detail::kRegHeader) + "\n\n";
    for (const detail::ParsedPath& start : starts) {
        std::int64_t root = 0;
        if (Status s = session.resolveRoot(start, root); s != Status::Ok) {
            return session.finish(s);
        }
        KeyRow key;
        if (Status s = session.loadKey(root, key); s != Status::Ok) {
            return session.finish(s);
        }
        // The section starts with the root's long name and then takes each key name as findChild
        // returns it, so the section shows the stored name rather than the spelling the caller
        // wrote.
        std::string section = detail::rootLongName(start.root);
        for (const std::string& part : start.components) {
            if (Status s = session.findChild(key.id, part, key); s != Status::Ok) {
                return session.finish(s);
            }
            section += "\\" + key.name;
        }
        if (Status s = writeTree(writeTree, key, section, text); s != Status::Ok) {
            return session.finish(s);
        }
    }
    // Only a successful finish publishes the text, so a failed read never leaves a partial export
    // in `out`.
    Status s = session.finish(Status::Ok);
    if (s == Status::Ok) {
        out = std::move(text);
    }
    return s;
}

}  // namespace cvreg
