// The records the core interface reports to its clients. The control panel reads them in place, at fixed
// offsets: every field keeps the place and width the panel relies on, except the device info pointer, which is
// eight bytes wide on this platform and so sits at offset 0 instead of 4 (nothing else lies before offset 8).
#pragma once

#include "tvcoreif/device_channel.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tcif {

// The library's version, as tcif_Init reports it.
inline constexpr std::uint32_t kVersion = 0x00000101;

// Error codes of the four functions.
inline constexpr std::int32_t kSuccess = 0;
inline constexpr std::int32_t kCommonError = 1;
inline constexpr std::int32_t kInvalidVersion = 2;
inline constexpr std::int32_t kInvalidParameter = 3;
inline constexpr std::int32_t kCallbackAlreadyRegistered = 4;

// Event codes of the callback.
inline constexpr std::int32_t kEventAdded = 1;
inline constexpr std::int32_t kEventRemoved = 2;
inline constexpr std::int32_t kEventChanged = 4;

// Hardware states of a card.
inline constexpr std::int32_t kStateInitFailed = 1;
inline constexpr std::int32_t kStateFirmwareMismatch = 2;
inline constexpr std::int32_t kStateReady = 3;
inline constexpr std::int32_t kStateFirmwareReplaced = 4;  // set by the panel after an upload, never here

// The product ids of the two boards: their PCI device id's four hex digits as characters, the first in the
// most significant byte ("4444" and "4448").
inline constexpr std::uint32_t kProductCorvelMk = 0x34343434;
inline constexpr std::uint32_t kProductCorvelMkLx = 0x34343438;

struct DeviceInfo {
    std::uint32_t size = sizeof(DeviceInfo);
    std::int32_t slot = -1;           // the driver's slot of the card
    HANDLE DeviceHandle = nullptr;    // the card's control device; null when the card has none (start failed)
    char devicePath[64] = {};         // the control device's link, zero-terminated; empty without one
};
static_assert(offsetof(DeviceInfo, DeviceHandle) == 8);

inline constexpr std::size_t kNameMax = 255;
inline constexpr std::size_t kStateTextBytes = 64;

struct HardwareRecord {
    DeviceInfo* Info = nullptr;
    std::int32_t CardIndex = 0;
    std::uint8_t Name[kNameMax + 1] = {};  // first byte: the length
    std::uint8_t reserved1[4] = {};
    std::uint32_t ProductId = 0;
    std::uint8_t reserved2[12] = {};
    std::int32_t HardwareState = 0;
    std::uint32_t StateMajor = 0;
    std::int32_t StateMinor = 0;
    char StateText[kStateTextBytes] = {};  // zero-terminated
    std::int32_t Stage = 0;
    std::int32_t ClockMode = 0;
};
static_assert(offsetof(HardwareRecord, CardIndex) == 8);
static_assert(offsetof(HardwareRecord, Name) == 12);
static_assert(offsetof(HardwareRecord, ProductId) == 272);
static_assert(offsetof(HardwareRecord, HardwareState) == 288);
static_assert(offsetof(HardwareRecord, StateMajor) == 292);
static_assert(offsetof(HardwareRecord, StateMinor) == 296);
static_assert(offsetof(HardwareRecord, StateText) == 300);
static_assert(offsetof(HardwareRecord, Stage) == 364);
static_assert(offsetof(HardwareRecord, ClockMode) == 368);

// The 172-byte event data passed by value with every callback; this library sends it zeroed.
struct EventData {
    std::uint8_t bytes[172] = {};
};

using Callback = void (*)(void* context, HardwareRecord* record, std::int32_t event, EventData data);

// The record's device handle: 0 when it has no device info block.
inline HANDLE DeviceHandleOf(const HardwareRecord& record) {
    return record.Info != nullptr ? record.Info->DeviceHandle : nullptr;
}

// The name as text, and setting it (cut to 255 bytes).
std::string NameOf(const HardwareRecord& record);
void SetName(HardwareRecord& record, std::string_view name);
void SetStateText(HardwareRecord& record, std::string_view text);

}  // namespace tcif
