// Runs a built program as a user would, for the command tests: its exit code and what it printed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cvtools::testing {

struct ToolRun {
    int exitCode = -1;  // 128 + signal when the program was killed
    std::string out;
    std::string err;
};

// Runs `program` with `args`. Each `env` entry replaces a variable of this process, or removes it when its value
// is empty; DISPLAY and WAYLAND_DISPLAY are removed unless given, so no tool shows a box on the tester's screen.
// The program's output goes through two files in `scratch`.
ToolRun RunTool(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::filesystem::path& scratch);

// Checks `condition` until it holds or `timeout` has passed, waiting a few milliseconds on the clock between
// checks instead of spinning a core; whether it held.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A program started by StartTool and not yet waited for.
struct RunningTool {
    int pid = -1;  // -1 when it could not be started
    std::filesystem::path out;
    std::filesystem::path err;
};
RunningTool StartTool(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::filesystem::path& scratch);
// Waits for the program to end; its exit code and what it printed.
ToolRun FinishTool(const RunningTool& running);

std::string ReadWholeFile(const std::filesystem::path& path);

// The words joined by blanks, to name a case in a failure message.
std::string Shown(const std::vector<std::string>& args);

}  // namespace cvtools::testing
