// Where a stream client finds its card and pair, and the format checks the wave miniport makes before it opens
// a pair (the pair's own open checks only that it can convert the samples).
#pragma once

#include "driver/core/context/card_context.h"
#include "driver/core/audio_model/stream_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvstream {

// The started card of that number, or null. The caller holds the configuration mutex.
corvelmk::CardContext* FindCard(LONG cardNumber);
// The pair of `direction` (corvelmk::kPairPlay or kPairRecord) named `name` ("Corvel MK 1-2"), or null.
corvelmk::ChannelPair* FindPair(corvelmk::CardContext& card, LONG direction, std::string_view name);

// The names of the card's pairs of `direction`, in the card's order: "Corvel MK 1-2, Corvel MK 3-4, ...".
std::string PairNames(const corvelmk::CardContext& card, LONG direction);

// Why the pair cannot carry `format`, or "" when it can: PCM of 1-4 bytes per sample, at least one channel,
// more than two only with 2 or 4 bytes per sample and only on the first pair of a group (up to two per pair of
// that direction in the group), and a rate inside the group's window for the direction.
std::string FormatProblem(const corvelmk::ChannelPair& pair, const corvelmk::StreamFormat& format);

// Why the stream's channel areas cannot lie in the card's DMA ring ("" when they fit). The driver refuses such
// a pair with the same -49 as a format it has no conversion for, so the cause is named here before the open: the
// ring is as long as the card's "DmaNumBlocks" setting makes it.
std::string RingProblem(const corvelmk::ChannelPair& pair, const corvelmk::StreamFormat& format);

// Why a stream of `format` cannot open on the pair of `direction` named `name`, in the words the streams' own
// opens use: the format or the ring (above), or the pair open already; "" when none of these. For the audio
// stack, whose pin the driver refused with no more than a status.
// And how many frames a play stream's output lags the frames the pump has taken: the pump keeps a ring ahead of
// the hardware, and one more ring is under way.
// Both run outside the driver's requests (on the audio stack's threads): the card is the one whose
// adapter device `adapterDevice` is (a filter open on the card holds that device), read with the device's remove
// lock and the configuration mutex held, so the card cannot go while it is read. "" and 0 once the card is going,
// gone, or not running, and for a device that is not one of the driver's adapter devices.
std::string WhyPairCannotOpenOn(PDEVICE_OBJECT adapterDevice, LONG direction, std::string_view name,
                                const corvelmk::StreamFormat& format);
std::uint32_t OutputLatencyFramesOn(PDEVICE_OBJECT adapterDevice);
// The blocks the driver counts as missed on the pair of `direction` named `name` (ChannelPair::missedBlocks), read
// the same way; nothing when the card is going, gone or not running, or has no such pair.
std::optional<std::uint64_t> PairMissedBlocksOn(PDEVICE_OBJECT adapterDevice, LONG direction, std::string_view name);

// The meaning of an OpenPair code, for people.
std::string OpenCodeMeaning(LONG code, ULONG rate);

}  // namespace cvstream
