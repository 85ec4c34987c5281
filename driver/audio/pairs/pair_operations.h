// What the clients of the card's audio (WDM streams, low-latency clients) do with a channel pair: open and close
// it, take it into and out of the DMA engine, run, pause, prime and stop it, and the pump that moves its frames
// at every block. Pair operations run at passive level with the configuration mutex held by the caller; they
// take the card spin lock around what the pump must not see half done. The pump runs in the block service with
// the card spin lock held.
#pragma once

#include "driver/core/context/card_context.h"
#include "driver/core/audio_model/stream_format.h"

namespace corvelmk {

// Codes of OpenPair besides 1 (and the clock's -51, -62, clock_attach.h).
constexpr LONG kPairNoConversion = -49;  // no routine for the format, or its channels do not fit the ring
constexpr LONG kPairAlreadyOpen = -50;   // `rate` returns the clock's current rate

// Opens the pair for `format`, attached to the card's clock at `rate` (in: the rate asked for, normally the
// format's; out: the rate the clock runs at when it differs or refuses). Result 1 with code 1, or 0 with the
// code that says why.
LONG OpenPair(ChannelPair& pair, const StreamFormat& format, ULONG& rate, LONG& code);
// Whether a stream of `channels` channels has room in the card's DMA ring from the pair's first channel area on
// (a mono stream fills the pair's two areas). The ring's length follows the "DmaNumBlocks" setting.
BOOLEAN ChannelAreasFitRing(const ChannelPair& pair, ULONG channels);
// Stops and closes the pair and gives its clock back. Always 1.
LONG ClosePair(ChannelPair& pair);

// The client's cyclic buffer: `size` bytes from `base`; the client pointer starts at `base`.
void AttachClientBuffer(ChannelPair& pair, PUCHAR base, ULONG size);

// The pair joins the DMA (event 48); the first stream user also silences every play pair. 1 when the engine was
// re-armed that way.
LONG AcquireEngine(ChannelPair& pair);
// The pair leaves the DMA; the last stream user halts and resets the engine.
void ReleaseEngine(ChannelPair& pair);
// Resumes the pair (and starts the engine when it is not running). 1 when the engine was started, 0 when it
// was running already, kCardDmaDidNotStart when the DMA did not come up (the pairs stay paused).
LONG RunPair(ChannelPair& pair);
// Pauses the pair; in modes 0 and 1 (and in mode 2 for the last running pair) the whole engine halts and every
// running pair pauses. 1 when the engine was halted.
LONG PausePair(ChannelPair& pair);

// Render run after a pause. The RunPair result, or 0 when the pair is not open and paused.
LONG StartPlay(ChannelPair& pair);
// Render run from stop: a ring of client data ahead, then run unless paused. The RunPair result, or 0.
LONG PrefillPlay(ChannelPair& pair);
// Re-positions a play pair that is neither direct nor running for an engine start, runs the play pump once and
// returns the frames of lead it gave the pair (4 with the engine stopped, else 0).
LONG PrimePlay(ChannelPair& pair);
void StopPlay(ChannelPair& pair);
void StopRecord(ChannelPair& pair);
// Low-latency record start: joins the DMA; in mode 1 with the engine running a paused pair runs at once.
void ArmRecord(ChannelPair& pair);
// Capture run of a WDM stream: joins the DMA and runs the pair. The RunPair result, or 0.
LONG RunCapturePair(ChannelPair& pair);

// Overwrites up to `frames` frames of the pair's ring with silence, no further than its fill budget. The frames
// written (0 for a direct pair or an empty budget).
LONG SilenceFill(ChannelPair& pair, LONG frames);

// The per-block pump of every started group: play pairs refill what the hardware played, record pairs read
// what it wrote. Called with the card spin lock held, inside BeginBlockPositions/EndBlockPositions.
void Pump(CardContext& context);
void PlayPump(ChannelPair& pair);
void RecordPump(ChannelPair& pair);

// The positions a pair starts from when it is prepared at open and again when it is stopped: a play pair at
// its ring start with a whole ring to fill, a record pair paused at its ring start with nothing pending.
void ResetPlayPositions(ChannelPair& pair);
void ResetRecordPositions(ChannelPair& pair);

// The routines a pair is built with: prepare and close by direction.
void PreparePlay(ChannelPair& pair);
void PrepareRecord(ChannelPair& pair);
void ClosePlay(ChannelPair& pair);
void CloseRecord(ChannelPair& pair);

}  // namespace corvelmk
