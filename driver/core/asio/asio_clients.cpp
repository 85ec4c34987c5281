// Client records: one per process and file, made by command 0 and freed by command 1 or the file's cleanup.
#include "driver/core/asio/asio_internal.h"

namespace corvelmk {

// Refuses a second record for the same process and file. The record is zeroed, so every field not
// set below starts at zero or null. The handle comes from the counter under the list lock, and the
// 8-byte handle is the whole answer.
ULONG OpenClient(AsioCall& call) {
    for (LIST_ENTRY* at = g_asio->clients.Flink; at != &g_asio->clients; at = at->Flink) {
        const AsioClient* other = CONTAINING_RECORD(at, AsioClient, link);
        if (other->processId == call.processId && other->file == call.file) return kAsioClientExists;
    }
    auto* client = static_cast<AsioClient*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AsioClient), kTagAsioClient));
    if (client == nullptr) return kAsioNoMemory;
    RtlZeroMemory(client, sizeof(AsioClient));
    client->state = kClientOpen;
    client->processId = call.processId;
    client->file = call.file;
    client->fileContext = call.fileContext;
    client->threadPriority = kAsioStoppedPriority;
    client->notificationsEnabled = 1;
    client->bufferSize = CurrentBufferSize();
    const KIRQL irql = LockLists();
    client->handle = g_asio->nextClientHandle++;
    InsertTailList(&g_asio->clients, &client->link);
    UnlockLists(irql);
    PutU64(call.out, client->handle);
    call.bytes = 8;
    return kAsioOk;
}

// A unit that is building or ready, or any unit still present, is released before the shared
// blocks are freed. The record is then unlinked under the list lock and freed, so the pointer is
// dead on return.
void CloseClient(AsioClient* client) {
    if (client->state == kClientBuilding || client->state == kClientReady || client->unit != nullptr) {
        ReleaseUnit(*client);
    }
    FreeSharedMemory(client->infoBlock);
    FreeSharedMemory(client->sizeTable);
    client->statusBuffer = 0;
    const KIRQL irql = LockLists();
    RemoveEntryList(&client->link);
    UnlockLists(irql);
    ExFreePoolWithTag(client, kTagAsioClient);
}

}  // namespace corvelmk
