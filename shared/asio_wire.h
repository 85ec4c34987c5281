// Wire formats of the Asio control device: command numbers with their minimum buffer sizes, the buffer-switch
// notification, the shared info block and the smaller records the low-latency clients exchange with the driver.
// The command travels in the function number of the control code (see AsioCode in ioctl_codes.h); every input
// starts with the 8-byte client handle that command 0 returns.
#pragma once

#include "shared/ioctl_codes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cvwire {

namespace asio {

enum Command : std::uint32_t {
    kOpen = 0,
    kClose = 1,
    kMapSharedInfo = 2,
    kCreateUnit = 3,
    kReleaseBuffers = 4,
    kGetChannels = 5,
    kGetBufferSize = 6,
    kGetLatencies = 7,
    kCanSampleRate = 8,
    kGetSampleRate = 9,
    kSetSampleRate = 10,
    kGetClockSources = 11,
    kSetClockSource = 12,
    kGetSamplePosition = 13,
    kGetChannelInfo = 14,
    kCreateBuffers = 15,
    kDisposeBuffers = 16,
    kStart = 17,
    kStop = 18,
    kInputMonitor = 19,
    kGetCombinationCount = 20,
    kGetDriverName = 21,
    kGetChannelMap = 22,
    kGetBlockSizeTable = 23,
    kOutputReady = 24,
    kAttachChannels = 25,
    kDetachChannels = 26,
    kGetChannelFormats = 27,
    kSetStatusBuffer = 28,
};

inline constexpr std::size_t kHandleBytes = 8;

struct CommandInfo {
    Command command;
    std::string_view name;
    std::uint32_t minInput;   // whole input including the handle; 0 where the command reads none
    std::uint32_t minOutput;  // 0 where the command writes none
};

// Commands whose minimum grows with a count name the size for a count of 1 (create unit, create buffers).
inline constexpr std::array<CommandInfo, kAsioLastCommand + 1> kCommands = {{
    {kOpen, "open", 0, 8},
    {kClose, "close", 8, 0},
    {kMapSharedInfo, "map-shared-info", 12, 8},
    {kCreateUnit, "create-unit", 44, 0},
    {kReleaseBuffers, "release-buffers", 8, 0},
    {kGetChannels, "get-channels", 0, 8},
    {kGetBufferSize, "get-buffer-size", 0, 16},
    {kGetLatencies, "get-latencies", 8, 8},
    {kCanSampleRate, "can-sample-rate", 12, 4},
    {kGetSampleRate, "get-sample-rate", 0, 4},
    {kSetSampleRate, "set-sample-rate", 12, 0},
    {kGetClockSources, "get-clock-sources", 12, 48},
    {kSetClockSource, "set-clock-source", 12, 8},
    {kGetSamplePosition, "get-sample-position", 0, 16},
    {kGetChannelInfo, "get-channel-info", 8, 56},
    {kCreateBuffers, "create-buffers", 16, 24},
    {kDisposeBuffers, "dispose-buffers", 8, 0},
    {kStart, "start", 8, 0},
    {kStop, "stop", 8, 0},
    {kInputMonitor, "input-monitor", 16, 0},
    {kGetCombinationCount, "get-combination-count", 0, 4},
    {kGetDriverName, "get-driver-name", 12, 68},
    {kGetChannelMap, "get-channel-map", 12, 0},
    {kGetBlockSizeTable, "get-block-size-table", 0, 20},
    {kOutputReady, "output-ready", 8, 0},
    {kAttachChannels, "attach-channels", 44, 0},
    {kDetachChannels, "detach-channels", 8, 0},
    {kGetChannelFormats, "get-channel-formats", 0, 4100},
    {kSetStatusBuffer, "set-status-buffer", 16, 0},
}};

namespace detail {
constexpr bool CommandsAreInOrder() {
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
        if (kCommands[i].command != i) return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::CommandsAreInOrder());

// The entry of a command number, or nullptr above the last command.
constexpr const CommandInfo* FindCommand(std::uint32_t command) {
    return command < kCommands.size() ? &kCommands[command] : nullptr;
}

// Create unit (command 3) and attach channels (command 25) parameters. The size rule 44 + 4 x (n - 1) gives
// 4 bytes per channel handle.
namespace create_unit {
inline constexpr std::size_t kNotificationObject = 8;  // uint64
inline constexpr std::size_t kClientValue = 16;        // echoed in every notification
inline constexpr std::size_t kThreadPriority = 20;     // below 32
inline constexpr std::size_t kBufferSize = 24;
inline constexpr std::size_t kChannelCount = 36;
inline constexpr std::size_t kChannelHandles = 40;
inline constexpr std::size_t kChannelHandleStride = 4;
}  // namespace create_unit

// Buffer-switch notification written into a pending read (56 bytes; the read needs 16 + 40 bytes).
namespace notify {
inline constexpr std::size_t kSize = 56;
inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::uint32_t kTag = 0x40005;
inline constexpr std::uint32_t kFollowingBytes = 40;
inline constexpr std::size_t kTagOffset = 0;
inline constexpr std::size_t kFollowingOffset = 4;
inline constexpr std::size_t kClientHandle = 8;  // uint64
inline constexpr std::size_t kBufferIndex = 24;
inline constexpr std::size_t kClientValue = 28;
inline constexpr std::size_t kSampleRate = 32;
inline constexpr std::size_t kRateChanged = 36;
inline constexpr std::size_t kSamplePosition = 40;  // uint64
inline constexpr std::size_t kTimeStamp = 48;       // uint64, nanoseconds
static_assert(kHeaderBytes + kFollowingBytes == kSize && kTimeStamp + 8 == kSize);
}  // namespace notify

// Shared info block (command 2): header, then the input pair entries, then the output pair entries.
namespace shared_info {
inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kInputCount = 0;
inline constexpr std::size_t kOutputCount = 4;
inline constexpr std::size_t kFirstInputAddress = 8;    // uint64, in the client's address space
inline constexpr std::size_t kFirstOutputAddress = 16;  // uint64
inline constexpr std::size_t kEntrySize = 56;
inline constexpr std::size_t kEntryDirection = 0;  // int32: 0 input (record) pair, 1 output (play) pair
inline constexpr std::size_t kEntryChannelId = 4;  // uint32, encoded as AsioChannelId
inline constexpr std::size_t kEntryHandle = 8;     // uint64
inline constexpr std::size_t kEntryChannels = 16;  // int32, always 2
inline constexpr std::size_t kEntryName = 24;      // char[32], not terminated when full
inline constexpr std::size_t kNameBytes = 32;
static_assert(kEntryName + kNameBytes == kEntrySize);

constexpr std::size_t BlockSize(std::size_t inputEntries, std::size_t outputEntries) {
    return kHeaderSize + kEntrySize * (inputEntries + outputEntries);
}
}  // namespace shared_info

// One clock-source record of command 11 (48 bytes).
namespace clock_record {
inline constexpr std::size_t kSize = 48;
inline constexpr std::size_t kIndex = 0;
inline constexpr std::size_t kMinusOneA = 4;  // both int32 -1
inline constexpr std::size_t kMinusOneB = 8;
inline constexpr std::size_t kIsCurrent = 12;
inline constexpr std::size_t kName = 16;  // zero-terminated, 32-byte field
static_assert(kName + 32 == kSize);
}  // namespace clock_record

// Create buffers (command 15) parameters.
namespace create_buffers {
inline constexpr std::size_t kCount = 8;       // n >= 1
inline constexpr std::size_t kBufferSize = 12;  // samples: a multiple of 16, 32-2048
}  // namespace create_buffers

// One record of command 15's output (24 bytes per channel).
namespace buffer_record {
inline constexpr std::size_t kSize = 24;
inline constexpr std::size_t kIsInput = 0;
inline constexpr std::size_t kChannel = 4;
inline constexpr std::size_t kBuffer0 = 8;   // uint64 address in the client's mapping
inline constexpr std::size_t kBuffer1 = 16;  // uint64
}  // namespace buffer_record

// Command 14's record: the caller fills channel and direction, the driver the rest (56 bytes).
namespace channel_info {
inline constexpr std::size_t kSize = 56;
inline constexpr std::size_t kChannel = 0;
inline constexpr std::size_t kIsInput = 4;
inline constexpr std::size_t kActive = 8;
inline constexpr std::size_t kGroup = 12;
inline constexpr std::size_t kSampleType = 16;
inline constexpr std::size_t kName = 20;  // 32 characters
inline constexpr std::size_t kPairWord = 52;
}  // namespace channel_info

// Command 23's output: entry count, table address, first and last block size.
namespace block_table {
inline constexpr std::size_t kSize = 20;
inline constexpr std::size_t kEntries = 0;
inline constexpr std::size_t kAddress = 4;  // uint64
inline constexpr std::size_t kFirst = 12;
inline constexpr std::size_t kLast = 16;
inline constexpr std::uint32_t kEntryCount = 127;  // 32, 48, ... 2048 samples
inline constexpr std::size_t kTableBytes = 4 * kEntryCount;
}  // namespace block_table

}  // namespace asio

// Channel identifier of command 22 and of the shared info entries: card, channel group and direction (0 input,
// 1 output) in the upper bits, the channel index in the low 7 bits.
constexpr std::uint32_t AsioChannelId(std::uint32_t card, std::uint32_t group, std::uint32_t direction,
                                      std::uint32_t channel) {
    const std::uint32_t upper = ((card * 16) & 0xFF) | (group & 0xF) | 0x444400;
    return (((upper * 2) | (direction & 1)) << 7) | (channel & 0x7F);
}

static_assert(AsioChannelId(0, 0, 0, 0) == 0x44440000);
static_assert(AsioChannelId(1, 3, 1, 5) == 0x44441385);

}  // namespace cvwire
