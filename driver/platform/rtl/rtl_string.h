// Counted strings as the kernel's run-time library handles them. Lengths are in bytes; a UNICODE_STRING's
// buffer is terminated only where the call says so. Case-insensitive comparison folds ASCII letters only.
#pragma once

#include "driver/platform/mm/pool.h"
#include "driver/platform/base/status.h"
#include "driver/platform/base/types.h"

// A UNICODE_STRING over a string literal (the kernel's RTL_CONSTANT_STRING), e.g.
// `UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\corvelmkSys");`
template <std::size_t N>
constexpr UNICODE_STRING RTL_CONSTANT_STRING(const char16_t (&text)[N]) {
    return UNICODE_STRING{static_cast<USHORT>((N - 1) * sizeof(WCHAR)), static_cast<USHORT>(N * sizeof(WCHAR)),
                          const_cast<PWSTR>(text)};
}

// Points `destination` at the terminated `source` (not copied); null gives an empty string.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
void RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
// Copies as much as fits into destination's buffer; terminates it when there is room.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// STATUS_BUFFER_TOO_SMALL (and no change) when the result would not fit.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// < 0, 0, > 0 as for an ordinal comparison.
LONG RtlCompareUnicodeString(PCUNICODE_STRING first, PCUNICODE_STRING second, BOOLEAN caseInsensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING first, PCUNICODE_STRING second, BOOLEAN caseInsensitive);
// Base 0 means 10; 2, 8, 10 and 16 are accepted. STATUS_BUFFER_OVERFLOW when the digits do not fit.
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);
// Leading blanks, an optional sign and (with base 0) a 0x, 0o or 0b prefix; stops at the first non-digit.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value);
// Widens each byte. With `allocate` the buffer comes from the pool (free it with RtlFreeUnicodeString).
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source, BOOLEAN allocate);
// Frees a buffer that an allocating Rtl call made.
void RtlFreeUnicodeString(PUNICODE_STRING string);

// Tag of the buffers the Rtl calls allocate.
constexpr ULONG kRtlStringTag = PoolTag("UStr");
