// NTSTATUS: the result of every kernel call. Severity lives in the top two bits: 00 success, 01 informational,
// 10 warning, 11 error; NT_SUCCESS accepts the first two.
#pragma once

#include "driver/platform/base/types.h"

using NTSTATUS = LONG;

// Casts the unsigned code to a signed LONG, so every code with the top bit set (warning or error
// severity) becomes negative.
constexpr NTSTATUS MakeStatus(std::uint32_t code) { return static_cast<NTSTATUS>(code); }

// Tests only the sign: 0x00000103 and 0x40000000 are non-negative and count as success, 0x80000005
// is negative and does not.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
// Shifting the 32-bit unsigned value right by 30 leaves the two severity bits, e.g. 0x40000000 >>
// 30 = 1.
constexpr bool NT_INFORMATION(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 1; }
// 0x80000005 >> 30 = 2, so a warning such as STATUS_BUFFER_OVERFLOW fails NT_SUCCESS, and callers
// that still want its partial data must compare against it explicitly.
constexpr bool NT_WARNING(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 2; }
// 0xC0000001 >> 30 = 3.
constexpr bool NT_ERROR(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

constexpr NTSTATUS STATUS_SUCCESS = MakeStatus(0x00000000);
// The same value as STATUS_SUCCESS: a wait returning it means the first object was signalled.
constexpr NTSTATUS STATUS_WAIT_0 = MakeStatus(0x00000000);
constexpr NTSTATUS STATUS_ABANDONED_WAIT_0 = MakeStatus(0x00000080);
// Success severity, so NT_SUCCESS accepts a timed-out wait; the caller has to compare against this
// code to tell a timeout from a signal.
constexpr NTSTATUS STATUS_TIMEOUT = MakeStatus(0x00000102);
// Also success severity: NT_SUCCESS is true for a request that has not finished yet.
constexpr NTSTATUS STATUS_PENDING = MakeStatus(0x00000103);
// Informational, so NT_SUCCESS and NT_INFORMATION are both true.
constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = MakeStatus(0x40000000);
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = MakeStatus(0x80000005);
constexpr NTSTATUS STATUS_DEVICE_BUSY = MakeStatus(0x80000011);
// Warning severity, so an enumeration that runs out of entries fails NT_SUCCESS.
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = MakeStatus(0x8000001A);
// From here on every code has error severity (top bits 11).
constexpr NTSTATUS STATUS_UNSUCCESSFUL = MakeStatus(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = MakeStatus(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = MakeStatus(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = MakeStatus(0xC000000D);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = MakeStatus(0xC0000010);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = MakeStatus(0xC0000016);
constexpr NTSTATUS STATUS_NO_MEMORY = MakeStatus(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = MakeStatus(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = MakeStatus(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = MakeStatus(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = MakeStatus(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = MakeStatus(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = MakeStatus(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_PATH_INVALID = MakeStatus(0xC0000039);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = MakeStatus(0xC000003A);
constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = MakeStatus(0xC000003B);
constexpr NTSTATUS STATUS_DELETE_PENDING = MakeStatus(0xC0000056);
constexpr NTSTATUS STATUS_INTEGER_OVERFLOW = MakeStatus(0xC0000095);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = MakeStatus(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = MakeStatus(0xC00000A3);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = MakeStatus(0xC00000BB);
constexpr NTSTATUS STATUS_INTERNAL_ERROR = MakeStatus(0xC00000E5);
constexpr NTSTATUS STATUS_NAME_TOO_LONG = MakeStatus(0xC0000106);
constexpr NTSTATUS STATUS_CANCELLED = MakeStatus(0xC0000120);
constexpr NTSTATUS STATUS_CANNOT_DELETE = MakeStatus(0xC0000121);
constexpr NTSTATUS STATUS_INVALID_ADDRESS = MakeStatus(0xC0000141);
constexpr NTSTATUS STATUS_REGISTRY_IO_FAILED = MakeStatus(0xC000014D);
constexpr NTSTATUS STATUS_KEY_DELETED = MakeStatus(0xC000017C);
constexpr NTSTATUS STATUS_CHILD_MUST_BE_VOLATILE = MakeStatus(0xC0000181);
constexpr NTSTATUS STATUS_DEVICE_CONFIGURATION_ERROR = MakeStatus(0xC0000182);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = MakeStatus(0xC0000184);
constexpr NTSTATUS STATUS_POSSIBLE_DEADLOCK = MakeStatus(0xC0000194);
constexpr NTSTATUS STATUS_NOT_FOUND = MakeStatus(0xC0000225);
constexpr NTSTATUS STATUS_NO_MATCH = MakeStatus(0xC0000272);
constexpr NTSTATUS STATUS_DEVICE_REMOVED = MakeStatus(0xC00002B6);

// "STATUS_NO_MEMORY" for a known code, "0xC00000AB" otherwise; for messages and test output.
const char* StatusName(NTSTATUS status);
