// `corvelmk meters CARD [--pairs LIST] [--sums] [--watch [--count N]]`: the level meters of a card's pairs (and
// sums), through the meter block requests the control panel uses: subscribe, read, release. Without --watch it
// prints one table of the peaks over a short gather; with --watch a live view until Ctrl-C or the N-th refresh.
// Every way out gives the subscriptions back.
#include "tools/card_link.h"
#include "tools/commands.h"
#include "tools/device_arguments.h"
#include "tools/interrupt_watch.h"
#include "tools/meter_pairs.h"
#include "tools/meter_session.h"
#include "tools/meter_view.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace cvtools {

namespace {

using Clock = std::chrono::steady_clock;

// The driver takes the card's level words about every 10 ms and keeps each slot's peak until it is read: a
// table shows the peaks of this long a gather, a live view those since its last refresh.
constexpr std::chrono::milliseconds kGatherInterval{100};
constexpr std::chrono::milliseconds kRefreshInterval{40};

struct MetersOptions {
    std::string card;
    std::string pairs;
    bool pairsGiven = false;  // an empty --pairs is a mistake, not the default
    bool sums = false;
    bool watch = false;
    std::string count;
    bool countGiven = false;
};

// While it lives, a write to a closed pipe (`corvelmk meters 0 --watch | head`) fails as a write instead of
// ending the command, which then still gives its subscriptions back.
class PipeWritesFail {
public:
    PipeWritesFail() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &previous_);
    }
    ~PipeWritesFail() { ::sigaction(SIGPIPE, &previous_, nullptr); }
    PipeWritesFail(const PipeWritesFail&) = delete;
    PipeWritesFail& operator=(const PipeWritesFail&) = delete;

private:
    struct sigaction previous_ {};
};

// How a run that held subscriptions ended, before they are given back.
struct Ending {
    int exitCode = kExitOk;
    int signal = 0;  // the signal that ended it, or 0
};

// Sleeps until `deadline`; false when Ctrl-C or SIGTERM came (a signal cuts no sleep short, so the answer comes at
// the deadline at the latest).
bool WaitUntil(Clock::time_point deadline, const InterruptWatch& interrupt) {
    if (interrupt.signal() != 0) return false;
    std::this_thread::sleep_until(deadline);
    return interrupt.signal() == 0;
}

bool Written(CommandContext& context, const std::string& text) {
    context.out() << text;
    context.out().flush();
    if (context.out()) return true;
    context.fail("cannot write the output");
    return false;
}

Ending Table(CommandContext& context, MeterSession& session, const MeterSelection& selection, std::uint32_t card,
             const InterruptWatch& interrupt) {
    if (!WaitUntil(Clock::now() + kGatherInterval, interrupt)) return {kExitOk, interrupt.signal()};
    if (!session.Read()) return {kExitFailed};
    const std::string title = "card " + std::to_string(card) + ": peak levels in dBFS over " +
                              std::to_string(kGatherInterval.count()) + " ms\n";
    return {Written(context, title + MeterTable(session.block(), selection)) ? kExitOk : kExitFailed};
}

Ending Watch(CommandContext& context, MeterSession& session, const MeterSelection& selection, std::uint32_t card,
             std::optional<std::uint32_t> count, const InterruptWatch& interrupt) {
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    std::size_t previousLines = 0;
    Clock::time_point next = Clock::now();
    for (std::uint32_t frame = 1;; ++frame) {
        // Refreshes keep their pace from the start; one that comes late is not made up for.
        next = std::max(next + kRefreshInterval, Clock::now());
        if (!WaitUntil(next, interrupt)) return {kExitOk, interrupt.signal()};
        if (!session.Read()) return {kExitFailed};
        std::vector<std::string> lines = {"card " + std::to_string(card) + " meters, frame " + std::to_string(frame) +
                                          " (every " + std::to_string(kRefreshInterval.count()) +
                                          " ms; Ctrl-C ends)"};
        for (std::string& line : WatchFrameLines(session.block(), selection)) lines.push_back(std::move(line));
        if (!Written(context, FrameOutput(lines, previousLines, terminal))) return {kExitFailed};
        previousLines = lines.size();
        if (count && frame >= *count) return {kExitOk};
    }
}

int Meters(CommandContext& context, const MetersOptions& options) {
    const auto card = CardNumber(options.card);
    if (!card) return context.fail("CARD must be a card number from 0 to 7", kExitWrongArguments);
    MeterSelection selection = EveryPair(options.sums);
    if (options.pairsGiven) {
        std::string error;
        const std::optional<std::vector<std::size_t>> pairs = ParseMeterPairs(options.pairs, error);
        if (!pairs) return context.fail(error, kExitWrongArguments);
        selection.pairs = *pairs;
    }
    std::optional<std::uint32_t> count;
    if (options.countGiven) {
        if (!options.watch) return context.fail("--count goes with --watch", kExitWrongArguments);
        count = Number(options.count);
        if (!count || *count == 0) return context.fail("--count must be a number of refreshes from 1 on", kExitWrongArguments);
    }

    std::unique_ptr<CardLink> link = CardLink::Open(context, *card);
    if (!link) return kExitFailed;
    // In place before the subscribe, so that Ctrl-C from here on ends the run with its release.
    const InterruptWatch interrupt;
    const PipeWritesFail pipeWritesFail;
    MeterSession session(context, *link);
    if (!session.Subscribe(SelectedRecords(selection))) return kExitFailed;
    const Ending ending = options.watch ? Watch(context, session, selection, *card, count, interrupt)
                                        : Table(context, session, selection, *card, interrupt);
    if (!session.Release()) return kExitFailed;
    if (ending.signal != 0) {
        return context.fail("interrupted: the meters were released", ExitCodeForSignal(ending.signal));
    }
    return ending.exitCode;
}

}  // namespace

void addMetersCommands(CLI::App& app, CommandContext& context) {
    auto options = std::make_shared<MetersOptions>();
    CLI::App* meters = app.add_subcommand("meters", "Show the level meters of a card's pairs and sums");
    meters->add_option("CARD", options->card, "The card number, 0-7")->required();
    meters->add_option("--pairs", options->pairs, "The pairs to meter, comma-separated (default: every pair): " +
                                                      MeterPairNameList());
    meters->add_flag("--sums", options->sums, "Also meter the sums: master-l, master-r, bus0-bus5");
    meters->add_flag("--watch", options->watch,
                     "A live view refreshed every " + std::to_string(kRefreshInterval.count()) + " ms until Ctrl-C");
    meters->add_option("--count", options->count, "With --watch: end after this many refreshes");
    meters->footer(
        "Levels are peaks in dBFS (-inf for silence): without --watch those of a " +
        std::to_string(kGatherInterval.count()) +
        " ms gather, printed as one\n"
        "table (per pair and side: input, post-gain, post-fader, clip; per sum: its level and its level after the\n"
        "sum's volume); with --watch a bar and the input level per channel, redrawn in place on a terminal and\n"
        "as plain frames elsewhere. The state of each record: playing, not playing (a play pair that is not\n"
        "running), not on its clock (a record pair whose preferred clock is not the card's), no free slot (all\n"
        "16 subscriptions of the pair or sum are taken). A subscription uses its pair's preferred clock as the\n"
        "panel's meters do: in switch mode 1 a TDM input moves an idle card's sync group to the SyncBus.\n"
        "The subscriptions are given back however the command ends. Exit 0 when done (--count reached);\n"
        "1 when a request failed (its status is printed); 2 for wrong arguments; 130 (143) after Ctrl-C (SIGTERM).");
    meters->callback([&context, options, meters] {
        options->pairsGiven = meters->count("--pairs") > 0;
        options->countGiven = meters->count("--count") > 0;
        context.action = [&context, options] { return Meters(context, *options); };
    });
}

}  // namespace cvtools
