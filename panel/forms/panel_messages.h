// The window messages the main window takes: from other programs through the desktop, and from the panel's own
// tool windows.
#pragma once

#include <cstdint>

namespace cvpanel {

// The main window's private messages.
inline constexpr std::uint32_t WM_METER_TICK = 0x400;
inline constexpr std::uint32_t WM_TRAY_NOTIFY = 0x466;
inline constexpr std::uint32_t WM_CHECK_CARDS = 0x46C;
inline constexpr std::uint32_t WM_SHOW_OUTPUTS = 0x46D;
inline constexpr std::uint32_t WM_SHOW_MIXER = 0x46E;
inline constexpr std::uint32_t WM_WINDOWS_MENU = 0x46F;
inline constexpr std::uint32_t WM_START_UPLOAD = 0x471;
inline constexpr std::uint32_t WM_RESTORE_ONTOP = 0x473;
inline constexpr std::uint32_t WM_MIC_CONTROL = 0x474;
inline constexpr std::uint32_t WM_SHOW_STATUS = 0x475;
inline constexpr std::uint32_t WM_LOAD_SETUP_FILE = 0x478;
inline constexpr std::uint32_t WM_QUERYENDSESSION = 0x11;
inline constexpr std::uint32_t WM_ENDSESSION = 0x16;
inline constexpr std::uint32_t WM_HOTKEY = 0x312;

}  // namespace cvpanel
