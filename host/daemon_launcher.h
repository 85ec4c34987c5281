// Starting the machine daemon in the background and waiting until it is ready.
//
// The daemon gets the write end of a pipe (--ready-fd). It writes "ready\n" there once the driver is loaded,
// every board's start has finished and the control socket answers, and closes it; when it cannot start it
// writes what went wrong instead and exits. The launcher reads the pipe to its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace cvhost {

// What the daemon writes on the ready pipe when it serves. Lines before it that start with kNotAddedWord name
// a board the machine could not take; it serves the others.
constexpr std::string_view kReadyWord = "ready\n";
constexpr std::string_view kNotAddedWord = "not added: ";

struct LaunchResult {
    enum class Outcome {
        Ready,
        Failed,  // the daemon said why (`message`) and exited with `exitCode`
        TimedOut,  // no word in time; the daemon was asked to end
    };
    Outcome outcome = Outcome::Failed;
    std::string message;
    std::vector<std::string> notAdded;  // Ready: why each board the machine could not take was left out
    int exitCode = 1;
    pid_t pid = -1;
};

struct LaunchOptions {
    std::filesystem::path program;    // the daemon
    std::vector<std::string> arguments;  // after the program name; "--ready-fd N" is added
    std::filesystem::path logFile;    // its stdout and stderr, appended
    std::chrono::milliseconds readyTimeout{std::chrono::minutes(2)};
};

// Runs the daemon in its own session, detached from our terminal, and waits for its word.
LaunchResult LaunchDaemon(const LaunchOptions& options);

// The daemon program beside the running one (the tools and the daemon are installed in one folder).
std::filesystem::path ProgramBesideSelf(const std::string& name);

}  // namespace cvhost
