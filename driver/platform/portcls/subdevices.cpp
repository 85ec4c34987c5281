// Subdevices of an adapter device: registering a wave port as a filter behind device interfaces, taking it
// away again, and the adapter's power management interface.
#include "driver/platform/io/device_interface.h"
#include "driver/platform/io/io_internal.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/portcls/wave_port.h"
#include "driver/platform/rtl/rtl_string.h"

namespace cvkernel {
namespace subdevice_detail {

// Lowers ASCII letters only; any other character compares as it is.
WCHAR Lower(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c - u'A' + u'a') : c; }

// registered is NUL-terminated and name is counted, so both must end together. For example, "Wave"
// against "WAVE" with nameChars 4 matches, but against "Wav" with nameChars 3 it fails because
// registered[3] is 'e', not 0.
bool SameName(const WCHAR* registered, const WCHAR* name, ULONG nameChars) {
    ULONG i = 0;
    for (; i < nameChars; ++i) {
        if (registered[i] == 0 || Lower(registered[i]) != Lower(name[i])) return false;
    }
    return registered[i] == 0;
}

// The categories the filter's pins imply: audio always, render for a streaming pin that takes data in, capture
// for one that gives data out.
ULONG FilterCategories(const PCFILTER_DESCRIPTOR& filter, const GUID* (&categories)[kMaxFilterInterfaces]) {
    bool render = false;
    bool capture = false;
    // Writes at most three entries, and audio is always the first.
    for (ULONG i = 0; i < filter.PinCount; ++i) {
        const KSPIN_DESCRIPTOR& pin = filter.Pins[i].KsPinDescriptor;
        // Pins with no communication, or with bridge communication, add nothing. A filter with one
        // sink pin flowing in and one bridge pin flowing out yields audio and render, so the count
        // is 2.
        if (pin.Communication == KSPIN_COMMUNICATION_NONE || pin.Communication == KSPIN_COMMUNICATION_BRIDGE) continue;
        if (pin.DataFlow == KSPIN_DATAFLOW_IN) render = true;
        if (pin.DataFlow == KSPIN_DATAFLOW_OUT) capture = true;
    }
    ULONG count = 0;
    categories[count++] = &KSCATEGORY_AUDIO;
    if (render) categories[count++] = &KSCATEGORY_RENDER;
    if (capture) categories[count++] = &KSCATEGORY_CAPTURE;
    return count;
}

// Each link is disabled before its string is freed; linkCount is reset so that a second call does
// nothing.
void DropLinks(WaveCyclicPort& port) {
    for (ULONG i = 0; i < port.linkCount; ++i) {
        IoSetDeviceInterfaceState(&port.links[i], FALSE);
        RtlFreeUnicodeString(&port.links[i]);
    }
    port.linkCount = 0;
}

// Takes the port out of the adapter's list (done by the caller) and away from its clients.
void Retire(WaveCyclicPort& port) {
    // The interfaces are disabled before the port is marked removed under its mutex.
    DropLinks(port);
    KeWaitForSingleObject(&port.mutex, Executive, KernelMode, FALSE, nullptr);
    port.removed = TRUE;
    // The loop ends only because DropPinStreamLocked takes each pin off port.pins; otherwise it
    // would see the same head forever.
    while (!IsListEmpty(&port.pins)) {
        KsPin& pin = *CONTAINING_RECORD(port.pins.Flink, KsPin, portEntry);
        DropPinStreamLocked(pin);
    }
    // The miniport is detached under the mutex but released only after the mutex is let go.
    PMINIPORTWAVECYCLIC miniport = port.miniport;
    port.miniport = nullptr;
    KeReleaseMutex(&port.mutex, FALSE);
    if (miniport != nullptr) miniport->Release();
    port.registered = FALSE;
    // Drops the reference the registration held: the QueryInterface reference kept by
    // PcRegisterSubdevice.
    port.Release();
}

}  // namespace subdevice_detail

using namespace subdevice_detail;

// Matches case-insensitively and returns the port with an added reference, which the caller must
// release.
WaveCyclicPort* FindSubdevice(PortClsDevice& context, const WCHAR* name, ULONG nameChars) {
    WaveCyclicPort* found = nullptr;
    KIRQL old = 0;
    KeAcquireSpinLock(&context.subdeviceLock, &old);
    for (PLIST_ENTRY entry = context.subdevices.Flink; entry != &context.subdevices; entry = entry->Flink) {
        auto* port = CONTAINING_RECORD(entry, WaveCyclicPort, subdeviceEntry);
        if (SameName(port->name, name, nameChars)) {
            port->AddRef();
            found = port;
            break;
        }
    }
    KeReleaseSpinLock(&context.subdeviceLock, old);
    return found;
}

void ReleaseSubdevices(PortClsDevice& context) {
    // Takes one port at a time under the spin lock and retires it with the lock released, because
    // Retire waits on the port's mutex and that wait cannot happen while a spin lock is held.
    for (;;) {
        WaveCyclicPort* port = nullptr;
        KIRQL old = 0;
        KeAcquireSpinLock(&context.subdeviceLock, &old);
        if (!IsListEmpty(&context.subdevices)) {
            PLIST_ENTRY entry = RemoveHeadList(&context.subdevices);
            port = CONTAINING_RECORD(entry, WaveCyclicPort, subdeviceEntry);
            --context.subdeviceCount;
        }
        KeReleaseSpinLock(&context.subdeviceLock, old);
        if (port == nullptr) break;
        Retire(*port);
    }
    // The power interface set by PcRegisterAdapterPowerManagement is released last and cleared.
    if (context.power != nullptr) {
        context.power->Release();
        context.power = nullptr;
    }
}

}  // namespace cvkernel

using cvkernel::PortClsDevice;
using cvkernel::WaveCyclicPort;

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown) {
    cvkernel::Kernel& kernel = cvkernel::Kernel::current();
    if (!cvkernel::CheckLevel(kernel, PASSIVE_LEVEL, "PcRegisterSubdevice")) return STATUS_INVALID_PARAMETER;
    PortClsDevice* context = cvkernel::PortClsDeviceOf(deviceObject);
    if (context == nullptr || name == nullptr || unknown == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG chars = 0;
    // Counts characters without the NUL; a name longer than kMaxSubdeviceNameChars fails as soon
    // as the count passes the limit, without reading further.
    while (name[chars] != 0) {
        if (++chars > cvkernel::kMaxSubdeviceNameChars) return STATUS_NAME_TOO_LONG;
    }
    if (chars == 0) return STATUS_INVALID_PARAMETER;
    PVOID found = nullptr;
    // A successful QueryInterface adds a reference on the port, and every path below must either
    // keep it or release it.
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IPortWaveCyclic, &found)) || found == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Every IPortWaveCyclic this PortCls hands out is its own port object.
    auto* port = static_cast<WaveCyclicPort*>(static_cast<IPortWaveCyclic*>(found));
    // The port must still have its miniport, must belong to this device object, and must not
    // already be registered.
    if (port->miniport == nullptr || port->device != deviceObject || port->registered) {
        port->Release();
        return STATUS_INVALID_PARAMETER;
    }
    // A port that is not registered lets go of its miniport, so the two do not keep each other alive.
    auto refuse = [port](NTSTATUS status) {
        PMINIPORTWAVECYCLIC miniport = port->miniport;
        port->miniport = nullptr;
        port->descriptor = nullptr;
        if (miniport != nullptr) miniport->Release();
        port->Release();
        return status;
    };
    // A name already in use, compared case-insensitively, is a collision; the reference
    // FindSubdevice added is returned at once.
    if (WaveCyclicPort* same = cvkernel::FindSubdevice(*context, name, chars); same != nullptr) {
        same->Release();
        return refuse(STATUS_OBJECT_NAME_COLLISION);
    }
    if (context->subdeviceCount >= context->maxObjects) return refuse(STATUS_INSUFFICIENT_RESOURCES);
    // Copies the terminating NUL as well (i runs up to chars), because SameName depends on it.
    for (ULONG i = 0; i <= chars; ++i) port->name[i] = name[i];

    // The length excludes the NUL and the maximum includes it. For the name "Wave", Length is 8
    // and MaximumLength is 10.
    UNICODE_STRING reference{static_cast<USHORT>(chars * sizeof(WCHAR)), static_cast<USHORT>((chars + 1) * sizeof(WCHAR)),
                             port->name};
    const GUID* categories[cvkernel::kMaxFilterInterfaces] = {};
    const ULONG count = cvkernel::subdevice_detail::FilterCategories(*port->descriptor, categories);
    NTSTATUS status = STATUS_SUCCESS;
    // Each category gets one interface; the link is stored before it is enabled, so DropLinks can
    // undo it even when enabling fails.
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        UNICODE_STRING link{};
        status = IoRegisterDeviceInterface(context->physicalDevice, categories[i], &reference, &link);
        if (!NT_SUCCESS(status)) break;
        port->links[port->linkCount++] = link;
        status = IoSetDeviceInterfaceState(&link, TRUE);
        // An interface that was already enabled counts as success.
        if (status == STATUS_OBJECT_NAME_EXISTS) status = STATUS_SUCCESS;
    }
    // On failure, every link registered so far is disabled and freed before the port is refused.
    if (!NT_SUCCESS(status)) {
        cvkernel::subdevice_detail::DropLinks(*port);
        return refuse(status);
    }
    // The port is marked registered before it is published in the list that FindSubdevice and
    // PcUnregisterSubdevice search.
    port->registered = TRUE;
    KIRQL old = 0;
    KeAcquireSpinLock(&context->subdeviceLock, &old);
    InsertTailList(&context->subdevices, &port->subdeviceEntry);
    ++context->subdeviceCount;
    KeReleaseSpinLock(&context->subdeviceLock, old);
    return STATUS_SUCCESS;  // the QueryInterface reference stays with the registration
}

NTSTATUS PcUnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) {
    cvkernel::Kernel& kernel = cvkernel::Kernel::current();
    if (!cvkernel::CheckLevel(kernel, PASSIVE_LEVEL, "PcUnregisterSubdevice")) return STATUS_INVALID_PARAMETER;
    PortClsDevice* context = cvkernel::PortClsDeviceOf(deviceObject);
    if (context == nullptr || unknown == nullptr) return STATUS_INVALID_PARAMETER;
    WaveCyclicPort* port = nullptr;
    KIRQL old = 0;
    KeAcquireSpinLock(&context->subdeviceLock, &old);
    for (PLIST_ENTRY entry = context->subdevices.Flink; entry != &context->subdevices; entry = entry->Flink) {
        auto* candidate = CONTAINING_RECORD(entry, WaveCyclicPort, subdeviceEntry);
        // The caller may pass either the port's Unknown() or its IPortWaveCyclic pointer.
        if (candidate->Unknown() == unknown || static_cast<IPortWaveCyclic*>(candidate) == unknown) {
            RemoveEntryList(entry);
            // The entry is reset to point at itself, so the port no longer links into the
            // adapter's list.
            InitializeListHead(entry);
            --context->subdeviceCount;
            port = candidate;
            break;
        }
    }
    KeReleaseSpinLock(&context->subdeviceLock, old);
    if (port == nullptr) return STATUS_NOT_FOUND;
    // Retire runs outside the spin lock for the same reason as in ReleaseSubdevices.
    cvkernel::subdevice_detail::Retire(*port);
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject) {
    PortClsDevice* context = cvkernel::PortClsDeviceOf(static_cast<PDEVICE_OBJECT>(deviceObject));
    if (context == nullptr || unknown == nullptr) return STATUS_INVALID_PARAMETER;
    PVOID found = nullptr;
    const NTSTATUS status = unknown->QueryInterface(IID_IAdapterPowerManagement, &found);
    if (!NT_SUCCESS(status) || found == nullptr) return STATUS_INVALID_PARAMETER;
    // A new registration replaces the old one; the QueryInterface reference is kept until the next
    // registration or until ReleaseSubdevices.
    if (context->power != nullptr) context->power->Release();
    context->power = static_cast<IAdapterPowerManagement*>(found);
    return STATUS_SUCCESS;
}

IAdapterPowerManagement* PcGetAdapterPowerManagement(PDEVICE_OBJECT deviceObject) {
    PortClsDevice* context = cvkernel::PortClsDeviceOf(deviceObject);
    if (context == nullptr || context->power == nullptr) return nullptr;
    // The returned pointer carries its own reference, which the caller must release.
    context->power->AddRef();
    return context->power;
}
