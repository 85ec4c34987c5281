// The command table of the Asio device: each command's handler, with the least input and output of the wire
// table. Every size below a least answers 195, a missing output buffer 87, a handle of no client of this
// process and file 6.
#include "driver/core/asio/asio_commands.h"
#include "driver/core/asio/asio_internal.h"
#include "shared/asio_wire.h"

namespace corvelmk {
namespace {

using Handler = ULONG (*)(AsioCall& call);

// By command number; the least sizes are the wire table's (shared/asio_wire.h).
constexpr Handler kHandlers[] = {
    OpenClient,            CommandClose,           MapSharedInfo,         CommandCreateUnit,
    CommandReleaseBuffers, CommandGetChannels,     CommandGetBufferSize,  CommandGetLatencies,
    CommandCanSampleRate,  CommandGetSampleRate,   CommandSetSampleRate,  CommandGetClockSources,
    CommandSetClockSource, CommandGetSamplePosition, CommandGetChannelInfo, CreateBuffers,
    CommandDisposeBuffers, CommandStart,           CommandStop,           CommandInputMonitor,
    CommandCombinationCount, CommandDriverName,    CommandChannelMap,     MapBlockSizeTable,
    CommandOutputReady,    CommandAttachChannels,  CommandDetachChannels, CommandChannelFormats,
    CommandStatusBuffer,
};
static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == cvwire::asio::kCommands.size());

}  // namespace

ULONG RunAsioCommand(AsioCall& call) {
    call.bytes = 0;
    const cvwire::asio::CommandInfo* info = cvwire::asio::FindCommand(call.command);
    if (info == nullptr) return kAsioUnknownCommand;
    ULONG minInput = info->minInput;
    if (call.command != cvwire::asio::kOpen) {
        // Every command but open names its client first.
        if (call.in == nullptr || call.inLength < cvwire::asio::kHandleBytes) return kAsioSizeCheck;
        call.client = FindClient(GetU64(call.in), call.processId, call.file);
        if (call.client == nullptr) return kAsioBadHandle;
        if (minInput < cvwire::asio::kHandleBytes) minInput = cvwire::asio::kHandleBytes;
    }
    if (call.inLength < minInput) return kAsioSizeCheck;
    if (info->minOutput > 0) {
        if (call.out == nullptr || call.outLength == 0) return kAsioNoOutput;
        if (call.outLength < info->minOutput) return kAsioSizeCheck;
    }
    const ULONG result = kHandlers[call.command](call);
    if (result != kAsioOk) call.bytes = 0;
    return result;
}

}  // namespace corvelmk
