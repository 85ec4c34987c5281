// `corvelmk prefix init`: create and seed the prefix when needed, and say what it holds.
#include "os/shell/power.h"
#include "tools/commands.h"
#include "tools/system_attach.h"

namespace cvtools {

namespace {

// A null prefix exits with kExitFailed. Otherwise the boot counter is read first, and only then is
// the report written. A counter failure therefore leaves stdout empty.
int prefixInit(CommandContext& context) {
    cvprefix::Prefix* prefix = context.prefix();
    if (!prefix) {
        return kExitFailed;
    }
    std::uint64_t boot = 0;
    if (cvreg::Status s = prefix->bootCount(boot); s != cvreg::Status::Ok) {
        return context.fail(std::string("cannot read the boot counter: ") + cvreg::statusText(s));
    }
    std::ostream& out = context.out();
    // createdNow chooses between "created" and "existing". The folders follow, one "name: path"
    // line each, in a fixed order.
    out << "prefix: " << prefix->root().string() << "\n"
        << "state: " << (prefix->createdNow() ? "created" : "existing") << "\n"
        << "boot: " << boot << "\n"
        << "registry: " << prefix->registryDatabase().string() << "\n"
        << "windows: " << prefix->windowsDir().string() << "\n"
        << "system: " << prefix->systemDir().string() << "\n"
        << "syswow64: " << prefix->sysWow64Dir().string() << "\n"
        << "drivers: " << prefix->driversDir().string() << "\n"
        << "runtime: " << prefix->runtimeDir().string() << "\n";
    return kExitOk;
}

// Restarts the installed system: the next boot begins (volatile keys gone), as a requested restart would.
int prefixReboot(CommandContext& context) {
    if (!AttachSystem(context)) {
        return kExitFailed;
    }
    // Whether a restart was pending is read before restarting, so the report reflects the request
    // made before this boot ended. performRestart's out parameter supplies the boot number that
    // gets printed.
    const std::optional<std::uint32_t> requested = cvshell::pendingRestart();
    std::uint64_t boot = 0;
    if (!cvshell::performRestart(boot)) {
        return context.fail("cannot restart the system");
    }
    context.out() << "boot: " << boot << "\n"
                  << "restart: " << (requested ? "was requested" : "not requested") << "\n";
    return kExitOk;
}

}  // namespace

void addPrefixCommands(CLI::App& app, CommandContext& context) {
    CLI::App* group = app.add_subcommand("prefix", "Manage the prefix that holds the installed system");
    group->require_subcommand(1);
    CLI::App* init = group->add_subcommand("init", "Create and seed the prefix when needed, and report it");
    // Each subcommand's callback only stores the action. The context runs it after the command
    // line is fully parsed.
    init->callback([&context] { context.action = [&context] { return prefixInit(context); }; });
    CLI::App* reboot = group->add_subcommand("reboot", "Restart the installed system (volatile keys go)");
    reboot->callback([&context] { context.action = [&context] { return prefixReboot(context); }; });
}

}  // namespace cvtools
