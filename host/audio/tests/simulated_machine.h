// A machine with simulated audio devices (corvelmkd_audio_sim) running as a real process in a fresh prefix,
// for tests of the audio stack's clients as they are used: the client library, the ALSA plugin, the tools.
#pragma once

#include "host/audio/tests/simulated_wave_backend.h"
#include "host/daemon_launcher.h"
#include "os/prefix/prefix_location.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace cvaudio::testing {

// Generous bounds for what a real process does at once; nothing waits for them unless something is wrong.
inline constexpr std::chrono::seconds kProcessWait{30};

class SimulatedMachine : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(played());
        ::setenv("CORVELMK_SIM_PLAYED", played().c_str(), 1);
        if (pinBuffer.empty()) {
            ::unsetenv("CORVELMK_SIM_PIN");
        } else {
            ::setenv("CORVELMK_SIM_PIN", pinBuffer.c_str(), 1);
        }
        cvhost::LaunchOptions launch;
        launch.program = CORVELMKD_AUDIO_SIM;
        launch.arguments = {"--prefix", prefix().string(), "--boards", "4444:09"};
        launch.logFile = dir / "machine.log";
        const cvhost::LaunchResult started = cvhost::LaunchDaemon(launch);
        ASSERT_EQ(started.outcome, cvhost::LaunchResult::Outcome::Ready) << started.message;
        pid_ = started.pid;
    }
    void TearDown() override { StopMachine(); }

    // Ends the machine (SIGTERM: an orderly stop) and waits for it.
    void StopMachine() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::filesystem::path prefix() const { return dir / "prefix"; }
    std::filesystem::path played() const { return dir / "played"; }
    std::filesystem::path runtimeDir() const { return cvprefix::runtimeDirFor(prefix(), cvprefix::processEnvironment()); }
    // Everything the playback pins of `pair` on card 0 have played since the machine started.
    std::vector<std::uint8_t> Played(const std::string& pair) const {
        std::ifstream file(SimulatedWaveBackend::PlayedFile(played(), 0, pair), std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }

    cvtest::TempDir dir;
    // "FRAMES/PERIOD": every pin's buffer has that length whatever a client asks, as the driver's pins do; set
    // before SetUp. Empty: pins as asked.
    std::string pinBuffer;
    pid_t pid_ = -1;
};

}  // namespace cvaudio::testing
