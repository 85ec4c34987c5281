// `corvelmk stream ...`: audio through a card's pairs of the running machine: through the machine's audio stack
// when it offers the pair's device (tools/stack_stream.h), or with --via pairs (and for a device the stack does
// not offer) straight through the channel pairs, as the audio stack's streams move it.
//   stream play CARD PAIR FILE.wav                                 play a WAV file (8-32 bit, 1-8 channels)
//   stream record CARD PAIR FILE.wav --seconds S [--bits 8|16|24|32]   record a stereo WAV at the card's rate
// Both wait until the stream has ended and say how many frames it moved and how many blocks the driver missed on
// its pair meanwhile; through the stack also the pin's xruns (its client's and the machine's). With --strict a
// missed block or an xrun fails the command.
#include "host/control_client.h"
#include "host/machine_files.h"
#include "tools/commands.h"
#include "tools/machine_call.h"
#include "tools/stack_stream.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

namespace cvtools {

namespace {

// How often a stream's progress is asked for, and how long it may move no frame before the command gives up
// (the machine runs in real time, so a stream moves frames at its rate).
constexpr auto kStreamPoll = std::chrono::milliseconds(20);
constexpr auto kStreamStall = std::chrono::seconds(10);

struct StreamOptions {
    std::string card;
    std::string pair;
    std::string file;
    std::string seconds;
    std::string bits = "16";
    // "stack": through the machine's audio stack when it offers the pair's device (else the pairs), as the
    // operating system's programs play; "pairs": straight through the channel pairs.
    std::string via = "stack";
    // Any missed block makes the command fail.
    bool strict = false;
};

// The blocks the driver's block service dropped while the pair moved frames, as the machine counts them.
std::optional<std::uint64_t> PairMissedBlocks(CommandContext& context, int card, const std::string& pair, bool play) {
    const std::optional<cvhost::MachineStats> stats = AskMachineStats(context, false, true);
    if (!stats) return std::nullopt;
    const cvhost::PairStats* found = cvhost::FindPairStats(*stats, card, play, pair);
    if (found == nullptr) return std::nullopt;
    return found->Missed();
}

// Runs a stream and says how many blocks it missed; with --strict any missed block fails the command. The pair
// is the stream's own while it runs, so what its counter gained is the stream's.
int CountingMissedBlocks(CommandContext& context, const StreamOptions& options, bool play,
                         const std::function<int()>& stream) {
    const std::optional<int> card = cvhost::ParseCardNumber(options.card);
    const std::optional<std::uint64_t> before =
        card ? PairMissedBlocks(context, *card, options.pair, play) : std::nullopt;
    const int code = stream();
    if (code != kExitOk || !before) return code;
    const std::optional<std::uint64_t> after = PairMissedBlocks(context, *card, options.pair, play);
    if (!after) {
        context.err() << "corvelmk: the machine no longer says how many blocks the stream missed\n";
        return options.strict ? kExitFailed : code;
    }
    // A reset meanwhile leaves less than before: what is there now is all that can be said.
    const std::uint64_t missed = *after >= *before ? *after - *before : *after;
    context.out() << "missed blocks: " << missed << "\n";
    context.out().flush();
    if (options.strict && missed != 0) {
        return context.fail("the stream missed " + std::to_string(missed) + (missed == 1 ? " block" : " blocks") +
                            " (--strict)");
    }
    return context.out() ? code : context.fail("cannot write the output");
}

// Starts the stream the request line asks for and follows it to its end; prints `what` with the frames moved.
int RunStream(CommandContext& context, const std::vector<CommandWord>& words, const std::string& what) {
    // The request parser is the one judge of every word, here as in the daemon.
    cvhost::ParsedRequest parsed = ParseCommandWords(words);
    if (!parsed.request) {
        return context.fail(parsed.error, kExitWrongArguments);
    }
    int exitCode = kExitFailed;
    const std::optional<MachineJob> job = StartMachineJob(context, *parsed.request, "stream", exitCode);
    if (!job) {
        return exitCode;
    }
    cvhost::Request status;
    status.verb = cvhost::Request::Verb::Stream;
    status.stream.action = cvhost::StreamRequest::Action::Status;
    status.stream.id = job->id;
    cvhost::Request cancel = status;
    cancel.stream.action = cvhost::StreamRequest::Action::Cancel;
    std::string last;
    auto lastMoved = std::chrono::steady_clock::now();
    return FollowMachineJob(context, *job, status, cancel, "stream", kStreamPoll,
                            [&](const std::string& body) -> std::optional<int> {
                                constexpr std::string_view kDone = "done ";
                                if (body.starts_with(kDone)) {
                                    context.out() << what << ": " << body.substr(kDone.size()) << " frames\n";
                                    context.out().flush();
                                    return context.out() ? kExitOk : context.fail("cannot write the output");
                                }
                                const auto now = std::chrono::steady_clock::now();
                                if (body != last) {
                                    last = body;
                                    lastMoved = now;
                                } else if (now - lastMoved > kStreamStall) {
                                    AskMachine(context, job->socket, cancel);
                                    return context.fail("the stream stopped moving frames (" + body +
                                                        "); is the card's DMA engine running?");
                                }
                                return std::nullopt;
                            });
}

int streamPlayOnce(CommandContext& context, const StreamOptions& options) {
    if (options.file.empty()) {
        return context.fail("the file name is empty", kExitWrongArguments);
    }
    const std::string file = AbsolutePath(options.file);
    const std::string what = "played " + file + " through " + options.pair + " of card " + options.card;
    const std::optional<int> card = cvhost::ParseCardNumber(options.card);
    if (card && options.via == "stack") {
        StackDevice device = ClaimStackDevice(context, *card, options.pair, cvaudio::Direction::Playback);
        if (device.failed) return *device.failed;
        if (device.client) return PlayThroughStack(context, *device.client, file, what, options.strict);
    }
    return RunStream(context,
                     {{"", "stream"},
                      {"", "play"},
                      {"CARD", options.card},
                      {"PAIR", cvhost::EncodeWord(options.pair)},
                      {"FILE", cvhost::EncodeWord(file)}},
                     what);
}

int streamRecordOnce(CommandContext& context, const StreamOptions& options) {
    if (options.file.empty()) {
        return context.fail("the file name is empty", kExitWrongArguments);
    }
    const std::string file = AbsolutePath(options.file);
    const std::string what = "recorded " + file + " from " + options.pair + " of card " + options.card;
    const std::optional<int> card = cvhost::ParseCardNumber(options.card);
    const std::optional<int> bits = cvhost::ParseStreamBits(options.bits);
    char* end = nullptr;
    const double seconds = std::strtod(options.seconds.c_str(), &end);
    if (options.via == "stack" && card && bits && !options.seconds.empty() && *end == 0 && seconds > 0 &&
        std::isfinite(seconds)) {
        StackDevice device = ClaimStackDevice(context, *card, options.pair, cvaudio::Direction::Capture);
        if (device.failed) return *device.failed;
        if (device.client) return RecordThroughStack(context, device, file, seconds, *bits, what, options.strict);
    }
    return RunStream(context,
                     {{"", "stream"},
                      {"", "record"},
                      {"CARD", options.card},
                      {"PAIR", cvhost::EncodeWord(options.pair)},
                      {"FILE", cvhost::EncodeWord(file)},
                      {"--seconds", options.seconds},
                      {"--bits", options.bits}},
                     what);
}

int streamPlay(CommandContext& context, const StreamOptions& options) {
    return CountingMissedBlocks(context, options, true, [&] { return streamPlayOnce(context, options); });
}

int streamRecord(CommandContext& context, const StreamOptions& options) {
    return CountingMissedBlocks(context, options, false, [&] { return streamRecordOnce(context, options); });
}

}  // namespace

void addStreamCommands(CLI::App& app, CommandContext& context) {
    auto options = std::make_shared<StreamOptions>();
    CLI::App* group = app.add_subcommand("stream", "Play and record through a card's channel pairs");
    group->require_subcommand(1);
    CLI::App* play = group->add_subcommand("play", "Play a WAV file (8, 16, 24 or 32 bit, 1 to 8 channels)");
    play->add_option("CARD", options->card, "The card number, 0-7")->required();
    play->add_option("PAIR", options->pair, "A play pair's name, for example \"Corvel MK 1-2\"")->required();
    play->add_option("FILE", options->file, "The WAV file")->required();
    play->add_option("--via", options->via, "stack (default): through the machine's audio stack and the driver's "
                                            "wave filters; pairs: straight through the channel pairs")
        ->check(CLI::IsMember({"pairs", "stack"}));
    play->add_flag("--strict", options->strict, "Fail when the stream missed any block or had any xrun");
    play->callback([&context, options] {
        context.action = [&context, options] { return streamPlay(context, *options); };
    });

    CLI::App* record = group->add_subcommand("record", "Record a stereo WAV file at the card's rate");
    record->add_option("CARD", options->card, "The card number, 0-7")->required();
    record->add_option("PAIR", options->pair, "A record pair's name, for example \"Corvel MK 1-2\"")->required();
    record->add_option("FILE", options->file, "The WAV file to write (replaced if it exists)")->required();
    record->add_option("--seconds", options->seconds, "Length in seconds of sample time")->required();
    record->add_option("--bits", options->bits, "Sample width: 8, 16, 24 or 32 (default 16)");
    record->add_option("--via", options->via, "stack (default): through the machine's audio stack and the driver's "
                                              "wave filters; pairs: straight through the channel pairs")
        ->check(CLI::IsMember({"pairs", "stack"}));
    record->add_flag("--strict", options->strict, "Fail when the stream missed any block or had any xrun");
    record->callback([&context, options] {
        context.action = [&context, options] { return streamRecord(context, *options); };
    });
}

}  // namespace cvtools
