/*
 * Reads and changes the block statistics only while holding the hardware lock, which serializes
 * them with the DPC's writes; a function that cannot take the lock changes nothing, except
 * CountDroppedBlocks.
 */
#include "driver/core/service/block_statistics.h"

#include "driver/audio/pairs/pump.h"

namespace corvelmk {

void CountDroppedBlocks(CardContext& context, LONG dropped) {
    if (dropped <= 0) return;
    // A card without its lock (not yet built, or going) has no pairs to count on, but the card's count holds.
    const BOOLEAN locked = AcquireHardwareLock(context);
    if (locked && context.audioRegistered != 0 && context.hardwareGood != 0) {
        CountMissedBlocks(context, dropped);
    } else {
        context.dpc.missedBlocks += static_cast<ULONGLONG>(dropped);
    }
    // The fallback branch also runs when the lock was not taken, so release only what was
    // acquired.
    if (locked) ReleaseHardwareLock(context);
}

void RecordInterruptToDpc(CardContext& context, ULONGLONG nanoseconds) {
    if (!AcquireHardwareLock(context)) return;
    context.dpc.interruptToDpc.Record(nanoseconds);
    ReleaseHardwareLock(context);
}

// On FALSE `blocks` is left unchanged.
BOOLEAN ReadPairMissedBlocks(CardContext& context, const ChannelPair& pair, ULONGLONG& blocks) {
    if (!AcquireHardwareLock(context)) return FALSE;
    blocks = pair.missedBlocks;
    ReleaseHardwareLock(context);
    return TRUE;
}

// All three clears run in one lock hold, so a run never sees a half-reset state.
void ResetBlockStatistics(CardContext& context) {
    if (!AcquireHardwareLock(context)) return;
    context.dpc.missedBlocks = 0;
    context.dpc.interruptToDpc.Clear();
    ClearMissedBlocks(context);
    ReleaseHardwareLock(context);
}

}  // namespace corvelmk
