// What the low-latency client reads from the driver, decoded with every bound checked: the driver is another
// process, and its shared memory and replies are taken as untrusted bytes. Each decoder gives nullopt and says
// why in `error` for bytes that are not what the protocol allows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cvasio {

// One channel pair of the shared info block.
struct PairEntry {
    bool isInput = false;       // a record pair; else a play pair
    std::uint32_t channelId = 0;  // card, group, direction and channel (AsioChannelId)
    std::uint64_t handle = 0;   // what create unit and attach channels take
    std::string name;           // at most 32 characters
};

struct InfoBlock {
    std::vector<PairEntry> inputs;
    std::vector<PairEntry> outputs;
};

// The shared info block as mapped here: `mapping` is the whole mapping, which starts at the driver's address
// `token`; the block's own addresses must point at its entries inside it.
std::optional<InfoBlock> DecodeInfoBlock(std::span<const std::uint8_t> mapping, std::uint64_t token,
                                         std::string& error);

// Command 23's 20-byte answer.
struct BlockTableReply {
    std::uint32_t entries = 0;
    std::uint64_t address = 0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};
std::optional<BlockTableReply> DecodeBlockTableReply(std::span<const std::uint8_t> bytes, std::string& error);
// The 127 block sizes: each 32-2048 samples, a multiple of 16, rising.
std::optional<std::vector<std::uint32_t>> DecodeBlockSizeTable(std::span<const std::uint8_t> bytes,
                                                               std::string& error);

// The 56-byte buffer-switch notification.
struct Notification {
    std::uint64_t clientHandle = 0;
    std::uint32_t bufferIndex = 0;  // 0 or 1
    std::uint32_t clientValue = 0;
    std::uint32_t sampleRate = 0;
    bool rateChanged = false;
    std::uint64_t samplePosition = 0;
    std::uint64_t timeStamp = 0;  // nanoseconds of the system's performance counter
};
std::optional<Notification> DecodeNotification(std::span<const std::uint8_t> bytes, std::string& error);

// Command 11's records: as many as the answer holds.
struct ClockSource {
    std::int32_t index = 0;
    bool current = false;
    std::string name;
};
std::optional<std::vector<ClockSource>> DecodeClockSources(std::span<const std::uint8_t> bytes, std::string& error);

// Command 15's records, one per channel buffer pair.
struct BufferRecord {
    bool isInput = false;
    std::int32_t channel = 0;
    std::uint64_t buffer[2] = {0, 0};
};
std::optional<std::vector<BufferRecord>> DecodeBufferRecords(std::span<const std::uint8_t> bytes,
                                                            std::size_t expected, std::string& error);

// Command 21: the total channel count and the unit's name (zero-terminated).
struct DriverName {
    std::int32_t channels = 0;
    std::string name;
};
std::optional<DriverName> DecodeDriverName(std::span<const std::uint8_t> bytes, std::string& error);

// Command 22: one word per channel, inputs first.
std::vector<std::uint32_t> DecodeChannelMap(std::span<const std::uint8_t> bytes);

// A channel word of the map or the info block, taken apart.
struct ChannelPlace {
    std::uint32_t card = 0;
    std::uint32_t group = 0;
    bool output = false;
    std::uint32_t channel = 0;
};
// nullopt when the word does not carry the map's fixed bits.
std::optional<ChannelPlace> DecodeChannelWord(std::uint32_t word);

// Four int32 words (buffer sizes: minimum, maximum, preferred, granularity) or two (latencies, channel counts).
std::optional<std::vector<std::int32_t>> DecodeWords(std::span<const std::uint8_t> bytes, std::size_t count,
                                                     std::string& error);

}  // namespace cvasio
