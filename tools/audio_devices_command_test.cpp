// `corvelmk devices` and `corvelmk alsa config` against the machine with simulated audio devices (the plugin's
// tests load what alsa config prints), and `machine start --os` refusing a version it does not know.
#include "host/audio/tests/simulated_machine.h"
#include "tools/tool_run_testing.h"

namespace cvtools {
namespace {

// Each test runs the real tool against a simulated machine that the fixture starts.
class AudioDevicesCommandTest : public cvaudio::testing::SimulatedMachine {
protected:
    // "--prefix" comes first so the tool reaches this fixture's machine; the tool runs in the
    // test's directory.
    testing::ToolRun Run(const std::vector<std::string>& args) {
        std::vector<std::string> words = {"--prefix", prefix().string()};
        words.insert(words.end(), args.begin(), args.end());
        return testing::RunTool(CORVELMK_TOOL, words, {}, dir.path());
    }
};

TEST_F(AudioDevicesCommandTest, DevicesListsEachDirectionOfEachPairWithItsFormats) {
    const testing::ToolRun listed = Run({"devices"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    // The device column is as wide as the longest name, "Corvel MK 1-2" of 13 characters, then two
    // spaces.
    EXPECT_EQ(listed.out,
              "card  device         direction  formats\n"
              "0     Corvel MK 1-2  playback   1-8 ch 8-32 bit 8000-192000 Hz\n"
              "0     Corvel MK 1-2  capture    1-8 ch 8-32 bit 8000-192000 Hz\n"
              "0     Corvel MK 3-4  playback   1-2 ch 16-24 bit 32000-96000 Hz\n"
              "0     Corvel MK 3-4  capture    1-2 ch 16-24 bit 32000-96000 Hz\n");
}

TEST_F(AudioDevicesCommandTest, AlsaConfigNamesOnePcmPerPairOfThisPrefix) {
    const testing::ToolRun config = Run({"alsa", "config"});
    EXPECT_EQ(config.exitCode, 0) << config.err;
    // The "Corvel MK " part of the name is dropped and "-" becomes "_", so "Corvel MK 3-4" of card
    // 0 is corvelmk_0_3_4.
    EXPECT_NE(config.out.find("pcm.corvelmk_0_3_4 {\n\ttype corvelmk\n\tcard 0\n\tpair \"Corvel MK 3-4\"\n\tprefix \"" +
                              prefix().string() + "\"\n"),
              std::string::npos)
        << config.out;
    // The plugin's library path closes the pcm_type block.
    EXPECT_NE(config.out.find("libasound_module_pcm_corvelmk.so\"\n}\n"), std::string::npos) << config.out;
}

TEST_F(AudioDevicesCommandTest, WithoutAMachineBothFailAndSayWhy) {
    // Once the machine is stopped, nothing serves the runtime directory's audio.sock and the
    // connection fails.
    StopMachine();
    // Both commands list devices the same way first, so each must exit 1 with the same message and
    // print nothing on stdout.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"devices"}, {"alsa", "config"}}) {
        const testing::ToolRun run = Run(args);
        EXPECT_EQ(run.exitCode, 1) << testing::Shown(args);
        EXPECT_EQ(run.err, "corvelmk: the machine is not running (nothing serves " +
                               (runtimeDir() / "audio.sock").string() + ")\n");
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(AudioDevicesCommandTest, MachineStartRefusesAnOsVersionItDoesNotPlay) {
    // The unknown --os version is an argument error (exit 2), and the message must name it.
    const testing::ToolRun run = Run({"machine", "start", "--boards", "4444:09", "--os", "6.0"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("6.0"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace cvtools
