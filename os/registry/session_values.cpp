// Value operations inside one transaction.
#include "os/registry/session.h"

namespace cvreg {

namespace {

// The type is read through uint32, so any 32-bit type number stored as an int64 comes back
// unchanged, including unknown ones. The blob bytes are copied into out.data.
void readValue(const detail::Statement& st, Value& out) {
    out.name = st.text(0);
    out.type = static_cast<ValueType>(static_cast<std::uint32_t>(st.integer(1)));
    std::span<const std::uint8_t> data = st.blob(2);
    out.data.assign(data.begin(), data.end());
}

}  // namespace

// The name is checked first, so a bad name gives InvalidName before the key is looked up. A
// removed key gives KeyDeleted rather than NotFound.
Status Registry::Session::queryValue(std::int64_t key, std::string_view name, Value& out) {
    if (Status s = detail::checkValueName(name); s != Status::Ok) {
        return s;
    }
    KeyRow row;
    if (Status s = loadKey(key, row); s != Status::Ok) {
        return s;
    }
    // Matches the folded name, so the lookup ignores case. The returned name is the stored one,
    // with its original case.
    detail::Statement st(*registry_.statements_, "SELECT name, type, data FROM vals WHERE key = ? AND fold = ?");
    st.bind(1, key).bind(2, std::string_view(detail::foldName(name)));
    int rc = st.step();
    if (rc == SQLITE_DONE) {
        return Status::NotFound;
    }
    if (rc != SQLITE_ROW) {
        return sqlFailure(rc, "query value");
    }
    readValue(st, out);
    return Status::Ok;
}

Status Registry::Session::setValue(std::int64_t key, std::string_view name, ValueType type,
                                   std::span<const std::uint8_t> data) {
    if (Status s = detail::checkValueName(name); s != Status::Ok) {
        return s;
    }
    // The limit is inclusive: exactly kMaxValueDataBytes bytes are accepted.
    if (data.size() > kMaxValueDataBytes) {
        return Status::InvalidParameter;
    }
    KeyRow row;
    if (Status s = loadKey(key, row); s != Status::Ok) {
        return s;
    }
    if (row.rules & rulebits::kDenyWrite) {
        return Status::AccessDenied;
    }
    // Overwriting keeps the value's place in the enumeration order and the case of its first name, as Windows.
    detail::Statement st(*registry_.statements_,
                         "INSERT INTO vals(key, name, fold, type, data) VALUES (?, ?, ?, ?, ?) "
                         "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    st.bind(1, key).bind(2, name).bind(3, std::string_view(detail::foldName(name)));
    st.bind(4, static_cast<std::int64_t>(static_cast<std::uint32_t>(type))).bind(5, data);
    if (int rc = st.step(); rc != SQLITE_DONE) {
        return sqlFailure(rc, "set value");
    }
    // A successful write updates the key's last-write time. If that update fails, the transaction
    // is rolled back.
    return touch(key);
}

Status Registry::Session::deleteValue(std::int64_t key, std::string_view name) {
    if (Status s = detail::checkValueName(name); s != Status::Ok) {
        return s;
    }
    KeyRow row;
    if (Status s = loadKey(key, row); s != Status::Ok) {
        return s;
    }
    if (row.rules & rulebits::kDenyWrite) {
        return Status::AccessDenied;
    }
    detail::Statement st(*registry_.statements_, "DELETE FROM vals WHERE key = ? AND fold = ?");
    st.bind(1, key).bind(2, std::string_view(detail::foldName(name)));
    if (int rc = st.step(); rc != SQLITE_DONE) {
        return sqlFailure(rc, "delete value");
    }
    // No deleted row means no value matched the folded name. The result is NotFound and the key's
    // last-write time is left alone.
    if (sqlite3_changes(registry_.db_) == 0) {
        return Status::NotFound;
    }
    return touch(key);
}

// Values are ordered by row id, that is by first insertion. Overwriting a value keeps its id, so
// it keeps its index.
Status Registry::Session::valueAt(std::int64_t key, std::uint32_t index, Value& out) {
    KeyRow row;
    if (Status s = loadKey(key, row); s != Status::Ok) {
        return s;
    }
    detail::Statement st(*registry_.statements_,
                         "SELECT name, type, data FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?");
    st.bind(1, key).bind(2, static_cast<std::int64_t>(index));
    int rc = st.step();
    if (rc == SQLITE_DONE) {
        return Status::NoMoreItems;
    }
    if (rc != SQLITE_ROW) {
        return sqlFailure(rc, "enumerate values");
    }
    readValue(st, out);
    return Status::Ok;
}

// Unlike valueAt, this does not load the key first, so an unknown key id simply yields an empty
// list.
Status Registry::Session::values(std::int64_t key, std::vector<Value>& out) {
    out.clear();
    detail::Statement st(*registry_.statements_, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY id");
    st.bind(1, key);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        readValue(st, out.emplace_back());
    }
    return rc == SQLITE_DONE ? Status::Ok : sqlFailure(rc, "list values");
}

}  // namespace cvreg
