// Conversions between UTF-8 text and the raw value data Windows keeps: UTF-16LE strings with terminators,
// little-endian DWORDs and QWORDs. Used by the store's typed calls, the .reg text and the kernel stand-in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvreg {

// Strict conversions: invalid UTF-8 or unpaired surrogates give std::nullopt.
std::optional<std::u16string> utf8ToUtf16(std::string_view text);
std::optional<std::string> utf16ToUtf8(std::u16string_view text);

// REG_SZ / REG_EXPAND_SZ data: UTF-16LE with one terminating NUL.
std::optional<std::vector<std::uint8_t>> encodeString(std::string_view text);
// Stops at the first NUL; tolerates a missing terminator. nullopt on odd length or bad UTF-16.
std::optional<std::string> decodeString(std::span<const std::uint8_t> data);

// REG_MULTI_SZ data: each string with its NUL, then one more NUL. Empty strings cannot be stored (an empty
// string ends the list), so encodeMultiString refuses them.
std::optional<std::vector<std::uint8_t>> encodeMultiString(const std::vector<std::string>& strings);
std::optional<std::vector<std::string>> decodeMultiString(std::span<const std::uint8_t> data);

std::vector<std::uint8_t> encodeDword(std::uint32_t value);
std::vector<std::uint8_t> encodeQword(std::uint64_t value);

// Raw UTF-16 code units as little-endian bytes and back (odd length: nullopt).
std::vector<std::uint8_t> utf16ToBytes(std::u16string_view text);
std::optional<std::u16string> bytesToUtf16(std::span<const std::uint8_t> data);

// Length of a UTF-8 name in UTF-16 code units (the unit of Windows name limits); nullopt when not UTF-8.
std::optional<std::size_t> utf16Length(std::string_view text);

}  // namespace cvreg
