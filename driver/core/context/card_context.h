// The hardware-independent model of one card (one block from non-paged pool, tag "UNI1", zero-filled): what the
// hardware start, the interrupt path, the periodic timer and the worker work on. Built by InitOsIndependent,
// destroyed by DestroyCardContext; the contexts of all cards are chained in card order.
#pragma once

#include "driver/core/hardware/board_identity.h"
#include "driver/core/audio_model/channel_groups.h"
#include "driver/core/audio_model/clock_sources.h"
#include "driver/core/audio_model/dma_engine.h"
#include "driver/core/audio_model/mixer_model.h"
#include "shared/latency_histogram.h"
#include "driver/core/audio_model/slot_map.h"
#include "driver/core/audio_model/sync_group.h"
#include "driver/core/hardware/register_slots.h"
#include "driver/core/service/worker.h"
#include "driver/platform/wdm.h"
#include "driver/core/service/user_notices.h"
#include "shared/config_block.h"

namespace corvelmk {

struct CardInstance;

constexpr ULONG kTagCardContext = PoolTag("UNI1");
constexpr ULONG kTagHardwareLock = PoolTag("UNIH");

// The DMA common buffer: 64 units of 16 KiB.
constexpr ULONG kDmaBufferUnits = 64;
constexpr ULONG kDmaBufferUnitBytes = 16384;
constexpr ULONG kDmaBufferBytes = kDmaBufferUnits * kDmaBufferUnitBytes;
constexpr ULONG kDmaSizeUnit = 64;

// The block sizes that low-latency clients may choose: 32, 48, ... 2048 frames.
constexpr int kBlockSizeEntries = 127;
constexpr ULONG kBlockSizeFirst = 32;
constexpr ULONG kBlockSizeStep = 16;

constexpr int kClockSources = kClockSourceCount;
constexpr LONG kNoClockSource = -1;
constexpr LONG kInternalClockSource = 0;

constexpr int kLevelWords = 64;

// The card's hardware spin lock: a lock word in non-paged memory with the level its holder came from. Serialises
// the serial control port (passive callers and the block DPC) and the block DPC's work on the engine.
struct HardwareLock {
    KSPIN_LOCK lock;
    KIRQL savedIrql;
};

// Which status bits mean what for the interrupt routine.
struct InterruptMasks {
    ULONG cardBits;     // 0x4800: the interrupt is the card's
    ULONG blockBit;     // 0x800
    ULONG halfBit;      // 0x1000
    ULONG startBit;     // 0x4000
    ULONG counted[5];   // 0x1, 0x2, 0x4, 0x8, 0x2000: event bits counted one by one
};

// Order of the event counters: status bits 0, 1, 2, 3, 13.
constexpr int kEventCounters = 5;

struct InterruptCounters {
    volatile LONG interrupts;      // every interrupt that belongs to the card
    LONG events[kEventCounters];
    volatile LONG started;         // set by the start interrupt, cleared by DMA stop
    ULONG expectedHalf;            // last seen status bit 12 (0 or 0x1000)
    volatile LONG pendingBlocks;   // signalled by the interrupt routine, not yet processed by the DPC
    LONG currentHalf;              // 0 or 1, toggled per processed block
    LONG blockInterrupts;          // block interrupts after the start interrupt
    LONG missed;                   // block interrupts that repeated a half while a block was pending
    LONG halfOffset;               // +16 per block with a new half
    volatile LONGLONG firstPendingNs;  // when the oldest block the DPC has not yet taken was signalled; 0: none
};

struct DpcCounters {
    volatile LONG running;  // DPC runs in progress
    LONG reentries;
    LONG processedBlocks;
    ULONGLONG missedBlocks;  // signalled blocks a run dropped unprocessed (more than two pending)
    cvwire::LatencyHistogram interruptToDpc;  // from the oldest pending block's interrupt to the run that takes it
};

struct PollState {
    LONG runs;         // periodic work runs
    LONG source;       // clock source being polled
    LONG phase;        // 0: start a measurement; 1: poll it
    LONG syncBusRuns;  // SyncBus watch runs (every second run)
    LONG levelReads;   // level word reads (every fourth run)
};

// The clock settings the card's configuration last applied, and the state of the SyncBus watch.
struct ClockState {
    ULONG clockMode;
    ULONG restrictedMinimum;
    ULONG restrictedMaximum;
    ULONG defaultRate;
    LONG keepLastRate;
    LONG syncBusMaster;
    ULONG syncBusClock;
    LONG busReading;       // the inverted bus flag of the last watch
    LONG busReadingCount;  // watches in a row that read it
    LONG busApplied;       // the value last applied to the mixer's bus channels
    LONG busCounter;       // watches the SyncBus ran over the TDM bus; cleared when the SyncBus is selected
};

struct CardContext {
    LONG cardNumber;
    CardInstance* card;
    const BoardIdentity* identity;
    ULONG interruptVector;
    PVOID registerWindow;
    RegisterSlot slots[kRegisterSlotCount];
    HardwareLock* hardwareLock;
    KMUTEX mixerMutex;
    struct MixerTable* mixer;  // the mixer parameter values and coefficients (SetUpMixerTable)
    MixerEngine mixerEngine;   // what the card's on-board mixer holds (driver/audio/mixer)
    MeterData meters;
    Worker worker;

    // Settings: the stored block of this card and the working copy applied to the card.
    cvwire::ConfigBlock* storedBlock;
    cvwire::ConfigBlock workingBlock;
    LONG acceptAnyRevId;
    LONG dmaLoopback;
    ULONG contextWord;  // block word 0x190
    ULONG dmaNumBlocks; // block size value as configured ("DmaNumBlocks")

    // Hardware state.
    LONG stateCode;        // the card result code (InitMinor)
    LONG hardwareGood;     // the hardware start found the card good
    LONG hardwareStarted;  // StartCard brought the hardware up
    LONG audioRegistered;  // the audio subdevices are registered
    LONG dmaStartCount;    // changed only under the configuration mutex
    LONG openPairs;        // channel pairs open by streams and low-latency clients: the card's busy count
    ULONG blockSizeTable[kBlockSizeEntries];
    ULONG tdmClaimMask;
    LONG periodCounter;    // buffer bookkeeping, reset after the first service
    ULONG dmaSizeUnit;

    // DMA common buffer (1 MiB).
    ULONGLONG dmaLogicalAddress;
    PVOID dmaVirtualAddress;
    ULONG dmaLength;

    // Interrupt path.
    InterruptMasks masks;
    InterruptCounters irq;
    DpcCounters dpc;
    volatile LONG suspendCount;  // > 0 while the periodic service is suspended
    LONG tickCount;
    PollState poll;
    ClockState clock;
    UserNotices notices;
    ULONG levelWords[kLevelWords];
    LIST_ENTRY timerListEntry;  // on DriverGlobals::timerCards while the card is timer-listed

    // The audio model: clock sources with the measurement routines installed for them, the SyncGroup, the DMA
    // engine, the four groups with their pairs and the slot map of the pairs' DMA channel areas.
    ClockPollKind clockPoll[kClockSourceCount];
    ClockSource* clockSources[kClockSourceCount];
    SyncGroup* syncGroup;
    DmaEngine* dmaEngine;
    ChannelGroup groups[kChannelGroups];
    SlotMap* slotMap;

    // DMA buffers handed out to callers, listed until they free them (dma_buffer_requests.h).
    LIST_ENTRY userBuffers;
    KMUTEX userBufferMutex;
    ULONGLONG userBufferSerial;

    CardContext* previous;
    CardContext* next;
    LONG counted;
};

// Number of card contexts that exist (counted at the end of their construction).
LONG CardContextCount();

// The hardware lock: raises to DISPATCH_LEVEL (the level before is kept in the lock) and spins. FALSE, with
// nothing taken, when the context has no lock (its construction stopped before it).
BOOLEAN AcquireHardwareLock(CardContext& context);
void ReleaseHardwareLock(CardContext& context);

}  // namespace corvelmk
