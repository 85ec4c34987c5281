// Kernel-streaming requests on an adapter device: the create of a filter (an interface link whose reference
// string is a subdevice name) and of a pin on a filter (KSSTRING_Pin, a backslash, KSPIN_CONNECT and the data
// format), IOCTL_KS_PROPERTY on their files, cleanup and close.
#include "driver/platform/io/io_internal.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/portcls/ks_properties.h"
#include "driver/platform/portcls/wave_port.h"

#include <cstring>
#include <new>

namespace cvkernel {
namespace {

// Stores the status and byte count in the request, completes it and returns the same status, so
// each dispatch path can end with `return Complete(...)`.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Length of KSSTRING_Pin in characters: sizeof counts the wide terminator, so one is taken off.
// The pin name that CreatePin checks is this many characters followed by a backslash.
constexpr ULONG kPinNameChars = sizeof(KSSTRING_Pin) / sizeof(WCHAR) - 1;

// A create with no related file opens a filter. The file name is the interface's reference string,
// and it must name a subdevice of this adapter.
NTSTATUS CreateFilter(PortClsDevice& context, PFILE_OBJECT file) {
    const WCHAR* name = file->FileName.Buffer;
    ULONG chars = file->FileName.Length / sizeof(WCHAR);
    // One leading backslash is dropped, so "\abc" (4 characters) looks up "abc" (3). A name that
    // is only a backslash becomes empty and is refused.
    if (chars > 0 && name[0] == u'\\') {
        ++name;
        --chars;
    }
    if (chars == 0) return STATUS_INVALID_DEVICE_REQUEST;
    WaveCyclicPort* port = FindSubdevice(context, name, chars);
    if (port == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The port reference that FindSubdevice handed back passes to the file record, and Close
    // releases it. If the record can't be allocated, the reference is released here instead.
    KsFile* ks = NewKsFile(KsFileKind::Filter, port, nullptr);
    if (ks == nullptr) {
        port->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    AttachKsFile(file, ks);
    return STATUS_SUCCESS;
}

// Only the major format, subformat and specifier are compared. Channels, rate and sample size in a
// KSDATARANGE_AUDIO are not checked here.
bool RangeMatches(const KSDATARANGE& range, const KSDATAFORMAT& format) {
    return range.MajorFormat == format.MajorFormat && range.SubFormat == format.SubFormat &&
           range.Specifier == format.Specifier;
}

// Under the port's mutex: the stream, its group membership and the pin's place in the port.
NTSTATUS ConnectPinLocked(WaveCyclicPort& port, KsPin& pin, const KSPIN_CONNECT& connect, PKSDATAFORMAT format) {
    // A port whose miniport is gone or being removed takes no new pins.
    if (port.removed || port.miniport == nullptr) return STATUS_DEVICE_REMOVED;
    if (connect.PinId >= port.descriptor->PinCount) return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR& descriptor = port.descriptor->Pins[connect.PinId];
    const KSPIN_DESCRIPTOR& ks = descriptor.KsPinDescriptor;
    // Only pins that accept a connection (SINK or BOTH) can be created, so a bridge pin (NONE) is
    // refused.
    if (ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_BOTH) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Connecting to another pin is not supported: the client must pass a null PinToHandle.
    if (connect.PinToHandle != nullptr) return STATUS_NOT_SUPPORTED;
    // port.instances counts the open pins of each pin id. Once it reaches MaxFilterInstanceCount,
    // further creates get STATUS_DEVICE_BUSY until one of them closes.
    if (port.instances[connect.PinId] >= descriptor.MaxFilterInstanceCount) return STATUS_DEVICE_BUSY;
    bool matches = false;
    for (ULONG i = 0; i < ks.DataRangesCount && !matches; ++i) matches = RangeMatches(*ks.DataRanges[i], *format);
    if (!matches) return STATUS_NO_MATCH;

    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    const BOOLEAN capture = ks.DataFlow == KSPIN_DATAFLOW_OUT ? TRUE : FALSE;
    // A DataFlow of OUT makes a capture stream. The miniport must hand back all three of stream,
    // DMA channel and service group; a success with any of them null is turned into
    // STATUS_UNSUCCESSFUL, and whichever ones were returned are released.
    NTSTATUS status =
        port.miniport->NewStream(&stream, nullptr, NonPagedPool, connect.PinId, capture, format, &dma, &group);
    if (NT_SUCCESS(status) && (stream == nullptr || dma == nullptr || group == nullptr)) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        if (stream != nullptr) stream->Release();
        if (dma != nullptr) dma->Release();
        if (group != nullptr) group->Release();
        return status;
    }
    // The pin is recorded, counted and listed in the port before it joins the group. On an
    // AddMember failure, DropPinStreamLocked (the same call Close makes) therefore sees it in its
    // complete state. member is set only once the group holds the pin.
    pin.pinId = connect.PinId;
    pin.capture = capture;
    pin.stream = stream;
    pin.dmaChannel = dma;
    pin.serviceGroup = group;
    ++port.instances[connect.PinId];
    InsertTailList(&port.pins, &pin.portEntry);
    status = group->AddMember(&pin);
    if (!NT_SUCCESS(status)) {
        DropPinStreamLocked(pin);
        return status;
    }
    pin.member = TRUE;
    return STATUS_SUCCESS;
}

// The name is KSSTRING_Pin, a backslash, then a KSPIN_CONNECT and the data format as raw bytes.
// prefix is the byte length of the first two.
NTSTATUS CreatePin(KsFile& filter, PFILE_OBJECT file) {
    const auto* bytes = reinterpret_cast<const UCHAR*>(file->FileName.Buffer);
    const ULONG length = file->FileName.Length;
    constexpr ULONG prefix = (kPinNameChars + 1) * sizeof(WCHAR);
    if (length < prefix || std::memcmp(bytes, KSSTRING_Pin, kPinNameChars * sizeof(WCHAR)) != 0 ||
        file->FileName.Buffer[kPinNameChars] != u'\\') {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const ULONG rest = length - prefix;
    // The remainder must hold at least the connect record and a bare KSDATAFORMAT. FormatSize then
    // says how much of it is the format, e.g. 82 for a 64-byte KSDATAFORMAT followed by an 18-byte
    // WAVEFORMATEX.
    if (rest < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
    KSPIN_CONNECT connect{};
    std::memcpy(&connect, bytes + prefix, sizeof connect);
    KSDATAFORMAT header{};
    std::memcpy(&header, bytes + prefix + sizeof connect, sizeof header);
    // The name may carry a pad byte after an odd-length format.
    if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > rest - sizeof connect) {
        return STATUS_INVALID_PARAMETER;
    }
    // The format is copied out of the request's name into nonpaged pool. Once it is stored in the
    // pin, later failure paths release the pin rather than free the format.
    auto* format = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPool, header.FormatSize, kKsPinTag));
    if (format == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(format, bytes + prefix + sizeof connect, header.FormatSize);
    KsPin* pin = NewKsPin();
    if (pin == nullptr) {
        ExFreePoolWithTag(format, kKsPinTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pin->format = format;
    WaveCyclicPort& port = *filter.port;
    // This reference belongs to the pin through pin->port.
    port.AddRef();
    pin->port = &port;
    KeWaitForSingleObject(&port.mutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = ConnectPinLocked(port, *pin, connect, format);
    KeReleaseMutex(&port.mutex, FALSE);
    if (!NT_SUCCESS(status)) {
        pin->Release();
        return status;
    }
    // A second reference for the file record, which Close releases. When the record can't be
    // allocated, this reference is dropped at once and the stream is taken down under the mutex,
    // as on a close.
    port.AddRef();
    KsFile* ks = NewKsFile(KsFileKind::Pin, &port, pin);
    if (ks == nullptr) {
        port.Release();
        KeWaitForSingleObject(&port.mutex, Executive, KernelMode, FALSE, nullptr);
        DropPinStreamLocked(*pin);
        KeReleaseMutex(&port.mutex, FALSE);
        pin->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    AttachKsFile(file, ks);
    return STATUS_SUCCESS;
}

// Pins are created relative to an open filter file only. A related file that has no KS record, or
// that is a pin, is refused.
NTSTATUS Create(PortClsDevice& context, PFILE_OBJECT file) {
    if (file == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (file->RelatedFileObject == nullptr) return CreateFilter(context, file);
    KsFile* parent = KsFileOf(file->RelatedFileObject);
    if (parent == nullptr || parent->kind != KsFileKind::Filter) return STATUS_INVALID_DEVICE_REQUEST;
    return CreatePin(*parent, file);
}

// The file is detached first, so KsFileOf no longer finds the record while it is being freed. A
// pin's stream is dropped under the port's mutex before the pin and the file's port reference are
// released.
void Close(PFILE_OBJECT file) {
    KsFile* ks = KsFileOf(file);
    if (ks == nullptr) return;
    DetachKsFile(file);
    if (ks->pin != nullptr) {
        KeWaitForSingleObject(&ks->port->mutex, Executive, KernelMode, FALSE, nullptr);
        DropPinStreamLocked(*ks->pin);
        KeReleaseMutex(&ks->port->mutex, FALSE);
        ks->pin->Release();
    }
    ks->port->Release();
    FreeKsFile(ks);
}

}  // namespace

NTSTATUS DispatchKsRequest(PortClsDevice& context, PIRP irp) {
    // The paths below wait on the port's mutex, so every kernel-streaming request must arrive at
    // PASSIVE_LEVEL; at any other level it is refused.
    if (!CheckLevel(Kernel::current(), PASSIVE_LEVEL, "kernel-streaming request")) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: return Complete(irp, Create(context, file));
    // Cleanup and close both go to DispatchKsClose, which frees only on close.
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE: return DispatchKsClose(irp);
    case IRP_MJ_DEVICE_CONTROL: {
        KsFile* ks = KsFileOf(file);
        // Only IOCTL_KS_PROPERTY on a file that carries a KS record is served. information carries
        // the byte count the property handler reported.
        if (ks == nullptr || stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_KS_PROPERTY) {
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
        ULONG_PTR information = 0;
        const NTSTATUS status = HandleKsProperty(*ks, irp, information);
        return Complete(irp, status, information);
    }
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Files with no KS record are refused. Cleanup completes with success and leaves the record in
// place; close releases the pin's stream and the references and frees the record.
NTSTATUS DispatchKsClose(PIRP irp) {
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    if (KsFileOf(file) == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (stack->MajorFunction == IRP_MJ_CLOSE) Close(file);
    return Complete(irp, STATUS_SUCCESS);
}

}  // namespace cvkernel
