/*
 * Turns command-line words into device paths, card numbers, 32-bit values and byte strings, and
 * prints bytes and codes back out as hex. Each parser returns nullopt instead of throwing, so a
 * caller can reject the word and say why. CardNumber gives the 0-7 rule to DevicePath's "card:N"
 * form. Word builds on Number by allowing a leading minus. HexBytes and PrintHex are the input and
 * output sides of the same byte strings.
 */
#include "tools/device_arguments.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace cvtools {

// Empty is rejected. "card:N" comes back unchanged once N passes CardNumber. A leading backslash
// is kept as the kernel path it already is. Any other word containing a backslash, slash or colon
// is rejected, and a bare name such as "corvelmkSys000" becomes "\DosDevices\corvelmkSys000".
std::optional<std::string> DevicePath(const std::string& word) {
    if (word.empty()) return std::nullopt;
    if (word.rfind("card:", 0) == 0) {
        const std::string slot = word.substr(5);
        if (!CardNumber(slot)) return std::nullopt;
        return word;
    }
    if (word[0] == '\\') return word;
    if (word.find_first_of("\\/:") != std::string::npos) return std::nullopt;
    return "\\DosDevices\\" + word;
}

std::string CardInterfaceName(std::uint32_t card) { return "card:" + std::to_string(card); }

std::string CardControlDevicePath(std::uint32_t card) {
    char name[32];
    // %03u pads to three digits, so card 3 gives "corvelmkCrd003".
    std::snprintf(name, sizeof name, "corvelmkCrd%03u", card);
    return std::string("\\DosDevices\\") + name;
}

std::optional<std::uint32_t> CardNumber(const std::string& text) {
    // Exactly one character is allowed, so "07" and "1 " fail even though their digits are in
    // range.
    if (text.size() != 1 || text[0] < '0' || text[0] > static_cast<char>('0' + kMaxCardNumber)) return std::nullopt;
    return static_cast<std::uint32_t>(text[0] - '0');
}

std::optional<std::uint32_t> Number(const std::string& text) {
    // stoull would accept blanks and a sign in front; a number here is digits only.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    // Decimal unless "0x" leads: a leading zero never means octal here ("010" is ten).
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // This catches a sign after the prefix, as in "0x-1", before stoull could take it. A bare "0x"
    // is not hex (size is 2), so it reaches stoull in base 10, which stops after one character and
    // fails the length check.
    if (!std::isxdigit(static_cast<unsigned char>(digits[0]))) return std::nullopt;
    try {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(digits, &used, hex ? 16 : 10);
        // Every character has to be used, so "12ab" fails; values above 0xFFFFFFFF fail too.
        if (used != digits.size() || value > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<std::uint32_t>(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::uint32_t> Word(const std::string& text) {
    if (text.empty() || text[0] != '-') return Number(text);
    const std::optional<std::uint32_t> magnitude = Number(text.substr(1));
    // The magnitude is capped at 0x80000000 so the result stays within int32's range. Unsigned
    // wrap-around gives the two's-complement bits: "-1" gives 0xFFFFFFFF. "--1" fails because
    // Number rejects "-1".
    if (!magnitude || *magnitude > 0x80000000u) return std::nullopt;
    return static_cast<std::uint32_t>(0u - *magnitude);
}

std::optional<std::vector<std::uint8_t>> HexBytes(const std::string& text) {
    std::string digits;
    for (char c : text) {
        // Separators are skipped wherever they stand, so only the total digit count has to be
        // even. Empty text gives an empty vector, not nullopt.
        if (c == ' ' || c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

void PrintHex(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
    constexpr std::size_t kPerLine = 16;
    char text[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(text, sizeof text, "%02x", bytes[i]);
        // A newline follows every 16th byte and the last one, and a space follows the rest: three
        // bytes print as "00 01 02\n", and no bytes print nothing.
        out << text << ((i + 1) % kPerLine == 0 || i + 1 == bytes.size() ? "\n" : " ");
    }
}

std::string Hex32(std::uint32_t value) {
    char text[16];
    // The result is always ten characters, such as "0xC000000D", which leaves room in the 16-byte
    // buffer.
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace cvtools
