#include "host/daemon_launcher.h"

#include "host/machine_log.h"
#include "host/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cvhost {
namespace {

constexpr std::size_t kMaxReadyText = 64 * 1024;

// Exit codes the child uses before the daemon runs.
constexpr int kExecFailed = 127;
// The daemon finds the ready pipe here; every other descriptor of ours is closed for it.
constexpr int kReadyFdInChild = 3;

// Waits for the child and turns its end into an exit code for our caller: its own code, or 1 for a signal.
int Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

std::filesystem::path ProgramBesideSelf(const std::string& name) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path(name) : self.parent_path() / name;
}

LaunchResult LaunchDaemon(const LaunchOptions& options) {
    LaunchResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.message = std::string("cannot create a pipe: ") + std::strerror(errno);
        return result;
    }
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    // Opened here, so a log that cannot be used (a link in its place) is said as such.
    std::string logError;
    UniqueFd logFile(OpenMachineLog(options.logFile, logError));
    if (!logFile) {
        result.message = "cannot start the machine: " + logError;
        return result;
    }

    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    std::vector<std::string> words = {options.program.filename().string()};
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    words.push_back("--ready-fd");
    words.push_back(std::to_string(kReadyFdInChild));
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const std::string execFailed = "cannot run " + options.program.string() + "\n";

    const pid_t pid = ::fork();
    if (pid < 0) {
        result.message = std::string("cannot start the machine: ") + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        // The daemon outlives us: its own session, no terminal, its output in the log, and none of our other
        // descriptors (a caller's pipe held open by it would never see its end).
        ::setsid();
        int ready = writeEnd.get();
        const int devNull = ::open("/dev/null", O_RDONLY);
        const int log = logFile.get();
        const bool wired = devNull >= 0 && log >= 0 && ::dup2(devNull, 0) == 0 && ::dup2(log, 1) == 1 &&
                           ::dup2(log, 2) == 2 &&
                           (ready == kReadyFdInChild ? ::fcntl(ready, F_SETFD, 0) == 0
                                                     : ::dup2(ready, kReadyFdInChild) == kReadyFdInChild);
        if (wired) {
            ready = kReadyFdInChild;
            ::close_range(kReadyFdInChild + 1, ~0U, 0);
            ::execv(options.program.c_str(), argv.data());
        }
        [[maybe_unused]] ssize_t n = ::write(ready, execFailed.data(), execFailed.size());
        ::_exit(kExecFailed);
    }
    result.pid = pid;
    writeEnd.reset();
    logFile.reset();

    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + options.readyTimeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        pollfd fd{readEnd.get(), POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            ::kill(pid, SIGTERM);
            result.outcome = LaunchResult::Outcome::TimedOut;
            result.message = "the machine did not become ready within " +
                             std::to_string(options.readyTimeout.count()) + " ms; see " + options.logFile.string();
            return result;
        }
        char buffer[512];
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxReadyText) {
            ::kill(pid, SIGTERM);  // not a daemon that speaks this protocol
            text.resize(kMaxReadyText);
            break;
        }
    }
    if (text.ends_with(kReadyWord)) {
        std::string_view notes(text.data(), text.size() - kReadyWord.size());
        std::vector<std::string> notAdded;
        while (!notes.empty() && notes.starts_with(kNotAddedWord)) {
            const std::size_t end = notes.find('\n');
            if (end == std::string_view::npos) break;
            notAdded.emplace_back(notes.substr(kNotAddedWord.size(), end - kNotAddedWord.size()));
            notes.remove_prefix(end + 1);
        }
        if (notes.empty()) {
            result.outcome = LaunchResult::Outcome::Ready;
            result.notAdded = std::move(notAdded);
            return result;
        }
    }
    // The daemon said why and ends; its exit code tells bad arguments from other failures.
    result.exitCode = Reap(pid);
    result.message = text.empty() ? "the machine ended without a word (exit code " +
                                        std::to_string(result.exitCode) + "); see " + options.logFile.string()
                                  : text;
    while (!result.message.empty() && result.message.back() == '\n') {
        result.message.pop_back();
    }
    if (result.exitCode == 0) {
        result.exitCode = 1;
    }
    return result;
}

}  // namespace cvhost
