// Stand-in for the clock's part of a TDM claim: no SyncBus role and no TDM output rate window yet.
//
// The clock section's part of a TDM claim. Until the SyncBus roles and the TDM output's rate window come with
// the clock section, a card claims without taking the SyncBus, its TDM output is taken to run at every rate, and
// stopping the output has no register work of its own (the claim mask in register 0xC0 already says it).
#include "driver/audio/clock/clock_section.h"

namespace corvelmk {

BOOLEAN TdmClaimNeedsSyncBusMaster(const CardContext& context) {
    (void)context;
    return FALSE;
}

BOOLEAN TdmOutputRunsAtCurrentRate(const CardContext& context) {
    (void)context;
    return TRUE;
}

void StopTdmOutput(CardContext& context) { (void)context; }

}  // namespace corvelmk
