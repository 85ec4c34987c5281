// The adapter entry end to end in the machine with a virtual kernel: boards plugged and unplugged as a user of
// `corvelmk machine` would, the start-up reports the machine reads back, and nothing left once it stops.
#include "driver/core/context/card_context.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/control/control_device.h"
#include "driver/testing/driver_machine_test_base.h"
#include "driver/core/context/result_codes.h"
#include "driver/platform/io/io_device.h"
#include "host/machine.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace corvelmk {
namespace {

// The parameters subkey of card 0. The first test sets AcceptAnyRevId here so that only the first
// card started accepts a revision the table does not list.
constexpr const char* kCardKey0 =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvelmk\\parameters\\card0";

class MachineScenarioTest : public testing::DriverMachineTest {
protected:
    // Stopping the machine reports whatever the driver still holds after each test. A nonzero
    // count fails the test and prints the report's text. Only then is the machine released.
    void TearDown() override {
        const cvhost::StopReport stopped = machine_->Stop();
        EXPECT_EQ(stopped.outstanding, 0u) << stopped.text;
        machine_.reset();
    }

    // Parses a description such as "4444:09" and plugs the board into the machine. The result
    // tells whether the plug succeeded, the slot and the status.
    cvhost::PlugResult Plug(const char* description) {
        return machine_->Plug(*cvboard::BoardDescription::Parse(description).description);
    }

    // Returns null for an empty slot, and for a PDO with nothing attached above it, which means no
    // device was added for it. Otherwise the top attached device's descriptor leads to the card.
    CardInstance* CardIn(int slot) {
        const PDEVICE_OBJECT pdo = machine_->PdoIn(slot);
        if (pdo == nullptr || IoGetAttachedDevice(pdo) == pdo) return nullptr;
        return DescriptorOf(IoGetAttachedDevice(pdo))->card;
    }

    // An error text fails the calling test, but the reports are still returned.
    std::vector<cvhost::SlotReport> Status() {
        std::string error;
        std::vector<cvhost::SlotReport> reports = machine_->Status(error);
        EXPECT_EQ(error, "");
        return reports;
    }
};

// Traced against the board table, which accepts revision 09 for 4444 and 0A for 4448. 4444:07 goes
// to card 0, whose AcceptAnyRevId gives Ok. 4448:07 is card 1, which starts reduced with the
// invalid-firmware minor code. 4447 has no row, so its plug fails and its slot reports card id -1.
TEST_F(MachineScenarioTest, StartOutcomesReachTheMachinesStatus) {
    cvreg::Key key;
    ASSERT_EQ(registry_->createKey(kCardKey0, cvreg::CreateOptions{}, key), cvreg::Status::Ok);
    ASSERT_EQ(registry_->setDword(key, "AcceptAnyRevId", 1), cvreg::Status::Ok);

    EXPECT_TRUE(Plug("4444:07").ok);  // card 0 accepts any revision
    EXPECT_TRUE(Plug("4448:07").ok);  // card 1 does not: reduced
    EXPECT_FALSE(Plug("4447:09").ok);  // not a board of the table
    const std::vector<cvhost::SlotReport> reports = Status();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].initMsg, "CreateNewCardInstance: Ok.");
    EXPECT_EQ(reports[0].initMinor, kCardGood);
    EXPECT_EQ(reports[1].initMsg, "CreateNewCardInstance Warning: Invalid FPGA Version.");
    EXPECT_EQ(reports[1].initMinor, kCardInvalidFirmware);
    EXPECT_EQ(reports[1].cardId, 1);
    EXPECT_EQ(reports[2].initMsg, "Hardware not identified or not supported.");
    EXPECT_EQ(reports[2].cardId, -1);
}

// One open pair makes the card busy. Both a remove and a stop are refused, and the card stays in
// slot 0 with only the started flag. At zero pairs, removal empties the slot.
TEST_F(MachineScenarioTest, BusyCardStaysUntilItsLastPairCloses) {
    ASSERT_TRUE(Plug("4444:09").ok);
    CardInstance* card = CardIn(0);
    ASSERT_NE(card, nullptr);
    card->context->openPairs = 1;
    for (const cvhost::UnplugKind kind : {cvhost::UnplugKind::Remove, cvhost::UnplugKind::Stop}) {
        const cvhost::UnplugResult refused = machine_->Unplug(0, kind);
        EXPECT_FALSE(refused.ok) << refused.message;
        EXPECT_EQ(CardIn(0), card);
        EXPECT_EQ(card->flags, kCardStarted);  // the cancel cleared the pending flag again
    }
    card->context->openPairs = 0;
    const cvhost::UnplugResult removed = machine_->Unplug(0, cvhost::UnplugKind::Remove);
    EXPECT_TRUE(removed.ok) << removed.message;
    EXPECT_EQ(machine_->PdoIn(0), nullptr);
}

// kMaxCards boards, alternating the two table entries, all start. The next board fails with
// STATUS_UNSUCCESSFUL and names the limit, and the earlier cards remain in their slots.
TEST_F(MachineScenarioTest, NinthBoardIsRefusedWithItsReason) {
    for (int i = 0; i < kMaxCards; ++i) ASSERT_TRUE(Plug(i % 2 == 0 ? "4444:09" : "4448:0A").ok) << i;
    const cvhost::PlugResult ninth = Plug("4444:09");
    EXPECT_FALSE(ninth.ok);
    EXPECT_EQ(ninth.status, STATUS_UNSUCCESSFUL);
    EXPECT_NE(ninth.message.find("Maximum number of Cards reached."), std::string::npos) << ninth.message;
    for (int slot = 0; slot < kMaxCards; ++slot) ASSERT_NE(CardIn(slot), nullptr) << slot;
}

// After a surprise removal of card 0, the next board goes to slot 0 and takes card number 0. The
// card in slot 1 keeps number 1.
TEST_F(MachineScenarioTest, ReplacedCardGetsTheFreedNumber) {
    ASSERT_TRUE(Plug("4444:09").ok);
    ASSERT_TRUE(Plug("4448:0A").ok);
    ASSERT_TRUE(machine_->Unplug(0, cvhost::UnplugKind::Surprise).ok);
    const cvhost::PlugResult third = Plug("4448:0A");
    ASSERT_TRUE(third.ok) << third.message;
    EXPECT_EQ(third.slot, 0);
    ASSERT_NE(CardIn(0), nullptr);
    EXPECT_EQ(CardIn(0)->cardNumber, 0);
    EXPECT_EQ(CardIn(1)->cardNumber, 1);
}

}  // namespace
}  // namespace corvelmk
