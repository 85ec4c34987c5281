/*
 * Fills the driver's part of the machine statistics by walking the machine's slot reports and
 * looking up each reported card's context in the loaded driver's card list. For each card it
 * copies the block service's counters, the interrupt-to-DPC latency, and the board's own DMA half
 * counts. It then adds, per channel pair, the pair's frames and missed blocks. The board's state
 * is read once per card and shared with that card's pairs. Counters are cleared only after both
 * have been read, so a reset never loses what this call reports.
 */
#include "host/streams/card_stats.h"

#include "driver/audio/clock/clock_section.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/context/driver_globals.h"
#include "driver/core/service/block_statistics.h"

#include <cstring>
#include <optional>

namespace cvstream {
namespace {

// A linear walk of the driver's card list; nullptr when no driver is loaded or no card carries
// that number.
corvelmk::CardContext* CardNumbered(int number) {
    if (corvelmk::g_driver == nullptr) return nullptr;
    for (corvelmk::CardInstance* card = corvelmk::g_driver->cardList; card != nullptr; card = card->next) {
        if (card->cardNumber == number) return card->context;
    }
    return nullptr;
}

void AddPairs(int number, corvelmk::CardContext& context, const cvboard::BoardState* board,
              cvhost::MachineStats& stats) {
    for (corvelmk::ChannelGroup& group : context.groups) {
        // Each group gives its play pairs first, then its record pairs. Every non-null pair gets
        // one PairStats entry.
        for (const LONG direction : {corvelmk::kPairPlay, corvelmk::kPairRecord}) {
            const bool play = direction == corvelmk::kPairPlay;
            const LONG count = play ? group.playCount : group.recordCount;
            for (LONG i = 0; i < count; ++i) {
                const corvelmk::ChannelPair* pair = play ? group.play[i] : group.record[i];
                if (pair == nullptr) continue;
                cvhost::PairStats& out = stats.pairs.emplace_back();
                out.card = number;
                out.play = play;
                // strnlen bounds the copy by the array's size, so a name that fills the whole
                // field without a terminator is still read only within it.
                out.name.assign(pair->name, ::strnlen(pair->name, sizeof pair->name));
                out.open = pair->open != 0;
                out.running = pair->running != 0;
                out.frames = pair->totalFrames;
                out.missed = pair->missedBlocks;
                // The pair's channels in the board's enable registers: play channels follow the 32 record ones.
                const auto boardPair = static_cast<std::size_t>(pair->dmaChannel % 32 / 2);
                // For example, play channel 37 gives 37 % 32 = 5, then 5 / 2 = 2: board pair 2. A
                // negative channel, an index past the board's pairs, or no board state leaves
                // boardMissed untouched.
                if (board != nullptr && pair->dmaChannel >= 0 && boardPair < cvboard::kChannelPairs) {
                    out.boardMissed = play ? board->audio.playPairMissed[boardPair]
                                           : board->audio.recordPairMissed[boardPair];
                }
            }
        }
    }
}

}  // namespace

void CollectCardStats(cvhost::Machine& machine, bool reset, cvhost::MachineStats& stats) {
    std::string error;
    for (const cvhost::SlotReport& report : machine.Status(error)) {
        // Slots without a card id are skipped, as are contexts without a hardware lock, so only
        // those cards get a CardStats entry.
        if (!report.cardId) continue;
        corvelmk::CardContext* context = CardNumbered(*report.cardId);
        if (context == nullptr || context->hardwareLock == nullptr) continue;
        cvhost::CardStats& card = stats.cards.emplace_back();
        card.card = *report.cardId;
        card.slot = report.slot;
        card.rate = corvelmk::CurrentClockRate(*context);
        card.ring = context->dmaEngine != nullptr ? context->dmaEngine->ringLength : 0;
        card.blocks = static_cast<std::uint64_t>(context->dpc.processedBlocks);
        card.missed = context->dpc.missedBlocks;
        const cvwire::LatencyHistogram& latency = context->dpc.interruptToDpc;
        card.dpcSamples = latency.samples;
        // Percentile is given thousandths here: 500 for the median and 990 for the 99th
        // percentile, matching the two fields' names.
        card.dpcP50 = latency.Percentile(500);
        card.dpcP99 = latency.Percentile(990);
        card.dpcMax = latency.maximum;
        cvboard::Board* board = machine.BoardIn(report.slot);
        // Kept optional so that AddPairs receives nullptr when the slot holds no board object.
        std::optional<cvboard::BoardState> state;
        if (board != nullptr) {
            state = board->State();
            card.boardHalves = state->dma.halves;
            card.boardSkipped = state->dma.skippedHalves;
            card.boardDropped = state->dma.audioHalvesDropped;
        }
        AddPairs(card.card, *context, state ? &*state : nullptr, stats);
        // Clearing comes after every read above, so the values just reported are the last ones
        // counted before the reset.
        if (reset) {
            corvelmk::ResetBlockStatistics(*context);
            if (board != nullptr) board->ResetMissedHalves();
        }
    }
}

}  // namespace cvstream
