/*
 * Runs the soak's machine as a separate daemon process. Start prepares a prefix with the card
 * settings, launches the daemon with the boards and keeps its pid. Every later call sends one
 * request over the control socket under the prefix's runtime folder. Each capture keeps its
 * control connection open in captures_ until WaitCaptures has seen all of them end or Stop clears
 * them. Stats with reset records the daemon's CPU counter so OwnCpuSeconds can count from there.
 * The destructor calls Stop, which asks the daemon to stop, falls back to SIGTERM, reaps the
 * process and reports an unclean end.
 */
#include "bench/soak/daemon_machine.h"

#include "bench/soak/in_process_machine.h"
#include "host/control_client.h"
#include "host/daemon_launcher.h"
#include "host/machine_files.h"
#include "os/prefix/prefix.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace cvsoak {
namespace {

// Callers reach this only when the call failed. NotRunning and Broken get fixed wording. An
// answered call here is an error reply, which yields its body with trailing newlines cut: "no such
// card\n\n" becomes "no such card".
std::string ReplyError(const cvhost::CallResult& result) {
    switch (result.outcome) {
        case cvhost::CallResult::Outcome::NotRunning: return "the machine is not running";
        case cvhost::CallResult::Outcome::Broken: return "the machine's answer is broken: " + result.error;
        case cvhost::CallResult::Outcome::Answered: break;
    }
    std::string body = result.reply.body;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    return body;
}

// Success needs both an answer and an Ok kind, so an error reply from a running daemon counts as a
// failure.
bool Answered(const cvhost::CallResult& result) {
    return result.outcome == cvhost::CallResult::Outcome::Answered && result.reply.kind == cvhost::ReplyKind::Ok;
}

}  // namespace

// Until LaunchDaemon succeeds pid_ stays -1, so returning nullptr before then leaves the
// destructor's Stop nothing to do.
std::unique_ptr<DaemonMachine> DaemonMachine::Start(const SoakOptions& options, const std::filesystem::path& daemon,
                                                    std::string& error) {
    std::unique_ptr<DaemonMachine> self(new DaemonMachine());
    self->prefix_ = options.dir / "prefix";
    {
        // The prefix is made and given the settings here, then closed: the daemon takes it over.
        std::unique_ptr<cvprefix::Prefix> prefix = cvprefix::Prefix::open(self->prefix_, error);
        if (!prefix) {
            error = "prefix: " + error;
            return nullptr;
        }
        self->runtime_ = prefix->runtimeDir();
        if (!WriteCardSettings(prefix->registry(), options, error)) return nullptr;
    }
    std::string boards;
    // One description per board, comma-separated: three boards give "4444:09,4444:09,4444:09".
    for (int board = 0; board < options.boards; ++board) boards += (board == 0 ? "" : ",") + std::string("4444:09");
    cvhost::LaunchOptions launch;
    launch.program = daemon;
    launch.arguments = {"--prefix", self->prefix_.string(), "--boards", boards};
    self->log_ = options.dir / "machine.log";
    launch.logFile = self->log_;
    const cvhost::LaunchResult started = cvhost::LaunchDaemon(launch);
    if (started.outcome != cvhost::LaunchResult::Outcome::Ready) {
        error = "the machine did not start: " + started.message + " (its log: " + self->log_.string() + ")";
        return nullptr;
    }
    self->pid_ = started.pid;
    if (!started.notAdded.empty()) {
        error = "a board was not added: " + started.notAdded.front();
        return nullptr;  // the destructor stops the daemon
    }
    return self;
}

DaemonMachine::~DaemonMachine() { (void)Stop(); }

bool DaemonMachine::SetInput(int slot, int pair, const std::string& source, std::string& error) {
    const cvboard::ParsedInputSource parsed = cvboard::InputSourceSpec::Parse(source);
    if (!parsed.source) {
        error = parsed.error;
        return false;
    }
    cvhost::Request request;
    request.verb = cvhost::Request::Verb::BoardInput;
    request.slot = slot;
    request.pair = pair;
    request.source = *parsed.source;
    const cvhost::CallResult result = cvhost::CallMachine(cvhost::MachineSocketPath(runtime_), request);
    if (!Answered(result)) error = "input " + std::to_string(pair) + " of card " + std::to_string(slot) + ": " + ReplyError(result);
    return Answered(result);
}

bool DaemonMachine::StartCapture(int slot, int output, double seconds, const std::filesystem::path& path,
                                 std::string& error) {
    cvhost::Request request;
    request.verb = cvhost::Request::Verb::BoardCapture;
    request.slot = slot;
    request.output = output;
    request.seconds = seconds;
    // Made absolute because the daemon is another process and may not share this one's working
    // directory.
    request.path = std::filesystem::absolute(path).string();
    Capture capture;
    capture.slot = slot;
    // The connection stays open in capture.holder. The capture lives until that descriptor closes,
    // which happens when captures_ is cleared or this object is destroyed.
    const cvhost::CallResult result = cvhost::CallMachineAndHold(cvhost::MachineSocketPath(runtime_), request, capture.holder);
    if (!Answered(result)) {
        error = "capture of output " + std::to_string(output) + " of card " + std::to_string(slot) + ": " + ReplyError(result);
        return false;
    }
    try {
        // The body must be the id in decimal. stoull throws on text without a leading number or on
        // an id out of range, and both are caught below.
        capture.id = std::stoull(result.reply.body);
    } catch (const std::exception&) {
        error = "the machine answered the capture with \"" + result.reply.body + "\", not its id";
        return false;
    }
    captures_.push_back(std::move(capture));
    return true;
}

bool DaemonMachine::WaitCaptures(std::string& error) {
    for (const Capture& capture : captures_) {
        // Each capture gets its own 30 s from when its polling starts, so waiting for several
        // captures can take longer in total.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        cvhost::Request request;
        request.verb = cvhost::Request::Verb::CaptureStatus;
        request.slot = capture.slot;
        request.captureId = capture.id;
        while (true) {
            const cvhost::CallResult result = cvhost::CallMachine(cvhost::MachineSocketPath(runtime_), request);
            if (!Answered(result)) {
                error = "capture " + std::to_string(capture.id) + ": " + ReplyError(result);
                return false;
            }
            // Any answered body that starts with "done" ends the wait. Every other answered body
            // means the capture is still running, and it is polled again 20 ms later.
            if (result.reply.body.rfind("done", 0) == 0) break;
            if (std::chrono::steady_clock::now() > giveUp) {
                error = "capture " + std::to_string(capture.id) + " has not ended 30 s after the run: " + result.reply.body;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    captures_.clear();
    return true;
}

std::optional<cvhost::MachineStats> DaemonMachine::Stats(bool reset, std::string& error) {
    cvhost::Request request;
    request.verb = cvhost::Request::Verb::Stats;
    request.reset = reset;
    const cvhost::CallResult result = cvhost::CallMachine(cvhost::MachineSocketPath(runtime_), request);
    if (!Answered(result)) {
        error = "stats: " + ReplyError(result);
        return std::nullopt;
    }
    std::optional<cvhost::MachineStats> stats = cvhost::ParseStats(result.reply.body, error);
    // The baseline moves only when a reset was asked for and the reply parsed.
    if (stats && reset) cpuAtReset_ = stats->cpuNs;
    return stats;
}

double DaemonMachine::OwnCpuSeconds(const cvhost::MachineStats& stats) const {
    // Example: a baseline of 4e9 ns and a current 6.5e9 ns give 2.5 s.
    return static_cast<double>(stats.cpuNs - cpuAtReset_) / 1e9;
}

std::string DaemonMachine::Stop() {
    if (pid_ < 0) return "";
    captures_.clear();
    cvhost::Request request;
    request.verb = cvhost::Request::Verb::Stop;
    const cvhost::CallResult result = cvhost::CallMachine(cvhost::MachineSocketPath(runtime_), request);
    std::string problem;
    // When the daemon cannot be asked to stop, it is sent SIGTERM, and this reason replaces any
    // report of its exit status.
    if (!Answered(result)) {
        problem = "the stop failed: " + ReplyError(result) + "; ended it with SIGTERM";
        ::kill(pid_, SIGTERM);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // With pid_ at -1, later calls, including the destructor's, return at once.
    pid_ = -1;
    // Exit code 3 reads "the machine ended with exit code 3 (its log: ...)"; a death by signal
    // just says "a signal".
    if (problem.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        problem = "the machine ended with " + std::string(WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                                                              : "a signal") +
                  " (its log: " + log_.string() + ")";
    }
    return problem;
}

}  // namespace cvsoak
