// The command handler: answers "not done" first, then lets the group of the request's code run the command.
// It takes no lock of its own: the card interface's requests already hold the configuration mutex, and the
// codes without it (0xC211E062/E066) are the ones clients call while a configuration change may run.
#include "driver/core/control/command_handler.h"

#include "driver/core/context/card_instance.h"
#include "driver/core/context/driver_globals.h"
#include "driver/core/control/handler_registration.h"
#include "driver/core/hardware/register_slots.h"
#include "driver/core/context/result_codes.h"
#include "driver/platform/mm/io_space.h"

namespace corvelmk {
namespace {

// The unlocked read and write codes run the same command groups as the first two codes.
constexpr ULONG kCommandReadCode = 0xC211E04A;
constexpr ULONG kCommandWriteCode = 0xC211E04E;
constexpr ULONG kCommandReadUnlockedCode = 0xC211E062;
constexpr ULONG kCommandWriteUnlockedCode = 0xC211E066;

void PutHeader(UCHAR* output, LONG result, ULONG length) {
    const std::span<std::uint8_t> bytes(output, cvwire::kResponseHeaderBytes);
    cvwire::WriteResponseHeader(bytes, {result, static_cast<std::int32_t>(length)});
}

}  // namespace

// A parameter the frame lacks reads as 0, so a missing parameter cannot be told from a zero.
LONG Param(const CommandCall& call, ULONG i) { return call.frame.param(i).value_or(0); }

void PutPayloadLong(CommandCall& call, ULONG offset, LONG value) {
    cvwire::StoreI32(std::span<std::uint8_t, 4>(call.payload + offset, 4), value);
}

// Null when the driver record is gone, when no card numbered 0 is listed, or when card 0 has no
// context yet.
CardContext* CardZeroContext() {
    if (g_driver == nullptr) return nullptr;
    for (CardInstance* card = g_driver->cardList; card != nullptr; card = card->next) {
        if (card->cardNumber == 0) return card->context;
    }
    return nullptr;
}

// Only window 0 and word-aligned offsets are accepted, and the end is summed in 64 bits so it
// cannot wrap: offset 16 with count 3 ends at 28, accepted when the window is at least 28 bytes
// long.
BOOLEAN WindowRangeValid(const CardContext& context, LONG window, LONG offset, LONG count) {
    if (window != 0 || offset < 0 || count < 0 || offset % 4 != 0) return FALSE;
    if (context.registerWindow == nullptr || context.card == nullptr || context.card->memoryWindowCount < 1) {
        return FALSE;
    }
    const ULONGLONG end = static_cast<ULONGLONG>(offset) + 4ull * static_cast<ULONGLONG>(count);
    return end <= context.card->memoryWindows[0].length ? TRUE : FALSE;
}

// Does no range check of its own.
volatile ULONG* WindowWord(const CardContext& context, LONG offset) {
    return reinterpret_cast<volatile ULONG*>(static_cast<UCHAR*>(context.registerWindow) + offset);
}

// A linear search in which the first slot with that offset wins; -1 means no slot has it.
int SlotAtOffset(LONG offset) {
    for (int id = 0; id < kRegisterSlotCount; ++id) {
        if (static_cast<LONG>(RegisterSlotTable[id].offset) == offset) return id;
    }
    return -1;
}

int CardCommandHandler(CardContext& context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                       ULONG outputLength, ULONG& bytesReturned, BOOLEAN& handled) {
    bytesReturned = 0;
    handled = FALSE;
    const bool readGroup = code == kCommandReadCode || code == kCommandReadUnlockedCode;
    const bool writeGroup = code == kCommandWriteCode || code == kCommandWriteUnlockedCode;
    // Returning 1 unhandled lets the walk try later handlers; if none takes the request, the
    // non-zero value becomes STATUS_INVALID_PARAMETER.
    if ((!readGroup && !writeGroup) || output == nullptr || outputLength < cvwire::kResponseHeaderBytes) return 1;

    UCHAR* response = static_cast<UCHAR*>(output);
    // The response header is preset to bad argument with length 0 before the frame is parsed.
    PutHeader(response, kCardBadArgument, 0);
    const std::span<const std::uint8_t> frameBytes(static_cast<const UCHAR*>(input),
                                                   input != nullptr ? inputLength : 0);
    const std::optional<cvwire::CommandFrame> frame = cvwire::CommandFrame::Parse(frameBytes);
    // An unparsable frame returns 0 unhandled, so if no later handler takes it the request
    // succeeds with no bytes returned.
    if (!frame) return 0;

    // The payload follows the header and gets the rest of the output, which the length check above
    // keeps from underflowing; the result and length start as bad argument and 0.
    CommandCall call{context,
                     *frame,
                     response + cvwire::kResponseHeaderBytes,
                     outputLength - static_cast<ULONG>(cvwire::kResponseHeaderBytes),
                     kCardBadArgument,
                     0};
    handled = readGroup ? RunReadCommand(call) : RunWriteCommand(call);
    if (!handled) return 0;
    // The reported size is the header plus the payload length that the command set.
    PutHeader(response, call.result, call.length);
    bytesReturned = static_cast<ULONG>(cvwire::kResponseHeaderBytes) + call.length;
    return 0;
}

}  // namespace corvelmk
