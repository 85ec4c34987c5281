// Small registry helpers of the adapter entry: opening keys by their kernel path, volatile subkeys, and the
// REG_DWORD and REG_SZ values of the start-up report and the device names. Every call is PASSIVE_LEVEL.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

// Key path buffers ("\parameters" and "\card<n>" paths): 255 characters and a terminator.
constexpr USHORT kKeyPathBufferChars = 256;
constexpr ULONG kTagKeyPath = PoolTag("PKEY");

// Gives `path` a zeroed pool buffer of kKeyPathBufferChars characters; STATUS_NO_MEMORY when there is none.
NTSTATUS AllocateKeyPath(UNICODE_STRING& path);
// Frees the buffer (if any) and empties the string.
void FreeKeyPath(UNICODE_STRING& path);
// Appends and keeps the path terminated; STATUS_BUFFER_TOO_SMALL (path unchanged) beyond 255 characters.
NTSTATUS AppendToKeyPath(UNICODE_STRING& path, PCWSTR text);
NTSTATUS AppendStringToKeyPath(UNICODE_STRING& path, PCUNICODE_STRING text);
NTSTATUS AppendNumberToKeyPath(UNICODE_STRING& path, ULONG number);

// Opens an existing key by its absolute kernel path.
NTSTATUS OpenKey(PCUNICODE_STRING path, PHANDLE key);
// Creates (or opens) the subkey `name` of `parent`; `isVolatile` makes a new key vanish at the next boot.
NTSTATUS CreateSubkey(HANDLE parent, PCWSTR name, bool isVolatile, PHANDLE key);
// Deletes the subkey `name` of `parent` (which must have no subkeys); success when it does not exist.
NTSTATUS DeleteSubkey(HANDLE parent, PCWSTR name);

// Sets a REG_DWORD value; one that already holds `value` is not written again.
NTSTATUS SetDwordValue(HANDLE key, PCWSTR name, ULONG value);
// REG_SZ with its terminator.
NTSTATUS SetStringValue(HANDLE key, PCWSTR name, PCWSTR text);

// A REG_DWORD below `path`, or `defaultValue` when it is missing, of another type or cannot be read.
ULONG QueryDwordValue(PCUNICODE_STRING path, PCWSTR name, ULONG defaultValue);
// The same from a key the caller holds open (null: the default), for a run of reads.
ULONG QueryDwordValueOf(HANDLE key, PCWSTR name, ULONG defaultValue);

// Characters before the terminator.
ULONG WideLength(PCWSTR text);

}  // namespace corvelmk
