// What the device commands (ioctl, cmd, mixer, config) share on their command lines: device names, card
// numbers, 32-bit numbers and hex bytes in, hex bytes out.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace cvtools {

// Cards are numbered 0-7 like the driver's card slots.
inline constexpr std::uint32_t kMaxCardNumber = 7;

// "corvelmkCrd000" is the link of that name, "card:N" the card interface of card N; a path that starts with
// "\" is taken as the kernel names it. nullopt for anything else.
std::optional<std::string> DevicePath(const std::string& word);

// The card control device of card `card` (0-7), as the panel opens it: "\DosDevices\corvelmkCrd00N".
std::string CardControlDevicePath(std::uint32_t card);
// The name the machine serves card `card`'s interface under (the device its events are reported on).
std::string CardInterfaceName(std::uint32_t card);

// A card number 0-7 in decimal.
std::optional<std::uint32_t> CardNumber(const std::string& text);

// An unsigned 32-bit number, decimal or 0x hex; no sign.
std::optional<std::uint32_t> Number(const std::string& text);

// A 32-bit word as int32 or uint32 gives it: decimal or 0x hex, a leading '-' allowed (-0x80000000 ...
// 0xFFFFFFFF). The bits as they travel on the wire.
std::optional<std::uint32_t> Word(const std::string& text);

// Pairs of hex digits; blanks and colons between bytes are allowed.
std::optional<std::vector<std::uint8_t>> HexBytes(const std::string& text);

// Bytes as hex, 16 to a line.
void PrintHex(std::ostream& out, const std::vector<std::uint8_t>& bytes);

// "0xC000000D": the form statuses and codes are printed in.
std::string Hex32(std::uint32_t value);

}  // namespace cvtools
