/*
 * Turns the driver's replies and the mapped info block into the plain structures of
 * asio_records.h. Every decoder checks the byte count first and only then reads fields through U32
 * and U64, which do no bound check of their own. It then checks each field against the range the
 * protocol allows and stops at the first bad one with nullopt and a message in `error`.
 * DecodeChannelMap and DecodeChannelWord have no error path: the first keeps every whole word, and
 * the second gives nullopt for a word without the fixed bits.
 */
#include "lowlatency/asio_records.h"

#include "shared/asio_wire.h"
#include "shared/le.h"

#include <algorithm>

namespace cvasio {
namespace {

namespace wire = cvwire::asio;

// Reads at `at` without testing the span's length; each caller has already checked that the bytes
// it reads are there.
std::uint32_t U32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return cvwire::LoadU32(std::span<const std::uint8_t, 4>(bytes.data() + at, 4));
}
std::uint64_t U64(std::span<const std::uint8_t> bytes, std::size_t at) {
    return cvwire::LoadU64(std::span<const std::uint8_t, 8>(bytes.data() + at, 8));
}

// Characters up to the first zero or the field's end.
std::string Text(std::span<const std::uint8_t> field) {
    // A field with no zero byte yields all of its bytes, as with a 32-byte clock name that fills
    // its field.
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return std::string(field.begin(), end);
}

}  // namespace

std::optional<InfoBlock> DecodeInfoBlock(std::span<const std::uint8_t> mapping, std::uint64_t token,
                                         std::string& error) {
    namespace info = wire::shared_info;
    if (mapping.size() < info::kHeaderSize) {
        error = "the info block is shorter than its header";
        return std::nullopt;
    }
    const std::uint64_t inputs = U32(mapping, info::kInputCount);
    const std::uint64_t outputs = U32(mapping, info::kOutputCount);
    // 64-bit sums of 32-bit counts cannot overflow.
    if (info::kHeaderSize + info::kEntrySize * (inputs + outputs) > mapping.size()) {
        error = "the info block names " + std::to_string(inputs) + " + " + std::to_string(outputs) +
                " entries, more than its " + std::to_string(mapping.size()) + " bytes hold";
        return std::nullopt;
    }
    // The block stores the driver's addresses of its input and output entries. Since the mapping
    // starts at `token`, inputs must begin right after the header and outputs right after the last
    // input: with 2 inputs, outputs must start at token + kHeaderSize + 2 * kEntrySize.
    if (U64(mapping, info::kFirstInputAddress) != token + info::kHeaderSize ||
        U64(mapping, info::kFirstOutputAddress) != token + info::kHeaderSize + info::kEntrySize * inputs) {
        error = "the info block's entry addresses do not point at its entries";
        return std::nullopt;
    }
    InfoBlock block;
    // The first `inputs` entries are record pairs (direction 0) and the rest are play pairs
    // (direction 1). Each must hold exactly two channels, and entries keep the block's order
    // within each list.
    for (std::uint64_t i = 0; i < inputs + outputs; ++i) {
        const auto entry = mapping.subspan(info::kHeaderSize + info::kEntrySize * i, info::kEntrySize);
        const bool input = i < inputs;
        const std::uint32_t direction = U32(entry, info::kEntryDirection);
        if (direction != (input ? 0u : 1u) || U32(entry, info::kEntryChannels) != 2) {
            error = "info block entry " + std::to_string(i) + " is not a " + (input ? "record" : "play") + " pair";
            return std::nullopt;
        }
        PairEntry pair;
        pair.isInput = input;
        pair.channelId = U32(entry, info::kEntryChannelId);
        pair.handle = U64(entry, info::kEntryHandle);
        pair.name = Text(entry.subspan(info::kEntryName, info::kNameBytes));
        (input ? block.inputs : block.outputs).push_back(std::move(pair));
    }
    return block;
}

std::optional<BlockTableReply> DecodeBlockTableReply(std::span<const std::uint8_t> bytes, std::string& error) {
    namespace table = wire::block_table;
    // Only the first kSize bytes are read, so a longer answer passes.
    if (bytes.size() < table::kSize) {
        error = "the block-size table answer has " + std::to_string(bytes.size()) + " bytes, not 20";
        return std::nullopt;
    }
    BlockTableReply reply{U32(bytes, table::kEntries), U64(bytes, table::kAddress), U32(bytes, table::kFirst),
                          U32(bytes, table::kLast)};
    // The entry count must be kEntryCount, the number of sizes DecodeBlockSizeTable reads.
    if (reply.entries != table::kEntryCount) {
        error = "the block-size table has " + std::to_string(reply.entries) + " entries, not 127";
        return std::nullopt;
    }
    return reply;
}

std::optional<std::vector<std::uint32_t>> DecodeBlockSizeTable(std::span<const std::uint8_t> bytes,
                                                               std::string& error) {
    namespace table = wire::block_table;
    if (bytes.size() < table::kTableBytes) {
        error = "the block-size table holds " + std::to_string(bytes.size()) + " bytes, less than 508";
        return std::nullopt;
    }
    std::vector<std::uint32_t> sizes;
    // Reads kEntryCount words from the start, and bytes past kTableBytes are ignored. Each size is
    // compared with the one kept before it, so a repeat fails as well as a drop: 32, 48, 48 stops
    // at entry 2.
    for (std::size_t i = 0; i < table::kEntryCount; ++i) {
        const std::uint32_t size = U32(bytes, 4 * i);
        if (size < 32 || size > 2048 || size % 16 != 0 || (!sizes.empty() && size <= sizes.back())) {
            error = "block-size table entry " + std::to_string(i) + " (" + std::to_string(size) +
                    ") is not a rising multiple of 16 from 32 to 2048";
            return std::nullopt;
        }
        sizes.push_back(size);
    }
    return sizes;
}

std::optional<Notification> DecodeNotification(std::span<const std::uint8_t> bytes, std::string& error) {
    namespace notify = wire::notify;
    // The size must match exactly, and then the tag and the following-byte count must carry the
    // fixed header values before any field is used.
    if (bytes.size() != notify::kSize) {
        error = "a notification of " + std::to_string(bytes.size()) + " bytes, not 56";
        return std::nullopt;
    }
    if (U32(bytes, notify::kTagOffset) != notify::kTag || U32(bytes, notify::kFollowingOffset) != notify::kFollowingBytes) {
        error = "a notification without its header";
        return std::nullopt;
    }
    Notification n;
    n.clientHandle = U64(bytes, notify::kClientHandle);
    n.bufferIndex = U32(bytes, notify::kBufferIndex);
    n.clientValue = U32(bytes, notify::kClientValue);
    n.sampleRate = U32(bytes, notify::kSampleRate);
    const std::uint32_t changed = U32(bytes, notify::kRateChanged);
    n.samplePosition = U64(bytes, notify::kSamplePosition);
    n.timeStamp = U64(bytes, notify::kTimeStamp);
    // The buffer index picks one of a channel's two halves and the rate flag becomes a bool, so
    // both must be 0 or 1.
    if (n.bufferIndex > 1 || changed > 1) {
        error = "a notification with buffer index " + std::to_string(n.bufferIndex) + " and rate flag " +
                std::to_string(changed);
        return std::nullopt;
    }
    n.rateChanged = changed != 0;
    return n;
}

std::optional<std::vector<ClockSource>> DecodeClockSources(std::span<const std::uint8_t> bytes, std::string& error) {
    namespace clock = wire::clock_record;
    // An empty answer gives an empty list, not an error.
    if (bytes.size() % clock::kSize != 0) {
        error = "the clock list's " + std::to_string(bytes.size()) + " bytes are not whole records";
        return std::nullopt;
    }
    std::vector<ClockSource> sources;
    for (std::size_t at = 0; at < bytes.size(); at += clock::kSize) {
        const auto record = bytes.subspan(at, clock::kSize);
        ClockSource source;
        source.index = static_cast<std::int32_t>(U32(record, clock::kIndex));
        source.current = U32(record, clock::kIsCurrent) != 0;
        source.name = Text(record.subspan(clock::kName, 32));
        // Each record's index must equal its position, so records 0, 1 and 2 must come in that
        // order; a gap, a repeat or a negative index fails.
        if (source.index != static_cast<std::int32_t>(sources.size())) {
            error = "clock record " + std::to_string(sources.size()) + " names index " + std::to_string(source.index);
            return std::nullopt;
        }
        sources.push_back(std::move(source));
    }
    return sources;
}

std::optional<std::vector<BufferRecord>> DecodeBufferRecords(std::span<const std::uint8_t> bytes,
                                                            std::size_t expected, std::string& error) {
    namespace record = wire::buffer_record;
    // The count must be exact, so bytes that are not whole records fail here too.
    if (bytes.size() != expected * record::kSize) {
        error = "the driver returned " + std::to_string(bytes.size() / record::kSize) + " buffer records for " +
                std::to_string(expected) + " channels";
        return std::nullopt;
    }
    std::vector<BufferRecord> records;
    for (std::size_t at = 0; at < bytes.size(); at += record::kSize) {
        BufferRecord r;
        const std::uint32_t input = U32(bytes, at + record::kIsInput);
        r.isInput = input != 0;
        r.channel = static_cast<std::int32_t>(U32(bytes, at + record::kChannel));
        r.buffer[0] = U64(bytes, at + record::kBuffer0);
        r.buffer[1] = U64(bytes, at + record::kBuffer1);
        // A channel value at or above 2^31 turns negative through the int32 cast and fails here.
        // The first half must not be zero, and the second must lie above the first.
        if (input > 1 || r.channel < 0 || r.buffer[0] == 0 || r.buffer[1] <= r.buffer[0]) {
            error = "buffer record " + std::to_string(records.size()) + " is not a channel's two halves";
            return std::nullopt;
        }
        records.push_back(r);
    }
    return records;
}

std::optional<DriverName> DecodeDriverName(std::span<const std::uint8_t> bytes, std::string& error) {
    // The answer needs the four-byte channel count and at least one byte of text.
    if (bytes.size() < 5) {
        error = "the driver name answer has " + std::to_string(bytes.size()) + " bytes";
        return std::nullopt;
    }
    const auto text = bytes.subspan(4);
    // The name must end with a zero inside the answer; Text then takes the characters before the
    // first zero.
    if (std::find(text.begin(), text.end(), std::uint8_t{0}) == text.end()) {
        error = "the driver name is not terminated";
        return std::nullopt;
    }
    return DriverName{static_cast<std::int32_t>(U32(bytes, 0)), Text(text)};
}

std::vector<std::uint32_t> DecodeChannelMap(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint32_t> words;
    // No checks: a trailing one to three bytes are dropped, and an empty answer gives no words.
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) words.push_back(U32(bytes, at));
    return words;
}

std::optional<ChannelPlace> DecodeChannelWord(std::uint32_t word) {
    const std::uint32_t upper = word >> 8;
    // Bits 16-31 of the word must match the fixed pattern. Then bits 12-15 give the card, bits
    // 8-11 the group, bit 7 the output flag and bits 0-6 the channel. For 0x44443285 that is card
    // 3, group 2, output, channel 5.
    if ((upper & 0xFFFF00u) != 0x444400u) return std::nullopt;
    return ChannelPlace{(upper & 0xF0u) >> 4, upper & 0xFu, ((word >> 7) & 1u) != 0, word & 0x7Fu};
}

std::optional<std::vector<std::int32_t>> DecodeWords(std::span<const std::uint8_t> bytes, std::size_t count,
                                                     std::string& error) {
    // Only the first `count` words are read: a longer answer passes and a shorter one fails.
    if (bytes.size() < 4 * count) {
        error = "an answer of " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(4 * count);
        return std::nullopt;
    }
    std::vector<std::int32_t> words;
    for (std::size_t i = 0; i < count; ++i) words.push_back(static_cast<std::int32_t>(U32(bytes, 4 * i)));
    return words;
}

}  // namespace cvasio
