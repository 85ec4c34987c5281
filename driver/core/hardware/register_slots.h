// The card's registers as the driver addresses them: 33 slots, each a register of the window with a shadow of
// the last value written. A write stores the whole value in the shadow and writes the shadow out, so single
// bits of a control register are changed by editing the shadow. Slots 25-32 address the registers of slots
// 4-11 a second time, with shadows of their own.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

struct CardContext;

constexpr int kRegisterSlotCount = 33;

// Slot ids of the registers the driver core uses (offsets in the register window).
enum RegisterSlotId : int {
    kSlotDmaAddress = 0,   // 0x04 write: bus address of the DMA common buffer (low 32 bits)
    kSlotRecordEnable = 1, // 0x08
    kSlotPlayEnable = 2,   // 0x0C
    kSlotBlockSize = 3,    // 0x10 write: DMA block size in units of 16 samples
    kSlotClockMode = 4,    // 0x80
    kSlotControl = 5,      // 0x84 write: bit 0 run, bit 1 DMA enable
    kSlotGenerator = 6,    // 0x88
    kSlotRateBand = 7,     // 0x8C
    kSlotClockSelect = 8,  // 0x90 write: clock selection flags
    kSlotSerialPort = 9,   // 0x94 write: serial control port
    kSlotAnalogRanges = 10,// 0x98
    kSlotFirmwarePort = 11,// 0x9C
    kSlotWordClock = 12,   // 0xA0 write: bit 0 word-clock termination
    kSlotFrequencyInput = 13, // 0xA4 write: input of the frequency counter
    kSlotAesMasks = 14,    // 0xA8
    kSlotModeFlags = 15,   // 0xAC write: bit 1 hardware started, bit 3 DMA loopback
    kSlotLevelIndex = 19,  // 0xBC write: index of the mixer level word
    kSlotTdmClaim = 20,    // 0xC0 write: TDM channel claim mask
    kSlotBusFlags = 21,    // 0xC4 write: bits 0-1 engine, bit 2 SyncBus master
    kSlotPeriodInput = 22, // 0xC8 write: input of the period counter
    kSlotStatus = 24,      // 0x00 read: status and interrupt cause
    kSlotFrequencyCount = 27, // 0x88 read: frequency counter (low 16 bits)
    kSlotLevelData = 29,   // 0x90 read: mixer level word selected at 0xBC
    kSlotPeriodCount = 30, // 0x94 read: period counter (low 16 bits), bit 16 a new reading
    kSlotBusState = 32,    // 0x9C read: bit 0 the SyncBus state
};

// Bits of the status register (slot 24).
constexpr ULONG kStatusEventFlags = 0x0000000F;
constexpr ULONG kStatusDmaStarted = 1u << 4;
constexpr ULONG kStatusBlock = 1u << 11;
constexpr ULONG kStatusHalf = 1u << 12;
constexpr ULONG kStatusEvent13 = 1u << 13;
constexpr ULONG kStatusStart = 1u << 14;

// Bits of the control register (slot 5) and the mode flags (slot 15).
constexpr ULONG kControlRun = 1u << 0;
constexpr ULONG kControlDmaEnable = 1u << 1;
constexpr ULONG kControlAesConverterHeld = 1u << 12;  // read: set, the AES input's converter stays off at start
constexpr ULONG kModeHardwareStarted = 1u << 1;
constexpr ULONG kModeDmaLoopback = 1u << 3;

struct RegisterSlotTableRow {
    ULONG id;
    ULONG window;  // always 0: the card has one register window
    ULONG offset;  // bytes from the window's start
};

struct RegisterSlot {
    ULONG id;
    volatile ULONG* address;
    ULONG shadow;
};

// The constant table, filled by BuildRegisterSlotTable (driver entry).
extern RegisterSlotTableRow RegisterSlotTable[kRegisterSlotCount];
void BuildRegisterSlotTable();

// Points every slot of the card at its register inside `window`; all shadows 0.
void BuildRegisterSlots(CardContext& context, PVOID window);

// Stores `value` in the slot's shadow and writes the shadow to the register.
void WriteRegisterSlot(CardContext& context, int id, ULONG value);
// Edits the shadow and writes it out.
void SetRegisterSlotBits(CardContext& context, int id, ULONG bits);
void ClearRegisterSlotBits(CardContext& context, int id, ULONG bits);
ULONG RegisterSlotShadow(const CardContext& context, int id);
// Reads the register itself (the shadow is not touched).
ULONG ReadRegisterSlot(const CardContext& context, int id);

}  // namespace corvelmk
