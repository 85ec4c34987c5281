// Property requests on filters and pins. The filter answers the pin set from its descriptor (pin count, instance
// counts, data flow, communication, category, name, data ranges) and the data intersection through the miniport;
// items of the filter's automation table go to the driver's handlers. A pin answers its state (set walks
// through the states in between, as kernel streaming does) and its position.
#include "driver/platform/portcls/ks_properties.h"

#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/base/guid.h"
#include "driver/platform/mm/dma_space.h"
#include "driver/platform/ke/object.h"
#include "driver/platform/registry/registry_calls.h"

#include <fcntl.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace cvkernel {
namespace {

// Only the address matters. AttachKsFile puts it in FsContext2, and KsFileOf reads FsContext as a
// KsFile only when FsContext2 points here, which tells these files apart from others.
char ksFileMarker;

// A fixed-size value: a 0-byte buffer asks for its size.
NTSTATUS FixedValue(PVOID out, ULONG outLength, const void* value, ULONG size, ULONG_PTR& information) {
    if (outLength == 0) {
        information = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    // A buffer that is non-empty but shorter than the value gets STATUS_BUFFER_TOO_SMALL and no
    // size, e.g. a 4-byte buffer for the 8-byte KSPIN_CINSTANCES.
    if (outLength < size) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, value, size);
    information = size;
    return STATUS_SUCCESS;
}

// Rounds up to a multiple of 8, as KS lists place each item on an 8-byte boundary: 18 → 24, 80 →
// 80, 81 → 88.
constexpr ULONG Align8(ULONG n) { return (n + 7u) & ~7u; }

// Answers KSPROPERTY_PIN_DATARANGES as a KSMULTIPLE_ITEM: an 8-byte header with the total size and
// the range count, then each range padded to 8 bytes. Two 80-byte KSDATARANGE_AUDIO records give 8
// + 80 + 80 = 168. An empty output only reports that size.
NTSTATUS DataRanges(const KSPIN_DESCRIPTOR& pin, PVOID out, ULONG outLength, ULONG_PTR& information) {
    ULONG total = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) total += Align8(pin.DataRanges[i]->FormatSize);
    if (outLength == 0) {
        information = total;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outLength < total) return STATUS_BUFFER_TOO_SMALL;
    auto* bytes = static_cast<UCHAR*>(out);
    // Zeroing first makes the padding between ranges zero.
    std::memset(bytes, 0, total);
    const KSMULTIPLE_ITEM header{total, pin.DataRangesCount};
    std::memcpy(bytes, &header, sizeof header);
    ULONG at = sizeof header;
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        std::memcpy(bytes + at, pin.DataRanges[i], pin.DataRanges[i]->FormatSize);
        at += Align8(pin.DataRanges[i]->FormatSize);
    }
    information = total;
    return STATUS_SUCCESS;
}

// A pin's display name: the "Name" text that the media categories of the registry give its name GUID (its
// category's when it has no name), as a wide string with its terminator. Nothing registered: not found.
NTSTATUS PinName(const KSPIN_DESCRIPTOR& pin, PVOID out, ULONG outLength, ULONG_PTR& information) {
    const GUID* guid = pin.Name != nullptr ? pin.Name : pin.Category;
    if (guid == nullptr) return STATUS_NOT_FOUND;
    const std::string path =
        "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\" + GuidToString(*guid);
    // The path is widened one byte to one UTF-16 unit. UNICODE_STRING lengths are in bytes, and
    // the maximum counts a terminator.
    std::u16string widePath(path.begin(), path.end());
    UNICODE_STRING keyName{static_cast<USHORT>(widePath.size() * 2), static_cast<USHORT>(widePath.size() * 2 + 2),
                           widePath.data()};
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return STATUS_NOT_FOUND;
    std::u16string valueText = u"Name";
    UNICODE_STRING valueName{static_cast<USHORT>(valueText.size() * 2), static_cast<USHORT>(valueText.size() * 2 + 2),
                             valueText.data()};
    // Room for the record header and 512 bytes of value data. A query that needs more fails, and
    // the name is then reported as not found.
    std::vector<UCHAR> buffer(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 512);
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(),
                                      static_cast<ULONG>(buffer.size()), &length);
    // The key can be closed before the value is examined because the buffer holds its own copy.
    ZwClose(key);
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
    if (!NT_SUCCESS(status) || info->Type != REG_SZ) return STATUS_NOT_FOUND;
    // Trailing NULs in the stored value are dropped and exactly one terminator is written back.
    // "Speakers", stored with or without its NUL, gives 8 characters and 18 output bytes.
    std::u16string text(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    const ULONG size = static_cast<ULONG>((text.size() + 1) * sizeof(char16_t));
    if (outLength == 0) {
        information = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outLength < size) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, text.c_str(), size);
    information = size;
    return STATUS_SUCCESS;
}

// The client's ranges follow the KSP_PIN as a KSMULTIPLE_ITEM; the first that the miniport can meet with one of
// the pin's own ranges gives the format (or, with a short buffer, the size it needs).
NTSTATUS DataIntersection(WaveCyclicPort& port, ULONG pinId, const UCHAR* input, ULONG inputLength, PVOID out,
                          ULONG outLength, ULONG_PTR& information) {
    // The KSMULTIPLE_ITEM's Size counts its own header and must fit in what follows the KSP_PIN.
    // FilterProperty has already checked pinId against PinCount.
    if (inputLength < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_PARAMETER;
    KSMULTIPLE_ITEM list{};
    std::memcpy(&list, input + sizeof(KSP_PIN), sizeof list);
    if (list.Size < sizeof list || list.Size > inputLength - sizeof(KSP_PIN)) return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& pin = port.descriptor->Pins[pinId].KsPinDescriptor;
    const UCHAR* at = input + sizeof(KSP_PIN) + sizeof list;
    ULONG left = list.Size - sizeof list;
    for (ULONG i = 0; i < list.Count; ++i) {
        // Each client range is bounded by the bytes left in the list, not only by Count.
        if (left < sizeof(KSDATARANGE)) return STATUS_INVALID_PARAMETER;
        KSDATARANGE header{};
        std::memcpy(&header, at, sizeof header);
        if (header.FormatSize < sizeof(KSDATARANGE) || header.FormatSize > left) return STATUS_INVALID_PARAMETER;
        // An aligned copy, zero beyond the client's bytes, at least as large as an audio range.
        alignas(8) UCHAR client[sizeof(KSDATARANGE_AUDIO)] = {};
        std::memcpy(client, at, header.FormatSize < sizeof client ? header.FormatSize : sizeof client);
        // Each pin range is tried in turn. STATUS_NO_MATCH and STATUS_NOT_IMPLEMENTED move on to
        // the next one; any other status ends the search. On success or STATUS_BUFFER_OVERFLOW,
        // information is the miniport's result length: the format's size or the size it needs.
        for (ULONG r = 0; r < pin.DataRangesCount; ++r) {
            ULONG resultLength = 0;
            const NTSTATUS status = port.miniport->DataRangeIntersection(
                pinId, reinterpret_cast<PKSDATARANGE>(client), pin.DataRanges[r], outLength, out, &resultLength);
            if (status == STATUS_NO_MATCH || status == STATUS_NOT_IMPLEMENTED) continue;
            if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) information = resultLength;
            return status;
        }
        // Ranges are 8-byte aligned in the list. The loop stops when no bytes would remain for
        // another range, even if Count says more: Size 88 with Count 2 leaves 80 bytes, an
        // unmatched 80-byte first range uses them all, and the answer is STATUS_NO_MATCH.
        const ULONG step = Align8(header.FormatSize);
        if (step >= left) break;
        at += step;
        left -= step;
    }
    return STATUS_NO_MATCH;
}

// Returns the first automation item with the request's set and id. Items are stepped by
// PropertyItemSize, so tables of larger item records can be walked; 0 means the plain
// PCPROPERTY_ITEM size. Items with a null set are skipped.
const PCPROPERTY_ITEM* FindItem(const PCAUTOMATION_TABLE* table, const KSPROPERTY& property) {
    if (table == nullptr || table->Properties == nullptr) return nullptr;
    const ULONG itemSize = table->PropertyItemSize != 0 ? table->PropertyItemSize : sizeof(PCPROPERTY_ITEM);
    const auto* bytes = reinterpret_cast<const UCHAR*>(table->Properties);
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const auto* item = reinterpret_cast<const PCPROPERTY_ITEM*>(bytes + i * itemSize);
        if (item->Set != nullptr && *item->Set == property.Set && item->Id == property.Id) return item;
    }
    return nullptr;
}

NTSTATUS CallHandler(WaveCyclicPort& port, const PCPROPERTY_ITEM& item, const KSPROPERTY& property,
                     const UCHAR* input, ULONG inputLength, PVOID out, ULONG outLength, PIRP irp,
                     ULONG_PTR& information) {
    // Only the get, set and basic-support bits form the verb, and the item must list it. An item
    // with no handler is refused.
    const ULONG verb = property.Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
    if (verb == 0 || (item.Flags & verb) == 0 || item.Handler == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // Instance data is whatever follows the KSPROPERTY; HandleKsProperty already required at least
    // a KSPROPERTY, so this size does not wrap. The data is copied to nonpaged pool for the
    // handler and freed when the handler returns.
    const ULONG instanceSize = inputLength - sizeof(KSPROPERTY);
    PVOID instance = nullptr;
    if (instanceSize != 0) {
        instance = ExAllocatePoolWithTag(NonPagedPool, instanceSize, kKsFileTag);
        if (instance == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        std::memcpy(instance, input + sizeof(KSPROPERTY), instanceSize);
    }
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = port.miniport;
    request.MinorTarget = nullptr;
    // A filter-level request: no stream as minor target, and the filter node.
    request.Node = PCFILTER_NODE;
    request.PropertyItem = &item;
    request.Verb = verb;
    request.InstanceSize = instanceSize;
    request.Instance = instance;
    request.ValueSize = outLength;
    // An empty output reaches the handler as a null value of size 0, which is its size query.
    request.Value = outLength != 0 ? out : nullptr;
    request.Irp = irp;
    const NTSTATUS status = item.Handler(&request);
    if (instance != nullptr) ExFreePoolWithTag(instance, kKsFileTag);
    // The handler leaves the size it wrote or needs in ValueSize. information takes that size on
    // STATUS_BUFFER_OVERFLOW, or on success when it fits the caller's buffer.
    if (status == STATUS_BUFFER_OVERFLOW || (NT_SUCCESS(status) && request.ValueSize <= outLength)) {
        information = request.ValueSize;
    }
    return status;
}

NTSTATUS FilterProperty(WaveCyclicPort& port, const KSPROPERTY& property, const UCHAR* input, ULONG inputLength,
                        PVOID out, ULONG outLength, PIRP irp, ULONG_PTR& information) {
    const PCFILTER_DESCRIPTOR& filter = *port.descriptor;
    // Items in the driver's automation table come first and may answer any set, the pin set
    // included. Only what they don't list falls to the built-in pin answers below, and those are
    // get-only.
    if (const PCPROPERTY_ITEM* item = FindItem(filter.AutomationTable, property); item != nullptr) {
        return CallHandler(port, *item, property, input, inputLength, out, outLength, irp, information);
    }
    if (!(property.Set == KSPROPSETID_Pin)) return STATUS_NOT_FOUND;
    if ((property.Flags & KSPROPERTY_TYPE_GET) == 0) return STATUS_INVALID_DEVICE_REQUEST;
    // The pin count needs no pin id. The other pin properties require a KSP_PIN naming a pin below
    // PinCount.
    if (property.Id == KSPROPERTY_PIN_CTYPES) {
        const ULONG count = filter.PinCount;
        return FixedValue(out, outLength, &count, sizeof count, information);
    }
    if (inputLength < sizeof(KSP_PIN)) return STATUS_INVALID_PARAMETER;
    KSP_PIN request{};
    std::memcpy(&request, input, sizeof request);
    if (request.PinId >= filter.PinCount) return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR& pin = filter.Pins[request.PinId];
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    switch (property.Id) {
    case KSPROPERTY_PIN_CINSTANCES: {
        // PossibleCount is the descriptor's limit and CurrentCount is the port's count of open
        // pins of that id, the same pair that ConnectPinLocked compares.
        const KSPIN_CINSTANCES counts{pin.MaxFilterInstanceCount, port.instances[request.PinId]};
        return FixedValue(out, outLength, &counts, sizeof counts, information);
    }
    case KSPROPERTY_PIN_DATAFLOW: {
        // Enum values are returned as 4-byte ULONGs.
        const ULONG flow = ks.DataFlow;
        return FixedValue(out, outLength, &flow, sizeof flow, information);
    }
    case KSPROPERTY_PIN_COMMUNICATION: {
        const ULONG communication = ks.Communication;
        return FixedValue(out, outLength, &communication, sizeof communication, information);
    }
    case KSPROPERTY_PIN_CATEGORY:
        if (ks.Category == nullptr) return STATUS_NOT_FOUND;
        return FixedValue(out, outLength, ks.Category, sizeof(GUID), information);
    case KSPROPERTY_PIN_NAME: return PinName(ks, out, outLength, information);
    case KSPROPERTY_PIN_DATARANGES: return DataRanges(ks, out, outLength, information);
    case KSPROPERTY_PIN_DATAINTERSECTION:
        return DataIntersection(port, request.PinId, input, inputLength, out, outLength, information);
    default: return STATUS_NOT_FOUND;
    }
}

// Moves the pin one state at a time along STOP, ACQUIRE, PAUSE, RUN in either direction, calling
// the stream for each step: STOP to RUN sets ACQUIRE, then PAUSE, then RUN. pin.state follows each
// step that succeeded, so a failure leaves it at the last state reached. A target equal to the
// current state makes no call.
NTSTATUS WalkState(KsPin& pin, KSSTATE target) {
    while (pin.state != target) {
        const auto next = static_cast<KSSTATE>(pin.state < target ? pin.state + 1 : pin.state - 1);
        const NTSTATUS status = pin.stream->SetState(next);
        if (!NT_SUCCESS(status)) return status;
        pin.state = next;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PinProperty(WaveCyclicPort& port, KsPin& pin, const KSPROPERTY& property, PVOID out, ULONG outLength,
                     ULONG_PTR& information) {
    const bool get = (property.Flags & KSPROPERTY_TYPE_GET) != 0;
    const bool set = (property.Flags & KSPROPERTY_TYPE_SET) != 0;
    // Every pin property is served under the port's mutex. A pin whose stream was dropped answers
    // STATUS_DEVICE_REMOVED, and a property not listed here stays STATUS_NOT_FOUND.
    KeWaitForSingleObject(&port.mutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_NOT_FOUND;
    if (pin.stream == nullptr) {
        status = STATUS_DEVICE_REMOVED;
    } else if (property.Set == KSPROPSETID_Connection && property.Id == KSPROPERTY_CONNECTION_STATE) {
        // With both flags set, get takes precedence.
        if (get) {
            const ULONG state = pin.state;
            status = FixedValue(out, outLength, &state, sizeof state, information);
        } else if (set) {
            // For a set, the new state is read from the output buffer, where the client puts the
            // value. Anything above KSSTATE_RUN is refused.
            ULONG state = 0;
            if (outLength < sizeof state) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                std::memcpy(&state, out, sizeof state);
                status = state > KSSTATE_RUN ? STATUS_INVALID_PARAMETER : WalkState(pin, static_cast<KSSTATE>(state));
            }
        } else {
            status = STATUS_INVALID_DEVICE_REQUEST;
        }
    } else if (property.Set == KSPROPSETID_Audio && property.Id == KSPROPERTY_AUDIO_POSITION) {
        if (!get) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else {
            ULONG position = 0;
            // The stream reports one byte offset, which is given as both the play and the write
            // offset.
            status = pin.stream->GetPosition(&position);
            if (NT_SUCCESS(status)) {
                const KSAUDIO_POSITION value{position, position};
                status = FixedValue(out, outLength, &value, sizeof value, information);
            }
        }
    }
    KeReleaseMutex(&port.mutex, FALSE);
    return status;
}

}  // namespace

// The record is built in place in nonpaged pool. FreeKsFile returns the memory without running a
// destructor, so callers release the port and pin references first.
KsFile* NewKsFile(KsFileKind kind, WaveCyclicPort* port, KsPin* pin) {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(KsFile), kKsFileTag);
    if (memory == nullptr) return nullptr;
    return new (memory) KsFile{kind, port, pin};
}

void FreeKsFile(KsFile* file) { ExFreePoolWithTag(file, kKsFileTag); }

// KsFileOf checks the marker in FsContext2. DetachKsFile clears both fields, so a closed file no
// longer maps to a freed record.
void AttachKsFile(PFILE_OBJECT file, KsFile* ks) {
    file->FsContext = ks;
    file->FsContext2 = &ksFileMarker;
}

void DetachKsFile(PFILE_OBJECT file) {
    file->FsContext = nullptr;
    file->FsContext2 = nullptr;
}

KsFile* KsFileOf(PFILE_OBJECT file) {
    if (file == nullptr || file->FsContext2 != &ksFileMarker) return nullptr;
    return static_cast<KsFile*>(file->FsContext);
}

// IOCTL_KS_PROPERTY passes its buffers unbuffered: the property and instance data come from
// Type3InputBuffer, and the value buffer is the request's UserBuffer, which may be absent only
// when its length is 0. The KSPROPERTY is copied to a local before use.
NTSTATUS HandleKsProperty(KsFile& file, PIRP irp, ULONG_PTR& information) {
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const auto* input = static_cast<const UCHAR*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    PVOID out = irp->UserBuffer;
    if (input == nullptr || inputLength < sizeof(KSPROPERTY)) return STATUS_INVALID_PARAMETER;
    if (outLength != 0 && out == nullptr) return STATUS_INVALID_PARAMETER;
    KSPROPERTY property{};
    std::memcpy(&property, input, sizeof property);
    WaveCyclicPort& port = *file.port;
    // Pin files go to PinProperty, which takes the mutex itself.
    if (file.kind == KsFileKind::Pin) return PinProperty(port, *file.pin, property, out, outLength, information);
    // Under the port's mutex, so the miniport stays while it answers (an unregistration waits).
    KeWaitForSingleObject(&port.mutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_DEVICE_REMOVED;
    if (!port.removed && port.miniport != nullptr) {
        status = FilterProperty(port, property, input, inputLength, out, outLength, irp, information);
    }
    KeReleaseMutex(&port.mutex, FALSE);
    return status;
}

// Setting a subscriber needs a live stream but clearing one does not, so a client can still
// unsubscribe after removal. The routine and context change together under the pin's spin lock,
// and the context is cleared along with the routine.
NTSTATUS KsPinSetNotify(PFILE_OBJECT pinFile, KsPinNotify routine, PVOID context) {
    KsFile* ks = KsFileOf(pinFile);
    if (ks == nullptr || ks->kind != KsFileKind::Pin) return STATUS_INVALID_PARAMETER;
    KsPin& pin = *ks->pin;
    if (routine != nullptr && pin.stream == nullptr) return STATUS_DEVICE_REMOVED;
    KIRQL old = 0;
    KeAcquireSpinLock(&pin.sinkLock, &old);
    pin.notify = routine;
    pin.notifyContext = routine != nullptr ? context : nullptr;
    KeReleaseSpinLock(&pin.sinkLock, old);
    return STATUS_SUCCESS;
}

// The output is reset first, so any failure leaves a null address, size 0 and fd -1.
NTSTATUS KsPinGetBuffer(PFILE_OBJECT pinFile, KsPinBuffer* buffer) {
    KsFile* ks = KsFileOf(pinFile);
    if (ks == nullptr || ks->kind != KsFileKind::Pin || buffer == nullptr) return STATUS_INVALID_PARAMETER;
    *buffer = KsPinBuffer{};
    WaveCyclicPort& port = *ks->port;
    // The DMA channel is read under the port's mutex, the lock DropPinStreamLocked is called
    // under. A pin with no channel or no mapped buffer answers STATUS_DEVICE_REMOVED.
    KeWaitForSingleObject(&port.mutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_DEVICE_REMOVED;
    if (ks->pin->dmaChannel != nullptr && ks->pin->dmaChannel->SystemAddress() != nullptr) {
        buffer->address = ks->pin->dmaChannel->SystemAddress();
        buffer->size = ks->pin->dmaChannel->BufferSize();
        const auto info = Kernel::current().io().dma().bufferAt(buffer->address);
        // The memory file behind the buffer is found by its address and duplicated close-on-exec,
        // so the caller owns a separate descriptor. If no such file is found or the duplicate
        // fails, the answer is STATUS_INSUFFICIENT_RESOURCES.
        buffer->fd = info ? ::fcntl(info->fd, F_DUPFD_CLOEXEC, 0) : -1;
        status = buffer->fd >= 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        if (!NT_SUCCESS(status)) *buffer = KsPinBuffer{};
    }
    KeReleaseMutex(&port.mutex, FALSE);
    return status;
}

}  // namespace cvkernel
