// `corvelmk stats [--all] [--reset] [--watch [--every SECONDS] [--count N]]`: the machine's block service
// counters and latencies per card, missed blocks per pair, and its CPU share; `--reset` clears the counters
// after showing them.
#include "tools/commands.h"
#include "tools/interrupt_watch.h"
#include "tools/machine_call.h"
#include "tools/stats_view.h"

#include <chrono>
#include <thread>

namespace cvtools {
namespace {

// Filled in by the CLI11 options of addStatsCommands; `every` and `count` only matter together
// with `watch`.
struct StatsOptions {
    bool all = false;
    bool reset = false;
    bool watch = false;
    double every = 1.0;
    unsigned count = 0;  // views of a watch; 0: until interrupted
};

// Without --watch it asks once and prints the view with no previous answer, so the CPU share is
// since the machine started. With --watch it prints one view per pass and hands each answer on as
// `before` for the next.
int Show(CommandContext& context, const StatsOptions& options) {
    // Written as a negated range so that a NaN also fails; --every 0 ends here with
    // kExitWrongArguments before any machine call is made.
    if (options.watch && !(options.every >= 0.05 && options.every <= 3600)) {
        return context.fail("--every must be from 0.05 to 3600 seconds", kExitWrongArguments);
    }
    if (!options.watch) {
        const std::optional<cvhost::MachineStats> stats = AskMachineStats(context, options.reset);
        if (!stats) return kExitFailed;
        context.out() << FormatStatsView(*stats, nullptr, options.all);
        context.out().flush();
        return context.out() ? kExitOk : context.fail("cannot write the output");
    }
    InterruptWatch interrupts;
    std::optional<cvhost::MachineStats> before;
    // With count 0 the loop ends only through an interrupt or through a failed call or write.
    for (unsigned shown = 0; options.count == 0 || shown < options.count; ++shown) {
        if (shown != 0) {
            // The first view comes at once; later ones wait `every` seconds in 20 ms slices, so
            // Ctrl-C ends the wait within about 20 ms.
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.every);
            while (std::chrono::steady_clock::now() < until && interrupts.signal() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (interrupts.signal() != 0) return ExitCodeForSignal(interrupts.signal());
        // The request for each view carries `reset`, not only the first one.
        std::optional<cvhost::MachineStats> now = AskMachineStats(context, options.reset);
        if (!now) return kExitFailed;
        context.out() << FormatStatsView(*now, before ? &*before : nullptr, options.all) << std::endl;
        if (!context.out()) return context.fail("cannot write the output");
        before = std::move(now);
    }
    return kExitOk;
}

}  // namespace

void addStatsCommands(CLI::App& app, CommandContext& context) {
    auto options = std::make_shared<StatsOptions>();
    CLI::App* stats = app.add_subcommand("stats", "Blocks, missed blocks and latencies per card and pair; the machine's CPU share");
    stats->add_flag("--all", options->all, "List every pair, not only those open or with missed blocks");
    stats->add_flag("--reset", options->reset, "Clear the counters after showing them");
    stats->add_flag("--watch", options->watch, "Show them again every interval until Ctrl-C");
    stats->add_option("--every", options->every, "Seconds between the views of --watch (default 1)");
    stats->add_option("--count", options->count, "End --watch after this many views");
    // Parsing only stores the action; Show runs later through context.action, and the captures
    // keep the shared options alive until then.
    stats->callback([&context, options] { context.action = [&context, options] { return Show(context, *options); }; });
}

}  // namespace cvtools
