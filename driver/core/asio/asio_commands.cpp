// The command table of the Asio device: each command's least input and output, whether it names a client, and
// its handler. Every size below a least answers 195, a missing output buffer 87, a handle of no client of this
// process and file 6.
#include "driver/core/asio/asio_commands.h"
#include "driver/core/asio/asio_internal.h"

namespace corvelmk {
namespace {

constexpr ULONG kHandleBytes = 8;
constexpr ULONG kCommandCount = 29;

struct CommandRow {
    ULONG minInput;   // besides the handle's 8 bytes for every command but open
    ULONG minOutput;  // 0: no output needed
    ULONG (*run)(AsioCall& call);
};

const CommandRow kCommands[kCommandCount] = {
    {0, 8, OpenClient},                 // 0 open
    {8, 0, CommandClose},               // 1
    {12, 8, MapSharedInfo},             // 2
    {44, 0, CommandCreateUnit},         // 3
    {8, 0, CommandReleaseBuffers},      // 4
    {8, 8, CommandGetChannels},         // 5
    {8, 16, CommandGetBufferSize},      // 6
    {8, 8, CommandGetLatencies},        // 7
    {12, 4, CommandCanSampleRate},      // 8
    {8, 4, CommandGetSampleRate},       // 9
    {12, 0, CommandSetSampleRate},      // 10
    {12, 48, CommandGetClockSources},   // 11
    {12, 8, CommandSetClockSource},     // 12
    {8, 16, CommandGetSamplePosition},  // 13
    {8, 56, CommandGetChannelInfo},     // 14
    {16, 24, CreateBuffers},            // 15 (24 per buffer, checked by the command)
    {8, 0, CommandDisposeBuffers},      // 16
    {8, 0, CommandStart},               // 17
    {8, 0, CommandStop},                // 18
    {16, 0, CommandInputMonitor},       // 19
    {8, 4, CommandCombinationCount},    // 20
    {12, 68, CommandDriverName},        // 21
    {12, 0, CommandChannelMap},         // 22
    {8, 20, MapBlockSizeTable},         // 23
    {8, 0, CommandOutputReady},         // 24
    {44, 0, CommandAttachChannels},     // 25
    {8, 0, CommandDetachChannels},      // 26
    {8, 4100, CommandChannelFormats},   // 27
    {16, 0, CommandStatusBuffer},       // 28
};

}  // namespace

ULONG RunAsioCommand(AsioCall& call) {
    call.bytes = 0;
    if (call.command >= kCommandCount) return kAsioUnknownCommand;
    const CommandRow& row = kCommands[call.command];
    if (call.command != 0) {
        if (call.in == nullptr || call.inLength < kHandleBytes) return kAsioSizeCheck;
        call.client = FindClient(GetU64(call.in), call.processId, call.file);
        if (call.client == nullptr) return kAsioBadHandle;
    }
    if (call.inLength < row.minInput) return kAsioSizeCheck;
    if (row.minOutput > 0) {
        if (call.out == nullptr || call.outLength == 0) return kAsioNoOutput;
        if (call.outLength < row.minOutput) return kAsioSizeCheck;
    }
    const ULONG result = row.run(call);
    if (result != kAsioOk) call.bytes = 0;
    return result;
}

}  // namespace corvelmk
