// PortCls' wave-cyclic port and the pins of its filter (internal to portcls/): the port binds one miniport and
// its filter descriptor, is registered as a subdevice of an adapter device, and owns the pins created on its
// filter. Each pin holds the miniport's stream with its DMA channel and service group, and is a member of
// that group, so the stream's Notify reaches the pin's subscriber (ks_filter.h).
//
// Locks: the port's mutex (passive level) serialises pin creation, state changes, positions, closes and the
// unregistration; a pin's subscriber is read under the pin's spin lock at dispatch level.
#pragma once

#include "driver/platform/base/list.h"
#include "driver/platform/ke/sync.h"
#include "driver/platform/portcls/ks_filter.h"
#include "driver/platform/portcls/portcls_device.h"
#include "driver/platform/portcls/portcls_wave.h"

#include <atomic>

namespace cvkernel {

constexpr ULONG kWavePortTag = PoolTag("PcWp");
constexpr ULONG kKsPinTag = PoolTag("PcPn");
constexpr ULONG kKsFileTag = PoolTag("PcKf");
constexpr ULONG kServiceGroupTag = PoolTag("PcSg");
constexpr ULONG kDmaChannelTag = PoolTag("PcDc");

// A subdevice name of at most this many characters (the terminating zero not counted).
constexpr ULONG kMaxSubdeviceNameChars = 63;
constexpr ULONG kMaxFilterInterfaces = 3;
// Pins per filter the port keeps instance counts for.
constexpr ULONG kMaxFilterPins = 8;

class WaveCyclicPort;

class KsPin final : public IServiceSink {
public:
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override;
    // Calls the subscriber (DISPATCH_LEVEL, from the stream's Notify through the service group).
    void RequestService() override;

    WaveCyclicPort* port = nullptr;  // referenced
    ULONG pinId = 0;
    BOOLEAN capture = FALSE;
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dmaChannel = nullptr;
    PSERVICEGROUP serviceGroup = nullptr;
    PKSDATAFORMAT format = nullptr;  // pool copy of the format the pin was created with
    KSSTATE state = KSSTATE_STOP;
    BOOLEAN member = FALSE;  // in the service group
    LIST_ENTRY portEntry{};  // in the port's list of pins, under the port's mutex
    KSPIN_LOCK sinkLock = 0;
    KsPinNotify notify = nullptr;
    PVOID notifyContext = nullptr;

private:
    friend KsPin* NewKsPin();
    KsPin() = default;
    ~KsPin() = default;
    std::atomic<ULONG> references_{1};
};
// A pin with one reference; null when out of memory.
KsPin* NewKsPin();

class WaveCyclicPort final : public IPortWaveCyclic, public IPortEvents {
public:
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override;

    NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                  PRESOURCELIST resourceList) override;
    void Notify(PSERVICEGROUP serviceGroup) override;
    NTSTATUS NewMasterDmaChannel(PDMACHANNEL* dmaChannel, PUNKNOWN outerUnknown, PRESOURCELIST resourceList,
                                 ULONG maximumLength, BOOLEAN dma32BitAddresses, BOOLEAN dma64BitAddresses,
                                 DMA_WIDTH dmaWidth, DMA_SPEED dmaSpeed) override;
    void AddEventToEventList(PVOID) override {}
    void GenerateEventList(const GUID*, ULONG, BOOLEAN, ULONG, BOOLEAN, ULONG) override {}

    IUnknown* Unknown() { return static_cast<IPortWaveCyclic*>(this); }

    // Set by Init.
    PDEVICE_OBJECT device = nullptr;
    PMINIPORTWAVECYCLIC miniport = nullptr;  // referenced until the port is unregistered or goes
    const PCFILTER_DESCRIPTOR* descriptor = nullptr;
    // Set by the registration.
    LIST_ENTRY subdeviceEntry{};
    BOOLEAN registered = FALSE;
    BOOLEAN removed = FALSE;  // unregistered: its files answer STATUS_DEVICE_REMOVED
    WCHAR name[kMaxSubdeviceNameChars + 1] = {};
    UNICODE_STRING links[kMaxFilterInterfaces] = {};
    ULONG linkCount = 0;
    // Pins and instance counts, under the mutex.
    KMUTEX mutex{};
    LIST_ENTRY pins{};
    ULONG instances[kMaxFilterPins] = {};

private:
    friend NTSTATUS(::PcNewPort)(PPORT* port, REFCLSID classId);
    WaveCyclicPort();
    ~WaveCyclicPort() = default;
    std::atomic<ULONG> references_{1};
};

// The port behind a registered subdevice name (compared without regard to case), referenced; null if none.
WaveCyclicPort* FindSubdevice(PortClsDevice& context, const WCHAR* name, ULONG nameChars);
// Under the port's mutex: the pin leaves the group and its stream goes (stopped first), so the miniport's pair
// is free again. The pin record stays for its file.
void DropPinStreamLocked(KsPin& pin);

}  // namespace cvkernel
