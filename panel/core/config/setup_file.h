// The setup file's names and its hotkey section: the root section every window's sections lie below, the
// clock-mode level, the window names, the default setup file, and reading "Hotkeys\Mixer".
#pragma once

#include "panel/core/config/t_config.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace cvpanel {

inline constexpr std::string_view kSetupRootSection = "Corvel MK Setup";
inline constexpr std::string_view kHotkeySection = "Hotkeys\\Mixer";
inline constexpr std::string_view kDefaultSetupFileName = "corvelmk_default.mxi";
// The user's and the machine's keys of the control panel.
inline constexpr std::string_view kUserKey = "software\\tavrin\\Corvel MK";
inline constexpr std::string_view kMachineKey = "software\\tavrin\\Corvel MK Manager";

// Hotkey modifier bits, as the system's hotkey registration takes them.
inline constexpr std::uint32_t kModAlt = 1;
inline constexpr std::uint32_t kModCtrl = 2;
inline constexpr std::uint32_t kModShift = 4;
inline constexpr std::uint32_t kModWin = 8;

// "CM192", "CM96", "CM48" for clock modes 1, 2, 3; "" for any other (that level is then left out).
std::string ClockModeName(std::int32_t clockMode);
// "Mixer#2", "Outputs#1": the window's kind and the card number CardIndex + 1.
std::string WindowName(std::string_view kind, std::int32_t cardIndex);
// The default setup: the Windows system folder, a backslash, "corvelmk_default.mxi" (here the host path in it).
std::filesystem::path DefaultSetupFile(const std::filesystem::path& systemDir);

struct HotkeySetting {
    std::uint32_t modifiers = 0;
    std::uint32_t key = 0;
    // Both are set: the hotkey is to be registered.
    bool Wanted() const { return modifiers != 0 && key != 0; }
};

// One modifier's text, upper-cased and trimmed: 0 for empty, else its bit; raises EConfigError
// "ReadHotkey: Unknown Modifier "TEXT"" for anything else.
std::uint32_t ModifierOf(std::string_view text);

// Reads the hotkey section below the store's current path ("MOD_01".."MOD_03", "KEY"), pushing and popping its
// own path with `owner` also when a modifier is unknown (which raises as ModifierOf does).
HotkeySetting ReadHotkey(TConfig& config, TConfig::Owner owner);

}  // namespace cvpanel
