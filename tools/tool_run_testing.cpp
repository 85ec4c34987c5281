/*
 * Spawns a program with a filtered copy of this process's environment, sends its stdout and stderr
 * to two files in a scratch folder, and later waits for it and reads those files back into a
 * ToolRun. RunTool is StartTool followed at once by FinishTool. Calling StartTool alone lets a
 * test act on the live pid, for example sending it a signal, before FinishTool reaps it. WaitFor
 * polls a condition every 2 ms until a deadline.
 */
#include "tools/tool_run_testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>
#include <sstream>

extern char** environ;

namespace cvtools::testing {
namespace {

// The pointers point into `words`, so `words` must outlive the returned vector and must not grow.
// The trailing null ends the list, as posix_spawn expects for both argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& w : words) {
        pointers.push_back(w.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ToolRun RunTool(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::filesystem::path& scratch) {
    return FinishTool(StartTool(program, args, env, scratch));
}

RunningTool StartTool(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::filesystem::path& scratch) {
    std::vector<std::string> words = {program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> environment;
    // Inherited entries are kept unless `env` names them or they are a display variable. Any name
    // given in `env` is dropped here and then re-added below only with its new value.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // A tool under test shows no message box on the tester's screen unless the test gives it a display.
        const bool display = name == "DISPLAY" || name == "WAYLAND_DISPLAY";
        if (!env.count(name) && !display) {
            environment.push_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        // An empty value adds nothing, and its inherited entry was already skipped, so the
        // variable is removed for the child.
        if (!value.empty()) {
            environment.push_back(name + "=" + value);
        }
    }
    std::vector<char*> argv = Pointers(words);
    std::vector<char*> envp = Pointers(environment);

    // The pid stays -1 unless the spawn succeeds, and FinishTool treats -1 as never started.
    RunningTool running{-1, scratch / "stdout", scratch / "stderr"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC clears output left by an earlier run that used the same scratch folder.
    posix_spawn_file_actions_addopen(&actions, 1, running.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, running.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn does no PATH search, so `program` must be a path to the executable. rc is the
    // error number itself, not errno.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return running;
    }
    running.pid = pid;
    return running;
}

ToolRun FinishTool(const RunningTool& running) {
    ToolRun result;
    // A tool that never started yields exitCode -1 with empty output.
    if (running.pid < 0) {
        return result;
    }
    int status = 0;
    waitpid(running.pid, &status, 0);
    // A signal death maps as on a shell, for example SIGINT (2) gives 130.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadWholeFile(running.out);
    result.err = ReadWholeFile(running.err);
    return result;
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty string rather than an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Shown(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) {
        text += a + " ";
    }
    return text;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is checked before the deadline, so it runs at least once even with a zero
        // timeout.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace cvtools::testing
