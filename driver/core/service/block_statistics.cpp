#include "driver/core/service/block_statistics.h"

#include "driver/audio/pairs/pump.h"

namespace corvelmk {

void CountDroppedBlocks(CardContext& context, LONG dropped) {
    if (dropped <= 0 || !AcquireHardwareLock(context)) return;
    if (context.audioRegistered != 0 && context.hardwareGood != 0) {
        CountMissedBlocks(context, dropped);
    } else {
        context.dpc.missedBlocks += static_cast<ULONGLONG>(dropped);
    }
    ReleaseHardwareLock(context);
}

void RecordInterruptToDpc(CardContext& context, ULONGLONG nanoseconds) {
    if (!AcquireHardwareLock(context)) return;
    context.dpc.interruptToDpc.Record(nanoseconds);
    ReleaseHardwareLock(context);
}

void ResetBlockStatistics(CardContext& context) {
    if (!AcquireHardwareLock(context)) return;
    context.dpc.missedBlocks = 0;
    context.dpc.interruptToDpc.Clear();
    ClearMissedBlocks(context);
    ReleaseHardwareLock(context);
}

}  // namespace corvelmk
