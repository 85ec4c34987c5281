// The clock section as the rest of the driver calls it: applying the card's clock configuration, the source the
// hardware start and the first service select, the periodic measurement and SyncBus watch, the converter use of
// the AES inputs, and the clock's part of a TDM claim. How pairs take the clock is in clock_attach.h.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// Takes the clock settings of the card's working block into the clock section (windows, word clock, SyncBus
// role, switch mode and preferred source, the default rate) and programs the card for them. Only for a card
// whose hardware is good; under the card's mixer mutex.
void ApplyClockConfiguration(CardContext& context);

// The source the selection register points at (kNoClockSource for none), and the source the card's sync group
// runs from.
LONG SelectedClockSource(const CardContext& context);
LONG ConfiguredClockSource(const CardContext& context);
// The rate of the sync group's current source; 0 when it is not locked.
ULONG CurrentClockRate(const CardContext& context);
// Programs the card for source 0-4 (a source that is not locked is left alone). Unknown sources are refused
// (FALSE, nothing changes).
BOOLEAN SelectClockSource(CardContext& context, LONG source);
// Runs the card from its own generator, whatever the internal source's lock says: the first service needs block
// interrupts before any measurement has run.
void SelectInternalClock(CardContext& context);

// Recomputes whether the AES input pairs use their sample-rate converter.
void RefreshConverterUse(CardContext& context);
// One step of the clock sources' measurement cycle (periodic work).
void MeasureStep(CardContext& context);
// Samples the SyncBus state input (every second periodic run) and applies a state that held for three readings.
void SyncBusWatch(CardContext& context);

// --- low-latency clients (core/asio), under the configuration mutex ---
// Whether the card's current source can run at `rate`: a settable source with the rate in its window, any other
// source only at the rate it runs at.
BOOLEAN ClockCanRunAt(const CardContext& context, ULONG rate);
// Sets the current source to `rate` for a client whose `ownUsers` open pairs are all of the source's users (a
// source it runs at already needs nothing). FALSE, with nothing changed, when the source cannot or others hold it.
BOOLEAN SetClientClockRate(CardContext& context, ULONG rate, LONG ownUsers);
// Moves the card's sync group to source `index` for a client whose `ownUsers` open pairs are all of the group's
// users; the source must be locked. FALSE, with nothing changed, otherwise.
BOOLEAN SwitchClientClockSource(CardContext& context, LONG index, LONG ownUsers);

// --- the clock's part of a TDM claim ---
// Whether this card must drive the SyncBus before it claims TDM channels.
BOOLEAN TdmClaimNeedsSyncBusMaster(const CardContext& context);
// Whether the TDM output can run at the card's current rate.
BOOLEAN TdmOutputRunsAtCurrentRate(const CardContext& context);
// Stops the card's TDM output (no channel 0-7 claimed any more).
void StopTdmOutput(CardContext& context);

}  // namespace corvelmk
