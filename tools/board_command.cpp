// `corvelmk board ...`: a running machine's boards and the world around them.
//   board show SLOT regs|chips|audio|clock|mixer      the register file, the chips' registers, the data path,
//                                                     the clock section or the on-board mixer
//   board input SLOT PAIR SOURCE                      what hardware input pair PAIR carries
//   board clock SLOT wordclock|aes|tdm RATE|off [--ppm N]
//                                                     what a clock line carries (the TDM bus is the machine's)
//   board capture SLOT OUTPUT FILE.wav --seconds S    record output OUTPUT as a 24-bit WAV at the running rate
#include "host/control_client.h"
#include "host/machine_files.h"
#include "tools/commands.h"
#include "tools/machine_call.h"

#include <chrono>
#include <filesystem>
#include <memory>

namespace cvtools {

namespace {

// How often a capture's progress is asked for, and how much longer than its own length it may take: the
// machine runs in real time, so a capture ends about when its seconds have passed.
constexpr auto kCapturePoll = std::chrono::milliseconds(20);
// Added to twice the capture's own seconds, this gives the deadline after which a capture still
// running is cancelled.
constexpr auto kCaptureGrace = std::chrono::seconds(10);

// One set of fields serves all four subcommands; each subcommand binds only the fields it uses,
// and only the chosen one's action reads them.
struct BoardOptions {
    std::string slot;
    std::string view;
    std::string pair;
    std::string source;
    std::string output;
    std::string file;
    std::string seconds;
    std::string line;
    std::string rate;
    // Defaults to "0" so the clock request always carries a --ppm word, even when the option is
    // not given.
    std::string ppm = "0";
};

// The words go to the request parser before any contact with the machine; a word it refuses exits
// with kExitWrongArguments.
int boardShow(CommandContext& context, const BoardOptions& options) {
    cvhost::ParsedRequest parsed = ParseCommandWords({{"", "board"}, {"SLOT", options.slot}, {"VIEW", options.view}});
    if (!parsed.request) {
        return context.fail(parsed.error, kExitWrongArguments);
    }
    return CallMachineAndPrint(context, *parsed.request);
}

int boardInput(CommandContext& context, const BoardOptions& options) {
    std::string source = options.source;
    constexpr std::string_view kFile = "file:";
    // A "file:" source with a path has that path made absolute against the command's working
    // directory before it is sent; a bare "file:" is left for the parser to refuse.
    if (source.starts_with(kFile) && source.size() > kFile.size()) {
        source = std::string(kFile) + AbsolutePath(source.substr(kFile.size()));
    }
    // The request parser is the one judge of every word, here as in the daemon.
    cvhost::ParsedRequest parsed = ParseCommandWords({{"", "board"},
                                                      {"SLOT", options.slot},
                                                      {"", "input"},
                                                      {"PAIR", options.pair},
                                                      {"SOURCE", cvhost::EncodeWord(source)}});
    if (!parsed.request) {
        return context.fail(parsed.error, kExitWrongArguments);
    }
    return CallMachineAndPrint(context, *parsed.request);
}

// RATE and --ppm are passed on as typed; the parser judges "off", the rate range and the ppm
// range.
int boardClock(CommandContext& context, const BoardOptions& options) {
    // The request parser is the one judge of every word, here as in the daemon.
    cvhost::ParsedRequest parsed = ParseCommandWords({{"", "board"},
                                                      {"SLOT", options.slot},
                                                      {"", "clock"},
                                                      {"LINE", options.line},
                                                      {"RATE", options.rate},
                                                      {"--ppm", options.ppm}});
    if (!parsed.request) {
        return context.fail(parsed.error, kExitWrongArguments);
    }
    return CallMachineAndPrint(context, *parsed.request);
}

int boardCapture(CommandContext& context, const BoardOptions& options) {
    // An empty name is refused before AbsolutePath is applied to it.
    if (options.file.empty()) {
        return context.fail("the capture file name is empty", kExitWrongArguments);
    }
    cvhost::ParsedRequest parsed = ParseCommandWords({{"", "board"},
                                                      {"SLOT", options.slot},
                                                      {"", "capture"},
                                                      {"OUTPUT", options.output},
                                                      {"--seconds", options.seconds},
                                                      {"FILE", cvhost::EncodeWord(AbsolutePath(options.file))}});
    if (!parsed.request) {
        return context.fail(parsed.error, kExitWrongArguments);
    }
    // StartMachineJob sets this when it fails; kExitFailed covers any case it leaves unset.
    int exitCode = kExitFailed;
    const std::optional<MachineJob> job = StartMachineJob(context, *parsed.request, "capture", exitCode);
    if (!job) {
        return exitCode;
    }
    // The status and cancel requests name the same slot and job id and differ only in their verb.
    cvhost::Request status;
    status.verb = cvhost::Request::Verb::CaptureStatus;
    status.slot = parsed.request->slot;
    status.captureId = job->id;
    cvhost::Request cancel = status;
    cancel.verb = cvhost::Request::Verb::CaptureCancel;
    // Twice the sample time plus the grace: `--seconds 3` allows 6 + 10 = 16 s from now; the
    // double seconds are cast to steady_clock's tick.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(2 * parsed.request->seconds)) +
                          kCaptureGrace;
    // Each polled status body goes to the lambda: nullopt means the capture has not finished, and
    // an int ends the command with that exit code.
    return FollowMachineJob(
        context, *job, status, cancel, "capture", kCapturePoll, [&](const std::string& body) -> std::optional<int> {
            // "done FRAMES RATE PATH"
            if (body.starts_with("done ")) {
                // For "done 144000 48000 /x/a.wav", `frames` is the space after 144000 and `rate`
                // the space after 48000, so the output is "/x/a.wav: 144000 frames at 48000 Hz";
                // the path is everything after the third space and may itself hold spaces.
                const std::size_t frames = body.find(' ', 5);
                const std::size_t rate = body.find(' ', frames + 1);
                if (frames == std::string::npos || rate == std::string::npos) {
                    return context.fail("the machine's answer is not a capture status: " + body);
                }
                context.out() << body.substr(rate + 1) << ": " << body.substr(5, frames - 5) << " frames at "
                              << body.substr(frames + 1, rate - frames - 1) << " Hz\n";
                context.out().flush();
                return context.out() ? kExitOk : context.fail("cannot write the output");
            }
            // Any other body is progress; once the deadline has passed, the job is cancelled and
            // the last body is quoted in the failure.
            if (std::chrono::steady_clock::now() > deadline) {
                // The answer to the cancel is not looked at; the command fails either way.
                AskMachine(context, job->socket, cancel);
                return context.fail("the capture did not finish in time (" + body +
                                    "); is the board's DMA engine still running?");
            }
            return std::nullopt;
        });
}

}  // namespace

void addBoardCommands(CLI::App& app, CommandContext& context) {
    // Shared because the callbacks and actions outlive this function; each lambda holds its own
    // copy of the pointer.
    auto options = std::make_shared<BoardOptions>();
    CLI::App* group = app.add_subcommand("board", "Look inside the machine's boards and set the world around them");
    // A bare `board` with no subcommand is an argument error.
    group->require_subcommand(1);
    CLI::App* show = group->add_subcommand(
        "show", "The board's register file, its chips' registers, its data path, its clock section or its mixer");
    show->add_option("SLOT", options->slot, "The driver's slot, 0-7")->required();
    show->add_option("VIEW", options->view, "regs, chips, audio, clock or mixer")->required();
    // The callback only stores the action, which runs after parsing has filled every option.
    show->callback([&context, options] {
        context.action = [&context, options] { return boardShow(context, *options); };
    });

    CLI::App* input = group->add_subcommand("input", "Set what a hardware input pair carries");
    input->add_option("SLOT", options->slot, "The driver's slot, 0-7")->required();
    // Pair 3, for example, carries channels 6 and 7.
    input->add_option("PAIR", options->pair, "The input pair, 0-7 (channels 2 x PAIR and 2 x PAIR + 1)")->required();
    input->add_option("SOURCE", options->source, "silence, tone:HZ, file:PATH.wav or cable:OUTPUT")->required();
    input->callback([&context, options] {
        context.action = [&context, options] { return boardInput(context, *options); };
    });

    CLI::App* clock = group->add_subcommand("clock", "Set what a clock line into the board carries");
    clock->add_option("SLOT", options->slot, "The driver's slot, 0-7")->required();
    clock->add_option("LINE", options->line,
                      "wordclock, aes or tdm (the TDM bus is shared by every board of the machine)")
        ->required();
    clock->add_option("RATE", options->rate, "off, or the line's rate in Hz, 1 to 1000000")->required();
    // Kept as text; the request parser judges the -1000 to 1000 range.
    clock->add_option("--ppm", options->ppm, "How far the line runs off its rate, -1000 to 1000 ppm (default 0)");
    clock->callback([&context, options] {
        context.action = [&context, options] { return boardClock(context, *options); };
    });

    CLI::App* capture = group->add_subcommand("capture", "Record an output into a 24-bit WAV file at the running rate");
    capture->add_option("SLOT", options->slot, "The driver's slot, 0-7")->required();
    capture->add_option("OUTPUT", options->output, "The output, 0-7")->required();
    capture->add_option("FILE", options->file, "The WAV file to write (replaced if it exists)")->required();
    // Kept as text; the parser turns it into the request's `seconds`, which also sets the
    // capture's deadline.
    capture->add_option("--seconds", options->seconds, "Length in seconds of sample time")->required();
    capture->callback([&context, options] {
        context.action = [&context, options] { return boardCapture(context, *options); };
    });
}

}  // namespace cvtools
