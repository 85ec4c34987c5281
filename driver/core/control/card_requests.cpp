// The card's direct requests. Every buffer length is checked against the request table shared with the tools
// before anything is read: a wrong input length is STATUS_INVALID_PARAMETER, a wrong output length
// STATUS_BUFFER_TOO_SMALL.
#include "driver/core/control/card_requests.h"

#include "driver/core/context/card_context.h"
#include "driver/core/settings/card_settings.h"
#include "driver/core/control/dma_buffer_requests.h"
#include "driver/core/control/meter_requests.h"
#include "driver/core/control/request_handlers.h"
#include "driver/core/settings/settings_pair_values.h"
#include "driver/core/control/window_requests.h"
#include "shared/ioctl_table.h"

namespace corvelmk {
namespace {

constexpr USHORT kInterfaceVersion = 574;
constexpr int kWordClockSource = 1;

struct Request {
    PIRP irp;
    ULONG code;
    ULONG inputLength;
    ULONG outputLength;
    PUCHAR buffer;  // buffered codes: the system buffer, input first, then the output in the same place
};

void PutU32(PUCHAR at, ULONG value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<UCHAR>(value >> (8 * i));
}

NTSTATUS InterfaceVersion(Request& request) {
    request.buffer[0] = static_cast<UCHAR>(kInterfaceVersion & 0xFF);
    request.buffer[1] = static_cast<UCHAR>(kInterfaceVersion >> 8);
    request.irp->IoStatus.Information = sizeof(USHORT);
    return STATUS_SUCCESS;
}

NTSTATUS ConfigurableQuery(Request& request, const CardContext& context) {
    PutU32(request.buffer, context.openPairs == 0 ? 1 : 0);
    request.irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// The stored block with the words that only the running card knows put in.
NTSTATUS ConfigurationRead(Request& request, const CardContext& context) {
    cvwire::ConfigBlock block = context.storedBlock != nullptr ? *context.storedBlock : context.workingBlock;
    const ChannelGroup& aes = context.groups[kAesGroup];
    for (LONG i = 0; i < aes.recordCount && i < kMaxPairsPerDirection; ++i) {
        const ChannelPair* pair = aes.record[i];
        if (pair == nullptr) continue;
        block.setWordAt(cvwire::cfg::kAllowSrcUse[0].offset + 4 * i, SettingsOfPair(*pair).allowSrcUse != 0);
        block.setWordAt(cvwire::cfg::kSrcActive[0].offset + 4 * i, pair->converterActive != 0);
    }
    if (const ClockSource* wordClock = context.clockSources[kWordClockSource]) {
        block.set(cvwire::cfg::kWcTerm, static_cast<ULONG>(wordClock->wordClockTermination));
        block.set(cvwire::cfg::kWcMode, static_cast<ULONG>(wordClock->wordClockMode));
    }
    block.set(cvwire::cfg::kBlockInterruptCount, static_cast<ULONG>(context.irq.blockInterrupts));
    // The system buffer still holds what the caller sent; the caller gets the block and zeros after it.
    RtlZeroMemory(request.buffer, request.outputLength);
    RtlCopyMemory(request.buffer, block.bytes().data(), cvwire::ConfigBlock::kSize);
    request.irp->IoStatus.Information = request.outputLength;
    return STATUS_SUCCESS;
}

NTSTATUS ConfigurationWrite(Request& request, CardContext& context) {
    // Only the block's own bytes count; anything the caller sends after it is ignored.
    const std::optional<cvwire::ConfigBlock> block =
        cvwire::ConfigBlock::FromBytes({request.buffer, cvwire::ConfigBlock::kSize});
    if (!block) return STATUS_INVALID_PARAMETER;
    ApplyConfigBlock(context, *block);
    return STATUS_SUCCESS;
}

NTSTATUS RestartGroups(Request& request, CardContext& context) {
    for (ChannelGroup& group : context.groups) {
        if (group.row != nullptr && group.row->start != nullptr) (void)group.row->start(context, group);
    }
    PutU32(request.buffer, 1);
    request.irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS HandlerCode(Request& request, CardContext* context) {
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request.irp);
    // Out-direct: the input is in the system buffer, the output is the caller's buffer mapped for the driver.
    PVOID output = nullptr;
    if (request.irp->MdlAddress != nullptr) {
        output = MmGetSystemAddressForMdlSafe(request.irp->MdlAddress, NormalPagePriority);
    }
    if (output == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG bytes = 0;
    // A meter subscription belongs to the file that asked for it (its cleanup gives it back): the handler finds
    // the file in the meter data, which the mixer mutex guards for the request's run.
    const bool meter = context != nullptr && IsMeterRequestCode(request.code);
    if (meter) {
        KeWaitForSingleObject(&context->mixerMutex, Executive, KernelMode, FALSE, nullptr);
        context->meters.requestor = stack->FileObject;
    }
    const NTSTATUS status =
        CallRequestHandlers(context, request.code, request.irp->AssociatedIrp.SystemBuffer,
                            stack->Parameters.DeviceIoControl.InputBufferLength, output, request.outputLength, bytes);
    if (meter) {
        context->meters.requestor = nullptr;
        KeReleaseMutex(&context->mixerMutex, FALSE);
    }
    request.irp->IoStatus.Information = bytes;
    return status;
}

NTSTATUS Direct(Request& request, CardContext* context) {
    if (request.code == cvwire::kIoctlInterfaceVersion) return InterfaceVersion(request);
    if (context == nullptr) {
        // Before the card's model exists a configuration write is taken without effect; everything else has
        // nothing to answer from.
        return request.code == cvwire::kIoctlConfigurationWrite ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
    }
    switch (request.code) {
        case cvwire::kIoctlConfigurableQuery: return ConfigurableQuery(request, *context);
        case cvwire::kIoctlConfigurationRead: return ConfigurationRead(request, *context);
        case cvwire::kIoctlConfigurationWrite: return ConfigurationWrite(request, *context);
        case cvwire::kIoctlRestartGroups: return RestartGroups(request, *context);
        case cvwire::kIoctlDmaBufferAlloc: return AllocateUserBuffer(*context, request.irp);
        case cvwire::kIoctlDmaBufferFree: return FreeUserBuffer(*context, request.irp);
        case cvwire::kIoctlDmaBufferRead: return ReadUserBuffer(*context, request.irp);
        case cvwire::kIoctlDmaBufferWrite: return WriteUserBuffer(*context, request.irp);
        case cvwire::kIoctlWindowMap: return MapWindowIntoCaller(*context, request.irp);
        case cvwire::kIoctlWindowUnmap: return UnmapWindowFromCaller(*context, request.irp);
        default:
            // Every code of the table has its case; one added to the table without one is not served.
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

NTSTATUS CardDeviceControl(CardInstance* card, PIRP irp) {
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Request request{irp, stack->Parameters.DeviceIoControl.IoControlCode,
                    stack->Parameters.DeviceIoControl.InputBufferLength,
                    stack->Parameters.DeviceIoControl.OutputBufferLength,
                    static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer)};
    irp->IoStatus.Information = 0;
    const cvwire::IoctlInfo* info = cvwire::FindIoctlByCode(request.code);
    if (info == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    CardContext* context = card != nullptr ? card->context : nullptr;
    // The handler codes check their own lengths; their outcome is in the response.
    if (cvwire::IsHandlerCode(request.code)) return HandlerCode(request, context);
    if (!info->input.accepts(request.inputLength)) return STATUS_INVALID_PARAMETER;
    if (!info->output.accepts(request.outputLength)) return STATUS_BUFFER_TOO_SMALL;
    // A buffered request with lengths the table accepts always has its system buffer; a missing one is the
    // I/O manager's fault, answered rather than followed.
    if (info->method == cvwire::kMethodBuffered && request.buffer == nullptr &&
        (request.inputLength != 0 || request.outputLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Direct(request, context);
}

}  // namespace corvelmk
