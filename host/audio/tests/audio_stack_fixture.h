// The audio stack in-process on a virtual clock, over the simulated wave backend, in a fresh runtime folder;
// clients connect through the real socket.
#pragma once

#include "host/audio/audio_stack.h"
#include "host/audio/client/audio_client.h"
#include "host/audio/tests/simulated_wave_backend.h"
#include "os/clock/virtual_clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace cvaudio {

// A generous bound for what another thread of this process does at once (a pushed position, a closed client).
inline constexpr std::chrono::milliseconds kWaitLimit{20000};

class AudioStackFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/cvmk-audio-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        runtime_ = dir;
        backend_ = std::make_shared<SimulatedWaveBackend>(clock_, SimulatedCardDevices());
        std::string error;
        stack_ = AudioStack::Start(AudioSocketPath(runtime_), ::geteuid(), backend_,
                                   [this](const std::string& line) { log_ += line + "\n"; }, error);
        ASSERT_TRUE(stack_) << error;
    }
    void TearDown() override {
        stack_.reset();
        std::filesystem::remove_all(runtime_);
    }

    std::unique_ptr<AudioClient> Connect() {
        ClientError error;
        auto client = AudioClient::Connect(runtime_, error);
        EXPECT_TRUE(client) << error.message;
        return client;
    }
    // A client holding `name` of card 0 in `direction` with its pin open.
    std::unique_ptr<AudioClient> Opened(const std::string& name, Direction direction, const PcmFormat& format,
                                        BufferRequest buffer = {4096, 1024}) {
        auto client = Connect();
        ClientError error;
        if (!client || !client->Claim({0, direction, name}, error) || !client->Open(format, buffer, error)) {
            ADD_FAILURE() << "cannot open " << name << ": " << error.message;
            return nullptr;
        }
        return client;
    }
    // Waits until what the client has heard of its pin satisfies `heard`.
    template <typename Heard>
    static void WaitUntil(AudioClient& client, Heard heard) {
        ClientError error;
        while (!heard()) ASSERT_TRUE(client.WaitPosition(kWaitLimit, error)) << error.message;
    }
    static void WaitFrames(AudioClient& client, std::uint64_t frames) {
        WaitUntil(client, [&] { return client.Frames() >= frames; });
    }
    // Runs the clock to the running pins' next notification and waits for the position it brings `client`.
    void NextPeriod(AudioClient& client) {
        const std::uint64_t expected = client.Frames() + client.PeriodFrames();
        ASSERT_TRUE(clock_.runNext()) << "no pin runs";
        WaitFrames(client, expected);
    }

    cvclock::VirtualClock clock_;
    std::filesystem::path runtime_;
    std::shared_ptr<SimulatedWaveBackend> backend_;
    std::unique_ptr<AudioStack> stack_;
    std::string log_;
};

}  // namespace cvaudio
