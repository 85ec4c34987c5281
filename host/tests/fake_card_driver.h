// A tiny adapter driver for the machine's own tests: just enough of a card driver (entry, AddDevice, start with
// its resources, PnP teardown, unload) to show that the machine wires boards, resources, interrupts, DMA and the
// registry report the way a driver sees them. It records what it was given and what it received.
#pragma once

#include "driver/platform/wdm.h"
#include "driver/platform/mm/dma.h"
#include "driver/platform/mm/io_space.h"
#include "driver/platform/io/irp.h"
#include "driver/platform/portcls/portcls.h"

#include <array>
#include <cstdint>
#include <vector>

namespace fakecard {

constexpr int kSlots = 8;
// What the driver writes to the mode register at start and the start-up report it leaves.
constexpr ULONG kModeWritten = 0x2;
constexpr ULONG kReportStage = 3;
constexpr const char* kStartedMessage = "fake: started";
constexpr const char* kFailedMessage = "fake: revision 07 refused";
constexpr const char* kFullMessage = "Maximum number of Cards reached.";
constexpr ULONG kLeakTag = PoolTag("Leak");

struct Knobs {
    bool refuseQueryRemove = false;  // a client has the card open
    bool leakAtUnload = false;       // forgets one tagged allocation
};

struct Card {
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    UNICODE_STRING link{};
    // What the start request brought.
    ULONG memoryResources = 0, interruptResources = 0, portResources = 0;
    ULONGLONG windowBase = 0;
    ULONG windowLength = 0;
    ULONG vector = 0;
    KIRQL irql = 0;
    ULONG statusAtStart = 0;  // the status register, read through the mapped window
    // What the start built.
    PVOID window = nullptr;
    PKINTERRUPT interrupt = nullptr;
    PDMA_ADAPTER adapter = nullptr;
    PVOID buffer = nullptr;
    PHYSICAL_ADDRESS logical{};
    // What came afterwards.
    ULONG interrupts = 0;
    std::vector<UCHAR> pnp;  // PnP minor functions, in order
};

struct State {
    Knobs knobs;
    std::array<Card, kSlots> cards;
    // Minor functions of cards that are gone, by their slot at the time.
    std::array<std::vector<UCHAR>, kSlots> history;
};

// The one driver state (a driver's globals); Reset before each machine.
State& Driver();
void Reset();

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

}  // namespace fakecard
