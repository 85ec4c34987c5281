/*
 * Runs the low-latency side of an asio command against the driver. Open opens the driver in the
 * prefix's runtime directory, finds the named record and play pairs, creates the unit, may set the
 * sample rate, creates the buffers and keeps the description it reads afterwards. Run starts the
 * switch callback and polls until the caller's done, a signal, a thread error or a stalled card,
 * then stops the driver and prints Report. Report reads the driver's stats and the description and
 * rate that Open stored. Failures go through the context's fail: a bad buffer size or an unknown
 * pair is a wrong argument, anything else a failure.
 */
#include "tools/asio_session.h"

#include "tools/device_arguments.h"
#include "tools/interrupt_watch.h"
#include "os/realtime/realtime_thread.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace cvtools {
namespace {

// How often the command looks at the run, and how long the card may not switch before the command gives up.
constexpr auto kRunPoll = std::chrono::milliseconds(20);
constexpr auto kSwitchStall = std::chrono::seconds(5);

// Nanoseconds shown as microseconds to one decimal: 12345 gives "12.3 us".
std::string Micros(std::int64_t nanos) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f us", static_cast<double>(nanos) / 1000.0);
    return text;
}

}  // namespace

int AsioFailure(CommandContext& context, const cvasio::AsioError& error) {
    return context.fail(error.message, kExitFailed);
}

std::optional<std::uint32_t> BufferArgument(CommandContext& context, const std::string& text, int& exitCode) {
    const std::optional<std::uint32_t> size = Number(text);
    // Only 32, 48, ... 2048 pass: 100 fails on 100 % 16 = 4, and 4096 is above the range; either
    // sets the wrong-arguments exit code and returns nullopt.
    if (!size || *size < 32 || *size > 2048 || *size % 16 != 0) {
        exitCode = context.fail("--buffer must be a multiple of 16 from 32 to 2048 samples, not \"" + text + "\"",
                                kExitWrongArguments);
        return std::nullopt;
    }
    return size;
}

std::unique_ptr<AsioSession> AsioSession::Open(CommandContext& context, const AsioPairs& pairs, int& exitCode) {
    // Set to failed first, so every early return below reports failure; only an unknown pair
    // overrides it with the wrong-arguments code.
    exitCode = kExitFailed;
    cvprefix::Prefix* prefix = context.prefix();
    if (prefix == nullptr) return nullptr;
    cvasio::AsioError error;
    auto driver = cvasio::AsioDriver::Open(prefix->runtimeDir(), error);
    if (!driver) {
        AsioFailure(context, error);
        return nullptr;
    }
    std::unique_ptr<AsioSession> session(new AsioSession(context, std::move(driver)));
    cvasio::AsioDriver& d = *session->driver_;
    std::vector<const cvasio::PairEntry*> chosen;
    // The input is looked up before the output, and a name left empty is skipped, so a command
    // that only plays needs just an output pair.
    for (const auto& [name, input] : {std::pair{pairs.input, true}, std::pair{pairs.output, false}}) {
        if (!name) continue;
        const cvasio::PairEntry* pair = d.FindPair(pairs.card, *name, input);
        if (pair == nullptr) {
            exitCode = context.fail("card " + std::to_string(pairs.card) + " has no " + (input ? "record" : "play") +
                                        " pair \"" + *name + "\"",
                                    kExitWrongArguments);
            return nullptr;
        }
        chosen.push_back(pair);
    }
    // Without a size the cards keep the block size they have, which any other stream's hold allows.
    const std::optional<cvasio::Description> current = d.Describe(error);
    if (!current) {
        AsioFailure(context, error);
        return nullptr;
    }
    // Without --buffer, the preferred size read before the unit exists is used.
    const std::uint32_t size = pairs.bufferSize.value_or(static_cast<std::uint32_t>(current->preferredSize));
    if (!d.CreateUnit(chosen, size, error)) {
        AsioFailure(context, error);
        return nullptr;
    }
    if (pairs.sampleRate) {
        const std::optional<bool> can = d.CanSampleRate(*pairs.sampleRate, error);
        if (!can) {
            AsioFailure(context, error);
            return nullptr;
        }
        // When the rate is not supported, no driver message is added; only a failed SetSampleRate
        // appends one.
        if (!*can || !d.SetSampleRate(*pairs.sampleRate, error)) {
            context.fail("card " + std::to_string(pairs.card) + " cannot run at " + std::to_string(*pairs.sampleRate) +
                         " Hz" + (*can ? ": " + error.message : std::string()));
            return nullptr;
        }
    }
    if (!d.CreateBuffers(size, error)) {
        std::string message = error.message;
        // The hint names the preferred size read before the unit was created: with 1024-sample
        // blocks held by another stream it says to use --buffer 1024.
        if (error.result == cvasio::kResultBadSize) {
            message += "; the cards' DMA blocks are " + std::to_string(current->preferredSize) +
                       " samples now, and another stream holds them: use --buffer " +
                       std::to_string(current->preferredSize) + " or end that stream";
        }
        context.fail(message);
        return nullptr;
    }
    // Described again after the buffers exist, so the latencies and the rate Report prints are
    // those of this session.
    const std::optional<cvasio::Description> described = d.Describe(error);
    if (!described) {
        AsioFailure(context, error);
        return nullptr;
    }
    session->described_ = *described;
    session->rate_ = described->sampleRate;
    return session;
}

int AsioSession::Run(cvasio::SwitchCallback callback, const std::function<bool()>& done, const std::string& title) {
    cvasio::AsioError error;
    const InterruptWatch interrupt;
    if (!driver_->Start(std::move(callback), error)) return AsioFailure(context_, error);
    // Said once, right after the start, and only when real-time scheduling was not granted and has
    // not been disabled on purpose.
    if (!driver_->ThreadScheduling().granted && !cvrealtime::RealtimeDisabled()) context_.err() << "corvelmk: " << driver_->ThreadScheduling().message << "\n";
    // Said as soon as the buffers switch, so whoever waits for the stream knows it runs.
    context_.out() << title << ": running\n";
    context_.out().flush();
    // The stall clock restarts whenever the switch count changes; a count unchanged for more than
    // 5 s stops the driver and fails.
    auto lastSwitch = std::chrono::steady_clock::now();
    std::uint64_t switches = 0;
    int exitCode = kExitOk;
    while (true) {
        std::this_thread::sleep_for(kRunPoll);
        // A signal is checked before thread errors, stalls and done, and only leaves the loop, so
        // the stream is still stopped and reported.
        if (const int signal = interrupt.signal(); signal != 0) {
            exitCode = ExitCodeForSignal(signal);
            break;
        }
        if (const std::string why = driver_->ThreadError(); !why.empty()) {
            (void)driver_->Stop(error);
            return context_.fail("the low-latency stream ended: " + why);
        }
        const std::uint64_t now = driver_->Stats().switches;
        if (now != switches) {
            switches = now;
            lastSwitch = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastSwitch > kSwitchStall) {
            (void)driver_->Stop(error);
            return context_.fail("no buffer switch for 5 s: is the card's clock running?");
        }
        if (done()) break;
    }
    // Stopped before Report so the stats it prints are final; an interrupted run then returns the
    // signal's exit code after the report.
    if (!driver_->Stop(error)) return AsioFailure(context_, error);
    const int reported = Report(title);
    if (exitCode != kExitOk) return context_.fail("interrupted: the low-latency stream was stopped", exitCode);
    return reported;
}

int AsioSession::Report(const std::string& title) {
    const cvasio::SwitchStats stats = driver_->Stats();
    std::ostream& out = context_.out();
    out << title << ": " << driver_->BufferSize() << " samples at " << rate_ << " Hz, latency in "
        << described_.inputLatency << " / out " << described_.outputLatency << " samples\n";
    // The missed total adds both kinds: 2 skipped and 1 late print "missed 3 (skipped 2, late 1)".
    out << "switches " << stats.switches << ", missed " << stats.missed + stats.late << " (skipped " << stats.missed
        << ", late " << stats.late << ")\n";
    if (stats.latency) {
        out << "notification latency p50 " << Micros(stats.latency->p50) << ", p99 " << Micros(stats.latency->p99)
            << ", max " << Micros(stats.latency->max) << " (" << stats.latencyNote << ")\n";
    } else {
        out << "notification latency: " << stats.latencyNote << "\n";
    }
    out.flush();
    // The stream's state after the flush tells whether any line failed to write.
    return out ? kExitOk : context_.fail("cannot write the output");
}

}  // namespace cvtools
