// The setup file's hotkey section and names.
#include "panel/core/config/setup_file.h"

#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace cvpanel {
namespace {

// Owners are compared by address only; the constant's value is never read.
const int kMain = 0;
const void* const mainForm = &kMain;

TEST(SetupHotkey, ModifiersAndKeyAsTheFileGivesThem) {
    // Each case's lines follow the hotkey section header. Modifiers are OR-ed bits, and Wanted
    // needs both some bits and a key.
    const struct {
        const char* what;
        const char* section;
        std::uint32_t modifiers;
        std::uint32_t key;
        bool wanted;
    } cases[] = {
        {"Ctrl+M, any case and blanks", "MOD_01=mod_ctrl \r\nKEY=77\r\n", kModCtrl, 77, true},
        {"one modifier twice counts once", "MOD_01=MOD_ALT\r\nMOD_03= Mod_Alt\r\nKEY=65\r\n", kModAlt, 65, true},
        {"all four over three slots", "MOD_01=MOD_SHIFT\r\nMOD_02=MOD_WIN\r\nMOD_03=MOD_CTRL\r\nKEY=1\r\n",
         kModShift | kModWin | kModCtrl, 1, true},
        {"no modifier: none", "KEY=77\r\n", 0, 77, false},
        {"no key: none", "MOD_01=MOD_CTRL\r\n", kModCtrl, 0, false},
        {"empty section", "", 0, 0, false},
    };
    cvtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir / "hotkey.mxi";
        // The temporary stream closes at the end of this statement, before the file is read; each
        // case overwrites the one before.
        std::ofstream(file, std::ios::binary) << "[Corvel MK Setup\\Hotkeys\\Mixer]\r\n" << c.section;
        auto config = TConfig::CreateForFile(file, mainForm, kSetupRootSection);
        // The store opens at the root section, and ReadHotkey looks below it in "Corvel MK
        // Setup\Hotkeys\Mixer".
        const HotkeySetting setting = ReadHotkey(*config, mainForm);
        EXPECT_EQ(setting.modifiers, c.modifiers);
        EXPECT_EQ(setting.key, c.key);
        EXPECT_EQ(setting.Wanted(), c.wanted);
        // ReadHotkey has popped its own entry.
        EXPECT_EQ(config->Depth(), 1u);
    }
}

TEST(SetupHotkey, AnUnknownModifierIsNamedAndThePathIsRestored) {
    cvtest::TempDir dir;
    const auto file = dir / "alt.mxi";
    // "ALT" lacks the MOD_ prefix. MOD_01 is absent and adds 0 before MOD_02 raises.
    std::ofstream(file, std::ios::binary) << "[Corvel MK Setup\\Hotkeys\\Mixer]\r\nMOD_02=ALT\r\nKEY=77\r\n";
    auto config = TConfig::CreateForFile(file, mainForm, kSetupRootSection);
    try {
        ReadHotkey(*config, mainForm);
        ADD_FAILURE() << "ALT is no modifier name";
    } catch (const EConfigError& e) {
        EXPECT_STREQ(e.what(), "ReadHotkey: Unknown Modifier \"ALT\"");
    }
    // The catch inside ReadHotkey popped the entry before the error reached this test.
    EXPECT_EQ(config->Depth(), 1u);
    EXPECT_EQ(config->GetPath(), "Corvel MK Setup");
}

TEST(SetupNames, ClockModesWindowsAndTheDefaultFile) {
    EXPECT_EQ(ClockModeName(1), "CM192");
    EXPECT_EQ(ClockModeName(2), "CM96");
    EXPECT_EQ(ClockModeName(3), "CM48");
    // Any mode outside 1..3 gives "", whether above or below.
    EXPECT_EQ(ClockModeName(4), "");
    EXPECT_EQ(ClockModeName(0), "");
    EXPECT_EQ(WindowName("Mixer", 0), "Mixer#1");
    // Index 7 is card 8.
    EXPECT_EQ(WindowName("Outputs", 7), "Outputs#8");
    // Only the file name is checked here.
    EXPECT_EQ(DefaultSetupFile("/p/drive_c/windows/system32").filename(), "corvelmk_default.mxi");
}

}  // namespace
}  // namespace cvpanel
