// What the files of the Asio protocol share among themselves: one command call, the client and channel lists,
// the unit, buffers and signalling. Every command runs at passive level under the configuration mutex (the pair
// operations it calls need it); the block DPC reaches the lists only under the list spin lock.
#pragma once

#include "driver/core/asio/asio_records.h"

namespace corvelmk {

// One command on the Asio device. `in` holds the whole input (the handle first); `out` is the output buffer
// (null when the caller gave none).
struct AsioCall {
    ULONG command;
    const UCHAR* in;
    ULONG inLength;
    UCHAR* out;
    ULONG outLength;
    ULONG bytes;  // returned
    ULONG processId;
    PFILE_OBJECT file;
    AsioFile* fileContext;
    AsioClient* client;  // found by the handle (null for command 0)
};

// Little-endian words of a request or an answer. Callers check the lengths first.
ULONG GetU32(const UCHAR* at);
ULONGLONG GetU64(const UCHAR* at);
void PutU32(UCHAR* at, ULONG value);
void PutU64(UCHAR* at, ULONGLONG value);

// --- the lists (asio_lists.cpp) ---
// The configuration mutex, which every command and list change holds (recursive: a command may take it again).
void LockConfig();
void UnlockConfig();
KIRQL LockLists();
void UnlockLists(KIRQL irql);
// The client of `handle` opened by this process on this file; null for any other.
AsioClient* FindClient(ULONGLONG handle, ULONG processId, PFILE_OBJECT file);
// The listed pair a client names by `handle`; null when no listed pair has it.
ChannelPair* FindChannel(ULONGLONG handle);
// The cards in card order (at most kAsioMaxUnitCards); how many.
LONG ListCards(CardContext* (&cards)[kAsioMaxUnitCards]);

// --- clients (asio_clients.cpp) ---
ULONG OpenClient(AsioCall& call);
// Closes the client record: buffers and unit released, shared memory freed, the record taken off and freed.
void CloseClient(AsioClient* client);

// --- the unit (asio_unit.cpp) ---
ULONG BuildUnit(AsioClient& client);
// Stops, releases the buffers, detaches the channels and drops the unit; the last unit restores the cards.
void ReleaseUnit(AsioClient& client);
// Attaches the `count` channel handles (32-bit words) at `handles`; all or none.
ULONG AttachChannels(AsioClient& client, const UCHAR* handles, ULONG count);
void DetachChannels(AsioClient& client);
// The unit's position of `context`, or -1.
LONG UnitCardIndex(const ClientUnit& unit, const CardContext* context);
// Pairs the client's channel questions are counted over: every pair of the unit's cards (every card without a
// unit), record or play.
LONG UnitPairs(const AsioClient& client, LONG direction, ChannelPair** pairs, LONG capacity);
// Pairs of the client's own card of `context` it has attached.
LONG AttachedOn(const AsioClient& client, const CardContext& context);

// --- buffers, start and stop (asio_buffers.cpp) ---
ULONG CreateBuffers(AsioCall& call);
void DisposeBuffers(AsioClient& client);
ULONG StartClient(AsioClient& client);
void StopClient(AsioClient& client);
ULONG OutputReady(AsioClient& client);
BOOLEAN UnitAcceptsSize(const AsioClient& client, ULONG size);
// The size a buffer of the current DMA block size holds, in samples.
ULONG CurrentBufferSize();

// --- signalling (asio_signal.cpp) ---
// The rate a notification reports: a clock event's, else the client's set rate, else the first card's.
ULONG NotifiedRate(const AsioClient& client);

// --- shared memory (asio_shared_memory.cpp) ---
ULONG MapSharedInfo(AsioCall& call);
ULONG MapBlockSizeTable(AsioCall& call);
void FreeSharedMemory(SharedMemory& memory);
// Frees what came from the adapter of `context` (the card is going).
void FreeSharedMemoryOfCard(AsioClient& client, const CardContext& context);

// --- the command table (asio_commands.cpp) ---
ULONG RunAsioCommand(AsioCall& call);

}  // namespace corvelmk
