// Import of .reg text: parsed first, then applied in one transaction, so a bad file changes nothing.
#include "os/registry/reg_parse.h"
#include "os/registry/session.h"

namespace cvreg {

ImportResult Registry::importText(std::string_view text) {
    std::vector<detail::RegOp> ops;
    if (ImportResult parsed = detail::parseRegText(text, ops); !parsed.ok()) {
        return parsed;
    }
    Session session(*this, Session::Mode::Write);
    if (session.begun() != Status::Ok) {
        return detail::importError(session.begun(), 0, std::string("cannot start the import: ") +
                                                           statusText(session.begun()));
    }
    using Kind = detail::RegOp::Kind;
    std::int64_t current = 0;
    for (const detail::RegOp& op : ops) {
        auto fail = [&](Status s, const std::string& what) {
            session.finish(s);
            return detail::importError(s, op.line, what + ": " + statusText(s));
        };
        if (op.kind == Kind::CreateKey || op.kind == Kind::DeleteKey) {
            detail::ParsedPath path;
            if (Status s = detail::parseAbsolutePath(op.path, path); s != Status::Ok) {
                return fail(s, "bad key path \"" + op.path + "\"");
            }
            std::int64_t root = 0;
            if (Status s = session.resolveRoot(path, root); s != Status::Ok) {
                return fail(s, "cannot reach the root of \"" + op.path + "\"");
            }
            if (op.kind == Kind::CreateKey) {
                KeyRow key;
                Disposition how{};
                if (Status s = session.createPath(root, path.components, CreateOptions{}, key, how); s != Status::Ok) {
                    return fail(s, "cannot create key \"" + op.path + "\"");
                }
                current = key.id;
                continue;
            }
            // A key that is already gone is what [-key] asks for.
            KeyRow key;
            Status s = session.loadKey(root, key);
            for (std::size_t i = 0; s == Status::Ok && i < path.components.size(); ++i) {
                s = session.findChild(key.id, path.components[i], key);
            }
            if (s == Status::Ok) {
                s = session.deleteTree(key.id);
            }
            if (s != Status::Ok && s != Status::NotFound) {
                return fail(s, "cannot delete key \"" + op.path + "\"");
            }
            current = 0;
            continue;
        }
        if (op.kind == Kind::SetValue) {
            if (Status s = session.setValue(current, op.value.name, op.value.type, op.value.data); s != Status::Ok) {
                return fail(s, "cannot set value \"" + op.value.name + "\"");
            }
        } else if (Status s = session.deleteValue(current, op.value.name); s != Status::Ok && s != Status::NotFound) {
            return fail(s, "cannot delete value \"" + op.value.name + "\"");
        }
    }
    if (Status s = session.finish(Status::Ok); s != Status::Ok) {
        return detail::importError(s, 0, std::string("cannot commit the import: ") + statusText(s));
    }
    return {};
}

}  // namespace cvreg
