// Channel pairs on a running card in virtual time: open and close, the three start/stop modes with two play
// pairs, the channel-enable registers on the board, priming, record realignment, client buffer wrapping and the
// silence a paused or closed play pair leaves in its ring areas.
#include "board/register_map.h"
#include "board/sample_clock.h"
#include "driver/audio/clock/clock_attach.h"
#include "driver/audio/clock/clock_section.h"
#include "driver/audio/pairs/engine_control.h"
#include "driver/core/hardware/hardware_start.h"
#include "driver/audio/pairs/pair_operations.h"
#include "driver/core/context/result_codes.h"
#include "driver/audio/conversion/sample_conversion.h"
#include "driver/testing/card_rig.h"

#include <algorithm>
#include <vector>

namespace corvelmk::testing {
namespace {

constexpr LONG kL = 256;  // ring length for the default "DmaNumBlocks" 16
constexpr USHORT kPlaySample = 0x1234;
constexpr ULONG kPlayWord = 0x00123400;

StreamFormat Pcm(ULONG channels, ULONG bytes, ULONG rate = 48000) {
    return {kFormatTagPcm, channels, rate, bytes, channels * bytes, 0, 0};
}

class ChannelPairTest : public CardRig {
protected:
    CardContext& Start(LONG mode) {
        RigCard& card = AddCard("4448:0A");
        SetCardValue(card, "cnt0_StartStopMode", static_cast<std::uint32_t>(mode));
        // Switch mode 0: no pair's clock preference counts, so any pairs open side by side on the internal clock
        // (the clock's own rules are the clock section's tests).
        SetCardValue(card, "cnd0_ClockSwitchMode", 0);
        EXPECT_EQ(StartFully(card).startInterrupt, kCardGood);
        card_ = &card;
        context_ = card.instance.context;
        // The wave filters are not registered on this rig; the block service pumps only for registered audio.
        context_->audioRegistered = 1;
        EXPECT_EQ(Engine().mode, mode);
        EXPECT_EQ(static_cast<LONG>(Engine().ringLength), kL);
        return *context_;
    }
    DmaEngine& Engine() { return *context_->dmaEngine; }
    ChannelPair& PlayPair(int group, int index = 0) { return *context_->groups[group].play[index]; }
    ChannelPair& RecordPair(int group, int index = 0) { return *context_->groups[group].record[index]; }

    // Opens the pair for 16-bit samples and gives it a client buffer of `frames` frames, every sample kPlaySample.
    void OpenWithClient(ChannelPair& pair, ULONG channels = 2, LONG frames = 2 * kL) {
        ULONG rate = 48000;
        LONG code = 0;
        ASSERT_EQ(OpenPair(pair, Pcm(channels, 2), rate, code), 1);
        ASSERT_EQ(code, 1);
        auto& buffer = clients_.emplace_back(static_cast<size_t>(frames) * channels, kPlaySample);
        AttachClientBuffer(pair, reinterpret_cast<PUCHAR>(buffer.data()), static_cast<ULONG>(buffer.size() * 2));
    }
    // Lets virtual time run until the block service has processed `blocks` more blocks.
    void RunBlocks(LONG blocks) {
        const LONG target = context_->dpc.processedBlocks + blocks;
        for (int step = 0; step < 100000 && context_->dpc.processedBlocks < target; ++step) {
            K().advanceBy(20 * cvclock::kMicrosecond);
        }
        ASSERT_GE(context_->dpc.processedBlocks, target);
    }
    // The words of channel `channel` (0 or 1) of the pair's ring areas, in the card's DMA buffer.
    std::vector<ULONG> Area(const ChannelPair& pair, LONG channel) {
        const PULONG start = static_cast<PULONG>(context_->dmaVirtualAddress) + (pair.dmaChannel + channel) * kL;
        return {start, start + kL};
    }
    static bool All(const std::vector<ULONG>& words, ULONG value) {
        return std::all_of(words.begin(), words.end(), [value](ULONG w) { return w == value; });
    }
    std::uint32_t BoardRegister(std::uint32_t offset) { return card_->board->Board().State().Stored(offset); }
    std::ptrdiff_t ClientOffset(const ChannelPair& pair) { return pair.clientPointer - pair.clientBase; }

    RigCard* card_ = nullptr;
    CardContext* context_ = nullptr;
    std::vector<std::vector<USHORT>> clients_;
};

TEST_F(ChannelPairTest, OpenAndCloseReportTheirCodes) {
    Start(2);
    ChannelPair& play = PlayPair(0);
    ULONG rate = 48000;
    LONG code = 0;
    ASSERT_EQ(OpenPair(play, Pcm(2, 2), rate, code), 1);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(play.open, 1);
    EXPECT_EQ(play.convert, Play16);
    EXPECT_EQ(play.streamChannels, 2);
    EXPECT_EQ(play.clientBlockAlign, 4);
    EXPECT_EQ(context_->openPairs, 1);

    struct Case {
        const char* what;
        ChannelPair* pair;
        StreamFormat format;
        LONG code;
        ULONG rateOut;
    };
    const Case cases[] = {
        {"already open: the clock's rate", &play, Pcm(2, 2, 44100), kPairAlreadyOpen, 48000},
        {"no routine for 5-byte samples", &PlayPair(1), Pcm(2, 5), kPairNoConversion, 48000},
        {"frames that are not whole samples", &PlayPair(1), {kFormatTagPcm, 2, 48000, 2, 6, 0, 0},
         kPairNoConversion, 48000},
        {"a stream without channels", &RecordPair(0), Pcm(0, 2), kPairNoConversion, 48000},
        {"the clock is held at 48000", &RecordPair(0), Pcm(2, 3, 44100), kPairRateHeld, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ULONG asked = c.format.rate;
        LONG why = 0;
        EXPECT_EQ(OpenPair(*c.pair, c.format, asked, why), 0);
        EXPECT_EQ(why, c.code);
        EXPECT_EQ(asked, c.rateOut);
        EXPECT_EQ(context_->openPairs, 1);
        if (c.pair != &play) {
            EXPECT_EQ(c.pair->open, 0);
            EXPECT_EQ(c.pair->convert, nullptr);
        }
    }

    EXPECT_EQ(ClosePair(play), 1);
    EXPECT_EQ(play.open, 0);
    EXPECT_EQ(play.convert, nullptr);
    EXPECT_EQ(context_->openPairs, 0);
    EXPECT_EQ(ClosePair(play), 1);
    // With its last user gone the clock takes another rate.
    rate = 44100;
    ASSERT_EQ(OpenPair(RecordPair(0), Pcm(1, 3, 44100), rate, code), 1);
    EXPECT_EQ(RecordPair(0).convert, Capture24);
    EXPECT_EQ(CurrentClockRate(*context_), 44100u);
    EXPECT_EQ(RecordPair(0).paused, 1);
    EXPECT_EQ(ClosePair(RecordPair(0)), 1);
}

// Modes 0 and 1: pausing either of two running play pairs halts the engine and pauses both; running either
// starts the engine again and resumes both.
class ChannelPairModeTest : public ChannelPairTest, public ::testing::WithParamInterface<LONG> {};
INSTANTIATE_TEST_SUITE_P(HaltingModes, ChannelPairModeTest, ::testing::Values(0, 1));

TEST_P(ChannelPairModeTest, AnyPauseHaltsTheEngineAndAnyRunResumesEveryPair) {
    {
        Start(GetParam());
        ChannelPair& a = PlayPair(0);
        ChannelPair& b = PlayPair(1);
        OpenWithClient(a);
        OpenWithClient(b);
        EXPECT_EQ(PrefillPlay(a), 1);  // started the engine
        EXPECT_EQ(PrefillPlay(b), 0);
        EXPECT_EQ(Engine().state, kEngineRunning);
        RunBlocks(3);

        EXPECT_EQ(PausePair(a), 1);
        EXPECT_EQ(Engine().state, kEngineHalted);
        EXPECT_EQ(a.paused, 1);
        EXPECT_EQ(b.paused, 1);
        const auto aAt = ClientOffset(a);
        const auto bAt = ClientOffset(b);
        RunBlocks(4);
        EXPECT_EQ(ClientOffset(a), aAt);
        EXPECT_EQ(ClientOffset(b), bAt);

        EXPECT_EQ(RunPair(b), 1);
        EXPECT_EQ(Engine().state, kEngineRunning);
        EXPECT_EQ(a.paused, 0);
        EXPECT_EQ(b.paused, 0);
        // Three half rings: four would be exactly one turn of the two-ring client buffers.
        RunBlocks(3);
        EXPECT_NE(ClientOffset(a), aAt);
        EXPECT_NE(ClientOffset(b), bAt);
    }
}

// Mode 2: the engine runs on for the other pair, and the paused pair's areas fall silent as the hardware passes.
TEST_F(ChannelPairTest, ModeTwoKeepsRunningAndSilencesThePausedPlayPair) {
    Start(2);
    ChannelPair& a = PlayPair(0);
    ChannelPair& b = PlayPair(3, 1);
    OpenWithClient(a);
    OpenWithClient(b);
    ASSERT_EQ(PrefillPlay(a), 1);
    ASSERT_EQ(PrefillPlay(b), 0);
    RunBlocks(4);
    ASSERT_TRUE(All(Area(a, 0), kPlayWord));
    ASSERT_TRUE(All(Area(a, 1), kPlayWord));

    EXPECT_EQ(PausePair(a), 0);
    EXPECT_EQ(Engine().state, kEngineRunning);
    EXPECT_EQ(a.paused, 1);
    EXPECT_EQ(b.paused, 0);
    RunBlocks(1);
    // Half a ring played since the pause: half of the area is silent already, the rest still to be played.
    const auto half = Area(a, 0);
    EXPECT_EQ(std::count(half.begin(), half.end(), 0u), kL / 2);
    RunBlocks(1);
    EXPECT_TRUE(All(Area(a, 0), 0));
    EXPECT_TRUE(All(Area(a, 1), 0));
    EXPECT_TRUE(All(Area(b, 0), kPlayWord));
    const auto bAt = ClientOffset(b);
    RunBlocks(2);
    EXPECT_NE(ClientOffset(b), bAt);

    // Resumed, the pair re-synchronises with the hardware and refills its whole ring at the next block.
    EXPECT_EQ(RunPair(a), 0);
    EXPECT_EQ(a.reposition, 1);
    RunBlocks(1);
    EXPECT_EQ(a.reposition, 0);
    EXPECT_TRUE(All(Area(a, 0), kPlayWord));
}

TEST_F(ChannelPairTest, TheLastRunningPairsPauseHaltsTheEngineInModeTwo) {
    Start(2);
    ChannelPair& a = PlayPair(0);
    OpenWithClient(a);
    ASSERT_EQ(PrefillPlay(a), 1);
    EXPECT_EQ(PausePair(a), 1);
    EXPECT_EQ(Engine().state, kEngineHalted);
    EXPECT_EQ(a.paused, 1);
    EXPECT_EQ(Engine().runCount, 0);
}

// Every reason to keep a pair's bits counts; the register changes only with the first and the last of them.
TEST_F(ChannelPairTest, EnableCountsSetAndClearThePairsBitsOnTheBoard) {
    Start(2);
    ChannelPair& play = PlayPair(1);     // channel 2: bits 2 and 3 of 0x0C
    ChannelPair& record = RecordPair(3, 1);  // channel 10: bits 10 and 11 of 0x08
    OpenWithClient(play);
    OpenWithClient(record);
    EXPECT_EQ(BoardRegister(cvboard::reg::kPlayEnable), 0u);

    ASSERT_EQ(PrefillPlay(play), 1);
    EXPECT_EQ(play.enableCount, 1);
    EXPECT_EQ(BoardRegister(cvboard::reg::kPlayEnable), 0xCu);
    EXPECT_EQ(RunCapturePair(record), 0);
    EXPECT_EQ(BoardRegister(cvboard::reg::kRecordEnable), 0xC00u);
    AcquireEngine(record);  // a second reason, as a low-latency client's arm would be
    EXPECT_EQ(record.enableCount, 2);
    EXPECT_EQ(Engine().streamUsers, 3);

    StopRecord(record);
    EXPECT_EQ(record.enableCount, 1);
    EXPECT_EQ(BoardRegister(cvboard::reg::kRecordEnable), 0xC00u);
    ReleaseEngine(record);
    EXPECT_EQ(record.enableCount, 0);
    EXPECT_EQ(BoardRegister(cvboard::reg::kRecordEnable), 0u);
    EXPECT_EQ(BoardRegister(cvboard::reg::kPlayEnable), 0xCu);

    StopPlay(play);
    EXPECT_EQ(play.enableCount, 0);
    EXPECT_EQ(BoardRegister(cvboard::reg::kPlayEnable), 0u);
    // The last stream user halted and reset the engine; the DMA is off.
    EXPECT_EQ(Engine().streamUsers, 0);
    EXPECT_EQ(Engine().state, kEngineStopped);
    EXPECT_EQ(BoardRegister(cvboard::reg::kControl) & kControlDmaEnable, 0u);
}

TEST_F(ChannelPairTest, PrimingFromAStoppedEngineLeadsByFourFrames) {
    Start(2);
    ChannelPair& pair = PlayPair(0);
    OpenWithClient(pair);
    ASSERT_EQ(Engine().state, kEngineStopped);
    EXPECT_EQ(PrimePlay(pair), 4);
    EXPECT_EQ(pair.framesPending, 0);
    EXPECT_EQ(pair.ringPosition, pair.ringStart);  // 4 + 252 frames reach the area's end exactly
    EXPECT_EQ(pair.framesToWrap, kL);
    EXPECT_EQ(ClientOffset(pair), (kL - 4) * 4);
    const auto left = Area(pair, 0);
    EXPECT_TRUE(std::all_of(left.begin() + 4, left.end(), [](ULONG w) { return w == kPlayWord; }));
    EXPECT_NE(left[0], kPlayWord);
    // A running pair is not primed again.
    ASSERT_EQ(PrefillPlay(pair), 1);
    EXPECT_EQ(PrimePlay(pair), 0);
}

// The first service leaves the card's DMA running with the engine stopped. The first run takes the card back to
// the ring start, wherever in the ring it stood, so the first half the output plays is the prime's: four frames
// of lead, then the client's frames.
TEST_F(ChannelPairTest, TheFirstRunAfterTheCardsStartPlaysThePrimeFromTheRingStart) {
    const LONG standsAt[] = {0, kL / 4, kL / 2, 3 * kL / 4};
    for (const LONG frames : standsAt) {
        SCOPED_TRACE("the card's DMA " + std::to_string(frames) + " frames further on");
        Start(2);  // a card of its own each time
        const cvboard::Board& board = card_->board->Board();
        ASSERT_TRUE(board.State().dma.running);
        K().advanceBy(cvboard::FramesToNanos(static_cast<std::uint64_t>(frames), 48000));
        ChannelPair& pair = PlayPair(0);
        OpenWithClient(pair);
        ASSERT_EQ(Engine().state, kEngineStopped);
        const std::uint64_t starts = board.State().dma.startInterrupts;
        ASSERT_EQ(PrefillPlay(pair), 1);
        EXPECT_EQ(board.State().dma.startInterrupts, starts + 1);
        EXPECT_EQ(context_->dmaStartCount, 2);
        RunBlocks(1);
        const cvboard::StereoBlock played = board.LastOutput(0);
        ASSERT_EQ(played.size(), static_cast<std::size_t>(kL / 2));
        const cvboard::StereoFrame sound{0x123400, 0x123400};
        EXPECT_TRUE(std::all_of(played.begin(), played.begin() + 4,
                                [](const cvboard::StereoFrame& f) { return f == cvboard::StereoFrame{}; }));
        EXPECT_TRUE(std::all_of(played.begin() + 4, played.end(),
                                [&](const cvboard::StereoFrame& f) { return f == sound; }));
    }
}

TEST_F(ChannelPairTest, PrimingOnAHaltedEngineStartsAtTheHardwarePosition) {
    Start(0);
    ChannelPair& first = PlayPair(0);
    ChannelPair& second = PlayPair(1);
    OpenWithClient(first);
    OpenWithClient(second);
    ASSERT_EQ(PrefillPlay(first), 1);
    RunBlocks(3);
    ASSERT_EQ(PausePair(first), 1);
    ASSERT_EQ(Engine().state, kEngineHalted);
    const auto position = static_cast<LONG>(Engine().cardPosition);
    EXPECT_EQ(PrimePlay(second), 0);
    // The pump filled one whole ring from the hardware position on.
    EXPECT_EQ(second.framesPending, 0);
    EXPECT_EQ(second.fillBudget, 0);
    EXPECT_EQ(second.ringPosition, second.ringStart + position);
    EXPECT_EQ(second.silencePosition, second.ringStart + position);
    EXPECT_EQ(ClientOffset(second), kL * 4);
    EXPECT_TRUE(All(Area(second, 1), kPlayWord));
}

// With the engine running on, a resumed record pair skips half a ring: its first frames arrive one block later.
TEST_F(ChannelPairTest, ARecordPairResumedOnARunningEngineReadsAfterHalfARing) {
    Start(2);
    ChannelPair& play = PlayPair(0);
    ChannelPair& record = RecordPair(3);
    OpenWithClient(play);
    OpenWithClient(record);
    ASSERT_EQ(PrefillPlay(play), 1);
    RunBlocks(2);
    int notified = 0;
    record.owner = &notified;
    record.notify = [](PVOID owner) { ++*static_cast<int*>(owner); };

    ASSERT_EQ(RunCapturePair(record), 0);
    EXPECT_EQ(record.paused, 0);
    EXPECT_EQ(record.framesPending, -kL / 2);
    const auto first = static_cast<LONG>((Engine().cardPosition + kL / 2) % kL);
    EXPECT_EQ(record.ringPosition, record.ringStart + first);
    RunBlocks(1);
    EXPECT_EQ(ClientOffset(record), 0);
    EXPECT_EQ(notified, 0);
    RunBlocks(1);
    EXPECT_EQ(ClientOffset(record), kL / 2 * 4);
    EXPECT_EQ(record.ringPosition, record.ringStart + (first + kL / 2) % kL);
    EXPECT_EQ(notified, 1);

    // A pause keeps the frames up to the hardware for later, and the pump leaves the pair alone meanwhile.
    EXPECT_EQ(PausePair(record), 0);
    EXPECT_EQ(record.ready, 0);
    const auto at = ClientOffset(record);
    RunBlocks(2);
    EXPECT_EQ(ClientOffset(record), at);
}

TEST_P(ChannelPairModeTest, ArmRecordRunsThePairAtOnceOnlyInModeOne) {
    {
        const LONG mode = GetParam();
        Start(mode);
        ChannelPair& play = PlayPair(0);
        ChannelPair& record = RecordPair(0);
        OpenWithClient(play);
        OpenWithClient(record);
        ASSERT_EQ(PrefillPlay(play), 1);
        ArmRecord(record);
        EXPECT_EQ(record.running, 1);
        EXPECT_EQ(record.paused, mode == 1 ? 0 : 1);
    }
}

// EngineStop pauses every running pair and switches the DMA off; mode 0 leaves the engine bits of 0xC4 set.
// EngineStart clears them, resumes the pairs and runs the DMA again.
class EngineStopTest : public ChannelPairTest, public ::testing::WithParamInterface<LONG> {};
INSTANTIATE_TEST_SUITE_P(Modes, EngineStopTest, ::testing::Values(0, 2));

TEST_P(EngineStopTest, StopAndStartTakeEveryPairAlong) {
    const LONG mode = GetParam();
    Start(mode);
    ChannelPair& a = PlayPair(0);
    ChannelPair& b = PlayPair(1);
    OpenWithClient(a);
    OpenWithClient(b);
    ASSERT_EQ(PrefillPlay(a), 1);
    ASSERT_EQ(PrefillPlay(b), 0);
    RunBlocks(2);

    EngineStop(Engine());
    EXPECT_EQ(Engine().state, kEngineStopped);
    EXPECT_EQ(BoardRegister(cvboard::reg::kControl) & kControlDmaEnable, 0u);
    EXPECT_EQ(BoardRegister(cvboard::reg::kBusFlags) & kEngineBits, mode == 0 ? kEngineBits : 0u);
    EXPECT_EQ(a.paused, mode == 0 ? 1 : 0);
    EXPECT_EQ(b.paused, mode == 0 ? 1 : 0);

    ASSERT_EQ(EngineStart(Engine()), STATUS_SUCCESS);
    EXPECT_EQ(Engine().state, kEngineRunning);
    EXPECT_EQ(BoardRegister(cvboard::reg::kBusFlags) & kEngineBits, 0u);
    EXPECT_NE(BoardRegister(cvboard::reg::kControl) & kControlDmaEnable, 0u);
    EXPECT_EQ(a.paused, 0);
    EXPECT_EQ(b.paused, 0);
    const auto at = a.totalFrames;
    RunBlocks(2);
    EXPECT_GT(a.totalFrames, at);
}

// A one-channel 16-bit stream in a 1000-byte buffer comes back to the buffer's start after 500 frames.
TEST_F(ChannelPairTest, TheClientPointerWrapsAtTheEndOfTheClientBuffer) {
    Start(2);
    ChannelPair& pair = PlayPair(0);
    OpenWithClient(pair, 1, 500);
    ASSERT_EQ(pair.convert, PlayMono16);
    ASSERT_EQ(PrimePlay(pair), 4);
    ASSERT_EQ(ClientOffset(pair), (kL - 4) * 2);
    pair.framesPending = 500 - (kL - 4);
    PlayPump(pair);
    EXPECT_EQ(ClientOffset(pair), 0);
    pair.framesPending = 3;
    PlayPump(pair);
    EXPECT_EQ(ClientOffset(pair), 6);
    EXPECT_TRUE(All(Area(pair, 0), kPlayWord));
    EXPECT_TRUE(All(Area(pair, 1), kPlayWord));
}

TEST_F(ChannelPairTest, StopResetsThePairAndTheEngineStartsAgainAfterwards) {
    Start(2);
    ChannelPair& play = PlayPair(0);
    ChannelPair& record = RecordPair(1);
    OpenWithClient(play);
    OpenWithClient(record);
    ASSERT_EQ(PrefillPlay(play), 1);
    ASSERT_EQ(RunCapturePair(record), 0);
    RunBlocks(4);
    ASSERT_GT(play.totalFrames, 0u);
    ASSERT_GT(record.totalFrames, 0u);

    StopRecord(record);
    EXPECT_EQ(record.running, 0);
    EXPECT_EQ(record.paused, 1);
    EXPECT_EQ(record.ready, 1);
    EXPECT_EQ(record.framesPending, 0);
    EXPECT_EQ(record.totalFrames, 0u);
    EXPECT_EQ(record.ringPosition, record.ringStart);
    EXPECT_EQ(record.framesToWrap, kL);

    StopPlay(play);
    EXPECT_EQ(play.running, 0);
    EXPECT_EQ(play.paused, 0);
    EXPECT_EQ(play.ready, 1);
    EXPECT_EQ(play.reposition, 0);
    EXPECT_EQ(play.framesPending, kL);
    EXPECT_EQ(play.fillBudget, kL);
    EXPECT_EQ(play.framesToWrap, kL);
    EXPECT_EQ(play.totalFrames, 0u);
    EXPECT_EQ(play.ringPosition, play.ringStart);
    EXPECT_EQ(play.silencePosition, play.ringStart);
    EXPECT_EQ(Engine().state, kEngineStopped);

    // The halt switched the DMA off while the card still counts its start; a new run brings it back.
    const LONG blocks = context_->dpc.processedBlocks;
    K().advanceBy(20 * cvclock::kMillisecond);
    EXPECT_EQ(context_->dpc.processedBlocks, blocks);
    ASSERT_EQ(PrefillPlay(play), 1);
    EXPECT_NE(BoardRegister(cvboard::reg::kControl) & kControlDmaEnable, 0u);
    const auto at = play.totalFrames;
    RunBlocks(3);
    EXPECT_GT(play.totalFrames, at);
}

TEST_F(ChannelPairTest, AClosedPlayPairLeavesSilenceWhileTheOtherPlaysOn) {
    Start(2);
    ChannelPair& a = PlayPair(0);
    ChannelPair& b = PlayPair(1);
    OpenWithClient(a);
    OpenWithClient(b);
    ASSERT_EQ(PrefillPlay(a), 1);
    ASSERT_EQ(PrefillPlay(b), 0);
    RunBlocks(4);
    ASSERT_TRUE(All(Area(a, 0), kPlayWord));
    EXPECT_EQ(ClosePair(a), 1);
    EXPECT_EQ(Engine().state, kEngineRunning);
    EXPECT_TRUE(All(Area(a, 0), 0));
    EXPECT_TRUE(All(Area(a, 1), 0));
    RunBlocks(2);
    EXPECT_TRUE(All(Area(a, 0), 0));
    EXPECT_TRUE(All(Area(b, 0), kPlayWord));
}

// A low-latency client moves its pair's samples itself: the pump, silence and re-positioning leave it alone.
TEST_F(ChannelPairTest, ADirectPairIsLeftToItsClient) {
    Start(2);
    ChannelPair& direct = PlayPair(0);
    ChannelPair& other = PlayPair(1);
    OpenWithClient(direct);
    OpenWithClient(other);
    direct.direct = 1;
    const PULONG area = direct.ringStart;
    std::fill(area, area + 2 * kL, 0xC0FFEEu);
    EXPECT_EQ(AcquireEngine(direct), 1);
    EXPECT_EQ(direct.enableCount, 1);
    EXPECT_EQ(direct.reposition, 0);
    EXPECT_EQ(RunPair(direct), 1);
    ASSERT_EQ(PrefillPlay(other), 0);
    RunBlocks(3);
    EXPECT_EQ(ClientOffset(direct), 0);
    EXPECT_EQ(direct.totalFrames, 0u);
    EXPECT_EQ(SilenceFill(direct, kL), 0);
    EXPECT_EQ(PausePair(direct), 0);
    RunBlocks(3);
    EXPECT_TRUE(std::all_of(area, area + 2 * kL, [](ULONG w) { return w == 0xC0FFEEu; }));
    EXPECT_GT(other.totalFrames, 0u);
}

// A new block size moves every pair to its new areas; a ring too long for the buffer leaves the play pairs
// without areas: they move nothing and cannot be opened, rather than writing past the DMA buffer.
TEST_F(ChannelPairTest, ANewBlockSizeMovesThePairsAndKeepsThemInsideTheBuffer) {
    Start(2);
    ChannelPair& a = PlayPair(0);
    OpenWithClient(a);
    ASSERT_EQ(PrefillPlay(a), 1);
    RunBlocks(2);

    ASSERT_EQ(ChangeBufferSizeForAllCards(Driver(), 8, 0), kCardGood);
    ASSERT_EQ(Engine().ringLength, 128u);
    EXPECT_EQ(a.ringStart, static_cast<PULONG>(context_->dmaVirtualAddress) + a.dmaChannel * 128);
    EXPECT_EQ(a.framesToWrap, 128);
    EXPECT_LE(a.fillBudget, 128);
    EXPECT_EQ(a.reposition, 1);
    const auto frames = a.totalFrames;
    RunBlocks(3);
    EXPECT_GT(a.totalFrames, frames);
    const PULONG area = a.ringStart;
    EXPECT_TRUE(std::all_of(area, area + 2 * 128, [](ULONG w) { return w == kPlayWord; }));

    // 510 blocks: 8160 frames per area, so only the first 32 areas fit into 1 MiB.
    ASSERT_EQ(ChangeBufferSizeForAllCards(Driver(), 510, 0), kCardGood);
    EXPECT_EQ(a.ringStart, nullptr);
    EXPECT_NE(RecordPair(3, 3).ringStart, nullptr);
    const auto at = ClientOffset(a);
    RunBlocks(2);
    EXPECT_EQ(ClientOffset(a), at);
    ULONG rate = 48000;
    LONG code = 0;
    EXPECT_EQ(OpenPair(PlayPair(1), Pcm(2, 2), rate, code), 0);
    EXPECT_EQ(code, kPairNoConversion);
}

}  // namespace
}  // namespace corvelmk::testing
