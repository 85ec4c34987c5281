// What `corvelmk asio loopback` and `asio play` share: the low-latency client with the chosen pairs of one card,
// buffers of the asked (or the cards' current) size, the run until the command's end with Ctrl-C, a stalled
// card and a lost machine handled, and the report of missed switches and the notification latency.
#pragma once

#include "lowlatency/asio_driver.h"
#include "tools/command_context.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cvtools {

struct AsioPairs {
    std::uint32_t card = 0;
    std::optional<std::string> input;   // record pair name
    std::optional<std::string> output;  // play pair name
    std::optional<std::uint32_t> bufferSize;  // none: the size the cards' DMA blocks have now
    std::optional<std::uint32_t> sampleRate;  // none: the rate the card runs at
};

// "--buffer" as given: a multiple of 16 from 32 to 2048; nullopt after saying why (exit 2).
std::optional<std::uint32_t> BufferArgument(CommandContext& context, const std::string& text, int& exitCode);

class AsioSession {
public:
    // Opens the client, finds the pairs, builds the unit and the buffers. nullptr after printing why; `exitCode`
    // says 2 for a pair the card does not have, 1 for anything the machine or driver refused.
    static std::unique_ptr<AsioSession> Open(CommandContext& context, const AsioPairs& pairs, int& exitCode);

    cvasio::AsioDriver& Driver() { return *driver_; }
    std::uint32_t Rate() const { return rate_; }
    const cvasio::Description& Described() const { return described_; }

    // Runs `callback` once per switch until `done` (asked on the command's thread) says so, a signal comes, the
    // card stops switching or the machine goes. The exit code; prints the report.
    int Run(cvasio::SwitchCallback callback, const std::function<bool()>& done, const std::string& title);

private:
    AsioSession(CommandContext& context, std::unique_ptr<cvasio::AsioDriver> driver)
        : context_(context), driver_(std::move(driver)) {}
    int Report(const std::string& title);

    CommandContext& context_;
    std::unique_ptr<cvasio::AsioDriver> driver_;
    cvasio::Description described_;
    std::uint32_t rate_ = 0;
};

// The driver's failure as the command's message; `exitCode` 1.
int AsioFailure(CommandContext& context, const cvasio::AsioError& error);

}  // namespace cvtools
