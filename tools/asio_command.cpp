// `corvelmk asio ...`: the machine's low-latency device through the low-latency client library, as an audio
// application uses it.
//   asio info                                           what the device lists for every card of the unit
//   asio loopback --in PAIR --out PAIR [--card N] [--buffer N] [--seconds S]
//                                                       inputs copied to outputs at every buffer switch
//   asio play FILE.wav --out PAIR [--card N] [--buffer N]   a file played through the low-latency path
// loopback and play print the missed switches and the notification latency when they end.
#include "lowlatency/asio_records.h"
#include "lowlatency/ring_samples.h"
#include "tools/asio_session.h"
#include "tools/asio_wav.h"
#include "tools/commands.h"
#include "tools/device_arguments.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace cvtools {
namespace {

// Parsed values for every asio subcommand, kept as strings so that each command validates its own.
// card defaults to "0", and an empty buffer or seconds means the option was not given. All
// subcommands write into one shared instance.
struct AsioOptions {
    std::string input;
    std::string output;
    std::string card = "0";
    std::string buffer;
    std::string seconds;
    std::string file;
};

// The card and buffer size of the command line; nullopt after saying why (exit 2).
std::optional<AsioPairs> Arguments(CommandContext& context, const AsioOptions& options, int& exitCode) {
    // Input and output names stay empty here; Loopback and Play fill in the ones they use once
    // these shared checks pass.
    AsioPairs pairs;
    const std::optional<std::uint32_t> card = CardNumber(options.card);
    if (!card) {
        exitCode = context.fail("--card must be a card number from 0 to 7", kExitWrongArguments);
        return std::nullopt;
    }
    pairs.card = *card;
    if (!options.buffer.empty()) {
        // BufferArgument is given context and exitCode to report its own failure, so an empty
        // result simply ends the parsing here.
        pairs.bufferSize = BufferArgument(context, options.buffer, exitCode);
        if (!pairs.bufferSize) return std::nullopt;
    }
    return pairs;
}

// Channel numbers count the sides of stereo pairs, even for left and odd for right, so channel 5
// prints as R.
std::string Side(std::int32_t channel) { return (channel & 1) != 0 ? "R" : "L"; }

int Info(CommandContext& context) {
    cvprefix::Prefix* prefix = context.prefix();
    // Returns kExitFailed without a message of its own when the context has no prefix.
    if (prefix == nullptr) return kExitFailed;
    cvasio::AsioError error;
    auto driver = cvasio::AsioDriver::Open(prefix->runtimeDir(), error);
    if (!driver) return AsioFailure(context, error);
    // Described before any unit exists; this preferred size is the cards' current DMA block, used
    // to create the unit and printed later for comparison.
    const auto current = driver->Describe(error);
    if (!current) return AsioFailure(context, error);
    // A unit without channels: the limits and the clock list are the unit's.
    if (!driver->CreateUnit({}, static_cast<std::uint32_t>(current->preferredSize), error)) {
        return AsioFailure(context, error);
    }
    // Only this second description is printed, apart from the preferred size taken from the first.
    const auto d = driver->Describe(error);
    if (!d) return AsioFailure(context, error);
    std::ostream& out = context.out();
    out << d->driverName.name << ": " << d->driverName.channels << " channels (" << d->inputChannels << " in, "
        << d->outputChannels << " out), sample rate " << d->sampleRate << " Hz\n";
    out << "buffer sizes: minimum " << d->minimumSize << ", maximum " << d->maximumSize << ", preferred "
        << d->preferredSize << ", granularity " << d->granularity << " samples; the cards' DMA blocks now "
        << current->preferredSize << "\n";
    // An empty block list prints 0 for both ends instead of reading front or back.
    out << "block sizes: " << d->blockSizes.size() << " from " << (d->blockSizes.empty() ? 0 : d->blockSizes.front())
        << " to " << (d->blockSizes.empty() ? 0 : d->blockSizes.back()) << " samples\n";
    out << "latencies: input " << d->inputLatency << ", output " << d->outputLatency << " samples\n";
    out << "clock sources:";
    for (const cvasio::ClockSource& clock : d->clocks) {
        out << "\n  " << clock.index << " " << clock.name << (clock.current ? " (current)" : "");
    }
    out << "\n";
    // Channels by card, in the order of the channel map (inputs first).
    std::map<std::uint32_t, std::vector<std::string>> lines;
    // Stops at the shorter of the channel list and the channel map, so a mismatch never indexes
    // past either.
    for (std::size_t i = 0; i < d->channels.size() && i < d->channelMap.size(); ++i) {
        const cvasio::ChannelDetail& channel = d->channels[i];
        const auto place = cvasio::DecodeChannelWord(d->channelMap[i]);
        // snprintf cuts a line longer than 159 characters instead of overflowing the array.
        char line[160];
        std::snprintf(line, sizeof line, "  %-3s %3d  %-20s  group %u  channel %-3u  map 0x%08X", channel.isInput ? "in" : "out",
                      channel.channel, (channel.name + " " + Side(channel.channel)).c_str(), place ? place->group : 0,
                      place ? place->channel : 0, d->channelMap[i]);
        // A map word that does not decode files its channel under card 0 with group and channel
        // printed as 0; std::map then lists the cards in ascending order.
        lines[place ? place->card : 0].push_back(line);
    }
    for (const auto& [card, cardLines] : lines) {
        out << "card " << card << ":\n";
        for (const std::string& line : cardLines) out << line << "\n";
    }
    out << "samples: 32-bit words holding 24-bit samples (bits 0-23), sample type "
        << (d->channels.empty() ? 0 : d->channels.front().sampleType) << "\n";
    out.flush();
    // The stream state is checked after the flush, so a failed write gives a failure exit.
    return out ? kExitOk : context.fail("cannot write the output");
}

int Loopback(CommandContext& context, const AsioOptions& options) {
    // Starts at the wrong-arguments code, the value returned when Arguments fails; it is also
    // passed to AsioSession::Open.
    int exitCode = kExitWrongArguments;
    std::optional<AsioPairs> pairs = Arguments(context, options, exitCode);
    if (!pairs) return exitCode;
    std::optional<double> seconds;
    if (!options.seconds.empty()) {
        char* end = nullptr;
        const double value = std::strtod(options.seconds.c_str(), &end);
        // strtod must consume the whole string: end at the start means no number and a nonzero
        // *end means trailing text, while NaN, infinities, 0, negatives and anything above a day
        // are refused.
        if (end == options.seconds.c_str() || *end != 0 || !std::isfinite(value) || value <= 0 || value > 86400) {
            return context.fail("--seconds must be a number of seconds above 0 and at most 86400", kExitWrongArguments);
        }
        seconds = value;
    }
    pairs->input = options.input;
    pairs->output = options.output;
    auto session = AsioSession::Open(context, *pairs, exitCode);
    if (!session) return exitCode;
    // Frames to move for the requested time, rounded up: 1.5 s at 48000 Hz gives 72000. It is 0
    // without --seconds, and the stop test then never fires.
    const std::uint64_t wanted = seconds ? static_cast<std::uint64_t>(std::ceil(*seconds * session->Rate())) : 0;
    std::atomic<std::uint64_t> moved{0};
    // Runs at each buffer switch and copies the current half of every input side to the output
    // side at the same position, ignoring any extra sides. moved is atomic because the stop
    // predicate reads it outside this callback.
    const auto copy = [&moved](const cvasio::BufferSwitch& change) {
        const std::size_t sides = std::min(change.inputs.size(), change.outputs.size());
        for (std::size_t side = 0; side < sides; ++side) {
            // Each half holds change.frames int32 words, so the copy is 4 x frames bytes.
            std::memcpy(change.outputs[side].half[change.index], change.inputs[side].half[change.index],
                        sizeof(std::int32_t) * change.frames);
        }
        moved.fetch_add(change.frames, std::memory_order_relaxed);
    };
    // Stops only when --seconds was given and the counted frames have reached wanted.
    return session->Run(copy, [&] { return seconds && moved.load() >= wanted; },
                        "loopback " + options.input + " -> " + options.output + " of card " + options.card);
}

int Play(CommandContext& context, const AsioOptions& options) {
    int exitCode = kExitWrongArguments;
    std::optional<AsioPairs> pairs = Arguments(context, options, exitCode);
    if (!pairs) return exitCode;
    std::string problem;
    const std::optional<PlayFile> file = LoadPlayFile(options.file, problem);
    if (!file) return context.fail(problem);
    pairs->output = options.output;
    // The session opens at the file's own sample rate.
    pairs->sampleRate = file->rate;
    auto session = AsioSession::Open(context, *pairs, exitCode);
    if (!session) return exitCode;
    // Switches after the last frame before the command stops: its half has gone out by then.
    constexpr std::uint64_t kTrailingSwitches = 3;
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> after{0};
    const auto play = [&](const cvasio::BufferSwitch& change) {
        // Needs both a left and a right output side; with fewer, the switch's buffers are left as
        // they are.
        if (change.outputs.size() < 2) return;
        std::int32_t* left = change.outputs[0].half[change.index];
        std::int32_t* right = change.outputs[1].half[change.index];
        // next resumes where the previous switch stopped, so the file's frames carry on across
        // switches.
        std::uint64_t next = written.load(std::memory_order_relaxed);
        for (std::uint32_t f = 0; f < change.frames; ++f, ++next) {
            // Past the file's end, both sides get silence (0).
            const bool inFile = next < file->Frames();
            // Samples are interleaved left then right, so frame n uses samples 2n and 2n+1.
            left[f] = inFile ? cvasio::WordOfSample(file->samples[2 * next]) : 0;
            right[f] = inFile ? cvasio::WordOfSample(file->samples[2 * next + 1]) : 0;
        }
        // Counts the switches that reached the end; with kTrailingSwitches at 3, the stop test
        // fires after the fourth such switch.
        if (next >= file->Frames()) after.fetch_add(1, std::memory_order_relaxed);
        // Clamped to the frame count, so written stays at the end during the trailing switches
        // instead of growing.
        written.store(std::min<std::uint64_t>(next, file->Frames()), std::memory_order_relaxed);
    };
    const int result = session->Run(play, [&] { return after.load() > kTrailingSwitches; },
                                    "played " + options.file + " through " + options.output + " of card " +
                                        options.card + ": " + std::to_string(file->Frames()) + " frames");
    return result;
}

}  // namespace

void addAsioCommands(CLI::App& app, CommandContext& context) {
    // Exactly one of info, loopback or play must follow asio.
    CLI::App* group = app.add_subcommand("asio", "The low-latency device, through the low-latency client library");
    group->require_subcommand(1);
    // Shared so that the callbacks, which run after parsing, still hold the options once this
    // function has returned.
    auto options = std::make_shared<AsioOptions>();

    CLI::App* info = group->add_subcommand("info", "What the low-latency device lists for every card of the unit");
    // The callback only stores the action in context; Info runs later, when context.action is
    // called.
    info->callback([&context] { context.action = [&context] { return Info(context); }; });

    // Adds --card, --buffer and the required --out for loopback and play; info takes none of them.
    const auto common = [&](CLI::App* command) {
        command->add_option("--card", options->card, "The card of the pairs (0-7, default 0)");
        command->add_option("--buffer", options->buffer,
                            "Buffer size in samples: a multiple of 16 from 32 to 2048 (default: the cards' current "
                            "DMA block)");
        command->add_option("--out", options->output, "A play pair's name, for example \"Corvel MK 1-2\"")->required();
    };
    CLI::App* loopback = group->add_subcommand("loopback", "Copy a record pair to a play pair at every buffer switch");
    loopback->add_option("--in", options->input, "A record pair's name, for example \"Corvel MK 1-2\"")->required();
    common(loopback);
    loopback->add_option("--seconds", options->seconds, "Run for S seconds of sample time (default: until Ctrl-C)");
    loopback->callback([&context, options] { context.action = [&context, options] { return Loopback(context, *options); }; });

    CLI::App* play = group->add_subcommand("play", "Play a WAV file through the low-latency path");
    // The WAV file is a required positional argument.
    play->add_option("FILE", options->file, "An 8, 16 or 24-bit PCM WAV file of 1 or 2 channels")->required();
    common(play);
    play->callback([&context, options] { context.action = [&context, options] { return Play(context, *options); }; });
}

}  // namespace cvtools
