// The statistics answer read back as written (pair names with blanks and any byte), and text that is not such
// an answer refused with the line that is wrong; the fuzzer's statistics seeds are answers.
#include "host/machine_stats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace cvhost {
namespace {

// Checks the text form of machine statistics. FormatStats followed by ParseStats must give back an
// equal MachineStats. Pair and pin lookups match on card, direction and name together, and
// malformed text is refused with an error naming the line at fault. Sample fills every field, with
// wall time and one pin count at the largest 64-bit value and a pair name holding blanks, a
// percent sign and non-ASCII bytes, so the round trip covers numeric limits and names that are not
// plain words. The seed files must parse and reformat byte for byte.
MachineStats Sample() {
    MachineStats stats;
    stats.cpuNs = 123456789;
    stats.wallNs = 18446744073709551615u;
    CardStats card;
    card.card = 3;
    card.slot = 7;
    card.rate = 192000;
    card.ring = 32;
    card.blocks = 1000;
    card.missed = 2;
    card.dpcSamples = 998;
    card.dpcP50 = 4096;
    card.dpcP99 = 30000;
    card.dpcMax = 2000000;
    card.clientSamples = 997;
    card.clientP50 = 12000;
    card.clientP99 = 64000;
    card.clientMax = 3000000;
    card.boardHalves = 1001;
    card.boardSkipped = 1;
    card.boardDropped = 0;
    stats.cards.push_back(card);
    // The last three numbers are frames, missed and board-missed, so Missed() on this pair gives 2
    // + 1 = 3.
    stats.pairs.push_back({3, true, "Corvel MK 1-2", true, true, 48000, 2, 1});
    stats.pairs.push_back({3, false, "Corvel MK AES %\xC3\xBC", false, false, 0, 0, 0});
    // The last two numbers are client-xruns and machine-missed, so Xruns() gives 4 + 1 = 5.
    stats.pins.push_back({3, true, "Corvel MK 1-2", true, 4, 1});
    // The largest 64-bit machine-missed with zero client xruns still sums within 64 bits; a sum
    // that overflows is refused below.
    stats.pins.push_back({0, false, "Corvel MK 3-4", false, 0, 18446744073709551615u});
    return stats;
}

TEST(MachineStats, ReadsBackAsWritten) {
    const MachineStats stats = Sample();
    std::string error;
    const std::optional<MachineStats> back = ParseStats(FormatStats(stats), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, stats);
    // A lookup matches only when card, direction and name all agree; the same name in the other
    // direction finds nothing.
    const PairStats* pair = FindPairStats(*back, 3, true, "Corvel MK 1-2");
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->Missed(), 3u);
    EXPECT_EQ(FindPairStats(*back, 3, false, "Corvel MK 1-2"), nullptr);
    const PinStats* pin = FindPinStats(*back, 3, true, "Corvel MK 1-2");
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->Xruns(), 5u);
    EXPECT_EQ(FindPinStats(*back, 3, false, "Corvel MK 1-2"), nullptr);
    // The smallest answer is the machine line alone, which parses to no cards.
    const std::optional<MachineStats> empty = ParseStats("machine cpu-ns 0 wall-ns 0\n", error);
    ASSERT_TRUE(empty) << error;
    EXPECT_TRUE(empty->cards.empty());
}

TEST(MachineStats, RefusesWhatIsNotAnAnswer) {
    const std::string good = FormatStats(Sample());
    // Cuts from "card " through the newline before the first pair line (hence the +1), giving a
    // well-formed card line with no machine line before it.
    const std::string cardLine = good.substr(good.find("card "), good.find("\npair") - good.find("card ") + 1);
    const struct {
        const char* what;
        std::string text;
        const char* error;
    } cases[] = {
        {"no machine line", cardLine, "statistics without the machine's line"},
        {"nothing", "", "statistics without the machine's line"},
        {"an unended line", "machine cpu-ns 1 wall-ns 2", "statistics line 1 does not end"},
        {"two machine lines", "machine cpu-ns 1 wall-ns 2\nmachine cpu-ns 1 wall-ns 2\n", "statistics line 2"},
        {"a key twice", "machine cpu-ns 1 cpu-ns 2\n", "statistics line 1"},
        {"a missing key", "machine cpu-ns 1\n", "statistics line 1"},
        {"an unknown key", "machine cpu-ns 1 wall-ns 2 more 3\n", "statistics line 1"},
        {"a negative number", "machine cpu-ns -1 wall-ns 2\n", "statistics line 1"},
        {"a number too large", "machine cpu-ns 18446744073709551616 wall-ns 2\n", "statistics line 1"},
        {"a rate out of range", "machine cpu-ns 1 wall-ns 2\n" + std::string("card 0 slot 0 rate 4294967296 ring 0 blocks 0 missed 0 dpc-samples 0 dpc-p50 0 dpc-p99 0 dpc-max 0 client-samples 0 client-p50 0 client-p99 0 client-max 0 board-halves 0 board-skipped 0 board-dropped 0\n"), "statistics line 2"},
        {"a pair without its direction", "machine cpu-ns 1 wall-ns 2\npair 0 both x open 0 running 0 frames 0 missed 0 board-missed 0\n", "statistics line 2"},
        {"a pair name that is no word", "machine cpu-ns 1 wall-ns 2\npair 0 play %zz open 0 running 0 frames 0 missed 0 board-missed 0\n", "statistics line 2"},
        {"a pair name with a raw control byte", "machine cpu-ns 1 wall-ns 2\npair 0 play a\x01b open 0 running 0 frames 0 missed 0 board-missed 0\n", "statistics line 2"},
        {"an open flag of 2", "machine cpu-ns 1 wall-ns 2\npair 0 play x open 2 running 0 frames 0 missed 0 board-missed 0\n", "statistics line 2"},
        {"a double blank", "machine  cpu-ns 1 wall-ns 2\n", "statistics line 1"},
        {"a pin without its machine count", "machine cpu-ns 1 wall-ns 2\npin 0 play x open 1 client-xruns 0\n",
         "statistics line 2"},
        {"a pin open flag of 2", "machine cpu-ns 1 wall-ns 2\npin 0 play x open 2 client-xruns 0 machine-missed 0\n",
         "statistics line 2"},
        {"a pin whose xruns add up beyond 64 bits",
         "machine cpu-ns 1 wall-ns 2\npin 0 record x open 0 client-xruns 1 machine-missed 18446744073709551615\n",
         "statistics line 2"},
        {"a pin with a pair's keys",
         "machine cpu-ns 1 wall-ns 2\npin 0 play x open 0 running 0 frames 0 missed 0 board-missed 0\n",
         "statistics line 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // Only a substring of the error is checked, so a message may carry detail after the line
        // number it names.
        EXPECT_FALSE(ParseStats(c.text, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// The fuzzer's answer seeds are answers in the canonical form (its work starts from inside the format; the
// seed with a raw byte in a name is one to refuse).
TEST(MachineStats, TheFuzzersAnswerSeedsAreAnswers) {
    for (const char* seed : {"stats_answer", "stats_pins"}) {
        SCOPED_TRACE(seed);
        // Opened in binary so every byte of the seed reaches the parser unchanged.
        std::ifstream file(std::filesystem::path(CVMK_PROTOCOL_SEEDS) / seed, std::ios::binary);
        ASSERT_TRUE(file) << "the seed is gone";
        const std::string text{std::istreambuf_iterator<char>(file), {}};
        std::string error;
        const std::optional<MachineStats> stats = ParseStats(text, error);
        ASSERT_TRUE(stats) << error;
        // Canonical means reformatting the parsed answer reproduces the file exactly.
        EXPECT_EQ(FormatStats(*stats), text) << "a seed not in the canonical form";
    }
}

}  // namespace
}  // namespace cvhost
