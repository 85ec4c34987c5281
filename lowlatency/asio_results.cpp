/*
 * Translates the status a request completed with into the protocol's result number, and result
 * numbers into text. ResultOf first takes the command's own meaning of STATUS_UNSUCCESSFUL, then
 * one status that several results share, then the table of single-result statuses, and then the
 * link statuses. DescribeFailure combines ResultText with both numbers into one message.
 */
#include "lowlatency/asio_results.h"

#include "shared/asio_wire.h"

#include <cstdio>

namespace cvasio {
namespace {

namespace wire = cvwire::asio;

// Not in kByStatus, since it names no single result; ResultOf hands it to UnsuccessfulResultOf.
constexpr std::uint32_t kStatusUnsuccessful = 0xC0000001;

struct StatusResult {
    std::uint32_t status;
    std::uint32_t result;
};
// The statuses that name one result.
constexpr StatusResult kByStatus[] = {
    {0x00000000, 0},   {0xC00000AF, 1},   {0xC0000008, 6},    {0xC0000087, 14},  {0xC00000A3, 21},
    {0xC0000004, 24},  {0xC0000043, 32},  {0xC00000C0, 55},   {0xC000000D, 87},  {0xC0000002, 120},
    {0xC00000D9, 232}, {0xC0000018, 487}, {0xC000014C, 1009}, {0xC000010E, 1056}, {0xC000009A, 1450},
};

// The one result each command answers with STATUS_UNSUCCESSFUL, where there is one.
std::uint32_t UnsuccessfulResultOf(std::uint32_t command) {
    // Commands not listed give kResultUnknown, which DescribeFailure prints with the status only.
    switch (command) {
        case wire::kOpen: return kResultClientExists;
        case wire::kCreateUnit: return 1800;  // the priority; size checks of a well-formed request do not fail
        case wire::kGetDriverName:
        case wire::kGetChannelMap: return 1413;
        default: return kResultUnknown;
    }
}

}  // namespace

std::uint32_t ResultOf(std::uint32_t command, std::uint32_t status) {
    // This is checked before the table lookup. For example, open completing with 0xC0000001 gives
    // 85, client exists.
    if (status == kStatusUnsuccessful) return UnsuccessfulResultOf(command);
    // 101, 106 and 2404 share one status; of them the protocol only uses 106.
    if (status == 0xC0000108) return 106;
    // A linear search of the fifteen pairs; status 0 gives result 0.
    for (const StatusResult& known : kByStatus) {
        if (known.status == status) return known.result;
    }
    // These are the two link statuses of asio_link.h, kStatusNoDevice and kStatusLinkLost, which
    // mean no driver answered.
    if ((status & 0xC0000000u) == 0xC0000000u && (status == 0xC000000E || status == 0xC000020C)) {
        return kResultUnreachable;
    }
    return kResultUnknown;
}

std::string ResultText(std::uint32_t result) {
    // The library's codes from 0x10000 up have texts of their own; any number not listed reads
    // "the request failed".
    switch (result) {
        case 0: return "done";
        case 1: return "the driver does not know the command";
        case 6: return "the client handle is not the driver's";
        case 14: return "the driver is out of memory";
        case 21: return "no buffers were created";
        case kResultBadSize:
            return "the buffer size is refused: it must be a multiple of 16 from 32 to 2048, and while another "
                   "client or an audio stream holds the cards' DMA block size only that size is taken";
        case 32: return "the card cannot run at that sample rate";
        case 55: return "no such channel";
        case 82: return "the clock source cannot be selected";
        case kResultClientExists: return "the device is busy: this process already has a low-latency client";
        case 87: return "a required buffer is missing";
        case 106: return "a channel is already in use by another client";
        case 120: return "no buffers were created";
        case 195: return "a request was shorter than the command needs";
        case 232: return "the driver has no channels or no unit";
        case 487: return "an address the client passed is not memory the driver mapped into it";
        case 1009: return "the driver has no client list";
        case 1413: return "an index is out of range";
        case 1450: return "the driver lacks the resources (a mapping or the DMA engine)";
        case 1800: return "the thread priority is refused";
        case 4002: return "the unit has no clock sources";
        case kResultUnreachable: return "the device cannot be reached: is the machine running?";
        case kResultBadAnswer: return "the driver's answer breaks the protocol";
        case kResultNotMapped: return "memory the driver named cannot be mapped into this process";
        case kResultUnusable: return "the call does not fit the client's state";
        default: return "the request failed";
    }
}

std::string DescribeFailure(const std::string& what, std::uint32_t result, std::uint32_t status) {
    // Set clock source's unsuccessful status can mean three results, so the message names all
    // three in place of the generic text.
    if (result == kResultUnknown && status == kStatusUnsuccessful && what == wire::kCommands[wire::kSetClockSource].name) {
        return what + ": refused (status 0xC0000001: no clock list 4002, an index out of range 1413 or a selection "
                      "the card refused 82)";
    }
    char code[48];
    // Protocol results lie below 0x10000 and are printed; the library's own codes are not. Result
    // 24 with status 0xC0000004 gives "(result 24, status 0xC0000004)", but kResultUnreachable
    // gives only the status.
    if (result < 0x10000) {
        std::snprintf(code, sizeof code, "result %u, status 0x%08X", result, status);
    } else {
        std::snprintf(code, sizeof code, "status 0x%08X", status);
    }
    return what + ": " + ResultText(result) + " (" + code + ")";
}

}  // namespace cvasio
