// Field access inside the fixed-size wire records (configuration block, meter block, request records). The
// offsets come from this library's layout constants, so one outside its record is a fault of the program, not of
// the wire: it stops the program at once (and fails to compile in a constant expression) instead of reading
// neighbouring memory. Lengths that arrive from another process are checked where a record is built from bytes.
#pragma once

#include "shared/le.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace cvwire {

// Reports a broken precondition of this library and aborts.
[[noreturn]] void WireContractViolation(const char* what);

template <std::size_t N>
using RecordBytes = std::array<std::uint8_t, N>;

namespace record_detail {

template <std::size_t Size, std::size_t N>
constexpr std::span<const std::uint8_t, Size> Field(const RecordBytes<N>& r, std::size_t offset) {
    if (!le_detail::Fits(N, offset, Size)) WireContractViolation("field offset outside its record");
    return std::span<const std::uint8_t>(r).subspan(offset).template first<Size>();
}

template <std::size_t Size, std::size_t N>
constexpr std::span<std::uint8_t, Size> Field(RecordBytes<N>& r, std::size_t offset) {
    if (!le_detail::Fits(N, offset, Size)) WireContractViolation("field offset outside its record");
    return std::span<std::uint8_t>(r).subspan(offset).template first<Size>();
}

}  // namespace record_detail

template <std::size_t N>
constexpr std::uint16_t GetU16(const RecordBytes<N>& r, std::size_t off) {
    return LoadU16(record_detail::Field<2>(r, off));
}
template <std::size_t N>
constexpr std::uint32_t GetU32(const RecordBytes<N>& r, std::size_t off) {
    return LoadU32(record_detail::Field<4>(r, off));
}
template <std::size_t N>
constexpr std::int32_t GetI32(const RecordBytes<N>& r, std::size_t off) {
    return LoadI32(record_detail::Field<4>(r, off));
}
template <std::size_t N>
constexpr std::uint64_t GetU64(const RecordBytes<N>& r, std::size_t off) {
    return LoadU64(record_detail::Field<8>(r, off));
}

template <std::size_t N>
constexpr void SetU16(RecordBytes<N>& r, std::size_t off, std::uint16_t v) {
    StoreU16(record_detail::Field<2>(r, off), v);
}
template <std::size_t N>
constexpr void SetU32(RecordBytes<N>& r, std::size_t off, std::uint32_t v) {
    StoreU32(record_detail::Field<4>(r, off), v);
}
template <std::size_t N>
constexpr void SetI32(RecordBytes<N>& r, std::size_t off, std::int32_t v) {
    StoreI32(record_detail::Field<4>(r, off), v);
}
template <std::size_t N>
constexpr void SetU64(RecordBytes<N>& r, std::size_t off, std::uint64_t v) {
    StoreU64(record_detail::Field<8>(r, off), v);
}

// Copies exactly N bytes from a caller's buffer; false (and `out` untouched) for any other length.
template <std::size_t N>
constexpr bool CopyExact(std::span<const std::uint8_t> from, RecordBytes<N>& out) {
    if (from.size() != N) return false;
    for (std::size_t i = 0; i < N; ++i) out[i] = from[i];
    return true;
}

}  // namespace cvwire
