// Steps of the hardware start and the periodic service whose real work belongs to the audio path, the clock
// section, the mixer and the parameter store. Each has one small routine in its own *_seam.cpp file that does
// the part this layer owns and says what is still to come.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// --- clock section (clock_seam.cpp) ---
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

// --- parameter store (values_seam.cpp) ---
// Loads the group's per-channel values (volume and mute of input pairs, source of output pairs).
void LoadGroupValues(CardContext& context, ChannelGroup& group);
// Loads every mixer value of the card.
void LoadMixerValues(CardContext& context);

// --- TDM claims (tdm_seam.cpp) ---
// Deletes this card's own claim records of TDM channels 0-3 and every unreadable one (card start).
void ReleaseStaleTdmClaims(CardContext& context);
// Releases every TDM channel the card claims (teardown): clears the claim mask and its register.
void ReleaseAllTdmClaims(CardContext& context);

// --- audio path (pump_seam.cpp, pump.cpp) ---
// Re-points the card's stream and channel buffers into the DMA buffer for the current block size.
void RepointChannelBuffers(CardContext& context);
// The block's work on the DMA engine, client signalling and stream pump; called with the hardware lock held.
void PumpBlock(CardContext& context);

}  // namespace corvelmk
