// Running clients: block signalling through the cards' block DPCs (a two-card unit hears of a block only when both
// cards reached it), the notification message and its rate flag, reads too short for it, a client that dies with
// its unit running, and what one client can reach of another.
#include "board/board.h"
#include "driver/core/asio/tests/asio_test_fixture.h"

#include <memory>

namespace corvelmk::testing {
namespace {

constexpr ULONG kMessageBytes = 56;

class AsioSignallingTest : public AsioTest {
protected:
    using Reads = std::vector<std::shared_ptr<cvkernel::PendingRequest>>;

    Reads SubmitReads(PFILE_OBJECT file, int count, ULONG length = kMessageBytes) {
        Reads reads;
        for (int i = 0; i < count; ++i) reads.push_back(cvkernel::SubmitRead(file, length));
        return reads;
    }
    static int Done(const Reads& reads) {
        int done = 0;
        for (const auto& read : reads) done += read->done() ? 1 : 0;
        return done;
    }
    NTSTATUS Start(const Client& client) { return Call(client.file, 17, With(client.handle), 0).status; }
};

TEST_F(AsioSignallingTest, ATwoCardUnitIsSignalledOnlyWhenBothCardsReachedTheBlock) {
    // The second card runs at half the rate: its blocks come half as often.
    rates_[1] = 24000;
    PlugCards(2);
    Client client = ReadyClient(kClientProcess);
    ASSERT_EQ(client.entries.size(), 28u);
    ASSERT_EQ(CreateBuffers(client, 4, 128).status, STATUS_SUCCESS);
    Reads reads = SubmitReads(client.file, 64);
    ASSERT_EQ(Start(client), STATUS_SUCCESS);
    const LONG fastBefore = Card(0).dpc.processedBlocks;
    const LONG slowBefore = Card(1).dpc.processedBlocks;
    Run(60 * cvclock::kMillisecond);
    const LONG fast = Card(0).dpc.processedBlocks - fastBefore;
    const LONG slow = Card(1).dpc.processedBlocks - slowBefore;
    const int notified = Done(reads);
    ASSERT_GE(slow, 8);
    EXPECT_GE(fast, 2 * slow - 2);
    EXPECT_GE(notified, slow - 1);
    EXPECT_LE(notified, slow + 1);
    for (int i = 0; i < notified; ++i) EXPECT_EQ(reads[i]->result().status, STATUS_SUCCESS);

    // The unit's names and clocks carry the cards' numbers.
    const cvkernel::RequestResult name = Call(client.file, 21, With(client.handle, {0}), 68);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.output.data() + 4)),
              "Card 1 Corvel Mk, Card 2 Corvel Mk");
    const cvkernel::RequestResult clocks = Call(client.file, 11, With(client.handle, {0}), 48 * 10);
    ASSERT_EQ(clocks.information, 48u * 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(clocks.output.data() + 16)), "Card 1 Internal");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(clocks.output.data() + 5 * 48 + 16)), "Card 2 Internal");
    EXPECT_EQ(Call(client.file, 18, With(client.handle), 0).status, STATUS_SUCCESS);
}

// A card the client has no pair on may stand still (its DMA stops with its last stream): only the cards with the
// client's pairs count for the block.
TEST_F(AsioSignallingTest, OnlyTheCardsWithTheClientsPairsCountForTheBlock) {
    rates_[1] = 24000;
    PlugCards(2);
    PFILE_OBJECT file = Open();
    const ULONGLONG handle = OpenClient(file);
    const ULONGLONG info = MapInfo(file, handle);
    std::vector<ULONG> firstCard;
    for (const InfoEntry& entry : InfoEntries(kClientProcess, info)) {
        if ((entry.identifier >> 12 & 0xF) == 0) firstCard.push_back(static_cast<ULONG>(entry.handle));
    }
    ASSERT_EQ(firstCard.size(), 14u);
    ASSERT_EQ(CreateUnit(file, handle, info, firstCard).status, STATUS_SUCCESS);
    ASSERT_EQ(Call(file, 15, With(handle, {2, 128}), 48).status, STATUS_SUCCESS);
    Reads reads = SubmitReads(file, 64);
    ASSERT_EQ(Call(file, 17, With(handle), 0).status, STATUS_SUCCESS);
    const LONG before = Card(0).dpc.processedBlocks;
    Run(30 * cvclock::kMillisecond);
    const LONG blocks = Card(0).dpc.processedBlocks - before;
    ASSERT_GE(blocks, 8);
    EXPECT_GE(Done(reads), blocks - 1);
    EXPECT_LE(Done(reads), blocks + 1);
}

TEST_F(AsioSignallingTest, TheNotificationMessageAndItsRateChangedFlag) {
    PlugCards(1);
    Client client = ReadyClient(kClientProcess, {}, 0xABCD);
    ASSERT_EQ(CreateBuffers(client, 2, 128).status, STATUS_SUCCESS);
    Reads reads = SubmitReads(client.file, 4);
    ASSERT_EQ(Start(client), STATUS_SUCCESS);
    Run(20 * cvclock::kMillisecond);
    ASSERT_EQ(Done(reads), 4);
    ULONGLONG lastStamp = 0;
    for (int i = 0; i < 4; ++i) {
        const cvkernel::RequestResult& message = reads[i]->result();
        ASSERT_EQ(message.status, STATUS_SUCCESS);
        ASSERT_EQ(message.information, kMessageBytes);
        EXPECT_EQ(Get32(message.output, 0), 0x40005u);
        EXPECT_EQ(Get32(message.output, 4), 40u);
        EXPECT_EQ(Get64(message.output, 8), client.handle);
        EXPECT_EQ(Get32(message.output, 24), static_cast<ULONG>(i % 2)) << i;
        EXPECT_EQ(Get32(message.output, 28), 0xABCDu);
        EXPECT_EQ(Get32(message.output, 32), 48000u);
        EXPECT_EQ(Get32(message.output, 36), 0u) << i;
        EXPECT_EQ(Get64(message.output, 40), 128u * (i + 1));
        EXPECT_GT(Get64(message.output, 48), lastStamp);
        lastStamp = Get64(message.output, 48);
    }
    // The position the client asks for is the last notified one.
    const cvkernel::RequestResult position = Call(client.file, 13, With(client.handle), 16);
    EXPECT_GE(Get64(position.output, 0), 128u * 4);

    // A new rate: the next notification says so, the one after it no longer.
    ASSERT_EQ(Call(client.file, 10, With(client.handle, {44100}), 0).status, STATUS_SUCCESS);
    Reads after = SubmitReads(client.file, 2);
    Run(20 * cvclock::kMillisecond);
    ASSERT_EQ(Done(after), 2);
    EXPECT_EQ(Get32(after[0]->result().output, 32), 44100u);
    EXPECT_EQ(Get32(after[0]->result().output, 36), 1u);
    EXPECT_EQ(Get32(after[1]->result().output, 36), 0u);
    const cvkernel::RequestResult rate = Call(client.file, 9, With(client.handle), 4);
    EXPECT_EQ(Get32(rate.output, 0), 44100u);
    // Output ready answers each notification; one more is counted as skipped, not refused.
    EXPECT_EQ(Call(client.file, 24, With(client.handle), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Call(client.file, 24, With(client.handle), 0).status, STATUS_SUCCESS);
}

// The unit runs from the AES input the client chose; the clock's rate and lock changes reach its notifications.
TEST_F(AsioSignallingTest, TheClocksRateAndLockChangesReachTheClient) {
    PlugCards(1);
    cvboard::Board* board = machine_->BoardIn(0);
    ASSERT_NE(board, nullptr);
    std::string error;
    ASSERT_TRUE(board->SetClockInput(cvboard::ClockInput::Aes, {48000, 0}, error)) << error;
    auto runUntil = [&](auto done) {
        for (int i = 0; i < 400 && !done(); ++i) Run(5 * cvclock::kMillisecond);
        return done();
    };
    ClockSource& aes = *Card(0).clockSources[2];
    ASSERT_TRUE(runUntil([&] { return aes.lockState == kClockLocked && aes.measuredRate == 48000; }));
    Client client = ReadyClient(kClientProcess);
    // The third entry of the card's list is its AES input.
    const cvkernel::RequestResult chosen = Call(client.file, 12, With(client.handle, {2}), 8);
    ASSERT_EQ(chosen.status, STATUS_SUCCESS);
    EXPECT_EQ(Get32(chosen.output, 4), 48000u);
    EXPECT_EQ(Card(0).syncGroup->currentSource, 2);
    const cvkernel::RequestResult clocks = Call(client.file, 11, With(client.handle, {0}), 48 * 5);
    EXPECT_EQ(Get32(clocks.output, 2 * 48 + 12), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(clocks.output.data() + 2 * 48 + 16)), "AES Input 1");
    ASSERT_EQ(CreateBuffers(client, 2, 128).status, STATUS_SUCCESS);
    Reads reads = SubmitReads(client.file, 400);
    ASSERT_EQ(Start(client), STATUS_SUCCESS);
    Run(10 * cvclock::kMillisecond);

    // The AES input changes its rate: once measured, the next message carries the new rate and says so.
    ASSERT_TRUE(board->SetClockInput(cvboard::ClockInput::Aes, {44100, 0}, error)) << error;
    ASSERT_TRUE(runUntil([&] { return aes.measuredRate == 44100; }));
    Run(10 * cvclock::kMillisecond);
    int first = -1;
    for (int i = 0; i < Done(reads); ++i) {
        if (Get32(reads[i]->result().output, 32) == 44100u) {
            first = i;
            break;
        }
    }
    ASSERT_GT(first, 0);
    EXPECT_EQ(Get32(reads[first - 1]->result().output, 36), 0u);
    EXPECT_EQ(Get32(reads[first]->result().output, 36), 1u);
    EXPECT_EQ(Get32(reads[first + 1]->result().output, 36), 0u);

    // The AES input goes away: the lock change marks the rate as changed again.
    const int before = Done(reads);
    ASSERT_TRUE(board->SetClockInput(cvboard::ClockInput::Aes, {}, error)) << error;
    ASSERT_TRUE(runUntil([&] { return aes.lockState == kClockNotLocked; }));
    Run(10 * cvclock::kMillisecond);
    bool flagged = false;
    for (int i = before; i < Done(reads); ++i) flagged = flagged || Get32(reads[i]->result().output, 36) == 1u;
    EXPECT_TRUE(flagged);
}

TEST_F(AsioSignallingTest, ReadsTooShortForTheMessage) {
    PlugCards(1);
    Client client = ReadyClient(kClientProcess);
    // Below the 16-byte header a read is refused at once.
    EXPECT_EQ(cvkernel::Read(client.file, 15).status, STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(CreateBuffers(client, 2, 128).status, STATUS_SUCCESS);
    Reads reads = SubmitReads(client.file, 1, 40);
    Reads full = SubmitReads(client.file, 1);
    EXPECT_FALSE(reads[0]->done());
    ASSERT_EQ(Start(client), STATUS_SUCCESS);
    Run(10 * cvclock::kMillisecond);
    ASSERT_TRUE(reads[0]->done());
    EXPECT_EQ(reads[0]->result().status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reads[0]->result().information, 0u);
    ASSERT_TRUE(full[0]->done());
    EXPECT_EQ(full[0]->result().status, STATUS_SUCCESS);
    // The short read took the first block: the message in the full one is the second.
    EXPECT_EQ(Get64(full[0]->result().output, 40), 256u);
}

TEST_F(AsioSignallingTest, AClientThatDiesWithARunningUnitLeavesNothingBehind) {
    PlugCards(1);
    const size_t buffersBefore = K().io().dma().commonBuffers();
    Client client = ReadyClient(kClientProcess);
    ASSERT_EQ(CreateBuffers(client, 28, 256).status, STATUS_SUCCESS);
    ASSERT_EQ(Call(client.file, 23, With(client.handle), 20).status, STATUS_SUCCESS);
    Reads reads = SubmitReads(client.file, 8);
    ASSERT_EQ(Start(client), STATUS_SUCCESS);
    Run(5 * cvclock::kMillisecond);
    ASSERT_LT(Done(reads), 8);
    EXPECT_GT(K().io().userMappings().countOf(kClientProcess), 0u);

    Close(client.file);
    for (const auto& read : reads) {
        ASSERT_TRUE(read->done());
        EXPECT_TRUE(read->result().status == STATUS_SUCCESS || read->result().status == STATUS_CANCELLED);
    }
    EXPECT_EQ(reads.back()->result().status, STATUS_CANCELLED);
    EXPECT_EQ(K().io().userMappings().countOf(kClientProcess), 0u);
    EXPECT_EQ(K().io().dma().commonBuffers(), buffersBefore);
    EXPECT_EQ(AsioBlocks(), 0u);
    EXPECT_EQ(Card(0).openPairs, 0);
    // The card is back on its stored block size, and every pair is free for the next client.
    EXPECT_EQ(Card(0).dmaEngine->ringLength, 256u);
    Client next = ReadyClient(kOtherProcess);
    ASSERT_EQ(CreateBuffers(next, 2, 128).status, STATUS_SUCCESS);
    Reads more = SubmitReads(next.file, 2);
    ASSERT_EQ(Start(next), STATUS_SUCCESS);
    Run(10 * cvclock::kMillisecond);
    EXPECT_EQ(Done(more), 2);
}

// One client can name nothing of another: not its handle, its channels, or its memory as an address.
TEST_F(AsioSignallingTest, NothingOfAnotherClientIsReachable) {
    PlugCards(1);
    Client first = ReadyClient(kClientProcess, {});
    const cvkernel::RequestResult buffers = CreateBuffers(first, 2, 128);
    ASSERT_EQ(buffers.status, STATUS_SUCCESS);
    // An address in the first client's ring: memory of its process only.
    const ULONGLONG firstsRing = Get64(buffers.output, 8);
    PFILE_OBJECT file = Open(kOtherProcess);
    const ULONGLONG handle = OpenClient(file);
    const ULONGLONG info = MapInfo(file, handle);

    EXPECT_EQ(Call(file, 17, With(first.handle), 0).status, kStatusOf6);
    EXPECT_EQ(Call(first.file, 17, With(handle), 0).status, kStatusOf6);
    EXPECT_EQ(CreateUnit(file, handle, firstsRing, {static_cast<ULONG>(first.entries[0].handle)}).status,
              kStatusOf487);
    EXPECT_EQ(CreateUnit(file, handle, 0, {static_cast<ULONG>(first.entries[0].handle)}).status, kStatusOf487);
    // Its channels are taken.
    EXPECT_EQ(CreateUnit(file, handle, info, {static_cast<ULONG>(first.entries[0].handle)}).status, kStatusOf106);
    std::vector<UCHAR> monitor = With(handle);
    Put64(monitor, 8, firstsRing);
    EXPECT_EQ(Call(file, 19, monitor, 0).status, kStatusOf487);
    Put64(monitor, 8, info + 8 * 1024 * 1024);
    EXPECT_EQ(Call(file, 19, monitor, 0).status, kStatusOf487);
    // A record in its own memory naming the first client's outputs changes nothing of them.
    ChannelPair& play = *Card(0).groups[0].play[0];
    const LONG routed = play.currentInput;
    Put64(monitor, 8, info);  // the info block's words: input 6, output 8, then the addresses
    EXPECT_EQ(Call(file, 19, monitor, 0).status, kStatusOf87);
    EXPECT_EQ(play.currentInput, routed);

    // The first client runs on untouched.
    Reads reads = SubmitReads(first.file, 2);
    ASSERT_EQ(Start(first), STATUS_SUCCESS);
    Run(10 * cvclock::kMillisecond);
    EXPECT_EQ(Done(reads), 2);
    EXPECT_EQ(Card(0).openPairs, 14);
}

TEST_F(AsioSignallingTest, AChannelListThatFailsAttachesNothing) {
    PlugCards(1);
    PFILE_OBJECT file = Open();
    const ULONGLONG handle = OpenClient(file);
    const ULONGLONG info = MapInfo(file, handle);
    const std::vector<InfoEntry> entries = InfoEntries(kClientProcess, info);
    const auto a = static_cast<ULONG>(entries[0].handle);
    const auto b = static_cast<ULONG>(entries[7].handle);
    EXPECT_EQ(CreateUnit(file, handle, info, {a, b, a}).status, kStatusOf106);
    EXPECT_EQ(Card(0).openPairs, 0);
    EXPECT_EQ(CreateUnit(file, handle, info, {a, 0x7777}).status, kStatusOf55);
    EXPECT_EQ(Card(0).openPairs, 0);
    // A count larger than the handles sent is a size failure, not a read past the input.
    std::vector<UCHAR> input(44, 0);
    Put64(input, 0, handle);
    Put64(input, 8, info);
    Put32(input, 36, 2);
    Put32(input, 40, a);
    EXPECT_EQ(Call(file, 3, input, 0).status, kStatusOf195);
    EXPECT_EQ(CreateUnit(file, handle, info, {a, b}).status, STATUS_SUCCESS);
    EXPECT_EQ(Card(0).openPairs, 2);
}

TEST_F(AsioSignallingTest, InputMonitorRoutesAnInputToAnOutputThroughTheMixer) {
    PlugCards(1);
    Client client = ReadyClient(kClientProcess);
    const cvkernel::RequestResult made = CreateBuffers(client, 28, 128);
    ASSERT_EQ(made.status, STATUS_SUCCESS);
    // The client writes its monitor record into memory it owns: the first play channel's buffer.
    const ULONGLONG address = Get64(made.output, 24 * 12 + 8);
    ChannelPair& play = *Card(0).groups[0].play[0];
    ChannelPair& record = *Card(0).groups[0].record[0];
    auto* at = static_cast<UCHAR*>(Card(0).dmaVirtualAddress) + 4 * play.dmaChannel * Card(0).dmaEngine->ringLength;
    const LONG monitorRecord[5] = {0, 0, 0x8000, 1, 0};
    std::memcpy(at, monitorRecord, sizeof monitorRecord);
    std::vector<UCHAR> monitor = With(client.handle);
    Put64(monitor, 8, address);
    ASSERT_EQ(Call(client.file, 19, monitor, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(play.currentInput, record.sourceId);
    const LONG none[5] = {-1, 0, 0, 0, 0};
    std::memcpy(at, none, sizeof none);
    EXPECT_EQ(Call(client.file, 19, monitor, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(play.currentInput, record.sourceId);
}

}  // namespace
}  // namespace corvelmk::testing
