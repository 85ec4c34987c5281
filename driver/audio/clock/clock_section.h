// The clock section as the rest of the driver calls it: selecting a source, the converter use of the AES inputs,
// the periodic measurement and SyncBus watch, and the clock's part of a TDM claim. How pairs take the clock is
// in clock_attach.h.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// Makes `source` (0-4) the card's selected clock source. Unknown sources are refused (FALSE, nothing changes).
BOOLEAN SelectClockSource(CardContext& context, LONG source);
// Recomputes whether the AES input pairs use their sample-rate converter.
void RefreshConverterUse(CardContext& context);
// Clock-source polling of the periodic work: start a measurement of `source`; FALSE when it has none.
BOOLEAN StartClockMeasurement(CardContext& context, LONG source);
// Polls the measurement of `source`; TRUE when it is complete (or the source has no poll routine).
BOOLEAN PollClockMeasurement(CardContext& context, LONG source);
// Hands the completed measurement of `source` to its completion routine.
void CompleteClockMeasurement(CardContext& context, LONG source);
// Samples the SyncBus state input and applies a state that held for more than two readings.
void SyncBusWatch(CardContext& context);

// --- the clock's part of a TDM claim ---
// Whether this card must drive the SyncBus before it claims TDM channels.
BOOLEAN TdmClaimNeedsSyncBusMaster(const CardContext& context);
// Whether the TDM output can run at the card's current rate.
BOOLEAN TdmOutputRunsAtCurrentRate(const CardContext& context);
// Stops the card's TDM output (no channel 0-7 claimed any more).
void StopTdmOutput(CardContext& context);

}  // namespace corvelmk
