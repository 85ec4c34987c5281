// The daemon as a process, around the tests' fake driver: started in the background with its ready word, served
// over its socket, one per prefix, stopped by request or by SIGTERM.
#include "host/control_client.h"
#include "host/daemon_launcher.h"
#include "host/instance_lock.h"
#include "host/machine_files.h"
#include "os/prefix/prefix.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace cvhost {
namespace {

// Dereferences the parse, so only lines that parse may be passed.
Request Make(const std::string& line) { return *ParseRequest(line).request; }

class DaemonTest : public ::testing::Test {
protected:
    // The prefix is opened first to learn its runtime directory, where the socket and pid file of
    // its daemon live.
    void SetUp() override {
        std::string error;
        auto prefix = cvprefix::Prefix::open(prefixPath(), error);
        ASSERT_TRUE(prefix) << error;
        runtime = prefix->runtimeDir();
    }

    // WNOHANG makes waitpid return 0 only for a daemon still running. One already reaped by
    // ExitCode gives -1 and is skipped.
    void TearDown() override {
        // A daemon a failed test left running is asked to end and reaped.
        for (pid_t pid : started) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }

    std::filesystem::path prefixPath() const { return dir / "prefix"; }

    // The tests' fake daemon gets this prefix and then the test's own arguments, and logs to one
    // file per test. Every pid started is kept for TearDown.
    LaunchResult Launch(const std::vector<std::string>& arguments) {
        LaunchOptions options;
        options.program = CORVELMKD_FAKE;
        options.arguments = {"--prefix", prefixPath().string()};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.logFile = dir / "machine.log";
        LaunchResult result = LaunchDaemon(options);
        if (result.pid > 0) {
            started.push_back(result.pid);
        }
        return result;
    }

    // An EXPECT rather than an ASSERT, so a failed call is reported and the test goes on with a
    // default reply.
    Reply Call(const std::string& line) {
        CallResult result = CallMachine(MachineSocketPath(runtime), Make(line));
        EXPECT_EQ(result.outcome, CallResult::Outcome::Answered) << line << ": " << result.error;
        return result.reply;
    }

    // The daemon's exit code once it has ended.
    static int ExitCode(pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string Log() const {
        std::ifstream in(dir / "machine.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    cvtest::TempDir dir;
    std::filesystem::path runtime;
    std::vector<pid_t> started;
};

TEST_F(DaemonTest, StartsReadyServesAndStopsInOrder) {
    const LaunchResult launched = Launch({"--boards", "4444:09,4444:07"});
    ASSERT_EQ(launched.outcome, LaunchResult::Outcome::Ready) << launched.message << "\n" << Log();
    // Once ready, the pid file holds the launched daemon's pid.
    EXPECT_EQ(InstanceLock::ReadPid(MachinePidPath(runtime)), launched.pid);

    // Both starts finished before "ready": the reports are there at once.
    Reply status = Call("status");
    EXPECT_EQ(status.kind, ReplyKind::Ok);
    EXPECT_EQ(status.body,
              "SLOT  CARD  STAGE  MAJOR       MINOR  MESSAGE\n"
              "0     0     3      0x00000000  1      fake: started\n"
              "1     1     3      0xC0000001  -38    fake: revision 07 refused\n");

    Reply plugged = Call("plug 4448:0A");
    EXPECT_EQ(plugged, (Reply{ReplyKind::Ok, "slot 1: 4448:0A started; fake: started\n"}));
    Reply registers = Call("board 1 regs");
    EXPECT_EQ(registers.kind, ReplyKind::Ok);
    EXPECT_NE(registers.body.find("status"), std::string::npos);
    EXPECT_EQ(Call("unplug 5"), (Reply{ReplyKind::Failed, "slot 5 holds no board\n"}));
    EXPECT_EQ(Call("unplug 1 surprise").kind, ReplyKind::Ok);

    // Stop answers with what the orderly shutdown did: the removal of each board and the pool's
    // count of tagged allocations left.
    Reply stopped = Call("stop");
    EXPECT_EQ(stopped.kind, ReplyKind::Ok) << stopped.body;
    EXPECT_NE(stopped.body.find("slot 0: 4444:09 removed: remove STATUS_SUCCESS\n"), std::string::npos)
        << stopped.body;
    EXPECT_NE(stopped.body.find("pool: 0 tagged allocations outstanding\n"), std::string::npos) << stopped.body;
    EXPECT_EQ(ExitCode(launched.pid), 0) << Log();
    EXPECT_FALSE(std::filesystem::exists(MachineSocketPath(runtime)));
    // With a zero wait, this passes only if the instance lock is already free when the daemon has
    // exited.
    EXPECT_TRUE(InstanceLock::WaitUntilFree(MachinePidPath(runtime), std::chrono::milliseconds(0)));
    EXPECT_EQ(CallMachine(MachineSocketPath(runtime), Make("status")).outcome, CallResult::Outcome::NotRunning);
}

// The second launch must fail before it boots the prefix or takes the socket.
TEST_F(DaemonTest, ASecondDaemonOnThePrefixIsRefusedAndTouchesNothing) {
    const LaunchResult first = Launch({"--boards", "4444:09"});
    ASSERT_EQ(first.outcome, LaunchResult::Outcome::Ready) << first.message;
    const std::string before = Call("status").body;

    const LaunchResult second = Launch({"--boards", "4448:0A"});
    EXPECT_EQ(second.outcome, LaunchResult::Outcome::Failed);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.message,
              "the machine of this prefix is already running (pid " + std::to_string(first.pid) + ")");

    // No second boot (the first machine's volatile reports stay) and the socket is still the first's.
    EXPECT_EQ(Call("status").body, before);
    EXPECT_EQ(Call("stop").kind, ReplyKind::Ok);
    EXPECT_EQ(ExitCode(first.pid), 0);
}

// Argument errors exit with 2, unlike the 1 of a refused second instance, and are caught before
// the socket is made.
TEST_F(DaemonTest, WrongArgumentsExitWithTwoAndSayWhy) {
    const LaunchResult badBoard = Launch({"--boards", "4444:09,4444:9"});
    EXPECT_EQ(badBoard.outcome, LaunchResult::Outcome::Failed);
    EXPECT_EQ(badBoard.exitCode, 2);
    EXPECT_NE(badBoard.message.find("revision \"9\""), std::string::npos) << badBoard.message;

    const LaunchResult noBoards = Launch({});
    EXPECT_EQ(noBoards.outcome, LaunchResult::Outcome::Failed);
    EXPECT_EQ(noBoards.exitCode, 2);
    EXPECT_NE(Log().find("--boards"), std::string::npos) << "the parser's message is in the log";
    EXPECT_FALSE(std::filesystem::exists(MachineSocketPath(runtime)));
}

TEST_F(DaemonTest, ADaemonThatNeverAnswersIsGivenUpOnAndEnded) {
    // A program that keeps the ready pipe open and says nothing.
    LaunchOptions options;
    // exec makes sleep take the shell's pid, so the launcher's SIGTERM reaches the process it
    // waits for.
    options.program = "/bin/sh";
    options.arguments = {"-c", "exec sleep 60"};
    options.logFile = dir / "machine.log";
    // After 50 ms without a ready word, the launcher must give up, end the program with SIGTERM
    // and report TimedOut.
    options.readyTimeout = std::chrono::milliseconds(50);
    const LaunchResult result = LaunchDaemon(options);
    ASSERT_GT(result.pid, 0);
    EXPECT_EQ(result.outcome, LaunchResult::Outcome::TimedOut);
    EXPECT_NE(result.message.find("did not become ready"), std::string::npos) << result.message;
    int status = 0;
    ASSERT_EQ(::waitpid(result.pid, &status, 0), result.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    // A program that cannot be run fails at once rather than timing out.
    options.program = dir / "no-such-daemon";
    const LaunchResult missing = LaunchDaemon(options);
    EXPECT_EQ(missing.outcome, LaunchResult::Outcome::Failed);
    EXPECT_EQ(missing.message, "cannot run " + options.program.string());
}

// Each Prefix::open reads the boot count from the files as they are. A ready daemon has already
// added one.
TEST_F(DaemonTest, EachStartIsANewBootOfThePrefix) {
    std::string error;
    std::uint64_t before = 0, after = 0;
    ASSERT_EQ(cvprefix::Prefix::open(prefixPath(), error)->bootCount(before), cvreg::Status::Ok);
    const LaunchResult launched = Launch({"--boards", "4444:09"});
    ASSERT_EQ(launched.outcome, LaunchResult::Outcome::Ready) << launched.message;
    ASSERT_EQ(cvprefix::Prefix::open(prefixPath(), error)->bootCount(after), cvreg::Status::Ok);
    EXPECT_EQ(after, before + 1);
    EXPECT_EQ(Call("stop").kind, ReplyKind::Ok);
    EXPECT_EQ(ExitCode(launched.pid), 0);
}

// SIGTERM must take the same orderly path as a stop request. Its steps land in the log, since
// there is no reply to carry them.
TEST_F(DaemonTest, SigtermStopsTheMachineInOrder) {
    const LaunchResult launched = Launch({"--boards", "4444:09"});
    ASSERT_EQ(launched.outcome, LaunchResult::Outcome::Ready) << launched.message;
    ASSERT_EQ(::kill(launched.pid, SIGTERM), 0);
    EXPECT_EQ(ExitCode(launched.pid), 0) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("stop signal"), std::string::npos) << log;
    EXPECT_NE(log.find("slot 0: 4444:09 removed: remove STATUS_SUCCESS"), std::string::npos) << log;
    EXPECT_NE(log.find("pool: 0 tagged allocations outstanding"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(MachineSocketPath(runtime)));
}

}  // namespace
}  // namespace cvhost
