/*
 * Encodes the DMA buffer and transfer records into fixed byte records and decodes them back.
 * PutBuffer and TakeBuffer are templated on the record size, so the same field writes serve the
 * whole 52-byte buffer record and the first 52 bytes of the 60-byte transfer record. The transfer
 * record then adds offset and length at 52 and 56. Each decoder returns nullopt unless the input
 * has exactly its record's size.
 */
#include "shared/transfer_records.h"

namespace cvwire {
namespace {

using namespace buffer_offsets;

// The buffer record is the head of the transfer record, so both share one encoder.
template <std::size_t N>
void PutBuffer(RecordBytes<N>& r, const BufferRecord& b) {
    SetU32(r, kReserved0, b.reserved0);
    SetU32(r, kReserved1, b.reserved1);
    SetU32(r, kSize, b.size);
    SetU64(r, kUserAddress, b.userAddress);
    SetU64(r, kBusAddress, b.busAddress);
    SetU64(r, kAdapterRef, b.adapterRef);
    SetU64(r, kMappingRef, b.mappingRef);
    SetU64(r, kProcessRef, b.processRef);
}

template <std::size_t N>
BufferRecord TakeBuffer(const RecordBytes<N>& r) {
    return {GetU32(r, kReserved0),   GetU32(r, kReserved1), GetU32(r, kSize),       GetU64(r, kUserAddress),
            GetU64(r, kBusAddress), GetU64(r, kAdapterRef), GetU64(r, kMappingRef), GetU64(r, kProcessRef)};
}

}  // namespace

RecordBytes<kBufferRecordSize> EncodeBufferRecord(const BufferRecord& record) {
    RecordBytes<kBufferRecordSize> r{};
    PutBuffer(r, record);
    return r;
}

RecordBytes<kTransferRecordSize> EncodeTransferRecord(const TransferRecord& record) {
    RecordBytes<kTransferRecordSize> r{};
    PutBuffer(r, record.buffer);
    // kOffset and kLength lie past the buffer record's 52 bytes, so only the 60-byte transfer
    // record can hold them.
    SetU32(r, kOffset, record.offset);
    SetU32(r, kLength, record.length);
    return r;
}

std::optional<BufferRecord> DecodeBufferRecord(std::span<const std::uint8_t> bytes) {
    RecordBytes<kBufferRecordSize> r{};
    if (!CopyExact(bytes, r)) return std::nullopt;
    return TakeBuffer(r);
}

std::optional<TransferRecord> DecodeTransferRecord(std::span<const std::uint8_t> bytes) {
    RecordBytes<kTransferRecordSize> r{};
    if (!CopyExact(bytes, r)) return std::nullopt;
    return TransferRecord{TakeBuffer(r), GetU32(r, kOffset), GetU32(r, kLength)};
}

}  // namespace cvwire
