// `corvelmk machine ...` and `corvelmk board show` as a user runs them: exit codes and output, against a
// machine daemon started from corvelmk's own folder. The daemon here hosts the tests' fake card driver (a copy
// of corvelmk sits beside it), so the commands are tested apart from the real driver; one test runs the real
// corvelmkd when it is built.
#include "host/instance_lock.h"
#include "os/registry/testing/temp_dir.h"
#include "tools/tool_run_testing.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>

#include <fstream>
#include <map>

namespace {

using cvtools::testing::ReadWholeFile;
using cvtools::testing::Shown;
using cvtools::testing::ToolRun;

class MachineCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // corvelmk starts "corvelmkd" from its own folder: give a copy of it the fake daemon as neighbour.
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::copy_file(CORVELMK_TOOL, dir / "bin/corvelmk");
        std::filesystem::create_symlink(CORVELMKD_FAKE, dir / "bin/corvelmkd");
    }

    void TearDown() override {
        // A machine a failed test left running is stopped, and made to end if it does not answer.
        run({"machine", "stop"});
        const std::filesystem::path lock = prefix() + "/run/machine.pid";
        if (!cvhost::InstanceLock::WaitUntilFree(lock, std::chrono::milliseconds(0))) {
            if (std::optional<pid_t> pid = cvhost::InstanceLock::ReadPid(lock)) {
                ::kill(*pid, SIGKILL);
            }
        }
    }

    std::string prefix() const { return (dir / "prefix").string(); }

    ToolRun run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                const std::filesystem::path& program = {}) {
        std::vector<std::string> words = {"--prefix", prefix()};
        words.insert(words.end(), args.begin(), args.end());
        return cvtools::testing::RunTool(program.empty() ? dir / "bin/corvelmk" : program, words, env, dir.path());
    }

    cvtest::TempDir dir;
};

TEST_F(MachineCommandTest, WrongArgumentsExitWithTwoAndSayWhy) {
    const std::vector<std::vector<std::string>> cases = {
        {"machine"},
        {"machine", "start"},
        {"machine", "start", "--boards", "4444:9"},
        {"machine", "start", "--boards", "4444:09,"},
        {"machine", "start", "--boards", "4444:09+melted"},
        {"machine", "status", "now"},
        {"machine", "plug"},
        {"machine", "plug", "zz"},
        {"machine", "unplug"},
        {"machine", "unplug", "8"},
        {"machine", "unplug", "x"},
        {"machine", "unplug", "1", "--how", "yank"},
        {"board"},
        {"board", "show", "1"},
        {"board", "show", "9", "regs"},
        {"board", "show", "1", "mixer"},
    };
    for (const auto& args : cases) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 2) << Shown(args) << "\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << Shown(args);
    }
    EXPECT_FALSE(std::filesystem::exists(prefix() + "/run/machine.sock")) << "nothing was started";
}

TEST_F(MachineCommandTest, CommandsWithoutAMachineSaySoAndFail) {
    const std::vector<std::vector<std::string>> cases = {
        {"machine", "status"},   {"machine", "plug", "4444:09"}, {"machine", "unplug", "0"},
        {"machine", "stop"},     {"board", "show", "0", "regs"},
    };
    for (const auto& args : cases) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 1) << Shown(args);
        EXPECT_NE(r.err.find("machine is not running"), std::string::npos) << Shown(args) << r.err;
    }
}

TEST_F(MachineCommandTest, StartStatusPlugShowUnplugStop) {
    const ToolRun started = run({"machine", "start", "--boards", "4444:09"});
    ASSERT_EQ(started.exitCode, 0) << started.err << ReadWholeFile(prefix() + "/run/machine.log");
    const std::string table = "SLOT  CARD  STAGE  MAJOR       MINOR  MESSAGE\n"
                              "0     0     3      0x00000000  1      fake: started\n";
    EXPECT_EQ(started.out, table);
    EXPECT_EQ(run({"machine", "status"}).out, table);

    const ToolRun again = run({"machine", "start", "--boards", "4448:0A"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("already running"), std::string::npos) << again.err;

    const ToolRun failed = run({"machine", "plug", "4444:07"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err, "corvelmk: slot 1: 4444:07 did not start: STATUS_UNSUCCESSFUL; fake: revision 07 refused\n");
    const ToolRun plugged = run({"machine", "plug", "4448:0a"});
    EXPECT_EQ(plugged.exitCode, 0) << plugged.err;
    EXPECT_EQ(plugged.out, "slot 1: 4448:0A started; fake: started\n");

    const ToolRun chips = run({"board", "show", "1", "chips"});
    EXPECT_EQ(chips.exitCode, 0) << chips.err;
    EXPECT_NE(chips.out.find("chip 4"), std::string::npos) << chips.out;
    const ToolRun empty = run({"board", "show", "6", "regs"});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_EQ(empty.err, "corvelmk: slot 6 holds no board\n");

    const ToolRun unplugged = run({"machine", "unplug", "1", "--how", "stop"});
    EXPECT_EQ(unplugged.exitCode, 0) << unplugged.err;
    EXPECT_EQ(unplugged.out,
              "slot 1: 4448:0A unplugged: query stop STATUS_SUCCESS, stop STATUS_SUCCESS, remove STATUS_SUCCESS\n");

    const ToolRun stopped = run({"machine", "stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("pool: 0 tagged allocations outstanding"), std::string::npos) << stopped.out;
    EXPECT_EQ(run({"machine", "status"}).exitCode, 1);

    // The prefix is free again at once.
    EXPECT_EQ(run({"machine", "start", "--boards", "4444:09"}).exitCode, 0);
}

TEST_F(MachineCommandTest, StopFailsWhenAnAllocationIsLeft) {
    ASSERT_EQ(run({"machine", "start", "--boards", "4444:09"}, {{"CORVELMK_FAKE_LEAK", "1"}}).exitCode, 0);
    const ToolRun stopped = run({"machine", "stop"});
    EXPECT_EQ(stopped.exitCode, 1);
    EXPECT_NE(stopped.err.find("pool: 1 tagged allocation outstanding"), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("Leak"), std::string::npos) << stopped.err;
}

#ifdef CORVELMKD_REAL
TEST_F(MachineCommandTest, TheRealDriverStartsABoard) {
    const std::filesystem::path tool = std::filesystem::path(CORVELMKD_REAL).parent_path() / "corvelmk";
    const ToolRun started = run({"machine", "start", "--boards", "4444:09"}, {}, tool);
    ASSERT_EQ(started.exitCode, 0) << started.err << ReadWholeFile(prefix() + "/run/machine.log");
    EXPECT_NE(started.out.find("CreateNewCardInstance: Ok."), std::string::npos) << started.out;
    const ToolRun status = run({"machine", "status"}, {}, tool);
    EXPECT_EQ(status.out, started.out);
    const ToolRun stopped = run({"machine", "stop"}, {}, tool);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
}
#endif

}  // namespace
