// Reading the driver's start-up report back from the registry, and its text form.
#include "host/slot_report.h"
#include "os/registry/testing/registry_fixture.h"

#include <gtest/gtest.h>

namespace cvhost {
namespace {

// Every test writes to and reads from this one State key path.
constexpr const char* kState = "HKLM\\System\\x\\Device Parameters\\State";

class SlotReportTest : public cvtest::RegistryTest {};

TEST_F(SlotReportTest, ReadsWhatTheDriverWrote) {
    cvreg::Key key = create(kState, true);
    ASSERT_EQ(registry->setDword(key, "InitStage", 9), cvreg::Status::Ok);
    // CardId and InitMinor are stored as unsigned DWORDs and read back as signed 32-bit values:
    // 0xFFFFFFFF becomes -1 below, and -38 wrapped to 0xFFFFFFDA returns as -38.
    ASSERT_EQ(registry->setDword(key, "CardId", 0xFFFFFFFF), cvreg::Status::Ok);
    ASSERT_EQ(registry->setDword(key, "InitMajor", 0xC0000182), cvreg::Status::Ok);
    ASSERT_EQ(registry->setDword(key, "InitMinor", static_cast<std::uint32_t>(-38)), cvreg::Status::Ok);
    ASSERT_EQ(registry->setString(key, "InitMsg", "CreateNewCardInstance Warning: Invalid FPGA Version."),
              cvreg::Status::Ok);
    SlotReport report;
    ASSERT_EQ(ReadSlotReport(*registry, kState, report), cvreg::Status::Ok);
    EXPECT_TRUE(report.HasReport());
    EXPECT_EQ(report.initStage, 9u);
    EXPECT_EQ(report.cardId, -1);
    // InitMajor stays unsigned, so 0xC0000182 compares as the same number.
    EXPECT_EQ(report.initMajor, 0xC0000182u);
    EXPECT_EQ(report.initMinor, -38);
    EXPECT_EQ(report.initMsg, "CreateNewCardInstance Warning: Invalid FPGA Version.");
}

TEST_F(SlotReportTest, AMissingKeyOrValueIsNoReportNotAnError) {
    SlotReport none;
    // With no key at all, the read still succeeds and leaves the report empty.
    EXPECT_EQ(ReadSlotReport(*registry, kState, none), cvreg::Status::Ok);
    EXPECT_FALSE(none.HasReport());

    // AddDevice creates the key with only the display name; a report comes with the start.
    cvreg::Key key = create(kState, true);
    ASSERT_EQ(registry->setString(key, "DisplayName", "Corvel MK"), cvreg::Status::Ok);
    // A CardId stored as a string is not taken as a DWORD, so cardId stays unset instead of the
    // read failing.
    ASSERT_EQ(registry->setString(key, "CardId", "not a dword"), cvreg::Status::Ok);
    SlotReport partial;
    EXPECT_EQ(ReadSlotReport(*registry, kState, partial), cvreg::Status::Ok);
    // A DisplayName on its own does not count as a report.
    EXPECT_FALSE(partial.HasReport());
    EXPECT_FALSE(partial.cardId);
}

TEST_F(SlotReportTest, AnUnopenableKeyIsAnError) {
    cvreg::Key key = create(kState, true);
    // A key that exists but cannot be opened passes the registry's status through, unlike a
    // missing key.
    ASSERT_EQ(registry->setRules(key, cvreg::KeyRules{.denyOpen = true}), cvreg::Status::Ok);
    SlotReport report;
    EXPECT_EQ(ReadSlotReport(*registry, kState, report), cvreg::Status::AccessDenied);
}

TEST(SlotReportText, OneStableLinePerSlot) {
    SlotReport running{.slot = 0, .board = "4444:09", .cardId = 0, .initStage = 9, .initMajor = 0, .initMinor = 1,
                       .initMsg = "CreateNewCardInstance: Ok."};
    SlotReport failed{.slot = 1, .board = "4444:09+no-dma", .cardId = 1, .initStage = 5,
                      .initMajor = 0xC0000001, .initMinor = -12,
                      .initMsg = "CreateNewCardInstance: StartCard FAILED."};
    SlotReport waiting{.slot = 2, .board = "4448:0A"};
    SlotReport odd{.slot = 7, .board = "4444:07", .initStage = 1, .initMsg = "two\nlines"};
    // The board text is not printed, and InitMajor is eight upper-case hex digits. A slot with no
    // report fields shows dashes and "no report". A report with some fields unset shows "?" for
    // those, and the newline in its message also becomes "?", so each slot stays on one line.
    EXPECT_EQ(FormatSlotReports({running, failed, waiting, odd}),
              "SLOT  CARD  STAGE  MAJOR       MINOR  MESSAGE\n"
              "0     0     9      0x00000000  1      CreateNewCardInstance: Ok.\n"
              "1     1     5      0xC0000001  -12    CreateNewCardInstance: StartCard FAILED.\n"
              "2     -     -      -           -      no report\n"
              "7     ?     1      ?           ?      two?lines\n");
    // An empty list gives a single line rather than just the header.
    EXPECT_EQ(FormatSlotReports({}), "no boards\n");
}

}  // namespace
}  // namespace cvhost
