// The library against the machine with the real driver, in real time, reached through the device transport as
// an application process reaches it (the machine runs in this process; the library cannot tell). What it lists
// is what the driver's lists say, buffers are the halves of the cards' ring, the callback runs once per block
// with the right half, and a released client leaves nothing in the driver or this process.
#include "driver/core/entry/driver_entry.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/mm/user_mapping.h"
#include "host/device_links.h"
#include "host/device_server.h"
#include "host/machine.h"
#include "lowlatency/asio_driver.h"
#include "os/prefix/prefix.h"
#include "os/registry/testing/temp_dir.h"
#include "shared/asio_wire.h"
#include "tvcoreif/local_mappings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <algorithm>
#include <chrono>
#include <mutex>

namespace cvasio {
namespace {

class AsioDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        prefix = cvprefix::Prefix::open(dir.path() / "prefix", error);
        ASSERT_TRUE(prefix) << error;
        cvhost::MachineOptions options;
        options.registry = &prefix->registry();
        options.driverEntry = DriverEntry;
        machine = std::make_unique<cvhost::Machine>(options);
        ASSERT_EQ(machine->Load(), STATUS_SUCCESS);
        const cvhost::PlugResult plugged = machine->Plug(*cvboard::BoardDescription::Parse("4444:09").description);
        ASSERT_TRUE(plugged.ok) << plugged.message;
        server = cvhost::DeviceServer::Start(runtime.path(), ::getuid(), [](const std::string&) {}, error);
        ASSERT_TRUE(server) << error;
        ASSERT_TRUE(server->ServeOnly(cvhost::MachineDevices(*machine), error)) << error;
    }

    void TearDown() override {
        if (server) server->WaitUntilNoConnections();
        server.reset();
        if (machine) {
            const cvhost::StopReport stopped = machine->Stop();
            EXPECT_EQ(stopped.outstanding, 0u) << stopped.text;
        }
    }

    std::unique_ptr<AsioDriver> OpenDriver() {
        AsioError error;
        auto driver = AsioDriver::Open(runtime.path(), error);
        EXPECT_TRUE(driver) << error.message;
        return driver;
    }

    cvtest::TempDir dir;
    cvtest::TempDir runtime;
    std::unique_ptr<cvprefix::Prefix> prefix;
    std::unique_ptr<cvhost::Machine> machine;
    std::unique_ptr<cvhost::DeviceServer> server;
};

// Switches seen by a test's callback, and a way to wait for them without sleeping.
class SwitchLog {
public:
    void Add(const BufferSwitch& change) {
        std::lock_guard lock(mutex_);
        positions_.push_back(change.samplePosition);
        indexes_.push_back(change.index);
        changed_.notify_all();
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return positions_.size() >= count; });
    }
    std::vector<std::uint64_t> Positions() {
        std::lock_guard lock(mutex_);
        return positions_;
    }
    std::vector<std::uint32_t> Indexes() {
        std::lock_guard lock(mutex_);
        return indexes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> positions_;
    std::vector<std::uint32_t> indexes_;
};

TEST_F(AsioDriverTest, WhatItListsIsWhatTheDriversListsSay) {
    auto driver = OpenDriver();
    ASSERT_TRUE(driver);
    const InfoBlock& pairs = driver->Pairs();
    ASSERT_FALSE(pairs.inputs.empty());
    ASSERT_FALSE(pairs.outputs.empty());
    AsioError error;
    // Without a unit the sizes are the current one and there is no clock list.
    auto before = driver->Describe(error);
    ASSERT_TRUE(before) << error.message;
    EXPECT_EQ(before->minimumSize, before->maximumSize);
    EXPECT_TRUE(before->clocks.empty());

    ASSERT_TRUE(driver->CreateUnit({}, 128, error)) << error.message;
    auto d = driver->Describe(error);
    ASSERT_TRUE(d) << error.message;
    EXPECT_EQ(d->driverName.channels, static_cast<std::int32_t>(2 * (pairs.inputs.size() + pairs.outputs.size())));
    EXPECT_EQ(d->inputChannels, static_cast<std::int32_t>(2 * pairs.inputs.size()));
    EXPECT_EQ(d->outputChannels, static_cast<std::int32_t>(2 * pairs.outputs.size()));
    EXPECT_EQ(std::vector<std::int32_t>({d->minimumSize, d->maximumSize, d->preferredSize, d->granularity}),
              std::vector<std::int32_t>({32, 2048, 800, 16}));
    EXPECT_EQ(d->inputLatency, 128);
    EXPECT_EQ(d->outputLatency, 128);
    ASSERT_EQ(d->blockSizes.size(), 127u);
    EXPECT_EQ(d->blockSizes.front(), 32u);
    EXPECT_EQ(d->blockSizes.back(), 2048u);
    ASSERT_FALSE(d->clocks.empty());
    EXPECT_EQ(std::count_if(d->clocks.begin(), d->clocks.end(), [](const ClockSource& c) { return c.current; }), 1);
    EXPECT_EQ(d->clocks.front().name, "Internal");

    // The channel map, the channel descriptions and the info block tell the same channels apart.
    ASSERT_EQ(d->channelMap.size(), 2 * (pairs.inputs.size() + pairs.outputs.size()));
    ASSERT_EQ(d->channels.size(), d->channelMap.size());
    for (std::size_t c = 0; c < d->channelMap.size(); ++c) {
        const bool input = c < 2 * pairs.inputs.size();
        const std::size_t index = input ? c : c - 2 * pairs.inputs.size();
        const PairEntry& pair = (input ? pairs.inputs : pairs.outputs)[index / 2];
        const std::uint32_t expected = (pair.channelId & ~0x7Fu) | ((pair.channelId & 0x7Fu) + (index & 1));
        EXPECT_EQ(d->channelMap[c], expected) << c;
        const auto place = DecodeChannelWord(d->channelMap[c]);
        ASSERT_TRUE(place) << c;
        EXPECT_EQ(place->output, !input) << c;
        EXPECT_EQ(d->channels[c].name, pair.name) << c;
        EXPECT_EQ(d->channels[c].isInput, input) << c;
        EXPECT_EQ(d->channels[c].sampleType, 18u) << c;  // 32-bit little-endian integers
        EXPECT_FALSE(d->channels[c].active) << c;       // nothing attached
    }
}

// Input pair 1 carries what output 0 played half a ring earlier. An impulse written into output 0's half at
// one switch comes back in the input after the output latency, the cable's half ring and the input latency.
TEST_F(AsioDriverTest, ACableLoopComesBackAfterTheLatenciesTheDriverReports) {
    constexpr std::uint32_t kSize = 256;
    constexpr std::int32_t kImpulse = 0x345600;  // a 24-bit sample in the ring word's low bits
    ASSERT_TRUE(machine->SetInput(0, 1, *cvboard::InputSourceSpec::Parse("cable:0").source).ok);
    auto driver = OpenDriver();
    ASSERT_TRUE(driver);
    const PairEntry* in = driver->FindPair(0, "Corvel MK 3-4", true);
    const PairEntry* out = driver->FindPair(0, "Corvel MK 1-2", false);
    ASSERT_TRUE(in && out);
    AsioError error;
    ASSERT_TRUE(driver->CreateUnit({in, out}, kSize, error)) << error.message;
    ASSERT_TRUE(driver->CreateBuffers(kSize, error)) << error.message;
    ASSERT_EQ(driver->Inputs().size(), 2u);
    ASSERT_EQ(driver->Outputs().size(), 2u);
    const auto described = driver->Describe(error);
    ASSERT_TRUE(described) << error.message;

    SwitchLog log;
    std::mutex found;
    std::optional<std::uint64_t> sent, heard;
    ASSERT_TRUE(driver->Start(
        [&](const BufferSwitch& change) {
            // Frame f of a half processed at position p is sample p + f on both sides.
            for (const ChannelBuffer& channel : change.outputs) {
                std::fill_n(channel.half[change.index], change.frames, 0);
            }
            std::lock_guard lock(found);
            for (std::uint32_t f = 0; f < change.frames && sent && !heard; ++f) {
                if (change.inputs[0].half[change.index][f] == kImpulse) heard = change.samplePosition + f;
            }
            // The impulse goes out a few blocks in, once the ring runs steadily.
            if (!sent && change.samplePosition >= 8 * kSize) {
                change.outputs[0].half[change.index][7] = kImpulse;
                sent = change.samplePosition + 7;
            }
            log.Add(change);
        },
        error))
        << error.message;
    ASSERT_TRUE(log.WaitFor(40));
    ASSERT_TRUE(driver->Stop(error)) << error.message;
    const SwitchStats stats = driver->Stats();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(heard) << "the impulse never came back";
    // A callback that returned late puts its half out a whole ring later; on time it is exactly the latencies.
    const std::uint64_t expected = static_cast<std::uint64_t>(described->outputLatency + described->inputLatency) + kSize;
    ASSERT_GE(*heard - *sent, expected);
    EXPECT_EQ((*heard - *sent - expected) % (2 * kSize), 0u);
    if (stats.late == 0) {
        EXPECT_EQ(*heard - *sent, expected);
    }
    // Once per block, each the next half.
    const auto positions = log.Positions();
    const auto indexes = log.Indexes();
    for (std::size_t i = 1; i < positions.size(); ++i) {
        const std::uint64_t step = positions[i] - positions[i - 1];
        ASSERT_EQ(step % kSize, 0u) << i;
        ASSERT_GE(step, kSize) << i;
        EXPECT_EQ(indexes[i], (indexes[i - 1] + step / kSize) % 2) << i;
    }
    EXPECT_EQ(stats.switches, positions.size());
    ASSERT_TRUE(stats.latency) << stats.latencyNote;
    EXPECT_GT(stats.latency->p50, 0);
    EXPECT_LE(stats.latency->p50, stats.latency->max);
}

TEST_F(AsioDriverTest, RefusalsComeBackAsResultCodesWithTheirMeaning) {
    auto first = OpenDriver();
    ASSERT_TRUE(first);
    const PairEntry* out = first->FindPair(0, "Corvel MK 1-2", false);
    ASSERT_TRUE(out);
    AsioError error;
    ASSERT_TRUE(first->CreateUnit({out}, 128, error)) << error.message;
    const struct {
        std::uint32_t size;
        std::uint32_t result;
    } sizes[] = {{100, 24}, {16, 24}, {4096, 24}};
    for (const auto& c : sizes) {
        EXPECT_FALSE(first->CreateBuffers(c.size, error)) << c.size;
        EXPECT_EQ(error.result, c.result) << c.size;
        EXPECT_NE(error.message.find("result 24"), std::string::npos) << error.message;
    }
    EXPECT_FALSE(first->Start([](const BufferSwitch&) {}, error));
    EXPECT_EQ(error.result, kResultUnusable);

    // A second client (another file of this process) cannot take the pair the first holds.
    auto second = OpenDriver();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->CreateUnit({second->FindPair(0, "Corvel MK 1-2", false)}, 128, error));
    EXPECT_EQ(error.result, 106u);
    EXPECT_NE(error.message.find("already in use"), std::string::npos) << error.message;
    // Three results share this status: the message names them.
    EXPECT_FALSE(second->SetClockSource(99, error));
    EXPECT_NE(error.message.find("4002"), std::string::npos) << error.message;
}

// The driver cannot map the shared block into the client: the open fails with its result, and nothing stays.
TEST_F(AsioDriverTest, AMappingTheDriverCannotMakeFailsTheOpenCleanly) {
    machine->Kernel().io().userMappings().setMappingFails(true);
    AsioError error;
    EXPECT_FALSE(AsioDriver::Open(runtime.path(), error));
    EXPECT_EQ(error.result, 1450u);
    EXPECT_NE(error.message.find("map-shared-info"), std::string::npos) << error.message;
    machine->Kernel().io().userMappings().setMappingFails(false);
    EXPECT_EQ(tvdevio::LocalMappings::OfProcess().Count(), 0u);
    auto driver = OpenDriver();
    EXPECT_TRUE(driver);
}

TEST_F(AsioDriverTest, AReleasedClientLeavesNothingAndFreesItsPairs) {
    auto driver = OpenDriver();
    ASSERT_TRUE(driver);
    const PairEntry* in = driver->FindPair(0, "Corvel MK 1-2", true);
    const PairEntry* out = driver->FindPair(0, "Corvel MK 1-2", false);
    AsioError error;
    ASSERT_TRUE(driver->CreateUnit({in, out}, 64, error)) << error.message;
    ASSERT_TRUE(driver->CreateBuffers(64, error)) << error.message;
    SwitchLog log;
    ASSERT_TRUE(driver->Start([&](const BufferSwitch& change) { log.Add(change); }, error)) << error.message;
    ASSERT_TRUE(log.WaitFor(5));
    EXPECT_GT(tvdevio::LocalMappings::OfProcess().Count(), 0u);
    driver->Release();
    EXPECT_FALSE(driver->Running());
    EXPECT_EQ(tvdevio::LocalMappings::OfProcess().Count(), 0u);
    EXPECT_EQ(machine->Kernel().io().userMappings().count(), 0u);

    auto next = OpenDriver();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->CreateUnit({next->FindPair(0, "Corvel MK 1-2", false)}, 64, error)) << error.message;
    // Destroyed without a release: the destructor does it.
}

}  // namespace
}  // namespace cvasio
