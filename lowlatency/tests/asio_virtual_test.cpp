// The library against the driver on a machine in virtual time, through a link into this process's kernel: what
// it lists is the driver's own lists, the callback runs once per block with the next half and the position one
// buffer on, a loop through the card comes back exactly after the latencies the driver reports, and a released
// client leaves nothing (the pool report after the machine's stop is clean).
#include "driver/core/asio/asio_protocol.h"
#include "driver/core/audio_model/channel_groups.h"
#include "driver/core/audio_model/dma_engine.h"
#include "driver/core/context/card_context.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/context/driver_globals.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/mm/user_mapping.h"
#include "driver/testing/driver_machine_test_base.h"
#include "lowlatency/asio_driver.h"
#include "lowlatency/ring_samples.h"
#include "lowlatency/tests/kernel_link.h"
#include "tvcoreif/local_mappings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace cvasio {
namespace {

constexpr ULONG kProcess = 4100;

class AsioVirtualTest : public corvelmk::testing::DriverMachineTest {
protected:
    void SetUp() override {
        DriverMachineTest::SetUp();
        SetCardSetting(0, "DefaultRate", 48000);
        ASSERT_TRUE(machine_->Plug(*cvboard::BoardDescription::Parse("4444:09").description).ok);
        Run(100 * cvclock::kMillisecond);
    }
    void TearDown() override {
        driver_.reset();
        if (machine_) {
            const cvhost::StopReport stopped = machine_->Stop();
            EXPECT_EQ(stopped.outstanding, 0u) << stopped.text;
        }
        EXPECT_EQ(tvdevio::LocalMappings::OfProcess().Count(), 0u);
    }
    void Run(cvclock::Nanos time) { machine_->Kernel().advanceBy(time); }

    AsioDriver& Open() {
        NTSTATUS status = 0;
        auto link = testing::KernelLink::Open(kProcess, status);
        EXPECT_TRUE(link) << status;
        AsioError error;
        driver_ = AsioDriver::Open(std::move(link), error);
        EXPECT_TRUE(driver_) << error.message;
        return *driver_;
    }
    // Moves time on in steps well below a block and pumps after each: the switches each step brought.
    std::vector<std::size_t> PumpFor(cvclock::Nanos time) {
        std::vector<std::size_t> handled;
        for (cvclock::Nanos passed = 0; passed < time; passed += 200 * cvclock::kMicrosecond) {
            Run(200 * cvclock::kMicrosecond);
            handled.push_back(driver_->Pump());
        }
        return handled;
    }
    static corvelmk::CardContext& Card() { return *corvelmk::g_driver->cardList->context; }

    std::unique_ptr<AsioDriver> driver_;
};

TEST_F(AsioVirtualTest, ItListsWhatTheDriversListsSay) {
    AsioDriver& driver = Open();
    AsioError error;
    ASSERT_TRUE(driver.CreateUnit({}, 128, error)) << error.message;
    const auto described = driver.Describe(error);
    ASSERT_TRUE(described) << error.message;

    // Every pair of the card, by direction, name, handle and channel word.
    const corvelmk::DmaEngine& engine = *Card().dmaEngine;
    std::size_t inputs = 0, outputs = 0;
    for (LONG i = 0; i < engine.pairCount; ++i) {
        const corvelmk::ChannelPair& pair = *engine.pairs[i];
        const bool input = pair.direction == corvelmk::kPairRecord;
        const PairEntry* found = driver.FindPair(0, pair.name, input);
        ASSERT_NE(found, nullptr) << pair.name;
        EXPECT_EQ(found->handle, pair.asioHandle) << pair.name;
        EXPECT_EQ(found->channelId, pair.asioIdentifier) << pair.name;
        ++(input ? inputs : outputs);
    }
    EXPECT_EQ(driver.Pairs().inputs.size(), inputs);
    EXPECT_EQ(driver.Pairs().outputs.size(), outputs);
    EXPECT_EQ(described->inputChannels, static_cast<std::int32_t>(2 * inputs));
    EXPECT_EQ(described->outputChannels, static_cast<std::int32_t>(2 * outputs));
    EXPECT_EQ(described->sampleRate, 48000u);

    // The clock list is the unit's.
    CHAR names[16][32];
    const LONG count = corvelmk::AsioUnitClockList(names, 16);
    ASSERT_EQ(described->clocks.size(), static_cast<std::size_t>(count));
    for (LONG i = 0; i < count; ++i) EXPECT_EQ(described->clocks[static_cast<std::size_t>(i)].name, names[i]) << i;
}

// Input pair 1 carries output 0 half a ring later. Switches come one per block, each the next half and one
// buffer on; an impulse played at one switch is heard after exactly the output and input latencies and the
// cable's half ring, with nothing lost.
TEST_F(AsioVirtualTest, OneCallbackPerBlockAndALoopComesBackAfterTheReportedLatencies) {
    constexpr std::uint32_t kSize = 128;
    constexpr std::int32_t kImpulse = WordOfSample(-1234567);
    ASSERT_TRUE(machine_->SetInput(0, 1, *cvboard::InputSourceSpec::Parse("cable:0").source).ok);
    AsioDriver& driver = Open();
    AsioError error;
    const PairEntry* in = driver.FindPair(0, "Corvel MK 3-4", true);
    const PairEntry* out = driver.FindPair(0, "Corvel MK 1-2", false);
    ASSERT_TRUE(in && out);
    ASSERT_TRUE(driver.CreateUnit({in, out}, kSize, error)) << error.message;
    ASSERT_TRUE(driver.CreateBuffers(kSize, error)) << error.message;
    const auto described = driver.Describe(error);
    ASSERT_TRUE(described) << error.message;
    // The buffers are the channels' areas of the card's ring, as the driver placed them.
    ASSERT_EQ(driver.Inputs().size(), 2u);
    ASSERT_EQ(driver.Outputs().size(), 2u);
    EXPECT_EQ(driver.Outputs()[0].name, "Corvel MK 1-2 L");
    EXPECT_EQ(driver.Inputs()[1].name, "Corvel MK 3-4 R");
    EXPECT_EQ(driver.Outputs()[0].half[1] - driver.Outputs()[0].half[0], static_cast<std::ptrdiff_t>(kSize));

    std::vector<std::uint64_t> positions;
    std::vector<std::uint32_t> indexes;
    std::optional<std::uint64_t> sent, heard;
    ASSERT_TRUE(driver.Start(
        [&](const BufferSwitch& change) {
            positions.push_back(change.samplePosition);
            indexes.push_back(change.index);
            for (const ChannelBuffer& channel : change.outputs) std::fill_n(channel.half[change.index], change.frames, 0);
            for (std::uint32_t f = 0; f < change.frames && sent && !heard; ++f) {
                if (change.inputs[0].half[change.index][f] == kImpulse) heard = change.samplePosition + f;
            }
            if (!sent && change.samplePosition >= 4 * kSize) {
                change.outputs[0].half[change.index][21] = kImpulse;
                sent = change.samplePosition + 21;
            }
        },
        error, false))
        << error.message;
    const std::vector<std::size_t> handled = PumpFor(60 * cvclock::kMillisecond);
    for (std::size_t n : handled) EXPECT_LE(n, 1u);
    ASSERT_GE(positions.size(), 15u);
    for (std::size_t i = 1; i < positions.size(); ++i) {
        EXPECT_EQ(positions[i], positions[i - 1] + kSize) << i;
        EXPECT_EQ(indexes[i], indexes[i - 1] ^ 1u) << i;
    }
    ASSERT_TRUE(sent && heard);
    EXPECT_EQ(*heard - *sent, static_cast<std::uint64_t>(described->outputLatency + described->inputLatency) + kSize);
    const SwitchStats stats = driver.Stats();
    EXPECT_EQ(stats.switches, positions.size());
    EXPECT_EQ(stats.missed, 0u);
    EXPECT_FALSE(stats.latency);  // virtual time's stamps are not this system's clock
    EXPECT_NE(stats.latencyNote.find("virtual time"), std::string::npos);

    ASSERT_TRUE(driver.Stop(error)) << error.message;
    EXPECT_EQ(PumpFor(10 * cvclock::kMillisecond), std::vector<std::size_t>(50, 0));
}

// A switch the client did not take in time is counted as missed from the position the next one brings.
TEST_F(AsioVirtualTest, BlocksWithoutAPendingReadAreCountedAsMissed) {
    constexpr std::uint32_t kSize = 64;
    AsioDriver& driver = Open();
    AsioError error;
    ASSERT_TRUE(driver.CreateUnit({driver.FindPair(0, "Corvel MK 1-2", false)}, kSize, error)) << error.message;
    ASSERT_TRUE(driver.CreateBuffers(kSize, error)) << error.message;
    std::size_t calls = 0;
    ASSERT_TRUE(driver.Start([&](const BufferSwitch&) { ++calls; }, error, false)) << error.message;
    // Ten blocks with nobody pumping: the four pending reads take four, six are lost.
    Run(10 * kSize * cvclock::kSecond / 48000 + 100 * cvclock::kMicrosecond);
    EXPECT_EQ(driver.Pump(), 4u);
    PumpFor(5 * cvclock::kMillisecond);
    const SwitchStats stats = driver.Stats();
    EXPECT_EQ(stats.switches, calls);
    EXPECT_EQ(stats.missed, 6u);
}

TEST_F(AsioVirtualTest, AReleasedClientLeavesNothing) {
    AsioDriver& driver = Open();
    AsioError error;
    ASSERT_TRUE(driver.CreateUnit({driver.FindPair(0, "Corvel MK 1-2", true), driver.FindPair(0, "Corvel MK 1-2", false)},
                                  64, error))
        << error.message;
    ASSERT_TRUE(driver.CreateBuffers(64, error)) << error.message;
    ASSERT_TRUE(driver.Start([](const BufferSwitch&) {}, error, false)) << error.message;
    PumpFor(5 * cvclock::kMillisecond);
    EXPECT_GT(machine_->Kernel().io().userMappings().countOf(kProcess), 0u);
    driver.Release();
    EXPECT_EQ(machine_->Kernel().io().userMappings().countOf(kProcess), 0u);
    EXPECT_EQ(tvdevio::LocalMappings::OfProcess().Count(), 0u);
    // A thread of its own needs a link with something to wait on.
    AsioDriver& again = Open();
    ASSERT_TRUE(again.CreateUnit({again.FindPair(0, "Corvel MK 1-2", false)}, 64, error)) << error.message;
    ASSERT_TRUE(again.CreateBuffers(64, error)) << error.message;
    EXPECT_FALSE(again.Start([](const BufferSwitch&) {}, error));
    EXPECT_EQ(error.result, kResultUnusable);
}

}  // namespace
}  // namespace cvasio
