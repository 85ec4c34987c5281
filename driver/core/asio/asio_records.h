// The records of the Asio device: the file context with its queue of pending reads, the client record of one
// client file, the multi-card unit a client builds, and the driver-wide lists they live on. Everything is
// non-paged pool; the lists are walked by the block DPC under the list spin lock.
#pragma once

#include "driver/core/asio/asio_results.h"
#include "driver/core/asio/pending_reads.h"
#include "driver/core/context/card_context.h"
#include "driver/core/context/driver_globals.h"
#include "driver/platform/wdm.h"

namespace corvelmk {

constexpr ULONG kTagAsioState = PoolTag("ASIs");
constexpr ULONG kTagAsioFile = PoolTag("ASIf");
constexpr ULONG kTagAsioClient = PoolTag("ASIc");
constexpr ULONG kTagAsioUnit = PoolTag("ASIu");

// Client states.
enum AsioClientState : LONG {
    kClientOpen = 1,
    kClientBuilding = 2,
    kClientReady = 3,
    kClientReleased = 4,
};

constexpr int kAsioMaxUnitCards = kMaxCards;
constexpr ULONG kAsioMinBufferSize = 32;
constexpr ULONG kAsioMaxBufferSize = 2048;
constexpr ULONG kAsioBufferGranularity = 16;
constexpr ULONG kAsioPreferredBufferSize = 800;
constexpr LONG kAsioPriorityLimit = 32;     // command 3 refuses a priority at or above
constexpr LONG kAsioPriorityCeiling = 31;   // start raises the thread to at most this
constexpr LONG kAsioStoppedPriority = 8;
constexpr int kAsioClockNameChars = 32;
// A unit's clock-source list: five sources per member card.
constexpr int kAsioMaxClockEntries = kAsioMaxUnitCards * kClockSourceCount;
// The most pairs one client attaches: every pair of every card.
constexpr int kAsioMaxPairs = kAsioMaxUnitCards * kCardPairs;
constexpr ULONG kAsioStatusBufferBytes = 4100;

struct AsioClient;

// Per open file of the Asio device (FsContext).
struct AsioFile {
    LIST_ENTRY link;  // on the driver-wide file list
    PFILE_OBJECT file;
    PendingReadQueue reads;
};

// One entry of a unit's clock-source list.
struct AsioClockEntry {
    LONG card;       // position of the card in the unit
    LONG source;     // clock source index 0-4
    LONG direction;  // 0: the source as the unit's input side
    CHAR name[kAsioClockNameChars + 1];
};

// A memory block shared with the client: a common buffer of the DMA space mapped into the client's process.
// The adapter it came from is held until the block is freed.
struct SharedMemory {
    PDMA_ADAPTER adapter;
    CardContext* card;  // the card whose adapter it came from
    PVOID kernelAddress;
    PHYSICAL_ADDRESS logical;
    ULONG length;
    ULONG processId;
    ULONGLONG userAddress;  // 0 while not mapped
};

struct ClientUnit {
    LIST_ENTRY link;  // on the driver-wide unit list
    AsioClient* client;
    LONG cardCount;
    CardContext* cards[kAsioMaxUnitCards];
    ULONGLONG dmaUserAddress[kAsioMaxUnitCards];  // each member's 1 MiB DMA buffer in the client
    LONG clockCount;
    AsioClockEntry clocks[kAsioMaxClockEntries];
    LONG currentClock;
    // Block signalling (under the list spin lock).
    LONG blockReached[kAsioMaxUnitCards];
    LONG reachedCount;
    LONG signalling[kAsioMaxUnitCards];  // the cards whose blocks count: those with attached pairs (set at start)
    LONG signallingCount;
    LONG stopped;  // not signalled
    LONG pairCount;
    ChannelPair* pairs[kAsioMaxPairs];
};

struct AsioClient {
    LIST_ENTRY link;  // on the driver-wide client list
    ULONGLONG handle;
    LONG state;
    ULONG processId;
    PFILE_OBJECT file;
    AsioFile* fileContext;
    ClientUnit* unit;
    ULONGLONG notificationObject;
    ULONG echoValue;
    LONG priority;         // asked for at unit creation
    LONG threadPriority;   // what the notification thread runs at: the asked one while running, else 8
    // Buffer sizes.
    LONG limitsSet;
    ULONG minimumSize, maximumSize, preferredSize, granularity;
    ULONG bufferSize;        // current
    LONG buffersCreated;
    LONG holdsBlockSize;     // the card's DMA block size follows this client's buffers
    ULONG sampleRate;        // 0 while none was set
    ULONG eventRate;         // rate a clock event reported for the unit's source (0 none since the last set)
    ULONG lastNotifiedRate;  // rate of the last notification
    LONG rateChanged;        // a clock event changed the rate since the last notification
    LONG bufferIndex;        // 0 or 1
    LONG outputReadyEarly;   // output ready before the first block
    LONG outputPending;      // a notification went out and its output ready has not come yet
    LONG skippedToggles;
    ULONGLONG samplePosition;
    ULONGLONG timeStamp;
    LONG running;
    LONG notificationsEnabled;
    LONG lockState;          // last lock event passed on (0 none)
    SharedMemory infoBlock;  // command 2
    SharedMemory sizeTable;  // command 23
    ULONGLONG statusBuffer;  // command 28: the kept client address, 0 for none
};

// The driver-wide state of the Asio device.
struct AsioState {
    KSPIN_LOCK listLock;  // the client and unit lists and every unit's signalling fields
    LIST_ENTRY files;
    LIST_ENTRY clients;
    LIST_ENTRY units;
    LIST_ENTRY channels;  // every listed pair (ChannelPair::asioLink): record pairs, then play pairs, per card
    LONG inputPairs, outputPairs;
    LONG inputChannels, outputChannels;
    ULONGLONG nextClientHandle;
    ULONGLONG nextChannelHandle;
    LONG unitsBuilt;  // units that exist; the first copies the cards' clock words
};

// Null before InitAsioProtocol and after ShutdownAsioProtocol.
extern AsioState* g_asio;

}  // namespace corvelmk
