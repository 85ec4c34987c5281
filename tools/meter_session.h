// One card's meter subscriptions, held as the control panel holds them: one meter block, asked for, sent, and
// kept as the driver answered it (it carries the driver's references), so every later request sends the last
// answer back.
#pragma once

#include "shared/meter_block.h"
#include "tools/card_link.h"
#include "tools/command_context.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace cvtools {

class MeterSession {
public:
    MeterSession(CommandContext& context, CardLink& link) : context_(context), link_(link) {}

    // Asks for `records` and subscribes them (0xC211E05E). A record the driver found no free slot for answers
    // state -1; that is not a failure. False after printing why.
    bool Subscribe(std::span<const std::size_t> records);
    // The levels gathered since the subscribe or the last read, which the driver then clears (0xC211E05A).
    // False after printing why.
    bool Read();
    // Gives every subscription of the block back (0xC211E056). False after printing why.
    bool Release();

    // The last block the driver answered with result 1.
    const cvwire::MeterBlock& block() const { return block_; }

private:
    // Sends the kept block with `code`; keeps the answer when its result word is 1.
    bool Send(std::uint32_t code, const cvwire::MeterBlock& block, const std::string& what);

    CommandContext& context_;
    CardLink& link_;
    cvwire::MeterBlock block_;
};

}  // namespace cvtools
