// The handlers of the Asio commands that are not a whole area of their own: the client's life (close, unit,
// rates, clocks, start and stop, monitor, status buffer; asio_command_client.cpp) and the questions about
// channels, sizes and names (asio_command_info.cpp). Each answers a result code; sizes are checked before.
#pragma once

#include "driver/core/asio/asio_internal.h"

namespace corvelmk {

ULONG CommandClose(AsioCall& call);
ULONG CommandCreateUnit(AsioCall& call);
ULONG CommandReleaseBuffers(AsioCall& call);
ULONG CommandSetSampleRate(AsioCall& call);
ULONG CommandSetClockSource(AsioCall& call);
ULONG CommandGetSamplePosition(AsioCall& call);
ULONG CommandDisposeBuffers(AsioCall& call);
ULONG CommandStart(AsioCall& call);
ULONG CommandStop(AsioCall& call);
ULONG CommandInputMonitor(AsioCall& call);
ULONG CommandOutputReady(AsioCall& call);
ULONG CommandAttachChannels(AsioCall& call);
ULONG CommandDetachChannels(AsioCall& call);
ULONG CommandStatusBuffer(AsioCall& call);

ULONG CommandGetChannels(AsioCall& call);
ULONG CommandGetBufferSize(AsioCall& call);
ULONG CommandGetLatencies(AsioCall& call);
ULONG CommandCanSampleRate(AsioCall& call);
ULONG CommandGetSampleRate(AsioCall& call);
ULONG CommandGetClockSources(AsioCall& call);
ULONG CommandGetChannelInfo(AsioCall& call);
ULONG CommandCombinationCount(AsioCall& call);
ULONG CommandDriverName(AsioCall& call);
ULONG CommandChannelMap(AsioCall& call);
ULONG CommandChannelFormats(AsioCall& call);

}  // namespace corvelmk
