/*
 * Builds the setup file's names and reads its hotkey section through a TConfig, turning modifier
 * texts into bits.
 */
#include "panel/core/config/setup_file.h"

#include <algorithm>
#include <cctype>

namespace cvpanel {

std::string ClockModeName(std::int32_t clockMode) {
    switch (clockMode) {
    case 1: return "CM192";
    case 2: return "CM96";
    case 3: return "CM48";
    default: return "";
    }
}

std::string WindowName(std::string_view kind, std::int32_t cardIndex) {
    // Card numbers count from 1, so index 0 gives "Mixer#1".
    return std::string(kind) + "#" + std::to_string(cardIndex + 1);
}

std::filesystem::path DefaultSetupFile(const std::filesystem::path& systemDir) {
    return systemDir / std::string(kDefaultSetupFileName);
}

std::uint32_t ModifierOf(std::string_view text) {
    std::string name(text);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::size_t first = name.find_first_not_of(' ');
    // Only spaces are trimmed, after upper-casing: " mod_ctrl " becomes "MOD_CTRL", which is bit
    // 2.
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
    if (name.empty()) return 0;
    if (name == "MOD_ALT") return kModAlt;
    if (name == "MOD_CTRL") return kModCtrl;
    if (name == "MOD_SHIFT") return kModShift;
    if (name == "MOD_WIN") return kModWin;
    throw EConfigError("ReadHotkey: Unknown Modifier \"" + name + "\"");
}

HotkeySetting ReadHotkey(TConfig& config, TConfig::Owner owner) {
    config.PushPath(owner);
    HotkeySetting setting;
    try {
        config.ChangePath(kHotkeySection, owner);
        // Bits are OR-ed, so one modifier named in two slots counts once, and an empty slot adds
        // 0.
        for (const char* slot : {"MOD_01", "MOD_02", "MOD_03"}) setting.modifiers |= ModifierOf(config.ReadString(slot, ""));
        setting.key = static_cast<std::uint32_t>(config.ReadInteger("KEY", 0));
    } catch (...) {
        config.PopPath(owner);
        throw;
    }
    config.PopPath(owner);
    return setting;
}

}  // namespace cvpanel
