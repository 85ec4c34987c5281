// The soak run: a real-time machine with the real driver and N boards, each playing numbered frames through M
// play pairs and recording K record pairs at rate R with a ring of L frames for T seconds, through the path
// chosen: the stream clients in this process, the ALSA plugin or the low-latency library against a machine
// daemon. Every board output that carries a play pair is captured and every record pair (its input cabled from
// such an output) checked frame by frame (numbered_frames.h); soak_plan.h says which output carries which pair.
// At the end it prints, per card and in total: the missed blocks the machine counted, the discontinuities the
// outputs and records show, the interrupt-to-DPC latency, what the clients counted (xruns, missed switches and
// the notification latency) and the CPU per stream. Exit 0 when nothing was missed and nothing broke, 1
// otherwise, 2 for wrong arguments, 130 when Ctrl-C or SIGTERM ended it early.
#include "bench/soak/daemon_machine.h"
#include "bench/soak/in_process_machine.h"
#include "bench/soak/soak_card.h"
#include "bench/soak/soak_clients.h"
#include "bench/soak/soak_plan.h"
#include "host/audio/audio_stack.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

namespace {

using namespace cvsoak;
using Clock = std::chrono::steady_clock;

// Play streams reach their outputs before the captures listen; a route changed halfway settles for a moment
// before the second half's captures begin.
constexpr double kStartUpSeconds = 0.3;
constexpr double kAlsaStartUpSeconds = 0.6;
constexpr double kRouteSettleSeconds = 0.1;

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int Fail(const std::string& why) {
    std::cerr << "corvelmk_soak: " << why << "\n";
    return 1;
}

// One capture of the run: which output, which pair, from when and how long, and into which file.
struct Take {
    int card = 0;
    Listen listen;
    double start = 0, seconds = 0;  // from the run's start
    std::filesystem::path file;
};

std::vector<Take> PlanTakes(const SoakOptions& options, const SoakPlan& plan) {
    const double half = options.seconds / 2;
    std::vector<Take> takes;
    for (int card = 0; card < options.boards; ++card) {
        for (const Listen& listen : plan.listens) {
            Take take{card, listen, 0, options.seconds, {}};
            if (listen.to == Mark::Middle) take.seconds = half - kRouteSettleSeconds;
            if (listen.from == Mark::Middle) {
                take.start = half + kRouteSettleSeconds;
                take.seconds = half - kRouteSettleSeconds;
            }
            take.file = options.dir / ("card" + std::to_string(card) + "_out" + std::to_string(listen.output) +
                                       (listen.from == Mark::Middle ? "_second" : "") + ".wav");
            takes.push_back(take);
        }
    }
    return takes;
}

// Play pair `index` of card `card` by its name.
std::string PlayName(int card, int index) {
    const CardPairs pairs = PairsOfCard(card);
    return index >= 0 && static_cast<std::size_t>(index) < pairs.play.size() ? pairs.play[static_cast<std::size_t>(index)].name
                                                                               : "play pair " + std::to_string(index);
}

std::string Window(const Listen& listen) {
    if (listen.from == Mark::Start && listen.to == Mark::End) return "the whole run";
    return listen.from == Mark::Start ? "the first half" : "the second half";
}

bool SetRoutes(SoakMachine& machine, int boards, const std::vector<RouteChange>& changes, std::string& error) {
    for (int card = 0; card < boards; ++card) {
        for (const RouteChange& change : changes) {
            if (!SetOutputRoute(machine.RuntimeDir(), card, change.parameterOutput, change.source, error)) return false;
        }
    }
    return true;
}

// Ctrl-C or SIGTERM ends the run early, through the same way out: the clients closed, the daemon stopped, the
// scratch folder removed.
std::atomic<bool> gInterrupted{false};
void OnInterrupt(int) { gInterrupted.store(true); }
constexpr int kExitInterrupted = 130;

// False when the run was interrupted first.
bool SleepUntil(Clock::time_point start, double seconds) {
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < until) {
        if (gInterrupted.load()) return false;
        std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::milliseconds(50)));
    }
    return !gInterrupted.load();
}

int Interrupted() {
    std::cerr << "corvelmk_soak: interrupted\n";
    return kExitInterrupted;
}

std::filesystem::path DaemonProgram() {
#ifdef CVMK_SOAK_DAEMON
    return CVMK_SOAK_DAEMON;
#else
    return "";
#endif
}

int RunSoak(const SoakOptions& options) {
    std::string error;
    std::unique_ptr<SoakMachine> machine;
    std::unique_ptr<SoakClients> clients;
    if (options.path == SoakPath::Streams) {
        auto inProcess = InProcessMachine::Start(options, error);
        if (!inProcess) return Fail(error);
        clients = MakeStreamClients(*inProcess, options);
        machine = std::move(inProcess);
    } else {
        const int pcms = options.boards * (options.pairs + options.record);
        if (options.path == SoakPath::Alsa && pcms > static_cast<int>(cvaudio::kMaxAudioClients)) {
            std::cerr << "corvelmk_soak: the alsa path opens one PCM per pair, " << pcms << " here, and the machine's "
                      << "audio stack serves " << cvaudio::kMaxAudioClients << " clients at most: play and record "
                      << "fewer pairs or boards\n";
            return 2;
        }
        if (DaemonProgram().empty()) return Fail("corvelmkd is not built: the alsa and asio paths need it");
        auto daemon = DaemonMachine::Start(options, DaemonProgram(), error);
        if (!daemon) return Fail(error);
        clients = options.path == SoakPath::Asio ? MakeAsioClients(*daemon, options) : MakeAlsaClients(*daemon, options);
        if (!clients) return Fail("the ALSA plugin is not built (libasound2-dev is missing)");
        machine = std::move(daemon);
    }

    // Every card alike: its first M play pairs, its first K record pairs, the plan of outputs and cables.
    const CardPairs card0 = PairsOfCard(0);
    std::vector<int> played, recordInputs;
    for (int k = 0; k < options.pairs; ++k) played.push_back(card0.play[static_cast<std::size_t>(k)].channel / 2);
    for (int k = 0; k < options.record; ++k) recordInputs.push_back(card0.record[static_cast<std::size_t>(k)].channel / 2);
    const SoakPlan plan = PlanSoak(played, recordInputs);
    if (!plan.unheard.empty()) return Fail("the plan leaves a play pair unheard:\n" + DescribePlan(plan));
    // Each play pair plays a stretch of numbers of its own, enough for the run and its start.
    const auto frames = static_cast<std::uint64_t>((options.seconds + 2) * options.rate);
    const auto numbersOf = [&](int pair) { return StretchOfPair(pair, frames); };
    std::vector<PairRef> plays, records;
    for (int card = 0; card < options.boards; ++card) {
        const CardPairs pairs = PairsOfCard(card);
        for (int k = 0; k < options.pairs; ++k) {
            plays.push_back({card, pairs.play[static_cast<std::size_t>(k)].name, numbersOf(played[static_cast<std::size_t>(k)])});
        }
        for (int k = 0; k < options.record; ++k) {
            records.push_back({card, pairs.record[static_cast<std::size_t>(k)].name,
                               numbersOf(plan.cables[static_cast<std::size_t>(k)].pair)});
        }
        for (const Cable& cable : plan.cables) {
            if (!machine->SetInput(card, cable.input, "cable:" + std::to_string(cable.output), error)) return Fail(error);
        }
    }
    if (!SetRoutes(*machine, options.boards, plan.atStart, error)) return Fail(error);
    if (!clients->Start(plays, records, options.seconds, error)) return Fail(error);
    if (!SleepUntil(Clock::now(), options.path == SoakPath::Alsa ? kAlsaStartUpSeconds : kStartUpSeconds)) {
        return Interrupted();
    }

    // The counters count from here: the streams' start-up is not the run's.
    if (!machine->Stats(true, error)) return Fail(error);
    const double cpuBefore = CpuSeconds();
    const auto start = Clock::now();
    std::vector<Take> takes = PlanTakes(options, plan);
    for (const Take& take : takes) {
        if (take.start == 0 && !machine->StartCapture(take.card, take.listen.output, take.seconds, take.file, error)) {
            return Fail(error);
        }
    }
    if (!clients->StartRecording(error)) return Fail(error);
    if (plan.twoHalves) {
        if (!SleepUntil(start, options.seconds / 2)) return Interrupted();
        if (!SetRoutes(*machine, options.boards, plan.atMiddle, error)) return Fail(error);
        if (!SleepUntil(start, options.seconds / 2 + kRouteSettleSeconds)) return Interrupted();
        for (const Take& take : takes) {
            if (take.start > 0 && !machine->StartCapture(take.card, take.listen.output, take.seconds, take.file, error)) {
                return Fail(error);
            }
        }
    }
    if (!SleepUntil(start, options.seconds + 0.2)) return Interrupted();
    if (!machine->WaitCaptures(error)) return Fail(error);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const std::optional<cvhost::MachineStats> after = machine->Stats(false, error);
    if (!after) return Fail(error);
    const double cpu = CpuSeconds() - cpuBefore + machine->OwnCpuSeconds(*after);
    clients->Stop();
    const std::vector<FrameCheck> recordChecks = clients->RecordChecks();
    const ClientReport clientReport = clients->Report();
    clients.reset();
    const std::string stopProblem = machine->Stop();
    machine.reset();

    std::printf("path %s: %d boards x %d play and %d record pairs at %u Hz, ring %u frames, %.1f s\n",
                PathName(options.path), options.boards, options.pairs, options.record, options.rate, options.ring,
                options.seconds);
    std::vector<std::string> names;  // card 0's; every card plays the same pairs
    for (const SoakPair& pair : card0.play) names.push_back(pair.name);
    std::printf("every card alike (card 0's pair names):\n%s", DescribePlan(plan, names).c_str());
    std::uint64_t missed = 0, breaks = 0;
    FrameCheck total;
    for (const cvhost::CardStats& card : after->cards) {
        std::uint64_t cardMissed = card.missed;
        for (const cvhost::PairStats& pair : after->pairs) {
            if (pair.card == card.card) cardMissed += pair.boardMissed;
        }
        std::uint64_t cardBreaks = 0;
        FrameCheck outputs, recorded;
        for (const Take& take : takes) {
            if (take.card != card.card) continue;
            const FrameCheck check = CheckCaptureFile(take.file, numbersOf(take.listen.pair));
            if (!check.error.empty()) return Fail(check.error);
            // An output that carries little of its pair's frames cannot vouch for it: said, and counted as broken.
            const auto expected = static_cast<std::uint64_t>(take.seconds * options.rate);
            if (check.heard < expected * 9 / 10) {
                std::printf("card %d: output %d heard %llu of %llu numbered frames: %s does not reach it\n",
                            card.card, take.listen.output, static_cast<unsigned long long>(check.heard),
                            static_cast<unsigned long long>(expected), PlayName(card.card, take.listen.pair).c_str());
                ++cardBreaks;
            }
            if (check.discontinuities + check.foreign > 0) {
                std::printf("card %d: output %d (%s, %s): %llu discontinuities, stale %llu, lost %llu, "
                            "foreign %llu\n",
                            card.card, take.listen.output, PlayName(card.card, take.listen.pair).c_str(),
                            Window(take.listen).c_str(),
                            static_cast<unsigned long long>(check.discontinuities),
                            static_cast<unsigned long long>(check.stale), static_cast<unsigned long long>(check.lost),
                            static_cast<unsigned long long>(check.foreign));
            }
            outputs += check;
        }
        for (std::size_t r = 0; r < records.size(); ++r) {
            if (records[r].card != card.card) continue;
            const FrameCheck check = r < recordChecks.size() ? recordChecks[r] : FrameCheck{};
            const auto expected = static_cast<std::uint64_t>(options.seconds * options.rate);
            if (check.heard < expected * 9 / 10) {
                std::printf("card %d: record pair %s heard %llu of %llu numbered frames\n", card.card,
                            records[r].name.c_str(), static_cast<unsigned long long>(check.heard),
                            static_cast<unsigned long long>(expected));
                ++cardBreaks;
            }
            if (check.discontinuities + check.foreign > 0) {
                std::printf("card %d: record pair %s: %llu discontinuities, stale %llu, lost %llu, foreign %llu\n",
                            card.card, records[r].name.c_str(), static_cast<unsigned long long>(check.discontinuities),
                            static_cast<unsigned long long>(check.stale), static_cast<unsigned long long>(check.lost),
                            static_cast<unsigned long long>(check.foreign));
            }
            recorded += check;
        }
        cardBreaks += outputs.discontinuities + recorded.discontinuities;
        // Frames of another pair: a route or cable that does not carry what the plan says.
        if (outputs.foreign + recorded.foreign > 0) {
            std::printf("card %d: %llu frames of other pairs on the outputs, %llu on the record pairs\n", card.card,
                        static_cast<unsigned long long>(outputs.foreign), static_cast<unsigned long long>(recorded.foreign));
            ++cardBreaks;
        }
        std::printf("card %d: missed blocks %llu (the DPC dropped %llu, the board ran %llu halves unseen), "
                    "discontinuities %llu; outputs: stale frames %llu, lost %llu, heard "
                    "%llu; records: stale %llu, lost %llu, heard %llu; interrupt to DPC p50 %.1f us, p99 %.1f us, "
                    "max %.1f us\n",
                    card.card, static_cast<unsigned long long>(cardMissed), static_cast<unsigned long long>(card.missed),
                    static_cast<unsigned long long>(card.boardSkipped), static_cast<unsigned long long>(cardBreaks),
                    static_cast<unsigned long long>(outputs.stale), static_cast<unsigned long long>(outputs.lost),
                    static_cast<unsigned long long>(outputs.heard), static_cast<unsigned long long>(recorded.stale),
                    static_cast<unsigned long long>(recorded.lost), static_cast<unsigned long long>(recorded.heard),
                    static_cast<double>(card.dpcP50) / 1e3, static_cast<double>(card.dpcP99) / 1e3,
                    static_cast<double>(card.dpcMax) / 1e3);
        missed += cardMissed;
        breaks += cardBreaks;
        total += outputs;
        total += recorded;
    }
    if (after->cards.size() != static_cast<std::size_t>(options.boards)) {
        return Fail("the machine's statistics list " + std::to_string(after->cards.size()) + " cards, not " +
                    std::to_string(options.boards));
    }
    std::fputs(clientReport.text.c_str(), stdout);
    const int streams = options.boards * (options.pairs + options.record);
    std::printf("total: missed blocks %llu, discontinuities %llu (stale %llu, lost %llu), client faults %llu; CPU %.1f "
                "%% of a core (%s), %.2f %% per stream\n",
                static_cast<unsigned long long>(missed), static_cast<unsigned long long>(breaks),
                static_cast<unsigned long long>(total.stale), static_cast<unsigned long long>(total.lost),
                static_cast<unsigned long long>(clientReport.faults), 100.0 * cpu / wall,
                options.path == SoakPath::Streams ? "the machine and its clients" : "the machine daemon and the clients",
                100.0 * cpu / wall / streams);
    if (!stopProblem.empty()) return Fail(stopProblem);
    return missed == 0 && breaks == 0 && clientReport.faults == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    std::optional<SoakOptions> options = ParseSoakOptions(argc, argv, error);
    if (!options) {
        std::cerr << "corvelmk_soak: " << error << "\n" << kSoakUsage << "\n";
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    const bool ownDir = options->dir.empty();
    if (ownDir) {
        char pattern[] = "/tmp/corvelmk-soak-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return Fail("cannot make a scratch folder");
        options->dir = pattern;
    }
    std::error_code made;
    std::filesystem::create_directories(options->dir, made);
    if (made) return Fail("cannot make " + options->dir.string() + ": " + made.message());
    options->dir = std::filesystem::absolute(options->dir);
    const int result = RunSoak(*options);
    if (ownDir) std::filesystem::remove_all(options->dir);
    return result;
}
