/*
 * Reads and writes a record's text fields: the name as a length byte followed by its bytes, and
 * the state text zero-filled, each cut to fit its field.
 */
#include "tvcoreif/hardware_record.h"

#include <algorithm>
#include <cstring>

namespace tcif {

std::string NameOf(const HardwareRecord& record) {
    return std::string(reinterpret_cast<const char*>(record.Name + 1), record.Name[0]);
}

void SetName(HardwareRecord& record, std::string_view name) {
    const std::size_t length = std::min(name.size(), kNameMax);
    record.Name[0] = static_cast<std::uint8_t>(length);
    std::memcpy(record.Name + 1, name.data(), length);
}

void SetStateText(HardwareRecord& record, std::string_view text) {
    // One byte is always left zero, so the 64-byte field holds at most 63 characters.
    const std::size_t length = std::min(text.size(), kStateTextBytes - 1);
    std::memset(record.StateText, 0, kStateTextBytes);
    std::memcpy(record.StateText, text.data(), length);
}

}  // namespace tcif
