// Key operations inside one transaction.
#include "os/registry/session.h"

#include "os/registry/value_codec.h"

#include <algorithm>

namespace cvreg {

namespace {

// The key row's columns, then the condition: one literal each, so the connection's statement cache finds them.
#define CVREG_KEY_COLUMNS "SELECT id, parent, name, volatile_boot, rules, last_write FROM keys "

// Columns are read in the order of CVREG_KEY_COLUMNS. A NULL parent marks a root key, and a NULL
// volatile_boot marks a non-volatile key.
void readKeyRow(const detail::Statement& st, KeyRow& out) {
    out.id = st.integer(0);
    out.parent = st.isNull(1) ? std::nullopt : std::optional<std::int64_t>(st.integer(1));
    out.name = st.text(2);
    out.volatileBoot = st.isNull(3) ? std::nullopt : std::optional<std::int64_t>(st.integer(3));
    out.rules = st.integer(4);
    out.lastWrite = st.integer(5);
}

// Returns the name's length in UTF-16 units for the KeyInfo maxima. When utf16Length yields no
// length, the byte count is used instead.
std::uint32_t units(std::string_view name) {
    return static_cast<std::uint32_t>(utf16Length(name).value_or(name.size()));
}

}  // namespace

// A missing row is reported as KeyDeleted. Any step result other than a row goes through
// sqlFailure, which records the error text.
Status Registry::Session::loadKey(std::int64_t id, KeyRow& out) {
    detail::Statement st(*registry_.statements_, CVREG_KEY_COLUMNS "WHERE id = ?");
    st.bind(1, id);
    int rc = st.step();
    if (rc == SQLITE_DONE) {
        return Status::KeyDeleted;
    }
    if (rc != SQLITE_ROW) {
        return sqlFailure(rc, "load key");
    }
    readKeyRow(st, out);
    return Status::Ok;
}

// Matches on the folded name, so the lookup ignores case. No child gives NotFound, which callers
// such as createPath treat as "create it".
Status Registry::Session::findChild(std::int64_t parent, std::string_view name, KeyRow& out) {
    detail::Statement st(*registry_.statements_, CVREG_KEY_COLUMNS "WHERE parent = ? AND fold = ?");
    st.bind(1, parent).bind(2, std::string_view(detail::foldName(name)));
    int rc = st.step();
    if (rc == SQLITE_DONE) {
        return Status::NotFound;
    }
    if (rc != SQLITE_ROW) {
        return sqlFailure(rc, "find key");
    }
    readKeyRow(st, out);
    return Status::Ok;
}

// Roots are the rows with no parent. machineTree selects kMachineRootName, otherwise
// kUsersRootName is used, and then each aliasPrefix component is followed down. A missing root or
// alias key is reported as corruption rather than NotFound.
Status Registry::Session::resolveRoot(const detail::ParsedPath& path, std::int64_t& out) {
    detail::Statement st(*registry_.statements_, "SELECT id FROM keys WHERE parent IS NULL AND fold = ?");
    st.bind(1, std::string_view(detail::foldName(path.machineTree ? detail::kMachineRootName
                                                                  : detail::kUsersRootName)));
    int rc = st.step();
    if (rc != SQLITE_ROW) {
        return sqlFailure(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc, "find root key");
    }
    out = st.integer(0);
    for (const std::string& part : path.aliasPrefix) {
        KeyRow row;
        if (Status s = findChild(out, part, row); s != Status::Ok) {
            return s == Status::NotFound ? sqlFailure(SQLITE_CORRUPT, "find alias key") : s;
        }
        out = row.id;
    }
    return Status::Ok;
}

// findChild reads out.id when binding, before it overwrites out, so one row can be reused through
// the whole walk. Only the final key's kDenyOpen bit is checked; intermediate keys with that bit
// are passed through.
Status Registry::Session::openPath(std::int64_t start, const std::vector<std::string>& components, KeyRow& out) {
    if (Status s = loadKey(start, out); s != Status::Ok) {
        return s;
    }
    for (const std::string& part : components) {
        if (Status s = findChild(out.id, part, out); s != Status::Ok) {
            return s;
        }
    }
    return (out.rules & rulebits::kDenyOpen) ? Status::AccessDenied : Status::Ok;
}

Status Registry::Session::insertKey(std::int64_t parent, std::string_view name,
                                    std::optional<std::int64_t> volatileBoot, KeyRow& out) {
    // The fold column holds foldName(name), which is what every lookup matches against. The rules
    // column is not set here.
    detail::Statement st(*registry_.statements_,
                         "INSERT INTO keys(parent, name, fold, volatile_boot, last_write) VALUES (?, ?, ?, ?, ?)");
    std::int64_t now = detail::fileTimeNow();
    st.bind(1, parent).bind(2, name).bind(3, std::string_view(detail::foldName(name))).bind(5, now);
    if (volatileBoot) {
        st.bind(4, *volatileBoot);
    } else {
        st.bindNull(4);
    }
    if (int rc = st.step(); rc != SQLITE_DONE) {
        return sqlFailure(rc, "create key");
    }
    // The new id comes from sqlite3_last_insert_rowid. Creating a child updates the parent's
    // last-write time, and a failed update fails the whole insert.
    out = KeyRow{sqlite3_last_insert_rowid(registry_.db_), parent, std::string(name), volatileBoot, 0, now};
    return touch(parent);
}

// Windows keeps trees at most kMaxKeyDepth keys deep below a root; so does the store, which also keeps
// recursive walks (export, tree delete) bounded.
Status Registry::Session::checkDepth(const KeyRow& parent, std::size_t newLevels) {
    // Counts the parent's ancestors up to the root. For root→a→b with parent b, depth reaches 2,
    // and it fails once 2 + newLevels > kMaxKeyDepth. When the parent is a root the loop is
    // skipped and only the final check applies. A missing ancestor is reported as corruption.
    std::size_t depth = 0;
    KeyRow row = parent;
    while (row.parent) {
        if (++depth + newLevels > kMaxKeyDepth) {
            return Status::InvalidName;
        }
        if (Status s = loadKey(*row.parent, row); s != Status::Ok) {
            return s == Status::KeyDeleted ? sqlFailure(SQLITE_CORRUPT, "key parent missing") : s;
        }
    }
    return newLevels > kMaxKeyDepth ? Status::InvalidName : Status::Ok;
}

Status Registry::Session::createPath(std::int64_t start, const std::vector<std::string>& components,
                                     const CreateOptions& options, KeyRow& out, Disposition& disposition) {
    // disposition starts as OpenedExisting and turns into CreatedNew at the first insert. That
    // change also makes checkDepth run only once.
    disposition = Disposition::OpenedExisting;
    if (Status s = loadKey(start, out); s != Status::Ok) {
        return s;
    }
    // A volatile key records the current boot id. It is fetched once and used for every key this
    // call creates.
    std::optional<std::int64_t> boot;
    if (options.isVolatile) {
        std::int64_t current = 0;
        if (Status s = currentBoot(current); s != Status::Ok) {
            return s;
        }
        boot = current;
    }
    for (std::size_t i = 0; i < components.size(); ++i) {
        KeyRow child;
        Status found = findChild(out.id, components[i], child);
        if (found == Status::Ok) {
            out = std::move(child);
            continue;
        }
        if (found != Status::NotFound) {
            return found;
        }
        // Without createParents, only the last component may be created. A missing intermediate
        // key gives NotFound and nothing is inserted.
        if (!options.createParents && i + 1 < components.size()) {
            return Status::NotFound;
        }
        // The write and volatility rules are checked on the existing parent that is about to
        // receive the new child.
        if (out.rules & rulebits::kDenyWrite) {
            return Status::AccessDenied;
        }
        // A non-volatile key can't be created under a volatile parent.
        if (out.volatileBoot && !options.isVolatile) {
            return Status::ChildMustBeVolatile;
        }
        // The first key created decides the depth of all the rest.
        if (Status s = disposition == Disposition::OpenedExisting ? checkDepth(out, components.size() - i) : Status::Ok;
            s != Status::Ok) {
            return s;
        }
        if (Status s = insertKey(out.id, components[i], boot, child); s != Status::Ok) {
            return s;
        }
        out = std::move(child);
        disposition = Disposition::CreatedNew;
    }
    // kDenyOpen refuses only a key that already existed. A key that was just created is always
    // returned.
    if (disposition == Disposition::OpenedExisting && (out.rules & rulebits::kDenyOpen)) {
        return Status::AccessDenied;
    }
    return Status::Ok;
}

Status Registry::Session::deleteKey(std::int64_t id) {
    KeyRow key;
    if (Status s = loadKey(id, key); s != Status::Ok) {
        return s;
    }
    // kProtected blocks deletion just as kDenyDelete does.
    if (key.rules & (rulebits::kDenyDelete | rulebits::kProtected)) {
        return Status::AccessDenied;
    }
    {
        // Any child gives HasSubkeys. Otherwise deleteTree runs on this single key, which repeats
        // the rule check and performs the delete.
        detail::Statement st(*registry_.statements_, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
        st.bind(1, id);
        int rc = st.step();
        if (rc == SQLITE_ROW) {
            return Status::HasSubkeys;
        }
        if (rc != SQLITE_DONE) {
            return sqlFailure(rc, "count subkeys");
        }
    }
    return deleteTree(id);
}

Status Registry::Session::deleteTree(std::int64_t id) {
    KeyRow key;
    if (Status s = loadKey(id, key); s != Status::Ok) {
        return s;
    }
    {
        // The recursive CTE collects this key and all its descendants. If any of them carries
        // kDenyDelete or kProtected, nothing is deleted and AccessDenied is returned.
        detail::Statement st(*registry_.statements_,
                             "WITH RECURSIVE tree(id) AS (SELECT ? UNION ALL "
                             "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
                             "SELECT 1 FROM keys WHERE id IN tree AND (rules & ?) != 0 LIMIT 1");
        st.bind(1, id).bind(2, rulebits::kDenyDelete | rulebits::kProtected);
        int rc = st.step();
        if (rc == SQLITE_ROW) {
            return Status::AccessDenied;
        }
        if (rc != SQLITE_DONE) {
            return sqlFailure(rc, "check tree rules");
        }
    }
    detail::Statement st(*registry_.statements_, "DELETE FROM keys WHERE id = ?");
    st.bind(1, id);
    if (int rc = st.step(); rc != SQLITE_DONE) {
        return sqlFailure(rc, "delete key");
    }
    // A root has no parent whose time could be updated.
    return key.parent ? touch(*key.parent) : Status::Ok;
}

// Counts and maxima come from full scans of the key's subkeys and values. Name lengths are in
// UTF-16 units, and data sizes come from length(data).
Status Registry::Session::keyInfo(const KeyRow& key, KeyInfo& out) {
    out = KeyInfo{};
    out.name = key.name;
    out.lastWriteTime = key.lastWrite;
    out.isVolatile = key.volatileBoot.has_value();
    {
        detail::Statement st(*registry_.statements_, "SELECT name FROM keys WHERE parent = ?");
        st.bind(1, key.id);
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            ++out.subkeys;
            out.maxSubkeyNameLength = std::max(out.maxSubkeyNameLength, units(st.text(0)));
        }
        if (rc != SQLITE_DONE) {
            return sqlFailure(rc, "list subkeys");
        }
    }
    detail::Statement st(*registry_.statements_, "SELECT name, length(data) FROM vals WHERE key = ?");
    st.bind(1, key.id);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        ++out.values;
        out.maxValueNameLength = std::max(out.maxValueNameLength, units(st.text(0)));
        out.maxValueDataBytes = std::max(out.maxValueDataBytes, static_cast<std::uint32_t>(st.integer(1)));
    }
    return rc == SQLITE_DONE ? Status::Ok : sqlFailure(rc, "list values");
}

Status Registry::Session::subkeyAt(std::int64_t parent, std::uint32_t index, KeyRow& out) {
    // Ordered by folded name, with row id breaking ties, and the same order as subkeys. Each index
    // runs a fresh query with OFFSET, and an index past the end gives NoMoreItems.
    detail::Statement st(*registry_.statements_,
                         CVREG_KEY_COLUMNS "WHERE parent = ? ORDER BY fold, id LIMIT 1 OFFSET ?");
    st.bind(1, parent).bind(2, static_cast<std::int64_t>(index));
    int rc = st.step();
    if (rc == SQLITE_DONE) {
        return Status::NoMoreItems;
    }
    if (rc != SQLITE_ROW) {
        return sqlFailure(rc, "enumerate keys");
    }
    readKeyRow(st, out);
    return Status::Ok;
}

Status Registry::Session::subkeys(std::int64_t parent, std::vector<KeyRow>& out) {
    out.clear();
    detail::Statement st(*registry_.statements_, CVREG_KEY_COLUMNS "WHERE parent = ? ORDER BY fold, id");
    st.bind(1, parent);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        readKeyRow(st, out.emplace_back());
    }
    return rc == SQLITE_DONE ? Status::Ok : sqlFailure(rc, "list subkeys");
}

Status Registry::Session::setRules(std::int64_t id, const KeyRules& rules) {
    KeyRow key;
    if (Status s = loadKey(id, key); s != Status::Ok) {
        return s;
    }
    // The kProtected bit is kept from the current row. Every other bit is taken from rules, so any
    // flag left false is cleared.
    std::int64_t bits = key.rules & rulebits::kProtected;
    bits |= rules.denyOpen ? rulebits::kDenyOpen : 0;
    bits |= rules.denyDelete ? rulebits::kDenyDelete : 0;
    bits |= rules.denyWrite ? rulebits::kDenyWrite : 0;
    bits |= rules.denySecurityChange ? rulebits::kDenySecurity : 0;
    detail::Statement st(*registry_.statements_, "UPDATE keys SET rules = ? WHERE id = ?");
    st.bind(1, bits).bind(2, id);
    int rc = st.step();
    return rc == SQLITE_DONE ? Status::Ok : sqlFailure(rc, "set rules");
}

// Refused when the key carries kDenySecurity. Otherwise the three deny bits are cleared on the key
// and on every descendant, while kProtected and kDenySecurity stay as they were.
Status Registry::Session::grantFullAccess(std::int64_t id) {
    KeyRow key;
    if (Status s = loadKey(id, key); s != Status::Ok) {
        return s;
    }
    if (key.rules & rulebits::kDenySecurity) {
        return Status::AccessDenied;
    }
    detail::Statement st(*registry_.statements_,
                         "WITH RECURSIVE tree(id) AS (SELECT ? UNION ALL "
                         "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
                         "UPDATE keys SET rules = rules & ~? WHERE id IN tree");
    st.bind(1, id).bind(2, rulebits::kDenyOpen | rulebits::kDenyDelete | rulebits::kDenyWrite);
    int rc = st.step();
    return rc == SQLITE_DONE ? Status::Ok : sqlFailure(rc, "grant access");
}

Status Registry::Session::pathOf(std::int64_t id, std::string& out) {
    KeyRow key;
    if (Status s = loadKey(id, key); s != Status::Ok) {
        return s;
    }
    out = key.name;
    // Builds the path by prepending each ancestor's name. For root HKEY_LOCAL_MACHINE, a and b,
    // the result is "HKEY_LOCAL_MACHINE\a\b". A walk longer than kMaxKeyDepth + 4 is treated as a
    // loop and reported as corruption.
    std::size_t depth = 0;
    while (key.parent) {
        if (++depth > kMaxKeyDepth + 4) {
            return sqlFailure(SQLITE_CORRUPT, "key path loops");
        }
        if (Status s = loadKey(*key.parent, key); s != Status::Ok) {
            return s == Status::KeyDeleted ? sqlFailure(SQLITE_CORRUPT, "key parent missing") : s;
        }
        out = key.name + "\\" + out;
    }
    return Status::Ok;
}

// Sets the key's last-write time to the current FILETIME.
Status Registry::Session::touch(std::int64_t id) {
    detail::Statement st(*registry_.statements_, "UPDATE keys SET last_write = ? WHERE id = ?");
    st.bind(1, detail::fileTimeNow()).bind(2, id);
    int rc = st.step();
    return rc == SQLITE_DONE ? Status::Ok : sqlFailure(rc, "update key time");
}

}  // namespace cvreg
