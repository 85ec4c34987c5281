// The installed system a process of the prefix works on: which prefix, which clock, where the programs the
// prefix's Windows tree stands for are, and the prefix's logs. Every user-mode stand-in (shell, desktop,
// SetupAPI) and every program loaded into the process (the co-installer) goes through this one record, so it
// lives in this shared library, once per process.
#pragma once

#include "os/clock/clock.h"
#include "os/prefix/prefix.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace cvshell {

// Opens the prefix at `root` (creating and seeding it when needed) as this process's system. A process works on
// one system at a time: attaching again replaces it. False and `error` when the prefix cannot be opened.
bool attachSystem(const std::filesystem::path& root, std::string& error);
// Forgets the system (tests end with it); the stand-ins then fail as on a machine without one.
void detachSystem();
// The attached prefix, nullptr when none is attached.
cvprefix::Prefix* systemPrefix();

// The clock Sleep and the desktop's waits use: real time unless a test installs a virtual clock.
void setClock(cvclock::Clock* clock);  // nullptr: back to real time
cvclock::Clock& systemClock();

// Sleep: on a virtual clock time moves by `milliseconds` at once; `hook`, when set, runs first (a test uses it
// to let the other processes of the prefix catch up, e.g. handle the messages posted to their windows).
void Sleep(std::uint32_t milliseconds);
void setSleepHook(std::function<void(std::uint32_t milliseconds)> hook);

// The folder holding the programs the prefix's executables stand for (corvelmk and its neighbours): the folder
// of the running program unless set.
void setProgramFolder(const std::filesystem::path& folder);
std::filesystem::path programFolder();

// Appends one line to "<prefix>/log/<name>.log" (created private to the user; a symbolic link there is refused).
// False when no system is attached or the log cannot be written.
bool appendLog(std::string_view name, std::string_view line);
std::filesystem::path logFile(std::string_view name);

}  // namespace cvshell
