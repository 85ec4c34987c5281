/*
 * Shared helpers for the I/O calls: the default refusing dispatch routine, the IRQL check every
 * PASSIVE_LEVEL call starts with, and conversions between counted UTF-16 strings and UTF-8.
 */
#include "driver/platform/io/io_internal.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/mm/pool.h"
#include "driver/platform/rtl/rtl_string.h"
#include "driver/platform/ke/scheduler.h"
#include "driver/platform/rtl/utf16.h"

#include <cstdio>
#include <cstring>

namespace cvkernel {

NTSTATUS RefuseRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    // Completed before returning, so the caller of IoCallDriver sees the same status in the IRP
    // and in the result.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

bool CheckLevel(Kernel& kernel, KIRQL highest, const char* call) {
    const KIRQL irql = kernel.currentThread().irql;
    if (irql <= highest) return true;
    // A PASSIVE_LEVEL ceiling reports PageableAtDispatch and any other ceiling reports
    // LevelTooHigh; the message names the call and the level.
    kernel.rules().report(highest == PASSIVE_LEVEL ? Rule::PageableAtDispatch : Rule::LevelTooHigh,
                          std::string(call) + " at level " + std::to_string(irql));
    return false;
}

bool CountedToUtf8(PCUNICODE_STRING text, std::string& out) {
    out.clear();
    if (text == nullptr) return false;
    // Zero length is an empty string even with a null buffer; the checks below apply only to text
    // with characters.
    if (text->Length == 0) return true;
    if (text->Buffer == nullptr || text->Length % sizeof(WCHAR) != 0 || text->Length > text->MaximumLength) {
        return false;
    }
    return Utf16ToUtf8(std::u16string_view(text->Buffer, text->Length / sizeof(WCHAR)), out);
}

bool Utf8ToCounted(std::string_view text, UNICODE_STRING& out) {
    out = UNICODE_STRING{};
    std::u16string wide;
    if (!Utf8ToUtf16(text, wide)) return false;
    const std::size_t bytes = wide.size() * sizeof(WCHAR);
    // The terminator must fit in MaximumLength: 32766 characters give 65532+2 bytes and pass,
    // while 32767 give 65534+2=65536 and fail.
    if (bytes + sizeof(WCHAR) > 0xFFFF) return false;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kRtlStringTag));
    if (buffer == nullptr) return false;
    std::memcpy(buffer, wide.data(), bytes);
    buffer[wide.size()] = u'\0';
    out.Buffer = buffer;
    out.Length = static_cast<USHORT>(bytes);
    out.MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return true;
}

std::string AddressText(const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

}  // namespace cvkernel
