// The wave-cyclic port object and its pins' records.
#include "driver/platform/portcls/wave_port.h"

#include "driver/platform/io/io_internal.h"
#include "driver/platform/ke/kernel.h"

#include <new>

// Only the wave-cyclic class id is accepted; any other gives STATUS_INVALID_PARAMETER. `*port` is
// nulled first, so every failure after the null check leaves the caller holding null. The port is
// built in tagged non-paged pool with one reference, which passes to the caller.
NTSTATUS PcNewPort(PPORT* port, REFCLSID classId) {
    if (port == nullptr) return STATUS_INVALID_PARAMETER;
    *port = nullptr;
    if (!(classId == CLSID_PortWaveCyclic)) return STATUS_INVALID_PARAMETER;
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(cvkernel::WaveCyclicPort), cvkernel::kWavePortTag);
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *port = new (memory) cvkernel::WaveCyclicPort();
    return STATUS_SUCCESS;
}

namespace cvkernel {

// The mutex and both list heads need runtime set-up; each list starts empty, linked to itself.
WaveCyclicPort::WaveCyclicPort() {
    KeInitializeMutex(&mutex, 0);
    InitializeListHead(&pins);
    InitializeListHead(&subdeviceEntry);
}

// IPortWaveCyclic, IPort and IUnknown all return the same IPortWaveCyclic base pointer, while
// IPortEvents returns the other base of the same object. Each success adds a reference the caller
// must Release, and any other iid nulls `object`.
NTSTATUS WaveCyclicPort::QueryInterface(REFIID iid, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IPortWaveCyclic || iid == IID_IPort || iid == IID_IUnknown) {
        AddRef();
        *object = static_cast<IPortWaveCyclic*>(this);
        return STATUS_SUCCESS;
    }
    if (iid == IID_IPortEvents) {
        AddRef();
        *object = static_cast<IPortEvents*>(this);
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// On the last reference the port releases its miniport, runs its destructor and frees its own pool
// block. The count is returned from the local `left`, since `this` is gone by then.
ULONG WaveCyclicPort::Release() {
    const ULONG left = --references_;
    if (left == 0) {
        if (miniport != nullptr) miniport->Release();
        this->~WaveCyclicPort();
        ExFreePoolWithTag(this, kWavePortTag);
    }
    return left;
}

// Fails at any level but PASSIVE_LEVEL, and gives STATUS_INVALID_DEVICE_REQUEST on a port that
// already has a miniport. The reference from QueryInterface is kept only when the miniport's Init,
// GetDescription and the descriptor checks all pass; each failure releases it. The fields are set
// together at the end, so a failed Init leaves the port unbound.
NTSTATUS WaveCyclicPort::Init(PDEVICE_OBJECT deviceObject, PIRP, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                              PRESOURCELIST resourceList) {
    if (!CheckLevel(Kernel::current(), PASSIVE_LEVEL, "IPort::Init")) return STATUS_INVALID_PARAMETER;
    if (miniport != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (PortClsDeviceOf(deviceObject) == nullptr || unknownMiniport == nullptr) return STATUS_INVALID_PARAMETER;
    PVOID found = nullptr;
    NTSTATUS status = unknownMiniport->QueryInterface(IID_IMiniportWaveCyclic, &found);
    if (!NT_SUCCESS(status) || found == nullptr) return STATUS_INVALID_PARAMETER;
    auto* wave = static_cast<PMINIPORTWAVECYCLIC>(found);
    status = wave->Init(unknownAdapter, resourceList, this);
    if (!NT_SUCCESS(status)) {
        wave->Release();
        return status;
    }
    PPCFILTER_DESCRIPTOR filter = nullptr;
    status = wave->GetDescription(&filter);
    if (!NT_SUCCESS(status) || filter == nullptr) {
        wave->Release();
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    // instances[] counts at most kMaxFilterPins pins, so a PinCount of 9 fails and 8 passes. Any
    // pins at all need a Pins array.
    if (filter->PinCount > kMaxFilterPins || (filter->PinCount != 0 && filter->Pins == nullptr)) {
        wave->Release();
        return STATUS_INVALID_PARAMETER;
    }
    device = deviceObject;
    miniport = wave;
    descriptor = filter;
    return STATUS_SUCCESS;
}

// A null group is ignored; otherwise the group's RequestService is called.
void WaveCyclicPort::Notify(PSERVICEGROUP serviceGroup) {
    if (serviceGroup != nullptr) serviceGroup->RequestService();
}

// The record starts with one reference. The spin lock and the self-linked port entry are set here,
// after the default constructor has left them zero.
KsPin* NewKsPin() {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(KsPin), kKsPinTag);
    if (memory == nullptr) return nullptr;
    auto* pin = new (memory) KsPin();
    KeInitializeSpinLock(&pin->sinkLock);
    InitializeListHead(&pin->portEntry);
    return pin;
}

// A pin answers only IServiceSink and IUnknown, both with the IServiceSink pointer; any other iid
// nulls `object`.
NTSTATUS KsPin::QueryInterface(REFIID iid, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IServiceSink || iid == IID_IUnknown) {
        AddRef();
        *object = static_cast<IServiceSink*>(this);
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// On the last reference this frees the format copy, then destroys and frees the record. It
// releases the port only after that, reading `port` into `owner` first because the record is
// already freed, so the port outlives each of its pins.
ULONG KsPin::Release() {
    const ULONG left = --references_;
    if (left == 0) {
        if (format != nullptr) ExFreePoolWithTag(format, kKsPinTag);
        WaveCyclicPort* owner = port;
        this->~KsPin();
        ExFreePoolWithTag(this, kKsPinTag);
        if (owner != nullptr) owner->Release();
    }
    return left;
}

// The AtDpcLevel lock calls expect the caller to be at DISPATCH_LEVEL already. The lock keeps
// notify and its context from changing between the check and the call.
void KsPin::RequestService() {
    KeAcquireSpinLockAtDpcLevel(&sinkLock);
    if (notify != nullptr) notify(notifyContext);
    KeReleaseSpinLockFromDpcLevel(&sinkLock);
}

// Does nothing for a pin without a stream, so a second call is harmless.
void DropPinStreamLocked(KsPin& pin) {
    if (pin.stream == nullptr) return;
    // As a closing pin does: it walks down to stop, so the stream's pair is stopped before it is closed.
    while (pin.state != KSSTATE_STOP) {
        // Steps down one state at a time, for example RUN, PAUSE, ACQUIRE, STOP, using the
        // consecutive KSSTATE values with STOP lowest. SetState's result is ignored, so pin.state
        // falls even if a step fails.
        const auto lower = static_cast<KSSTATE>(pin.state - 1);
        pin.stream->SetState(lower);
        pin.state = lower;
    }
    // The pin leaves the group while pin.serviceGroup is still referenced, before the group is
    // released further down.
    if (pin.member) {
        pin.serviceGroup->RemoveMember(&pin);
        pin.member = FALSE;
    }
    pin.stream->Release();
    pin.stream = nullptr;
    if (pin.dmaChannel != nullptr) pin.dmaChannel->Release();
    pin.dmaChannel = nullptr;
    if (pin.serviceGroup != nullptr) pin.serviceGroup->Release();
    pin.serviceGroup = nullptr;
    // Only ids inside instances[] are counted, and a count never drops below zero.
    if (pin.pinId < kMaxFilterPins && pin.port->instances[pin.pinId] > 0) --pin.port->instances[pin.pinId];
    // Re-linking the entry to itself after removal makes a second RemoveEntryList on it harmless.
    RemoveEntryList(&pin.portEntry);
    InitializeListHead(&pin.portEntry);
}

}  // namespace cvkernel
