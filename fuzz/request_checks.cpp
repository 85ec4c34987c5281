#include "fuzz/request_checks.h"

#include "shared/ioctl_table.h"
#include "driver/platform/portcls/ks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace corvelmk::fuzz {
namespace {

constexpr std::uint16_t kInterfaceVersion = 574;

[[noreturn]] void Broken(const SentRequest& sent, const cvkernel::RequestResult& result, const char* what) {
    std::fprintf(stderr,
                 "request_router_fuzz: %s\n  request: major %d, device kind %d, code 0x%08X, output length %u\n"
                 "  answer: status 0x%08X, %zu bytes returned\n",
                 what, static_cast<int>(sent.major), static_cast<int>(sent.kind), sent.code, sent.outputLength,
                 static_cast<unsigned>(result.status), static_cast<std::size_t>(result.information));
    std::fflush(stderr);
    std::abort();
}

std::uint32_t WordAt(const cvkernel::RequestResult& result, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | result.output[offset + i];
    return value;
}

bool IsMeterCode(std::uint32_t code) {
    return code == cvwire::kIoctlMeterUnsupported || code == cvwire::kIoctlMeterRelease ||
           code == cvwire::kIoctlMeterRead || code == cvwire::kIoctlMeterAttach;
}

bool IsCommandCode(std::uint32_t code) {
    return code == cvwire::kIoctlCommandRead || code == cvwire::kIoctlCommandWrite ||
           code == cvwire::kIoctlCommandReadUnlocked || code == cvwire::kIoctlCommandWriteUnlocked;
}

// The card protocol as the caller sees it, through the control device or a driver file.
void CheckCardAnswer(const SentRequest& sent, const cvkernel::RequestResult& result) {
    if (sent.major != Major::DeviceControl) {
        if (result.status != STATUS_INVALID_DEVICE_REQUEST) Broken(sent, result, "a card device served a read or write");
        return;
    }
    if (cvwire::FindIoctlByCode(sent.code) == nullptr) {
        if (result.status != STATUS_INVALID_DEVICE_REQUEST) Broken(sent, result, "a code outside the table was served");
        return;
    }
    if (sent.code == cvwire::kIoctlInterfaceVersion && NT_SUCCESS(result.status)) {
        if (result.information != 2 || (result.output[0] | result.output[1] << 8) != kInterfaceVersion) {
            Broken(sent, result, "the interface version is not 574 in 2 bytes");
        }
    }
    if (sent.code == cvwire::kIoctlParameterGet || sent.code == cvwire::kIoctlParameterSet) {
        // Taken whenever the response fits exactly; the outcome is in the response, never in the status. (A misfit
        // one is left to the bucket's other handlers, and the mixer handler's "no error" may then stand.)
        const bool fits = sent.outputLength == cvwire::kParamResponseSize;
        if (fits && (result.status != STATUS_SUCCESS || result.information != cvwire::kParamResponseSize)) {
            Broken(sent, result, "a mixer request with an 8-byte response was not answered in 8 bytes");
        }
    }
    if (IsMeterCode(sent.code)) {
        const bool fits = sent.inputLength == cvwire::kMeterBlockSize && sent.outputLength == cvwire::kMeterBlockSize;
        if (!fits && result.status != STATUS_INVALID_PARAMETER) Broken(sent, result, "a misfit meter block was taken");
        if (fits && sent.code == cvwire::kIoctlMeterUnsupported &&
            (result.status != STATUS_SUCCESS || WordAt(result, 4) != static_cast<std::uint32_t>(-9))) {
            Broken(sent, result, "the unsupported meter request did not answer -9");
        }
    }
    if (IsCommandCode(sent.code) && NT_SUCCESS(result.status) && result.information != 0) {
        // A response frame: the bytes returned are its header and exactly the payload it announces.
        if (result.information < cvwire::kResponseHeaderBytes ||
            WordAt(result, 4) != result.information - cvwire::kResponseHeaderBytes) {
            Broken(sent, result, "a command response's length word does not match the bytes returned");
        }
    }
}

// What kernel streaming promises the caller of a filter or pin: a property answer never longer than the value
// buffer, a buffer-overflow answer reporting the size it needs (the only answer allowed to exceed the buffer),
// an error carrying no bytes, and nothing written past the bytes reported; every other request refused.
void CheckKsAnswer(const SentRequest& sent, const cvkernel::RequestResult& result) {
    if (sent.major != Major::DeviceControl || sent.code != IOCTL_KS_PROPERTY) {
        if (result.status != STATUS_INVALID_DEVICE_REQUEST) Broken(sent, result, "a KS file served a non-KS request");
        return;
    }
    if (result.status == STATUS_BUFFER_OVERFLOW) {
        if (result.information == 0) Broken(sent, result, "a buffer overflow answer did not report the size it needs");
        if (result.information <= sent.outputLength) Broken(sent, result, "a buffer overflow answer fits the buffer");
    } else if (result.information > sent.outputLength) {
        Broken(sent, result, "a property answer is longer than the value buffer");
    }
    if (NT_ERROR(result.status) && result.information != 0) Broken(sent, result, "an error answer carries bytes");
    if (result.output.size() != sent.outputLength) Broken(sent, result, "the value buffer changed its length");
    if ((sent.ksFlags & KSPROPERTY_TYPE_SET) == 0) {
        const std::size_t reported = result.status == STATUS_BUFFER_OVERFLOW ? 0 : result.information;
        for (std::size_t i = std::max<std::size_t>(reported, sent.valueBytes); i < result.output.size(); ++i) {
            if (result.output[i] != kSentinel) Broken(sent, result, "a property answer wrote past the bytes it reported");
        }
    }
}

// The statuses Asio results complete with (0, 1, 6, 14, 21, 24, 32, 55, 87, 106, 120, 232, 487, 1009, 1056,
// 1450, and STATUS_UNSUCCESSFUL for every other result).
constexpr std::uint32_t kAsioStatuses[] = {0x00000000, 0xC00000AF, 0xC0000008, 0xC0000087, 0xC00000A3, 0xC0000004,
                                           0xC0000043, 0xC00000C0, 0xC000000D, 0xC0000108, 0xC0000002, 0xC00000D9,
                                           0xC0000018, 0xC000014C, 0xC000010E, 0xC000009A, 0xC0000001};
constexpr std::uint32_t kAsioMessageTag = 0x40005;
constexpr std::uint32_t kAsioMessageBytes = 56;
constexpr std::uint32_t kAsioReadHeaderBytes = 16;

// The Asio device: commands end in a result's status and return nothing when they fail; reads end with the
// 56-byte notification, too short for it, or cancelled by the cleanup; nothing else is served.
void CheckAsioAnswer(const SentRequest& sent, const cvkernel::RequestResult& result) {
    const auto status = static_cast<std::uint32_t>(result.status);
    if (sent.major == Major::Write) {
        if (result.status != STATUS_INVALID_DEVICE_REQUEST) Broken(sent, result, "the Asio device served a write");
        return;
    }
    if (sent.major == Major::Read) {
        if (sent.outputLength < kAsioReadHeaderBytes && result.status != STATUS_BUFFER_TOO_SMALL) {
            Broken(sent, result, "an Asio read below the header's 16 bytes was not refused");
        }
        if (NT_SUCCESS(result.status)) {
            if (result.information != kAsioMessageBytes || WordAt(result, 0) != kAsioMessageTag) {
                Broken(sent, result, "an Asio read completed without the notification message");
            }
        } else if (result.status != STATUS_BUFFER_TOO_SMALL && result.status != STATUS_CANCELLED) {
            Broken(sent, result, "an Asio read failed with a status of no meaning");
        } else if (result.information != 0) {
            Broken(sent, result, "a failed Asio read returned bytes");
        }
        return;
    }
    if (std::find(std::begin(kAsioStatuses), std::end(kAsioStatuses), status) == std::end(kAsioStatuses)) {
        Broken(sent, result, "an Asio command ended in a status no result maps to");
    }
    if (!NT_SUCCESS(result.status) && result.information != 0) Broken(sent, result, "a failed Asio command returned bytes");
}

}  // namespace

void CheckOpen(DeviceKind kind, const std::string& path, NTSTATUS status) {
    const bool mustOpen = kind == DeviceKind::CardControl || kind == DeviceKind::DriverFile ||
                          kind == DeviceKind::KsFilter || kind == DeviceKind::Asio;
    if (mustOpen && !NT_SUCCESS(status)) {
        std::fprintf(stderr, "request_router_fuzz: %s did not open: status 0x%08X\n", path.c_str(),
                     static_cast<unsigned>(status));
        std::fflush(stderr);
        std::abort();
    }
}

void CheckAnswer(const SentRequest& sent, const cvkernel::RequestResult& result) {
    if (result.status == STATUS_PENDING) Broken(sent, result, "a completed request still says pending");
    if (sent.kind == DeviceKind::KsFilter || sent.kind == DeviceKind::KsPin) {
        CheckKsAnswer(sent, result);
        return;
    }
    if (result.information > sent.outputLength) Broken(sent, result, "more bytes returned than the output holds");
    if (sent.major == Major::Write) return;
    if (result.output.size() != sent.outputLength) Broken(sent, result, "the output buffer changed its length");
    // Buffered output reaches the caller only as far as the byte count says; the rest stays the caller's.
    if (sent.major == Major::DeviceControl && cvwire::MethodOf(sent.code) == cvwire::kMethodBuffered) {
        for (std::size_t i = result.information; i < result.output.size(); ++i) {
            if (result.output[i] != kSentinel) Broken(sent, result, "buffered output changed past the byte count");
        }
    }
    switch (sent.kind) {
        case DeviceKind::Sys:
            if (result.status != STATUS_INVALID_DEVICE_REQUEST) Broken(sent, result, "the Sys device served a request");
            break;
        case DeviceKind::CardControl:
        case DeviceKind::DriverFile: CheckCardAnswer(sent, result); break;
        case DeviceKind::Asio: CheckAsioAnswer(sent, result); break;
        case DeviceKind::Other:
        case DeviceKind::KsFilter:
        case DeviceKind::KsPin: break;
    }
}

}  // namespace corvelmk::fuzz
