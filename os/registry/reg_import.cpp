// Import of .reg text: parsed first, then applied in one transaction, so a bad file changes nothing.
#include "os/registry/reg_parse.h"
#include "os/registry/session.h"

namespace cvreg {

namespace {

// The store also counts the levels a root alias stands for (HKCR is HKLM\Software\Classes).
const std::string kTooDeep = "the key would lie more than " + std::to_string(kMaxKeyDepth) + " keys below its root";

}  // namespace

ImportResult Registry::importText(std::string_view text) {
    if (text.size() > kMaxImportTextBytes) {
        return detail::importError(Status::InvalidParameter, 0,
                                   "the text is " + std::to_string(text.size()) + " bytes; at most " +
                                       std::to_string(kMaxImportTextBytes / (1024 * 1024)) +
                                       " MiB are imported at once");
    }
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
    // This is the key that value lines apply to, which is the key created by the last [key] line.
    // A [-key] line resets it to 0; the parser lets no value line follow such a line.
    std::int64_t current = 0;
    for (const detail::RegOp& op : ops) {
        // Each failure passes its status to finish before building the error, so the write session
        // is ended on every early return. When `why` is given, it replaces the status text.
        auto fail = [&](Status s, const std::string& what, const std::string& why = {}) {
            session.finish(s);
            return detail::importError(s, op.line, what + ": " + (why.empty() ? statusText(s) : why));
        };
        const std::string shownPath = "\"" + detail::shortened(op.path) + "\"";
        if (op.kind == Kind::CreateKey || op.kind == Kind::DeleteKey) {
            detail::ParsedPath path;
            std::string why;
            if (Status s = detail::parseAbsolutePath(op.path, path, &why); s != Status::Ok) {
                return fail(s, "bad key path " + shownPath, why);
            }
            std::int64_t root = 0;
            if (Status s = session.resolveRoot(path, root); s != Status::Ok) {
                return fail(s, "cannot reach the root of " + shownPath);
            }
            if (op.kind == Kind::CreateKey) {
                KeyRow key;
                Disposition how{};
                // Any InvalidName from createPath is explained with kTooDeep, because
                // parseAbsolutePath has already checked each written name.
                if (Status s = session.createPath(root, path.components, CreateOptions{}, key, how); s != Status::Ok) {
                    return fail(s, "cannot create key " + shownPath, s == Status::InvalidName ? kTooDeep : "");
                }
                current = key.id;
                continue;
            }
            // A key that is already gone is what [-key] asks for.
            KeyRow key;
            // The walk goes from the root down the written components. The first NotFound stops it
            // and, like a NotFound from deleteTree, is accepted below.
            Status s = session.loadKey(root, key);
            for (std::size_t i = 0; s == Status::Ok && i < path.components.size(); ++i) {
                s = session.findChild(key.id, path.components[i], key);
            }
            if (s == Status::Ok) {
                s = session.deleteTree(key.id);
            }
            if (s != Status::Ok && s != Status::NotFound) {
                return fail(s, "cannot delete key " + shownPath);
            }
            current = 0;
            continue;
        }
        std::string why;
        const std::string shownName = "\"" + detail::shortened(op.value.name) + "\"";
        // Names are checked for deletes too, so a malformed name is reported instead of being
        // treated as absent.
        if (detail::checkValueName(op.value.name, &why) != Status::Ok) {
            return fail(Status::InvalidName, "bad value name " + shownName, why);
        }
        if (op.kind == Kind::SetValue) {
            if (Status s = session.setValue(current, op.value.name, op.value.type, op.value.data); s != Status::Ok) {
                return fail(s, "cannot set value " + shownName);
            }
        } else if (Status s = session.deleteValue(current, op.value.name); s != Status::Ok && s != Status::NotFound) {
            return fail(s, "cannot delete value " + shownName);
        }
    }
    // Nothing is committed until every operation has been applied; a commit failure is reported
    // without a line number.
    if (Status s = session.finish(Status::Ok); s != Status::Ok) {
        return detail::importError(s, 0, std::string("cannot commit the import: ") + statusText(s));
    }
    return {};
}

}  // namespace cvreg
