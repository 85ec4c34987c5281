// `corvelmk machine start|status|plug|unplug|stop`: the prefix's machine, which hosts the kernel, the driver and
// the simulated boards in the background.
#include "host/control_client.h"
#include "host/daemon_launcher.h"
#include "host/instance_lock.h"
#include "host/machine_files.h"
#include "tools/commands.h"
#include "tools/machine_call.h"

#include <memory>

namespace cvtools {

namespace {

// The daemon releases its lock right after its last answer; a `machine start` that follows a stop must find
// the prefix free.
constexpr std::chrono::seconds kStopGrace{30};

struct MachineOptions {
    std::string boards;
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
    launch.arguments = {"--prefix", prefix->root().string(), "--boards", list};
    launch.logFile = cvhost::MachineLogPath(prefix->runtimeDir());
    const cvhost::LaunchResult started = cvhost::LaunchDaemon(launch);
    if (started.outcome != cvhost::LaunchResult::Outcome::Ready) {
        return context.fail(started.message,
                            started.exitCode == kExitWrongArguments ? kExitWrongArguments : kExitFailed);
    }
    return CallMachineAndPrint(context, cvhost::Request{});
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
    cvhost::ParsedRequest parsed = cvhost::ParseRequest("unplug " + options.slot + " " + options.how);
    if (!parsed.request) {
        return context.fail(parsed.error, kExitWrongArguments);
    }
    return CallMachineAndPrint(context, *parsed.request);
}

int machineStop(CommandContext& context) {
    cvhost::Request request;
    request.verb = cvhost::Request::Verb::Stop;
    const int code = CallMachineAndPrint(context, request);
    cvprefix::Prefix* prefix = context.prefix();
    if (code != kExitWrongArguments && prefix &&
        !cvhost::InstanceLock::WaitUntilFree(cvhost::MachinePidPath(prefix->runtimeDir()), kStopGrace)) {
        return context.fail("the machine answered the stop but is still running");
    }
    return code;
}

}  // namespace

void addMachineCommands(CLI::App& app, CommandContext& context) {
    auto options = std::make_shared<MachineOptions>();
    CLI::App* group = app.add_subcommand("machine", "Run the machine that hosts the driver and the boards");
    group->require_subcommand(1);

    CLI::App* start = group->add_subcommand("start", "Start the machine in the background with its boards");
    start->add_option("--boards", options->boards, "Boards in PnP order: DEVICE:REV[+FAULT...],...")
        ->required();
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
