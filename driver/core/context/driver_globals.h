// The driver-wide record: one instance from non-paged pool (tag "PDRV"), zero-filled at entry, freed at unload.
#pragma once

#include "driver/core/hardware/board_identity.h"
#include "driver/platform/wdm.h"

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;

namespace corvelmk {

struct CardInstance;

constexpr int kMaxCards = 8;
constexpr ULONG kDeviceExtensionSize = 608;
constexpr ULONG kPortClsExtensionPart = 512;  // the descriptor follows PortCls' part of the extension
constexpr ULONG kMaxPortClsObjects = 8;
constexpr USHORT kKeyPathCapacityChars = 255;

constexpr ULONG kTagDriverGlobals = PoolTag("PDRV");
constexpr ULONG kTagCardInstance = PoolTag("PCI ");

// Start-up report of one slot, copied into the slot's volatile "State" key.
struct CardInitRecord {
    LONG CardId;     // card number, -1 until known
    LONG InitStage;  // +1 per completed step
    LONG InitMajor;  // NTSTATUS of the last step
    LONG InitMinor;  // the card's own result code of the last step
    PCWSTR InitMsg;  // constant text, never freed
};

// State of the driver-wide periodic timer (one timer serves every running card).
struct TimerState {
    LONG dpcRunning;  // set while a timer DPC runs
    LONG overruns;    // ticks that found the previous tick still running
    LONG droppedWork; // fifth ticks whose periodic work item could not be had (no pool memory, worker stopping)
    LONG listLock;    // spin lock word over the timer card list
};

struct DriverGlobals {
    ULONG osMajor, osMinor, osBuild;
    UNICODE_STRING parametersKeyPath;  // service path + "\parameters", capacity kKeyPathCapacityChars
    DRIVER_OBJECT* driverObject;
    DEVICE_OBJECT* sysDevice;
    DEVICE_OBJECT* asioDevice;
    ULONG minMappingSize;  // "WDMA_MINMAPPINGSIZE"
    KMUTEX configMutex;    // every control request with a lock routine, and all configuration changes
    KMUTEX cardStartMutex; // held for the whole of one card's start routine
    CardInstance* cardList;  // sorted by card number
    CardInitRecord initRecords[kMaxCards];
    DEVICE_OBJECT* pnpDevices[kMaxCards];  // physical device object of each slot; null = free
    DEVICE_OBJECT* stackTops[kMaxCards];   // referenced top of each slot's device stack
    UNICODE_STRING interfaceLinks[kMaxCards];
    KDPC timerDpc;
    KTIMER timer;
    ULONG timerIntervalUs;  // "IRQ_TIMERINTERVAL"
    TimerState timerState;
    LONG timerUsers;        // cards whose periodic service runs
    LIST_ENTRY timerCards;  // cards served by the periodic timer (TimerListEntry of each CardContext)
};

// The one driver-wide record (null before entry and after unload).
extern DriverGlobals* g_driver;

}  // namespace corvelmk
