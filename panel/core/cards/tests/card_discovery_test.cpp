// The panel's start and card discovery without windows: binding to the core interface and its failures, the
// cards the callback reports (from the library's thread too) reaching the lists on the main thread in posting
// order, the ready list sorted by name, removals, and the card state check with every message it shows.
#include "panel/core/cards/card_discovery.h"

#include "panel/core/cards/core_texts.h"
#include "shared/config_block.h"
#include "shared/ioctl_codes.h"
#include "panel/core/cards/testing/fake_core_interface.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace cvpanel {
namespace {

using testing::FakeCalls;
using testing::FakeCard;
using testing::FakeCore;

// What the form would show and do, in order.
class RecordingHost final : public DiscoveryHost {
public:
    // Plain error boxes are recorded with an "error:" prefix and init error boxes with their
    // caption, so each expectation shows which kind was used.
    void ShowErrorBox(const std::string& text) override { said.push_back("error: " + text); }
    void ShowInitErrorBox(const std::string& text, const std::string& caption) override {
        said.push_back(caption + ": " + text);
    }
    // Compares by content with the stored question. Any other text is recorded in full, so a
    // changed question shows up in the expectation.
    bool AskFirmwareUpload(const std::string& text) override {
        said.push_back(text == kFirmwareQuestion ? "ask firmware" : "ask firmware: " + text);
        return answerFirmware;
    }
    bool AskRestart(const std::string& text) override {
        said.push_back(text == kRestartQuestion ? "ask restart" : "ask restart: " + text);
        return answerRestart;
    }
    // Records how many cards were handed over. With two mismatching cards and one ready card, the
    // expected entry is "upload 2".
    UploadResult UploadFirmware(const std::vector<TCardInst*>& cards) override {
        said.push_back("upload " + std::to_string(cards.size()));
        return uploadResult;
    }
    void DiscardSettingsDialog() override {}
    void RestartWindows() override { said.push_back("restart"); }
    void Exit() override { said.push_back("exit"); }
    // Adds up the requested milliseconds instead of sleeping.
    void Wait(std::uint32_t ms) override { waited += ms; }
    // Counts notifications without recording them in said.
    void ReadyCardsChanged() override { ++readyChanges; }
    void CloseToolWindowsOf(TCardInst& card) override { said.push_back("close windows of " + tcif::NameOf(*card.Hardware)); }

    std::vector<std::string> said;
    bool answerFirmware = false;
    bool answerRestart = false;
    UploadResult uploadResult = UploadResult::Succeeded;
    std::uint32_t waited = 0;
    int readyChanges = 0;
};

class CardDiscoveryTest : public ::testing::Test {
protected:
    // Destroys the discovery while core and host are still alive, since it calls back into both.
    void TearDown() override { discovery.reset(); }
    void Make() {
        // The post function may run on the library's thread, so the posted queue is guarded by the
        // mutex. Nothing runs until ProcessMessages.
        discovery = std::make_unique<CardDiscovery>(
            host, [this](PendingCall* call) {
                std::lock_guard lock(postedMutex);
                posted.push_back(call);
            },
            FakeCalls(core));
    }
    // The main thread's message loop, once through what was posted.
    void ProcessMessages() {
        // Takes everything posted so far under the lock, then runs the calls without it. Calls
        // posted while these run wait for the next round.
        std::deque<PendingCall*> now;
        {
            std::lock_guard lock(postedMutex);
            now.swap(posted);
        }
        for (PendingCall* call : now) discovery->OnMainThreadCall(call);
    }
    std::vector<std::string> ReadyNames() const {
        std::vector<std::string> names;
        for (const TCardInst* card : discovery->ReadyCards()) names.push_back(tcif::NameOf(*card->Hardware));
        return names;
    }

    FakeCore core;
    RecordingHost host;
    std::mutex postedMutex;
    std::deque<PendingCall*> posted;
    std::unique_ptr<CardDiscovery> discovery;
};

TEST_F(CardDiscoveryTest, BindingFailuresAreShownAndEndTheProgram) {
    const struct {
        const char* what;
        std::int32_t init;
        std::uint32_t version;
        std::int32_t registered;
        std::vector<std::string> said;
    } cases[] = {
        {"init fails", 1, tcif::kVersion, 0, {"error: TAVRIN Core Interface Initialization FAILED. \r\nCommon Error #1"}},
        {"unknown code", 9, tcif::kVersion, 0, {"error: TAVRIN Core Interface Initialization FAILED. \r\n"}},
        {"version 1.2", 0, 0x00000102, 0, {"error: TAVRIN Core Interface has an invalid Version #0.0.1.2"}},
        {"register fails", 0, tcif::kVersion, 4,
         {"error: Register at TAVRIN Core Interface Callback FAILED. \r\nCallback already registered"}},
        {"no card: silently", 0, tcif::kVersion, 0, {}},
    };
    // Each case resets the fake core and the recording, then builds a fresh discovery whose Bind
    // must fail and request quitting.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh FakeCore also empties the present list, so the last case binds with no cards,
        // shows nothing and still fails.
        core = FakeCore{};
        core.initResult = c.init;
        core.version = c.version;
        core.registerResult = c.registered;
        host.said.clear();
        Make();
        EXPECT_FALSE(discovery->Bind());
        EXPECT_TRUE(discovery->QuitRequested);
        EXPECT_EQ(host.said, c.said);
    }
    // Codes that no case above produces are checked directly.
    EXPECT_EQ(CoreErrorText(2), "Invalid Version");
    EXPECT_EQ(CoreErrorText(3), "Invalid Paramter");
    EXPECT_EQ(CoreErrorText(0), "Success");
}

TEST_F(CardDiscoveryTest, ReadyCardsAreSortedByNameAcrossArrivalsAndRemovals) {
    // The names differ in case so that ordinal order shows: B is 0x42 and a is 0x61 in ASCII, so B
    // and C sort before a.
    FakeCard b("B", tcif::kStateReady), a("a", tcif::kStateReady), c("C", tcif::kStateReady);
    // A card in the firmware-mismatch state is accepted but is never listed as ready.
    FakeCard reduced("Corvel Mk LX #4", tcif::kStateFirmwareMismatch);
    // Present records are reported during Bind itself, on the main thread, so they are in the
    // lists at once.
    core.present = {&a.record, &b.record};
    Make();
    ASSERT_TRUE(discovery->Bind());
    EXPECT_EQ(ReadyNames(), (std::vector<std::string>{"B", "a"})) << "ordinal: upper case first";

    // Two arrivals and a removal from the library's thread run on the main thread in posting order.
    std::thread library([&] {
        // Called from a thread other than the one that built the discovery, so each event becomes
        // a posted call instead of running at once.
        core.callback(core.context, &c.record, tcif::kEventAdded, {});
        core.callback(core.context, &reduced.record, tcif::kEventAdded, {});
        core.callback(core.context, &b.record, tcif::kEventRemoved, {});
    });
    library.join();
    EXPECT_EQ(discovery->AllCards().size(), 2u) << "nothing runs before the main thread takes the calls";
    // The three calls run in posting order: C arrives, the reduced card arrives, then B leaves.
    // The ready names become C and a, and the card count becomes 2 + 2 - 1 = 3.
    ProcessMessages();
    EXPECT_EQ(ReadyNames(), (std::vector<std::string>{"C", "a"}));
    ASSERT_EQ(discovery->AllCards().size(), 3u);
    EXPECT_EQ(discovery->AllCards().back()->Hardware, &reduced.record) << "arrival order";
    // Removing an accepted card asks the host to close that card's tool windows.
    EXPECT_EQ(host.said, std::vector<std::string>{"close windows of B"});
    EXPECT_EQ(host.readyChanges, 4);
    // The front card is a, the first present record. The fake device filled each byte with its
    // index, so byte 5 reads 5.
    EXPECT_EQ(discovery->AllCards().front()->ConfigBlock[5], 5) << "the configuration block was read";

    // A removal of a card never accepted does nothing.
    FakeCard stranger("X", tcif::kStateReady);
    // Removal looks the record up among the accepted cards; an unknown record is ignored.
    discovery->RemoveCard(&stranger.record);
    EXPECT_EQ(discovery->AllCards().size(), 3u);
    // Unbind ends the library once and clears every card.
    discovery->Unbind();
    EXPECT_EQ(core.done, 1);
    EXPECT_TRUE(discovery->AllCards().empty());
}

TEST_F(CardDiscoveryTest, WhichRecordsAreAccepted) {
    // A foreign product id and a name that matches no product name, so the record is rejected.
    FakeCard other("Other", tcif::kStateReady, true, 0x34343435);
    // The right product, but its configuration read fails: an error box is shown and the card is
    // not kept.
    FakeCard unreadable("Corvel Mk #2", tcif::kStateReady, false);
    FakeCard failed("Corvel Mk #3", tcif::kStateInitFailed);
    // The test expects this card to be accepted without any configuration read, so the missing
    // handle must not matter.
    failed.info.DeviceHandle = nullptr;  // a card whose start failed has no handle
    // A default record with only a blank-padded name, used to test acceptance by name.
    tcif::HardwareRecord nameOnly;
    tcif::SetName(nameOnly, "  my corvel mk card ");
    core.present = {&other.record, &unreadable.record, &failed.record, &nameOnly};
    Make();
    EXPECT_TRUE(discovery->Bind());
    ASSERT_EQ(discovery->AllCards().size(), 1u);
    EXPECT_EQ(discovery->AllCards()[0]->Hardware, &failed.record) << "accepted by product id, no configuration read";
    EXPECT_TRUE(discovery->ReadyCards().empty());
    // Only the unreadable card produces a message; the rejected records are dropped silently.
    EXPECT_EQ(host.said, std::vector<std::string>{"error: OnTcifAddHW: Read Configuration of Corvel Mk #2 FAILED."});

    // Product names are compared after trimming and without regard to case. The test expects a
    // match inside the longer, padded record name.
    discovery->ProductNames = {" CORVEL MK "};
    EXPECT_TRUE(discovery->AcceptsHardware(nameOnly)) << "by name, without case and outer blanks";
    discovery->ProductNames = {"Tavrin"};
    EXPECT_FALSE(discovery->AcceptsHardware(nameOnly));
}

TEST_F(CardDiscoveryTest, TheStateCheckShowsEachFailedCardsMessage) {
    // Covers prefixed and unprefixed rows and both prefixes at once (-4). It also covers rows
    // without the no-audio sentence (-6, -2), codes missing from the table, the silent -38, and
    // the two minor codes that show the card's state text instead.
    const struct {
        std::int32_t minor;
        std::string said;
    } cases[] = {
        {-39, "Corvel MK Initialisierungsfehler: Die Hardware der Corvel MK Karte #3 konnte nicht initialisiert "
              "werden. \r\nFehler bei der WDM-Audio Initialisierung.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-27, "Corvel MK Initialisierungsfehler: Der Corvel MK Treiber konnte nicht initialisiert werden. \r\nFalsche "
              "Version des Moduls corvelmk.SYS\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-24, "Corvel MK Initialisierungsfehler: Die Hardware der Corvel MK Karte #3 konnte nicht initialisiert "
              "werden. \r\nDie Recordcounter der Corvel MK laufen nicht. \r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-6, "Corvel MK Fehler: Die Einstellungen des Corvel MK Treibers können derzeit nicht geändert werden.\r\n"
             "Beenden Sie erst alle Anwendungen, welche die Corvel MK verwenden."},
        {-4, "Corvel MK Fehler: Die Hardware der Corvel MK Karte #3 konnte nicht initialisiert werden. \r\nDer Corvel "
             "MK Treiber konnte nicht initialisiert werden. \r\nFehlende Timerresourcen im Windows System.\r\nKeine "
             "Audiofunktionen auf diesem Gerät verfügbar."},
        {-2, "Corvel MK Fehler: Die Hardware der Corvel MK Karte #3 konnte nicht initialisiert werden. \r\nFehler "
             "beim Lesen der Datei RBT Datei."},
        {-32, "Internal Error: Undefined ErrId"},
        {-5, "Internal Error: Undefined ErrId"},
        {-12, "Internal Error: Undefined ErrId"},
        {-40, "Internal Error: Undefined ErrId"},
        {5, "Internal Error: Undefined ErrId"},
        {-38, ""},
        {0, "error: Corvel Mk #3 Initialization FAILED.\r\nCreateNewCardInstance: StartCard FAILED.\r\n"
            "StateMajor: C0000001\r\nStateMinor: 0\r\nStage: 6"},
        {1, "error: Corvel Mk #3 Initialization FAILED.\r\nCreateNewCardInstance: StartCard FAILED.\r\n"
            "StateMajor: C0000001\r\nStateMinor: 1\r\nStage: 6"},
    };
    FakeCard card("Corvel Mk #3", tcif::kStateInitFailed);
    card.info.DeviceHandle = nullptr;
    // CardIndex 2 shows as card #3 in the prefixed texts.
    card.record.CardIndex = 2;
    // StateMajor, Stage and the state text appear only in the message for minor codes 0 and 1.
    card.record.StateMajor = 0xC0000001;
    card.record.Stage = 6;
    tcif::SetStateText(card.record, "CreateNewCardInstance: StartCard FAILED.");
    core.present = {&card.record};
    Make();
    ASSERT_TRUE(discovery->Bind());
    // The same bound discovery is checked once per minor code; only StateMinor changes between
    // rounds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minor);
        card.record.StateMinor = c.minor;
        host.said.clear();
        discovery->CheckCardStates();
        // An empty expectation means the check must show nothing at all.
        EXPECT_EQ(host.said, c.said.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.said});
    }
}

TEST_F(CardDiscoveryTest, FirmwareMismatchOffersTheUpload) {
    const struct {
        const char* what;
        bool yes;
        DiscoveryHost::UploadResult result;
        bool restart;
        std::vector<std::string> said;
        std::int32_t stateAfter;
    } cases[] = {
        {"answered No", false, DiscoveryHost::UploadResult::Succeeded, false,
         {"ask firmware", "exit"}, tcif::kStateFirmwareMismatch},
        {"uploaded, no restart", true, DiscoveryHost::UploadResult::Succeeded, false,
         {"ask firmware", "upload 2", "ask restart"}, tcif::kStateFirmwareReplaced},
        {"uploaded, restart", true, DiscoveryHost::UploadResult::Succeeded, true,
         {"ask firmware", "upload 2", "ask restart", "restart"}, tcif::kStateFirmwareReplaced},
        {"upload failed", true, DiscoveryHost::UploadResult::Failed, false,
         {"ask firmware", "upload 2", "exit"}, tcif::kStateFirmwareMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCard one("Corvel Mk #1", tcif::kStateFirmwareMismatch), two("Corvel Mk #2", tcif::kStateFirmwareMismatch);
        FakeCard ready("Corvel Mk #3", tcif::kStateReady);
        core = FakeCore{};
        // The ready card sits between the two mismatching ones, and only the two mismatching cards
        // are handed to the upload.
        core.present = {&one.record, &ready.record, &two.record};
        // Assigning a new recorder keeps the same object that the next discovery is given; only
        // its recording and answers are reset.
        host = RecordingHost{};
        host.answerFirmware = c.yes;
        host.uploadResult = c.result;
        host.answerRestart = c.restart;
        Make();
        ASSERT_TRUE(discovery->Bind());
        discovery->CheckCardStates();
        EXPECT_EQ(host.said, c.said);
        // A successful upload moves both mismatching records to the replaced state, whether or not
        // the restart is taken. Answering No or a failed upload leaves them as they were and
        // exits.
        EXPECT_EQ(one.record.HardwareState, c.stateAfter);
        EXPECT_EQ(two.record.HardwareState, c.stateAfter);
        EXPECT_EQ(ready.record.HardwareState, tcif::kStateReady);
        // Runs before the loop's cards go out of scope, since the discovery points at their
        // records.
        discovery.reset();
    }
}

}  // namespace
}  // namespace cvpanel
