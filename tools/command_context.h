// What every subcommand of `corvelmk` shares: the global options, the prefix, the output streams and the
// action the parsed command line selected.
#pragma once

#include "os/prefix/prefix.h"

#include <functional>
#include <iostream>
#include <memory>
#include <string>

namespace cvtools {

// Exit codes of the command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;        // the command ran and failed (message on stderr)
constexpr int kExitWrongArguments = 2;

class CommandContext {
public:
    CommandContext(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    // Set by --prefix; without the option (prefixGiven false) the environment chooses.
    std::string prefixOption;
    bool prefixGiven = false;

    // Decides which folder is the prefix, before any command runs: an empty choice (--prefix "" or an empty
    // CORVELMK_PREFIX) is a wrong argument, said here. Returns kExitOk or the exit code.
    int choosePrefix();

    // Opens (creating and seeding when needed) the chosen prefix; prints why and returns nullptr on failure.
    cvprefix::Prefix* prefix();

    // The subcommand's work, run once the whole command line parsed. Returns an exit code.
    std::function<int()> action;

    std::ostream& out() { return out_; }
    std::ostream& err() { return err_; }
    // "corvelmk: <message>" on stderr; returns `code` so callers can `return ctx.fail(...)`.
    int fail(const std::string& message, int code = kExitFailed);

private:
    std::ostream& out_;
    std::ostream& err_;
    std::optional<std::filesystem::path> root_;
    std::string rootError_;
    std::unique_ptr<cvprefix::Prefix> prefix_;
};

}  // namespace cvtools
