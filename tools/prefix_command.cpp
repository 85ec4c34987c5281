// `corvelmk prefix init`: create and seed the prefix when needed, and say what it holds.
#include "tools/commands.h"

namespace cvtools {

namespace {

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

}  // namespace

void addPrefixCommands(CLI::App& app, CommandContext& context) {
    CLI::App* group = app.add_subcommand("prefix", "Manage the prefix that holds the installed system");
    group->require_subcommand(1);
    CLI::App* init = group->add_subcommand("init", "Create and seed the prefix when needed, and report it");
    init->callback([&context] { context.action = [&context] { return prefixInit(context); }; });
}

}  // namespace cvtools
