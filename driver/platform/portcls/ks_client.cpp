/*
 * Clients use this code to find kernel-streaming filters by interface class and to talk to them. A
 * filter is opened as a file through its link, and each KS property request goes to it as a
 * synchronous device control. Pins are created by opening a related file whose name carries a
 * pin-connect record and a data format. KsFilterHandle keeps raw pointers to the pins it created.
 * A pin removes itself through Forget when it closes, and the filter's destructor closes any that
 * are left, so pins may close before their filter or with it. Variable-length answers take two
 * round trips: first an empty output buffer, which must fail with STATUS_BUFFER_OVERFLOW and
 * report the needed size, then the real request.
 */
#include "driver/platform/portcls/ks_client.h"

#include "driver/platform/io/device_interface.h"
#include "driver/platform/io/interface_table.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/object.h"
#include "driver/platform/registry/registry_calls.h"
#include "driver/platform/rtl/utf16.h"

#include <algorithm>
#include <cstring>

namespace cvks {
namespace {

// Copies the raw bytes of value, so what is sent is exactly the struct's in-memory layout, padding
// included.
template <typename T>
void Append(std::vector<UCHAR>& bytes, const T& value) {
    const auto* p = reinterpret_cast<const UCHAR*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

// Succeeds only when the request succeeded and both the reported length and the returned buffer
// hold a whole T. A short answer gives false even with a success status, and callers turn that
// into STATUS_UNSUCCESSFUL.
template <typename T>
bool Read(const cvkernel::RequestResult& result, T& value) {
    if (!NT_SUCCESS(result.status) || result.information < sizeof(T) || result.output.size() < sizeof(T)) return false;
    std::memcpy(&value, result.output.data(), sizeof(T));
    return true;
}

// Reads FriendlyName from the key IoOpenDeviceInterfaceRegistryKey opens for the link. Any failure
// (conversion, open or query) gives an empty string.
std::string FriendlyName(const std::string& link) {
    std::u16string wide;
    if (!cvkernel::Utf8ToUtf16(link, wide)) return "";
    // Length leaves out the terminator and MaximumLength counts it, both in bytes. The u16string's
    // data is terminated, so that extra unit exists.
    UNICODE_STRING name{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2 + 2), wide.data()};
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&name, KEY_READ, &key))) return "";
    std::u16string valueName = u"FriendlyName";
    UNICODE_STRING value{static_cast<USHORT>(valueName.size() * 2), static_cast<USHORT>(valueName.size() * 2 + 2),
                         valueName.data()};
    // The value must fit in 512 bytes, header included. A longer value fails the query, so the
    // name stays empty.
    std::vector<UCHAR> buffer(512);
    ULONG length = 0;
    std::string text;
    if (NT_SUCCESS(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer.data(),
                                   static_cast<ULONG>(buffer.size()), &length))) {
        const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
        // DataLength is in bytes, so it is halved to get UTF-16 units. Trailing zero units are
        // then trimmed so that the REG_SZ terminator does not reach the UTF-8 text.
        std::u16string chars(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / 2);
        while (!chars.empty() && chars.back() == 0) chars.pop_back();
        cvkernel::Utf16ToUtf8(chars, text);
    }
    ZwClose(key);
    return text;
}

}  // namespace

// Builds a KSDATAFORMAT followed directly by a WAVEFORMATEX, 64 + 18 = 82 bytes, which is also
// FormatSize. For example, 2 channels at 48000 Hz with 2 bytes per sample give block align 4,
// 192000 bytes per second and 16 bits. cbSize stays 0 because nothing follows the wave record.
std::vector<UCHAR> PcmDataFormat(ULONG channels, ULONG rate, ULONG bytesPerSample) {
    std::vector<UCHAR> format(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    KSDATAFORMAT header{};
    header.FormatSize = static_cast<ULONG>(format.size());
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    header.SampleSize = channels * bytesPerSample;
    WAVEFORMATEX wave{};
    wave.wFormatTag = WAVE_FORMAT_PCM;
    wave.nChannels = static_cast<USHORT>(channels);
    wave.nSamplesPerSec = rate;
    wave.nBlockAlign = static_cast<USHORT>(channels * bytesPerSample);
    wave.nAvgBytesPerSec = rate * channels * bytesPerSample;
    wave.wBitsPerSample = static_cast<USHORT>(8 * bytesPerSample);
    std::memcpy(format.data(), &header, sizeof header);
    std::memcpy(format.data() + sizeof header, &wave, sizeof wave);
    return format;
}

// The input of a filter- or pin-level property: a bare 24-byte KSPROPERTY.
std::vector<UCHAR> Property(const GUID& set, ULONG id, ULONG flags) {
    std::vector<UCHAR> bytes;
    Append(bytes, KSPROPERTY{set, id, flags});
    return bytes;
}

// The input of a per-pin filter property: KSP_PIN, 32 bytes, with Reserved zero.
std::vector<UCHAR> PinProperty(const GUID& set, ULONG id, ULONG flags, ULONG pinId) {
    std::vector<UCHAR> bytes;
    Append(bytes, KSP_PIN{KSPROPERTY{set, id, flags}, pinId, 0});
    return bytes;
}

// Each link the interface table returns for the category becomes one FilterInfo. subdevice is the
// text after the last backslash, which is the reference string for links shaped like the tests'
// links, and is empty when there is no backslash.
std::vector<FilterInfo> EnumerateFilters(const GUID& category) {
    std::vector<FilterInfo> filters;
    for (const std::string& link :
         cvkernel::Kernel::current().io().interfaces().links(category, nullptr, false)) {
        FilterInfo info;
        info.link = link;
        const auto slash = link.rfind('\\');
        info.subdevice = slash == std::string::npos ? "" : link.substr(slash + 1);
        info.friendlyName = FriendlyName(link);
        filters.push_back(std::move(info));
    }
    return filters;
}

// On failure this returns null and leaves the open's status in status. On success the handle owns
// the file and keeps requestor for the pin files it opens later.
std::unique_ptr<KsFilterHandle> KsFilterHandle::Open(const std::string& link, NTSTATUS& status,
                                                     cvkernel::Requestor requestor) {
    PFILE_OBJECT file = nullptr;
    status = cvkernel::OpenFile(link, requestor, &file);
    if (!NT_SUCCESS(status)) return nullptr;
    return std::unique_ptr<KsFilterHandle>(new KsFilterHandle(file, requestor));
}

// Close removes each pin from pins_ through Forget, so this loop ends. Pins are closed before the
// filter file they were opened relative to.
KsFilterHandle::~KsFilterHandle() {
    while (!pins_.empty()) pins_.back()->Close();
    cvkernel::CloseFile(file_);
}

void KsFilterHandle::Forget(KsPinHandle* pin) { pins_.erase(std::remove(pins_.begin(), pins_.end(), pin), pins_.end()); }

// Blocks until the device control completes. The size of output is the buffer size offered to the
// filter.
cvkernel::RequestResult KsFilterHandle::Property(const std::vector<UCHAR>& input, std::vector<UCHAR> output) {
    return cvkernel::SubmitDeviceControl(file_, IOCTL_KS_PROPERTY, input, std::move(output))->wait();
}

// Gets the pin count, then for each pin its data flow, communication, instance counts, category
// and data ranges. It stops at the first failure, and pins already gathered stay in pins.
NTSTATUS KsFilterHandle::Pins(std::vector<PinInfo>& pins) {
    pins.clear();
    ULONG count = 0;
    auto result = Property(cvks::Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET),
                           std::vector<UCHAR>(sizeof count));
    if (!Read(result, count)) return NT_SUCCESS(result.status) ? STATUS_UNSUCCESSFUL : result.status;
    for (ULONG id = 0; id < count; ++id) {
        PinInfo pin;
        pin.id = id;
        auto get = [&](ULONG property, auto& value) {
            const auto answer = Property(PinProperty(KSPROPSETID_Pin, property, KSPROPERTY_TYPE_GET, id),
                                         std::vector<UCHAR>(sizeof value));
            return Read(answer, value) ? STATUS_SUCCESS : (NT_SUCCESS(answer.status) ? STATUS_UNSUCCESSFUL : answer.status);
        };
        ULONG flow = 0;
        ULONG communication = 0;
        KSPIN_CINSTANCES instances{};
        NTSTATUS status = get(KSPROPERTY_PIN_DATAFLOW, flow);
        if (NT_SUCCESS(status)) status = get(KSPROPERTY_PIN_COMMUNICATION, communication);
        if (NT_SUCCESS(status)) status = get(KSPROPERTY_PIN_CINSTANCES, instances);
        if (NT_SUCCESS(status)) status = get(KSPROPERTY_PIN_CATEGORY, pin.category);
        if (!NT_SUCCESS(status)) return status;
        pin.dataFlow = static_cast<KSPIN_DATAFLOW>(flow);
        pin.communication = static_cast<KSPIN_COMMUNICATION>(communication);
        pin.possibleInstances = instances.PossibleCount;
        pin.currentInstances = instances.CurrentCount;
        const auto input = PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, id);
        const auto size = Property(input, {});
        // Any result other than STATUS_BUFFER_OVERFLOW, success included, is an error here,
        // because information must carry the size of the range list.
        if (size.status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(size.status) ? STATUS_UNSUCCESSFUL : size.status;
        const auto ranges = Property(input, std::vector<UCHAR>(size.information));
        if (!NT_SUCCESS(ranges.status)) return ranges.status;
        KSMULTIPLE_ITEM header{};
        std::memcpy(&header, ranges.output.data(), sizeof header);
        std::size_t at = sizeof header;
        // Each range is copied whole, FormatSize bytes with any extension, and the next one starts
        // at the 8-byte-aligned offset. An 88-byte audio range at offset 8 puts the next at 96,
        // and a 90-byte range at 8 would put it at 104. The walk stops at Count, at the end of the
        // data, or at a FormatSize that is too small or runs past the end.
        for (ULONG i = 0; i < header.Count && at + sizeof(KSDATARANGE) <= ranges.information; ++i) {
            KSDATARANGE range{};
            std::memcpy(&range, ranges.output.data() + at, sizeof range);
            if (range.FormatSize < sizeof range || at + range.FormatSize > ranges.information) break;
            pin.dataRanges.emplace_back(ranges.output.begin() + at, ranges.output.begin() + at + range.FormatSize);
            at += (range.FormatSize + 7u) & ~7u;
        }
        pins.push_back(std::move(pin));
    }
    return STATUS_SUCCESS;
}

// The input is KSP_PIN followed by a one-item KSMULTIPLE_ITEM whose Size counts its 8-byte header
// plus the client's range. The chosen format comes back through the same two-step size exchange.
NTSTATUS KsFilterHandle::Intersect(ULONG pinId, const void* clientRange, ULONG rangeSize, std::vector<UCHAR>& format) {
    format.clear();
    auto input = PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, pinId);
    Append(input, KSMULTIPLE_ITEM{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + rangeSize), 1});
    const auto* bytes = static_cast<const UCHAR*>(clientRange);
    input.insert(input.end(), bytes, bytes + rangeSize);
    const auto size = Property(input, {});
    if (size.status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(size.status) ? STATUS_UNSUCCESSFUL : size.status;
    const auto answer = Property(input, std::vector<UCHAR>(size.information));
    if (!NT_SUCCESS(answer.status)) return answer.status;
    // Only the information bytes are kept, because the buffer can be larger than the answer.
    format.assign(answer.output.begin(), answer.output.begin() + static_cast<std::ptrdiff_t>(answer.information));
    return STATUS_SUCCESS;
}

// The related file name holds raw bytes: the pin name text without its terminator, a backslash, a
// KSPIN_CONNECT with only PinId set, then the format. With the 82-byte PCM format that is 76 + 2 +
// 72 + 82 = 232 bytes.
std::unique_ptr<KsPinHandle> KsFilterHandle::CreatePin(ULONG pinId, const void* format, ULONG formatSize,
                                                       NTSTATUS& status) {
    std::vector<UCHAR> name(reinterpret_cast<const UCHAR*>(KSSTRING_Pin),
                            reinterpret_cast<const UCHAR*>(KSSTRING_Pin) + sizeof(KSSTRING_Pin) - sizeof(char16_t));
    const char16_t slash = u'\\';
    Append(name, slash);
    KSPIN_CONNECT connect{};
    connect.PinId = pinId;
    Append(name, connect);
    const auto* bytes = static_cast<const UCHAR*>(format);
    name.insert(name.end(), bytes, bytes + formatSize);
    PFILE_OBJECT file = nullptr;
    status = cvkernel::OpenRelatedFile(file_, name, requestor_, &file);
    if (!NT_SUCCESS(status)) return nullptr;
    std::unique_ptr<KsPinHandle> pin(new KsPinHandle(*this, file));
    // The caller owns the pin. The filter only records it so that its destructor can close a pin
    // still open.
    pins_.push_back(pin.get());
    return pin;
}

KsPinHandle::~KsPinHandle() { Close(); }

// Does nothing once the file is gone. Notification is cleared before the file closes, and the
// filter then drops its pointer to this pin.
void KsPinHandle::Close() {
    if (file_ == nullptr) return;
    cvkernel::KsPinSetNotify(file_, nullptr, nullptr);
    cvkernel::CloseFile(file_);
    file_ = nullptr;
    if (filter_ != nullptr) filter_->Forget(this);
    filter_ = nullptr;
}

// A closed pin answers STATUS_INVALID_HANDLE without sending any request.
cvkernel::RequestResult KsPinHandle::Property(const std::vector<UCHAR>& input, std::vector<UCHAR> output) {
    if (file_ == nullptr) return cvkernel::RequestResult{STATUS_INVALID_HANDLE, 0, {}};
    return cvkernel::SubmitDeviceControl(file_, IOCTL_KS_PROPERTY, input, std::move(output))->wait();
}

// The new state travels as a 4-byte value in the request's output buffer.
NTSTATUS KsPinHandle::SetState(KSSTATE state) {
    std::vector<UCHAR> value(sizeof(ULONG));
    const ULONG raw = state;
    std::memcpy(value.data(), &raw, sizeof raw);
    return Property(cvks::Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET),
                    std::move(value))
        .status;
}

NTSTATUS KsPinHandle::GetState(KSSTATE& state) {
    const auto answer = Property(
        cvks::Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET), std::vector<UCHAR>(4));
    ULONG raw = 0;
    if (!Read(answer, raw)) return NT_SUCCESS(answer.status) ? STATUS_UNSUCCESSFUL : answer.status;
    state = static_cast<KSSTATE>(raw);
    return STATUS_SUCCESS;
}

// The output buffer is exactly sizeof(KsPosition), and the answer must fill it.
NTSTATUS KsPinHandle::GetPosition(KsPosition& position) {
    const auto answer = Property(cvks::Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET),
                                 std::vector<UCHAR>(sizeof(KsPosition)));
    return Read(answer, position) ? STATUS_SUCCESS : (NT_SUCCESS(answer.status) ? STATUS_UNSUCCESSFUL : answer.status);
}

// The buffer is reset first, so any failure leaves an empty PinBuffer.
NTSTATUS KsPinHandle::Buffer(PinBuffer& buffer) {
    buffer = PinBuffer{};
    if (file_ == nullptr) return STATUS_INVALID_HANDLE;
    cvkernel::KsPinBuffer raw;
    const NTSTATUS status = cvkernel::KsPinGetBuffer(file_, &raw);
    if (NT_SUCCESS(status)) buffer = PinBuffer{raw.address, raw.size, raw.fd};
    return status;
}

// Static callback for KsPinSetNotify. Its context is the KsPinHandle that Subscribe registered.
void KsPinHandle::OnNotify(PVOID self) {
    auto* pin = static_cast<KsPinHandle*>(self);
    if (pin->callback_) pin->callback_();
}

// The old registration is removed before callback_ is replaced, and an empty function leaves it
// removed, which is how to unsubscribe. this is the context, so Close clears the registration
// before the pin goes away.
NTSTATUS KsPinHandle::Subscribe(std::function<void()> callback) {
    if (file_ == nullptr) return STATUS_INVALID_HANDLE;
    NTSTATUS status = cvkernel::KsPinSetNotify(file_, nullptr, nullptr);
    if (!NT_SUCCESS(status)) return status;
    callback_ = std::move(callback);
    if (!callback_) return STATUS_SUCCESS;
    return cvkernel::KsPinSetNotify(file_, OnNotify, this);
}

}  // namespace cvks
