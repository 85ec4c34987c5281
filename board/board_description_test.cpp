/*
 * Checks that board description text parses into a device, a revision and fault flags, that the
 * canonical text from ToString parses back to an equal description, and that bad text fails with a
 * message naming both the problem and the quoted input. List parsing is checked to take every item
 * or none, appending after whatever the vector already holds. The hardware ID test checks the
 * digit positions a driver reads, then builds a Board from the same description and expects the
 * same ID and revision from it.
 */
#include "board/board.h"
#include "board/board_description.h"
#include "board/recording_line.h"
#include "os/clock/virtual_clock.h"

#include <gtest/gtest.h>

#include <string>

namespace cvboard {
namespace {

// One accepted text with the fields Parse must produce and the text ToString must give back;
// faults are braced in declaration order: status fault, no DMA, no IRQ.
struct GoodText {
    std::string text;
    std::uint16_t device;
    std::uint8_t revision;
    BoardFaults faults;
    std::string canonical;
};

TEST(BoardDescriptionParse, AcceptsDevicesRevisionsAndFaults) {
    // Lower-case hex is accepted but comes back upper-case, and faults in any order come back in
    // the fixed order, e.g. "+no-irq+no-dma+status-fault" becomes "+status-fault+no-dma+no-irq".
    // Device 4445 parses, so the parser checks only the digit format of the device.
    const GoodText cases[] = {
        {"4444:09", 0x4444, 0x09, {}, "4444:09"},
        {"4448:0A", 0x4448, 0x0A, {}, "4448:0A"},
        {"4444:07", 0x4444, 0x07, {}, "4444:07"},
        {"4448:0a", 0x4448, 0x0A, {}, "4448:0A"},
        {"4445:09", 0x4445, 0x09, {}, "4445:09"},  // not a Corvel board: the driver must refuse it, not the model
        {"4444:09+status-fault", 0x4444, 0x09, {true, false, false}, "4444:09+status-fault"},
        {"4444:09+no-dma", 0x4444, 0x09, {false, true, false}, "4444:09+no-dma"},
        {"4448:0A+no-irq", 0x4448, 0x0A, {false, false, true}, "4448:0A+no-irq"},
        {"4444:09+no-irq+no-dma+status-fault", 0x4444, 0x09, {true, true, true},
         "4444:09+status-fault+no-dma+no-irq"},
    };
    for (const GoodText& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedDescription parsed = BoardDescription::Parse(c.text);
        ASSERT_TRUE(parsed.description) << parsed.error;
        EXPECT_TRUE(parsed.error.empty());
        EXPECT_EQ(parsed.description->device, c.device);
        EXPECT_EQ(parsed.description->revision, c.revision);
        EXPECT_EQ(parsed.description->faults, c.faults);
        EXPECT_EQ(parsed.description->ToString(), c.canonical);
        // Round trip: the canonical text must parse to a description equal in every field, faults
        // included, through the defaulted operator==.
        const ParsedDescription again = BoardDescription::Parse(c.canonical);
        ASSERT_TRUE(again.description);
        EXPECT_EQ(*again.description, *parsed.description);
    }
}

TEST(BoardDescriptionParse, RejectsBadTextWithAMessageThatNamesTheFault) {
    // Each case pairs bad text with a fragment its message must contain; the message must also
    // quote the whole input, so even the empty input must show up as "". Whitespace is not trimmed
    // ("09 " fails as a revision), and "++" yields an empty fault name.
    const std::pair<std::string, std::string> cases[] = {
        {"", "is empty"},
        {"4444", "no ':'"},
        {"4444-09", "no ':'"},
        {"444:09", "device \"444\""},
        {"44444:09", "device \"44444\""},
        {":09", "device \"\""},
        {"44G4:09", "device \"44G4\""},
        {"4444:9", "revision \"9\""},
        {"4444:009", "revision \"009\""},
        {"4444:0G", "revision \"0G\""},
        {"4444:09 ", "revision \"09 \""},
        {"4444:+no-dma", "revision \"\""},
        {"4444:09+", "unknown fault \"\""},
        {"4444:09+bogus", "unknown fault \"bogus\""},
        {"4444:09+No-Dma", "unknown fault \"No-Dma\""},
        {"4444:09+no-dma+no-dma", "\"no-dma\" is given twice"},
        {"4444:09++no-dma", "unknown fault \"\""},
    };
    for (const auto& [text, fragment] : cases) {
        SCOPED_TRACE(text);
        const ParsedDescription parsed = BoardDescription::Parse(text);
        EXPECT_FALSE(parsed.description);
        EXPECT_NE(parsed.error.find(fragment), std::string::npos) << parsed.error;
        EXPECT_NE(parsed.error.find("\"" + text + "\""), std::string::npos) << parsed.error;
    }
}

TEST(BoardDescriptionParse, ListsTakeEveryItemOrNothing) {
    // The vector starts with one board so the test can see ParseBoardList append after it instead
    // of replacing it.
    std::vector<BoardDescription> boards{*BoardDescription::Parse("4444:09").description};
    std::string error;
    ASSERT_TRUE(ParseBoardList("4448:0a,4444:09+no-irq", boards, error)) << error;
    ASSERT_EQ(boards.size(), 3u);
    EXPECT_EQ(boards[1].ToString(), "4448:0A");
    EXPECT_EQ(boards[2].ToString(), "4444:09+no-irq");

    // A bad item anywhere, or an empty one, adds nothing and says which.
    const struct {
        const char* list;
        const char* said;
    } cases[] = {
        {"4444:09,bogus", "board description \"bogus\": has no ':' between device and revision"},
        {"4444:09,", "board description \"\": is empty"},
        {",4444:09", "board description \"\": is empty"},
        {"", "board description \"\": is empty"},
    };
    // Every failing list must leave the size at 3, even "4444:09,bogus", whose first item alone
    // would parse.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        error.clear();
        EXPECT_FALSE(ParseBoardList(c.list, boards, error));
        // rfind at position 0 checks a prefix: the error must begin with the quoted failing item
        // and its reason.
        EXPECT_EQ(error.rfind(c.said, 0), 0u) << error;
        EXPECT_EQ(boards.size(), 3u);
    }
}

TEST(BoardHardwareId, HasTheDigitsWhereTheDriverTakesThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"4444:09", "PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09"},
        {"4448:0A", "PCI\\VEN_1382&DEV_4448&SUBSYS_000110EE&REV_0A"},
        {"4444:07+no-dma", "PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_07"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const BoardDescription description = *BoardDescription::Parse(text).description;
        const std::string id = description.HardwareId();
        EXPECT_EQ(id, expected);
        // Vendor at characters 8-11, device at 17-20, revision at 42-43.
        EXPECT_EQ(id.substr(8, 4), "1382");
        // The device and revision digits are taken straight from the case text, which works
        // because every case is written with upper-case hex, as HardwareId prints it.
        EXPECT_EQ(id.substr(17, 4), text.substr(0, 4));
        EXPECT_EQ(id.substr(42, 2), text.substr(5, 2));
        EXPECT_EQ(id.size(), 44u);

        // A fresh clock and line per case; the board must report the same ID and start with the
        // description's revision as its PCI revision.
        cvclock::VirtualClock clock;
        testing::RecordingLine line(clock);
        const Board board(description, clock, line);
        EXPECT_EQ(board.HardwareId(), expected);
        EXPECT_EQ(board.State().pciRevision, description.revision);
    }
}

}  // namespace
}  // namespace cvboard
