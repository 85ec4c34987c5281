// ShellExecuteW for the programs of the prefix's Windows tree. An executable there stands for a real program of
// this system: "corvelmkm.exe" (the control panel) runs as `corvelmknt --prefix PREFIX` from the program folder
// (system.h), or, where the panel is not built there, as its stand-in `corvelmk desktop window open "Corvel MK"
// --class TfrmMain`. The file must exist in the prefix; only programs of the fixed table run, with fixed arguments, so nothing in the
// prefix can choose what is executed. The program runs detached, in its own session, its output appended to
// "<prefix>/log/programs.log".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cvshell {

constexpr int SW_SHOWNORMAL = 1;

// ShellExecute's errors (any result above 32 is success).
constexpr std::intptr_t SE_ERR_FNF = 2;
constexpr std::intptr_t SE_ERR_PNF = 3;
constexpr std::intptr_t SE_ERR_ACCESSDENIED = 5;
constexpr std::intptr_t SE_ERR_OOM = 8;
constexpr std::intptr_t SE_ERR_NOASSOC = 31;
constexpr std::intptr_t kShellExecuteStarted = 42;

// Starts `file` (a Windows path) with `verb` ("open" or empty) in `directory`; `parameters` are not passed on.
std::intptr_t ShellExecute(std::string_view verb, std::string_view file, std::string_view parameters,
                           std::string_view directory, int show);

// The command line the program of the prefix named `fileName` stands for; empty when it is not one of them.
// "corvelmkm.exe" is the control panel `corvelmknt` when it lies in the program folder, else corvelmk's
// desktop window of class "TfrmMain" titled "Corvel MK" in its place.
std::vector<std::string> programFor(std::string_view fileName, const std::filesystem::path& prefixRoot);

}  // namespace cvshell
