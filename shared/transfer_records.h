// Records of the DMA buffer requests: the buffer record (52 bytes) names a buffer that the driver allocated and
// mapped into the caller; the transfer record (60 bytes) is a buffer record plus the range to copy. Several
// 64-bit fields sit at offsets that are not multiples of 8, which is why the records are encoded by hand.
#pragma once

#include "shared/fixed_record.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace cvwire {

inline constexpr std::size_t kBufferRecordSize = 52;
inline constexpr std::size_t kTransferRecordSize = 60;

namespace buffer_offsets {
inline constexpr std::size_t kReserved0 = 0;  // not used by the driver
inline constexpr std::size_t kReserved1 = 4;  // not used by the driver
inline constexpr std::size_t kSize = 8;
inline constexpr std::size_t kUserAddress = 12;
inline constexpr std::size_t kBusAddress = 20;
inline constexpr std::size_t kAdapterRef = 28;
inline constexpr std::size_t kMappingRef = 36;
inline constexpr std::size_t kProcessRef = 44;
inline constexpr std::size_t kOffset = 52;  // transfer record only
inline constexpr std::size_t kLength = 56;  // transfer record only
}  // namespace buffer_offsets

static_assert(buffer_offsets::kProcessRef + 8 == kBufferRecordSize);
static_assert(buffer_offsets::kLength + 4 == kTransferRecordSize);

struct BufferRecord {
    std::uint32_t reserved0 = 0;
    std::uint32_t reserved1 = 0;
    std::uint32_t size = 0;         // bytes; the input of an allocation
    std::uint64_t userAddress = 0;  // in the caller's address space
    std::uint64_t busAddress = 0;   // logical address the card uses
    std::uint64_t adapterRef = 0;   // opaque references the driver hands out and checks on return
    std::uint64_t mappingRef = 0;
    std::uint64_t processRef = 0;

    friend constexpr bool operator==(const BufferRecord&, const BufferRecord&) = default;
};

struct TransferRecord {
    BufferRecord buffer;
    std::uint32_t offset = 0;  // into the buffer
    std::uint32_t length = 0;  // bytes to copy

    friend constexpr bool operator==(const TransferRecord&, const TransferRecord&) = default;
};

RecordBytes<kBufferRecordSize> EncodeBufferRecord(const BufferRecord& record);
RecordBytes<kTransferRecordSize> EncodeTransferRecord(const TransferRecord& record);

// nullopt unless the caller's buffer has exactly the record's size.
std::optional<BufferRecord> DecodeBufferRecord(std::span<const std::uint8_t> bytes);
std::optional<TransferRecord> DecodeTransferRecord(std::span<const std::uint8_t> bytes);

}  // namespace cvwire

namespace cvwire {

// Window requests: map (8 bytes in: uint32 ignored, uint32 window index; 8 bytes out: uint64 user address) and
// unmap (8 bytes in: uint64 user address).
inline constexpr std::size_t kWindowRequestSize = 8;
inline constexpr std::size_t kWindowMapIndexOffset = 4;
inline constexpr std::size_t kWindowAddressOffset = 0;

}  // namespace cvwire
