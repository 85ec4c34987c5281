// What the tests of the card commands (cmd, mixer, config) share: a prefix of their own, corvelmk run in it,
// a machine with the real driver started from corvelmk's folder, and a stand-in device that answers as a test
// tells it to, for the failures the real driver never gives.
#pragma once

#include "host/device_wire.h"
#include "host/unique_fd.h"
#include "os/registry/testing/temp_dir.h"
#include "tools/tool_run_testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cvtools::testing {

class CardCommandTest : public ::testing::Test {
protected:
    // Stops the machine a test started, and ends it if it does not answer.
    void TearDown() override;

    std::string prefix() const { return (dir / "prefix").string(); }
    // The prefix's runtime folder, where the device sockets lie.
    std::filesystem::path runtimeDir();
    // corvelmk --prefix <prefix> args...
    ToolRun run(const std::vector<std::string>& args);
    // The same, started and left running; its output goes to files in `scratch` (not the folder run() uses).
    RunningTool start(const std::vector<std::string>& args, const std::filesystem::path& scratch);
    // `clock watch 0 --count 1` started and listening, then a 96 kHz stream played on card 0: what the watch printed.
    ToolRun WatchAStreamAt96k();
    // Starts the machine with one 4444:09 board (card 0); false (and a test failure) when it did not start.
    bool startMachine();

    cvtest::TempDir dir;
    std::filesystem::path tool = CORVELMK_TOOL;
    bool started = false;
};

// A 16-bit stereo PCM WAV file at `rate` Hz holding `frames` frames of silence.
void WriteSilentWav(const std::string& path, std::uint32_t frames, std::uint32_t rate = 48000);

// Serves one device link in a runtime folder the way the machine does, answering the open with `openStatus`
// and each request as the test says; the connection ends when the client goes.
class StandInDevice {
public:
    // The answer to a request (its id is filled in), or nullopt for none.
    using Answerer = std::function<std::optional<cvhost::DeviceReply>(const cvhost::DeviceRequest&)>;

    // Answers the first request of a connection with `answer`, and no later one.
    StandInDevice(const std::filesystem::path& runtimeDir, const std::string& kernelPath, std::uint32_t openStatus,
                  cvhost::DeviceReply answer);
    // Lets every open succeed and answers each request as `answerer` says.
    StandInDevice(const std::filesystem::path& runtimeDir, const std::string& kernelPath, Answerer answerer)
        : StandInDevice(runtimeDir, kernelPath, std::move(answerer), 0) {}
    ~StandInDevice();
    StandInDevice(const StandInDevice&) = delete;
    StandInDevice& operator=(const StandInDevice&) = delete;

    // The requests received so far, in order.
    std::vector<cvhost::DeviceRequest> requests() const;

private:
    StandInDevice(const std::filesystem::path& runtimeDir, const std::string& kernelPath, Answerer answerer,
                  std::uint32_t openStatus);
    void Serve();
    void Answer(int client);

    std::filesystem::path path_;
    cvhost::UniqueFd listener_;
    std::uint32_t openStatus_;
    Answerer answerer_;
    mutable std::mutex mutex_;
    std::vector<cvhost::DeviceRequest> requests_;
    std::thread thread_;
};

}  // namespace cvtools::testing
