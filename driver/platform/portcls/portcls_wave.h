// The wave-cyclic side of the port class driver as a miniport sees it: the port and miniport interfaces, the
// stream, the DMA channel, service sinks and groups, port events, adapter power management, the filter
// descriptor records (pins, nodes, connections, automation tables) and the calls that make ports and register
// them as kernel-streaming filters.
//
// A registered filter is a device interface of the adapter device (KSCATEGORY_AUDIO, plus KSCATEGORY_RENDER
// for a filter with a streaming pin that takes data in, KSCATEGORY_CAPTURE for one with a streaming pin that
// gives data out) whose reference string is the subdevice name. Opening it makes a filter file; property
// requests on it (ks.h) are answered from the descriptor, the miniport's DataRangeIntersection and the
// descriptor's automation table; a pin created on it calls the miniport's NewStream (ks_filter.h has the
// request side, ks_client.h the calls an in-process audio stack makes).
#pragma once

#include "driver/platform/io/io_objects.h"
#include "driver/platform/mm/dma.h"
#include "driver/platform/mm/pool.h"
#include "driver/platform/portcls/ks.h"
#include "driver/platform/portcls/portcls.h"

// --- identifiers ---
// {B4C90A2A-5791-11D0-86F9-00A0C911B544}
constexpr GUID CLSID_PortWaveCyclic = {0xB4C90A2A, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A25-5791-11D0-86F9-00A0C911B544}
constexpr GUID IID_IPort = {0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A24-5791-11D0-86F9-00A0C911B544}
constexpr GUID IID_IMiniport = {0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A26-5791-11D0-86F9-00A0C911B544}
constexpr GUID IID_IPortWaveCyclic = {0xB4C90A26, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A27-5791-11D0-86F9-00A0C911B544}
constexpr GUID IID_IMiniportWaveCyclic = {
    0xB4C90A27, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A28-5791-11D0-86F9-00A0C911B544}
constexpr GUID IID_IMiniportWaveCyclicStream = {
    0xB4C90A28, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {22C6AC61-851B-11D0-9A7F-00AA0038ACFE}
constexpr GUID IID_IDmaChannel = {0x22C6AC61, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
// {22C6AC64-851B-11D0-9A7F-00AA0038ACFE}
constexpr GUID IID_IServiceSink = {0x22C6AC64, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
// {22C6AC65-851B-11D0-9A7F-00AA0038ACFE}
constexpr GUID IID_IServiceGroup = {0x22C6AC65, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
// {A80F29C4-5498-11D2-95D9-00C04FB925D3}
constexpr GUID IID_IPortEvents = {0xA80F29C4, 0x5498, 0x11D2, {0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// {793417D0-35FE-11D1-AD08-00A0C90AB1B0}
constexpr GUID IID_IAdapterPowerManagement = {
    0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};
// {3DD648B8-969F-11D1-95A9-00C04FB925D3}
constexpr GUID IID_IPowerNotify = {0x3DD648B8, 0x969F, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

// --- power ---
enum DEVICE_POWER_STATE : ULONG {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5,
};
union POWER_STATE {
    ULONG SystemState;
    DEVICE_POWER_STATE DeviceState;
};
struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG Flags;
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[7];
    ULONG SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;

// --- service sinks and groups ---
class IServiceSink : public IUnknown {
public:
    // Called at DISPATCH_LEVEL when the group the sink belongs to is serviced.
    virtual void RequestService() = 0;

protected:
    ~IServiceSink() = default;
};
using PSERVICESINK = IServiceSink*;

class IServiceGroup : public IServiceSink {
public:
    // The member is referenced while it belongs to the group.
    virtual NTSTATUS AddMember(PSERVICESINK sink) = 0;
    virtual void RemoveMember(PSERVICESINK sink) = 0;
    virtual void SupportDelayedService() = 0;
    virtual void RequestDelayedService(ULONGLONG timeoutIn100ns) = 0;
    virtual void CancelDelayedService() = 0;

protected:
    ~IServiceGroup() = default;
};
using PSERVICEGROUP = IServiceGroup*;

// --- DMA channel ---
class IDmaChannel : public IUnknown {
public:
    // A common buffer of `bufferSize` bytes (at most the channel's maximum length); `physicalAddressConstraint`
    // may be null. The buffer is shared memory the machine can hand a client process (ks_client.h).
    virtual NTSTATUS AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS physicalAddressConstraint) = 0;
    virtual void FreeBuffer() = 0;
    virtual ULONG TransferCount() = 0;
    virtual ULONG MaximumBufferSize() = 0;
    virtual ULONG AllocatedBufferSize() = 0;
    // The usable size, at most the allocated size.
    virtual ULONG BufferSize() = 0;
    virtual void SetBufferSize(ULONG bufferSize) = 0;
    // The buffer's kernel address (null before AllocateBuffer).
    virtual PVOID SystemAddress() = 0;
    virtual PHYSICAL_ADDRESS PhysicalAddress() = 0;
    virtual PDMA_ADAPTER GetAdapterObject() = 0;

protected:
    ~IDmaChannel() = default;
};
using PDMACHANNEL = IDmaChannel*;

// --- ports ---
class IPort : public IUnknown {
public:
    // Binds the miniport (which gets its own Init with the port) to the port for `deviceObject`.
    virtual NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                          PRESOURCELIST resourceList) = 0;

protected:
    ~IPort() = default;
};
using PPORT = IPort*;

class IPortWaveCyclic : public IPort {
public:
    // The miniport's stream moved data: the group's members are serviced (DISPATCH_LEVEL or below).
    virtual void Notify(PSERVICEGROUP serviceGroup) = 0;
    // A bus-master DMA channel for buffers of at most `maximumLength` bytes.
    virtual NTSTATUS NewMasterDmaChannel(PDMACHANNEL* dmaChannel, PUNKNOWN outerUnknown, PRESOURCELIST resourceList,
                                         ULONG maximumLength, BOOLEAN dma32BitAddresses, BOOLEAN dma64BitAddresses,
                                         DMA_WIDTH dmaWidth, DMA_SPEED dmaSpeed) = 0;

protected:
    ~IPortWaveCyclic() = default;
};
using PPORTWAVECYCLIC = IPortWaveCyclic*;

// The port's events interface; this port raises no KS events, so its methods do nothing.
class IPortEvents : public IUnknown {
public:
    virtual void AddEventToEventList(PVOID eventEntry) = 0;
    virtual void GenerateEventList(const GUID* set, ULONG eventId, BOOLEAN pinEvent, ULONG pinId, BOOLEAN nodeEvent,
                                   ULONG nodeId) = 0;

protected:
    ~IPortEvents() = default;
};
using PPORTEVENTS = IPortEvents*;

// --- descriptors ---
struct PCPROPERTY_REQUEST;
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PCPROPERTY_REQUEST* propertyRequest);

constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;

struct PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;  // the verbs the handler answers
    PCPFNPROPERTY_HANDLER Handler;
};
struct PCMETHOD_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PVOID Handler;
};
struct PCEVENT_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PVOID Handler;
};
struct PCAUTOMATION_TABLE {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
};

// A property request as a handler receives it. `Instance` is what followed the KSPROPERTY in the request (a
// KSP_PIN's pin id for pin properties); `ValueSize` is the value buffer's length on entry and the bytes the
// handler returns (or needs, with STATUS_BUFFER_OVERFLOW) on exit.
struct PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;  // the miniport
    PUNKNOWN MinorTarget;  // the stream, for a pin's request; null on the filter
    ULONG Node;            // ULONG(-1): the filter itself
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;  // KSPROPERTY_TYPE_xxx
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

struct KSPIN_DESCRIPTOR {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    ULONGLONG Reserved;
};

struct PCPIN_DESCRIPTOR {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
};

struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
};

// PCFILTER_NODE in a connection: the filter's own pin rather than a node's.
constexpr ULONG PCFILTER_NODE = 0xFFFFFFFF;
struct PCCONNECTION_DESCRIPTOR {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};

struct PCFILTER_DESCRIPTOR {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;

// --- miniports ---
class IMiniport : public IUnknown {
public:
    virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) = 0;
    // The format the miniport proposes for a client range against one of the pin's own ranges. With an output
    // buffer too small it reports the length it needs in `resultantFormatLength`.
    virtual NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE clientDataRange, PKSDATARANGE myDataRange,
                                           ULONG outputBufferLength, PVOID resultantFormat,
                                           PULONG resultantFormatLength) = 0;

protected:
    ~IMiniport() = default;
};

class IMiniportWaveCyclicStream : public IUnknown {
public:
    virtual NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) = 0;
    virtual ULONG SetNotificationFreq(ULONG interval, PULONG framingSize) = 0;
    virtual NTSTATUS SetState(KSSTATE state) = 0;
    virtual NTSTATUS GetPosition(PULONG position) = 0;
    virtual NTSTATUS NormalizePhysicalPosition(LONGLONG* physicalPosition) = 0;
    virtual void Silence(PVOID buffer, ULONG byteCount) = 0;

protected:
    ~IMiniportWaveCyclicStream() = default;
};
using PMINIPORTWAVECYCLICSTREAM = IMiniportWaveCyclicStream*;

class IMiniportWaveCyclic : public IMiniport {
public:
    virtual NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVECYCLIC port) = 0;
    virtual NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                               ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                               PSERVICEGROUP* serviceGroup) = 0;

protected:
    ~IMiniportWaveCyclic() = default;
};
using PMINIPORTWAVECYCLIC = IMiniportWaveCyclic*;

class IPowerNotify : public IUnknown {
public:
    virtual void PowerChangeNotify(POWER_STATE powerState) = 0;

protected:
    ~IPowerNotify() = default;
};

class IAdapterPowerManagement : public IUnknown {
public:
    virtual void PowerChangeState(POWER_STATE newState) = 0;
    virtual NTSTATUS QueryPowerChangeState(POWER_STATE newStateQuery) = 0;
    virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES powerDeviceCaps) = 0;

protected:
    ~IAdapterPowerManagement() = default;
};

// --- calls (PASSIVE_LEVEL) ---
// A new port of the class (CLSID_PortWaveCyclic only; anything else STATUS_INVALID_PARAMETER), referenced.
NTSTATUS PcNewPort(PPORT* port, REFCLSID classId);
// A new service group, referenced; `outerUnknown` must be null.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* serviceGroup, PUNKNOWN outerUnknown);
// Registers the initialised port `unknown` as the subdevice `name` of the adapter device: creates and enables
// its device interfaces (see the top of this file) with `name` as reference string. The port is referenced
// while registered. STATUS_OBJECT_NAME_COLLISION for a name already registered, STATUS_INSUFFICIENT_RESOURCES
// beyond the adapter's maximum number of subdevices, STATUS_INVALID_PARAMETER for a port not initialised. A port
// whose registration fails releases its miniport (which holds the port in turn).
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown);
// Takes the subdevice away: its interfaces are disabled, its open pins lose their streams (requests on them
// and on its filter files answer STATUS_DEVICE_REMOVED from then on), and the port lets go of its miniport.
// STATUS_NOT_FOUND when the port is not registered on the device.
NTSTATUS PcUnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown);
// The adapter's power management interface (IID_IAdapterPowerManagement of `unknown`), kept referenced until
// the adapter device is stopped or removed.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject);
// The adapter's power management interface as registered, referenced; null when none is.
IAdapterPowerManagement* PcGetAdapterPowerManagement(PDEVICE_OBJECT deviceObject);
