// What a stopped machine leaves in the registry: a card that ran saves its settings into its card key, where
// `corvelmk reg export` shows them; a card whose start failed saves nothing, and the values that belong to the
// user alone ("AcceptAnyRevId", "DmaLoopback") are never written.
#include "driver/testing/driver_machine_test_base.h"
#include "host/machine.h"
#include "os/registry/registry.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace corvelmk::testing {
namespace {

constexpr const char* kParameters = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\corvelmk\\parameters";

class MachineExportTest : public DriverMachineTest {
protected:
    // Plugs the boards, lets them start, stops the machine and exports the service's parameters key.
    std::string RunAndExport(std::initializer_list<const char*> boards) {
        for (const char* text : boards) {
            const auto parsed = cvboard::BoardDescription::Parse(text);
            EXPECT_TRUE(parsed.description) << text;
            if (parsed.description) machine_->Plug(*parsed.description);
        }
        machine_->Kernel().advanceBy(cvclock::kSecond);
        const cvhost::StopReport stopped = machine_->Stop();
        EXPECT_EQ(stopped.outstanding, 0u) << stopped.text;
        std::string text;
        EXPECT_EQ(registry_->exportText(kParameters, text), cvreg::Status::Ok);
        return text;
    }

    // The lines of one key's section in exported text ("" when the key is not there).
    static std::string Section(const std::string& text, int cardNumber) {
        const std::string header = std::string("[") + kParameters + "\\card" + std::to_string(cardNumber) + "]";
        const auto start = text.find(header);
        if (start == std::string::npos) return "";
        const auto end = text.find("\n[", start + header.size());
        return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
};

TEST_F(MachineExportTest, ACardThatRanShowsItsSavedSettingsAfterTheStop) {
    const std::string card = Section(RunAndExport({"4444:09"}), 0);
    ASSERT_FALSE(card.empty());
    EXPECT_NE(card.find("\"DmaNumBlocks\"=dword:00000010"), std::string::npos) << card;
    EXPECT_NE(card.find("\"ClockMode\"=dword:00000002"), std::string::npos) << card;
    EXPECT_NE(card.find("\"DefaultRate\"=dword:0000ac44"), std::string::npos) << card;
    EXPECT_EQ(card.find("AcceptAnyRevId"), std::string::npos) << card;
    EXPECT_EQ(card.find("DmaLoopback"), std::string::npos) << card;
}

TEST_F(MachineExportTest, ACardWhoseStartFailedSavesNothing) {
    const std::string text = RunAndExport({"4444:09+no-dma"});
    const std::string card = Section(text, 0);
    EXPECT_EQ(card.find("DmaNumBlocks"), std::string::npos) << text;
    EXPECT_EQ(card.find("ClockMode"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvelmk::testing
