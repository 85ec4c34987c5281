// The card protocol as callers reach it: the card control device and the card interface, every direct request
// with its length checks and answers, the handler codes walked over the card's own handlers, the configuration
// mutex around the card interface's requests, and cleanup saving the card's settings.
#include "driver/core/context/card_context.h"
#include "driver/core/entry/card_start.h"
#include "driver/core/control/card_requests.h"
#include "driver/core/control/handler_registration.h"
#include "driver/core/control/request_router.h"
#include "driver/core/context/result_codes.h"
#include "driver/testing/driver_rig.h"
#include "driver/testing/meter_bookkeeping.h"
#include "driver/audio/mixer/mixer_engine.h"
#include "driver/audio/mixer/meter_references.h"
#include "shared/ioctl_codes.h"
#include "driver/platform/io/interface_table.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/io_requests.h"
#include "shared/config_block.h"
#include "shared/meter_block.h"
#include "shared/mixer_param.h"

#include <cstring>
#include <string>
#include <vector>

namespace corvelmk::testing {
namespace {

constexpr const char* kCardLink = "\\DosDevices\\corvelmkCrd000";

std::uint32_t WordAt(const std::vector<UCHAR>& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

class CardRequestsTest : public DriverRig {
protected:
    void SetUp() override {
        DriverRig::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        ASSERT_EQ(PlugAndStart("4444:09", &board_), STATUS_SUCCESS);
        ASSERT_NE(CardOf(*board_), nullptr);
        ASSERT_NE(CardOf(*board_)->context, nullptr);
    }

    PFILE_OBJECT OpenControlDevice(const char* link = kCardLink) {
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(cvkernel::OpenFile(link, cvkernel::Requestor{}, &file), STATUS_SUCCESS);
        return file;
    }

    PFILE_OBJECT OpenCardInterface(const RigBoard& board) {
        const auto links = K().io().interfaces().links(kCardInterfaceClass, board.pdo, false);
        EXPECT_FALSE(links.empty());
        if (links.empty()) return nullptr;
        PFILE_OBJECT file = nullptr;
        // The link with the card interface's reference string in place of whatever it ends in.
        const std::string base = links.front().substr(0, links.front().rfind('\\'));
        EXPECT_EQ(cvkernel::OpenFile(base + "\\{8AABA140-29B9-407a-B57B-E27237A831E4}", cvkernel::Requestor{}, &file),
                  STATUS_SUCCESS);
        EXPECT_TRUE(IsDriverFile(file));
        return file;
    }

    CardContext& Context() { return *CardOf(*board_)->context; }

    RigBoard* board_ = nullptr;
};

// Right and wrong lengths of every direct request: a wrong input is STATUS_INVALID_PARAMETER and wins over a
// wrong output, which is STATUS_BUFFER_TOO_SMALL; codes outside the table are not the card's.
TEST_F(CardRequestsTest, DirectRequestsCheckTheirLengthsExactly) {
    struct Case {
        ULONG code;
        ULONG inputLength;
        ULONG outputLength;
        NTSTATUS status;
    };
    const Case cases[] = {
        {0xC211E000, 0, 2, STATUS_SUCCESS},
        {0xC211E000, 0, 4, STATUS_BUFFER_TOO_SMALL},
        {0xC211E000, 0, 1, STATUS_BUFFER_TOO_SMALL},
        {0xC211E008, 0, 4, STATUS_SUCCESS},
        {0xC211E008, 0, 8, STATUS_BUFFER_TOO_SMALL},
        {0xC211E00C, 0, 920, STATUS_SUCCESS},
        {0xC211E00C, 0, 1000, STATUS_SUCCESS},
        {0xC211E00C, 0, 919, STATUS_BUFFER_TOO_SMALL},
        {0xC211E010, 919, 0, STATUS_INVALID_PARAMETER},
        {0xC211E020, 4, 4, STATUS_SUCCESS},
        {0xC211E020, 3, 4, STATUS_INVALID_PARAMETER},
        {0xC211E020, 5, 3, STATUS_INVALID_PARAMETER},
        {0xC211E020, 4, 8, STATUS_BUFFER_TOO_SMALL},
        {0xC211E024, 51, 52, STATUS_INVALID_PARAMETER},
        {0xC211E024, 52, 53, STATUS_BUFFER_TOO_SMALL},
        {0xC211E028, 60, 0, STATUS_INVALID_PARAMETER},
        {0xC211E02E, 52, 16, STATUS_INVALID_PARAMETER},
        {0xC211E032, 61, 16, STATUS_INVALID_PARAMETER},
        {0xC211E034, 4, 8, STATUS_INVALID_PARAMETER},
        {0xC211E034, 8, 4, STATUS_BUFFER_TOO_SMALL},
        {0xC211E038, 16, 0, STATUS_INVALID_PARAMETER},
        {0xC211E004, 0, 4, STATUS_INVALID_DEVICE_REQUEST},
        {0xC211E03C, 0, 4, STATUS_INVALID_DEVICE_REQUEST},
        {0xC211E06A, 0, 8, STATUS_INVALID_DEVICE_REQUEST},
        {0xC210E000, 0, 2, STATUS_INVALID_DEVICE_REQUEST},
        {0xC211E001, 0, 2, STATUS_INVALID_DEVICE_REQUEST},
    };
    PFILE_OBJECT file = OpenControlDevice();
    ASSERT_NE(file, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.code << std::dec << " in " << c.inputLength << " out "
                                          << c.outputLength);
        const std::vector<UCHAR> input(c.inputLength, 0);
        const cvkernel::RequestResult result = cvkernel::DeviceControl(file, c.code, input, c.outputLength);
        EXPECT_EQ(result.status, c.status);
        if (!NT_SUCCESS(c.status)) {
            EXPECT_EQ(result.information, 0u);
        }
    }
    EXPECT_EQ(cvkernel::CloseFile(file), STATUS_SUCCESS);
}

TEST_F(CardRequestsTest, VersionQueryAndRestartAnswerTheirWords) {
    PFILE_OBJECT file = OpenControlDevice();
    ASSERT_NE(file, nullptr);
    const cvkernel::RequestResult version = cvkernel::DeviceControl(file, 0xC211E000, {}, 2);
    ASSERT_EQ(version.information, 2u);
    EXPECT_EQ(version.output[0] | version.output[1] << 8, 574);

    // The configurable query says whether any channel pair is open.
    cvkernel::RequestResult query = cvkernel::DeviceControl(file, 0xC211E008, {}, 4);
    ASSERT_EQ(query.information, 4u);
    EXPECT_EQ(WordAt(query.output, 0), 1u);
    Context().openPairs = 2;
    query = cvkernel::DeviceControl(file, 0xC211E008, {}, 4);
    EXPECT_EQ(WordAt(query.output, 0), 0u);
    Context().openPairs = 0;

    const std::vector<UCHAR> ignored = {9, 9, 9, 9};
    const cvkernel::RequestResult restart = cvkernel::DeviceControl(file, 0xC211E020, ignored, 4);
    EXPECT_EQ(restart.status, STATUS_SUCCESS);
    ASSERT_EQ(restart.information, 4u);
    EXPECT_EQ(WordAt(restart.output, 0), 1u);
    EXPECT_EQ(cvkernel::CloseFile(file), STATUS_SUCCESS);
}

// A block written comes back on the next read, with the words only the running card knows put in live, and a
// longer output buffer is filled with zeros after the block rather than with what the caller sent.
TEST_F(CardRequestsTest, ConfigurationBlockRoundTripsWithItsLiveWords) {
    PFILE_OBJECT file = OpenControlDevice();
    ASSERT_NE(file, nullptr);
    cvkernel::RequestResult read = cvkernel::DeviceControl(file, 0xC211E00C, {}, 920);
    ASSERT_EQ(read.information, 920u);
    std::optional<cvwire::ConfigBlock> block = cvwire::ConfigBlock::FromBytes(read.output);
    ASSERT_TRUE(block.has_value());
    block->set(cvwire::cfg::kSyncBusClock, 3);
    block->set(cvwire::cfg::kWcTerm, 0);
    block->set(cvwire::cfg::kBlockInterruptCount, 0xDEAD);  // the card's own count wins

    std::vector<UCHAR> written(block->bytes().begin(), block->bytes().end());
    written.resize(930, 0xEE);  // bytes after the block are ignored
    const cvkernel::RequestResult write = cvkernel::DeviceControl(file, 0xC211E010, written, 0);
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    EXPECT_EQ(write.information, 0u);

    Context().irq.blockInterrupts = 77;
    ChannelPair* aesInput = Context().groups[1].record[0];
    ASSERT_NE(aesInput, nullptr);
    aesInput->converterActive = 1;
    std::vector<UCHAR> stale(1000, 0xAB);
    const auto pending = cvkernel::SubmitDeviceControl(file, 0xC211E00C, {}, stale);
    read = pending->wait();
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    ASSERT_EQ(read.information, 1000u);
    const std::optional<cvwire::ConfigBlock> back =
        cvwire::ConfigBlock::FromBytes(std::span(read.output).first(920));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get(cvwire::cfg::kSyncBusClock), 3u);
    EXPECT_EQ(back->get(cvwire::cfg::kWcTerm), 0u);
    EXPECT_EQ(back->get(cvwire::cfg::kBlockInterruptCount), 77u);
    EXPECT_EQ(back->get(cvwire::cfg::kSrcActive[0]), 1u);
    EXPECT_EQ(back->get(cvwire::cfg::kAllowSrcUse[0]), 1u);  // the pair's default
    for (std::size_t i = 920; i < 1000; ++i) ASSERT_EQ(read.output[i], 0) << i;
    EXPECT_EQ(cvkernel::CloseFile(file), STATUS_SUCCESS);
}

TEST_F(CardRequestsTest, CleanupSavesTheCardSettings) {
    PFILE_OBJECT file = OpenControlDevice();
    ASSERT_NE(file, nullptr);
    cvwire::ConfigBlock block = *cvwire::ConfigBlock::FromBytes(cvkernel::DeviceControl(file, 0xC211E00C, {}, 920).output);
    block.set(cvwire::cfg::kSyncBusClock, 2);
    const std::vector<UCHAR> written(block.bytes().begin(), block.bytes().end());
    ASSERT_EQ(cvkernel::DeviceControl(file, 0xC211E010, written, 0).status, STATUS_SUCCESS);
    SetDword(CardKey(0), "SyncBusClock", 0);
    EXPECT_EQ(cvkernel::CloseFile(file), STATUS_SUCCESS);
    EXPECT_EQ(GetDword(CardKey(0), "SyncBusClock"), 2u);
}

// A file left open on the card's control device and one on its interface outlive the card's removal: their
// requests are refused as the card's going, never sent to the card record that went with it, and their close
// still succeeds.
TEST_F(CardRequestsTest, FilesLeftOpenAcrossTheCardsRemovalAreRefused) {
    PFILE_OBJECT control = OpenControlDevice();
    ASSERT_NE(control, nullptr);
    PFILE_OBJECT iface = OpenCardInterface(*board_);
    ASSERT_NE(iface, nullptr);
    Unplug(*board_);
    for (PFILE_OBJECT file : {control, iface}) {
        const cvkernel::RequestResult result = cvkernel::DeviceControl(file, 0xC211E00C, {}, 920);
        EXPECT_EQ(result.status, STATUS_DELETE_PENDING);
        EXPECT_EQ(result.information, 0u);
        EXPECT_EQ(cvkernel::CloseFile(file), STATUS_SUCCESS);
    }
}

// Every caller that leaves saves the settings, so a save writes only the values that changed: a close after
// reading alone leaves the card key as it was, and the registry's log does not grow with every close.
TEST_F(CardRequestsTest, CleanupWithNothingChangedWritesNothing) {
    PFILE_OBJECT first = OpenControlDevice();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cvkernel::CloseFile(first), STATUS_SUCCESS);
    const std::optional<std::int64_t> saved = KeyWriteTime(CardKey(0));
    ASSERT_TRUE(saved.has_value());

    PFILE_OBJECT reader = OpenControlDevice();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(cvkernel::DeviceControl(reader, 0xC211E00C, {}, 920).status, STATUS_SUCCESS);
    EXPECT_EQ(cvkernel::CloseFile(reader), STATUS_SUCCESS);
    EXPECT_EQ(KeyWriteTime(CardKey(0)), saved);
}

// The mixer handler answers through the device; a meter request of the wrong size is taken by no handler; the
// unsupported meter request answers -9 in the block, the others 1.
TEST_F(CardRequestsTest, HandlerCodesReachTheCardsHandlers) {
    PFILE_OBJECT file = OpenControlDevice();
    ASSERT_NE(file, nullptr);
    namespace p = cvwire::mixparam;
    const auto get = cvwire::EncodeParamGet({0, 0, p::kChnGain, 0});
    const cvkernel::RequestResult mixer = cvkernel::DeviceControl(file, 0xC211E042, get, 8);
    EXPECT_EQ(mixer.status, STATUS_SUCCESS);
    ASSERT_EQ(mixer.information, 8u);
    EXPECT_EQ(static_cast<LONG>(WordAt(mixer.output, 0)), kCardGood);

    const std::vector<UCHAR> meter(cvwire::kMeterBlockSize, 0);
    const cvkernel::RequestResult unsupported = cvkernel::DeviceControl(file, 0xC211E052, meter, 1736);
    EXPECT_EQ(unsupported.status, STATUS_SUCCESS);
    ASSERT_EQ(unsupported.information, 1736u);
    EXPECT_EQ(static_cast<LONG>(WordAt(unsupported.output, cvwire::kMeterResultOffset)), kCardNotSupported);

    const std::vector<UCHAR> small(1000, 0);
    const cvkernel::RequestResult tooSmall = cvkernel::DeviceControl(file, 0xC211E05A, small, 1000);
    EXPECT_EQ(tooSmall.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(tooSmall.information, 0u);

    // Release, read and subscribe answer the whole block with result 1.
    for (const ULONG code : {0xC211E056u, 0xC211E05Au, 0xC211E05Eu}) {
        const cvkernel::RequestResult result = cvkernel::DeviceControl(file, code, meter, 1736);
        EXPECT_EQ(result.status, STATUS_SUCCESS) << std::hex << code;
        ASSERT_EQ(result.information, 1736u);
        EXPECT_EQ(static_cast<LONG>(WordAt(result.output, cvwire::kMeterResultOffset)), 1) << std::hex << code;
    }

    // An output the I/O manager cannot map for the driver fails the request.
    K().io().setMdlMappingFails(true);
    EXPECT_EQ(cvkernel::DeviceControl(file, 0xC211E042, get, 8).status, STATUS_INVALID_PARAMETER);
    K().io().setMdlMappingFails(false);
    EXPECT_EQ(cvkernel::CloseFile(file), STATUS_SUCCESS);
}

// A handler that records whether the configuration mutex was held when it ran, and which card asked.
struct Probe {
    static inline int calls = 0;
    static inline LONG mutexState = -1;
    static inline CardContext* card = nullptr;
    static int Routine(CardContext& context, ULONG, PVOID, ULONG, PVOID output, ULONG outputLength, ULONG& bytes,
                       BOOLEAN& handled) {
        ++calls;
        mutexState = KeReadStateMutex(&g_driver->configMutex);
        card = &context;
        if (outputLength >= 8) std::memset(output, 0, 8);
        bytes = 8;
        handled = TRUE;
        return 0;
    }
};

// The card interface runs its requests under the configuration mutex, except the two unlocked command codes;
// the card control device never takes it.
TEST_F(CardRequestsTest, ConfigurationMutexSerialisesTheCardInterfaceOnly) {
    for (const ULONG code : {0xC211E04Au, 0xC211E062u}) {
        ASSERT_EQ(RegisterRequestHandler(Context(), code, Probe::Routine), STATUS_SUCCESS);
    }
    struct Case {
        bool cardInterface;
        ULONG code;
        LONG mutexState;  // 0 held, 1 free
    };
    const Case cases[] = {{true, 0xC211E04A, 0}, {true, 0xC211E062, 1}, {false, 0xC211E04A, 1}, {false, 0xC211E062, 1}};
    const std::vector<UCHAR> command = {7, 0, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cardInterface << " " << std::hex << c.code);
        PFILE_OBJECT file = c.cardInterface ? OpenCardInterface(*board_) : OpenControlDevice();
        ASSERT_NE(file, nullptr);
        Probe::calls = 0;
        const cvkernel::RequestResult result = cvkernel::DeviceControl(file, c.code, command, 16);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, 8u);
        EXPECT_EQ(Probe::calls, 1);
        EXPECT_EQ(Probe::mutexState, c.mutexState);
        EXPECT_EQ(cvkernel::CloseFile(file), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateMutex(&g_driver->configMutex), 1);
    }
}

// Two cards share the buckets; a request on one card's device is answered by that card's handlers only.
TEST_F(CardRequestsTest, HandlersOfAnotherCardNeverAnswer) {
    RigBoard* second = nullptr;
    ASSERT_EQ(PlugAndStart("4444:09", &second), STATUS_SUCCESS);
    ASSERT_NE(CardOf(*second)->context, nullptr);
    // Registered last, the probe heads the bucket, but it belongs to the first card.
    ASSERT_EQ(RegisterRequestHandler(Context(), 0xC211E062, Probe::Routine), STATUS_SUCCESS);
    const std::vector<UCHAR> command = {7, 0, 0, 0};

    Probe::calls = 0;
    PFILE_OBJECT other = OpenControlDevice("\\DosDevices\\corvelmkCrd001");
    ASSERT_NE(other, nullptr);
    (void)cvkernel::DeviceControl(other, 0xC211E062, command, 16);
    EXPECT_EQ(Probe::calls, 0);
    EXPECT_EQ(cvkernel::CloseFile(other), STATUS_SUCCESS);

    PFILE_OBJECT own = OpenControlDevice();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(cvkernel::DeviceControl(own, 0xC211E062, command, 16).status, STATUS_SUCCESS);
    EXPECT_EQ(Probe::calls, 1);
    EXPECT_EQ(Probe::card, &Context());
    EXPECT_EQ(cvkernel::CloseFile(own), STATUS_SUCCESS);
}

// Before a card has its model there is no handler to take a request.
TEST_F(CardRequestsTest, NoContextMeansNoHandler) {
    UCHAR output[8] = {};
    ULONG bytes = 5;
    EXPECT_EQ(CallRequestHandlers(nullptr, 0xC211E042, nullptr, 0, output, 8, bytes), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(CallRequestHandlers(&Context(), 0xC211E03E, nullptr, 0, output, 8, bytes), STATUS_INVALID_PARAMETER);
}

// Meter slots belong to the file that subscribed them: a client that goes without releasing them (killed, its
// handle closed by the system) gives them back at its cleanup, along with the clock uses they borrowed, and the
// card's kept block asks for them no more; another client's subscriptions stay. Each way a file is opened.
TEST_F(CardRequestsTest, MeterSlotsOfAFileThatGoesWithoutReleasingThemAreFreed) {
    for (const bool cardInterface : {false, true}) {
        SCOPED_TRACE(cardInterface ? "card interface" : "control device");
        PFILE_OBJECT leaving = cardInterface ? OpenCardInterface(*board_) : OpenControlDevice();
        PFILE_OBJECT staying = OpenControlDevice();
        ASSERT_NE(leaving, nullptr);
        ASSERT_NE(staying, nullptr);
        auto subscribe = [](PFILE_OBJECT file, std::initializer_list<std::size_t> records) {
            cvwire::MeterBlock block;
            for (std::size_t r = 0; r < cvwire::kMeterRecordCount; ++r) block.setWord(r, cvwire::kMeterRequest, -1);
            for (const std::size_t r : records) block.setWord(r, cvwire::kMeterRequest, 1);
            const cvkernel::RequestResult result =
                cvkernel::DeviceControl(file, cvwire::kIoctlMeterAttach, block.bytes(), cvwire::kMeterBlockSize);
            EXPECT_EQ(result.status, STATUS_SUCCESS);
            return result.output;
        };
        // The staying file: one channel; the leaving one, last (so the card keeps its block): both channels of
        // the first play pair and the master sum.
        const std::vector<UCHAR> stayingBlock = subscribe(staying, {2});
        subscribe(leaving, {0, 1, cvwire::kMeterFirstSumRecord});
        ChannelPair* played = PairOfRecord(Context(), 0);
        ChannelPair* kept = PairOfRecord(Context(), 2);
        ASSERT_NE(played, nullptr);
        ASSERT_NE(kept, nullptr);
        ASSERT_NE(played, kept);
        EXPECT_EQ(played->slotCount, 2);
        EXPECT_EQ(kept->slotCount, 1);
        EXPECT_EQ(Context().meters.mixes[0].count, 1);

        // Gone without a release request: only the cleanup and close its handle's end brings.
        EXPECT_EQ(cvkernel::CloseFile(leaving), STATUS_SUCCESS);
        EXPECT_EQ(played->slotCount, 0);
        EXPECT_EQ(Context().meters.mixes[0].count, 0);
        EXPECT_EQ(kept->slotCount, 1);
        EXPECT_EQ(MeterBookkeepingFault(Context()), "");
        // A refresh of the kept block (the clock changing hands) takes nothing back for the file that went.
        RefreshKeptMeters(Context());
        EXPECT_EQ(played->slotCount, 0);
        EXPECT_EQ(kept->slotCount, 1);

        // The staying file still reads its levels, and its own cleanup frees the rest.
        const cvkernel::RequestResult read =
            cvkernel::DeviceControl(staying, cvwire::kIoctlMeterRead, stayingBlock, cvwire::kMeterBlockSize);
        EXPECT_EQ(read.status, STATUS_SUCCESS);
        EXPECT_EQ(cvkernel::CloseFile(staying), STATUS_SUCCESS);
        EXPECT_EQ(kept->slotCount, 0);
        EXPECT_EQ(MeterBookkeepingFault(Context()), "");
    }
}

}  // namespace
}  // namespace corvelmk::testing
