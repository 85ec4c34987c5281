// `corvelmk`: one command with subcommands for people and scripts. Every command group adds itself from its own
// file (commands.h); wrong arguments exit with 2, failures with 1.
#include "tools/commands.h"

int main(int argc, char** argv) {
    cvtools::CommandContext context(std::cout, std::cerr);
    CLI::App app("Corvel MK system tools", "corvelmk");
    app.set_version_flag("--version", "corvelmk " CORVELMK_VERSION);
    app.fallthrough();  // global options such as --prefix may also follow the subcommand
    app.require_subcommand(1);
    app.add_option("--prefix", context.prefixOption,
                   "Prefix folder (default: $CORVELMK_PREFIX, else $XDG_DATA_HOME/corvelmk/prefix)");
    cvtools::addPrefixCommands(app, context);
    cvtools::addRegCommands(app, context);
    cvtools::addMachineCommands(app, context);
    cvtools::addBoardCommands(app, context);
    cvtools::addIoctlCommands(app, context);
    cvtools::addCmdCommands(app, context);
    cvtools::addMixerCommands(app, context);
    cvtools::addConfigCommands(app, context);
    cvtools::addStreamCommands(app, context);
    cvtools::addClockCommands(app, context);
    cvtools::addMetersCommands(app, context);
    cvtools::addDeviceCommands(app, context);
    cvtools::addDesktopCommands(app, context);
    cvtools::addAudioDeviceCommands(app, context);
    cvtools::addStatsCommands(app, context);
    cvtools::addAsioCommands(app, context);

    try {
        app.parse(argc, argv);
    } catch (const CLI::RequiredError& e) {
        // A word where a subcommand belongs reads better as "unknown command" than as a missing subcommand.
        const auto rest = app.remaining(true);
        if (!rest.empty()) {
            std::cerr << "corvelmk: unknown command: " << rest.front() << "\nRun with --help for more information.\n";
            return cvtools::kExitWrongArguments;
        }
        app.exit(e);
        return cvtools::kExitWrongArguments;
    } catch (const CLI::ParseError& e) {
        // Help prints and succeeds; every other parse error is a wrong argument.
        int code = app.exit(e);
        return code == static_cast<int>(CLI::ExitCodes::Success) ? cvtools::kExitOk : cvtools::kExitWrongArguments;
    }
    if (!context.action) {
        std::cerr << "corvelmk: no command given\n" << app.help();
        return cvtools::kExitWrongArguments;
    }
    context.prefixGiven = app.count("--prefix") > 0;
    if (const int code = context.choosePrefix(); code != cvtools::kExitOk) {
        return code;
    }
    return context.action();
}
