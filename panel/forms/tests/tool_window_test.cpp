// The tool windows' base over a prefix of its own: positions kept in the user's registry and reset to the
// design position, snapshot slots and the window's own snapshot 255, setups saved and loaded through every
// ready card's windows (windows made hidden for it and closed again), a save replacing the old file whole,
// and files that cannot be read changing nothing.
#include "panel/forms/t_frm_main.h"
#include "panel/forms/tests/form_test_prefix.h"

#include "panel/core/config/setup_file.h"
#include "panel/testing/qt_test_environment.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace cvpanel {

using testing::FakeCard;

namespace {

// Read in binary so CRLF line ends survive for exact comparison.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

cvreg::Registry& Registry() { return cvshell::systemPrefix()->registry(); }

// Distinguishes a missing key or value (nullopt) from a stored 0.
std::optional<std::uint32_t> UserValue(const std::string& section, const char* name) {
    cvreg::Key key;
    if (Registry().openKey("HKEY_CURRENT_USER\\software\\tavrin\\Corvel MK\\" + section, key) != cvreg::Status::Ok) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    return Registry().getDword(key, name, value) == cvreg::Status::Ok ? std::optional<std::uint32_t>(value)
                                                                       : std::nullopt;
}

// Two ready cards: "A" is card 1 at up to 96 kHz, "B" card 2 at up to 48 kHz.
struct TwoCards {
    TwoCards() {
        // Card indexes 0 and 1 give the window names "#1" and "#2"; clock modes 2 and 3 put their
        // sections under CM96 and CM48.
        a.record.CardIndex = 0;
        a.record.ClockMode = 2;
        b.record.CardIndex = 1;
        b.record.ClockMode = 3;
    }
    FakeCard a{"A", tcif::kStateReady};
    FakeCard b{"B", tcif::kStateReady};
};

}  // namespace

class ToolWindowTest : public QObject {
    Q_OBJECT

    testing::FormTestPrefix prefix;

    std::unique_ptr<TfrmMain> MakeForm(TwoCards& cards) {
        // Both cards must be present before Create, which makes the ready list.
        prefix.core.present = {&cards.a.record, &cards.b.record};
        auto form = prefix.MakeForm(false);
        form->Create();
        return form;
    }
    // Looks a card up by its hardware name; nullptr when no ready card has it.
    TCardInst* Card(TfrmMain& form, const char* name) {
        for (TCardInst* card : form.Discovery().ReadyCards()) {
            if (tcif::NameOf(*card->Hardware) == name) return card;
        }
        return nullptr;
    }

private slots:
    void init() {
        std::string error;
        // Message boxes shown during these tests are answered "ok".
        QVERIFY2(prefix.Attach("ok", error), error.c_str());
    }
    void cleanup() { prefix.Detach(); }

    void aWindowsPositionIsKeptAndResetToItsDesignPosition() {
        TwoCards cards;
        auto form = MakeForm(cards);
        TfrmRoot* mixer = form->OpenToolWindow(Card(*form, "B"), ToolKind::Mixer, true);
        // Card "B" has index 1, so its mixer's window name is "Mixer#2".
        QCOMPARE(mixer->WindowName(), std::string("Mixer#2"));
        const WindowGeometry design = mixer->Geometry();
        // The design left and top were stored under the component name when the window was made.
        QCOMPARE(UserValue("frmMixer", "DefLeft"), std::optional<std::uint32_t>(design.left));
        QCOMPARE(UserValue("frmMixer", "DefTop"), std::optional<std::uint32_t>(design.top));
        // Left, top, outer width and height, client width and height (ApplyGeometry ignores these
        // two), and hints.
        mixer->ApplyGeometry({123, 234, 500, 300, 0, 0, false});
        const WindowGeometry moved = mixer->Geometry();
        QCOMPARE(moved.left, 123);
        // Closing stores the position under the window name, not the component name.
        form->ExitProgram();  // closes the window: its position goes to the registry
        QCOMPARE(UserValue("Mixer#2", "Left"), std::optional<std::uint32_t>(123));
        QCOMPARE(UserValue("Mixer#2", "Top"), std::optional<std::uint32_t>(234));
        QCOMPARE(UserValue("Mixer#2", "Width"), std::optional<std::uint32_t>(moved.width));
        QCOMPARE(UserValue("Mixer#2", "Height"), std::optional<std::uint32_t>(moved.height));
        QCOMPARE(UserValue("Mixer#2", "Hints"), std::optional<std::uint32_t>(0));
        // Client sizes are not stored, which the comparison below allows for.
        QVERIFY2(!UserValue("Mixer#2", "ClientWidth"), "a tool window keeps Left, Top, Width, Height and Hints");
        form.reset();

        // The next start: the window comes back where it was, the other card's window where it was designed.
        form = MakeForm(cards);
        TfrmRoot* again = form->OpenToolWindow(Card(*form, "B"), ToolKind::Mixer, false);
        WindowGeometry back = again->Geometry();
        // Copying the client sizes lets == compare everything that is stored.
        back.clientWidth = moved.clientWidth;  // not kept
        back.clientHeight = moved.clientHeight;
        QVERIFY2(back == moved, (std::to_string(back.left) + "," + std::to_string(back.top) + " " +
                                 std::to_string(back.width) + "x" + std::to_string(back.height) + " hints " +
                                 std::to_string(back.hints) + " vs " + std::to_string(moved.width) + "x" +
                                 std::to_string(moved.height) + " hints " + std::to_string(moved.hints)).c_str());
        TfrmRoot* other = form->OpenToolWindow(Card(*form, "A"), ToolKind::Mixer, true);
        // Card A's mixer has nothing stored under Mixer#1, so it keeps its design position.
        QCOMPARE(other->Geometry().left, design.left);

        // Reset: the open window moves back; the closed outputs and status windows' stored positions go too.
        form->CloseToolWindow(other);
        QCOMPARE(UserValue("Mixer#1", "Left"), std::optional<std::uint32_t>(design.left));
        // No outputs window was ever made, so nothing is stored for it yet.
        QVERIFY(UserValue("Outputs#1", "Left") == std::nullopt);
        // Moves the open window back to the design left and top, keeps its size, and makes windows
        // for the kinds not open, closing them again.
        form->ResetWindowPositions();
        QCOMPARE(again->Geometry().left, design.left);
        QCOMPARE(again->Geometry().top, design.top);
        QVERIFY2(again->Geometry().width == moved.width, "the size stays");
        QVERIFY2(form->ToolWindows().size() == std::size_t{1}, "the windows made for the reset are closed");
        // The status window's design defaults exist only because the reset made that window.
        QVERIFY2(UserValue("frmStates", "DefLeft").has_value() == true, "the status window was made too");
    }

    void aWindowSwitchedToAnotherCardGoesBackBeforeItCloses() {
        TwoCards cards;
        auto form = MakeForm(cards);
        TfrmRoot* mixer = form->OpenToolWindow(Card(*form, "A"), ToolKind::Mixer, true);
        // Switching to B changes the window name and takes B's clock mode 3.
        mixer->SelectCard(Card(*form, "B"));
        QCOMPARE(mixer->WindowName(), std::string("Mixer#2"));
        QCOMPARE(mixer->ClockMode(), 3);
        mixer->ApplyGeometry({300, 310, 400, 200, 0, 0, true});
        // Closing first goes back to card A, so the position is stored under Mixer#1 and snapshot
        // 255 under CM96.
        form->CloseToolWindow(mixer);
        QCOMPARE(UserValue("Mixer#1", "Left"), std::optional<std::uint32_t>(300));
        QVERIFY2(!UserValue("Mixer#2", "Left"), "the state belongs to the first card's window");
        QVERIFY(UserValue("CM96\\Mixer#1\\Snaps#255", "Exists").has_value());
        QVERIFY(!UserValue("CM48\\Mixer#2\\Snaps#255", "Exists").has_value());
    }

    void aWindowsButtonsReachTheMainFormWithItsCard() {
        TwoCards cards;
        auto form = MakeForm(cards);
        TfrmRoot* mixer = form->OpenToolWindow(Card(*form, "B"), ToolKind::Mixer, true);
        mixer->btnOutputsClick();
        mixer->btnStatusClick();
        // The main form does not handle this message, so only the outputs and status windows are
        // added: 3 in all.
        mixer->btnMicControlClick();  // the main form does not take it
        QTRY_COMPARE(form->ToolWindows().size(), std::size_t{3});
        for (TfrmRoot* window : form->ToolWindows()) {
            QVERIFY(window->Card() == Card(*form, "B"));
            QVERIFY(window->isVisible());
        }
        // A mixer for the same card already exists, so the count stays 3.
        mixer->btnMixerClick();
        QCoreApplication::processEvents();
        QCOMPARE(form->ToolWindows().size(), std::size_t{3});
        // The setup button's message must open the windows popup.
        mixer->SetupClick();
        QTRY_VERIFY(form->WindowsPopup()->isVisible());
        form->WindowsPopup()->hide();
    }

    void aSnapshotSlotIsStoredAndRecalledAndSlot255KeepsTheLastState() {
        TwoCards cards;
        auto form = MakeForm(cards);
        TfrmRoot* outputs = form->OpenToolWindow(Card(*form, "A"), ToolKind::Outputs, true);
        outputs->SetStayOnTop(true);
        outputs->SaveSnapshotNr(12);
        // Slot 12 is written with three digits as "Snaps#012".
        QVERIFY(UserValue("CM96\\Outputs#1\\Snaps#012", "Exists") == std::optional<std::uint32_t>(1));
        // Inside the slot, each frame's values sit under the frame's own section path again.
        QCOMPARE(UserValue("CM96\\Outputs#1\\Snaps#012\\CM96\\Outputs#1\\Titlebar", "OnTop"),
                 std::optional<std::uint32_t>(1));
        outputs->SetStayOnTop(false);
        // Slot 13 was never saved, so the load fails and the window stays off top.
        QVERIFY(!outputs->LoadSnapShotNr(13));
        QVERIFY(!outputs->StayOnTop());
        QVERIFY(outputs->LoadSnapShotNr(12));
        QVERIFY2(outputs->StayOnTop(), "the title bar's loaded button puts the window on top");
        // Loading must set the actual window flag, not only the field.
        QVERIFY(outputs->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

        // Closing keeps the last state as snapshot 255, whose layout the next window of the card shows with.
        form->CloseToolWindow(outputs);
        QCOMPARE(UserValue("CM96\\Outputs#1\\Snaps#255\\CM96\\Outputs#1\\Titlebar", "OnTop"),
                 std::optional<std::uint32_t>(1));
        TfrmRoot* reopened = form->OpenToolWindow(Card(*form, "A"), ToolKind::Outputs, false);
        // The reopened window applies slot 255's layout at its first show.
        QVERIFY(reopened->StayOnTop());
        TfrmRoot* otherCard = form->OpenToolWindow(Card(*form, "B"), ToolKind::Outputs, false);
        // Card B's outputs window reads CM48\Outputs#2\Snaps#255, where nothing was saved.
        QVERIFY2(!otherCard->StayOnTop(), "another card's window has its own snapshot");
    }

    void aSetupHoldsEveryCardsWindowsAndLoadsBack() {
        TwoCards cards;
        auto form = MakeForm(cards);
        TfrmRoot* mixer = form->OpenToolWindow(Card(*form, "A"), ToolKind::Mixer, true);
        TfrmRoot* status = form->OpenToolWindow(Card(*form, "B"), ToolKind::Status, true);
        mixer->SetStayOnTop(true);
        status->SetStayOnTop(true);
        const auto file = prefix.dir->path() / "two.mxi";
        // The save makes hidden windows for the missing kinds of each ready card, writes every
        // window and closes the hidden ones.
        form->SaveSetup(file);
        QVERIFY2(form->ToolWindows().size() == std::size_t{2}, "the three windows made hidden are closed again");
        const std::string text = ReadText(file);
        // The file must start with the header section and its Exists value, with CRLF line ends.
        QVERIFY2(text.rfind("[Corvel MK Setup]\r\nExists=1\r\n", 0) == 0, text.c_str());
        for (const char* section : {"[Corvel MK Setup\\CM96\\Mixer#1\\Titlebar]\r\nOnTop=1\r\n",
                                    "[Corvel MK Setup\\CM96\\Outputs#1\\Titlebar]\r\nOnTop=0\r\n",
                                    "[Corvel MK Setup\\CM48\\Mixer#2\\Titlebar]\r\nOnTop=0\r\n",
                                    "[Corvel MK Setup\\CM48\\Outputs#2\\Titlebar]\r\nOnTop=0\r\n",
                                    "[Corvel MK Setup\\CM48\\Titlebar]\r\nOnTop=1\r\n"}) {
            QVERIFY2(text.find(section) != std::string::npos, (std::string(section) + " in\n" + text).c_str());
        }

        // Loaded back: the open windows take the file's state, the closed ones' are made and closed again.
        mixer->SetStayOnTop(false);
        status->SetStayOnTop(false);
        // The open windows take the file's values; the hidden ones made for the load are closed
        // again.
        form->LoadSetup(file);
        QVERIFY(mixer->StayOnTop());
        QVERIFY(status->StayOnTop());
        QCOMPARE(form->ToolWindows().size(), std::size_t{2});
    }

    void savingOverAFileDropsTheSectionsOfAGoneCard() {
        TwoCards cards;
        auto form = MakeForm(cards);
        const auto file = prefix.dir->path() / "over.mxi";
        // A file already holding a hotkey section, which the save must not carry over.
        std::ofstream(file, std::ios::binary) << "[Corvel MK Setup\\Hotkeys\\Mixer]\r\nKEY=77\r\n";
        form->SaveSetup(file);
        QVERIFY(ReadText(file).find("Mixer#2") != std::string::npos);
        QVERIFY2(ReadText(file).find("Hotkeys") == std::string::npos, "a setup is written from scratch");

        // Called on the test thread here; QTRY waits until the form has handled the removal.
        prefix.core.callback(prefix.core.context, &cards.b.record, tcif::kEventRemoved, {});
        QTRY_COMPARE(form->Discovery().ReadyCards().size(), std::size_t{1});
        // The second save no longer has card B, so none of its sections are written.
        form->SaveSetup(file);
        const std::string text = ReadText(file);
        QVERIFY2(text.find("Mixer#2") == std::string::npos, text.c_str());
        QVERIFY2(text.find("Outputs#2") == std::string::npos, text.c_str());
        QVERIFY(text.find("[Corvel MK Setup\\CM96\\Mixer#1\\Titlebar]") != std::string::npos);
    }

    void theDefaultSetupIsLoadedAtStart() {
        const auto file = cvshell::systemPrefix()->systemDir() / "corvelmk_default.mxi";
        // A default setup in the system directory that sets on-top for card B's outputs window.
        std::ofstream(file, std::ios::binary) << "[Corvel MK Setup\\CM48\\Outputs#2\\Titlebar]\r\nOnTop=1\r\n";
        TwoCards cards;
        // Create loads the default setup, making hidden windows for it and closing them again.
        auto form = MakeForm(cards);
        QVERIFY2(form->ToolWindows().empty(), "the windows made for the load are closed again");
        // The closed window kept what it loaded, and shows with it.
        TfrmRoot* outputs = form->OpenToolWindow(Card(*form, "B"), ToolKind::Outputs, true);
        QVERIFY(outputs->StayOnTop());
        // Card A's outputs window has nothing from the file and stays off top.
        QVERIFY(!form->OpenToolWindow(Card(*form, "A"), ToolKind::Outputs, true)->StayOnTop());
    }

    void aCardThatGoesWhileASetupIsSavedIsLeftOut() {
        TwoCards cards;
        auto form = MakeForm(cards);
        // The removal is queued from the library's thread; it runs while the save makes its first window.
        std::thread library([&] { prefix.core.callback(prefix.core.context, &cards.b.record, tcif::kEventRemoved, {}); });
        library.join();
        const auto file = prefix.dir->path() / "gone.mxi";
        form->SaveSetup(file);
        QCOMPARE(form->Discovery().ReadyCards().size(), std::size_t{1});
        const std::string text = ReadText(file);
        QVERIFY2(text.find("Mixer#1") != std::string::npos, text.c_str());
        // Nothing of card B ("#2") may appear anywhere in the file.
        QVERIFY2(text.find("#2") == std::string::npos, text.c_str());
        QVERIFY(form->ToolWindows().empty());

        // And while a setup is loaded.
        std::thread again([&] { prefix.core.callback(prefix.core.context, &cards.a.record, tcif::kEventRemoved, {}); });
        again.join();
        form->LoadSetup(file);
        QVERIFY(form->Discovery().ReadyCards().empty());
        QVERIFY(form->ToolWindows().empty());
    }

    void aHandEditedFileLoadsAsWrittenAndOtherCardsSectionsAreIgnored() {
        TwoCards cards;
        auto form = MakeForm(cards);
        TfrmRoot* mixer = form->OpenToolWindow(Card(*form, "A"), ToolKind::Mixer, true);
        TfrmRoot* outputs = form->OpenToolWindow(Card(*form, "B"), ToolKind::Outputs, true);
        // Section and key names differ in case and are padded with spaces, lines end in LF only, a
        // ';' line comes first, and the second value is written in hex.
        std::string text = "; edited by hand\n[ corvel mk setup\\cm96\\MIXER#1\\titlebar ]\n  ontop  =   1  \n"
                           "[Corvel MK Setup\\CM48\\Outputs#2\\Titlebar]\r\nOnTop=$1\r\n";
        // Sections for cards 3 to 200, which do not exist; the load must ignore them and make no
        // windows.
        for (int card = 3; card <= 200; ++card) {
            text += "[Corvel MK Setup\\CM96\\Mixer#" + std::to_string(card) + "\\Titlebar]\r\nOnTop=1\r\n";
        }
        const auto file = prefix.dir->path() / "edited.mxi";
        std::ofstream(file, std::ios::binary) << text;
        form->LoadSetup(file);
        QVERIFY(mixer->StayOnTop());
        QVERIFY2(outputs->StayOnTop(), "a hex number is a number");
        QCOMPARE(form->ToolWindows().size(), std::size_t{2});
    }

    void aFileThatCannotBeUsedChangesNothing() {
        TwoCards cards;
        auto form = MakeForm(cards);
        TfrmRoot* mixer = form->OpenToolWindow(Card(*form, "A"), ToolKind::Mixer, true);
        mixer->SetStayOnTop(true);
        const auto good = prefix.dir->path() / "good.mxi";
        form->SaveSetup(good);
        const std::string saved = ReadText(good);
        // The windows made for that save kept their state; a load that makes windows would write it again.
        cvreg::Key made;
        QCOMPARE(Registry().openKey("HKEY_CURRENT_USER\\software\\tavrin\\Corvel MK\\CM48\\Mixer#2", made),
                 cvreg::Status::Ok);
        QCOMPARE(Registry().deleteTree(made), cvreg::Status::Ok);
        QCOMPARE(Registry().openKey("HKEY_CURRENT_USER\\software\\tavrin\\Corvel MK\\Mixer#2", made),
                 cvreg::Status::Ok);
        QCOMPARE(Registry().deleteTree(made), cvreg::Status::Ok);

        const auto binary = prefix.dir->path() / "binary.mxi";
        // The explicit length keeps the embedded NUL: 29 bytes of text plus the NUL make 30, so
        // the two bytes after it are not written.
        std::ofstream(binary, std::ios::binary) << std::string("[Corvel MK Setup]\r\nExists=1\r\n\0\x01\x02", 30);
        const auto huge = prefix.dir->path() / "huge.mxi";
        // A 10 MiB file, which must be rejected for its size.
        std::ofstream(huge, std::ios::binary) << std::string(10 * 1024 * 1024, 'x');
        const struct {
            std::filesystem::path file;
            const char* says;
        } cases[] = {{binary, "binary data"}, {huge, "bytes long"}};
        for (const auto& c : cases) {
            try {
                form->LoadSetup(c.file);
                QFAIL("an unusable file loads");
            } catch (const EConfigError& e) {
                QVERIFY2(std::string(e.what()).find(c.says) != std::string::npos, e.what());
            }
            QVERIFY2(form->ToolWindows().size() == std::size_t{1}, "no window made");
            // A load that failed made no hidden window, so neither key came back.
            QVERIFY2(!UserValue("CM48\\Mixer#2\\Snaps#255", "Exists"), "no window made, so no state saved");
            QVERIFY2(!UserValue("Mixer#2", "Left"), "nor a position");
        }
        // The failed loads left the open window's state as it was.
        QVERIFY(mixer->StayOnTop());

        // A file cut short loads what it holds; the rest keeps its defaults.
        const auto cut = prefix.dir->path() / "cut.mxi";
        // find gives the index of "OnTop=1", and adding 6, the length of "OnTop=", cuts the file
        // just before the "1".
        std::ofstream(cut, std::ios::binary) << saved.substr(0, saved.find("OnTop=1") + 6);
        form->LoadSetup(cut);
        QVERIFY2(!mixer->StayOnTop(), "\"OnTop=\" without a value is no number: false");

        // A save that cannot be written leaves the good file as it was, and the hidden windows go.
        std::filesystem::create_directory(prefix.dir->path() / "good.mxi.new");
        try {
            form->SaveSetup(good);
            QFAIL("a save into a blocked place succeeds");
        } catch (const EConfigError& e) {
            QVERIFY2(std::string(e.what()).find("cannot be written") != std::string::npos, e.what());
        }
        // The failed save left the existing file byte for byte as it was.
        QVERIFY2(ReadText(good) == saved, (ReadText(good) + "\nwas\n" + saved).c_str());
        // The hidden windows made for the failed save are closed anyway.
        QCOMPARE(form->ToolWindows().size(), std::size_t{1});
    }
};

}  // namespace cvpanel

CVMK_QTEST_MAIN(cvpanel::ToolWindowTest)
#include "tool_window_test.moc"
