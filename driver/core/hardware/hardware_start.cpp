/*
 * Brings a card's hardware up and runs its DMA engine. StartCard releases stale TDM claims and
 * calls HardwareStart, which programs the DMA address, mode flags and buffer configuration,
 * refuses a card whose status shows event bits, then sets the clocks and runs each group's start
 * routine. StartDma and StopDma share dmaStartCount, so only the first start and the last stop
 * touch the control register. FirstService and ChangeBufferSizeForAllCards are both built on that
 * pair: the first counts interrupts after a start, the second stops every card and later restarts
 * each one to its former count.
 */
#include "driver/core/hardware/hardware_start.h"

#include "driver/core/context/card_instance.h"
#include "driver/audio/clock/clock_section.h"
#include "driver/audio/pairs/pump.h"
#include "driver/core/settings/tdm_claims.h"
#include "driver/core/entry/card_services.h"
#include "driver/core/settings/card_settings.h"
#include "driver/core/service/interrupt_service.h"
#include "driver/core/context/result_codes.h"

namespace corvelmk {
namespace {

// Tick increments and relative delays are both in 100 ns units, so 1 ms is 10000 of them.
constexpr ULONG kHundredNsPerMs = 10000;
constexpr ULONG kBusyWaitStepUs = 50;
// Register 0x10 counts in units of 16 samples and takes even values up to 0x1FE.
constexpr ULONG kBlockSizeMask = 0x1FE;

// Multiplies the tick difference by the tick length in 100 ns, then divides by 10000. With a
// 156250 increment, 3 ticks give 468750 / 10000 = 46 ms after truncation. Resolution is one tick,
// so a wait can overrun its limit by up to a tick.
ULONGLONG ElapsedMs(const LARGE_INTEGER& since) {
    LARGE_INTEGER now{};
    KeQueryTickCount(&now);
    return static_cast<ULONGLONG>(now.QuadPart - since.QuadPart) * KeQueryTimeIncrement() / kHundredNsPerMs;
}

// Busy-waits up to `ms` for the interrupt routine to see the start interrupt. Stalling lets the interrupt in
// (and moves virtual time); the tick count measures the wait.
bool WaitForStartInterrupt(CardContext& context, ULONG ms) {
    LARGE_INTEGER start{};
    KeQueryTickCount(&start);
    for (;;) {
        // The flag is checked before the clock, so a start interrupt that already came returns at
        // once.
        if (context.irq.started != 0) return true;
        // Checked again after the deadline, so an interrupt that lands during the last stall still
        // counts as success.
        if (ElapsedMs(start) >= ms) return context.irq.started != 0;
        KeStallExecutionProcessor(kBusyWaitStepUs);
    }
}

// Reads status bit 4 at waited = 0..200, with one DelayMs(1) between reads: 201 reads and about
// 200 ms before it gives up.
bool WaitForSpinUp(CardContext& context) {
    for (ULONG waited = 0;; ++waited) {
        if ((ReadRegisterSlot(context, kSlotStatus) & kStatusDmaStarted) != 0) return true;
        if (waited >= kDmaSpinUpPollMs) return false;
        DelayMs(1);
    }
}

// All groups are marked present before any start routine runs. The starts then go in array order
// and stop at the first failure, so that group and all later ones keep started unchanged. A group
// with no start routine is simply marked started. `result` is written only by a start routine, so
// the caller must set it beforehand.
void StartGroups(CardContext& context, int& result) {
    for (ChannelGroup& group : context.groups) {
        group.present = 1;
    }
    for (ChannelGroup& group : context.groups) {
        if (group.row != nullptr && group.row->start != nullptr) {
            result = group.row->start(context, group);
            if (result != kCardGood) return;
        }
        group.started = 1;
    }
}

}  // namespace

void DelayMs(ULONG ms) {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        LARGE_INTEGER interval{};
        // A negative interval means relative time: 7 ms becomes -70000.
        interval.QuadPart = -static_cast<LONGLONG>(ms) * kHundredNsPerMs;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        return;
    }
    // No sleeping at dispatch level: each read of the tick count up here lets time move on.
    LARGE_INTEGER start{};
    KeQueryTickCount(&start);
    // Ends on whole elapsed milliseconds as ElapsedMs truncates them, so the spin tracks the tick
    // granularity rather than an exact time.
    while (ElapsedMs(start) < ms) {
    }
}

void ApplyBufferConfiguration(CardContext& context) {
    // The mask drops bit 0 and everything above 0x1FE: 33 writes 32, 16 stays 16, and 0x200 writes
    // 0.
    WriteRegisterSlot(context, kSlotBlockSize, context.dmaNumBlocks & kBlockSizeMask);
    if (context.dmaLoopback != 0) {
        SetRegisterSlotBits(context, kSlotModeFlags, kModeDmaLoopback);
    } else {
        ClearRegisterSlotBits(context, kSlotModeFlags, kModeDmaLoopback);
    }
    // Runs after both register writes, so the channel buffers are re-pointed with the new block
    // size already in the card.
    RepointChannelBuffers(context);
}

int HardwareStart(CardContext* context) {
    if (context == nullptr) return kCardNoContext;
    // hardwareStarted is set only by StartCard after a good result, so a second start neither
    // rewrites registers nor reruns group starts.
    if (context->hardwareStarted != 0) return kCardGood;
    // Linear table: entry i is kBlockSizeFirst + kBlockSizeStep * i.
    for (int i = 0; i < kBlockSizeEntries; ++i) {
        context->blockSizeTable[i] = kBlockSizeFirst + kBlockSizeStep * static_cast<ULONG>(i);
    }
    // The engine reaches the common buffer by its 32-bit bus address.
    WriteRegisterSlot(*context, kSlotDmaAddress, static_cast<ULONG>(context->dmaLogicalAddress));
    SetRegisterSlotBits(*context, kSlotModeFlags, kModeHardwareStarted);
    ApplyBufferConfiguration(*context);

    // Any of status bits 0-3 stops the start here. hardwareGood stays unset, and neither the
    // clocks nor the groups are touched.
    if ((ReadRegisterSlot(*context, kSlotStatus) & kStatusEventFlags) != 0) return kCardStatusBitsSet;
    context->hardwareGood = 1;
    ApplyClockConfiguration(*context);
    SelectClockSource(*context, ConfiguredClockSource(*context));
    int result = kCardGood;
    StartGroups(*context, result);
    return result;
}

// The periodic service is suspended at entry and not resumed here. The result goes into stateCode.
// A card already marked kCardInvalidFirmware skips the claims and the hardware entirely and
// answers with that code.
int StartCard(CardInstance& card) {
    SuspendPeriodicService(card);
    CardContext* context = card.context;
    if (context == nullptr) return kCardNoContext;
    if (context->stateCode != kCardInvalidFirmware) {
        ReleaseStaleTdmClaims(*context);
        const int result = HardwareStart(context);
        context->stateCode = result;
        if (result == kCardGood) context->hardwareStarted = 1;
    }
    return context->stateCode;
}

NTSTATUS StartDma(CardContext& context) {
    // The post-increment makes only the 0-to-1 step do any work; nested starts just count.
    if (context.dmaStartCount++ != 0) return STATUS_SUCCESS;
    // If the shadow already shows DMA enabled, the start is counted without touching the hardware.
    if ((RegisterSlotShadow(context, kSlotControl) & kControlDmaEnable) != 0) return STATUS_SUCCESS;
    if (!WaitForSpinUp(context)) {
        --context.dmaStartCount;
        return STATUS_UNSUCCESSFUL;
    }
    // Cleared before the enable bit is written, so a flag left from an earlier run is not taken
    // for this start's interrupt.
    InterlockedExchange(&context.irq.started, 0);
    SetRegisterSlotBits(context, kSlotControl, kControlDmaEnable);
    if (!WaitForStartInterrupt(context, kStartInterruptWaitMs)) {
        // An engine that never announced itself is not left half enabled.
        ClearRegisterSlotBits(context, kSlotControl, kControlDmaEnable);
        --context.dmaStartCount;
        return STATUS_UNSUCCESSFUL;
    }
    // The run bit follows only after the start interrupt proved the engine alive.
    SetRegisterSlotBits(context, kSlotControl, kControlRun);
    return STATUS_SUCCESS;
}

void StopDma(CardContext& context) {
    if (context.dmaStartCount <= 0) return;
    // Only the stop that brings the count to 0 touches the hardware. Run is cleared before DMA
    // enable, the reverse of the start order.
    if (--context.dmaStartCount != 0) return;
    ClearRegisterSlotBits(context, kSlotControl, kControlRun);
    if ((RegisterSlotShadow(context, kSlotControl) & kControlDmaEnable) != 0) {
        ClearRegisterSlotBits(context, kSlotControl, kControlDmaEnable);
    }
    // Reset so the next start from 0 waits for a fresh start interrupt.
    InterlockedExchange(&context.irq.started, 0);
}

int FirstService(CardContext& context) {
    // The interrupt count is taken on the internal clock; the configured source is selected again
    // only after the wait.
    if (SelectedClockSource(context) != kInternalClockSource) SelectInternalClock(context);
    if (!NT_SUCCESS(StartDma(context))) return kCardDmaDidNotStart;
    const LONG before = context.irq.interrupts;
    DelayMs(kFirstServiceWaitMs);
    context.periodCounter = 0;
    SelectClockSource(context, ConfiguredClockSource(context));
    // Success needs at least 2 interrupts within the 500 ms window. On kCardTooFewInterrupts the
    // DMA stays started with a count of 1.
    return context.irq.interrupts - before >= kFirstServiceMinInterrupts ? kCardGood : kCardTooFewInterrupts;
}

int ChangeBufferSizeForAllCards(DriverGlobals& driver, ULONG dmaNumBlocks, ULONG dmaLoopback) {
    CardInstance* cards[kMaxCards];
    LONG starts[kMaxCards];
    int count = 0;
    // Stops after kMaxCards entries. Cards without a context are skipped and are not restarted
    // later.
    for (CardInstance* card = driver.cardList; card != nullptr && count < kMaxCards; card = card->next) {
        CardContext* context = card->context;
        if (context == nullptr) continue;
        cards[count] = card;
        // Each card's start count is saved so its nesting depth can be rebuilt afterwards.
        starts[count] = context->dmaStartCount;
        while (context->dmaStartCount > 0) StopDma(*context);
        InterlockedExchange(&context->irq.started, 0);
        SuspendPeriodicService(*card);
        ++count;
    }
    for (int i = 0; i < count; ++i) {
        CardContext& context = *cards[i]->context;
        context.workingBlock.set(cvwire::cfg::kDmaNumBlocks, dmaNumBlocks);
        context.workingBlock.set(cvwire::cfg::kDmaLoopback, cvwire::cfg::kDmaLoopback.normalized(dmaLoopback));
        // Only cards with hardwareGood get the new registers. The configuration block is updated
        // for every collected card.
        ApplyCardSettings(context);
        // A card whose firmware was not accepted keeps its registers for the firmware upload.
        if (context.hardwareGood != 0) ApplyBufferConfiguration(context);
    }
    int result = kCardGood;
    // Resumes each card, then repeats StartDma until the saved count is reached. A card at 2 gets
    // one hardware start and one pure increment. A failure ends that card's loop, but the
    // remaining cards are still handled.
    for (int i = 0; i < count; ++i) {
        CardContext& context = *cards[i]->context;
        ResumePeriodicService(*cards[i]);
        while (context.dmaStartCount < starts[i]) {
            if (!NT_SUCCESS(StartDma(context))) {
                result = kCardDmaDidNotStart;
                break;
            }
        }
    }
    return result;
}

}  // namespace corvelmk
