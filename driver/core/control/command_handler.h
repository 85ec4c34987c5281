// The numbered commands carried by the command requests (0xC211E04A/E062 read group, 0xC211E04E/E066 write
// group). The entry point sits in handler_registration.h; this header joins the handler to its two groups.
#pragma once

#include "driver/core/context/card_context.h"
#include "driver/core/context/result_codes.h"
#include "shared/command_frame.h"

namespace corvelmk {

// One command being answered. `payload` is the response buffer after its 8-byte header, `capacity` its length
// (m); the frame's parameter bytes are n. The group routine fills `result` and `length` (bytes of payload
// written); both start as "not done" with no payload.
struct CommandCall {
    CardContext& context;
    const cvwire::CommandFrame& frame;
    UCHAR* payload;
    ULONG capacity;
    LONG result;
    ULONG length;
};

// FALSE when the command is not in the group's table: the request stays unhandled for the next handler.
// A command in the table is handled even when its checks refuse it (result stays "not done").
BOOLEAN RunReadCommand(CommandCall& call);
BOOLEAN RunWriteCommand(CommandCall& call);

// --- shared by both groups ---
// Parameter bytes of the frame (n).
inline ULONG ParamBytes(const CommandCall& call) { return static_cast<ULONG>(call.frame.paramBytes()); }
// p[i]; 0 when the frame ends before it (callers check n first).
LONG Param(const CommandCall& call, ULONG i);
// Stores a little-endian word into the payload at `offset` (the caller has checked the capacity).
void PutPayloadLong(CommandCall& call, ULONG offset, LONG value);
// The context of card number 0, or null when that card has none.
CardContext* CardZeroContext();
// Whether `count` words from byte `offset` lie inside register window `window` of the card: the card has one
// window (index 0); offsets are word-aligned so every access is one whole register.
BOOLEAN WindowRangeValid(const CardContext& context, LONG window, LONG offset, LONG count);
volatile ULONG* WindowWord(const CardContext& context, LONG offset);
// The first register slot whose offset is `offset`, or -1.
int SlotAtOffset(LONG offset);

}  // namespace corvelmk
