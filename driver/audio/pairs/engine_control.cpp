#include "driver/audio/pairs/engine_control.h"

#include "driver/core/hardware/hardware_start.h"
#include "driver/audio/pairs/pair_events.h"

namespace corvelmk {

NTSTATUS StartEngineDma(CardContext& context, DmaJoin join) {
    bool enabled = (RegisterSlotShadow(context, kSlotControl) & kControlDmaEnable) != 0;
    if (enabled && join == DmaJoin::FromRingStart && context.dmaStartCount > 0) {
        // The card is somewhere in the ring while the pairs were primed from its start: it would play the
        // later half of the prime first, or record into a half the pairs do not read yet.
        ClearRegisterSlotBits(context, kSlotControl, kControlDmaEnable);
        enabled = false;
    }
    if (context.dmaStartCount > 0 && !enabled) {
        const LONG held = context.dmaStartCount;
        context.dmaStartCount = 0;
        const NTSTATUS status = StartDma(context);
        context.dmaStartCount = NT_SUCCESS(status) ? held + 1 : held;
        return status;
    }
    const NTSTATUS status = StartDma(context);
    // A pause that dropped the last start cleared run alone; DMA enable stayed, so run comes back here.
    if (NT_SUCCESS(status) && (RegisterSlotShadow(context, kSlotControl) & kControlRun) == 0) {
        SetRegisterSlotBits(context, kSlotControl, kControlRun);
    }
    return status;
}

NTSTATUS EngineStart(DmaEngine& engine) {
    CardContext& context = *engine.card;
    ClearRegisterSlotBits(context, engine.engineSlot, engine.engineBits);
    {
        CardSpinLock lock(context);
        Broadcast(engine, kEventSilence);
        Broadcast(engine, kEventArmed);
        Broadcast(engine, kEventResumeAll);
    }
    const NTSTATUS status = StartEngineDma(context);
    if (!NT_SUCCESS(status)) return status;
    CardSpinLock lock(context);
    engine.state = kEngineRunning;
    return status;
}

void EngineHalt(DmaEngine& engine) {
    CardContext& context = *engine.card;
    Broadcast(engine, kEventHalting);
    if ((RegisterSlotShadow(context, kSlotControl) & kControlDmaEnable) != 0) {
        ClearRegisterSlotBits(context, kSlotControl, kControlDmaEnable);
    }
    context.periodCounter = 0;
    engine.state = kEngineHalted;
    Broadcast(engine, kEventHalted);
}

void EngineReset(DmaEngine& engine) {
    Broadcast(engine, kEventResetting);
    {
        CardSpinLock lock(*engine.card);
        engine.state = kEngineStopped;
        engine.lastPosition = 0;
        engine.cardPosition = 0;
    }
    Broadcast(engine, kEventReset);
}

void EngineStop(DmaEngine& engine) {
    CardContext& context = *engine.card;
    {
        CardSpinLock lock(context);
        if (context.dmaStartCount > 0 && --context.dmaStartCount == 0) {
            ClearRegisterSlotBits(context, kSlotControl, kControlRun);
        }
        engine.state = kEngineHalted;
        Broadcast(engine, kEventPauseAll);
    }
    EngineHalt(engine);
    EngineReset(engine);
    ULONG flags = RegisterSlotShadow(context, engine.engineSlot) & ~engine.engineBits;
    // Mode 0 keeps the engine bits set while the engine is stopped.
    if (engine.mode == 0) flags |= engine.engineBits;
    WriteRegisterSlot(context, engine.engineSlot, flags);
}

LONG Advance(DmaEngine& engine) {
    if (engine.snapshot == 0 || engine.positionRead == 0) {
        engine.hardwarePosition = engine.cardPosition;
        engine.positionRead = 1;
    }
    if (engine.snapshot == 0 || engine.advanceComputed == 0) {
        const ULONG length = engine.ringLength;
        engine.advance = length == 0 ? 0
                                     : static_cast<LONG>((length - engine.lastPosition % length +
                                                          engine.hardwarePosition % length) % length);
        engine.advanceComputed = 1;
    }
    return engine.advance;
}

void BeginBlockPositions(DmaEngine& engine, LONG currentHalf) {
    engine.snapshot = 1;
    if (engine.state == kEngineRunning) {
        engine.serviceBusy[0] = 1;
        engine.cardPosition = (engine.ringLength / 2) * static_cast<ULONG>(currentHalf != 0 ? 1 : 0);
        engine.positionRead = 0;
        engine.advanceComputed = 0;
        return;
    }
    engine.cardPosition = 0;
    engine.hardwarePosition = 0;
    engine.lastPosition = 0;
    engine.advance = 0;
    engine.positionRead = 1;
    engine.advanceComputed = 1;
}

void EndBlockPositions(DmaEngine& engine) {
    // The next block counts from this block's position, whether or not a pair asked for it.
    engine.lastPosition = engine.cardPosition;
    engine.snapshot = 0;
    engine.serviceBusy[0] = 0;
}

}  // namespace corvelmk
