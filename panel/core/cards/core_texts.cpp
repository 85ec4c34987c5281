/*
 * Builds the German message texts shown during startup. It turns core interface status codes into
 * short texts and frames failure messages for binding, version checks and configuration reads. It
 * also builds the message box for a card's driver initialisation code. InitErrorMessage finds the
 * code in a table, lets TextOf put together the sentence with the shared driver and no-audio
 * sentences, optionally puts the card-number sentence in front and trims the result to 512
 * characters. The two question texts are kept as single objects, so a host can compare against
 * them.
 */
#include "panel/core/cards/core_texts.h"

#include <cstdio>
#include <cstring>

namespace cvpanel {

namespace {

// Starts with a line break, so the no-audio sentence opens a new line after the sentence it is
// appended to.
constexpr const char* kNoAudio = "\r\nKeine Audiofunktionen auf diesem Gerät verfügbar.";
// Ends with a line break, so the entry's own sentence follows on the next line.
constexpr const char* kDriverNotInitialised = "Der Corvel MK Treiber konnte nicht initialisiert werden. \r\n";

// One table row. prefixed puts the card-number sentence in front. A null text marks a row whose
// whole wording TextOf supplies itself.
struct InitErrorEntry {
    std::int32_t code;
    bool prefixed;
    const char* text;
};

// Texts with kNoAudio at their end have it added below; the rest stand as they are.
const InitErrorEntry kInitErrors[] = {
    {-39, true, "Fehler bei der WDM-Audio Initialisierung."},
    {-37, true, "DMA Maschine nicht bereit."},
    {-36, true, "DMA Transfer Fehler erkannt."},
    {-35, true, "PCI Bus Fehler erkannt."},
    {-34, true, "Das GSIF Module konnte nicht gestartet werden."},
    {-33, true, "Die Karte wurde deaktiviert."},
    {-31, true, "Kartenspeicher fehlerhaft."},
    {-30, true, "Fpga konnte nicht initialisiert werden."},
    {-29, true, "Midi Modul konnte nicht initialisiert werden."},
    {-28, true, "DirectSound Modul konnte nicht initialisiert werden."},
    {-27, false, "Falsche Version des Moduls corvelmk.SYS"},
    {-26, true, "Der Interrupt Request der Hardware bleibt unerkannt."},
    {-25, true, "IRQ konnte nicht belegt werden."},
    {-24, true, "Die Recordcounter der Corvel MK laufen nicht. "},
    {-23, true, "Die Recordcounter der Corvel MK ließen sich nicht zurücksetzen. "},
    {-22, true, "Die Playcounter der Corvel MK laufen nicht. "},
    {-21, true, "Die Playcounter der Corvel MK ließen sich nicht zurücksetzen. "},
    {-20, false, "Fehler beim Erzeugen eines Kernel Ereignisobjects."},
    {-19, false, "Kernel Audio Devices konnten nicht geöffnet werden."},
    {-18, false, "Kernel Driver Device konnte nicht geöffnet werden."},
    {-17, false, "Das Modul corvelmk.SYS wurde nicht geladen."},
    {-8, false, "Sorry, interner Zeigerfehler."},
    {-7, false, "Fehler beim Lesen der Systemregistrierung."},
    {-6, false, nullptr},
    {-4, true, "Fehlende Timerresourcen im Windows System."},
    {-3, true, "Die passende .RBT Datei konnte nicht im Systemverzeichnis von Windows gefunden werden."},
    {-2, true, nullptr},
    {-1, false, "Nicht genügend Speicher verfügbar."},
};

// The whole text of an entry, as the product words it.
std::string TextOf(const InitErrorEntry& entry) {
    // Codes -6 and -2 are handled before entry.text is read, since their rows hold nullptr. The
    // listed codes also get the driver sentence in front. All other codes only get the no-audio
    // sentence after their text.
    switch (entry.code) {
    case -6:
        return "Die Einstellungen des Corvel MK Treibers können derzeit nicht geändert werden.\r\n"
               "Beenden Sie erst alle Anwendungen, welche die Corvel MK verwenden.";
    case -2:
        return "Fehler beim Lesen der Datei RBT Datei.";
    // A row here can also be prefixed, as -4 is. Its message then carries the card sentence, the
    // driver sentence, its own text and the no-audio sentence, in that order.
    case -27: case -19: case -18: case -17: case -8: case -7: case -4: case -1:
        return std::string(kDriverNotInitialised) + entry.text + kNoAudio;
    default:
        return std::string(entry.text) + kNoAudio;
    }
}

// Cuts UTF-8 text after `count` characters, never inside one.
void CutToCharacters(std::string& text, std::size_t count) {
    // Counts lead bytes only. When the count is reached at a new lead byte, everything from that
    // byte on is cut. Example: for a, é (two bytes), b and count 2, the b at byte 3 is the third
    // lead byte, so the text becomes three bytes long. Shorter text is left unchanged.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a continuation byte
        if (characters++ == count) {
            text.resize(i);
            return;
        }
    }
}

// Formats one integer into at most 63 characters; snprintf truncates anything longer.
std::string WithCode(const char* format, std::int32_t code) {
    char text[64];
    std::snprintf(text, sizeof text, format, code);
    return text;
}

}  // namespace

// Three lines joined by CRLF; the line breaks are part of the text.
const char* const kFirmwareQuestion =
    "Die Firmware ein oder mehrerer Corvel MK ist nicht mit der aktuellen Treiberversion kompatibel.\r\n"
    "Sie können die Corvel MK so nicht verwenden.\r\n"
    "Möchten Sie die notwendige Firmware jetzt in die Corvel MK laden?";
const char* const kRestartQuestion =
    "Damit die Aktualisierung wirksam wird, ist ein Windows Neustart erforderlich.\r\n"
    "Sie können die Corvel MK erst nach einem Windows Neustart wieder benutzen.\r\n"
    "Soll der Neustart jetzt durchgeführt werden ?";

std::string CoreErrorText(std::int32_t code) {
    // A code without a text gives an empty string, so a framed message then ends right after its
    // line break: code 9 yields only the header line.
    switch (code) {
    case 0: return "Success";
    case 1: return WithCode("Common Error #%d", code);
    case 2: return "Invalid Version";
    case 3: return "Invalid Paramter";
    case 4: return "Callback already registered";
    default: return "";
    }
}

std::string InitFailedMessage(std::int32_t code) {
    return "TAVRIN Core Interface Initialization FAILED. \r\n" + CoreErrorText(code);
}

std::string RegisterFailedMessage(std::int32_t code) {
    return "Register at TAVRIN Core Interface Callback FAILED. \r\n" + CoreErrorText(code);
}

std::string InvalidVersionMessage(std::uint32_t version) {
    char text[96];
    // Each part is masked to one byte, so every part is 0..255 and the text always fits the
    // 96-byte buffer.
    std::snprintf(text, sizeof text, "TAVRIN Core Interface has an invalid Version #%u.%u.%u.%u", (version >> 24) & 0xFF,
                  (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF);
    return text;
}

std::string ConfigReadFailedMessage(const tcif::HardwareRecord& record) {
    return "OnTcifAddHW: Read Configuration of " + tcif::NameOf(record) + " FAILED.";
}

std::string InitializationFailedMessage(const tcif::HardwareRecord& record) {
    char numbers[96];
    // %.8X pads the major state to eight hex digits: C0000001 stays as it is and 0x1A becomes
    // 0000001A.
    std::snprintf(numbers, sizeof numbers, "\r\nStateMajor: %.8X\r\nStateMinor: %d\r\nStage: %d", record.StateMajor,
                  record.StateMinor, record.Stage);
    // StateText is a fixed array that may be full with no terminating zero; strnlen stops at its
    // size.
    std::string text(record.StateText, strnlen(record.StateText, sizeof record.StateText));
    return tcif::NameOf(record) + " Initialization FAILED.\r\n" + text + numbers;
}

std::optional<InitErrorBox> InitErrorMessage(std::int32_t cardNumber, std::int32_t code) {
    // Codes 1, 0 and -38 produce no box at all.
    if (code == 1 || code == 0 || code == -38) return std::nullopt;
    // Linear search of the table. A code not in it, including gaps such as -32 or -5, falls
    // through to the internal-error box.
    for (const InitErrorEntry& entry : kInitErrors) {
        if (entry.code != code) continue;
        std::string text = TextOf(entry);
        if (entry.prefixed) {
            text = "Die Hardware der Corvel MK Karte #" + std::to_string(cardNumber) +
                   " konnte nicht initialisiert werden. \r\n" + text;
            // Trims to 512 UTF-8 characters counted by lead byte, not to 512 bytes. Only prefixed
            // texts are trimmed.
            CutToCharacters(text, 512);
        }
        // The caption depends on the code range, not on the row. For example, -27 gets the
        // initialisation caption, while -4 and -2 get the general one.
        const char* caption = code >= -39 && code <= -17 ? "Corvel MK Initialisierungsfehler" : "Corvel MK Fehler";
        return InitErrorBox{text, caption};
    }
    return InitErrorBox{"Undefined ErrId", "Internal Error"};
}

}  // namespace cvpanel
