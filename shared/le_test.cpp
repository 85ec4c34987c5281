/*
 * Tests the little-endian helpers. Fixed loads and stores must put the low byte first, and signed
 * words must be two's complement. The runtime-offset forms must refuse any field not wholly inside
 * the buffer and leave the buffer untouched, and all of it must work at compile time.
 */
#include "shared/le.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

namespace cvwire {
namespace {

using Bytes8 = std::array<std::uint8_t, 8>;

TEST(LittleEndian, FixedLoadsReadLowByteFirst) {
    const Bytes8 b = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    const std::span<const std::uint8_t> s(b);
    EXPECT_EQ(LoadU16(s.first<2>()), 0x0708);
    EXPECT_EQ(LoadU32(s.first<4>()), 0x05060708u);
    EXPECT_EQ(LoadU64(s.first<8>()), 0x0102030405060708u);
    const std::array<std::uint8_t, 4> minusTwo = {0xFE, 0xFF, 0xFF, 0xFF};
    // 0xFE followed by three 0xFF bytes is 0xFFFFFFFE, which reads as -2.
    EXPECT_EQ(LoadI32(std::span<const std::uint8_t, 4>(minusTwo)), -2);
    const std::array<std::uint8_t, 4> highBit = {0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(LoadU32(std::span<const std::uint8_t, 4>(highBit)), 0x80000000u);
    // The top bit alone must read as the most negative int32, not be lost in the cast.
    EXPECT_EQ(LoadI32(std::span<const std::uint8_t, 4>(highBit)), std::numeric_limits<std::int32_t>::min());
}

TEST(LittleEndian, FixedStoresWriteLowByteFirst) {
    Bytes8 b{};
    StoreU64(std::span<std::uint8_t, 8>(b), 0x1122334455667788u);
    EXPECT_EQ(b, (Bytes8{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    StoreU32(std::span<std::uint8_t>(b).first<4>(), 0xA1B2C3D4u);
    EXPECT_EQ(b, (Bytes8{0xD4, 0xC3, 0xB2, 0xA1, 0x44, 0x33, 0x22, 0x11}));
    // -10 is 0xFFFFFFF6, stored low byte first into bytes 4-7.
    StoreI32(std::span<std::uint8_t>(b).subspan(4).first<4>(), -10);
    EXPECT_EQ(b, (Bytes8{0xD4, 0xC3, 0xB2, 0xA1, 0xF6, 0xFF, 0xFF, 0xFF}));
    StoreU16(std::span<std::uint8_t>(b).first<2>(), 0x023E);  // 574
    EXPECT_EQ(b[0], 0x3E);
    EXPECT_EQ(b[1], 0x02);
    // Only the first two bytes change; byte 2 keeps the earlier 32-bit store.
    EXPECT_EQ(b[2], 0xB2);
}

TEST(LittleEndian, RuntimeOffsetsStayInsideTheBuffer) {
    Bytes8 b = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes8 original = b;
    const std::span<const std::uint8_t> in(b);
    const std::span<std::uint8_t> out(b);
    const std::size_t huge = std::numeric_limits<std::size_t>::max() - 1;  // offset + size would wrap

    EXPECT_EQ(ReadU32(in, 4), 0x08070605u);
    EXPECT_EQ(ReadU64(in, 0), 0x0807060504030201u);
    EXPECT_EQ(ReadU16(in, 6), 0x0807);
    // Offset 5 leaves only 3 bytes, one too few for a 32-bit field.
    EXPECT_FALSE(ReadU32(in, 5));
    EXPECT_FALSE(ReadU64(in, 1));
    EXPECT_FALSE(ReadU16(in, 7));
    EXPECT_FALSE(ReadI32(in, 8));
    // Fits tests offset <= length first, so this offset fails before offset + size is ever
    // computed.
    EXPECT_FALSE(ReadU32(in, huge));
    // An empty span holds no field, even at offset 0.
    EXPECT_FALSE(ReadU32(std::span<const std::uint8_t>(), 0));

    EXPECT_FALSE(WriteU32(out, 5, 0xFFFFFFFF));
    EXPECT_FALSE(WriteU64(out, 1, 0));
    EXPECT_FALSE(WriteU16(out, 7, 0));
    EXPECT_FALSE(WriteI32(out, huge, -1));
    // None of the refused writes touched the buffer.
    EXPECT_EQ(b, original);

    EXPECT_TRUE(WriteI32(out, 4, -1));
    EXPECT_EQ(b, (Bytes8{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(ReadI32(in, 4), -1);
}

// Runs a write and a read inside a constexpr lambda, so any non-constexpr step would fail to
// compile. Bytes 2 and 5 show the value landed at offset 2, low byte first.
TEST(LittleEndian, WorksInConstantExpressions) {
    constexpr std::uint32_t value = [] {
        std::array<std::uint8_t, 6> b{};
        WriteU32(b, 2, 0xCAFEBABE);
        return *ReadU32(b, 2) == 0xCAFEBABE && b[2] == 0xBE && b[5] == 0xCA ? 1u : 0u;
    }();
    static_assert(value == 1);
    EXPECT_EQ(value, 1u);
}

}  // namespace
}  // namespace cvwire
