// The audio model a card context builds: the five clock sources from their table, the SyncGroup and DMA engine
// bound to them, every pair's channel position, DMA slots, enable bits and clock preference, the slot map, and
// the request handlers the context registers and takes away again.
#include "driver/core/control/handler_registration.h"
#include "driver/core/context/result_codes.h"
#include "driver/testing/card_rig.h"

#include <string>

namespace corvelmk::testing {
namespace {

using CardModelTest = CardRig;

// EXPECT_EQ reports a failed construction without ending the test, and the context pointer is
// returned either way.
CardContext& Built(RigCard& card) {
    EXPECT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
    return *card.instance.context;
}

// Compares each of the five sources field by field with its row in the table, including its index,
// its owning context, its lock state and whether it serves the group.
TEST_F(CardModelTest, TheFiveClockSourcesComeFromTheirTable) {
    const struct {
        const char* name;
        const char* externalName;
        LONG settable;
        LONG measured;  // the "csrcSynced" defaults
        ULONG selectCode;
        LONG counterInput;
        ClockPollKind poll;
    } expected[kClockSourceCount] = {
        {"Internal", "", 1, 0, 1, 1, kPollPeriod},
        {"", "Word/Super-Clock", 0, 1, 0, 2, kPollPeriod},  // word-clock mode 4: the period method
        {"", "AES Input 1", 0, 1, 4, 2, kPollFrequency},
        {"", "SyncBus", 0, 1, 3, 1, kPollFrequency},
        {"", "TDM Bus", 0, 1, 0, 3, kPollPeriod},
    };
    CardContext& context = Built(AddCard("4444:09"));
    for (LONG i = 0; i < kClockSourceCount; ++i) {
        const ClockSource* source = context.clockSources[i];
        ASSERT_NE(source, nullptr) << i;
        EXPECT_EQ(source->index, i);
        EXPECT_EQ(source->card, &context);
        EXPECT_EQ(std::string(source->name), expected[i].name) << i;
        EXPECT_EQ(std::string(source->externalName), expected[i].externalName) << i;
        EXPECT_EQ(source->settable, expected[i].settable) << i;
        EXPECT_EQ(source->measured, expected[i].measured) << i;
        EXPECT_EQ(source->selectCode, expected[i].selectCode) << i;
        EXPECT_EQ(source->counterInput, expected[i].counterInput) << i;
        EXPECT_EQ(source->pollKind, expected[i].poll) << i;
        // A source that is not watched counts as locked from the start.
        EXPECT_EQ(source->lockState, expected[i].measured != 0 ? kClockNotLocked : kClockLocked) << i;
        EXPECT_EQ(source->requestedRate, 0u) << i;
        // The group starts on its preferred source ("PrefCsrc" 0), the only one that serves it.
        EXPECT_EQ(source->syncGroup, i == 0 ? context.syncGroup : nullptr) << i;
    }
    // Only the word clock carries word-clock settings. Its defaults are mode 4 with termination 1,
    // and it measures through the word-clock method.
    EXPECT_EQ(context.clockSources[1]->wordClockMode, 4);
    EXPECT_EQ(context.clockSources[1]->wordClockTermination, 1);
    EXPECT_EQ(context.clockSources[1]->measureKind, kMeasureWordClock);
    // The internal source is the one whose rate is set through the generator.
    EXPECT_EQ(context.clockSources[0]->setRateKind, kSetRateGenerator);
}

// The arguments are termination, then mode. Mode 2 moves the counter input to 3, and an unknown
// mode then leaves that input as it was.
TEST_F(CardModelTest, TheWordClockTakesItsSettingsAndTheCounterInputOfItsMode) {
    CardContext& context = Built(AddCard("4444:09"));
    ClockSource& wordClock = *context.clockSources[kWordClockSource];
    SetWordClockSettings(context, 0, 2);
    EXPECT_EQ(wordClock.wordClockTermination, 0);
    EXPECT_EQ(wordClock.wordClockMode, 2);
    EXPECT_EQ(wordClock.counterInput, 3);
    SetWordClockSettings(context, 5, 9);  // no method of its own: the frequency method's input stays
    // A non-zero termination such as 5 is stored as 1.
    EXPECT_EQ(wordClock.wordClockTermination, 1);
    EXPECT_EQ(wordClock.counterInput, 3);
    // Only the word clock's input changes; the internal clock keeps input 1.
    EXPECT_EQ(context.clockSources[0]->counterInput, 1);
}

// Each case is a mode, the previous input and the expected input. Modes 1 and 3 give 3, and modes
// 4 and 6 give 2, whatever came before. Modes 0 and 7 return the previous input, and with no
// previous choice mode 0 gives 0.
TEST(WordClockCounterInputTest, FrequencyModesUseInput3PeriodModesInput2OthersKeepTheLastChoice) {
    const struct {
        ULONG mode;
        LONG previous;
        LONG input;
    } cases[] = {{1, 0, 3}, {3, 2, 3}, {4, 0, 2}, {6, 3, 2}, {0, 3, 3}, {7, 2, 2}, {0, kNoCounterInput, 0}};
    for (const auto& c : cases) EXPECT_EQ(WordClockCounterInput(c.mode, c.previous), c.input) << c.mode;
}

// Checks the group and engine right after construction. They must be linked both ways, the group
// must be idle on the internal clock with switch mode 1, and the engine must be stopped with all
// fourteen pairs listed.
TEST_F(CardModelTest, TheSyncGroupDrivesTheOneEngineWhichStartsStoppedWithTheDefaultRing) {
    CardContext& context = Built(AddCard("4444:09"));
    const SyncGroup& group = *context.syncGroup;
    const DmaEngine& engine = *context.dmaEngine;
    EXPECT_EQ(group.currentSource, kInternalClockSource);  // the preferred source, "PrefCsrc" 0
    EXPECT_EQ(group.preferredSource, 0);
    EXPECT_EQ(group.switchMode, 1);
    EXPECT_EQ(group.idle, 1);
    EXPECT_EQ(group.noPreference, 1);
    EXPECT_EQ(group.selectMask, 0xFu);
    EXPECT_EQ(group.engine, &engine);
    EXPECT_EQ(engine.syncGroup, &group);
    EXPECT_EQ(engine.card, &context);
    EXPECT_EQ(engine.state, kEngineStopped);
    EXPECT_EQ(engine.ringLength, 256u);  // "DmaNumBlocks" 16
    EXPECT_EQ(engine.mode, 2);           // "StartStopMode" 2
    EXPECT_EQ(engine.engineBits, 3u);
    EXPECT_EQ(engine.pairCount, kCardPairs);
}

// Re-places the ring for four DmaNumBlocks values, giving L = 256, 1024, 5440 and 8160. Each
// pair's start must be its first area or null, as the buffer bound decides.
TEST_F(CardModelTest, EachPairsRingStartsAtItsFirstChannelAreaAndFollowsTheRingLength) {
    CardContext& context = Built(AddCard("4444:09"));
    const auto* ring = static_cast<const ULONG*>(context.dmaVirtualAddress);
    for (const ULONG blocks : {16u, 64u, 340u, 510u}) {
        PlaceEngineRing(context, blocks);
        const ULONG length = RingLengthFor(blocks);
        EXPECT_EQ(context.dmaEngine->ringLength, length);
        for (int p = 0; p < kCardPairs; ++p) {
            const ChannelPair& pair = *context.dmaEngine->pairs[p];
            // The last play areas no longer fit into the 1 MiB ring once L is above 5461 frames.
            const bool fits = (pair.dmaChannel + 2ull) * length * 4 <= kDmaBufferBytes;
            // At L = 5440 play area 46 ends at 48 × 5440 × 4 = 1044480 bytes, inside the buffer.
            // At L = 8160 even play area 32 ends at 34 × 8160 × 4 = 1109760 bytes, so every play
            // pair loses its start while record pair 14 (16 × 8160 × 4 = 522240) keeps it.
            EXPECT_EQ(pair.ringStart, fits ? ring + pair.dmaChannel * length : nullptr) << blocks << " " << p;
            EXPECT_EQ(pair.ringPosition, pair.ringStart);
            EXPECT_EQ(pair.silencePosition, pair.ringStart);
        }
    }
    // The last placement left L at 8160, which is why the first record pair still has a start and
    // the last play pair has none.
    EXPECT_NE(context.dmaEngine->pairs[0]->ringStart, nullptr);
    EXPECT_EQ(context.dmaEngine->pairs[kCardPairs - 1]->ringStart, nullptr);  // play area 46 at L = 8160
}

// The mask 0x1FE keeps bits 1 to 8. So 17 loses bit 0 and gives 256, 0x210 loses bit 9 and gives
// 256, 510 gives 16 × 510 = 8160, and 1 leaves nothing, a zero-length ring.
TEST(RingLengthTest, TheLowestBitAndEverythingAboveBit8AreIgnored) {
    EXPECT_EQ(RingLengthFor(16), 256u);
    EXPECT_EQ(RingLengthFor(17), 256u);
    EXPECT_EQ(RingLengthFor(510), 8160u);
    EXPECT_EQ(RingLengthFor(0x200 | 16), 256u);
    EXPECT_EQ(RingLengthFor(1), 0u);
}

// The rows are in engine order. Enable bits are 0x3 shifted to the pair's channel (channel 8 gives
// 0x300), record pairs use area = channel and play pairs use area 32 + channel.
TEST_F(CardModelTest, EveryPairHasItsPositionDmaSlotsEnableBitsAndClockPreference) {
    const struct {
        int group;
        LONG direction;
        LONG index;
        LONG channel;
        LONG dmaChannel;
        ULONG enableBits;
        LONG preference;
    } expected[kCardPairs] = {
        // Engine order: per group its record pairs, then its play pairs.
        {0, kPairRecord, 0, 0, 0, 0x3, 255},         {0, kPairPlay, 0, 0, 32, 0x3, 255},
        {1, kPairRecord, 0, 2, 2, 0xC, 0},           {1, kPairPlay, 0, 2, 34, 0xC, 255},
        {2, kPairPlay, 0, 4, 36, 0x30, 255},         {2, kPairPlay, 1, 6, 38, 0xC0, 255},
        {3, kPairRecord, 0, 8, 8, 0x300, 3},         {3, kPairRecord, 1, 10, 10, 0xC00, 3},
        {3, kPairRecord, 2, 12, 12, 0x3000, 3},      {3, kPairRecord, 3, 14, 14, 0xC000, 3},
        {3, kPairPlay, 0, 8, 40, 0x300, 255},        {3, kPairPlay, 1, 10, 42, 0xC00, 255},
        {3, kPairPlay, 2, 12, 44, 0x3000, 255},      {3, kPairPlay, 3, 14, 46, 0xC000, 255},
    };
    // The first card is added but never built, so the context checked here belongs to a card with
    // another card in front of it.
    AddCard("4444:09");
    CardContext& context = Built(AddCard("4444:09"));
    const DmaEngine& engine = *context.dmaEngine;
    ASSERT_EQ(engine.pairCount, kCardPairs);
    for (int p = 0; p < kCardPairs; ++p) {
        const ChannelPair& pair = *engine.pairs[p];
        const auto& e = expected[p];
        EXPECT_EQ(pair.group, &context.groups[e.group]) << p;
        EXPECT_EQ(pair.direction, e.direction) << p;
        EXPECT_EQ(pair.index, e.index) << p;
        EXPECT_EQ(pair.offset, 2 * e.index) << p;
        EXPECT_EQ(pair.channel, e.channel) << p;
        EXPECT_EQ(pair.dmaChannel, e.dmaChannel) << p;
        EXPECT_EQ(pair.enableSlot, e.direction == kPairPlay ? kSlotPlayEnable : kSlotRecordEnable) << p;
        EXPECT_EQ(pair.enableBits, e.enableBits) << p;
        EXPECT_EQ(pair.clockPreference, e.preference) << p;
        EXPECT_EQ(pair.engine, &engine) << p;
        EXPECT_EQ(pair.card, &context) << p;
        EXPECT_EQ(pair.open + pair.running + pair.enableCount, 0) << p;
        // Names count channels from 13. Channel 8 gives the name ending in 21-22.
        const std::string name = "Corvel MK " + std::to_string(12 + e.channel + 1) + "-" +
                                 std::to_string(12 + e.channel + 2);
        EXPECT_EQ(std::string(pair.name), name) << p;
    }
}

// Checks each group's channel base, its record and play rate windows, and sample sizes of 1 to 4
// bytes.
TEST_F(CardModelTest, TheGroupsCarryTheirRateWindowsAndSampleSizes) {
    const struct {
        LONG base;
        ULONG record[2];
        ULONG play[2];
    } expected[kChannelGroups] = {{0, {6000, 212000}, {6000, 192000}},
                                  {2, {28000, 212000}, {32000, 192000}},
                                  {4, {1800, 272000}, {1800, 272000}},
                                  {8, {1800, 272000}, {1800, 272000}}};
    CardContext& context = Built(AddCard("4444:09"));
    for (int g = 0; g < kChannelGroups; ++g) {
        const ChannelGroup& group = context.groups[g];
        EXPECT_EQ(group.channelBase, expected[g].base) << g;
        EXPECT_EQ(group.recordRateMin, expected[g].record[0]) << g;
        EXPECT_EQ(group.recordRateMax, expected[g].record[1]) << g;
        EXPECT_EQ(group.playRateMin, expected[g].play[0]) << g;
        EXPECT_EQ(group.playRateMax, expected[g].play[1]) << g;
        EXPECT_EQ(group.minBytesPerSample, 1) << g;
        EXPECT_EQ(group.maxBytesPerSample, 4) << g;
    }
    // Group 2 has no record pairs, which matches the empty record areas 4 to 7 in the slot map
    // test.
    EXPECT_EQ(context.groups[2].recordCount, 0);
    EXPECT_EQ(context.groups[2].row->start, nullptr);  // group 2 has no start routine
    EXPECT_EQ(context.groups[1].row->start, &StartAesGroup);
}

// Walks all 64 areas. Record areas 0-3 and 8-15 and play areas 32-47 must name a pair whose
// dmaChannel plus side gives the area, and every other area must be empty. Twenty-eight used areas
// means two per pair.
TEST_F(CardModelTest, TheSlotMapNamesThePairAndSideOfEveryUsedDmaArea) {
    CardContext& context = Built(AddCard("4444:09"));
    const SlotMap& map = *context.slotMap;
    int used = 0;
    for (int area = 0; area < kDmaChannelAreas; ++area) {
        const SlotMapEntry& entry = map.areas[area];
        const bool record = area < 16 && (area < 4 || area >= 8);  // group 2 (channels 4-7) records nothing
        const bool play = area >= 32 && area < 48;
        if (!record && !play) {
            EXPECT_EQ(entry.pair, nullptr) << area;
            continue;
        }
        ASSERT_NE(entry.pair, nullptr) << area;
        ++used;
        EXPECT_EQ(entry.pair->dmaChannel + entry.side, area);
        // Every pair starts on an even area, so the side equals the area's parity.
        EXPECT_EQ(entry.side, area % 2);
        // enginePair must index back to the same pair in the engine's list.
        EXPECT_EQ(context.dmaEngine->pairs[entry.enginePair], entry.pair);
    }
    EXPECT_EQ(used, 2 * kCardPairs);
}

// The command handler's four codes, the mixer's two and the meter block's four.
constexpr LONG kContextHandlers = 10;

// Builds two contexts that share the global buckets. Each code's chain must hold both cards with
// the newer one first, and destroying one context must leave the other's entries alone.
TEST_F(CardModelTest, TheCommandHandlerIsRegisteredForItsFourCodesAndRemovedWithTheContext) {
    RigCard& first = AddCard("4444:09");
    RigCard& second = AddCard("4444:09");
    CardContext& a = Built(first);
    CardContext& b = Built(second);
    EXPECT_EQ(RegisteredHandlerCount(a), kContextHandlers);
    EXPECT_EQ(RegisteredHandlerCount(b), kContextHandlers);
    for (const ULONG code : {0xC211E04Au, 0xC211E04Eu, 0xC211E062u, 0xC211E066u}) {
        // The newest registration heads the bucket.
        const RequestHandler* head = g_handlerBuckets[HandlerBucketOf(code)];
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->card, &b);
        ASSERT_NE(head->next, nullptr);
        EXPECT_EQ(head->next->card, &a);
        EXPECT_EQ(head->code, code);
        // Without a response buffer the command handler takes nothing and says so.
        ULONG bytes = 7;
        BOOLEAN handled = TRUE;
        EXPECT_EQ(head->routine(b, code, nullptr, 0, nullptr, 0, bytes, handled), 1);
        EXPECT_FALSE(handled);
        EXPECT_EQ(bytes, 0u);
    }
    // Destroying the first context removes only its registrations, and b's handlers now head their
    // buckets alone.
    DestroyCardContext(first.instance);
    EXPECT_EQ(RegisteredHandlerCount(b), kContextHandlers);
    for (const ULONG code : {0xC211E04Au, 0xC211E066u, 0xC211E042u, 0xC211E046u}) {
        const RequestHandler* head = g_handlerBuckets[HandlerBucketOf(code)];
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->next, nullptr);
    }
    DestroyCardContext(second.instance);
    // With both contexts gone, every bucket is empty again.
    for (int bucket = 0; bucket < kHandlerBuckets; ++bucket) EXPECT_EQ(g_handlerBuckets[bucket], nullptr);
}

// Three codes outside the handler codes and a null routine are each refused. The context keeps
// exactly the ten handlers registered at construction.
TEST_F(CardModelTest, AHandlerOutsideTheHandlerCodesIsRefused) {
    CardContext& context = Built(AddCard("4444:09"));
    for (const ULONG code : {0xC211E03Eu, 0xC211E06Au, 0xC210E04Au}) {
        EXPECT_EQ(RegisterRequestHandler(context, code, CardCommandHandler), STATUS_INVALID_PARAMETER) << code;
    }
    EXPECT_EQ(RegisterRequestHandler(context, 0xC211E042, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RegisteredHandlerCount(context), kContextHandlers);
}

}  // namespace
}  // namespace corvelmk::testing
