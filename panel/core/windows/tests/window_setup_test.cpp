// A tool window's save and load through the store's path stack: the sections a window with and without a clock
// mode or a window name writes, only enabled frames saved, only accepted visible strips given their values, a
// saved window replacing its old section, frames that break the nesting caught by the owner checks, and
// snapshot slots stored and recalled in the registry.
#include "panel/core/windows/snapshots.h"
#include "panel/core/windows/titlebar_frame.h"
#include "panel/core/windows/window_setup.h"

#include "panel/core/config/setup_file.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace cvpanel {
namespace {

// A distinct address used only as the owner of the config's root path entry.
const int kMain = 0;
const void* const mainForm = &kMain;

// The file is read as raw bytes so the "\r\n" line ends can be matched exactly.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A frame that keeps one number and records what the window asked of it.
class NumberFrame : public WindowFrame {
public:
    NumberFrame(std::string name, int value, bool strip = false) : name_(std::move(name)), value(value), strip_(strip) {}
    std::string Name() const override { return name_; }
    bool Enabled() const override { return enabled; }
    bool IsStrip() const override { return strip_; }
    bool Visible() const override { return visible; }
    // The default of -1 shows a key that was not found.
    void LoadLayout(TConfig& config) override { layout = config.ReadInteger("Width", -1); }
    void LoadValues(TConfig& config) override { value = config.ReadInteger("Value", -1); }
    // Width is ten times the value, so a loaded layout of 110 or 120 tells layout reads apart from
    // value reads.
    void Save(TConfig& config) override {
        config.WriteInteger("Width", value * 10);
        config.WriteInteger("Value", value);
    }

    int value;
    int layout = 0;
    bool enabled = true;
    bool visible = true;

private:
    std::string name_;
    bool strip_;
};

// A window made of a title bar, two strips and a disabled frame, saved and loaded through its
// setup.
struct Window {
    explicit Window(std::string name, std::int32_t clockMode) {
        setup.WindowName = std::move(name);
        setup.ClockMode = clockMode;
        setup.Frames = {&titlebar, &strip1, &strip2, &disabled};
        disabled.enabled = false;
    }
    // The load callback records what the window would do with its button.
    TitlebarFrame titlebar{[this](bool onTop) { stayOnTop = onTop; }};
    NumberFrame strip1{"Chn1", 11, true};
    NumberFrame strip2{"Chn2", 12, true};
    NumberFrame disabled{"Off", 13};
    bool stayOnTop = false;
    // The window accepts every frame but Chn2, so Chn2 is the strip that gets no values.
    WindowSetup setup{[](const WindowFrame& frame) { return frame.Name() != "Chn2"; }};
};

TEST(WindowSetup, SavesItsSectionsBelowTheRootAndLoadsThemBack) {
    // The cases show clock mode 2 as CM96, 1 as CM192, 3 as CM48 and 0 as no level.
    const struct {
        const char* what;
        const char* name;
        std::int32_t clockMode;
        const char* section;  // the window's own section in the file
    } cases[] = {
        {"mixer at 96 kHz", "Mixer#2", 2, "Corvel MK Setup\\CM96\\Mixer#2"},
        {"outputs at 192 kHz", "Outputs#1", 1, "Corvel MK Setup\\CM192\\Outputs#1"},
        {"no clock mode: the level is left out", "Mixer#1", 0, "Corvel MK Setup\\Mixer#1"},
        {"no window name: below the clock mode", "", 3, "Corvel MK Setup\\CM48"},
    };
    cvtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir / "setup.mxi";
        Window saved(c.name, c.clockMode);
        // With the button down, the saved file carries OnTop=1.
        saved.titlebar.SetOnTopDown(true);
        {
            // The config lives in a block so it is gone before the file is read.
            auto config = TConfig::CreateForNewFile(file, mainForm, kSetupRootSection);
            saved.setup.SaveToSetup(*config);
            // Depth 1 means only the root entry remains after the save.
            EXPECT_EQ(config->Depth(), 1u) << "every push popped";
        }
        const std::string text = ReadFile(file);
        const std::string section = c.section;
        EXPECT_NE(text.find("[Corvel MK Setup]\r\nExists=1\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("[" + section + "\\Titlebar]\r\nOnTop=1\r\n"), std::string::npos) << text;
        // Chn2 is still saved, because acceptance limits only value loads; 120 is its value 12
        // times ten.
        EXPECT_NE(text.find("[" + section + "\\Chn2]\r\nWidth=120\r\nValue=12\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("\\Off]"), std::string::npos) << "a disabled frame is not saved";

        Window loaded(c.name, c.clockMode);
        // Zeroed so that values of 11 or 12 after the load can only come from the file.
        loaded.strip1.value = loaded.strip2.value = 0;
        auto config = TConfig::CreateForFile(file, mainForm, kSetupRootSection);
        loaded.setup.LoadFromSetup(*config);
        EXPECT_EQ(config->Depth(), 1u);
        EXPECT_TRUE(loaded.titlebar.OnTopDown());
        // The callback ran during the layout load, so the window follows its loaded button.
        EXPECT_TRUE(loaded.stayOnTop) << "the window follows its loaded button";
        EXPECT_EQ(loaded.strip1.layout, 110);
        EXPECT_EQ(loaded.strip2.layout, 120) << "every frame loads its layout";
        // Nothing was saved for this frame, so its read gives the -1 default.
        EXPECT_EQ(loaded.disabled.layout, -1) << "a disabled frame loads its layout too (nothing stored here)";
        EXPECT_EQ(loaded.strip1.value, 11);
        // Chn2 is rejected by the window's filter, so the zero set above stays.
        EXPECT_EQ(loaded.strip2.value, 0) << "a strip the window does not accept gets no values";
    }
}

TEST(WindowSetup, HiddenStripsKeepTheirValuesAndAnOtherClockModeReadsDefaults) {
    cvtest::TempDir dir;
    const auto file = dir / "setup.mxi";
    {
        Window saved("Mixer#1", 2);
        auto config = TConfig::CreateForNewFile(file, mainForm, kSetupRootSection);
        saved.setup.SaveToSetup(*config);
    }
    Window hidden("Mixer#1", 2);
    // A strip that is not visible gets no values, so the 5 set here survives the load.
    hidden.strip1.visible = false;
    hidden.strip1.value = 5;
    hidden.setup.LoadFromSetup(*TConfig::CreateForFile(file, mainForm, kSetupRootSection));
    EXPECT_EQ(hidden.strip1.value, 5);

    // Clock mode 1 looks in the CM192 section, which was never written, so reads give defaults and
    // the missing OnTop turns the pressed button off.
    Window other("Mixer#1", 1);
    other.titlebar.SetOnTopDown(true);
    other.setup.LoadFromSetup(*TConfig::CreateForFile(file, mainForm, kSetupRootSection));
    EXPECT_EQ(other.strip1.value, -1) << "the 96 kHz section is not the 192 kHz one";
    EXPECT_FALSE(other.titlebar.OnTopDown()) << "a missing OnTop is false";
}

TEST(WindowSetup, SavingAgainReplacesTheWindowsSectionButNotItsFramesOthers) {
    cvtest::TempDir dir;
    const auto file = dir / "setup.mxi";
    // The file starts with an old section for the window and a section below it.
    std::ofstream(file, std::ios::binary) << "[Corvel MK Setup\\CM96\\Mixer#1]\r\nOld=1\r\n"
                                          << "[Corvel MK Setup\\CM96\\Mixer#1\\Gone]\r\nKept=1\r\n";
    Window window("Mixer#1", 2);
    {
        auto config = TConfig::CreateForFile(file, mainForm, kSetupRootSection);
        window.setup.SaveToSetup(*config);
    }
    const std::string text = ReadFile(file);
    // The window's own values are replaced, not merged.
    EXPECT_EQ(text.find("Old=1"), std::string::npos) << text;
    EXPECT_NE(text.find("[Corvel MK Setup\\CM96\\Mixer#1\\Gone]\r\nKept=1"), std::string::npos)
        << "sections below the window's stay";
}

// Frames that break the nesting: the window's own pops find an entry that is not theirs.
class RudeFrame : public WindowFrame {
public:
    // Each fault breaks the push and pop nesting in a different way.
    enum class Fault { PushesWithoutPop, PopsTwice, ChangesTheWindowsPath };
    explicit RudeFrame(Fault fault) : fault_(fault) {}
    std::string Name() const override { return "Rude"; }
    void Save(TConfig& config) override {
        // Each fault leaves the stack so that the window's next pop or path change meets an entry
        // it does not own.
        switch (fault_) {
        case Fault::PushesWithoutPop: config.PushPath(this); break;
        case Fault::PopsTwice: config.PopPath(this); break;
        case Fault::ChangesTheWindowsPath: config.PopPath(this); config.ChangePath("Elsewhere", this); break;
        }
    }

private:
    Fault fault_;
};

TEST(WindowSetup, AFrameThatBreaksTheNestingIsCaughtByTheOwnerChecks) {
    const struct {
        const char* what;
        RudeFrame::Fault fault;
        const char* message;
    } cases[] = {
        {"a push left open", RudeFrame::Fault::PushesWithoutPop, "TConfig.PopPath: Invalid Owner."},
        {"a pop too many", RudeFrame::Fault::PopsTwice, "TConfig.PopPath: Invalid Owner."},
        {"the window's path changed", RudeFrame::Fault::ChangesTheWindowsPath,
         "TConfig.ChangePath: Allowed for Owners only.."},
    };
    cvtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RudeFrame rude(c.fault);
        // Accepts every frame, since the test only concerns the nesting.
        WindowSetup setup([](const WindowFrame&) { return true; });
        setup.WindowName = "Mixer#1";
        setup.ClockMode = 2;
        setup.Frames = {&rude};
        auto config = TConfig::CreateForNewFile(dir / "rude.mxi", mainForm, kSetupRootSection);
        try {
            setup.SaveToSetup(*config);
            // Reached only when the save did not throw.
            ADD_FAILURE() << "no error";
        } catch (const EConfigError& e) {
            // The message names which check caught the frame.
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The main form's own entry cannot be popped by a window.
    auto config = TConfig::CreateForNewFile(dir / "rude.mxi", mainForm, kSetupRootSection);
    // Popping the root entry, even by its owner mainForm, raises EConfigError.
    EXPECT_THROW(config->PopPath(mainForm), EConfigError) << "stack underrun";
}

class Snapshots : public ::testing::Test {
protected:
    // Each test opens a fresh registry database in its own temporary directory.
    void SetUp() override {
        std::string error;
        registry = cvreg::Registry::open(dir / "registry.db", error);
        ASSERT_TRUE(registry) << error;
    }
    cvtest::TempDir dir;
    std::unique_ptr<cvreg::Registry> registry;
};

TEST_F(Snapshots, ASlotIsStoredUnderTheClockModeAndWindowAndRecalled) {
    Window window("Mixer#3", 3);
    window.titlebar.SetOnTopDown(true);
    // Before any save, slot 7 is absent, and the failed load leaves strip1 at 11.
    EXPECT_FALSE(SnapshotExists(*registry, window.setup, 7));
    EXPECT_FALSE(LoadSnapShotNr(*registry, window.setup, 7)) << "an empty slot loads nothing";
    EXPECT_EQ(window.strip1.value, 11);

    SaveSnapshotNr(*registry, window.setup, 7);
    EXPECT_TRUE(SnapshotExists(*registry, window.setup, 7));
    EXPECT_FALSE(SnapshotExists(*registry, window.setup, 8));
    cvreg::Key key;
    // Clock mode 3 gives the CM48 level; the slot section holds Exists=1 like a setup file's root.
    const std::string slot = "HKEY_CURRENT_USER\\software\\tavrin\\Corvel MK\\CM48\\Mixer#3\\Snaps#007";
    ASSERT_EQ(registry->openKey(slot, key), cvreg::Status::Ok);
    std::uint32_t exists = 0;
    EXPECT_EQ(registry->getDword(key, "Exists", exists), cvreg::Status::Ok);
    EXPECT_EQ(exists, 1u);
    // The window's clock mode and name levels repeat below the slot section, as they do below a
    // setup file's root.
    ASSERT_EQ(registry->openKey(slot + "\\CM48\\Mixer#3\\Chn1", key), cvreg::Status::Ok);

    window.strip1.value = 0;
    window.titlebar.SetOnTopDown(false);
    // A layout load restores the title bar button but leaves the strip values alone.
    ASSERT_TRUE(LoadLayoutSnapShotNr(*registry, window.setup, 7));
    EXPECT_TRUE(window.titlebar.OnTopDown());
    EXPECT_EQ(window.strip1.value, 0) << "the layout part only";
    // A full load puts back the saved value 11.
    ASSERT_TRUE(LoadSnapShotNr(*registry, window.setup, 7));
    EXPECT_EQ(window.strip1.value, 11);

    // The same clock mode with another window name gives another key and no slot 7.
    Window otherCard("Mixer#4", 3);
    EXPECT_FALSE(SnapshotExists(*registry, otherCard.setup, 7)) << "each window has its own slots";
}

TEST_F(Snapshots, SlotsOutsideOneTo255AreRefusedAndWrongTypesAreNamed) {
    Window window("Outputs#1", 1);
    // 0 and -1 fall below the first slot, and 256 lies above the last.
    for (int slot : {0, 256, -1}) {
        SCOPED_TRACE(slot);
        try {
            SaveSnapshotNr(*registry, window.setup, slot);
            ADD_FAILURE() << "no error";
        } catch (const EConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("outside 1 to 255"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(SnapshotSection(1), "Snaps#001");
    EXPECT_EQ(SnapshotSection(255), "Snaps#255");
    cvreg::Key root;
    ASSERT_EQ(registry->openKey("HKEY_CURRENT_USER", root), cvreg::Status::Ok);
    cvreg::Key any;
    // The slot check throws before any key is created, so the window's key never appears.
    EXPECT_NE(registry->openKey("HKEY_CURRENT_USER\\software\\tavrin\\Corvel MK\\CM192\\Outputs#1", any),
              cvreg::Status::Ok) << "nothing written for a refused slot";

    // Slot 255 is the last valid slot and is saved normally.
    SaveSnapshotNr(*registry, window.setup, 255);
    cvreg::Key titlebar;
    ASSERT_EQ(registry->openKey("HKEY_CURRENT_USER\\software\\tavrin\\Corvel MK\\CM192\\Outputs#1\\Snaps#255"
                                "\\CM192\\Outputs#1\\Titlebar",
                                titlebar),
              cvreg::Status::Ok);
    // A text OnTop cannot be read as a bool, so the load gives false and names one problem.
    ASSERT_EQ(registry->setString(titlebar, "OnTop", "yes"), cvreg::Status::Ok);
    window.titlebar.SetOnTopDown(true);
    std::vector<std::string> problems;
    // Passing the vector copies the store's problems out after a successful load.
    ASSERT_TRUE(LoadLayoutSnapShotNr(*registry, window.setup, 255, &problems));
    EXPECT_FALSE(window.titlebar.OnTopDown()) << "an unreadable value gives the default";
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("\"OnTop\""), std::string::npos) << problems[0];
}

}  // namespace
}  // namespace cvpanel
