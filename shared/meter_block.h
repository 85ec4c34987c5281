// The meter block: the one record that carries level-meter subscriptions and levels between the panel and the
// driver, 1736 bytes in and out. Two header words, then 36 records of 48 bytes: 28 channel records (the left
// channel of a stereo pair at the even record) and 8 sum records (master left, master right, buses 0-5).
#pragma once

#include "shared/fixed_record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace cvwire {

inline constexpr std::size_t kMeterBlockSize = 1736;
inline constexpr std::size_t kMeterWord0Offset = 0;   // not used by the driver
inline constexpr std::size_t kMeterResultOffset = 4;  // int32 result of the request
inline constexpr std::size_t kMeterRecordsOffset = 8;
inline constexpr std::size_t kMeterRecordSize = 48;
inline constexpr std::size_t kMeterRecordCount = 36;
inline constexpr std::size_t kMeterChannelRecords = 28;
inline constexpr std::size_t kMeterFirstSumRecord = 28;
inline constexpr std::size_t kMeterSumRecords = 8;

static_assert(kMeterRecordsOffset + kMeterRecordCount * kMeterRecordSize == kMeterBlockSize);
static_assert(kMeterChannelRecords + kMeterSumRecords == kMeterRecordCount);

// Int32 words 0-7 of a record. Words 0-6 are the read-out; word 6 also holds the status of the last
// subscription; word 7 is the caller's request (> 0 subscribe, 0 give up, < 0 leave as is on channel records).
enum MeterWord : std::size_t {
    kMeterInput = 0,
    kMeterPostGain = 1,
    kMeterPostFader = 2,
    kMeterSend = 3,
    kMeterClip = 4,
    kMeterChanged = 5,
    kMeterState = 6,
    kMeterRequest = 7,
};
inline constexpr std::size_t kMeterWordCount = 8;

// Two 8-byte references the driver fills in and expects back unchanged: the subscription slot and the pair.
inline constexpr std::size_t kMeterSlotRefOffset = 32;
inline constexpr std::size_t kMeterPairRefOffset = 40;
static_assert(kMeterWordCount * 4 == kMeterSlotRefOffset && kMeterPairRefOffset + 8 == kMeterRecordSize);

// Byte offset of record `record` (0-35) inside the block.
constexpr std::size_t MeterRecordOffset(std::size_t record) {
    if (record >= kMeterRecordCount) WireContractViolation("meter record index out of range");
    return kMeterRecordsOffset + record * kMeterRecordSize;
}

// Which channel a channel record (0-27) meters; `side` 0 is left, 1 right.
struct MeterChannel {
    std::uint8_t group;  // channel group 0-3
    bool input;          // record (input) pair, else play (output) pair
    std::uint8_t pair;   // position in the group's input or output list
    std::uint8_t side;
};

namespace meter_detail {
struct PairSpan {
    std::uint8_t firstRecord, group;
    bool input;
    std::uint8_t pairs;
};
inline constexpr std::array<PairSpan, 7> kChannelRecordSpans = {{
    {0, 0, true, 1},   // analog input
    {2, 1, true, 1},   // AES input
    {4, 0, false, 1},  // analog output
    {6, 1, false, 1},  // AES output
    {8, 2, false, 2},  // group 2 outputs
    {12, 3, true, 4},  // TDM inputs
    {20, 3, false, 4}, // TDM outputs
}};
}  // namespace meter_detail

constexpr MeterChannel MeterRecordChannel(std::size_t record) {
    if (record >= kMeterChannelRecords) WireContractViolation("not a channel meter record");
    for (const auto& span : meter_detail::kChannelRecordSpans) {
        if (record >= span.firstRecord && record < span.firstRecord + 2u * span.pairs) {
            const std::size_t within = record - span.firstRecord;
            return {span.group, span.input, static_cast<std::uint8_t>(within / 2), static_cast<std::uint8_t>(within % 2)};
        }
    }
    WireContractViolation("channel meter record without a channel");
}

// The first (left) record of a pair; the right channel is the next record.
constexpr std::size_t MeterRecordOfPair(std::uint8_t group, bool input, std::uint8_t pair) {
    for (const auto& span : meter_detail::kChannelRecordSpans) {
        if (span.group == group && span.input == input && pair < span.pairs) return span.firstRecord + 2u * pair;
    }
    WireContractViolation("pair without meter records");
}

// Sum records: record 28 + m meters sum m (0 master left, 1 master right, 2 + b bus b), in stereo mix m / 2.
constexpr bool IsSumMeterRecord(std::size_t record) {
    return record >= kMeterFirstSumRecord && record < kMeterRecordCount;
}
constexpr std::size_t MeterRecordOfSum(std::size_t sum) {
    if (sum >= kMeterSumRecords) WireContractViolation("sum index out of range");
    return kMeterFirstSumRecord + sum;
}

class MeterBlock {
public:
    static constexpr std::size_t kSize = kMeterBlockSize;

    constexpr MeterBlock() = default;  // all zero: no requests, no references

    // A block received from another process: exactly kSize bytes, else nullopt.
    static constexpr std::optional<MeterBlock> FromBytes(std::span<const std::uint8_t> bytes) {
        MeterBlock block;
        if (!CopyExact(bytes, block.bytes_)) return std::nullopt;
        return block;
    }

    constexpr std::int32_t word0() const { return GetI32(bytes_, kMeterWord0Offset); }
    constexpr void setWord0(std::int32_t v) { SetI32(bytes_, kMeterWord0Offset, v); }
    constexpr std::int32_t result() const { return GetI32(bytes_, kMeterResultOffset); }
    constexpr void setResult(std::int32_t v) { SetI32(bytes_, kMeterResultOffset, v); }

    constexpr std::int32_t word(std::size_t record, MeterWord w) const {
        return GetI32(bytes_, WordOffset(record, w));
    }
    constexpr void setWord(std::size_t record, MeterWord w, std::int32_t v) {
        SetI32(bytes_, WordOffset(record, w), v);
    }

    constexpr std::uint64_t slotRef(std::size_t record) const {
        return GetU64(bytes_, MeterRecordOffset(record) + kMeterSlotRefOffset);
    }
    constexpr void setSlotRef(std::size_t record, std::uint64_t ref) {
        SetU64(bytes_, MeterRecordOffset(record) + kMeterSlotRefOffset, ref);
    }
    constexpr std::uint64_t pairRef(std::size_t record) const {
        return GetU64(bytes_, MeterRecordOffset(record) + kMeterPairRefOffset);
    }
    constexpr void setPairRef(std::size_t record, std::uint64_t ref) {
        SetU64(bytes_, MeterRecordOffset(record) + kMeterPairRefOffset, ref);
    }

    constexpr std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
    constexpr std::span<std::uint8_t, kSize> bytes() { return bytes_; }

    friend constexpr bool operator==(const MeterBlock&, const MeterBlock&) = default;

private:
    static constexpr std::size_t WordOffset(std::size_t record, MeterWord w) {
        if (w >= kMeterWordCount) WireContractViolation("meter record word out of range");
        return MeterRecordOffset(record) + 4 * static_cast<std::size_t>(w);
    }

    RecordBytes<kSize> bytes_{};
};

}  // namespace cvwire
