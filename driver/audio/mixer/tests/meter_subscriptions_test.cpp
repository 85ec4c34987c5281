// Meter subscriptions on a started card: what a refresh, a read and a release answer, how slots are taken,
// kept and given back with the clock use of their pair, the kept block, and blocks whose references are stale,
// foreign or forged: answered without touching any slot they do not name.
#include "driver/audio/mixer/mixer_engine.h"
#include "driver/core/mixer_table/mixer_table.h"
#include "driver/testing/card_rig.h"
#include "driver/testing/meter_bookkeeping.h"
#include "shared/meter_block.h"

namespace corvelmk::testing {
namespace {

using cvwire::MeterBlock;

constexpr std::size_t kAnalogLeft = 0;   // record 0: the analog input's left channel
constexpr std::size_t kAesInLeft = 2;
constexpr std::size_t kTdmOutLeft = 20;  // group 3's first play pair
constexpr std::size_t kMasterLeft = 28;

class MeterSubscriptionsTest : public CardRig {
protected:
    void SetUp() override {
        CardRig::SetUp();
        if (HasFatalFailure()) return;
        context_ = Start();
    }

    CardContext* Start() {
        RigCard& card = AddCard("4444:09");
        EXPECT_EQ(StartFully(card).startInterrupt, kCardGood);
        if (card_ == nullptr) card_ = &card;
        return card.instance.context;
    }

    static PUCHAR Bytes(MeterBlock& block) { return block.bytes().data(); }
    MeterBlock Refresh(MeterBlock block, CardContext* context = nullptr) {
        RefreshMeters(context != nullptr ? *context : *context_, Bytes(block), Bytes(block));
        return block;
    }
    MeterBlock Read(MeterBlock block) {
        ReadMeters(*context_, Bytes(block), Bytes(block));
        return block;
    }
    MeterBlock Release(MeterBlock block, CardContext* context = nullptr) {
        ReleaseMeters(context != nullptr ? *context : *context_, Bytes(block), Bytes(block));
        return block;
    }
    static MeterBlock Asking(std::initializer_list<std::size_t> records) {
        MeterBlock block;
        for (std::size_t r : records) block.setWord(r, cvwire::kMeterRequest, 1);
        return block;
    }
    ChannelPair& Pair(int group, bool record, int index) {
        return record ? *context_->groups[group].record[index] : *context_->groups[group].play[index];
    }
    // Every slot count of the card's pairs and mixes, to see that nothing moved.
    std::vector<LONG> Counts(CardContext& context) {
        std::vector<LONG> counts;
        for (ChannelGroup& group : context.groups) {
            for (LONG i = 0; i < group.recordCount; ++i) counts.push_back(group.record[i]->slotCount);
            for (LONG i = 0; i < group.playCount; ++i) counts.push_back(group.play[i]->slotCount);
        }
        for (MixMeterGroup& mix : context.meters.mixes) counts.push_back(mix.count);
        counts.push_back(context.syncGroup->borrowUsers);
        return counts;
    }

    RigCard* card_ = nullptr;

    LONG BlockWordOfKept(std::size_t record) {
        return MeterBlock::FromBytes(std::span<const std::uint8_t>(context_->meters.keptBlock, MeterBlock::kSize))
            ->word(record, cvwire::kMeterState);
    }

    CardContext* context_ = nullptr;
};

TEST_F(MeterSubscriptionsTest, ARefreshFillsReferencesAndSubscribesWhatIsAskedFor) {
    const MeterBlock answer = Refresh(Asking({kAnalogLeft, kAnalogLeft + 1, kMasterLeft}));
    EXPECT_EQ(answer.result(), 1);
    for (std::size_t r = 0; r < cvwire::kMeterChannelRecords; ++r) EXPECT_NE(answer.pairRef(r), 0u) << r;
    EXPECT_EQ(answer.pairRef(0), answer.pairRef(1));  // both channels of one pair
    EXPECT_NE(answer.pairRef(0), answer.pairRef(2));
    for (std::size_t r : {kAnalogLeft, kAnalogLeft + 1, kMasterLeft}) {
        EXPECT_NE(answer.slotRef(r), 0u) << r;
        EXPECT_EQ(answer.word(r, cvwire::kMeterState), 1) << r;
    }
    EXPECT_EQ(answer.slotRef(kAesInLeft), 0u);
    EXPECT_EQ(answer.slotRef(kMasterLeft + 1), 0u);
    EXPECT_EQ(Pair(0, true, 0).slotCount, 2);
    EXPECT_EQ(context_->meters.mixes[0].count, 1);
    EXPECT_EQ(std::memcmp(context_->meters.keptBlock, answer.bytes().data(), MeterBlock::kSize), 0);

    // Sent back unchanged, it keeps its slots; without the requests it gives them up.
    EXPECT_EQ(Refresh(answer), answer);
    EXPECT_EQ(Pair(0, true, 0).slotCount, 2);
    MeterBlock giveUp = answer;
    for (std::size_t r : {kAnalogLeft, kAnalogLeft + 1, kMasterLeft}) giveUp.setWord(r, cvwire::kMeterRequest, 0);
    const MeterBlock released = Refresh(giveUp);
    for (std::size_t r : {kAnalogLeft, kAnalogLeft + 1, kMasterLeft}) {
        EXPECT_EQ(released.slotRef(r), 0u) << r;
        EXPECT_EQ(released.word(r, cvwire::kMeterState), 0) << r;
    }
    EXPECT_EQ(Pair(0, true, 0).slotCount, 0);
    EXPECT_EQ(context_->meters.mixes[0].count, 0);
}

TEST_F(MeterSubscriptionsTest, APairHasSixteenSlotsAndTheSeventeenthIsRefused) {
    const LONG borrowers = context_->syncGroup->borrowUsers;
    std::vector<MeterBlock> panels;
    for (int i = 0; i < 16; ++i) panels.push_back(Refresh(Asking({kTdmOutLeft})));
    EXPECT_EQ(Pair(3, false, 0).slotCount, 16);
    EXPECT_EQ(context_->syncGroup->borrowUsers, borrowers + 16);
    const MeterBlock refused = Refresh(Asking({kTdmOutLeft, kMasterLeft}));
    EXPECT_EQ(refused.word(kTdmOutLeft, cvwire::kMeterState), -1);
    EXPECT_EQ(refused.slotRef(kTdmOutLeft), 0u);
    EXPECT_EQ(context_->syncGroup->borrowUsers, borrowers + 16);  // no clock use taken for it
    EXPECT_EQ(MeterBookkeepingFault(*context_), "");
    for (MeterBlock& panel : panels) Release(panel);
    Release(refused);
    EXPECT_EQ(Pair(3, false, 0).slotCount, 0);
    EXPECT_EQ(context_->meters.mixes[0].count, 0);
    EXPECT_EQ(context_->syncGroup->borrowUsers, borrowers);
}

TEST_F(MeterSubscriptionsTest, ReadsCopyTheSlotsLevelsAndResetThem) {
    const MeterBlock subscribed = Refresh(Asking({kTdmOutLeft, kTdmOutLeft + 1}));
    ChannelPair& pair = Pair(3, false, 0);
    MeterSlot* left = nullptr;
    for (MeterSlot& slot : pair.meterSlots) {
        if (slot.used != 0 && left == nullptr) left = &slot;
    }
    ASSERT_NE(left, nullptr);
    left->input[0] = 1200;
    left->input[1] = 77;
    left->clip[0] = 1;
    left->state = 1;
    left->changed = 1;
    const MeterBlock first = Read(subscribed);
    EXPECT_EQ(first.result(), 1);
    EXPECT_EQ(first.word(kTdmOutLeft, cvwire::kMeterInput), 1200);
    EXPECT_EQ(first.word(kTdmOutLeft, cvwire::kMeterClip), 1);
    EXPECT_EQ(first.word(kTdmOutLeft, cvwire::kMeterChanged), 1);
    EXPECT_EQ(first.word(kTdmOutLeft, cvwire::kMeterState), 1);
    // Two reads without an update in between: zero levels, the clip and state words stay.
    const MeterBlock second = Read(first);
    EXPECT_EQ(second.word(kTdmOutLeft, cvwire::kMeterInput), 0);
    EXPECT_EQ(second.word(kTdmOutLeft, cvwire::kMeterChanged), 0);
    EXPECT_EQ(second.word(kTdmOutLeft, cvwire::kMeterClip), 1);
    EXPECT_EQ(second.word(kTdmOutLeft, cvwire::kMeterState), 1);
    // Records without a subscription are not touched.
    MeterBlock marked = subscribed;
    marked.setWord(kAesInLeft, cvwire::kMeterInput, 4242);
    EXPECT_EQ(Read(marked).word(kAesInLeft, cvwire::kMeterInput), 4242);
}

// The AES input prefers the internal clock (source 0). With switch mode 1 that counts: off it, the pair meters
// nothing and says so; with switch mode 0 no preference counts and it always meters.
TEST_F(MeterSubscriptionsTest, ARecordPairOffItsPreferredClockReportsMinus49AndNoLevel) {
    SyncGroup& group = *context_->syncGroup;
    const struct {
        LONG switchMode;
        LONG currentSource;
        LONG state;
    } cases[] = {{1, 0, 1}, {1, 2, -49}, {1, 4, -49}, {0, 2, 1}, {0, 0, 1}};
    std::string error;
    ASSERT_TRUE(card_->board->Board().SetInputSource(1, *cvboard::InputSourceSpec::Parse("tone:1000").source, error))
        << error;
    group.switchMode = 1;
    const MeterBlock subscribed = Refresh(Asking({kAesInLeft}));
    ASSERT_EQ(subscribed.word(kAesInLeft, cvwire::kMeterState), 1);
    for (const auto& c : cases) {
        group.switchMode = c.switchMode;
        group.currentSource = c.currentSource;
        Read(subscribed);                            // what an earlier case left
        K().advanceBy(20 * cvclock::kMillisecond);  // the periodic work updates the levels a few times
        const MeterBlock read = Read(subscribed);
        EXPECT_EQ(read.word(kAesInLeft, cvwire::kMeterState), c.state) << c.switchMode << "/" << c.currentSource;
        if (c.state == 1) {
            EXPECT_GT(read.word(kAesInLeft, cvwire::kMeterInput), 30000) << c.switchMode << "/" << c.currentSource;
        } else {
            EXPECT_EQ(read.word(kAesInLeft, cvwire::kMeterInput), 0) << c.switchMode << "/" << c.currentSource;
        }
        // The read keeps the state in the card's copy of the block, which the clock's refresh looks at.
        EXPECT_EQ(BlockWordOfKept(kAesInLeft), c.state);
    }
    group.switchMode = 0;
    group.currentSource = 0;
}

TEST_F(MeterSubscriptionsTest, ASourceChangeMarksThePairsSlotsChanged) {
    const MeterBlock subscribed = Refresh(Asking({kTdmOutLeft}));
    ASSERT_EQ(SetOutputSource(Pair(3, false, 0), 8), kCardGood);
    EXPECT_EQ(Read(subscribed).word(kTdmOutLeft, cvwire::kMeterChanged), 1);
    ASSERT_EQ(SetOutputSource(Pair(3, false, 0), 8), kCardGood);  // the same source: no change
    EXPECT_EQ(Read(subscribed).word(kTdmOutLeft, cvwire::kMeterChanged), 0);
}

TEST_F(MeterSubscriptionsTest, BadReferencesAreNoReferences) {
    const MeterBlock mine = Refresh(Asking({kAnalogLeft, kTdmOutLeft, kMasterLeft}));
    CardContext* other = Start();
    const std::vector<LONG> before = Counts(*context_);
    const std::vector<LONG> otherBefore = Counts(*other);

    // Another card's references: released there, nothing happens; refreshed there, it subscribes anew.
    Release(mine, other);
    EXPECT_EQ(Counts(*other), otherBefore);
    EXPECT_EQ(Counts(*context_), before);
    const MeterBlock onOther = Refresh(mine, other);
    EXPECT_NE(onOther.slotRef(kAnalogLeft), mine.slotRef(kAnalogLeft));
    EXPECT_NE(onOther.pairRef(kAnalogLeft), mine.pairRef(kAnalogLeft));
    EXPECT_EQ(Counts(*context_), before);
    Release(onOther, other);
    EXPECT_EQ(Counts(*other), otherBefore);

    // Forged references: every bit pattern near a real one, and a pair reference moved to another record.
    MeterBlock forged = mine;
    for (std::size_t r : {kAnalogLeft, kTdmOutLeft, kMasterLeft}) {
        forged.setSlotRef(r, mine.slotRef(r) ^ 0x100);  // another owner
        forged.setWord(r, cvwire::kMeterRequest, 0);
    }
    forged.setSlotRef(kAnalogLeft + 1, mine.slotRef(kAnalogLeft) + 16);  // a slot index beyond 15
    forged.setPairRef(kAesInLeft, mine.pairRef(kAnalogLeft));
    const MeterBlock answered = Release(Read(Refresh(forged)));
    EXPECT_EQ(answered.result(), 1);
    EXPECT_EQ(Counts(*context_), before);
    MeterBlock probe = mine;  // the real subscriptions are still there: a read answers from them
    probe.setWord(kAnalogLeft, cvwire::kMeterInput, 4242);
    EXPECT_EQ(Read(probe).word(kAnalogLeft, cvwire::kMeterInput), 0);

    // Stale references: once released, the old block names nothing.
    Release(mine);
    const std::vector<LONG> released = Counts(*context_);
    Release(mine);
    MeterBlock stale = mine;
    stale.setWord(kAnalogLeft, cvwire::kMeterInput, 99);
    EXPECT_EQ(Read(stale).word(kAnalogLeft, cvwire::kMeterInput), 99);
    MeterBlock staleGiveUp = mine;
    for (std::size_t r : {kAnalogLeft, kTdmOutLeft, kMasterLeft}) staleGiveUp.setWord(r, cvwire::kMeterRequest, 0);
    Refresh(staleGiveUp);
    EXPECT_EQ(Counts(*context_), released);
    EXPECT_EQ(context_->meters.mixes[0].count, 0);
    EXPECT_EQ(MeterBookkeepingFault(*context_), "");
    EXPECT_EQ(MeterBookkeepingFault(*other), "");
}

TEST_F(MeterSubscriptionsTest, TheKeptBlockIsTakenAgainWhenTheClockChangesHands) {
    const MeterBlock subscribed = Refresh(Asking({kAnalogLeft}));
    EXPECT_EQ(std::memcmp(context_->meters.keptBlock, subscribed.bytes().data(), MeterBlock::kSize), 0);
    // A refused clock use shows as slot result -62 and is retried by the kept block's refresh.
    ChannelPair& analog = Pair(0, true, 0);
    MeterSlot* slot = nullptr;
    for (MeterSlot& s : analog.meterSlots) {
        if (s.used != 0) slot = &s;
    }
    ASSERT_NE(slot, nullptr);
    slot->result = kMeterClockRefused;
    const LONG borrowers = context_->syncGroup->borrowUsers;
    RefreshKeptMeters(*context_);
    EXPECT_EQ(slot->result, 1);
    EXPECT_EQ(analog.slotCount, 1);
    EXPECT_EQ(context_->syncGroup->borrowUsers, borrowers + 1);
}

}  // namespace
}  // namespace corvelmk::testing
