// The Registry's value operations, raw and typed.
#include "os/registry/session.h"

#include "os/registry/value_codec.h"

namespace cvreg {

// Opens a Read session for this one call. If BEGIN fails, that status is returned and the store is
// not touched. Otherwise finish commits when the lookup succeeded and rolls back when it failed,
// and a failed commit replaces an Ok result.
Status Registry::queryValue(Key key, std::string_view name, Value& out) {
    Session session(*this, Session::Mode::Read);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    return session.finish(session.queryValue(key.id, name, out));
}

// A Write session, so the insert and the key's last-write update run in one transaction. If either
// fails, finish rolls both back.
Status Registry::setValue(Key key, std::string_view name, ValueType type, std::span<const std::uint8_t> data) {
    Session session(*this, Session::Mode::Write);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    return session.finish(session.setValue(key.id, name, type, data));
}

Status Registry::deleteValue(Key key, std::string_view name) {
    Session session(*this, Session::Mode::Write);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    return session.finish(session.deleteValue(key.id, name));
}

// index goes straight to Session::valueAt, which orders values by row id, so a call is needed per
// index. An index past the last value gives NoMoreItems.
Status Registry::enumValue(Key key, std::uint32_t index, Value& out) {
    Session session(*this, Session::Mode::Read);
    if (session.begun() != Status::Ok) {
        return session.begun();
    }
    return session.finish(session.valueAt(key.id, index, out));
}

namespace {

// Fetches a value and checks its type (and exact size when `size` is not 0).
Status typed(Registry& registry, Key key, std::string_view name, std::initializer_list<ValueType> types,
             std::size_t size, Value& out) {
    // Goes through the public queryValue, so every typed read opens its own read transaction. A
    // missing value or key is returned unchanged, before any type check.
    if (Status s = registry.queryValue(key, name, out); s != Status::Ok) {
        return s;
    }
    // The value passes if it matches any one listed type. getString, for example, accepts both Sz
    // and ExpandSz.
    bool typeOk = false;
    for (ValueType t : types) {
        typeOk = typeOk || out.type == t;
    }
    // A size of 0 skips the length check. A Dword stored with only 2 bytes has the right type but
    // still fails here with TypeMismatch.
    if (!typeOk || (size != 0 && out.data.size() != size)) {
        return Status::TypeMismatch;
    }
    return Status::Ok;
}

}  // namespace

Status Registry::getDword(Key key, std::string_view name, std::uint32_t& out) {
    Value v;
    if (Status s = typed(*this, key, name, {ValueType::Dword}, 4, v); s != Status::Ok) {
        return s;
    }
    // Little-endian assembly. The stored bytes {0x44, 0xAC, 0, 0} give 0xAC44 = 44100. out is only
    // written after typed passed, so a failed read leaves the caller's variable as it was.
    out = static_cast<std::uint32_t>(v.data[0]) | static_cast<std::uint32_t>(v.data[1]) << 8 |
          static_cast<std::uint32_t>(v.data[2]) << 16 | static_cast<std::uint32_t>(v.data[3]) << 24;
    return Status::Ok;
}

Status Registry::setDword(Key key, std::string_view name, std::uint32_t value) {
    return setValue(key, name, ValueType::Dword, encodeDword(value));
}

Status Registry::getQword(Key key, std::string_view name, std::uint64_t& out) {
    Value v;
    if (Status s = typed(*this, key, name, {ValueType::Qword}, 8, v); s != Status::Ok) {
        return s;
    }
    // Assigned only after the type and the exact 8-byte size are checked. Byte i lands at bit 8*i,
    // so byte 0 is the least significant.
    out = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        out |= static_cast<std::uint64_t>(v.data[i]) << (8 * i);
    }
    return Status::Ok;
}

Status Registry::setQword(Key key, std::string_view name, std::uint64_t value) {
    return setValue(key, name, ValueType::Qword, encodeQword(value));
}

Status Registry::getString(Key key, std::string_view name, std::string& out) {
    Value v;
    if (Status s = typed(*this, key, name, {ValueType::Sz, ValueType::ExpandSz}, 0, v); s != Status::Ok) {
        return s;
    }
    // decodeString can reject stored bytes of a string type. InvalidData keeps that case apart
    // from TypeMismatch. For example, the three bytes {'a', 0, 'b'} are refused.
    std::optional<std::string> text = decodeString(v.data);
    if (!text) {
        return Status::InvalidData;
    }
    out = std::move(*text);
    return Status::Ok;
}

Status Registry::setString(Key key, std::string_view name, std::string_view value, ValueType type) {
    // Only the two string types are allowed. Any other type is refused before encoding, so nothing
    // is written.
    if (type != ValueType::Sz && type != ValueType::ExpandSz) {
        return Status::InvalidParameter;
    }
    // encodeString can refuse the text, for example one with an embedded NUL. That is reported as
    // InvalidParameter and the stored value stays as it was.
    std::optional<std::vector<std::uint8_t>> data = encodeString(value);
    if (!data) {
        return Status::InvalidParameter;
    }
    return setValue(key, name, type, *data);
}

Status Registry::getMultiString(Key key, std::string_view name, std::vector<std::string>& out) {
    Value v;
    if (Status s = typed(*this, key, name, {ValueType::MultiSz}, 0, v); s != Status::Ok) {
        return s;
    }
    std::optional<std::vector<std::string>> strings = decodeMultiString(v.data);
    if (!strings) {
        return Status::InvalidData;
    }
    out = std::move(*strings);
    return Status::Ok;
}

Status Registry::setMultiString(Key key, std::string_view name, const std::vector<std::string>& value) {
    // encodeMultiString can refuse the list, for example one that holds an empty string. The
    // existing value is then left unchanged.
    std::optional<std::vector<std::uint8_t>> data = encodeMultiString(value);
    if (!data) {
        return Status::InvalidParameter;
    }
    return setValue(key, name, ValueType::MultiSz, *data);
}

Status Registry::getBinary(Key key, std::string_view name, std::vector<std::uint8_t>& out) {
    Value v;
    if (Status s = typed(*this, key, name, {ValueType::Binary}, 0, v); s != Status::Ok) {
        return s;
    }
    // Binary data of any length, including empty, is handed over by move without decoding.
    out = std::move(v.data);
    return Status::Ok;
}

// No encoding step. The kMaxValueDataBytes limit is enforced inside Session::setValue.
Status Registry::setBinary(Key key, std::string_view name, std::span<const std::uint8_t> value) {
    return setValue(key, name, ValueType::Binary, value);
}

}  // namespace cvreg
