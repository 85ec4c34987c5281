/*
 * Encodes store key and value records into the KEY_*_INFORMATION layouts in a caller's buffer.
 * Each encoder converts the name to UTF-16 and takes the fixed part (the offset of the trailing
 * array) and the total size. Finish then sets resultLength and picks too small, overflow or
 * success. Writer places each field at its byte offset and copies only what fits, so an
 * overflowing answer still carries the fixed part and as much of the name as fits.
 */
#include "driver/platform/registry/registry_info.h"

#include "driver/platform/rtl/utf16.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

namespace cvkernel {

namespace {

// Writes into the caller's buffer field by field; the buffer need not be aligned.
class Writer {
public:
    // Offsets count bytes from the start of the buffer. memcpy lets fields land at unaligned
    // addresses.
    Writer(PVOID buffer, ULONG length) : base_(static_cast<unsigned char*>(buffer)), length_(length) {}

    // Writes past the end are cut or skipped. With length 20, put(16, x, 8) copies 4 bytes and
    // put(20, x, 4) copies none.
    void put(std::size_t offset, const void* data, std::size_t size) {
        if (offset >= length_ || size == 0) return;
        std::memcpy(base_ + offset, data, std::min<std::size_t>(size, length_ - offset));
    }
    void putUlong(std::size_t offset, ULONG value) { put(offset, &value, sizeof value); }
    void putLongLong(std::size_t offset, LONGLONG value) { put(offset, &value, sizeof value); }

private:
    unsigned char* base_;
    ULONG length_;
};

std::u16string Utf16Name(const std::string& name) {
    std::u16string wide;
    // Names in the store are valid UTF-8; a broken one is shown as far as it decodes.
    Utf8ToUtf16(name, wide);
    return wide;
}

// The needed size as a ULONG; records larger than 4 GiB cannot exist (values are bounded by the store).
ULONG Needed(std::size_t size) { return static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max())); }

// resultLength is set even on failure, so the caller learns what size to retry with. With fixed 12
// and required 20, a length of 8 gives TOO_SMALL, 16 gives OVERFLOW and 20 gives SUCCESS.
NTSTATUS Finish(std::size_t fixed, std::size_t required, ULONG length, PULONG resultLength) {
    *resultLength = Needed(required);
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    return length < required ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS EncodeValueInformation(KEY_VALUE_INFORMATION_CLASS informationClass, const cvreg::Value& value,
                                PVOID buffer, ULONG length, PULONG resultLength) {
    // A null buffer with length 0 asks only for the size. Finish returns STATUS_BUFFER_TOO_SMALL,
    // since every fixed part is non-empty, with resultLength set.
    if (resultLength == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
    const std::u16string name = Utf16Name(value.name);
    const std::size_t nameBytes = name.size() * sizeof(WCHAR);
    const std::size_t dataBytes = value.data.size();
    // The store's value type is reported as its number.
    const auto type = static_cast<ULONG>(value.type);
    Writer out(buffer, length);

    switch (informationClass) {
    case KeyValueBasicInformation: {
        // The fixed part is 12 bytes (three ULONGs before Name), so the name "Ab" needs 12 + 4 =
        // 16.
        const std::size_t fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        const NTSTATUS status = Finish(fixed, fixed + nameBytes, length, resultLength);
        if (status == STATUS_BUFFER_TOO_SMALL) return status;
        out.putUlong(offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex), 0);
        out.putUlong(offsetof(KEY_VALUE_BASIC_INFORMATION, Type), type);
        out.putUlong(offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), Needed(nameBytes));
        // On overflow the name is cut to what fits, while NameLength still gives its full size.
        out.put(fixed, name.data(), nameBytes);
        return status;
    }
    case KeyValueFullInformation: {
        const std::size_t fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // Data starts after the name, rounded up to 8 from the record's start. The fixed part is
        // 20, so a 4-byte name gives 24 and stays 24, and a 6-byte name gives 26, which becomes
        // 32.
        const std::size_t dataOffset = (fixed + nameBytes + 7) / 8 * 8;
        const NTSTATUS status = Finish(fixed, dataOffset + dataBytes, length, resultLength);
        if (status == STATUS_BUFFER_TOO_SMALL) return status;
        out.putUlong(offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex), 0);
        out.putUlong(offsetof(KEY_VALUE_FULL_INFORMATION, Type), type);
        out.putUlong(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), Needed(dataOffset));
        out.putUlong(offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), Needed(dataBytes));
        out.putUlong(offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), Needed(nameBytes));
        out.put(fixed, name.data(), nameBytes);
        // Data is written only when all of it fits; on overflow just the fields and as much of the
        // name as fits are written.
        if (status == STATUS_SUCCESS) out.put(dataOffset, value.data.data(), dataBytes);
        return status;
    }
    case KeyValuePartialInformation: {
        // The fixed part is 12 bytes, so a 4-byte REG_DWORD needs 16 in all.
        const std::size_t fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        const NTSTATUS status = Finish(fixed, fixed + dataBytes, length, resultLength);
        if (status == STATUS_BUFFER_TOO_SMALL) return status;
        out.putUlong(offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), 0);
        out.putUlong(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), type);
        out.putUlong(offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), Needed(dataBytes));
        // Follows the same rule as the full record: on STATUS_BUFFER_OVERFLOW no data bytes are
        // written, only the three fields.
        if (status == STATUS_SUCCESS) out.put(fixed, value.data.data(), dataBytes);
        return status;
    }
    }
    // An unknown class fails before Finish, so resultLength is left untouched.
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS EncodeKeyInformation(KEY_INFORMATION_CLASS informationClass, const cvreg::KeyInfo& key, PVOID buffer,
                              ULONG length, PULONG resultLength) {
    if (resultLength == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
    const std::u16string name = Utf16Name(key.name);
    const std::size_t nameBytes = name.size() * sizeof(WCHAR);
    constexpr ULONG kNoClass = 0xFFFFFFFF;
    Writer out(buffer, length);

    switch (informationClass) {
    case KeyBasicInformation: {
        // The fixed part is 16 bytes: the 8-byte time plus two ULONGs.
        const std::size_t fixed = offsetof(KEY_BASIC_INFORMATION, Name);
        const NTSTATUS status = Finish(fixed, fixed + nameBytes, length, resultLength);
        if (status == STATUS_BUFFER_TOO_SMALL) return status;
        out.putLongLong(offsetof(KEY_BASIC_INFORMATION, LastWriteTime), key.lastWriteTime);
        out.putUlong(offsetof(KEY_BASIC_INFORMATION, TitleIndex), 0);
        out.putUlong(offsetof(KEY_BASIC_INFORMATION, NameLength), Needed(nameBytes));
        out.put(fixed, name.data(), nameBytes);
        return status;
    }
    case KeyNodeInformation: {
        const std::size_t fixed = offsetof(KEY_NODE_INFORMATION, Name);
        const NTSTATUS status = Finish(fixed, fixed + nameBytes, length, resultLength);
        if (status == STATUS_BUFFER_TOO_SMALL) return status;
        out.putLongLong(offsetof(KEY_NODE_INFORMATION, LastWriteTime), key.lastWriteTime);
        out.putUlong(offsetof(KEY_NODE_INFORMATION, TitleIndex), 0);
        out.putUlong(offsetof(KEY_NODE_INFORMATION, ClassOffset), kNoClass);
        out.putUlong(offsetof(KEY_NODE_INFORMATION, ClassLength), 0);
        out.putUlong(offsetof(KEY_NODE_INFORMATION, NameLength), Needed(nameBytes));
        out.put(fixed, name.data(), nameBytes);
        return status;
    }
    case KeyFullInformation: {
        // With no class written, the whole record is its fixed part, so the answer is either too
        // small or complete and never an overflow.
        const std::size_t fixed = offsetof(KEY_FULL_INFORMATION, Class);
        const NTSTATUS status = Finish(fixed, fixed, length, resultLength);
        if (status == STATUS_BUFFER_TOO_SMALL) return status;
        out.putLongLong(offsetof(KEY_FULL_INFORMATION, LastWriteTime), key.lastWriteTime);
        out.putUlong(offsetof(KEY_FULL_INFORMATION, TitleIndex), 0);
        out.putUlong(offsetof(KEY_FULL_INFORMATION, ClassOffset), kNoClass);
        out.putUlong(offsetof(KEY_FULL_INFORMATION, ClassLength), 0);
        out.putUlong(offsetof(KEY_FULL_INFORMATION, SubKeys), key.subkeys);
        // The store's longest-name counts are multiplied by sizeof(WCHAR) to give the bytes the
        // record wants: 10 characters become 20.
        out.putUlong(offsetof(KEY_FULL_INFORMATION, MaxNameLen), key.maxSubkeyNameLength * sizeof(WCHAR));
        out.putUlong(offsetof(KEY_FULL_INFORMATION, MaxClassLen), 0);
        out.putUlong(offsetof(KEY_FULL_INFORMATION, Values), key.values);
        out.putUlong(offsetof(KEY_FULL_INFORMATION, MaxValueNameLen), key.maxValueNameLength * sizeof(WCHAR));
        // Data sizes are already in bytes and are passed through unchanged.
        out.putUlong(offsetof(KEY_FULL_INFORMATION, MaxValueDataLen), key.maxValueDataBytes);
        return status;
    }
    }
    // As with values, an unknown class fails and leaves resultLength untouched.
    return STATUS_INVALID_PARAMETER;
}

}  // namespace cvkernel
