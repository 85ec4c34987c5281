// Explicit little-endian loads and stores for the wire records. Every record is read and written byte by byte,
// so nothing depends on the host's byte order, alignment or struct padding (several records carry 64-bit fields
// at offsets such as 12 and 20 that no natural struct layout would give).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace cvwire {

namespace le_detail {

template <typename T, std::size_t N>
constexpr T Load(std::span<const std::uint8_t, N> bytes) {
    static_assert(N == sizeof(T));
    T value = 0;
    for (std::size_t i = 0; i < N; ++i) {
        value = static_cast<T>(value | static_cast<T>(static_cast<T>(bytes[i]) << (8 * i)));
    }
    return value;
}

template <typename T, std::size_t N>
constexpr void Store(std::span<std::uint8_t, N> bytes, T value) {
    static_assert(N == sizeof(T));
    for (std::size_t i = 0; i < N; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// True when [offset, offset + size) lies inside a buffer of `length` bytes; written so it cannot overflow.
constexpr bool Fits(std::size_t length, std::size_t offset, std::size_t size) {
    return offset <= length && length - offset >= size;
}

}  // namespace le_detail

// Fixed-size forms: the span is exactly the field, so they cannot reach outside it.
constexpr std::uint16_t LoadU16(std::span<const std::uint8_t, 2> b) { return le_detail::Load<std::uint16_t>(b); }
constexpr std::uint32_t LoadU32(std::span<const std::uint8_t, 4> b) { return le_detail::Load<std::uint32_t>(b); }
constexpr std::uint64_t LoadU64(std::span<const std::uint8_t, 8> b) { return le_detail::Load<std::uint64_t>(b); }
// Signed words are two's complement on the wire.
constexpr std::int32_t LoadI32(std::span<const std::uint8_t, 4> b) { return static_cast<std::int32_t>(LoadU32(b)); }

constexpr void StoreU16(std::span<std::uint8_t, 2> b, std::uint16_t v) { le_detail::Store(b, v); }
constexpr void StoreU32(std::span<std::uint8_t, 4> b, std::uint32_t v) { le_detail::Store(b, v); }
constexpr void StoreU64(std::span<std::uint8_t, 8> b, std::uint64_t v) { le_detail::Store(b, v); }
constexpr void StoreI32(std::span<std::uint8_t, 4> b, std::int32_t v) { StoreU32(b, static_cast<std::uint32_t>(v)); }

// Runtime-offset forms for buffers whose length comes from a caller: a field that does not lie wholly inside
// the buffer gives nullopt (loads) or false (stores), and the buffer is left untouched.
constexpr std::optional<std::uint16_t> ReadU16(std::span<const std::uint8_t> b, std::size_t offset) {
    if (!le_detail::Fits(b.size(), offset, 2)) return std::nullopt;
    return LoadU16(b.subspan(offset).first<2>());
}
constexpr std::optional<std::uint32_t> ReadU32(std::span<const std::uint8_t> b, std::size_t offset) {
    if (!le_detail::Fits(b.size(), offset, 4)) return std::nullopt;
    return LoadU32(b.subspan(offset).first<4>());
}
constexpr std::optional<std::int32_t> ReadI32(std::span<const std::uint8_t> b, std::size_t offset) {
    if (!le_detail::Fits(b.size(), offset, 4)) return std::nullopt;
    return LoadI32(b.subspan(offset).first<4>());
}
constexpr std::optional<std::uint64_t> ReadU64(std::span<const std::uint8_t> b, std::size_t offset) {
    if (!le_detail::Fits(b.size(), offset, 8)) return std::nullopt;
    return LoadU64(b.subspan(offset).first<8>());
}

constexpr bool WriteU16(std::span<std::uint8_t> b, std::size_t offset, std::uint16_t v) {
    if (!le_detail::Fits(b.size(), offset, 2)) return false;
    StoreU16(b.subspan(offset).first<2>(), v);
    return true;
}
constexpr bool WriteU32(std::span<std::uint8_t> b, std::size_t offset, std::uint32_t v) {
    if (!le_detail::Fits(b.size(), offset, 4)) return false;
    StoreU32(b.subspan(offset).first<4>(), v);
    return true;
}
constexpr bool WriteI32(std::span<std::uint8_t> b, std::size_t offset, std::int32_t v) {
    return WriteU32(b, offset, static_cast<std::uint32_t>(v));
}
constexpr bool WriteU64(std::span<std::uint8_t> b, std::size_t offset, std::uint64_t v) {
    if (!le_detail::Fits(b.size(), offset, 8)) return false;
    StoreU64(b.subspan(offset).first<8>(), v);
    return true;
}

}  // namespace cvwire
