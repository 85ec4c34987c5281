/*
 * Checks input sources at both levels. The text tests parse every kind, print it, parse it again,
 * and compare the exact refusal messages for bad text. The file tests write WAV files with
 * libsndfile, set them on an AudioRig's board, and read back the record channels to check that
 * samples arrive at 24 bits, exact to the bit, followed by silence. Other tests check that a file
 * that cannot be taken leaves the previous source in place, and that library failures are reported
 * in the program's own words.
 */
#include "board/audio_test_rig.h"
#include "board/input_signal.h"
#include "board/input_source.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>
#include <limits>
#include <vector>

namespace cvboard {
namespace {

// Each case checks both the canonical text and that a second parse gives a spec equal to the
// first.
TEST(InputSourceText, ReadsEveryKindAndWritesItBack) {
    struct Case {
        const char* text;
        InputKind kind;
        const char* canonical;
    };
    const Case cases[] = {
        {"silence", InputKind::Silence, "silence"},
        {"tone:440", InputKind::Tone, "tone:440"},
        {"tone:997.5", InputKind::Tone, "tone:997.5"},
        {"tone:1", InputKind::Tone, "tone:1"},
        {"tone:96000", InputKind::Tone, "tone:96000"},
        {"file:/tmp/a b/ü.wav", InputKind::File, "file:/tmp/a b/ü.wav"},
        {"cable:0", InputKind::Cable, "cable:0"},
        {"cable:7", InputKind::Cable, "cable:7"},
    };
    for (const Case& c : cases) {
        const ParsedInputSource parsed = InputSourceSpec::Parse(c.text);
        ASSERT_TRUE(parsed.source) << c.text << ": " << parsed.error;
        EXPECT_EQ(parsed.source->kind, c.kind) << c.text;
        EXPECT_EQ(parsed.source->ToString(), c.canonical);
        // Round trip: parsing the printed text must compare equal under the defaulted operator==.
        EXPECT_EQ(InputSourceSpec::Parse(parsed.source->ToString()).source, parsed.source) << c.text;
    }
}

TEST(InputSourceText, RefusesWhatIsNotASourceAndSaysWhy) {
    // The exact tail that every unknown-kind refusal ends with.
    constexpr const char* kKinds = ": an input source is silence, tone:HZ, file:PATH.wav or cable:OUTPUT";
    const struct {
        std::string text;
        std::string said;
    } cases[] = {
        {"", std::string("\"\"") + kKinds},
        {"noise", std::string("\"noise\"") + kKinds},
        {"silence:1", std::string("\"silence:1\"") + kKinds},
        {"Cable:1", std::string("\"Cable:1\"") + kKinds},
        {"tone:", "tone frequency \"\" is not a number of Hz from 1 to 96000"},
        {"tone:0", "tone frequency \"0\" is not a number of Hz from 1 to 96000"},
        {"tone:-5", "tone frequency \"-5\" is not a number of Hz from 1 to 96000"},
        {"tone:96001", "tone frequency \"96001\" is not a number of Hz from 1 to 96000"},
        {"tone:1e3", "tone frequency \"1e3\" is not a number of Hz from 1 to 96000"},
        {"tone:440Hz", "tone frequency \"440Hz\" is not a number of Hz from 1 to 96000"},
        {"tone:nan", "tone frequency \"nan\" is not a number of Hz from 1 to 96000"},
        {"file:", "file path is empty"},
        {"file:rel.wav", "file path \"rel.wav\" is not absolute"},
        {"cable:", "cable output \"\" is not a number from 0 to 7"},
        {"cable:8", "cable output \"8\" is not a number from 0 to 7"},
        {"cable:-1", "cable output \"-1\" is not a number from 0 to 7"},
        {"cable:01", "cable output \"01\" is not a number from 0 to 7"},
        {"cable:x", "cable output \"x\" is not a number from 0 to 7"},
    };
    // Each case must fail and give its message word for word.
    for (const auto& c : cases) {
        const ParsedInputSource parsed = InputSourceSpec::Parse(c.text);
        EXPECT_FALSE(parsed.source) << "\"" << c.text << "\"";
        EXPECT_EQ(parsed.error, c.said) << "\"" << c.text << "\"";
    }
}

// Writes `frames` x `channels` samples (given in the file's own integer scale, or as floats) with libsndfile.
void WriteFile(const std::filesystem::path& path, int format, int channels, const std::vector<int>& ints,
               const std::vector<double>& floats = {}) {
    // The rate is never checked by the file tests, since a file plays at the card's rate whatever
    // its header says.
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    if (floats.empty()) {
        std::vector<int> scaled;
        const int subtype = format & SF_FORMAT_SUBMASK;
        // sf_write_int takes samples at full 32-bit scale, so each value is moved to the top:
        // 16-bit by 16, 24-bit by 8, 32-bit not at all, and 8-bit by 24.
        const int shift = subtype == SF_FORMAT_PCM_16 ? 16 : subtype == SF_FORMAT_PCM_24 ? 8
                          : subtype == SF_FORMAT_PCM_32 ? 0 : 24;
        // The shift goes through unsigned so that negative values can be shifted left without
        // signed overflow.
        for (int v : ints) scaled.push_back(static_cast<int>(static_cast<unsigned>(v) << shift));
        sf_write_int(file, scaled.data(), static_cast<sf_count_t>(scaled.size()));
    } else {
        sf_write_double(file, floats.data(), static_cast<sf_count_t>(floats.size()));
    }
    sf_close(file);
}

// The 16-bit case 32767 arrives as 32767 << 8 = 8388352; the 32-bit 0x800000FF keeps its top 24
// bits, -8388608, and loses its low byte; 0x1FF gives 1; -1 stays -1 because the shift is
// arithmetic.
TEST(InputFile, ARecordPairReceivesTheFileBitExactAt24BitsThenSilence) {
    struct Case {
        const char* name;
        int format;
        int channels;
        std::vector<int> ints;       // in the file's scale
        std::vector<double> floats;  // or these
        std::vector<StereoFrame> expected;
    };
    // In the float case 1.0 / 8388608 rounds to exactly 1, and the clipped 1.5 and -2.0 meet the
    // limits 8388607 and -8388608.
    const std::vector<Case> cases = {
        {"24-bit stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2,
         {8388607, -8388608, 1, -1, 0x123456, -0x654321}, {},
         {{8388607, -8388608}, {1, -1}, {0x123456, -0x654321}}},
        {"16-bit stereo, shifted up exactly", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2,
         {32767, -32768, 1, -1}, {}, {{32767 << 8, -32768 * 256}, {256, -256}}},
        {"8-bit mono on both channels", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, {127, -128, 3}, {},
         {{127 << 16, 127 << 16}, {-128 * 65536, -128 * 65536}, {3 << 16, 3 << 16}}},
        {"32-bit: the top 24 bits", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2,
         {0x7FFFFFFF, static_cast<int>(0x800000FFu), 0x000001FF, -1}, {},
         {{8388607, -8388608}, {1, -1}}},
        {"float: scaled, rounded and clipped", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, {},
         {0.5, -0.5, 1.5, -2.0, 1.0 / 8388608, 0.0},
         {{4194304, -4194304}, {8388607, -8388608}, {1, 0}}},
        {"float: a sample that is not a number is silence, infinities clip", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, {},
         {std::numeric_limits<double>::quiet_NaN(), 0.25, std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()},
         {{0, 2097152}, {8388607, -8388608}}},
        {"four channels: the first two", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 4, {1, 2, 3, 4, 5, 6, 7, 8}, {},
         {{1, 2}, {5, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cvtest::TempDir dir;
        const std::filesystem::path path = dir / "input.wav";
        WriteFile(path, c.format, c.channels, c.ints, c.floats);

        // The rig's card runs 16 frames per half, as the indexing half * 16 + f below assumes.
        testing::AudioRig rig(2);
        rig.Start(0, 0x3 << 12);  // input pair 6 is record channels 12 and 13
        // A file plays from the moment it is set, engine or not: here the next half begins with it.
        std::string error;
        // Setting the source reads the whole file at this point, so a failure shows up here, not
        // later during playback.
        ASSERT_TRUE(rig.board.SetInputSource(6, *InputSourceSpec::Parse("file:" + path.string()).source, error))
            << error;
        EXPECT_EQ(rig.board.InputSource(6).path, path.string());
        std::vector<StereoFrame> got;
        rig.onBlock = [&](std::uint32_t half) {
            for (std::uint32_t f = 0; f < 16; ++f) {
                const std::uint32_t left = rig.RecordWord(12, half * 16 + f);
                const std::uint32_t right = rig.RecordWord(13, half * 16 + f);
                // Each record word must carry its sample in the low 24 bits with the top byte
                // clear, negative samples included.
                EXPECT_EQ((left | right) & 0xFF000000u, 0u);
                got.push_back({SampleFromWord(left), SampleFromWord(right)});
            }
        };
        // Two halves give 32 frames, more than any case's file holds, so the silence after the end
        // is checked too.
        rig.RunHalves(2);
        ASSERT_EQ(got.size(), 32u);
        std::vector<StereoFrame> expected = c.expected;
        // Zero frames pad the expected list to 32.
        expected.resize(32);  // the file plays once, then the input is silent
        EXPECT_EQ(got, expected);
    }
}

TEST(InputFile, AFileThatCannotBeTakenLeavesTheInputAsItWas) {
    cvtest::TempDir dir;
    std::ofstream(dir / "text.wav") << "this is not audio";
    // A WAV with a header and no frames: it opens, but it holds no audio.
    WriteFile(dir / "empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, {});
    testing::AudioRig rig(2);
    std::string error;
    // A known source beforehand, so each failure below can be seen to leave it unchanged.
    ASSERT_TRUE(rig.board.SetInputSource(1, *InputSourceSpec::Parse("tone:440").source, error));
    // Missing, not audio, empty and a directory: each must fail with a message that names the
    // path.
    for (const std::filesystem::path& path : {dir / "missing.wav", dir / "text.wav", dir / "empty.wav", dir.path()}) {
        error.clear();
        EXPECT_FALSE(rig.board.SetInputSource(1, *InputSourceSpec::Parse("file:" + path.string()).source, error))
            << path;
        EXPECT_NE(error.find(path.string()), std::string::npos) << error;
        EXPECT_EQ(rig.board.InputSource(1).ToString(), "tone:440");
    }
    // Pair indices 8 and -1 are refused before anything is read.
    EXPECT_FALSE(rig.board.SetInputSource(8, InputSourceSpec{}, error));
    EXPECT_FALSE(rig.board.SetInputSource(-1, InputSourceSpec{}, error));
    EXPECT_NE(error.find("input pair"), std::string::npos) << error;
}

// A file the sound-file library refuses is explained in this program's words, whatever the library says.
TEST(InputFile, AFileTheLibraryRefusesIsExplainedInOwnWords) {
    cvtest::TempDir dir;
    std::ofstream(dir / "text.wav") << "this is not audio";
    // A PCM WAV header whose sample rate and byte rate are 0.
    std::string header = "RIFF";
    // The lambdas append the value's bytes as they lie in memory.
    const auto u32 = [&header](std::uint32_t v) { header.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&header](std::uint16_t v) { header.append(reinterpret_cast<const char*>(&v), 2); };
    u32(36 + 16);
    header += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(2);
    u32(0);
    u32(0);
    u16(4);
    u16(16);
    header += "data";
    u32(16);
    header.append(16, '\0');
    // Binary mode writes the bytes unchanged.
    std::ofstream(dir / "rate0.wav", std::ios::binary) << header;
    const struct {
        std::filesystem::path path;
        std::string said;
    } cases[] = {
        {dir / "text.wav", "it is not a sound file of a kind this program reads (a WAV file, for example)"},
        {dir / "rate0.wav",
         "its header cannot be used (a sample rate, channel count or sample format of 0 or out of range)"},
    };
    testing::AudioRig rig(2);
    // The full message is compared, so this program's wording stands in place of the library's own
    // text.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(rig.board.SetInputSource(0, *InputSourceSpec::Parse("file:" + c.path.string()).source, error));
        EXPECT_EQ(error, "cannot read " + c.path.string() + ": " + c.said) << error;
    }
}

}  // namespace
}  // namespace cvboard
