// The texts of the panel's start: the core interface's error texts, the version and binding failures, the
// driver initialisation failures of a card, and the firmware and restart questions. German texts as the
// product shows them.
#pragma once

#include "tvcoreif/hardware_record.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cvpanel {

inline constexpr const char* kApplicationTitle = "Corvel MK Manager";
inline constexpr const char* kMainWindowClass = "TfrmMain";
inline constexpr const char* kMainWindowTitle = "Corvel MK";
inline constexpr const char* kTrayTooltip = "Einstellungen für Corvel MK";

// "Success", "Common Error #1", ...; "" for a code without a text.
std::string CoreErrorText(std::int32_t code);
std::string InitFailedMessage(std::int32_t code);      // "TAVRIN Core Interface Initialization FAILED. \r\n" + text
std::string RegisterFailedMessage(std::int32_t code);  // "Register at TAVRIN Core Interface Callback FAILED. \r\n" + text
// "TAVRIN Core Interface has an invalid Version #0.0.1.2", most significant byte first.
std::string InvalidVersionMessage(std::uint32_t version);
// "OnTcifAddHW: Read Configuration of <name> FAILED."
std::string ConfigReadFailedMessage(const tcif::HardwareRecord& record);
// A card with HardwareState 1 and StateMinor 0 or 1: its name, text, major (8 hex digits), minor and stage.
std::string InitializationFailedMessage(const tcif::HardwareRecord& record);

struct InitErrorBox {
    std::string text;
    std::string caption;
};
// The box for a driver initialisation error `code` of card number `cardNumber` (CardIndex + 1); nothing for
// codes 1, 0 and -38.
std::optional<InitErrorBox> InitErrorMessage(std::int32_t cardNumber, std::int32_t code);

extern const char* const kFirmwareQuestion;
extern const char* const kRestartQuestion;

}  // namespace cvpanel
