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
#include <regex>

namespace {

using cvtools::testing::ReadWholeFile;
using cvtools::testing::Shown;
using cvtools::testing::ToolRun;

// Each test gets a fresh temporary folder with its own bin folder and prefix, so machines, sockets
// and logs of different tests never meet; TearDown ends whatever machine a test left behind.
class MachineCommandTest : public ::testing::Test {
protected:
    // machineStart launches "corvelmkd" through ProgramBesideSelf, so the tool is copied into
    // dir/bin and the daemon it finds there is whatever sits beside that copy.
    void SetUp() override {
        // corvelmk starts "corvelmkd" from its own folder: give a copy of it the fake daemon as neighbour.
        std::filesystem::create_directories(dir / "bin");
        // copy_file fails on an existing target; the TempDir of each fixture is new, so dir/bin is
        // always empty here.
        std::filesystem::copy_file(CORVELMK_TOOL, dir / "bin/corvelmk");
        // The fake daemon hosts the tests' fake card driver, so every test that uses the default
        // program never touches the real driver.
        std::filesystem::create_symlink(CORVELMKD_FAKE, dir / "bin/corvelmkd");
    }

    // The stop's own result is ignored: after a test that already stopped its machine it fails
    // with "machine is not running", which is expected here.
    void TearDown() override {
        // A machine a failed test left running is stopped, and made to end if it does not answer.
        run({"machine", "stop"});
        const std::filesystem::path lock = prefix() + "/run/machine.pid";
        // machineStop already waits up to kStopGrace for the lock, so a lock still held at this
        // zero-length check belongs to a machine the stop could not end, and only that one is
        // killed.
        if (!cvhost::InstanceLock::WaitUntilFree(lock, std::chrono::milliseconds(0))) {
            if (std::optional<pid_t> pid = cvhost::InstanceLock::ReadPid(lock)) {
                ::kill(*pid, SIGKILL);
            }
        }
    }

    // The machine's runtime files (machine.sock, machine.pid, machine.log) are found under
    // prefix()/run.
    std::string prefix() const { return (dir / "prefix").string(); }

    // Every command is run as `corvelmk --prefix <prefix()> ARGS`, with the test's folder as
    // working folder; `program` swaps in another corvelmk, as the real-driver tests do.
    ToolRun run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                const std::filesystem::path& program = {}) {
        std::vector<std::string> words = {"--prefix", prefix()};
        words.insert(words.end(), args.begin(), args.end());
        return cvtools::testing::RunTool(program.empty() ? dir / "bin/corvelmk" : program, words, env, dir.path());
    }

    // The working folder of every run is this folder, so relative paths the tests give resolve
    // inside it.
    cvtest::TempDir dir;
};

// Every malformed command line exits with 2, and its message names the bad argument.
TEST_F(MachineCommandTest, WrongArgumentsExitWithTwoAndSayWhy) {
    // `said` is matched as a substring, so it can leave out the "corvelmk: " prefix and cut a long
    // message short, as the capture-length cases do.
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"machine"}, "A subcommand is required"},
        {{"machine", "start"}, "--boards is required"},
        {{"machine", "start", "--boards", "4444:9"}, "board description \"4444:9\": revision \"9\" is not two"},
        {{"machine", "start", "--boards", "4444:09,"}, "board description \"\": is empty"},
        {{"machine", "start", "--boards", "4444:09+melted"},
         "board description \"4444:09+melted\": unknown fault \"melted\""},
        {{"machine", "status", "now"}, "The following argument was not expected: now"},
        {{"machine", "plug"}, "BOARD is required"},
        {{"machine", "plug", "zz"}, "board description \"zz\": has no ':' between device and revision"},
        {{"machine", "unplug"}, "SLOT is required"},
        {{"machine", "unplug", "8"}, "slot \"8\" is not a number from 0 to 7"},
        {{"machine", "unplug", "x"}, "slot \"x\" is not a number from 0 to 7"},
        {{"machine", "unplug", "1", "--how", "yank"}, "unplug kind \"yank\" is not remove, stop or surprise"},
        {{"board"}, "A subcommand is required"},
        {{"board", "show", "1"}, "VIEW is required"},
        {{"board", "show", "9", "regs"}, "slot \"9\" is not a number from 0 to 7"},
        {{"board", "show", "1", "levels"},
         "board view \"levels\" is not regs or chips or audio or clock or mixer"},
        {{"board", "input", "0", "0"}, "SOURCE is required"},
        {{"board", "input", "0", "8", "silence"}, "input pair \"8\" is not a number from 0 to 7"},
        {{"board", "input", "8", "0", "silence"}, "slot \"8\" is not a number from 0 to 7"},
        {{"board", "input", "0", "0", "noise"}, "\"noise\": an input source is silence, tone:HZ, file:PATH.wav"},
        {{"board", "input", "0", "0", "tone:0"}, "tone frequency \"0\" is not a number of Hz from 1 to 96000"},
        {{"board", "input", "0", "0", "cable:8"}, "cable output \"8\" is not a number from 0 to 7"},
        {{"board", "input", "0", "0", "file:"}, "file path is empty"},
        {{"board", "capture", "0", "0", "out.wav"}, "--seconds is required"},
        {{"board", "capture", "0", "0", "out.wav", "--seconds", "0"},
         "capture length \"0\" is not a number of seconds above 0 and up"},
        {{"board", "capture", "0", "0", "out.wav", "--seconds", "x"},
         "capture length \"x\" is not a number of seconds above 0 and up"},
        {{"board", "capture", "0", "0", "out.wav", "--seconds", "3601"},
         "capture length \"3601\" is not a number of seconds above 0 and"},
        {{"board", "capture", "0", "8", "out.wav", "--seconds", "1"}, "output \"8\" is not a number from 0 to 7"},
        {{"board", "capture", "9", "0", "out.wav", "--seconds", "1"}, "slot \"9\" is not a number from 0 to 7"},
        {{"board", "capture", "0", "0", "", "--seconds", "1"}, "the capture file name is empty"},
        {{"board", "clock", "0", "spdif", "48000"}, "clock input \"spdif\" is not wordclock, aes or tdm"},
        {{"board", "clock", "0", "aes", "0"}, "clock rate \"0\" is not off or a whole number of hertz from 1 to 1000000"},
        {{"board", "clock", "0", "aes", "1000001"}, "clock rate \"1000001\" is not off or a whole number"},
        {{"board", "clock", "0", "aes", "48k"}, "clock rate \"48k\" is not off or a whole number"},
        {{"board", "clock", "0", "aes", "-48000"}, "clock rate \"-48000\" is not off"},
        {{"board", "clock", "0", "tdm", "48000", "--ppm", "1001"},
         "clock offset \"1001\" is not a whole number of ppm from -1000 to 1000"},
        {{"board", "clock", "0", "tdm", "48000", "--ppm", "1.5"}, "clock offset \"1.5\" is not a whole number"},
        {{"board", "clock", "0", "wordclock", "off", "--ppm", "20"},
         "wordclock: a line that carries nothing has no offset"},
        {{"board", "clock", "9", "aes", "48000"}, "slot \"9\" is not a number from 0 to 7"},
        {{"board", "clock", "0", "aes"}, "RATE is required"},
    };
    // The cases run in order against one prefix where no machine is ever started.
    for (const auto& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.exitCode, 2) << Shown(c.args) << "\n" << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << Shown(c.args) << "\n" << r.err;
    }
    // No argument error reaches LaunchDaemon: machineStart parses --boards before it touches the
    // prefix, so no control socket appears.
    EXPECT_FALSE(std::filesystem::exists(prefix() + "/run/machine.sock")) << "nothing was started";
}

// With no machine in the prefix, every command that needs one exits 1 and says so.
TEST_F(MachineCommandTest, CommandsWithoutAMachineSaySoAndFail) {
    const std::vector<std::vector<std::string>> cases = {
        {"machine", "status"},   {"machine", "plug", "4444:09"}, {"machine", "unplug", "0"},
        {"machine", "stop"},     {"board", "show", "0", "regs"},
        {"board", "input", "0", "0", "tone:440"},
        {"board", "capture", "0", "0", "out.wav", "--seconds", "1"},
        {"board", "clock", "0", "aes", "48000", "--ppm", "-20"},
    };
    // For "machine stop" this goes through machineStop: the lock is free, so RunningWithoutSocket
    // is false, the call finds no machine, and the lock is still free, so it fails rather than
    // sending a signal.
    for (const auto& args : cases) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 1) << Shown(args);
        EXPECT_NE(r.err.find("machine is not running"), std::string::npos) << Shown(args) << r.err;
    }
}

// One machine's whole life, checked exactly against the fake driver's fixed reports.
TEST_F(MachineCommandTest, StartStatusPlugShowUnplugStop) {
    const ToolRun started = run({"machine", "start", "--boards", "4444:09"});
    ASSERT_EQ(started.exitCode, 0) << started.err << ReadWholeFile(prefix() + "/run/machine.log");
    // Both start and status print the answer to an empty Request, which is why the two outputs are
    // compared to one table.
    const std::string table = "SLOT  CARD  STAGE  MAJOR       MINOR  MESSAGE\n"
                              "0     0     3      0x00000000  1      fake: started\n";
    EXPECT_EQ(started.out, table);
    EXPECT_EQ(run({"machine", "status"}).out, table);

    // The socket of the first machine still exists, so this is not the "control socket is gone"
    // case; the refusal comes from the launch, and its exit code is 1.
    const ToolRun again = run({"machine", "start", "--boards", "4448:0A"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("already running"), std::string::npos) << again.err;

    // The fake driver refuses revision 07; the plug takes the next free slot, 1, and the refusal
    // comes back as a failure with exit code 1.
    const ToolRun failed = run({"machine", "plug", "4444:07"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err, "corvelmk: slot 1: 4444:07 did not start: STATUS_UNSUCCESSFUL; fake: revision 07 refused\n");
    // The revision is given in lower case and reported in upper case, "0A".
    const ToolRun plugged = run({"machine", "plug", "4448:0a"});
    EXPECT_EQ(plugged.exitCode, 0) << plugged.err;
    EXPECT_EQ(plugged.out, "slot 1: 4448:0A started; fake: started\n");

    // The board plugged in at 700 sits in slot 1, the slot the refused plug had named.
    const ToolRun chips = run({"board", "show", "1", "chips"});
    EXPECT_EQ(chips.exitCode, 0) << chips.err;
    EXPECT_NE(chips.out.find("chip 4"), std::string::npos) << chips.out;
    // The fake driver leaves the mixer as it powers up.
    const ToolRun mixer = run({"board", "show", "1", "mixer"});
    EXPECT_EQ(mixer.exitCode, 0) << mixer.err;
    EXPECT_EQ(mixer.out, "index 0, latched coefficient 0x0000, route words written 0\n"
                         "no entry in use: every output plays silence\n"
                         "level words: all 0\n"
                         "clip flags (0x84): input 0 clear, input 1 clear\n");
    // Slot 6 was never filled; a view of an empty slot is a failure (1), not an argument error
    // (2), since 6 is in range.
    const ToolRun empty = run({"board", "show", "6", "regs"});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_EQ(empty.err, "corvelmk: slot 6 holds no board\n");

    // "--how stop" has the unplug go through query stop and stop before remove, and each step's
    // status is reported.
    const ToolRun unplugged = run({"machine", "unplug", "1", "--how", "stop"});
    EXPECT_EQ(unplugged.exitCode, 0) << unplugged.err;
    EXPECT_EQ(unplugged.out,
              "slot 1: 4448:0A unplugged: query stop STATUS_SUCCESS, stop STATUS_SUCCESS, remove STATUS_SUCCESS\n");

    // machineStop returns only once the lock is free, so the status that follows finds no machine
    // and fails.
    const ToolRun stopped = run({"machine", "stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("pool: 0 tagged allocations outstanding"), std::string::npos) << stopped.out;
    EXPECT_EQ(run({"machine", "status"}).exitCode, 1);

    // The prefix is free again at once.
    EXPECT_EQ(run({"machine", "start", "--boards", "4444:09"}).exitCode, 0);
}

// The input test needs one board, in slot 0.
TEST_F(MachineCommandTest, BoardInputSetsASourceAndBoardCaptureRunsWithoutARing) {
    ASSERT_EQ(run({"machine", "start", "--boards", "4444:09"}).exitCode, 0);
    const ToolRun tone = run({"board", "input", "0", "3", "tone:440"});
    EXPECT_EQ(tone.exitCode, 0) << tone.err;
    EXPECT_EQ(tone.out, "slot 0 input pair 3: tone:440\n");
    const ToolRun audio = run({"board", "show", "0", "audio"});
    EXPECT_EQ(audio.exitCode, 0) << audio.err;
    EXPECT_NE(audio.out.find("input 3: tone:440\n"), std::string::npos) << audio.out;

    // A relative file is the user's: resolved against the command's folder before the machine sees it.
    const ToolRun missing = run({"board", "input", "0", "2", "file:no such.wav"});
    // The relative "no such.wav" is made absolute against the command's working folder, so the
    // machine's error names a path starting with "/".
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("cannot read /"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("/no such.wav"), std::string::npos) << missing.err;
    // An input source for an empty slot fails the same way as a view of one.
    EXPECT_EQ(run({"board", "input", "5", "0", "silence"}).err, "corvelmk: slot 5 holds no board\n");

    // The fake driver runs its engine without a ring; the card's clock runs anyway and the capture takes the
    // outputs' silence at it.
    const ToolRun capture = run({"board", "capture", "0", "1", (dir / "out.wav").string(), "--seconds", "0.1"});
    // --seconds takes fractions: 0.1 s at 44100 Hz gives 4410 frames.
    EXPECT_EQ(capture.exitCode, 0) << capture.err;
    EXPECT_EQ(capture.out, (dir / "out.wav").string() + ": 4410 frames at 44100 Hz\n");
}

// Two boards, so the test can show that a line set on slot 0 leaves slot 1's lines alone.
TEST_F(MachineCommandTest, BoardClockSetsALineAndBoardShowClockShowsIt) {
    ASSERT_EQ(run({"machine", "start", "--boards", "4444:09,4448:0A"}).exitCode, 0);
    // A negative ppm offset is accepted; the range is -1000 to 1000.
    const ToolRun aes = run({"board", "clock", "0", "aes", "48000", "--ppm", "-20"});
    EXPECT_EQ(aes.exitCode, 0) << aes.err;
    EXPECT_EQ(aes.out, "slot 0 aes: 48000 Hz -20 ppm\n");
    // The tdm line is shared by every board, so setting it through slot 1 also shows up on slot 0.
    const ToolRun tdm = run({"board", "clock", "1", "tdm", "96000"});
    EXPECT_EQ(tdm.exitCode, 0) << tdm.err;
    EXPECT_EQ(tdm.out, "slot 1 tdm: 96000 Hz (the TDM bus of every board of the machine)\n");

    const ToolRun shown = run({"board", "show", "0", "clock"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find("sample clock: 44099.987 Hz from the internal generator\n"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("aes: 48000 Hz -20 ppm\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("tdm: 96000 Hz (the machine's TDM bus)\n"), std::string::npos) << shown.out;
    // Slot 1's aes line was never set, so it still reads "off".
    EXPECT_NE(run({"board", "show", "1", "clock"}).out.find("aes: off\n"), std::string::npos);

    // A request that fails changes nothing.
    const ToolRun empty = run({"board", "clock", "5", "aes", "44100"});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_EQ(empty.err, "corvelmk: slot 5 holds no board\n");
    // A rate above 1000000 is an argument error (exit 2), and it leaves the setting made at 757 in
    // place, as the next line checks.
    const ToolRun bad = run({"board", "clock", "0", "aes", "2000000"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(run({"board", "show", "0", "clock"}).out.find("aes: 48000 Hz -20 ppm\n"), std::string::npos);
}

// CORVELMK_FAKE_LEAK=1 in the start's environment reaches the fake daemon, whose driver then
// leaves one tagged allocation behind.
TEST_F(MachineCommandTest, StopFailsWhenAnAllocationIsLeft) {
    ASSERT_EQ(run({"machine", "start", "--boards", "4444:09"}, {{"CORVELMK_FAKE_LEAK", "1"}}).exitCode, 0);
    // The machine still ends, but its reply is not Ok, so machineStop prints the report to stderr
    // and exits 1.
    const ToolRun stopped = run({"machine", "stop"});
    EXPECT_EQ(stopped.exitCode, 1);
    EXPECT_NE(stopped.err.find("pool: 1 tagged allocation outstanding"), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("Leak"), std::string::npos) << stopped.err;
}

#ifdef CORVELMKD_REAL
// This test and the two after it are built only when the real daemon is, and they run the corvelmk
// beside it rather than the fixture's copy.
TEST_F(MachineCommandTest, TheRealDriverStartsABoard) {
    const std::filesystem::path tool = std::filesystem::path(CORVELMKD_REAL).parent_path() / "corvelmk";
    const ToolRun started = run({"machine", "start", "--boards", "4444:09"}, {}, tool);
    ASSERT_EQ(started.exitCode, 0) << started.err << ReadWholeFile(prefix() + "/run/machine.log");
    EXPECT_NE(started.out.find("CreateNewCardInstance: Ok."), std::string::npos) << started.out;
    const ToolRun status = run({"machine", "status"}, {}, tool);
    // Start prints the same status request that status sends, so with nothing changed in between
    // the two outputs match.
    EXPECT_EQ(status.out, started.out);
    const ToolRun stopped = run({"machine", "stop"}, {}, tool);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
}

// The version given at start is what the kernel tells the driver, which picks its wave descriptors by it.
TEST_F(MachineCommandTest, TheRealMachinePlaysTheOsVersionItWasStartedWith) {
    const std::filesystem::path tool = std::filesystem::path(CORVELMKD_REAL).parent_path() / "corvelmk";
    const struct {
        std::vector<std::string> os;
        const char* reported;
    } cases[] = {
        {{}, "the kernel reports Windows 6.1 build 7601"},
        {{"--os", "5.1"}, "the kernel reports Windows 5.1 build 2600"},
        {{"--os", "6.1"}, "the kernel reports Windows 6.1 build 7601"},
    };
    // Each case starts and stops its own machine in the same prefix, one after the other.
    for (const auto& c : cases) {
        // With no --os the default, 6.1, is used, which the first case checks.
        std::vector<std::string> words = {"machine", "start", "--boards", "4444:09"};
        words.insert(words.end(), c.os.begin(), c.os.end());
        const ToolRun started = run(words, {}, tool);
        ASSERT_EQ(started.exitCode, 0) << started.err;
        EXPECT_NE(started.out.find("CreateNewCardInstance: Ok."), std::string::npos) << started.out;
        ASSERT_EQ(run({"machine", "stop"}, {}, tool).exitCode, 0);
        // The log keeps earlier starts: this start's line is the last one.
        const std::string log = ReadWholeFile(prefix() + "/run/machine.log");
        // machine.log is appended to across starts, so the last "the kernel reports" line belongs
        // to the machine of this case.
        const std::size_t last = log.rfind("the kernel reports");
        ASSERT_NE(last, std::string::npos) << log;
        EXPECT_EQ(log.substr(last, log.find('\n', last) - last), c.reported);
    }
}

TEST_F(MachineCommandTest, TheRealDriversBoardIsCapturedForExactlyTheSecondsAsked) {
    const std::filesystem::path tool = std::filesystem::path(CORVELMKD_REAL).parent_path() / "corvelmk";
    const ToolRun started = run({"machine", "start", "--boards", "4444:09"}, {}, tool);
    ASSERT_EQ(started.exitCode, 0) << started.err << ReadWholeFile(prefix() + "/run/machine.log");
    // The blank in the file name checks that a word holding a blank reaches the machine as one
    // word.
    const std::string file = (dir / "out 0.wav").string();
    const ToolRun capture = run({"board", "capture", "0", "0", file, "--seconds", "0.1"}, {}, tool);
    ASSERT_EQ(capture.exitCode, 0) << capture.err;
    // The card runs at its internal clock's rate; 0.1 s of it, rounded to whole frames.
    std::smatch found;
    ASSERT_TRUE(std::regex_match(capture.out, found, std::regex("(.*): ([0-9]+) frames at ([0-9]+) Hz\n")))
        << capture.out;
    EXPECT_EQ(found[1].str(), file);
    // Frames are rate/10 rounded to nearest: at 44100 Hz, (44100+5)/10 = 4410; at 48000 Hz,
    // (48000+5)/10 = 4800.
    EXPECT_EQ(std::stoul(found[2].str()), (std::stoul(found[3].str()) + 5) / 10);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(run({"machine", "stop"}, {}, tool).exitCode, 0);
}
#endif

}  // namespace
