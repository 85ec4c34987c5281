// Message boxes. A box is answered by the prefix's recorded answer policy (what a person would click, set with
// `corvelmk desktop answer`); without one, and when a display is there, it is shown on screen by the dialog
// program beside the running program (`corvelmk-dialog`) and a person answers. Every box is written with its
// answer to "<prefix>/log/desktop.log", so tests and scripts see every box a program showed.
#pragma once

#include "os/desktop/windows.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace cvdesktop {

constexpr std::uint32_t MB_OK = 0x0;
constexpr std::uint32_t MB_OKCANCEL = 0x1;
constexpr std::uint32_t MB_YESNOCANCEL = 0x3;
constexpr std::uint32_t MB_YESNO = 0x4;
constexpr std::uint32_t MB_ICONERROR = 0x10;
constexpr std::uint32_t MB_ICONQUESTION = 0x20;
constexpr std::uint32_t MB_ICONWARNING = 0x30;
constexpr std::uint32_t MB_ICONINFORMATION = 0x40;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// The button pressed; 0 with the last error set when no system is attached or the box cannot be recorded.
int MessageBox(Hwnd owner, std::string_view text, std::string_view caption, std::uint32_t type);

// The answer policy: "yes", "no", "ok" or "cancel". A box without that button gets its cautious answer (No, or
// Cancel, or OK for a box with OK alone), which is also the answer when no policy was recorded and no box can be
// shown. "ask" forgets the recorded policy.
bool setAnswerPolicy(std::string_view answer);
std::string answerPolicy();

// A text as one log line: backslash, quote, CR, LF and other control characters escaped.
std::string escapedForLog(std::string_view text);

}  // namespace cvdesktop
