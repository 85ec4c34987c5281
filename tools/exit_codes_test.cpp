// One rule for the exit code of every command: 2 when the command line itself is wrong (an unknown command or
// option, a missing or extra word, a value not of the form the command takes, a name the card or the block does
// not have), 1 when it is well formed but the request failed (the machine is not running, a slot or card that is
// not there, a file that cannot be read or used, the driver's refusal), 0 when it was done.
#include "tools/card_command_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using cvtools::testing::CardCommandTest;
using cvtools::testing::Shown;
using cvtools::testing::ToolRun;
using ::testing::HasSubstr;

// One table row: a command line, the exit code the rule gives it, and a piece of what it must
// print.
struct Row {
    std::vector<std::string> args;
    int exitCode;
    std::string said;  // a part of what the command prints (stderr when it fails, stdout when it succeeds)
};

// Adds a table check to CardCommandTest, whose run, dir and startMachine the test below uses.
class ExitCodeTest : public CardCommandTest {
protected:
    // Rows run in order against the same prefix, so a row sees what earlier rows left behind. Both
    // checks are EXPECTs, so one bad row does not hide later ones.
    void CheckRows(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            const ToolRun result = run(row.args);
            EXPECT_EQ(result.exitCode, row.exitCode) << Shown(row.args) << "\n" << result.err;
            // The expected code, not the actual one, picks the stream. A row expecting 2 is
            // matched against stderr even if the command wrongly exits 0, and {"--version"}, 0,
            // "corvelmk " is matched against stdout.
            EXPECT_THAT(row.exitCode == 0 ? result.out : result.err, HasSubstr(row.said)) << Shown(row.args);
        }
    }
};

#ifdef CORVELMKD_REAL
// Built only when CORVELMKD_REAL is defined, since the rows after startMachine need a real machine
// with a card in slot 0.
TEST_F(ExitCodeTest, EveryCommandFollowsOneRule) {
    const std::string wav = (dir / "silence.wav").string();
    // 480 silent frames; the last row expects "480 frames" back from the stream play.
    cvtools::testing::WriteSilentWav(wav, 480);
    const std::string notWav = (dir / "text.wav").string();
    // A text file with a .wav name: well formed as an argument, so reading it fails with 1 and the
    // message names the file.
    std::ofstream(notWav) << "not a sound file\n";
    // Only a target path. Every row that names it is expected to fail, with 2 or 1.
    const std::string out = (dir / "out.wav").string();

    // Without a machine: the command line is judged first, then every request fails.
    CheckRows({
                  {{"machine", "status"}, 1, "machine is not running"},
                  {{"board", "show", "0", "regs"}, 1, "machine is not running"},
                  {{"cmd", "read", "0", "32"}, 1, "card 0: cannot reach \\DosDevices\\corvelmkCrd000"},
                  {{"stream", "play", "0", "Corvel MK 1-2", wav}, 1, "machine is not running"},
                  {{"board", "show", "0", "nonsense"}, 2, "board view \"nonsense\" is not regs or chips or audio"},
              });

    // ASSERT, so that a machine that did not start stops the test here instead of every row below
    // reporting 1.
    ASSERT_TRUE(startMachine());
    // The split between 2 and 1 often turns on range alone. "machine unplug 9" is outside slots 0
    // to 7 and exits 2, while "machine unplug 5" is a valid slot with no board and exits 1.
    // Likewise "card:5" is reachable as a name but not as a card. The last group expects slot 0 to
    // hold a started card, and "prefix init" to find the prefix already there ("state: existing").
    CheckRows({
                  // The command line is wrong.
                  {{"frobnicate"}, 2, "unknown command: frobnicate"},
                  {{"prefix", "init", "extra"}, 2, "The following argument was not expected: extra"},
                  {{"reg", "import"}, 2, "FILE is required"},
                  {{"reg", "export", "NotARoot\\x"}, 2, "invalid key path"},
                  {{"machine", "plug", "12:34:56"}, 2, "device \"12\" is not four hexadecimal digits"},
                  {{"machine", "unplug", ""}, 2, "SLOT is empty"},
                  {{"machine", "unplug", "0", "--how", ""}, 2, "--how is empty"},
                  {{"machine", "unplug", "9"}, 2, "slot \"9\" is not a number from 0 to 7"},
                  {{"board", "show", "", "regs"}, 2, "SLOT is empty"},
                  {{"board", "show", "0", "nonsense"}, 2, "nonsense"},
                  {{"board", "input", "0", "9", "silence"}, 2, "input pair \"9\" is not a number from 0 to 7"},
                  {{"board", "input", "0", "0", "tone:abc"}, 2, "tone frequency \"abc\""},
                  {{"board", "capture", "0", "1", out}, 2, "--seconds is required"},
                  {{"board", "clock", "0", "midi", "48000"}, 2, "clock input \"midi\" is not wordclock, aes or tdm"},
                  {{"board", "clock", "0", "aes", "0"}, 2, "clock rate \"0\" is not off or a whole number"},
                  {{"board", "clock", "0", "aes", "48000", "--ppm", "x"}, 2, "clock offset \"x\""},
                  {{"ioctl", "card:0", "notacode"}, 2, "CODE must be a 32-bit number"},
                  {{"cmd", "read", "9", "32"}, 2, "CARD must be a card number from 0 to 7"},
                  {{"mixer", "get", "0", "0", "0", "NoSuchParam", "0"}, 2, "PARAM must be a number, or the name"},
                  {{"meters", "0", "--pairs", "in9-10"}, 2, "no pair is named \"in9-10\""},
                  {{"config", "set", "0", "NoSuchField", "1"}, 2, "no configuration field is named NoSuchField"},
                  {{"stream", "play", "0", "", wav}, 2, "PAIR is empty"},
                  {{"stream", "play", "0", "Corvel MK 99-100", wav}, 2, "no pair of card 0 is named"},
                  {{"stream", "record", "0", "Corvel MK 1-2", out, "--seconds", "1", "--bits", "12"}, 2,
                   "sample width \"12\" is not 8, 16, 24 or 32"},

                  // Well formed, but the request failed.
                  {{"reg", "import", (dir / "no such.reg").string()}, 1, "cannot open"},
                  {{"reg", "import", "/dev/zero"}, 1, "is not a regular file"},
                  {{"machine", "unplug", "5"}, 1, "slot 5 holds no board"},
                  {{"board", "show", "5", "regs"}, 1, "slot 5 holds no board"},
                  {{"board", "input", "5", "0", "silence"}, 1, "slot 5 holds no board"},
                  {{"board", "capture", "5", "0", out, "--seconds", "1"}, 1, "slot 5 holds no board"},
                  {{"board", "clock", "5", "wordclock", "48000"}, 1, "slot 5 holds no board"},
                  {{"board", "input", "0", "0", "file:" + notWav}, 1, notWav},
                  {{"ioctl", "card:5", "0xC211E000", "--out-len", "2"}, 1, "cannot reach card:5"},
                  {{"cmd", "read", "5", "32"}, 1, "card 5: cannot reach"},
                  {{"mixer", "get", "5", "0", "0", "Chn_Gain", "0"}, 1, "card 5: cannot reach"},
                  {{"meters", "5"}, 1, "card 5: cannot reach"},
                  {{"config", "show", "5"}, 1, "card 5: cannot reach"},
                  {{"stream", "play", "3", "Corvel MK 1-2", wav}, 1, "card 3 is not a started card of this machine"},
                  {{"stream", "play", "0", "Corvel MK 1-2", notWav}, 1, notWav},
                  {{"stream", "play", "0", "Corvel MK 1-2", (dir / "none.wav").string()}, 1, "none.wav"},

                  // Done.
                  {{"--version"}, 0, "corvelmk "},
                  {{"prefix", "init"}, 0, "state: existing"},
                  {{"reg", "export", "HKLM\\Software"}, 0, "HKEY_LOCAL_MACHINE\\Software"},
                  {{"machine", "status"}, 0, "CreateNewCardInstance: Ok."},
                  {{"board", "show", "0", "regs"}, 0, "0x000  status"},
                  {{"board", "input", "0", "0", "silence"}, 0, "slot 0 input pair 0: silence"},
                  {{"board", "clock", "0", "wordclock", "off"}, 0, "slot 0 wordclock: off"},
                  {{"board", "show", "0", "clock"}, 0, "generator: word "},
                  {{"ioctl", "card:0", "0xC211E000", "--out-len", "2"}, 0, "status=0x00000000 bytes=2"},
                  {{"cmd", "read", "0", "32"}, 0, "result="},
                  {{"mixer", "get", "0", "0", "0", "Chn_Gain", "0"}, 0, "result=1"},
                  {{"meters", "0", "--pairs", "in1-2"}, 0, "in1-2     left "},
                  {{"config", "show", "0"}, 0, "DefaultRate = "},
                  {{"stream", "play", "0", "Corvel MK 1-2", wav}, 0, "480 frames"},
              });
}
#endif

}  // namespace
