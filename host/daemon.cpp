#include "host/daemon.h"

#include "host/audio/audio_stack.h"
#include "host/audio/audio_wire.h"
#include "host/control_server.h"
#include "host/daemon_launcher.h"
#include "host/device_links.h"
#include "host/device_server.h"
#include "host/instance_lock.h"
#include "host/machine.h"
#include "host/machine_files.h"
#include "host/machine_log.h"
#include "host/os_version.h"
#include "host/stream_service.h"
#include "os/prefix/prefix.h"

#include <CLI/CLI.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>

namespace cvhost {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitWrongArguments = 2;

// The log this daemon's output goes to, once the prefix is known; it is rotated as it fills.
std::mutex gLogMutex;
std::filesystem::path gLogPath;

void Log(const std::string& message) {
    const std::lock_guard<std::mutex> hold(gLogMutex);
    std::cerr << "corvelmkd: " << message << std::endl;
    std::string error;
    if (!gLogPath.empty() && !RotateMachineLogIfFull(gLogPath, error)) {
        std::cerr << "corvelmkd: " << error << std::endl;
    }
}

// The word the launcher waits for: "ready", or why the machine could not start. Written once.
class ReadyChannel {
public:
    explicit ReadyChannel(int fd) : fd_(fd) {}
    ~ReadyChannel() { Close(); }
    ReadyChannel(const ReadyChannel&) = delete;
    ReadyChannel& operator=(const ReadyChannel&) = delete;

    int Fail(const std::string& message, int code) {
        Log(message);
        Say(message + "\n");
        return code;
    }
    // `notes`: lines the launcher shows beside the ready word.
    void Ready(const std::string& notes) { Say(notes + std::string(kReadyWord)); }

private:
    void Say(const std::string& text) {
        if (fd_ < 0) {
            return;
        }
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                Log(std::string("cannot tell the launcher: ") + std::strerror(errno));
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        Close();
    }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int fd_;
};

struct Arguments {
    std::string prefix;
    std::string boards;
    std::string os = kDefaultOsVersion;
    int readyFd = -1;
};


Reply WorldReply(const WorldResult& result) {
    const ReplyKind kind = result.ok ? ReplyKind::Ok : result.invalid ? ReplyKind::Invalid : ReplyKind::Failed;
    return {kind, result.message + "\n"};
}

// "running TAKEN WANTED" or "done FRAMES RATE PATH"; a failed capture is a failed reply saying why.
Reply CaptureReply(std::uint64_t id, const cvboard::CaptureStatus& status) {
    switch (status.state) {
    case cvboard::CaptureStatus::State::Running:
        return {ReplyKind::Ok, "running " + std::to_string(status.taken) + " " + std::to_string(status.wanted) + "\n"};
    case cvboard::CaptureStatus::State::Done:
        return {ReplyKind::Ok, "done " + std::to_string(status.written) + " " + std::to_string(status.rate) + " " +
                                   status.path.string() + "\n"};
    case cvboard::CaptureStatus::State::Failed:
        break;
    }
    return {ReplyKind::Failed, "capture " + std::to_string(id) + " of " + status.path.string() + " failed after " +
                                   std::to_string(status.written) + " of " + std::to_string(status.wanted) +
                                   " frames: " + status.error + "\n"};
}

Reply Answer(Machine& machine, StreamService* streams, cvaudio::AudioStack* audio, const Request& request,
             bool& stopServing) {
    std::string error;
    switch (request.verb) {
    case Request::Verb::Status: {
        const std::vector<SlotReport> reports = machine.Status(error);
        return {error.empty() ? ReplyKind::Ok : ReplyKind::Failed, FormatSlotReports(reports) + error};
    }
    case Request::Verb::Cards: {
        std::string body;
        for (const ListedBoard& board : machine.Listed()) {
            body += std::to_string(board.slot) + " " + board.board + " " +
                    (board.stateKeyPath.empty() ? std::string("-") : EncodeWord(board.stateKeyPath)) + "\n";
        }
        return {ReplyKind::Ok, body};
    }
    case Request::Verb::Stats: {
        MachineStats stats;
        rusage usage{};
        if (::getrusage(RUSAGE_SELF, &usage) == 0) {
            const auto ns = [](const timeval& t) {
                return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_usec) * 1000u;
            };
            stats.cpuNs = ns(usage.ru_utime) + ns(usage.ru_stime);
        }
        stats.wallNs = static_cast<std::uint64_t>(machine.Kernel().now());
        if (streams != nullptr) streams->CollectStats(machine, request.reset, stats);
        if (audio != nullptr) {
            for (const cvaudio::PinCounts& counts : audio->Counts(request.reset)) {
                stats.pins.push_back({counts.device.card, counts.device.direction == cvaudio::Direction::Playback,
                                      counts.device.name, counts.open, counts.clientXruns, counts.machineMissed});
                // A card the stats do not list (gone) gets no figures.
                if (counts.wake.samples != 0) stats.clientWake[counts.device.card].Add(counts.wake);
            }
        }
        SummarizeClientWake(stats);
        return {ReplyKind::Ok, FormatStats(stats)};
    }
    case Request::Verb::Plug: {
        const PlugResult result = machine.Plug(request.board);
        return {result.ok ? ReplyKind::Ok : ReplyKind::Failed, result.message + "\n"};
    }
    case Request::Verb::Unplug: {
        // A board that goes without asking takes its pairs along: their streams end first, those of other
        // cards play on.
        if (streams != nullptr && request.unplugKind == UnplugKind::Surprise) {
            streams->CloseCard(request.slot, "card " + std::to_string(request.slot) + " was removed");
        }
        const UnplugResult result = machine.Unplug(request.slot, request.unplugKind);
        return {result.ok ? ReplyKind::Ok : ReplyKind::Failed, result.message + "\n"};
    }
    case Request::Verb::BoardShow: {
        std::optional<std::string> text = machine.BoardText(request.slot, request.view, error);
        return text ? Reply{ReplyKind::Ok, *text} : Reply{ReplyKind::Failed, error + "\n"};
    }
    case Request::Verb::BoardInput:
        return WorldReply(machine.SetInput(request.slot, request.pair, request.source));
    case Request::Verb::BoardClock:
        return WorldReply(machine.SetClockInput(request.slot, request.clockInput, request.clockSignal));
    case Request::Verb::BoardCapture:
        return WorldReply(machine.StartCapture(request.slot, request.output, request.seconds, request.path));
    case Request::Verb::CaptureStatus: {
        const std::optional<cvboard::CaptureStatus> status =
            machine.CaptureStatusOf(request.slot, request.captureId, error);
        return status ? CaptureReply(request.captureId, *status) : Reply{ReplyKind::Invalid, error + "\n"};
    }
    case Request::Verb::CaptureCancel:
        return WorldReply(machine.CancelCapture(request.slot, request.captureId));
    case Request::Verb::Stream:
        if (streams == nullptr) return {ReplyKind::Failed, "this machine's driver plays no streams\n"};
        return streams->Answer(machine, request.stream);
    case Request::Verb::Stop: {
        stopServing = true;
        if (streams != nullptr) streams->CloseAll();
        const StopReport report = machine.Stop();
        return {report.outstanding == 0 ? ReplyKind::Ok : ReplyKind::Failed, report.text};
    }
    }
    return {ReplyKind::Failed, "unknown request\n"};
}

// The id of the stream or capture the request started, if it did.
std::optional<std::uint64_t> StartedJob(const Request& request, const Reply& reply) {
    const bool starts = request.verb == Request::Verb::BoardCapture ||
                        (request.verb == Request::Verb::Stream &&
                         (request.stream.action == StreamRequest::Action::Play ||
                          request.stream.action == StreamRequest::Action::Record));
    if (!starts || reply.kind != ReplyKind::Ok) return std::nullopt;
    std::uint64_t id = 0;
    const char* end = reply.body.data() + reply.body.size();
    const auto [next, error] = std::from_chars(reply.body.data(), end, id);
    if (error != std::errc() || next == reply.body.data()) return std::nullopt;
    return id;
}

// Which request a log line talks about.
std::string Describe(const Request& request) {
    std::string line = FormatRequest(request);
    line.pop_back();
    return line;
}

}  // namespace

int RunDaemon(int argc, char** argv, PDRIVER_INITIALIZE driverEntry, StreamService* streams,
              const AudioBackendFactory& audio) {
    // Stop signals are taken as a descriptor the server waits on; blocked before any thread exists, so every
    // thread of the machine inherits the mask and none of them is interrupted by them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);  // a launcher or client that went away is an error code, not our end

    Arguments arguments;
    CLI::App app("The Corvel MK machine: kernel, driver and boards of one prefix", "corvelmkd");
    app.add_option("--prefix", arguments.prefix, "Prefix folder (default: as corvelmk chooses it)");
    app.add_option("--boards", arguments.boards, "Boards in PnP order: DEVICE:REV[+FAULT...],...")->required();
    app.add_option("--os", arguments.os, "The operating system version the machine plays: 5.1 or 6.1")
        ->check(CLI::IsMember(OsVersionNames()));
    app.add_option("--ready-fd", arguments.readyFd, "Write \"ready\" (or why not) here, then close it")
        ->check(CLI::NonNegativeNumber);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == static_cast<int>(CLI::ExitCodes::Success) ? kExitOk : kExitWrongArguments;
    }
    ReadyChannel ready(arguments.readyFd);

    std::vector<cvboard::BoardDescription> boards;
    std::string error;
    if (!cvboard::ParseBoardList(arguments.boards, boards, error)) {
        return ready.Fail(error, kExitWrongArguments);
    }
    std::optional<std::filesystem::path> option;
    if (app.count("--prefix") > 0) {
        option = arguments.prefix;
    }
    std::unique_ptr<cvprefix::Prefix> prefix;
    cvprefix::PrefixChoiceError why = cvprefix::PrefixChoiceError::None;
    if (std::optional<std::filesystem::path> root =
            cvprefix::resolvePrefixPath(option, cvprefix::processEnvironment(), error, &why)) {
        prefix = cvprefix::Prefix::open(*root, error);
    }
    if (!prefix) {
        return ready.Fail(error, why == cvprefix::PrefixChoiceError::Empty ? kExitWrongArguments : kExitFailed);
    }
    // The locks come before anything that touches a running machine's state: the boot, the socket. The one in
    // the prefix decides; the runtime folder's names the pid where clients look.
    std::unique_ptr<InstanceLock> prefixLock = InstanceLock::Acquire(prefix->machineLockFile(), error);
    if (!prefixLock) {
        return ready.Fail(error, kExitFailed);
    }
    std::unique_ptr<InstanceLock> lock = InstanceLock::Acquire(MachinePidPath(prefix->runtimeDir()), error);
    if (!lock) {
        return ready.Fail(error, kExitFailed);
    }
    {
        const std::lock_guard<std::mutex> hold(gLogMutex);
        gLogPath = MachineLogPath(prefix->runtimeDir());
    }
    if (cvreg::Status s = prefix->boot(); s != cvreg::Status::Ok) {
        return ready.Fail(std::string("cannot boot the prefix: ") + cvreg::statusText(s) + " " +
                              cvreg::Registry::lastStoreError(),
                          kExitFailed);
    }
    UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (!signals) {
        return ready.Fail(std::string("cannot take stop signals: ") + std::strerror(errno), kExitFailed);
    }

    MachineOptions options;
    options.registry = &prefix->registry();
    options.driverEntry = driverEntry;
    if (!ApplyOsVersion(arguments.os, options.kernel)) {
        return ready.Fail("no such operating system version: " + arguments.os, kExitFailed);
    }
    Machine machine(options);
    {
        const cvkernel::KernelOptions& os = machine.Kernel().options();
        Log("the kernel reports Windows " + std::to_string(os.osMajorVersion) + "." +
            std::to_string(os.osMinorVersion) + " build " + std::to_string(os.osBuildNumber));
    }
    {
        // Interrupts, timers and DPCs share the clock's thread: it is the machine's real-time path.
        const cvrealtime::Outcome scheduling = machine.Kernel().raiseClockThread(cvrealtime::kMachinePriority);
        Log(scheduling.granted ? "the clock thread runs with " + scheduling.message
                               : "the clock thread: " + scheduling.message);
        // A real-time thread that waits for a page to come back from swap misses blocks all the same.
        if (scheduling.granted) Log(cvrealtime::LockProcessMemory().message);
    }
    if (const NTSTATUS status = machine.Load(); !NT_SUCCESS(status)) {
        return ready.Fail(std::string("the driver did not load: ") + StatusName(status), kExitFailed);
    }
    // A board the machine could not take at all (no slot left) is told to the launcher too; one whose start
    // failed keeps its slot and its report, which the status shows.
    std::string notAdded;
    for (const cvboard::BoardDescription& board : boards) {
        const PlugResult result = machine.Plug(board);
        Log(result.message);
        if (!result.ok && !result.slot) notAdded += std::string(kNotAddedWord) + result.message + "\n";
    }
    std::unique_ptr<ControlServer> server =
        ControlServer::Listen(MachineSocketPath(prefix->runtimeDir()), ::geteuid(), error);
    if (!server) {
        return ready.Fail(error, kExitFailed);
    }
    // Every device link and interface to other processes; the set follows each PnP change.
    std::unique_ptr<DeviceServer> devices = DeviceServer::Start(prefix->runtimeDir(), ::geteuid(), Log, error);
    if (!devices) {
        return ready.Fail(error, kExitFailed);
    }
    auto serveDevices = [&] {
        std::string trouble;
        if (!devices->ServeOnly(MachineDevices(machine), trouble)) Log("some devices are not served: " + trouble);
    };
    serveDevices();
    std::unique_ptr<cvaudio::AudioStack> audioStack = cvaudio::AudioStack::Start(
        cvaudio::AudioSocketPath(prefix->runtimeDir()), ::geteuid(), audio ? audio(machine) : nullptr, Log, error);
    if (!audioStack) {
        return ready.Fail(error, kExitFailed);
    }
    ready.Ready(notAdded);
    Log("serving " + server->SocketPath().string() + " (pid " + std::to_string(::getpid()) + ")");

    std::size_t outstanding = 0;
    // The machine takes one request at a time, like PnP events on the PnP manager's one thread; the server
    // reads each request on its connection's own thread.
    std::mutex machineMutex;
    const bool stopRequested = server->Serve(
        [&](const Request& request, ConnectionTerms& terms) {
            std::lock_guard serving(machineMutex);
            // Clients are disconnected (cleanup and close of their files) before the boards go.
            if (request.verb == Request::Verb::Stop) {
                audioStack.reset();
                devices.reset();
            }
            Reply reply = Answer(machine, streams, audioStack.get(), request, terms.stopServing);
            if (devices) serveDevices();
            if (request.verb == Request::Verb::Stop) {
                outstanding = reply.kind == ReplyKind::Ok ? 0 : 1;
            }
            std::string said = reply.body;
            if (!said.empty() && said.back() == '\n') {
                said.pop_back();
            }
            // A capture's or stream's status is asked for many times a second while it runs: not worth a line each.
            const bool statusPoll = request.verb == Request::Verb::CaptureStatus || request.verb == Request::Verb::Cards ||
                                    request.verb == Request::Verb::Stats ||
                                    (request.verb == Request::Verb::Stream &&
                                     request.stream.action == StreamRequest::Action::Status);
            if (!statusPoll) {
                Log(Describe(request) + ": " + (request.verb == Request::Verb::BoardShow ? "shown" : said));
            }
            // A stream or capture lives as long as the connection that started it: a client that went away
            // (ended, killed) leaves nothing running.
            if (const std::optional<std::uint64_t> job = StartedJob(request, reply)) {
                const std::uint64_t id = *job;
                if (request.verb == Request::Verb::Stream) {
                    terms.onHangUp = [&, id] {
                        std::lock_guard again(machineMutex);
                        if (streams->Abandon(id, "its client went away")) {
                            Log("stream " + std::to_string(id) + ": its client went away; stopped");
                        }
                    };
                } else {
                    terms.onHangUp = [&, id, slot = request.slot] {
                        std::lock_guard again(machineMutex);
                        if (machine.CancelCapture(slot, id).ok) {
                            Log("capture " + std::to_string(id) + ": its client went away; stopped");
                        }
                    };
                }
            }
            return reply;
        },
        signals.get(), Log);
    if (!stopRequested) {
        Log("stop signal: removing every board");
        audioStack.reset();
        devices.reset();
        if (streams != nullptr) streams->CloseAll();
        const StopReport report = machine.Stop();
        outstanding = report.outstanding;
        Log(report.text);
    }
    return outstanding == 0 ? kExitOk : kExitFailed;
}

}  // namespace cvhost
