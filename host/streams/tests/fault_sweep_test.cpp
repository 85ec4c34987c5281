// Allocation-failure sweeps past start-up, on a machine with the real driver in virtual time: the n-th pool
// allocation fails, for n = 1, 2, ... until the operation runs without the fault hitting anything. The operations
// are a stream through a channel pair (open, run, pump, stop, close), every request of the card control device,
// a configuration write and its save at cleanup, an unplug while a stream runs, and the machine's stop. Each run
// must end with the failure reported (a failed status, a card result other than success, a stream that ended
// failed), never a success that is not one; with every pool block back; and with the machine taking the same
// operation again without the fault.
#include "driver/core/context/card_context.h"
#include "driver/core/context/driver_globals.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/entry/driver_entry.h"
#include "driver/platform/io/io_requests.h"
#include "driver/platform/mm/tagged_pool.h"
#include "host/machine.h"
#include "host/streams/stream_client.h"
#include "host/streams/stream_pairs.h"
#include "host/streams/tests/memory_frames.h"
#include "os/registry/registry.h"
#include "os/registry/testing/temp_dir.h"
#include "shared/command_frame.h"
#include "shared/config_block.h"
#include "shared/ioctl_table.h"
#include "shared/le.h"
#include "shared/meter_block.h"
#include "shared/mixer_param.h"
#include "shared/transfer_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace cvstream {
namespace {

using corvelmk::ChannelPair;
using corvelmk::kPairPlay;
using corvelmk::kPairRecord;

constexpr std::uint32_t kRate = 48000;
constexpr const char* kParametersKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvelmk\\parameters";
constexpr ULONG kProcess = 5150;

std::uint64_t Failures(const cvkernel::TaggedPool& pool) {
    std::uint64_t failures = 0;
    for (const auto& [tag, stats] : pool.allStats()) failures += stats.failures;
    return failures;
}

std::string Blocks(const cvkernel::TaggedPool& pool) {
    std::ostringstream text;
    for (const cvkernel::PoolBlock& block : pool.outstanding()) {
        text << cvkernel::TagText(block.tag) << " " << block.size << " #" << block.sequence << "\n";
    }
    return text.str();
}

// One run's fault: armed right before the step under test, disarmed right after it. n = 0 never fails.
class Fault {
public:
    Fault(cvkernel::TaggedPool& pool, std::uint64_t n) : pool_(pool), n_(n) {}
    ~Fault() { Disarm(); }
    void Arm() {
        if (n_ == 0 || armed_) return;
        before_ = Failures(pool_);
        pool_.failNthAllocation(n_);
        armed_ = true;
    }
    void Disarm() {
        if (!armed_) return;
        pool_.clearFaults();
        injected_ += Failures(pool_) - before_;
        armed_ = false;
    }
    bool Hit() const { return injected_ > 0; }
    std::uint64_t Injected() const { return injected_; }

private:
    cvkernel::TaggedPool& pool_;
    std::uint64_t n_;
    bool armed_ = false;
    std::uint64_t before_ = 0;
    std::uint64_t injected_ = 0;
};

struct Tally {
    int failed = 0;     // runs whose fault was reported as the operation's failure
    int tolerated = 0;  // runs that did without the allocation and still did everything
    bool finished = false;
};

std::unique_ptr<cvhost::Machine> NewMachine(cvreg::Registry& registry) {
    cvhost::MachineOptions options;
    options.virtualTime = true;
    options.registry = &registry;
    options.driverEntry = DriverEntry;
    auto machine = std::make_unique<cvhost::Machine>(options);
    EXPECT_EQ(machine->Load(), STATUS_SUCCESS);
    return machine;
}

class FaultSweepTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        registry_ = cvreg::Registry::open(dir_ / "registry.db", error);
        ASSERT_TRUE(registry_) << error;
        // A long timer period keeps the periodic service's work items few, so each run counts the allocations
        // of the operation rather than the timer's.
        if (LongTimer()) SetDword(kParametersKey, "IRQ_TIMERINTERVAL", 100000);
        machine_ = NewMachine(*registry_);
    }
    void TearDown() override {
        if (!machine_) return;
        if (!machine_->Stopped()) {
            const cvhost::StopReport stopped = machine_->Stop();
            EXPECT_EQ(stopped.outstanding, 0u) << stopped.text;
        }
        EXPECT_EQ(Blocks(Pool()), "");
    }

    virtual bool LongTimer() const { return true; }
    cvkernel::TaggedPool& Pool() { return machine_->Kernel().pool(); }

    void SetDword(const std::string& path, const std::string& name, std::uint32_t value) {
        cvreg::Key key;
        ASSERT_EQ(registry_->createKey(path, cvreg::CreateOptions{}, key), cvreg::Status::Ok);
        ASSERT_EQ(registry_->setDword(key, name, value), cvreg::Status::Ok);
    }
    std::optional<std::uint32_t> GetDword(const std::string& path, const std::string& name) {
        cvreg::Key key;
        std::uint32_t value = 0;
        if (registry_->openKey(path, key) != cvreg::Status::Ok) return std::nullopt;
        if (registry_->getDword(key, name, value) != cvreg::Status::Ok) return std::nullopt;
        return value;
    }

    void Plug(const char* description) {
        const cvhost::PlugResult plugged = machine_->Plug(*cvboard::BoardDescription::Parse(description).description);
        ASSERT_TRUE(plugged.ok) << plugged.message;
    }

    // Lets virtual time run until `done` holds; false after `limitMs` of it.
    template <typename Done>
    bool RunUntil(Done done, int limitMs = 2000) {
        for (int step = 0; step < limitMs * 10 && !done(); ++step) {
            machine_->Kernel().advanceBy(100 * cvclock::kMicrosecond);
        }
        return done();
    }

    // Runs `op` (true when it reported success) with the n-th allocation failing, for every n, and checks each
    // run as the file's head says. `op` arms the fault before its step and disarms it after, and leaves the
    // machine as it found it.
    Tally Sweep(const std::string& what, const std::function<bool(Fault&)>& op, std::uint64_t limit = 2000) {
        Tally tally;
        const std::size_t baseline = Pool().outstanding().size();
        for (std::uint64_t n = 1; n <= limit; ++n) {
            SCOPED_TRACE(what + ", allocation " + std::to_string(n));
            Fault fault(Pool(), n);
            const bool ok = op(fault);
            fault.Disarm();
            if (HasFailure()) return tally;
            EXPECT_EQ(Pool().outstanding().size(), baseline) << Blocks(Pool());
            if (!fault.Hit()) {
                EXPECT_TRUE(ok) << "failed without a fault";
                tally.finished = true;
                return tally;
            }
            ++(ok ? tally.tolerated : tally.failed);
            Fault none(Pool(), 0);
            EXPECT_TRUE(op(none)) << "the operation failed again without the fault";
            EXPECT_EQ(Pool().outstanding().size(), baseline) << Blocks(Pool());
            if (HasFailure()) return tally;
        }
        ADD_FAILURE() << what << ": the fault still hits after " << limit << " allocations";
        return tally;
    }

    cvtest::TempDir dir_;
    std::unique_ptr<cvreg::Registry> registry_;
    std::unique_ptr<cvhost::Machine> machine_;
};

// ---- streams ----

enum class StreamEnd { PlayedOut, StoppedEarly, Recorded };

struct StreamCase {
    const char* what;
    LONG direction;
    const char* pair;
    StreamEnd end;
};

// With the periodic service at its usual rate, so its work items run beside the stream.
class StreamSweepTest : public FaultSweepTest {
protected:
    bool LongTimer() const override { return false; }
};

TEST_F(StreamSweepTest, StreamsReportEveryFailedAllocation) {
    Plug("4448:0A");
    const std::uint64_t kFrames = 1500;
    const StreamCase cases[] = {
        {"play to the end", kPairPlay, "Corvel MK 1-2", StreamEnd::PlayedOut},
        {"play, stopped after four blocks", kPairPlay, "Corvel MK 3-4", StreamEnd::StoppedEarly},
        {"record", kPairRecord, "Corvel MK 1-2", StreamEnd::Recorded},
    };
    int tolerated = 0;
    for (const StreamCase& c : cases) {
        auto op = [&](Fault& fault) {
            corvelmk::CardContext* card = FindCard(0);
            if (card == nullptr) {
                ADD_FAILURE() << "card 0 is gone";
                return false;
            }
            ChannelPair* pair = FindPair(*card, c.direction, c.pair);
            if (pair == nullptr) {
                ADD_FAILURE() << c.pair;
                return false;
            }
            const LONG blocksBefore = card->dpc.processedBlocks;
            const LONG droppedBefore = corvelmk::g_driver->timerState.droppedWork;
            fault.Arm();
            OpenFailure failure;
            std::unique_ptr<StreamClient> client =
                c.direction == kPairPlay
                    ? StreamClient::Play(*card, *pair, std::make_unique<testing::RampSource>(kFrames, kRate), failure)
                    : StreamClient::Record(*card, *pair, PcmFormat(2, 16, kRate),
                                           std::make_unique<testing::CountingSink>(), kFrames, failure);
            if (!client) {
                fault.Disarm();
                EXPECT_FALSE(failure.message.empty());
                EXPECT_EQ(pair->open, 0);
                return false;
            }
            bool ran = true;
            if (c.end == StreamEnd::StoppedEarly) {
                ran = RunUntil([&] { return card->dpc.processedBlocks >= blocksBefore + 4 || client->Ended(); });
                client->Close("stopped");
            } else {
                ran = RunUntil([&] { return client->Ended(); });
            }
            fault.Disarm();
            EXPECT_TRUE(ran) << "the stream neither ended nor ran its blocks";
            // The stream itself takes no pool memory (its ring and the card's buffers come from the start), so
            // what the fault hits while it runs is the periodic service's work: dropped, and counted.
            EXPECT_EQ(static_cast<std::uint64_t>(corvelmk::g_driver->timerState.droppedWork - droppedBefore), fault.Injected());
            const StreamProgress progress = client->Progress();
            client.reset();
            EXPECT_EQ(pair->open, 0);
            if (progress.state == StreamState::Failed) {
                EXPECT_FALSE(progress.error.empty());
                return c.end == StreamEnd::StoppedEarly && progress.error == "stopped";
            }
            EXPECT_EQ(progress.state, StreamState::Done);
            EXPECT_EQ(progress.frames, kFrames);
            return true;
        };
        const Tally tally = Sweep(c.what, op);
        EXPECT_TRUE(tally.finished) << c.what;
        EXPECT_EQ(tally.failed, 0) << c.what;
        tolerated += tally.tolerated;
        if (HasFailure()) return;
    }
    EXPECT_GE(tolerated, 3);
}

// ---- the card control device ----

struct Reply {
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    std::vector<UCHAR> output;
};

std::vector<UCHAR> Frame(std::int32_t command, const std::vector<std::int32_t>& params) {
    std::vector<UCHAR> frame(4 + 4 * params.size(), 0);
    cvwire::WriteI32(frame, 0, command);
    for (std::size_t i = 0; i < params.size(); ++i) cvwire::WriteI32(frame, 4 * (i + 1), params[i]);
    return frame;
}

std::vector<UCHAR> BufferBytes(const cvwire::BufferRecord& record) {
    const auto encoded = cvwire::EncodeBufferRecord(record);
    return {encoded.begin(), encoded.end()};
}

std::vector<UCHAR> TransferBytes(const cvwire::BufferRecord& record, ULONG length) {
    const auto encoded = cvwire::EncodeTransferRecord({record, 0, length});
    return {encoded.begin(), encoded.end()};
}

std::vector<UCHAR> WindowBytes(ULONG index) {
    std::vector<UCHAR> request(8, 0);
    cvwire::StoreU32(std::span<std::uint8_t, 4>(request.data() + 4, 4), index);
    return request;
}

std::vector<UCHAR> AddressBytes(ULONGLONG address) {
    std::vector<UCHAR> request(8, 0);
    cvwire::StoreU64(std::span<std::uint8_t, 8>(request.data(), 8), address);
    return request;
}

Reply Send(PFILE_OBJECT file, ULONG code, const std::vector<UCHAR>& input, std::vector<UCHAR> output) {
    const cvkernel::RequestResult result = cvkernel::SubmitDeviceControl(file, code, input, std::move(output))->wait();
    return {result.status, result.information, result.output};
}

// What a request needs before it is sent.
enum class Needs { Nothing, Buffer, Window, Block };

struct RequestCase {
    ULONG code;
    Needs needs;
    ULONG outputLength;
    int resultOffset;  // where the card's result word sits in the reply, -1 when it has none
};

// Valid inputs for every request of the card control device, each sent on a control device the run opens.
class ControlSweepTest : public FaultSweepTest {
protected:
    void SetUp() override {
        FaultSweepTest::SetUp();
        if (HasFatalFailure()) return;
        Plug("4444:09");
    }

    PFILE_OBJECT Open() {
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(cvkernel::OpenFile("\\DosDevices\\corvelmkCrd000", cvkernel::Requestor{kProcess, UserMode}, &file),
                  STATUS_SUCCESS);
        return file;
    }

    std::optional<cvwire::BufferRecord> Allocate(PFILE_OBJECT file) {
        cvwire::BufferRecord record;
        record.size = 10000;
        const Reply reply = Send(file, cvwire::kIoctlDmaBufferAlloc, BufferBytes(record),
                                 std::vector<UCHAR>(cvwire::kBufferRecordSize, 0));
        if (reply.status != STATUS_SUCCESS) return std::nullopt;
        return cvwire::DecodeBufferRecord(reply.output);
    }
    std::optional<ULONGLONG> MapWindow(PFILE_OBJECT file) {
        const Reply reply = Send(file, cvwire::kIoctlWindowMap, WindowBytes(0), std::vector<UCHAR>(8, 0));
        if (reply.status != STATUS_SUCCESS) return std::nullopt;
        ULONGLONG address = 0;
        std::memcpy(&address, reply.output.data(), 8);
        return address;
    }

    std::vector<UCHAR> InputFor(ULONG code, const cvwire::BufferRecord& buffer, ULONGLONG window,
                                const std::vector<UCHAR>& block) {
        namespace p = cvwire::mixparam;
        switch (code) {
        case cvwire::kIoctlConfigurationWrite:
            return block;
        case cvwire::kIoctlRestartGroups:
            return std::vector<UCHAR>(4, 0);
        case cvwire::kIoctlDmaBufferAlloc: {
            cvwire::BufferRecord record;
            record.size = 10000;
            return BufferBytes(record);
        }
        case cvwire::kIoctlDmaBufferFree:
            return BufferBytes(buffer);
        case cvwire::kIoctlDmaBufferRead:
        case cvwire::kIoctlDmaBufferWrite:
            return TransferBytes(buffer, 256);
        case cvwire::kIoctlWindowMap:
            return WindowBytes(0);
        case cvwire::kIoctlWindowUnmap:
            return AddressBytes(window);
        case cvwire::kIoctlParameterGet: {
            const auto get = cvwire::EncodeParamGet({0, 5, p::kChnGain, 0});
            return {get.begin(), get.end()};
        }
        case cvwire::kIoctlParameterSet: {
            const auto set = cvwire::EncodeParamSet({{0, 5, p::kChnGain, 0}, 0x4000});
            return {set.begin(), set.end()};
        }
        case cvwire::kIoctlCommandRead:
        case cvwire::kIoctlCommandReadUnlocked:
            return Frame(cvwire::cmd::kBoardIdentity, {});
        case cvwire::kIoctlCommandWrite:
            return Frame(cvwire::cmd::kDmaBlock, {64, 0, 0});
        case cvwire::kIoctlCommandWriteUnlocked:
            return Frame(cvwire::cmd::kCommand100, {});
        case cvwire::kIoctlMeterUnsupported:
        case cvwire::kIoctlMeterRelease:
        case cvwire::kIoctlMeterRead:
        case cvwire::kIoctlMeterAttach:
            return std::vector<UCHAR>(cvwire::kMeterBlockSize, 0);
        default:
            return {};
        }
    }

    // Opens the control device, sets up what the request needs, arms the fault, sends it, disarms, and undoes
    // whatever the request or its set-up left (a buffer, a mapping) before closing.
    Reply Run(const RequestCase& c, Fault& fault) {
        PFILE_OBJECT file = Open();
        if (file == nullptr) return {STATUS_UNSUCCESSFUL, 0, {}};
        cvwire::BufferRecord buffer{};
        std::optional<cvwire::BufferRecord> allocated;
        ULONGLONG window = 0;
        std::vector<UCHAR> block;
        if (c.needs == Needs::Buffer) {
            allocated = Allocate(file);
            EXPECT_TRUE(allocated.has_value());
            if (allocated) buffer = *allocated;
        } else if (c.needs == Needs::Window) {
            const std::optional<ULONGLONG> mapped = MapWindow(file);
            EXPECT_TRUE(mapped.has_value());
            window = mapped.value_or(0);
        } else if (c.needs == Needs::Block) {
            const Reply read = Send(file, cvwire::kIoctlConfigurationRead, {}, std::vector<UCHAR>(920, 0));
            EXPECT_EQ(read.status, STATUS_SUCCESS);
            block = read.output;
        }
        const std::vector<UCHAR> input = InputFor(c.code, buffer, window, block);
        std::vector<UCHAR> output(c.outputLength, 0x5A);
        fault.Arm();
        const Reply reply = Send(file, c.code, input, std::move(output));
        fault.Disarm();

        const bool ok = reply.status == STATUS_SUCCESS;
        if (c.code == cvwire::kIoctlDmaBufferAlloc && ok) {
            allocated = cvwire::DecodeBufferRecord(reply.output);
        }
        if (c.code == cvwire::kIoctlDmaBufferFree && ok) allocated.reset();
        if (allocated) {
            EXPECT_EQ(Send(file, cvwire::kIoctlDmaBufferFree, BufferBytes(*allocated), {}).status, STATUS_SUCCESS);
        }
        if (c.code == cvwire::kIoctlWindowMap && ok) {
            std::memcpy(&window, reply.output.data(), 8);
        }
        if ((c.code == cvwire::kIoctlWindowMap && ok) || (c.code == cvwire::kIoctlWindowUnmap && !ok)) {
            EXPECT_EQ(Send(file, cvwire::kIoctlWindowUnmap, AddressBytes(window), {}).status, STATUS_SUCCESS);
        }
        EXPECT_EQ(cvkernel::CloseFile(file), STATUS_SUCCESS);
        return reply;
    }
};

LONG ResultAt(const Reply& reply, int offset) {
    if (offset < 0 || reply.output.size() < static_cast<std::size_t>(offset) + 4) return 0;
    LONG value = 0;
    std::memcpy(&value, reply.output.data() + offset, 4);
    return value;
}

TEST_F(ControlSweepTest, EveryRequestReportsAFailedAllocation) {
    const auto meterResult = static_cast<int>(cvwire::kMeterResultOffset);
    const RequestCase cases[] = {
        {cvwire::kIoctlInterfaceVersion, Needs::Nothing, 2, -1},
        {cvwire::kIoctlConfigurableQuery, Needs::Nothing, 4, -1},
        {cvwire::kIoctlConfigurationRead, Needs::Nothing, 920, -1},
        {cvwire::kIoctlConfigurationWrite, Needs::Block, 0, -1},
        {cvwire::kIoctlRestartGroups, Needs::Nothing, 4, 0},
        {cvwire::kIoctlDmaBufferAlloc, Needs::Nothing, cvwire::kBufferRecordSize, -1},
        {cvwire::kIoctlDmaBufferFree, Needs::Buffer, 0, -1},
        {cvwire::kIoctlDmaBufferRead, Needs::Buffer, 256, -1},
        {cvwire::kIoctlDmaBufferWrite, Needs::Buffer, 256, -1},
        {cvwire::kIoctlWindowMap, Needs::Nothing, 8, -1},
        {cvwire::kIoctlWindowUnmap, Needs::Window, 0, -1},
        {cvwire::kIoctlParameterGet, Needs::Nothing, 8, 0},
        {cvwire::kIoctlParameterSet, Needs::Nothing, 8, 0},
        {cvwire::kIoctlCommandRead, Needs::Nothing, 28, 0},
        {cvwire::kIoctlCommandWrite, Needs::Nothing, 8, 0},
        {cvwire::kIoctlMeterUnsupported, Needs::Nothing, 1736, meterResult},
        {cvwire::kIoctlMeterRelease, Needs::Nothing, 1736, meterResult},
        {cvwire::kIoctlMeterRead, Needs::Nothing, 1736, meterResult},
        {cvwire::kIoctlMeterAttach, Needs::Nothing, 1736, meterResult},
        {cvwire::kIoctlCommandReadUnlocked, Needs::Nothing, 28, 0},
        {cvwire::kIoctlCommandWriteUnlocked, Needs::Nothing, 8, 0},
    };
    static_assert(std::size(cases) == cvwire::kCardIoctls.size(), "one case for every card request");
    int failed = 0;
    for (const RequestCase& c : cases) {
        const cvwire::IoctlInfo* info = cvwire::FindIoctlByCode(c.code);
        ASSERT_NE(info, nullptr);
        const std::string what(info->name);
        SCOPED_TRACE(what);
        Fault none(Pool(), 0);
        const Reply reference = Run(c, none);
        const auto op = [&](Fault& fault) {
            const Reply reply = Run(c, fault);
            if (reply.status != STATUS_SUCCESS) {
                EXPECT_EQ(reply.information, 0u) << "a failed request returns no bytes";
                return reference.status != STATUS_SUCCESS && reply.status == reference.status;
            }
            // A success under the fault is the whole answer, or the fault is swallowed.
            EXPECT_EQ(reference.status, STATUS_SUCCESS) << "succeeded only with a fault";
            EXPECT_EQ(reply.information, reference.information);
            EXPECT_EQ(ResultAt(reply, c.resultOffset), ResultAt(reference, c.resultOffset));
            return true;
        };
        // The reference of a request that is always refused: the sweep wants that same refusal back.
        const Tally tally = Sweep(what, [&](Fault& fault) { return op(fault) || reference.status != STATUS_SUCCESS; });
        EXPECT_TRUE(tally.finished);
        failed += tally.failed;
        if (HasFailure()) return;
    }
    EXPECT_GE(failed, 1);
}

// A configuration write and the save of the card's settings when the caller leaves: a write that succeeded is
// in the registry after the close; a save that could not be made fails the cleanup rather than passing as done.
TEST_F(ControlSweepTest, ConfigurationWriteBackIsSavedOrReportedFailed) {
    const std::string cardKey = std::string(kParametersKey) + "\\card0";
    std::uint32_t value = 2;
    auto op = [&](Fault& fault) {
        value = value == 2 ? 3 : 2;  // every run changes the setting, so every cleanup has something to save
        PFILE_OBJECT file = Open();
        if (file == nullptr) return false;
        const Reply read = Send(file, cvwire::kIoctlConfigurationRead, {}, std::vector<UCHAR>(920, 0));
        EXPECT_EQ(read.status, STATUS_SUCCESS);
        std::optional<cvwire::ConfigBlock> block = cvwire::ConfigBlock::FromBytes(read.output);
        if (!block) {
            ADD_FAILURE() << "no block";
            cvkernel::CloseFile(file);
            return false;
        }
        block->set(cvwire::cfg::kSyncBusClock, value);
        const std::vector<UCHAR> written(block->bytes().begin(), block->bytes().end());
        fault.Arm();
        const Reply write = Send(file, cvwire::kIoctlConfigurationWrite, written, {});
        const NTSTATUS cleanup = cvkernel::CloseFile(file);
        fault.Disarm();
        const std::optional<std::uint32_t> saved = GetDword(cardKey, "SyncBusClock");
        if (write.status != STATUS_SUCCESS) {
            EXPECT_NE(saved, value) << "a refused write was saved";
            return false;
        }
        if (cleanup != STATUS_SUCCESS) return false;
        EXPECT_EQ(saved, value) << "the cleanup succeeded but the setting was not saved";
        return saved == value;
    };
    const Tally tally = Sweep("configuration write-back", op);
    EXPECT_TRUE(tally.finished);
}

// ---- unplug while streaming, and the machine's stop ----

class UnplugSweepTest : public FaultSweepTest, public ::testing::WithParamInterface<cvhost::UnplugKind> {};

TEST_P(UnplugSweepTest, UnplugWhileStreamingReportsAndReturnsEverything) {
    const cvhost::UnplugKind kind = GetParam();
    auto op = [&](Fault& fault) {
        const cvhost::PlugResult plugged =
            machine_->Plug(*cvboard::BoardDescription::Parse("4448:0A").description);
        if (!plugged.ok || plugged.slot != 0) {
            ADD_FAILURE() << plugged.message;
            return false;
        }
        corvelmk::CardContext* card = FindCard(0);
        ChannelPair* pair = card ? FindPair(*card, kPairPlay, "Corvel MK 1-2") : nullptr;
        if (pair == nullptr) {
            ADD_FAILURE() << "no pair";
            return false;
        }
        OpenFailure failure;
        std::unique_ptr<StreamClient> client =
            StreamClient::Play(*card, *pair, std::make_unique<testing::RampSource>(100000, kRate), failure);
        if (!client) {
            ADD_FAILURE() << failure.message;
            return false;
        }
        const LONG blocks = card->dpc.processedBlocks;
        EXPECT_TRUE(RunUntil([&] { return card->dpc.processedBlocks >= blocks + 3; }));
        fault.Arm();
        // As the machine's daemon does: a board that goes without asking ends its streams first. Asked to go,
        // the card refuses while its pair is open; the stream is closed and the board asked again.
        if (kind == cvhost::UnplugKind::Surprise) client->Close("card 0 was removed");
        cvhost::UnplugResult result = machine_->Unplug(0, kind);
        if (machine_->BoardIn(0) != nullptr) {
            EXPECT_FALSE(result.ok);
            EXPECT_NE(result.message.find("stays"), std::string::npos) << result.message;
            client.reset();
            result = machine_->Unplug(0, kind);
        }
        fault.Disarm();
        client.reset();
        EXPECT_FALSE(result.message.empty());
        if (!result.ok) {
            // Whatever failed is named with its status.
            EXPECT_NE(result.message.find("STATUS_"), std::string::npos) << result.message;
        }
        if (machine_->BoardIn(0) != nullptr) {
            EXPECT_FALSE(result.ok);
            const cvhost::UnplugResult again = machine_->Unplug(0, kind);
            EXPECT_TRUE(again.ok) << again.message;
        }
        EXPECT_EQ(machine_->BoardIn(0), nullptr);
        return result.ok;
    };
    const Tally tally = Sweep(cvhost::UnplugKindName(kind), op);
    EXPECT_TRUE(tally.finished);
}

INSTANTIATE_TEST_SUITE_P(EveryWayOut, UnplugSweepTest,
                         ::testing::Values(cvhost::UnplugKind::Remove, cvhost::UnplugKind::Stop,
                                           cvhost::UnplugKind::Surprise),
                         [](const auto& info) { return std::string(cvhost::UnplugKindName(info.param)); });

// The stop of a machine with two started boards (one of them past a stream): the driver's unload with the n-th
// allocation failing still returns every block, and the stop report says so.
TEST_F(FaultSweepTest, MachineStopReturnsEverythingWhateverFails) {
    machine_->Stop();
    machine_.reset();
    bool finished = false;
    for (std::uint64_t n = 1; n <= 500 && !finished; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        machine_ = NewMachine(*registry_);
        Plug("4448:0A");
        Plug("4444:09");
        {
            corvelmk::CardContext* card = FindCard(0);
            ASSERT_NE(card, nullptr);
            OpenFailure failure;
            auto client = StreamClient::Play(*card, *FindPair(*card, kPairPlay, "Corvel MK 1-2"),
                                             std::make_unique<testing::RampSource>(600, kRate), failure);
            ASSERT_TRUE(client) << failure.message;
            ASSERT_TRUE(RunUntil([&] { return client->Ended(); }));
        }
        Fault fault(Pool(), n);
        fault.Arm();
        const cvhost::StopReport report = machine_->Stop();
        fault.Disarm();
        EXPECT_EQ(report.outstanding, 0u) << report.text;
        EXPECT_EQ(Blocks(Pool()), "");
        finished = !fault.Hit();
        machine_.reset();
        if (HasFailure()) return;
    }
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace cvstream
