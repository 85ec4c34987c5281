// Moving samples between a client's interleaved frames and the card's DMA ring. The ring holds one 32-bit word
// per frame and card channel, each channel in its own area of L words; a sample sits in bits 0-23 of its word
// (bit 23 the sign). A pair's first channel area starts at its ring start, channel j of its stream j x L words
// further on. The routines run inside the pump at dispatch level: they take no lock, allocate nothing and call
// nothing.
#pragma once

#include "driver/core/audio_model/channel_groups.h"
#include "driver/core/audio_model/stream_format.h"

namespace corvelmk {

// Every routine moves `frames` frames between the client bytes at *client and the pair's ring position, in
// the common frame loop: frames pending falls by `frames`; the ring position wraps to the ring start (frames to
// wrap back to L) exactly when it reaches the end of the area; ring position, frames to wrap and *client are
// stored once, at the end. The caller makes sure the frames fit into the client buffer without crossing its
// end, and that every channel area of the stream lies inside the ring.

// Play: client sample -> ring word. The mono routines copy channel j's word to channel j + 1 as well, so one
// client channel reaches both channels of the pair.
void Play8(ChannelPair& pair, PUCHAR* client, LONG frames);
void Play16(ChannelPair& pair, PUCHAR* client, LONG frames);
void Play24(ChannelPair& pair, PUCHAR* client, LONG frames);
void Play32(ChannelPair& pair, PUCHAR* client, LONG frames);
void PlayMono8(ChannelPair& pair, PUCHAR* client, LONG frames);
void PlayMono16(ChannelPair& pair, PUCHAR* client, LONG frames);
void PlayMono24(ChannelPair& pair, PUCHAR* client, LONG frames);
void PlayMono32(ChannelPair& pair, PUCHAR* client, LONG frames);
// Record: ring word -> client sample.
void Capture8(ChannelPair& pair, PUCHAR* client, LONG frames);
void Capture16(ChannelPair& pair, PUCHAR* client, LONG frames);
void Capture24(ChannelPair& pair, PUCHAR* client, LONG frames);
void Capture32(ChannelPair& pair, PUCHAR* client, LONG frames);

// Writes zeros for `frames` frames from *at on, into every stream channel of the pair (at least its own two),
// wrapping at the end of the area by the pointer's own distance to it; stores the advanced pointer in *at.
void SilenceRing(ChannelPair& pair, PULONG* at, LONG frames);

// The routine for the pair's direction and the format (mono play for one channel); none (null) for a sample size
// outside 1-4 bytes or a stream without channels.
PairConvertRoutine ConversionFor(LONG direction, ULONG channels, ULONG bytesPerSample);
// Installs ConversionFor(...) as the pair's conversion routine; FALSE when there is none.
BOOLEAN SelectConversion(ChannelPair& pair, const StreamFormat& format);

// The routines use the widest instruction set the processor has (0 SSE2, 1 AVX2, 2 AVX-512 with BW, VL and
// VBMI). This narrows it to at most `level`, never past what the processor has, and returns the level now in
// use; tests use it to cover the narrower forms on any processor. Not while a stream runs.
int LimitConversionLevel(int level);

}  // namespace corvelmk
