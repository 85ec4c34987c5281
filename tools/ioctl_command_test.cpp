// `corvelmk ioctl` as a user runs it: wrong arguments, no machine, and raw requests to the real driver's card
// through a machine started from corvelmk's own folder.
#include "host/instance_lock.h"
#include "os/registry/testing/temp_dir.h"
#include "tools/tool_run_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

namespace {

using cvtools::testing::ReadWholeFile;
using cvtools::testing::Shown;
using cvtools::testing::ToolRun;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// An empty tool means the CORVELMK_TOOL build is run. The real-driver test points tool at the
// corvelmk beside that build instead.
class IoctlCommandTest : public ::testing::Test {
protected:
    // Only the real test sets tool and starts a machine, so only then is it stopped. If the pid
    // lock is still held after the stop, WaitUntilFree is given 0 ms and returns false, and the
    // pid read from the lock file is killed. This keeps a stuck machine from outliving the test.
    void TearDown() override {
        if (!tool.empty()) run({"machine", "stop"});
        const std::filesystem::path lock = prefix() + "/run/machine.pid";
        if (!cvhost::InstanceLock::WaitUntilFree(lock, std::chrono::milliseconds(0))) {
            if (std::optional<pid_t> pid = cvhost::InstanceLock::ReadPid(lock)) ::kill(*pid, SIGKILL);
        }
    }

    std::string prefix() const { return (dir / "prefix").string(); }
    // --prefix always comes first. No environment changes are passed, and the temporary folder is
    // the working directory.
    ToolRun run(const std::vector<std::string>& args) {
        std::vector<std::string> words = {"--prefix", prefix()};
        words.insert(words.end(), args.begin(), args.end());
        return cvtools::testing::RunTool(tool.empty() ? std::filesystem::path(CORVELMK_TOOL) : tool, words, {},
                                         dir.path());
    }

    cvtest::TempDir dir;
    std::filesystem::path tool;
};

// Every case must exit 2, say something on stderr and print nothing on stdout. Examples: a missing
// DEVICE or CODE, card:8 beyond 0 to 7, 0x1C211E000 wider than 32 bits, "123" as an odd number of
// hex digits, and an --out-len far above the buffer cap.
TEST_F(IoctlCommandTest, WrongArgumentsExitWithTwoAndSayWhy) {
    const std::vector<std::vector<std::string>> cases = {
        {"ioctl"},
        {"ioctl", "card:0"},
        {"ioctl", "card:8", "0xC211E000"},
        {"ioctl", "card:x", "0xC211E000"},
        {"ioctl", "a/b", "0xC211E000"},
        {"ioctl", "corvelmkCrd000", "0x1C211E000"},
        {"ioctl", "corvelmkCrd000", "nope"},
        {"ioctl", "corvelmkCrd000", "-1"},
        {"ioctl", "corvelmkCrd000", "0xC211E000", "--in", "123"},
        {"ioctl", "corvelmkCrd000", "0xC211E000", "--in", "zz"},
        {"ioctl", "corvelmkCrd000", "0xC211E000", "--out-len", "x"},
        {"ioctl", "corvelmkCrd000", "0xC211E000", "--out-len", "99999999999"},
    };
    for (const auto& args : cases) {
        const ToolRun result = run(args);
        EXPECT_EQ(result.exitCode, 2) << Shown(args) << "\n" << result.err;
        EXPECT_NE(result.err, "") << Shown(args);
        EXPECT_EQ(result.out, "") << Shown(args);
    }
}

// No machine was started, so the device open fails with exit 1. The message shows corvelmkCrd000
// resolved to \DosDevices\corvelmkCrd000.
TEST_F(IoctlCommandTest, WithoutAMachineTheDeviceCannotBeReached) {
    const ToolRun result = run({"ioctl", "corvelmkCrd000", "0xC211E000", "--out-len", "2"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("cannot reach \\DosDevices\\corvelmkCrd000"));
}

#ifdef CORVELMKD_REAL
// The tool beside the real driver's build starts a machine with board 4444:09. TearDown stops it
// because tool is now set.
TEST_F(IoctlCommandTest, RawRequestsReachTheRealDriversCardAndPrintStatusCountAndBytes) {
    tool = std::filesystem::path(CORVELMKD_REAL).parent_path() / "corvelmk";
    const ToolRun started = run({"machine", "start", "--boards", "4444:09"});
    ASSERT_EQ(started.exitCode, 0) << started.err << ReadWholeFile(prefix() + "/run/machine.log");

    // The interface version: two bytes back.
    const ToolRun version = run({"ioctl", "card:0", "0xC211E000", "--out-len", "2"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    // The status digits are fixed, and the two returned bytes are lowercase hex separated by a
    // space.
    EXPECT_THAT(version.out, MatchesRegex("status=0x00000000 bytes=2\n[0-9a-f][0-9a-f] [0-9a-f][0-9a-f]\n"));
    // Too short an output buffer: the driver's refusal is printed and the command fails.
    const ToolRun refused = run({"ioctl", "card:0", "0xC211E000", "--out-len", "1"});
    EXPECT_EQ(refused.exitCode, 1);
    // The regex allows only the status line: bytes=0 cut the buffer to nothing, so no hex line
    // follows. An error status of 0xC... makes the exit code 1.
    EXPECT_THAT(refused.out, MatchesRegex("status=0xC[0-9A-F]{7} bytes=0\n"));
    // A card that is not there.
    const ToolRun missing = run({"ioctl", "card:5", "0xC211E000", "--out-len", "2"});
    // card:5 is a valid name, since 5 lies in 0 to 7, so this is a failed request (1), not a wrong
    // argument (2).
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_THAT(missing.err, HasSubstr("cannot reach card:5"));
}
#endif

}  // namespace
