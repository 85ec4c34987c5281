/*
 * Finds cards and pairs in the driver's globals, says in words why a format or the DMA ring keeps
 * a pair from opening, and reads card state from outside the driver's requests. FindCard walks the
 * driver's card list; FindPair and PairNames walk each group's play or record array in group
 * order. WhyPairCannotOpenOn runs FormatProblem, then RingProblem, then the open check, and
 * returns the first message. The three *On readers go through ReadCardOf, which calls its reader
 * only on a card with hardwareGood set, under the adapter device's remove lock and the
 * configuration mutex, and otherwise returns the caller's `none` value.
 */
#include "host/streams/stream_pairs.h"

#include "driver/core/context/card_instance.h"
#include "driver/audio/clock/clock_attach.h"
#include "driver/core/context/driver_globals.h"
#include "driver/core/control/control_device.h"
#include "driver/audio/pairs/pair_operations.h"
#include "driver/core/audio_model/slot_map.h"
#include "driver/core/service/block_statistics.h"
#include "shared/config_ranges.h"

#include <cstring>

namespace cvstream {

using corvelmk::ChannelPair;
using corvelmk::StreamFormat;

// The first card with that number wins; a card with no context, or with hardwareGood zero, is
// passed over as if absent.
corvelmk::CardContext* FindCard(LONG cardNumber) {
    if (corvelmk::g_driver == nullptr) return nullptr;
    for (corvelmk::CardInstance* card = corvelmk::g_driver->cardList; card != nullptr; card = card->next) {
        if (card->cardNumber == cardNumber && card->context != nullptr && card->context->hardwareGood != 0) {
            return card->context;
        }
    }
    return nullptr;
}

ChannelPair* FindPair(corvelmk::CardContext& card, LONG direction, std::string_view name) {
    for (corvelmk::ChannelGroup& group : card.groups) {
        const LONG count = direction == corvelmk::kPairPlay ? group.playCount : group.recordCount;
        for (LONG i = 0; i < count; ++i) {
            ChannelPair* pair = direction == corvelmk::kPairPlay ? group.play[i] : group.record[i];
            // A pair's name is a fixed array that may fill it with no terminator, so strnlen
            // bounds the length to the array before the compare.
            if (pair != nullptr && std::string_view(pair->name, ::strnlen(pair->name, sizeof pair->name)) == name) {
                return pair;
            }
        }
    }
    return nullptr;
}

std::string PairNames(const corvelmk::CardContext& card, LONG direction) {
    std::string names;
    for (const corvelmk::ChannelGroup& group : card.groups) {
        const LONG count = direction == corvelmk::kPairPlay ? group.playCount : group.recordCount;
        for (LONG i = 0; i < count; ++i) {
            const ChannelPair* pair = direction == corvelmk::kPairPlay ? group.play[i] : group.record[i];
            // Null entries are skipped, and the separator goes only between names, so a direction
            // with no pairs gives "".
            if (pair == nullptr) continue;
            if (!names.empty()) names += ", ";
            names += std::string_view(pair->name, ::strnlen(pair->name, sizeof pair->name));
        }
    }
    return names;
}

std::string FormatProblem(const ChannelPair& pair, const StreamFormat& format) {
    const corvelmk::ChannelGroup& group = *pair.group;
    const bool play = pair.direction == corvelmk::kPairPlay;
    const LONG pairs = play ? group.playCount : group.recordCount;
    // The first pair of a group may take every channel of its direction's pairs, two per pair:
    // with four play pairs, pair 0 takes up to 8 channels and any other pair 2.
    const ULONG maxChannels = pair.index == 0 ? static_cast<ULONG>(2 * pairs) : 2u;
    if (format.formatTag != corvelmk::kFormatTagPcm) return "only PCM streams are played and recorded";
    // Checks run in order and the first failure is the message. A blockAlign other than channels
    // times bytesPerSample (2 channels of 3 bytes need 6) is reported as a sample size problem
    // too.
    if (format.bytesPerSample < static_cast<ULONG>(group.minBytesPerSample) ||
        format.bytesPerSample > static_cast<ULONG>(group.maxBytesPerSample) ||
        format.blockAlign != format.channels * format.bytesPerSample) {
        return "samples of " + std::to_string(format.bytesPerSample) + " bytes are not taken";
    }
    if (format.channels < 1 || format.channels > maxChannels) {
        return std::string(pair.name) + " carries 1 to " + std::to_string(maxChannels) + " channels, not " +
               std::to_string(format.channels);
    }
    if (format.channels > 2 && format.bytesPerSample != 2 && format.bytesPerSample != 4) {
        return "more than two channels take 16- or 32-bit samples only";
    }
    const ULONG low = play ? group.playRateMin : group.recordRateMin;
    const ULONG high = play ? group.playRateMax : group.recordRateMax;
    if (format.rate < low || format.rate > high) {
        return std::string(pair.name) + " runs at " + std::to_string(low) + " to " + std::to_string(high) +
               " Hz, not " + std::to_string(format.rate);
    }
    return "";
}

std::string RingProblem(const ChannelPair& pair, const StreamFormat& format) {
    // ChannelAreasFitRing alone decides; the rest only builds the message. The ring's bytes over
    // sizeof(ULONG) give its words, and those words over kDmaChannelAreas give the most frames one
    // area can hold, set beside the engine's ringLength.
    if (corvelmk::ChannelAreasFitRing(pair, format.channels)) return "";
    const corvelmk::CardContext& card = *pair.card;
    const ULONGLONG length = pair.engine->ringLength;
    const ULONGLONG ringWords = card.dmaLength / sizeof(ULONG);
    return "the card's DMA ring does not fit its buffer: DmaNumBlocks " + std::to_string(card.dmaNumBlocks) +
           " makes " + std::to_string(length) + " frames per channel area, and " + std::to_string(ringWords) +
           " words hold " + std::to_string(corvelmk::kDmaChannelAreas) + " areas of at most " +
           std::to_string(ringWords / corvelmk::kDmaChannelAreas) + " (set DmaNumBlocks to " +
           std::to_string(cvwire::kDmaNumBlocksFitting) + " or less)";
}

namespace {

// `read` on the running card of the adapter device, with its remove lock and the configuration mutex held;
// `none` when the card is going, gone or not running.
template <typename Result, typename Read>
Result ReadCardOf(PDEVICE_OBJECT adapterDevice, Result none, Read read) {
    corvelmk::DriverGlobals* driver = corvelmk::g_driver;
    if (adapterDevice == nullptr || driver == nullptr || adapterDevice->DriverObject != driver->driverObject) {
        return none;
    }
    corvelmk::ControlDeviceDescriptor* descriptor = corvelmk::DescriptorOf(adapterDevice);
    if (descriptor == nullptr || descriptor->ownDevice != 0) return none;
    // The remove lock is taken before the mutex wait and released only after the mutex, so the
    // device cannot be removed while this waits or reads; a failed acquire returns `none`.
    if (!NT_SUCCESS(IoAcquireRemoveLock(&descriptor->removeLock, nullptr))) return none;
    Result result = none;
    // The wait has no timeout; any result other than STATUS_SUCCESS leaves `none` and skips the
    // release.
    if (KeWaitForSingleObject(&driver->configMutex, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS) {
        corvelmk::CardInstance* card = descriptor->card;
        if (card != nullptr && card->context != nullptr && card->context->hardwareGood != 0) {
            result = read(*card->context);
        }
        KeReleaseMutex(&driver->configMutex, FALSE);
    }
    IoReleaseRemoveLock(&descriptor->removeLock, nullptr);
    return result;
}

}  // namespace

std::string WhyPairCannotOpenOn(PDEVICE_OBJECT adapterDevice, LONG direction, std::string_view name,
                                const StreamFormat& format) {
    return ReadCardOf(adapterDevice, std::string(), [&](corvelmk::CardContext& card) {
        ChannelPair* pair = FindPair(card, direction, name);
        // An unknown pair name gives "", the same as a pair with nothing against it.
        if (pair == nullptr) return std::string();
        if (std::string problem = FormatProblem(*pair, format); !problem.empty()) return problem;
        if (std::string problem = RingProblem(*pair, format); !problem.empty()) return problem;
        // The open check comes last, so a format or ring problem is named even for a pair that is
        // open already.
        return pair->open != 0 ? OpenCodeMeaning(corvelmk::kPairAlreadyOpen, 0) : std::string();
    });
}

std::uint32_t OutputLatencyFramesOn(PDEVICE_OBJECT adapterDevice) {
    return ReadCardOf(adapterDevice, 0u, [](corvelmk::CardContext& card) {
        // Two rings: the one the pump keeps ahead and the one under way, so a ring of 256 frames
        // gives 512; a card without a DMA engine gives 0.
        return card.dmaEngine != nullptr ? 2u * card.dmaEngine->ringLength : 0u;
    });
}

std::optional<std::uint64_t> PairMissedBlocksOn(PDEVICE_OBJECT adapterDevice, LONG direction, std::string_view name) {
    return ReadCardOf(adapterDevice, std::optional<std::uint64_t>(), [&](corvelmk::CardContext& card) {
        const ChannelPair* pair = FindPair(card, direction, name);
        ULONGLONG blocks = 0;
        // A missing pair and a failed read both give an empty optional, so an empty result is
        // never mistaken for zero missed blocks.
        if (pair == nullptr || !corvelmk::ReadPairMissedBlocks(card, *pair, blocks)) {
            return std::optional<std::uint64_t>();
        }
        return std::optional<std::uint64_t>(blocks);
    });
}

std::string OpenCodeMeaning(LONG code, ULONG rate) {
    // `rate` is used only in the held-clock message; an unlisted code keeps its number in front of
    // the text.
    switch (code) {
    case corvelmk::kPairNoConversion:
        return "-49: the pair has no conversion for this format";
    case corvelmk::kPairAlreadyOpen:
        return "-50: the pair is open already";
    case corvelmk::kPairRateHeld:
        return "-51: the card's clock is held at " + std::to_string(rate) + " Hz";
    case corvelmk::kPairClockUnavailable:
        return "-62: the clock source cannot be taken";
    default:
        return std::to_string(code) + ": the pair did not open";
    }
}

}  // namespace cvstream
