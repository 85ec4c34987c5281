// `corvelmk machine start|status|plug|unplug|stop`: the prefix's machine, which hosts the kernel, the driver and
// the simulated boards in the background.
#include "host/control_client.h"
#include "host/daemon_launcher.h"
#include "host/instance_lock.h"
#include "host/machine_files.h"
#include "host/os_version.h"
#include "tools/commands.h"
#include "tools/machine_call.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace cvtools {

namespace {

// The daemon releases its lock right after its last answer; a `machine start` that follows a stop must find
// the prefix free.
constexpr std::chrono::seconds kStopGrace{30};

// True when a machine holds the prefix's lock but no longer serves its control socket (the file was removed).
bool RunningWithoutSocket(const cvprefix::Prefix& prefix) {
    std::error_code ignored;
    return !cvhost::InstanceLock::WaitUntilFree(cvhost::MachinePidPath(prefix.runtimeDir()),
                                                std::chrono::milliseconds(0)) &&
           !std::filesystem::exists(cvhost::MachineSocketPath(prefix.runtimeDir()), ignored);
}

struct MachineOptions {
    std::string boards;
    std::string os = cvhost::kDefaultOsVersion;
    std::string board;
    std::string slot;
    std::string how = "remove";
};


int machineStart(CommandContext& context, const MachineOptions& options) {
    std::vector<cvboard::BoardDescription> descriptions;
    std::string error;
    if (!cvboard::ParseBoardList(options.boards, descriptions, error)) {
        return context.fail(error, kExitWrongArguments);
    }
    std::vector<std::string> boards;
    for (const cvboard::BoardDescription& description : descriptions) {
        boards.push_back(description.ToString());
    }
    cvprefix::Prefix* prefix = context.prefix();
    if (!prefix) {
        return kExitFailed;
    }
    std::string list;
    for (const std::string& board : boards) {
        list += (list.empty() ? "" : ",") + board;
    }
    cvhost::LaunchOptions launch;
    launch.program = cvhost::ProgramBesideSelf("corvelmkd");
    launch.arguments = {"--prefix", prefix->root().string(), "--boards", list, "--os", options.os};
    launch.logFile = cvhost::MachineLogPath(prefix->runtimeDir());
    const std::filesystem::path pidPath = cvhost::MachinePidPath(prefix->runtimeDir());
    const bool held = !cvhost::InstanceLock::WaitUntilFree(pidPath, std::chrono::milliseconds(0));
    std::error_code ignored;
    if (held && !std::filesystem::exists(cvhost::MachineSocketPath(prefix->runtimeDir()), ignored)) {
        const std::optional<pid_t> pid = cvhost::InstanceLock::ReadPid(pidPath);
        return context.fail("the machine is already running" +
                            (pid ? " (pid " + std::to_string(*pid) + ")" : std::string()) +
                            ", but its control socket is gone; end it with: corvelmk machine stop");
    }
    // A machine that stops cleanly empties its lock file; a pid left in a lock nobody holds is one that was killed
    // or crashed. Its sockets are cleared by the new start and the registry keeps every committed change: say so.
    const std::optional<pid_t> unclean = held ? std::nullopt : cvhost::InstanceLock::ReadPid(pidPath);
    const cvhost::LaunchResult started = cvhost::LaunchDaemon(launch);
    if (unclean && started.outcome == cvhost::LaunchResult::Outcome::Ready) {
        context.err() << "corvelmk: the last machine of this prefix (pid " << *unclean
                      << ") did not stop cleanly; its leftover sockets were cleared and the registry keeps every "
                         "change it had committed\n";
    }
    if (started.outcome != cvhost::LaunchResult::Outcome::Ready) {
        return context.fail(started.message,
                            started.exitCode == kExitWrongArguments ? kExitWrongArguments : kExitFailed);
    }
    const int shown = CallMachineAndPrint(context, cvhost::Request{});
    // The machine runs with the boards it could take; those it could not make the start a failure.
    for (const std::string& why : started.notAdded) context.fail("a board was not added: " + why);
    return started.notAdded.empty() ? shown : kExitFailed;
}

int machinePlug(CommandContext& context, const MachineOptions& options) {
    cvboard::ParsedDescription parsed = cvboard::BoardDescription::Parse(options.board);
    if (!parsed.description) {
        return context.fail(parsed.error, kExitWrongArguments);
    }
    cvhost::Request request;
    request.verb = cvhost::Request::Verb::Plug;
    request.board = *parsed.description;
    return CallMachineAndPrint(context, request);
}

int machineUnplug(CommandContext& context, const MachineOptions& options) {
    // The request parser is the one judge of slots and kinds, here as in the daemon.
    cvhost::ParsedRequest parsed =
        ParseCommandWords({{"", "unplug"}, {"SLOT", options.slot}, {"--how", options.how}});
    if (!parsed.request) {
        return context.fail(parsed.error, kExitWrongArguments);
    }
    return CallMachineAndPrint(context, *parsed.request);
}

// A machine whose control socket is gone is stopped by its stop signal, which takes the same orderly way out
// as the stop request; its report then goes to its log only.
int StopBySignal(CommandContext& context, const cvprefix::Prefix& prefix) {
    const std::filesystem::path pidPath = cvhost::MachinePidPath(prefix.runtimeDir());
    const std::optional<pid_t> pid = cvhost::InstanceLock::ReadPid(pidPath);
    if (!pid) return context.fail("the machine runs without its control socket, and its pid file names no process");
    if (::kill(*pid, SIGTERM) != 0) {
        return context.fail("cannot send the stop signal to the machine (pid " + std::to_string(*pid) +
                            "): " + std::strerror(errno));
    }
    if (!cvhost::InstanceLock::WaitUntilFree(pidPath, kStopGrace)) {
        return context.fail("the machine (pid " + std::to_string(*pid) + ") was sent the stop signal but is still "
                            "running after " + std::to_string(kStopGrace.count()) + " s");
    }
    context.out() << "the machine's control socket was gone: stopped it (pid " << *pid << ") with its stop signal; "
                  << "its report is in " << cvhost::MachineLogPath(prefix.runtimeDir()).string() << "\n";
    context.out().flush();
    return context.out() ? kExitOk : context.fail("cannot write the output");
}

int machineStop(CommandContext& context) {
    cvprefix::Prefix* prefix = context.prefix();
    if (!prefix) return kExitFailed;
    if (RunningWithoutSocket(*prefix)) return StopBySignal(context, *prefix);
    cvhost::Request request;
    request.verb = cvhost::Request::Verb::Stop;
    const cvhost::CallResult result =
        cvhost::CallMachine(cvhost::MachineSocketPath(prefix->runtimeDir()), request);
    const std::filesystem::path pidPath = cvhost::MachinePidPath(prefix->runtimeDir());
    switch (result.outcome) {
    case cvhost::CallResult::Outcome::NotRunning:
        // The socket went between the look above and the call: a machine still holding its lock gets the signal.
        if (!cvhost::InstanceLock::WaitUntilFree(pidPath, std::chrono::milliseconds(0))) {
            return StopBySignal(context, *prefix);
        }
        return context.fail("machine is not running");
    case cvhost::CallResult::Outcome::Broken:
        return context.fail(result.error);
    case cvhost::CallResult::Outcome::Answered:
        break;
    }
    const std::string body = WithoutLineEnds(result.reply.body);
    const int code = ExitCodeFor(result.reply.kind);
    if (code == kExitWrongArguments) return context.fail(body, code);
    if (!cvhost::InstanceLock::WaitUntilFree(pidPath, kStopGrace)) {
        if (code == kExitOk) context.out() << result.reply.body;
        return context.fail("the machine answered the stop but is still running");
    }
    if (code != kExitOk) return context.fail(body, code);
    context.out() << result.reply.body;
    context.out().flush();
    return context.out() ? kExitOk : context.fail("cannot write the output");
}

}  // namespace

void addMachineCommands(CLI::App& app, CommandContext& context) {
    auto options = std::make_shared<MachineOptions>();
    CLI::App* group = app.add_subcommand("machine", "Run the machine that hosts the driver and the boards");
    group->require_subcommand(1);

    CLI::App* start = group->add_subcommand("start", "Start the machine in the background with its boards");
    start->add_option("--boards", options->boards, "Boards in PnP order: DEVICE:REV[+FAULT...],...")
        ->required();
    start->add_option("--os", options->os, "The operating system version the machine plays: 5.1 or 6.1 (default 6.1)")
        ->check(CLI::IsMember(cvhost::OsVersionNames()));
    start->callback([&context, options] {
        context.action = [&context, options] { return machineStart(context, *options); };
    });

    CLI::App* status = group->add_subcommand("status", "Show every slot's start-up report");
    status->callback([&context] {
        context.action = [&context] { return CallMachineAndPrint(context, cvhost::Request{}); };
    });

    CLI::App* plug = group->add_subcommand("plug", "Plug a board in: DEVICE:REV[+FAULT...]");
    plug->add_option("BOARD", options->board, "e.g. 4444:09 or 4448:0A+no-irq")->required();
    plug->callback([&context, options] {
        context.action = [&context, options] { return machinePlug(context, *options); };
    });

    CLI::App* unplug = group->add_subcommand("unplug", "Take the board of a driver slot out");
    unplug->add_option("SLOT", options->slot, "The driver's slot, 0-7")->required();
    unplug->add_option("--how", options->how, "remove (default), stop or surprise");
    unplug->callback([&context, options] {
        context.action = [&context, options] { return machineUnplug(context, *options); };
    });

    CLI::App* stop = group->add_subcommand("stop", "Remove every board, unload the driver and report the pool");
    stop->callback([&context] {
        context.action = [&context] { return machineStop(context); };
    });
}

}  // namespace cvtools
