// The driver's own devices: the Sys and Asio control devices and one control device per card, each named with a
// prefix and the first free three-digit index and reachable through a link under "\DosDevices\". Every device
// the driver owns (these and the PortCls adapter devices) carries a 608-byte extension whose first 512 bytes are
// PortCls' part; the ControlDeviceDescriptor follows it and tells the request router what the device is.
#pragma once

#include "driver/core/context/driver_globals.h"
#include "driver/platform/wdm.h"

namespace corvelmk {

struct ControlDeviceDescriptor;

constexpr LONG kDeviceTypeSys = 0xC210;
constexpr LONG kDeviceTypeCard = 0xC211;  // the card control device and the card's adapter device
constexpr LONG kDeviceTypeAsio = 0xC216;
// Requests for an own device of a type in this range go to the device's own dispatch.
constexpr LONG kOwnDeviceTypeFirst = 0xC210;
constexpr LONG kOwnDeviceTypeLast = 0xC217;

// Device names end in three decimal digits, 000-999.
constexpr int kDeviceNameIndexLimit = 1000;

constexpr ULONG kTagLinkName = PoolTag("PLNK");
constexpr ULONG kTagRemoveLock = PoolTag("PRML");

inline constexpr WCHAR kSysDevicePrefix[] = u"\\Device\\corvelmkSys";
inline constexpr WCHAR kAsioDevicePrefix[] = u"\\Device\\corvelmkAsio";
inline constexpr WCHAR kCardDevicePrefix[] = u"\\Device\\corvelmkCrd";

constexpr LONG kLockBefore = 0;
constexpr LONG kLockAfter = 1;

// Called with kLockBefore before and kLockAfter after a request is dispatched. A failure before the request
// ends the request with that status, undispatched.
using ControlLockRoutine = NTSTATUS (*)(ControlDeviceDescriptor& descriptor, LONG phase);
// The device's request handler. It does not complete the request: the router does, unless the handler answers
// STATUS_PENDING (then the handler owns the request).
using ControlDispatchRoutine = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, ControlDeviceDescriptor& descriptor);

struct ControlDeviceDescriptor {
    LONG ownDevice;   // 1 on a control device the driver created; 0 on the PortCls adapter device
    LONG deviceType;  // kDeviceTypeSys, kDeviceTypeCard, kDeviceTypeAsio
    LONG nameIndex;   // the three-digit index of the device name
    LONG cardSlot;    // adapter device: the card's slot 0-7 (set by the start routine)
    PCWSTR namePrefix;     // "\Device\corvelmk..."; empty on the adapter device
    UNICODE_STRING linkName;  // "\DosDevices\corvelmk...NNN", owned (buffer tag kTagLinkName)
    PIO_DPC_ROUTINE dpcRoutine;
    ControlLockRoutine lockRoutine;
    ControlDispatchRoutine dispatchRoutine;
    PVOID owner;         // DriverGlobals, the CardContext (card control device) or the CardInstance (adapter)
    CardInstance* card;  // card devices only
    // Held by every request while it is dispatched. A card's teardown removes the locks of both card devices
    // and waits for the requests inside before it frees anything; later requests find the lock removed.
    IO_REMOVE_LOCK removeLock;
};

static_assert(sizeof(ControlDeviceDescriptor) <= kDeviceExtensionSize - kPortClsExtensionPart,
              "the descriptor must fit behind PortCls' part of the device extension");

// The descriptor in the extension of one of the driver's devices (control device or adapter device).
ControlDeviceDescriptor* DescriptorOf(PDEVICE_OBJECT device);

// Creates a control device named `templ.namePrefix` + the first three-digit index whose name is free, with the
// descriptor `templ` (own-device flag and name index filled in, remove lock initialised) behind PortCls' part of
// its extension, and its "\DosDevices\" link. Buffered I/O; the device's DPC object is initialised with the
// descriptor's DPC routine when there is one. Returns the last creation failure when no index 000-999 works, or the link's failure.
NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver, const ControlDeviceDescriptor& templ, PDEVICE_OBJECT* device);
// Marks the card device's remove lock removed and waits until no request is inside its dispatch any more;
// requests from then on are answered without the card. PASSIVE_LEVEL; null is ignored.
void StopDeviceRequests(PDEVICE_OBJECT device);

// Deletes the link (freeing its name) and the device, and detaches the descriptor from its card and owner (a
// file still open sends its requests to no one). Null is ignored.
void DeleteControlDevice(PDEVICE_OBJECT device);

// Publishes a control device for user mode: under `keyPath` (absolute, kernel form), in the volatile subkey
// "Devices", the value "<prefix without \Device\><NNN>" = the device type (REG_DWORD).
NTSTATUS SaveDeviceName(PCUNICODE_STRING keyPath, const ControlDeviceDescriptor& descriptor);
// Deletes the volatile "Devices" subkey of `keyPath`; success when there is none.
NTSTATUS DeleteDevicesKey(PCUNICODE_STRING keyPath);

// "corvelmkAsio000": the prefix without "\Device\" and the three-digit index, terminated. STATUS_BUFFER_TOO_SMALL
// when it does not fit into `capacity` characters.
NTSTATUS FormatDeviceLeafName(PCWSTR prefix, LONG index, PWCHAR buffer, ULONG capacity);

}  // namespace corvelmk
