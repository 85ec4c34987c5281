// What the machine and board commands share: one request to the prefix's running machine, its answer printed
// and turned into the command's exit code.
#pragma once

#include "host/control_protocol.h"
#include "host/machine_stats.h"
#include "host/unique_fd.h"
#include "tools/command_context.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cvtools {

// Prints the reply's text (to stdout when it succeeded, else to stderr) and returns ok 0, failed 1, invalid 2;
// "machine is not running" and a broken answer are failures.
int CallMachineAndPrint(CommandContext& context, const cvhost::Request& request);

// The exit code a reply kind stands for.
int ExitCodeFor(cvhost::ReplyKind kind);

// One request whose answer the command reads itself; a machine that does not answer is a failure (already
// reported through `context`).
std::optional<cvhost::Reply> AskMachine(CommandContext& context, const std::filesystem::path& socket,
                                        const cvhost::Request& request);

// The machine's statistics (host/machine_stats.h), cleared after answering when `reset`. Failures are reported
// through `context` unless `quiet`, which only answers nothing.
std::optional<cvhost::MachineStats> AskMachineStats(CommandContext& context, bool reset, bool quiet = false);

// One word of a request as the command line gave it: the argument it came from ("" for the command's own
// words) and its text, already encoded where it may hold blanks (cvhost::EncodeWord).
struct CommandWord {
    std::string argument;
    std::string text;
};
// The request the words make, judged by the machine's own parser. A word that is empty or holds a blank cannot
// be read as one word: the error then names the argument it came from, never the request line the user did not
// write.
cvhost::ParsedRequest ParseCommandWords(const std::vector<CommandWord>& words);

// The machine works in its own folder: a relative path is the user's, resolved here.
std::string AbsolutePath(const std::string& path);

// A reply's text without its trailing line ends.
std::string WithoutLineEnds(std::string text);

// A job the machine runs on (a capture, a stream): the socket to follow it on, the id it answered, and the
// connection that started it, which the job lives as long as.
struct MachineJob {
    std::filesystem::path socket;
    std::uint64_t id = 0;
    std::shared_ptr<cvhost::UniqueFd> holder;
};
// Sends the request that starts a job and reads its id; nullopt after reporting why, with the exit code in
// `exitCode`. `what` names the job in messages ("capture", "stream").
std::optional<MachineJob> StartMachineJob(CommandContext& context, const cvhost::Request& request,
                                          const std::string& what, int& exitCode);

// Follows a job to its end: asks for its status every `poll` and hands each status text to `step`, which returns
// the command's exit code once the job is over (or to give up on it), nothing to go on. Ctrl-C or SIGTERM sends
// `cancel`, so the job does not run on in the machine, and ends the command as interrupted. A status that is not
// Ok ends it with that status's exit code.
int FollowMachineJob(CommandContext& context, const MachineJob& job, const cvhost::Request& status,
                     const cvhost::Request& cancel, const std::string& what, std::chrono::milliseconds poll,
                     const std::function<std::optional<int>(const std::string& body)>& step);

}  // namespace cvtools
