// The machine against clients that misbehave, as processes: a FIFO named as a file, a client that sends its
// request a byte at a time, more device files than the machine serves, a control socket deleted under a running
// machine, more boards than the driver has slots, and machines killed mid-stream and mid-save.
#include "driver/platform/base/status.h"
#include "host/device_server.h"
#include "host/device_wire.h"
#include "host/instance_lock.h"
#include "host/socket_io.h"
#include "tools/card_command_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using cvtools::testing::CardCommandTest;
using cvtools::testing::FinishTool;
using cvtools::testing::RunningTool;
using cvtools::testing::Shown;
using cvtools::testing::ToolRun;
using ::testing::HasSubstr;

using MachineClientsTest = CardCommandTest;

// Whether `fd` has something to read (data or its end) right now.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// A FIFO with no peer never completes a blocking open; every command that names one is refused at once, and the
// machine goes on answering.
TEST_F(MachineClientsTest, AFifoNamedAsAFileIsRefusedAndHoldsNothing) {
    ASSERT_TRUE(startMachine());
    const std::filesystem::path fifo = dir / "f.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> cases[] = {
        {"board", "input", "0", "0", "file:" + fifo.string()},
        {"stream", "play", "0", "Corvel MK 1-2", fifo.string()},
        {"stream", "record", "0", "Corvel MK 1-2", fifo.string(), "--seconds", "1"},
    };
    for (const std::vector<std::string>& args : cases) {
        const ToolRun result = run(args);
        EXPECT_NE(result.exitCode, 0) << Shown(args);
        EXPECT_THAT(result.err, HasSubstr(fifo.string() + " is not a regular file")) << Shown(args);
        const ToolRun status = run({"machine", "status"});
        EXPECT_EQ(status.exitCode, 0) << Shown(args) << "\n" << status.err;
    }
    // The FIFO is left as it was.
    struct stat info{};
    ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// A client that has sent only part of its request holds its own connection, no other: a status asked for
// meanwhile is answered while the slow one still waits for its answer.
TEST_F(MachineClientsTest, ASlowClientHoldsUpNoOtherClient) {
    ASSERT_TRUE(startMachine());
    std::string error;
    const cvhost::UniqueFd slow = cvhost::ConnectUnix(runtimeDir() / "machine.sock", error);
    ASSERT_TRUE(slow) << error;
    ASSERT_TRUE(cvhost::WriteAll(slow.get(), "sta", error)) << error;
    const ToolRun status = run({"machine", "status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr("\n0 "));
    EXPECT_FALSE(Readable(slow.get())) << "the slow client was dealt with before the status was answered";
}

// Device files beyond the machine's limit are refused with their create's status, and the machine keeps
// serving the files already open.
TEST_F(MachineClientsTest, DeviceFilesBeyondTheLimitAreRefused) {
    ASSERT_TRUE(startMachine());
    const std::filesystem::path device = cvhost::DeviceSocketPath(runtimeDir(), "\\DosDevices\\corvelmkCrd000");
    ASSERT_TRUE(std::filesystem::exists(device));
    // The status of a connection's create: the first frame it receives.
    auto created = [](int fd) -> std::optional<std::uint32_t> {
        std::array<std::uint8_t, cvhost::kReplyHeaderBytes> head{};
        std::string error;
        std::string bytes;
        if (!cvhost::ReadExact(fd, head.size(), bytes, error)) return std::nullopt;
        std::copy(bytes.begin(), bytes.end(), head.begin());
        const auto header = cvhost::ParseReplyHeader(head, error);
        if (!header) return std::nullopt;
        return header->reply.status;
    };
    std::vector<cvhost::UniqueFd> open;
    for (std::size_t i = 0; i < cvhost::kMaxDeviceConnections; ++i) {
        std::string error;
        open.push_back(cvhost::ConnectUnix(device, error));
        ASSERT_TRUE(open.back()) << error;
        ASSERT_TRUE(cvhost::SetTimeouts(open.back().get(), 60'000, error)) << error;
        ASSERT_EQ(created(open.back().get()), std::optional<std::uint32_t>(0)) << "file " << i;
    }
    std::string error;
    const cvhost::UniqueFd beyond = cvhost::ConnectUnix(device, error);
    ASSERT_TRUE(beyond) << error;
    ASSERT_TRUE(cvhost::SetTimeouts(beyond.get(), 60'000, error)) << error;
    EXPECT_EQ(created(beyond.get()), std::optional<std::uint32_t>(static_cast<std::uint32_t>(
                                         STATUS_INSUFFICIENT_RESOURCES)));
    EXPECT_THAT(cvtools::testing::ReadWholeFile(runtimeDir() / "machine.log"),
                HasSubstr(std::to_string(cvhost::kMaxDeviceConnections) + " device files are open already"));
}

// A machine whose control socket was deleted is still found by its lock: start refuses with a way out, stop
// ends it, and a new machine starts afterwards.
TEST_F(MachineClientsTest, AMachineWithoutItsControlSocketCanBeStopped) {
    ASSERT_TRUE(startMachine());
    ASSERT_TRUE(std::filesystem::remove(runtimeDir() / "machine.sock"));

    const ToolRun again = run({"machine", "start", "--boards", "4444:09"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_THAT(again.err, HasSubstr("its control socket is gone; end it with: corvelmk machine stop"));

    const ToolRun stopped = run({"machine", "stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_THAT(stopped.out, HasSubstr("stopped it"));
    EXPECT_EQ(stopped.err, "");
    EXPECT_TRUE(cvhost::InstanceLock::WaitUntilFree(runtimeDir() / "machine.pid", std::chrono::milliseconds(0)));
    EXPECT_THAT(cvtools::testing::ReadWholeFile(runtimeDir() / "machine.log"), HasSubstr("stop signal"));

    const ToolRun after = run({"machine", "stop"});
    EXPECT_EQ(after.exitCode, 1);
    EXPECT_EQ(after.err, "corvelmk: machine is not running\n");

    EXPECT_TRUE(startMachine());
}

// A machine killed in the middle of a stream leaves a prefix the next start uses as it is: the leftover sockets
// are cleared, every committed setting is there, the start says the last machine did not end cleanly, and the
// new machine plays.
TEST_F(MachineClientsTest, AKilledMachineLeavesAPrefixTheNextStartUses) {
    ASSERT_TRUE(startMachine());
    ASSERT_EQ(run({"config", "set", "0", "DefaultRate", "48000"}).exitCode, 0);
    const std::string wav = (dir / "long.wav").string();
    cvtools::testing::WriteSilentWav(wav, 48000 * 30);
    const std::filesystem::path scratch = dir / "killed";
    std::filesystem::create_directories(scratch);
    const RunningTool playing = start({"stream", "play", "0", "Corvel MK 1-2", wav}, scratch);
    ASSERT_GE(playing.pid, 0);
    const std::optional<pid_t> machine = cvhost::InstanceLock::ReadPid(runtimeDir() / "machine.pid");
    ASSERT_TRUE(machine.has_value());
    // The stream goes through the machine's audio stack, which logs its pin.
    const auto streaming = [this] {
        return cvtools::testing::ReadWholeFile(runtimeDir() / "machine.log")
                   .find("audio stream 1: Corvel MK 1-2 of card 0 (playback) opened") != std::string::npos;
    };
    ASSERT_TRUE(cvtools::testing::WaitFor(streaming, std::chrono::seconds(30)));
    ASSERT_EQ(::kill(*machine, SIGKILL), 0);
    const ToolRun ended = FinishTool(playing);
    EXPECT_EQ(ended.exitCode, 1) << ended.err;
    ASSERT_TRUE(cvhost::InstanceLock::WaitUntilFree(runtimeDir() / "machine.pid", std::chrono::seconds(30)));

    const ToolRun again = run({"machine", "start", "--boards", "4444:09"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("the last machine of this prefix (pid " + std::to_string(*machine) +
                                     ") did not stop cleanly"));
    EXPECT_THAT(run({"config", "show", "0"}).out, HasSubstr("\nDefaultRate = 48000\n"));
    const std::string shortWav = (dir / "short.wav").string();
    cvtools::testing::WriteSilentWav(shortWav, 480);
    const ToolRun played = run({"stream", "play", "0", "Corvel MK 1-2", shortWav});
    EXPECT_EQ(played.exitCode, 0) << played.err;

    // A clean stop leaves nothing to report at the next start.
    ASSERT_EQ(run({"machine", "stop"}).exitCode, 0);
    const ToolRun clean = run({"machine", "start", "--boards", "4444:09"});
    EXPECT_EQ(clean.exitCode, 0) << clean.err;
    EXPECT_EQ(clean.err, "");
}

// A machine killed while it takes and saves settings: configuration writes run back to back (each answered only
// once its save to the registry is done) and the kill lands wherever they are. The next start uses the prefix as
// it is: the database opens whole, and the setting is the last acknowledged value or the one in flight, never an
// older one or anything else.
TEST_F(MachineClientsTest, AMachineKilledWhileSavingSettingsKeepsEveryAcknowledgedValue) {
    ASSERT_TRUE(startMachine());
    const std::optional<pid_t> machine = cvhost::InstanceLock::ReadPid(runtimeDir() / "machine.pid");
    ASSERT_TRUE(machine.has_value());
    std::atomic<std::uint32_t> acknowledged{0};
    std::atomic<std::uint32_t> inFlight{0};
    std::atomic<int> saves{0};
    std::thread writer([&] {
        for (std::uint32_t rate = 44101;; ++rate) {
            inFlight = rate;
            if (run({"config", "set", "0", "DefaultRate", std::to_string(rate)}).exitCode != 0) return;
            acknowledged = rate;
            ++saves;
        }
    });
    const bool wrote = cvtools::testing::WaitFor([&] { return saves >= 3; }, std::chrono::seconds(60));
    ASSERT_EQ(::kill(*machine, SIGKILL), 0);
    writer.join();
    ASSERT_TRUE(wrote) << "no configuration write was answered";
    ASSERT_TRUE(cvhost::InstanceLock::WaitUntilFree(runtimeDir() / "machine.pid", std::chrono::seconds(30)));

    const ToolRun again = run({"machine", "start", "--boards", "4444:09"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("did not stop cleanly"));
    const ToolRun shown = run({"config", "show", "0"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    const bool kept = shown.out.find("\nDefaultRate = " + std::to_string(acknowledged) + "\n") != std::string::npos ||
                      shown.out.find("\nDefaultRate = " + std::to_string(inFlight) + "\n") != std::string::npos;
    EXPECT_TRUE(kept) << "acknowledged " << acknowledged << ", in flight " << inFlight << "\n" << shown.out;
    EXPECT_EQ(run({"reg", "export"}).exitCode, 0) << "the registry does not export whole";
}

// A client that waits for events and then floods the machine with requests without reading a single answer: the
// card's rate change, reported from the driver's worker thread, still reaches another watcher, the machine goes on
// answering, and the flooding client is cut off (its connection ends once it reads what was sent).
TEST_F(MachineClientsTest, AClientThatStopsReadingHoldsUpNoDriverThread) {
    ASSERT_TRUE(startMachine());
    std::string error;
    const cvhost::UniqueFd stalled = cvhost::ConnectUnix(cvhost::DeviceSocketPath(runtimeDir(), "card:0"), error);
    ASSERT_TRUE(stalled) << error;
    ASSERT_TRUE(cvhost::SetTimeouts(stalled.get(), 2'000, error)) << error;
    cvhost::DeviceRequest wait;
    wait.major = cvhost::kWireEventWait;
    wait.outputLength = cvhost::kEventReplyBytes;
    std::vector<std::uint8_t> frames;
    for (std::uint32_t id = 1; id <= 20000; ++id) {
        wait.id = id;
        const std::vector<std::uint8_t> frame = cvhost::EncodeRequest(wait, error);
        ASSERT_FALSE(frame.empty()) << error;
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    // Writes stop once the machine stops reading (it cut the client off) or the socket is full: either is fine.
    (void)cvhost::WriteAll(stalled.get(), std::string(frames.begin(), frames.end()), error);

    const ToolRun watched = WatchAStreamAt96k();
    EXPECT_EQ(watched.exitCode, 0) << watched.err;
    EXPECT_THAT(watched.out, HasSubstr("rate 96000 Hz"));
    EXPECT_EQ(run({"machine", "status"}).exitCode, 0);
    std::array<char, 65536> drained{};
    ssize_t got = 0;
    while ((got = ::read(stalled.get(), drained.data(), drained.size())) > 0) {
    }
    EXPECT_EQ(got, 0) << "the flooding client's connection did not end: " << std::strerror(errno);
}

// A ninth board finds no slot: the machine serves the eight it took, and the start says which it left out.
TEST_F(MachineClientsTest, StartReportsABoardItCouldNotAdd) {
    ASSERT_TRUE(startMachine());
    run({"machine", "stop"});
    std::string boards = "4444:09";
    for (int i = 1; i < 9; ++i) boards += ",4444:09";
    const ToolRun result = run({"machine", "start", "--boards", boards});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr("a board was not added: "));
    EXPECT_THAT(result.err, HasSubstr("Maximum number of Cards reached"));
    EXPECT_THAT(result.out, HasSubstr("\n7 "));
    const ToolRun status = run({"machine", "status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
}

}  // namespace
