// One card's control device, opened for the commands that talk to a card the way the panel does (cmd, mixer,
// config). Every failure is printed as the command's message, so callers only pass the exit code on.
#pragma once

#include "tools/command_context.h"
#include "tvcoreif/device_io.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace cvtools {

class CardLink {
public:
    // Opens card `card`'s control device in the prefix's running machine; nullptr after printing why (no
    // prefix, no machine, no such card, or the driver refused the open).
    static std::unique_ptr<CardLink> Open(CommandContext& context, std::uint32_t card);

    // Sends one request. `output` is the output buffer: its size is the output length, and for out-direct
    // codes it is sent as it stands and comes back whole; for buffered codes it is cut to the bytes returned.
    // False after printing "<what> failed: status=0x..." when the request's status is not a success.
    bool Control(std::uint32_t code, std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                 const std::string& what);

    std::uint32_t card() const { return card_; }

private:
    CardLink(CommandContext& context, std::uint32_t card, std::unique_ptr<tvdevio::DeviceFile> file)
        : context_(context), card_(card), file_(std::move(file)) {}

    CommandContext& context_;
    std::uint32_t card_;
    std::unique_ptr<tvdevio::DeviceFile> file_;
};

}  // namespace cvtools
