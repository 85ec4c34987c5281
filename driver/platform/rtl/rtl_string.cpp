/*
 * Implements counted strings over plain memory. Length and MaximumLength are byte counts, and
 * Append and Terminate keep Length within MaximumLength. A zero code unit follows the text only
 * when a whole WCHAR of room is left. The Init calls point at the caller's text without copying,
 * while the copy, append, number and conversion calls write into the destination's existing
 * buffer. Only RtlAnsiStringToUnicodeString with allocate takes pool memory, and
 * RtlFreeUnicodeString returns it under the same tag.
 */
#include "driver/platform/rtl/rtl_string.h"

#include "driver/platform/mm/pool.h"

#include <algorithm>
#include <cstring>

namespace {

// Largest byte length a USHORT field is given here. It is even, so text plus one terminator always
// fits below the USHORT limit.
constexpr std::size_t kMaxBytes = 0xFFFE;

// Only a to z are folded, so any other code unit compares by its raw value even when case is
// ignored.
WCHAR FoldAscii(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// Writes nothing when the text fills the buffer, so callers cannot rely on a terminator unless
// they left two spare bytes.
void Terminate(PUNICODE_STRING string) {
    if (string->Length + sizeof(WCHAR) <= string->MaximumLength) string->Buffer[string->Length / sizeof(WCHAR)] = 0;
}

// A failed check leaves destination untouched. memmove tolerates a source that overlaps the
// destination's own buffer. Example: Length 26 and MaximumLength 28 refuse 6 more bytes but accept
// 2.
NTSTATUS Append(PUNICODE_STRING destination, const WCHAR* source, std::size_t bytes) {
    if (destination->Length + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    if (bytes != 0) {
        std::memmove(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source, bytes);
    }
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    Terminate(destination);
    return STATUS_SUCCESS;
}

// Returns 99 for anything that is not a digit or a letter, so it is at least as large as every
// accepted base and ends RtlUnicodeStringToInteger's digit loop.
int DigitValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'z') return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    return 99;
}

}  // namespace

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    std::size_t bytes = 0;
    if (source != nullptr) {
        while (source[bytes / sizeof(WCHAR)] != 0) bytes += sizeof(WCHAR);
        // The cap keeps MaximumLength, which is bytes plus one WCHAR, inside a USHORT. Example:
        // u"card0" counts 10 bytes, giving MaximumLength 12.
        bytes = std::min(bytes, kMaxBytes - sizeof(WCHAR));
    }
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(source ? bytes + sizeof(WCHAR) : 0);
    destination->Buffer = const_cast<PWSTR>(source);
}

void RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
    // The same cap in single bytes: Length counts the characters and MaximumLength adds one byte
    // for the terminator.
    const std::size_t bytes = source ? std::min(std::strlen(source), kMaxBytes - 1) : 0;
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(source ? bytes + 1 : 0);
    destination->Buffer = const_cast<PSTR>(source);
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (source == nullptr) {
        destination->Length = 0;
        return;
    }
    // Copies at most the destination's capacity. The length is then rounded down to whole WCHARs,
    // so an odd MaximumLength of 7 with a 10-byte source keeps 6 bytes and, having no room left,
    // no terminator.
    const USHORT bytes = std::min(source->Length, destination->MaximumLength);
    if (bytes != 0) std::memmove(destination->Buffer, source->Buffer, bytes);
    destination->Length = static_cast<USHORT>(bytes & ~1u);
    Terminate(destination);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
    if (source == nullptr) return STATUS_SUCCESS;
    std::size_t bytes = 0;
    while (source[bytes / sizeof(WCHAR)] != 0) bytes += sizeof(WCHAR);
    // The counted bytes exclude the source's terminator. Append then writes its own terminator
    // when room remains.
    return Append(destination, source, bytes);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    return Append(destination, source->Buffer, source->Length);
}

// Returns the difference of the first unequal code units, or else the difference in character
// counts. Example: "\Registry\Machine" against "\Registry" matches 9 characters and returns 17 - 9
// = 8.
LONG RtlCompareUnicodeString(PCUNICODE_STRING first, PCUNICODE_STRING second, BOOLEAN caseInsensitive) {
    const std::size_t a = first->Length / sizeof(WCHAR);
    const std::size_t b = second->Length / sizeof(WCHAR);
    for (std::size_t i = 0; i < std::min(a, b); ++i) {
        WCHAR x = first->Buffer[i];
        WCHAR y = second->Buffer[i];
        if (caseInsensitive) {
            x = FoldAscii(x);
            y = FoldAscii(y);
        }
        if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
    }
    return static_cast<LONG>(a) - static_cast<LONG>(b);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING first, PCUNICODE_STRING second, BOOLEAN caseInsensitive) {
    // Comparing Lengths first settles strings of different size without a scan. Equal lengths then
    // leave only the code units to decide.
    return first->Length == second->Length && RtlCompareUnicodeString(first, second, caseInsensitive) == 0 ? TRUE
                                                                                                             : FALSE;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
    if (base == 0) base = 10;
    if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    // 32 digits are enough for the widest case, a 32-bit value in base 2.
    WCHAR digits[33];
    std::size_t count = 0;
    do {
        const ULONG digit = value % base;
        // Digits come out least significant first and are reversed when stored. Example: 0xC211 in
        // base 16 yields 1, 1, 2, C and is written "C211".
        digits[count++] = static_cast<WCHAR>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
        value /= base;
    } while (value != 0);
    const std::size_t bytes = count * sizeof(WCHAR);
    // Only the digits must fit. The terminator is added afterwards only if room remains.
    if (bytes > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (std::size_t i = 0; i < count; ++i) string->Buffer[i] = digits[count - 1 - i];
    string->Length = static_cast<USHORT>(bytes);
    Terminate(string);
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value) {
    if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    const std::size_t length = string->Length / sizeof(WCHAR);
    std::size_t i = 0;
    while (i < length && string->Buffer[i] <= u' ') ++i;
    bool negative = false;
    // Code units up to and including the space are skipped, control characters as well.
    if (i < length && (string->Buffer[i] == u'-' || string->Buffer[i] == u'+')) negative = string->Buffer[i++] == u'-';
    if (base == 0) {
        base = 10;
        // A prefix is recognised only in lower case, with base 0, and with at least two characters
        // left. With an explicit base 16, "0x1F" stops at the x and yields 0.
        if (i + 1 < length && string->Buffer[i] == u'0') {
            switch (string->Buffer[i + 1]) {
            case u'x': base = 16; i += 2; break;
            case u'o': base = 8; i += 2; break;
            case u'b': base = 2; i += 2; break;
            default: break;
            }
        }
    }
    // Accumulates in 32 unsigned bits. A string with no digits still succeeds with value 0, and a
    // minus sign negates modulo 2^32, so "-3" gives 0xFFFFFFFD.
    ULONG result = 0;
    for (; i < length; ++i) {
        const int digit = DigitValue(string->Buffer[i]);
        if (digit >= static_cast<int>(base)) break;
        result = result * base + static_cast<ULONG>(digit);
    }
    *value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source, BOOLEAN allocate) {
    const std::size_t bytes = static_cast<std::size_t>(source->Length) * sizeof(WCHAR);
    // Each ANSI byte becomes one WCHAR, so 9 bytes need 18. The limit keeps those bytes plus a
    // terminator within a USHORT.
    if (bytes > kMaxBytes - sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
    if (allocate) {
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kRtlStringTag));
        if (buffer == nullptr) return STATUS_NO_MEMORY;
        destination->Buffer = buffer;
        destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (bytes > destination->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (std::size_t i = 0; i < source->Length; ++i) {
        // The byte is widened through unsigned char, so values 128 to 255 become code units 128 to
        // 255 rather than being sign-extended.
        destination->Buffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(source->Buffer[i]));
    }
    destination->Length = static_cast<USHORT>(bytes);
    Terminate(destination);
    return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING string) {
    // Buffer, Length and MaximumLength are cleared, so calling this again on the same string frees
    // nothing twice.
    if (string->Buffer != nullptr) ExFreePoolWithTag(string->Buffer, kRtlStringTag);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}
