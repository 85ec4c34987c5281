// Helpers shared by the I/O manager's kernel calls.
#pragma once

#include "driver/platform/io/io_objects.h"
#include "driver/platform/io/irp.h"
#include "driver/platform/ke/rules.h"

#include <string>
#include <string_view>

namespace cvkernel {

class Kernel;

// The dispatch routine a driver object starts with: completes every request with
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS RefuseRequest(PDEVICE_OBJECT deviceObject, PIRP irp);

// Reports `rule` unless the calling thread runs at or below `highest`; true when the call may go on.
bool CheckLevel(Kernel& kernel, KIRQL highest, const char* call);

// A counted string as UTF-8 (false for a null or malformed one).
bool CountedToUtf8(PCUNICODE_STRING text, std::string& out);
// A pool copy of UTF-8 text as a counted string (tag kRtlStringTag, freed with RtlFreeUnicodeString), with a
// terminator after the counted part. False when out of memory or too long.
bool Utf8ToCounted(std::string_view text, UNICODE_STRING& out);

// "0x7f12...": an address for messages.
std::string AddressText(const void* address);

}  // namespace cvkernel
