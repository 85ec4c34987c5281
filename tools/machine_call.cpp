/*
 * Sends requests to a running machine over the control socket in the prefix's runtime folder, and
 * turns the outcomes into the tool's messages and exit codes. AskMachine and CallMachineAndPrint
 * make one request and read one reply, and AskMachineStats can stay silent on failure.
 * StartMachineJob sends a request on a held connection and reads the job id from the reply.
 * FollowMachineJob then polls a status request until its step callback returns a code, and sends
 * the cancel request if SIGINT or SIGTERM arrives. The failures shown report through context.fail.
 */
#include "tools/machine_call.h"

#include "host/control_client.h"
#include "host/machine_files.h"
#include "tools/interrupt_watch.h"

#include <thread>

namespace cvtools {

// Ok gives 0 and Invalid gives 2. Failed breaks out of the switch to 1, and so would any value not
// listed.
int ExitCodeFor(cvhost::ReplyKind kind) {
    switch (kind) {
    case cvhost::ReplyKind::Ok:
        return kExitOk;
    case cvhost::ReplyKind::Invalid:
        return kExitWrongArguments;
    case cvhost::ReplyKind::Failed:
        break;
    }
    return kExitFailed;
}

namespace {
constexpr const char* kNotRunning = "machine is not running (start it with: corvelmk machine start --boards BOARD)";
}  // namespace

// Returns nullopt only after reporting. A reply comes back whatever its kind, so the caller judges
// Ok or not.
std::optional<cvhost::Reply> AskMachine(CommandContext& context, const std::filesystem::path& socket,
                                        const cvhost::Request& request) {
    const cvhost::CallResult result = cvhost::CallMachine(socket, request);
    switch (result.outcome) {
    case cvhost::CallResult::Outcome::NotRunning:
        context.fail(kNotRunning);
        return std::nullopt;
    case cvhost::CallResult::Outcome::Broken:
        context.fail(result.error);
        return std::nullopt;
    case cvhost::CallResult::Outcome::Answered:
        break;
    }
    return result.reply;
}

// quiet silences every message but still returns nullopt. A non-Ok reply's body becomes the
// message, with the code ExitCodeFor gives.
std::optional<cvhost::MachineStats> AskMachineStats(CommandContext& context, bool reset, bool quiet) {
    cvprefix::Prefix* prefix = context.prefix();
    if (!prefix) return std::nullopt;
    cvhost::Request request;
    request.verb = cvhost::Request::Verb::Stats;
    request.reset = reset;
    const cvhost::CallResult result = cvhost::CallMachine(cvhost::MachineSocketPath(prefix->runtimeDir()), request);
    if (result.outcome != cvhost::CallResult::Outcome::Answered) {
        if (!quiet) {
            context.fail(result.outcome == cvhost::CallResult::Outcome::NotRunning
                             ? kNotRunning
                             : result.error);
        }
        return std::nullopt;
    }
    if (result.reply.kind != cvhost::ReplyKind::Ok) {
        if (!quiet) context.fail(WithoutLineEnds(result.reply.body), ExitCodeFor(result.reply.kind));
        return std::nullopt;
    }
    std::string error;
    std::optional<cvhost::MachineStats> stats = cvhost::ParseStats(result.reply.body, error);
    if (!stats && !quiet) context.fail("the machine's statistics: " + error);
    return stats;
}

// Words are joined with single spaces into one line for ParseRequest. An empty word or one holding
// a blank would vanish or split there, so it is refused by argument name, e.g. an empty SLOT gives
// "SLOT is empty".
cvhost::ParsedRequest ParseCommandWords(const std::vector<CommandWord>& words) {
    std::string line;
    for (const CommandWord& word : words) {
        if (word.text.empty() || word.text.find_first_of(" \t\r\n") != std::string::npos) {
            cvhost::ParsedRequest refused;
            refused.error = word.argument + (word.text.empty() ? " is empty" : " \"" + word.text + "\" holds a blank");
            return refused;
        }
        if (!line.empty()) line += ' ';
        line += word.text;
    }
    return cvhost::ParseRequest(line);
}

std::string AbsolutePath(const std::string& path) {
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    // On error absolute yields an empty path and the input comes back as given. Otherwise "a/../b"
    // is normalised to "b" under the working folder.
    return absolute.empty() ? path : absolute.lexically_normal().string();
}

// Strips trailing '\n' only, e.g. "x\n\n" becomes "x"; a '\r' stays.
std::string WithoutLineEnds(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::optional<MachineJob> StartMachineJob(CommandContext& context, const cvhost::Request& request,
                                          const std::string& what, int& exitCode) {
    // Preset to 1, so the early returns report failure. Only the fail calls below replace it, with
    // fail's return value.
    exitCode = kExitFailed;
    cvprefix::Prefix* prefix = context.prefix();
    if (!prefix) return std::nullopt;
    // holder is shared, so copies of the job share the one descriptor CallMachineAndHold fills.
    MachineJob job{cvhost::MachineSocketPath(prefix->runtimeDir()), 0, std::make_shared<cvhost::UniqueFd>()};
    const cvhost::CallResult result = cvhost::CallMachineAndHold(job.socket, request, *job.holder);
    std::optional<cvhost::Reply> started;
    switch (result.outcome) {
    case cvhost::CallResult::Outcome::NotRunning:
        context.fail(kNotRunning);
        return std::nullopt;
    case cvhost::CallResult::Outcome::Broken:
        context.fail(result.error);
        return std::nullopt;
    case cvhost::CallResult::Outcome::Answered:
        started = result.reply;
        break;
    }
    if (started->kind != cvhost::ReplyKind::Ok) {
        exitCode = context.fail(WithoutLineEnds(started->body), ExitCodeFor(started->kind));
        return std::nullopt;
    }
    // The body must be an unsigned number followed only by newlines. "42\n" gives job 42, while
    // "42 x" or "abc" falls through to the message below.
    try {
        std::size_t used = 0;
        job.id = std::stoull(started->body, &used);
        if (WithoutLineEnds(started->body.substr(used)).empty()) return job;
    } catch (const std::exception&) {
    }
    exitCode = context.fail("the machine answered no " + what + " id: " + WithoutLineEnds(started->body));
    return std::nullopt;
}

int FollowMachineJob(CommandContext& context, const MachineJob& job, const cvhost::Request& status,
                     const cvhost::Request& cancel, const std::string& what, std::chrono::milliseconds poll,
                     const std::function<std::optional<int>(const std::string& body)>& step) {
    // The watch covers the whole loop. A signal is checked before each status request, so one that
    // arrives during the sleep is acted on at the next pass.
    const InterruptWatch interrupt;
    while (true) {
        if (const int signal = interrupt.signal(); signal != 0) {
            AskMachine(context, job.socket, cancel);
            // The cancel reply is not checked. The exit code is 128 plus the signal, e.g. 130 for
            // SIGINT (2).
            return context.fail("interrupted: the " + what + " was cancelled", ExitCodeForSignal(signal));
        }
        const std::optional<cvhost::Reply> reply = AskMachine(context, job.socket, status);
        // AskMachine has already reported why.
        if (!reply) return kExitFailed;
        const std::string body = WithoutLineEnds(reply->body);
        if (reply->kind != cvhost::ReplyKind::Ok) return context.fail(body, ExitCodeFor(reply->kind));
        // step ends the loop by returning a code; nullopt means poll again after the given
        // interval.
        if (const std::optional<int> ended = step(body)) return *ended;
        std::this_thread::sleep_for(poll);
    }
}

int CallMachineAndPrint(CommandContext& context, const cvhost::Request& request) {
    cvprefix::Prefix* prefix = context.prefix();
    if (!prefix) {
        return kExitFailed;
    }
    const std::optional<cvhost::Reply> reply =
        AskMachine(context, cvhost::MachineSocketPath(prefix->runtimeDir()), request);
    if (!reply) return kExitFailed;
    const int code = ExitCodeFor(reply->kind);
    if (code == kExitOk) {
        context.out() << reply->body;
        context.out().flush();
        // The flush is needed before checking the stream, so that a write that fails in the buffer
        // still becomes a failure exit.
        return context.out() ? kExitOk : context.fail("cannot write the output");
    }
    return context.fail(WithoutLineEnds(reply->body), code);
}

}  // namespace cvtools
