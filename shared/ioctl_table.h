// The card requests as data: code, a name for tools and logs, method, and the buffer-length rules, so the
// request router and the command-line tools check the same table instead of repeating the numbers.
#pragma once

#include "shared/command_frame.h"
#include "shared/config_block.h"
#include "shared/ioctl_codes.h"
#include "shared/meter_block.h"
#include "shared/mixer_param.h"
#include "shared/transfer_records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cvwire {

enum class LengthRule : std::uint8_t {
    kUnused,   // the request carries no such buffer; the driver neither reads nor writes it
    kExactly,  // exactly `bytes`
    kAtLeast,  // at least `bytes`
    kAny,      // any length; its meaning comes from the request itself (a transfer record's length)
};

struct BufferRule {
    LengthRule rule;
    std::uint32_t bytes;

    // The direct requests refuse a buffer for which this is false (a wrong input length gives
    // STATUS_INVALID_PARAMETER, a wrong output length STATUS_BUFFER_TOO_SMALL).
    constexpr bool accepts(std::size_t length) const {
        switch (rule) {
            case LengthRule::kExactly: return length == bytes;
            case LengthRule::kAtLeast: return length >= bytes;
            case LengthRule::kUnused:
            case LengthRule::kAny: return true;
        }
        return false;
    }
};

constexpr BufferRule Unused() { return {LengthRule::kUnused, 0}; }
constexpr BufferRule Exactly(std::uint32_t n) { return {LengthRule::kExactly, n}; }
constexpr BufferRule AtLeast(std::uint32_t n) { return {LengthRule::kAtLeast, n}; }
constexpr BufferRule AnyLength() { return {LengthRule::kAny, 0}; }

struct IoctlInfo {
    std::uint32_t code;
    std::string_view name;
    std::uint32_t method;
    BufferRule input;
    BufferRule output;
    // False for the three codes that run without the configuration mutex even through the card interface.
    bool takesConfigLock;
};

inline constexpr std::array<IoctlInfo, 21> kCardIoctls = {{
    {kIoctlInterfaceVersion, "interface-version", kMethodBuffered, Unused(), Exactly(2), false},
    {kIoctlConfigurableQuery, "configurable-query", kMethodBuffered, Unused(), Exactly(4), true},
    {kIoctlConfigurationRead, "configuration-read", kMethodBuffered, Unused(), AtLeast(kConfigBlockSize), true},
    {kIoctlConfigurationWrite, "configuration-write", kMethodBuffered, AtLeast(kConfigBlockSize), Unused(), true},
    {kIoctlRestartGroups, "restart-groups", kMethodBuffered, Exactly(4), Exactly(4), true},
    {kIoctlDmaBufferAlloc, "dma-buffer-alloc", kMethodBuffered, Exactly(kBufferRecordSize),
     Exactly(kBufferRecordSize), true},
    {kIoctlDmaBufferFree, "dma-buffer-free", kMethodBuffered, Exactly(kBufferRecordSize), Unused(), true},
    {kIoctlDmaBufferRead, "dma-buffer-read", kMethodOutDirect, Exactly(kTransferRecordSize), AnyLength(), true},
    {kIoctlDmaBufferWrite, "dma-buffer-write", kMethodOutDirect, Exactly(kTransferRecordSize), AnyLength(), true},
    {kIoctlWindowMap, "window-map", kMethodBuffered, Exactly(8), Exactly(8), true},
    {kIoctlWindowUnmap, "window-unmap", kMethodBuffered, Exactly(8), Unused(), true},
    {kIoctlParameterGet, "parameter-get", kMethodOutDirect, Exactly(kParamGetRequestSize),
     Exactly(kParamResponseSize), true},
    {kIoctlParameterSet, "parameter-set", kMethodOutDirect, Exactly(kParamSetRequestSize),
     Exactly(kParamResponseSize), true},
    {kIoctlCommandRead, "command-read", kMethodOutDirect, AtLeast(kCommandHeaderBytes),
     AtLeast(kResponseHeaderBytes), true},
    {kIoctlCommandWrite, "command-write", kMethodOutDirect, AtLeast(kCommandHeaderBytes),
     AtLeast(kResponseHeaderBytes), true},
    {kIoctlMeterUnsupported, "meter-unsupported", kMethodOutDirect, Exactly(kMeterBlockSize),
     Exactly(kMeterBlockSize), true},
    {kIoctlMeterRelease, "meter-release", kMethodOutDirect, Exactly(kMeterBlockSize), Exactly(kMeterBlockSize), true},
    {kIoctlMeterRead, "meter-read", kMethodOutDirect, Exactly(kMeterBlockSize), Exactly(kMeterBlockSize), true},
    {kIoctlMeterAttach, "meter-attach", kMethodOutDirect, Exactly(kMeterBlockSize), Exactly(kMeterBlockSize), true},
    {kIoctlCommandReadUnlocked, "command-read-unlocked", kMethodOutDirect, AtLeast(kCommandHeaderBytes),
     AtLeast(kResponseHeaderBytes), false},
    {kIoctlCommandWriteUnlocked, "command-write-unlocked", kMethodOutDirect, AtLeast(kCommandHeaderBytes),
     AtLeast(kResponseHeaderBytes), false},
}};

// nullptr when the code or name is not a card request.
constexpr const IoctlInfo* FindIoctlByCode(std::uint32_t code) {
    for (const IoctlInfo& info : kCardIoctls) {
        if (info.code == code) return &info;
    }
    return nullptr;
}

constexpr const IoctlInfo* FindIoctlByName(std::string_view name) {
    for (const IoctlInfo& info : kCardIoctls) {
        if (info.name == name) return &info;
    }
    return nullptr;
}

namespace ioctl_table_detail {

constexpr bool TableIsConsistent() {
    for (std::size_t i = 0; i < kCardIoctls.size(); ++i) {
        const IoctlInfo& a = kCardIoctls[i];
        if (a.method != MethodOf(a.code) || DeviceTypeOf(a.code) != kDeviceTypeCard) return false;
        for (std::size_t j = i + 1; j < kCardIoctls.size(); ++j) {
            if (a.code == kCardIoctls[j].code || a.name == kCardIoctls[j].name) return false;
        }
    }
    return true;
}

constexpr std::size_t HandlerCodeCount() {
    std::size_t n = 0;
    for (const IoctlInfo& info : kCardIoctls) n += IsHandlerCode(info.code) ? 1 : 0;
    return n;
}

}  // namespace ioctl_table_detail

static_assert(ioctl_table_detail::TableIsConsistent(), "card request table: duplicate or mismatched entry");
static_assert(ioctl_table_detail::HandlerCodeCount() == kHandlerBucketCount);

}  // namespace cvwire
