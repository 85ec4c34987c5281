// The Asio device's commands on one card: the size checks of every command, result codes reached through real
// requests with their statuses, the client record's rules, the shared info block, buffer sizes and the DMA block
// size that a stream holds.
#include "driver/audio/pairs/pair_operations.h"
#include "driver/core/asio/tests/asio_test_fixture.h"

namespace corvelmk::testing {
namespace {

class AsioCommandsTest : public AsioTest {
protected:
    void SetUp() override {
        AsioTest::SetUp();
        if (HasFatalFailure()) return;
        PlugCards(1);
    }
};

TEST_F(AsioCommandsTest, CommandNumbersOutsideTheTableFailWithResultOne) {
    PFILE_OBJECT file = Open();
    const ULONGLONG handle = OpenClient(file);
    EXPECT_EQ(Call(file, 29, With(handle), 64).status, kStatusOf1);
    // A function below 0x800 is no command either.
    EXPECT_EQ(cvkernel::DeviceControl(file, CTL_CODE(0xC216, 0x7FF, METHOD_BUFFERED, 0), With(handle), 64).status,
              kStatusOf1);
    // Any device type, access or method reaches the table: command 20 through another type and out-direct.
    const auto combos = cvkernel::SubmitDeviceControl(file, CTL_CODE(0x22, 0x814, METHOD_OUT_DIRECT, 3), With(handle),
                                                      std::vector<UCHAR>(4))->wait();
    EXPECT_EQ(combos.status, STATUS_SUCCESS);
    EXPECT_EQ(Get32(combos.output, 0), 1u);
}

struct SizeCase {
    ULONG command;
    ULONG input;   // bytes, the handle included
    ULONG output;
    NTSTATUS status;
};

// Every command one byte short of its least input or output answers 195; no output at all where one is needed 87.
TEST_F(AsioCommandsTest, EverySizeBelowItsLeastAnswers195AndAMissingOutput87) {
    PFILE_OBJECT file = Open();
    const ULONGLONG handle = OpenClient(file);
    const SizeCase cases[] = {
        {0, 0, 7, kStatusOf195},   {0, 0, 0, kStatusOf87},    {1, 7, 0, kStatusOf195},   {2, 11, 8, kStatusOf195},
        {2, 12, 7, kStatusOf195},  {2, 12, 0, kStatusOf87},   {3, 43, 0, kStatusOf195},  {4, 7, 0, kStatusOf195},
        {5, 8, 7, kStatusOf195},   {6, 8, 15, kStatusOf195},  {7, 8, 7, kStatusOf195},   {8, 11, 4, kStatusOf195},
        {8, 12, 3, kStatusOf195},  {9, 8, 3, kStatusOf195},   {10, 11, 0, kStatusOf195}, {11, 11, 48, kStatusOf195},
        {11, 12, 47, kStatusOf195}, {12, 11, 8, kStatusOf195}, {12, 12, 7, kStatusOf195}, {13, 8, 15, kStatusOf195},
        {14, 8, 55, kStatusOf195}, {15, 15, 24, kStatusOf195}, {15, 16, 23, kStatusOf195}, {16, 7, 0, kStatusOf195},
        {17, 7, 0, kStatusOf195},  {18, 7, 0, kStatusOf195},  {19, 15, 0, kStatusOf195}, {20, 8, 3, kStatusOf195},
        {21, 11, 68, kStatusOf195}, {21, 12, 67, kStatusOf195}, {22, 11, 16, kStatusOf195}, {23, 8, 19, kStatusOf195},
        {24, 7, 0, kStatusOf195},  {25, 43, 0, kStatusOf195}, {26, 7, 0, kStatusOf195},  {27, 8, 4099, kStatusOf195},
        {28, 15, 0, kStatusOf195}, {27, 8, 0, kStatusOf87},
    };
    for (const SizeCase& c : cases) {
        std::vector<UCHAR> input = With(handle);
        input.resize(c.input);
        const cvkernel::RequestResult result = Call(file, c.command, input, c.output);
        EXPECT_EQ(result.status, c.status) << "command " << c.command << " in " << c.input << " out " << c.output;
        EXPECT_EQ(result.information, 0u) << "command " << c.command;
    }
    // The size checks changed nothing: the one client is still there, with no unit.
    EXPECT_EQ(Call(file, 0, {}, 8).status, kStatusOf195);  // 85: the second open
    EXPECT_EQ(Call(file, 17, With(handle), 0).status, kStatusOf232);
}

TEST_F(AsioCommandsTest, HandlesOfNoClientOfThisProcessAndFileAnswer6) {
    PFILE_OBJECT file = Open();
    const ULONGLONG handle = OpenClient(file);
    PFILE_OBJECT sameProcess = Open();
    PFILE_OBJECT otherProcess = Open(kOtherProcess);
    EXPECT_EQ(Call(file, 9, With(handle + 1), 4).status, kStatusOf6);
    EXPECT_EQ(Call(file, 9, With(0), 4).status, kStatusOf6);
    EXPECT_EQ(Call(sameProcess, 9, With(handle), 4).status, kStatusOf6);
    EXPECT_EQ(Call(otherProcess, 1, With(handle), 0).status, kStatusOf6);
    // The owner still has it.
    EXPECT_EQ(Call(file, 9, With(handle), 4).status, STATUS_SUCCESS);
}

TEST_F(AsioCommandsTest, ASecondOpenOnTheSameFileAnswers85AndCloseEndsTheClient) {
    PFILE_OBJECT file = Open();
    const ULONGLONG handle = OpenClient(file);
    const cvkernel::RequestResult second = Call(file, 0, {}, 8);
    EXPECT_EQ(second.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second.information, 0u);
    // Another file of the same process gets its own client.
    EXPECT_NE(OpenClient(Open()), 0u);
    EXPECT_EQ(Call(file, 1, With(handle), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Call(file, 1, With(handle), 0).status, kStatusOf6);
    EXPECT_NE(OpenClient(file), handle);
}

TEST_F(AsioCommandsTest, TheSharedInfoBlockListsEveryPairWithItsHandleAndName) {
    PFILE_OBJECT file = Open();
    const ULONGLONG handle = OpenClient(file);
    const ULONGLONG block = MapInfo(file, handle);
    const std::vector<UCHAR> header = Peek(kClientProcess, block, 24);
    EXPECT_EQ(Get32(header, 0), 6u);
    EXPECT_EQ(Get32(header, 4), 8u);
    EXPECT_EQ(Get64(header, 8), block + 24);
    EXPECT_EQ(Get64(header, 16), block + 24 + 6 * 56);
    const std::vector<InfoEntry> entries = InfoEntries(kClientProcess, block);
    ASSERT_EQ(entries.size(), 14u);
    EXPECT_EQ(entries[0].direction, 0);
    EXPECT_EQ(entries[6].direction, 1);
    EXPECT_EQ(entries[0].name, "Corvel MK 1-2");
    EXPECT_EQ(entries[0].channels, 2);
    // Card 0, group 0, record, channel 0: the identifier of the channel map's encoding.
    EXPECT_EQ(entries[0].identifier, 0x444400u * 2 << 7);
    EXPECT_EQ(entries[6].identifier, (0x444400u * 2 | 1) << 7);
    // Asking again without the rebuild word keeps the block; with it the client gets a new one.
    EXPECT_EQ(MapInfo(file, handle), block);
    const ULONGLONG rebuilt = MapInfo(file, handle, 1);
    EXPECT_NE(rebuilt, block);
    std::vector<UCHAR> probe(8);
    EXPECT_EQ(MmCopyFromProcess(kClientProcess, block, probe.data(), 8), STATUS_INVALID_ADDRESS);
}

TEST_F(AsioCommandsTest, ResultCodesReachTheirStatuses) {
    Client client = ReadyClient(kClientProcess);
    const ULONGLONG first = client.entries[0].handle;
    // 106: a channel attached twice (it is this client's already).
    std::vector<UCHAR> attach = With(client.handle);
    attach.resize(44, 0);
    Put32(attach, 36, 1);
    Put32(attach, 40, static_cast<ULONG>(first));
    EXPECT_EQ(Call(client.file, 25, attach, 0).status, kStatusOf106);
    // 55: a handle no pair has.
    Put32(attach, 40, 0x12345);
    EXPECT_EQ(Call(client.file, 25, attach, 0).status, kStatusOf55);
    // 120: output ready without buffers; 21: start without them.
    EXPECT_EQ(Call(client.file, 24, With(client.handle), 0).status, kStatusOf120);
    EXPECT_EQ(Call(client.file, 17, With(client.handle), 0).status, kStatusOf21);
    // 24: a size the unit cannot take.
    EXPECT_EQ(CreateBuffers(client, 2, 100).status, kStatusOf24);
    // 1413 for a combination other than 0, 4002 / 1413 for clock choices.
    EXPECT_EQ(Call(client.file, 21, With(client.handle, {1}), 68).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Call(client.file, 12, With(client.handle, {99}), 8).status, STATUS_UNSUCCESSFUL);
    // 487: a status buffer reaching past the client's mapping.
    std::vector<UCHAR> status = With(client.handle);
    Put64(status, 8, client.info + 24 + 56 * 14 - 100);
    EXPECT_EQ(Call(client.file, 28, status, 0).status, kStatusOf487);
    Put64(status, 8, client.info);
    // The block is shorter than 4100 bytes too: only memory the process owns whole is kept.
    EXPECT_EQ(Call(client.file, 28, status, 0).status, kStatusOf487);
    Put64(status, 8, 0);
    EXPECT_EQ(Call(client.file, 28, status, 0).status, STATUS_SUCCESS);
    // 1800: a priority of 32 (the client releases its unit first).
    EXPECT_EQ(Call(client.file, 4, With(client.handle), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(CreateUnit(client.file, client.handle, client.info, {static_cast<ULONG>(first)}, 1, 32).status,
              STATUS_UNSUCCESSFUL);
}

TEST_F(AsioCommandsTest, BufferSizesAndTheBlockSizeTable) {
    Client client = ReadyClient(kClientProcess);
    const cvkernel::RequestResult sizes = Call(client.file, 6, With(client.handle), 16);
    ASSERT_EQ(sizes.status, STATUS_SUCCESS);
    EXPECT_EQ(Get32(sizes.output, 0), 32u);
    EXPECT_EQ(Get32(sizes.output, 4), 2048u);
    EXPECT_EQ(Get32(sizes.output, 8), 800u);
    EXPECT_EQ(Get32(sizes.output, 12), 16u);

    const cvkernel::RequestResult table = Call(client.file, 23, With(client.handle), 20);
    ASSERT_EQ(table.status, STATUS_SUCCESS);
    EXPECT_EQ(Get32(table.output, 0), 127u);
    EXPECT_EQ(Get32(table.output, 12), 32u);
    EXPECT_EQ(Get32(table.output, 16), 2048u);
    const std::vector<UCHAR> entries = Peek(kClientProcess, Get64(table.output, 4), 508);
    EXPECT_EQ(Get32(entries, 0), 32u);
    EXPECT_EQ(Get32(entries, 4), 48u);
    EXPECT_EQ(Get32(entries, 504), 2048u);

    for (const ULONG bad : {100u, 16u, 2064u, 0u}) {
        EXPECT_EQ(CreateBuffers(client, 2, bad).status, kStatusOf24) << bad;
    }
    // 256 samples: the DMA block size of every card follows, and the buffers point into the card's ring.
    const cvkernel::RequestResult made = CreateBuffers(client, 2, 256);
    ASSERT_EQ(made.status, STATUS_SUCCESS);
    ASSERT_EQ(made.information, 48u);
    EXPECT_EQ(Card(0).workingBlock.get(cvwire::cfg::kDmaNumBlocks), 32u);
    EXPECT_EQ(Card(0).dmaEngine->ringLength, 512u);
    EXPECT_EQ(Get32(made.output, 0), 1u);  // the first attached pair is a record pair
    EXPECT_EQ(Get32(made.output, 4), 0u);
    EXPECT_EQ(Get32(made.output, 28), 1u);  // its right channel
    const ULONGLONG left0 = Get64(made.output, 8);
    EXPECT_EQ(Get64(made.output, 16), left0 + 4 * 256);
    EXPECT_EQ(Get64(made.output, 32), left0 + 4 * 512);
    EXPECT_EQ(MmProbeProcessRange(kClientProcess, left0, 4 * 512), STATUS_SUCCESS);
    // Releasing the last unit gives the cards their stored block size back.
    EXPECT_EQ(Call(client.file, 4, With(client.handle), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Card(0).workingBlock.get(cvwire::cfg::kDmaNumBlocks), 16u);
    EXPECT_EQ(Card(0).dmaEngine->ringLength, 256u);
}

// A stream on a pair holds the DMA block size: a client may use it as it is, not change it.
TEST_F(AsioCommandsTest, ABlockSizeChangeWhileAStreamHoldsAnotherAnswers24) {
    Client client = ReadyClient(kClientProcess, {});
    // Take a play pair back from the client for a stream of the card's own.
    ChannelPair* streamPair = Card(0).groups[0].play[0];
    ASSERT_EQ(Call(client.file, 26, With(client.handle), 0).status, STATUS_SUCCESS);
    KeWaitForSingleObject(&g_driver->configMutex, Executive, KernelMode, FALSE, nullptr);
    ULONG rate = 48000;
    LONG code = 0;
    const StreamFormat format{kFormatTagPcm, 2, 48000, 2, 4, 0, 0};
    ASSERT_EQ(OpenPair(*streamPair, format, rate, code), 1);
    KeReleaseMutex(&g_driver->configMutex, FALSE);

    std::vector<UCHAR> attach = With(client.handle);
    attach.resize(44, 0);
    Put32(attach, 36, 1);
    Put32(attach, 40, static_cast<ULONG>(client.entries[0].handle));
    ASSERT_EQ(Call(client.file, 25, attach, 0).status, STATUS_SUCCESS);
    // The stream's own pair cannot be attached.
    Put32(attach, 40, static_cast<ULONG>(streamPair->asioHandle));
    EXPECT_EQ(Call(client.file, 25, attach, 0).status, kStatusOf106);

    EXPECT_EQ(CreateBuffers(client, 2, 256).status, kStatusOf24);
    EXPECT_EQ(Card(0).workingBlock.get(cvwire::cfg::kDmaNumBlocks), 16u);
    EXPECT_EQ(CreateBuffers(client, 2, 128).status, STATUS_SUCCESS);

    KeWaitForSingleObject(&g_driver->configMutex, Executive, KernelMode, FALSE, nullptr);
    ClosePair(*streamPair);
    KeReleaseMutex(&g_driver->configMutex, FALSE);
}

TEST_F(AsioCommandsTest, ChannelQuestionsAndNames) {
    Client client = ReadyClient(kClientProcess);
    const cvkernel::RequestResult channels = Call(client.file, 5, With(client.handle), 8);
    EXPECT_EQ(Get32(channels.output, 0), 16u);  // outputs
    EXPECT_EQ(Get32(channels.output, 4), 12u);  // inputs

    // The question travels in the output buffer (out-direct): input channel 3, the right side of the second pair.
    std::vector<UCHAR> question(56, 0);
    Put32(question, 0, 3);
    Put32(question, 4, 1);
    const cvkernel::RequestResult info = Call(client.file, 14, With(client.handle), 56, METHOD_OUT_DIRECT, question);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    EXPECT_EQ(Get32(info.output, 8), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.output.data() + 20)), client.entries[1].name);
    Put32(question, 0, 12);  // there are twelve input channels: 0-11
    EXPECT_EQ(Call(client.file, 14, With(client.handle), 56, METHOD_OUT_DIRECT, question).status, kStatusOf87);

    const cvkernel::RequestResult name = Call(client.file, 21, With(client.handle, {0}), 68);
    ASSERT_EQ(name.status, STATUS_SUCCESS);
    EXPECT_EQ(Get32(name.output, 0), 28u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.output.data() + 4)), "Corvel Mk");

    const cvkernel::RequestResult map = Call(client.file, 22, With(client.handle, {0}), 4 * 28);
    ASSERT_EQ(map.information, 4u * 28);
    EXPECT_EQ(Get32(map.output, 4), (0x444400u * 2 << 7) | 1);
    EXPECT_EQ(Get32(map.output, 4 * 12), (0x444400u * 2 | 1) << 7);

    const cvkernel::RequestResult clocks = Call(client.file, 11, With(client.handle, {0}), 48 * 10);
    ASSERT_EQ(clocks.status, STATUS_SUCCESS);
    ASSERT_EQ(clocks.information, 48u * 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(clocks.output.data() + 16)), "Internal");
    EXPECT_EQ(Get32(clocks.output, 12), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(clocks.output.data() + 48 + 16)), "Word/Super-Clock");
}

// The card's read-group command 2 answers the clock-source list of the unit a client built.
TEST_F(AsioCommandsTest, TheCardsClockSourceListIsTheUnits) {
    PFILE_OBJECT card = nullptr;
    ASSERT_EQ(cvkernel::OpenFile("\\DosDevices\\corvelmkCrd000", cvkernel::Requestor{kClientProcess, UserMode}, &card),
              STATUS_SUCCESS);
    files_.push_back(card);
    auto list = [&] {
        std::vector<UCHAR> frame(4, 0);
        Put32(frame, 0, 2);
        return cvkernel::SubmitDeviceControl(card, 0xC211E062, frame, std::vector<UCHAR>(8 + 9220))->wait();
    };
    cvkernel::RequestResult before = list();
    ASSERT_EQ(before.status, STATUS_SUCCESS);
    EXPECT_EQ(Get32(before.output, 0), 1u);
    EXPECT_EQ(Get32(before.output, 8), 0u);  // no unit, no list

    Client client = ReadyClient(kClientProcess);
    const cvkernel::RequestResult after = list();
    ASSERT_EQ(Get32(after.output, 4), 9220u);
    EXPECT_EQ(Get32(after.output, 8), 5u);
    EXPECT_EQ(Get32(after.output, 8 + 4 + 4 * 4), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.output.data() + 8 + 4 + 4 * 256)), "Internal");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.output.data() + 8 + 4 + 4 * 256 + 32 * 4)), "TDM Bus");
}

}  // namespace
}  // namespace corvelmk::testing
