// Block signalling from the block DPC: a unit hears of a block once every member card it has pairs on has
// reached it, and its running client gets the 56-byte notification in its oldest pending read. The clock's
// rate and lock events mark the clients of the source so that their next notification says the rate changed.
#include "driver/audio/clock/clock_section.h"
#include "driver/core/asio/asio_internal.h"
#include "driver/core/asio/asio_protocol.h"
#include "driver/core/asio/asio_time.h"
#include "shared/asio_wire.h"

namespace corvelmk {
namespace {

namespace notify = cvwire::asio::notify;

constexpr ULONG kNotificationBodyBytes = notify::kFollowingBytes;
constexpr ULONG kNotificationBytes = notify::kSize;
constexpr LONG kClockEventRate = 0;
constexpr LONG kClockEventLock = 1;

void FillNotification(UCHAR* at, AsioClient& client) {
    const ULONG rate = NotifiedRate(client);
    const bool changed = client.rateChanged != 0 || rate != client.lastNotifiedRate;
    PutU32(at + notify::kTagOffset, notify::kTag);
    PutU32(at + notify::kFollowingOffset, notify::kFollowingBytes);
    PutU64(at + notify::kClientHandle, client.handle);
    PutU32(at + notify::kBufferIndex, static_cast<ULONG>(client.bufferIndex));
    PutU32(at + notify::kClientValue, client.echoValue);
    PutU32(at + notify::kSampleRate, rate);
    PutU32(at + notify::kRateChanged, changed ? 1 : 0);
    PutU64(at + notify::kSamplePosition, client.samplePosition);
    PutU64(at + notify::kTimeStamp, client.timeStamp);
    client.rateChanged = 0;
    client.lastNotifiedRate = rate;
}

// The unit's client has reached a block: stamp it and complete its oldest pending read. With none pending the
// notification is lost. List lock held.
void Notify(AsioClient& client) {
    client.timeStamp = AsioTimeNs();
    client.samplePosition += client.bufferSize;
    ULONG capacity = 0;
    PIRP irp = client.fileContext != nullptr ? RemovePendingRead(client.fileContext->reads, capacity) : nullptr;
    if (irp != nullptr) {
        if (capacity < kNotificationBodyBytes || irp->AssociatedIrp.SystemBuffer == nullptr) {
            irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
            irp->IoStatus.Information = 0;
        } else {
            FillNotification(static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer), client);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = kNotificationBytes;
            client.outputPending = 1;
        }
        IoCompleteRequest(irp, IO_SOUND_INCREMENT);
    }
    client.bufferIndex ^= 1;
}

}  // namespace

ULONG NotifiedRate(const AsioClient& client) {
    if (client.eventRate != 0) return client.eventRate;
    if (client.sampleRate != 0) return client.sampleRate;
    return client.unit != nullptr && client.unit->cardCount > 0 ? CurrentClockRate(*client.unit->cards[0]) : 0;
}

void SignalAsioBlock(CardContext& context) {
    if (g_asio == nullptr) return;
    KeAcquireSpinLockAtDpcLevel(&g_asio->listLock);
    for (LIST_ENTRY* at = g_asio->units.Flink; at != &g_asio->units; at = at->Flink) {
        ClientUnit& unit = *CONTAINING_RECORD(at, ClientUnit, link);
        if (unit.stopped != 0) continue;
        const LONG index = UnitCardIndex(unit, &context);
        if (index < 0 || unit.signalling[index] == 0) continue;
        if (unit.blockReached[index] == 0) {
            unit.blockReached[index] = 1;
            ++unit.reachedCount;
        }
        if (unit.reachedCount < unit.signallingCount) continue;
        for (LONG c = 0; c < unit.cardCount; ++c) unit.blockReached[c] = 0;
        unit.reachedCount = 0;
        AsioClient& client = *unit.client;
        if (client.running != 0 && client.notificationsEnabled != 0) Notify(client);
    }
    KeReleaseSpinLockFromDpcLevel(&g_asio->listLock);
}

void AsioClockEvent(CardContext& context, LONG source, LONG event, ULONG value) {
    if (g_asio == nullptr || (event != kClockEventRate && event != kClockEventLock)) return;
    const LONG current = context.syncGroup != nullptr ? context.syncGroup->currentSource : kNoClockSource;
    const KIRQL irql = LockLists();
    for (LIST_ENTRY* at = g_asio->units.Flink; at != &g_asio->units; at = at->Flink) {
        ClientUnit& unit = *CONTAINING_RECORD(at, ClientUnit, link);
        if (UnitCardIndex(unit, &context) < 0 || current != source) continue;
        AsioClient& client = *unit.client;
        if (event == kClockEventRate) {
            client.eventRate = value;
        } else {
            // A lock change moves the card to another clock (or back): the client is to ask for the rate again.
            client.lockState = static_cast<LONG>(value);
            client.eventRate = 0;
        }
        client.rateChanged = 1;
    }
    UnlockLists(irql);
}

}  // namespace corvelmk
