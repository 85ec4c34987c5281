// Memory and windows mapped into calling processes: addresses per process, what each mapping names, forwarded
// register accesses kept inside their window, and no mapping outliving what it maps.
#include "driver/platform/mm/device_memory.h"
#include "driver/platform/mm/dma_space.h"
#include "driver/platform/pnp/pnp_manager.h"
#include "driver/platform/testing/io_fixture.h"
#include "driver/platform/mm/user_mapping.h"

#include <gmock/gmock.h>

#include <sys/mman.h>
#include <unistd.h>

#include <map>

namespace cvkernel {
namespace {

using testing::IoTest;

// Three pages plus 100 bytes, so the buffer length is not a page multiple and each mapping rounds
// up to four pages.
constexpr ULONG kBufferBytes = 3 * 4096 + 100;
constexpr ULONGLONG kWindowBase = 0xF7E00000;
constexpr ULONG kWindowLength = 0x1000;
// Two nonzero process ids; id 0 is refused as no process.
constexpr ULONG kProcess = 4242;
constexpr ULONG kOtherProcess = 4343;

// A register target without an access log; unread offsets read 0, and any read inserts its key.
class Registers final : public RegisterTarget {
public:
    ULONG Read32(ULONGLONG offset) override { return values[offset]; }
    void Write32(ULONGLONG offset, ULONG value) override { values[offset] = value; }
    std::map<ULONGLONG, ULONG> values;
};

class UserMappingTest : public IoTest {
protected:
    // Plugs a PCI device, gets a 32-bit bus-master DMA adapter, allocates a common buffer of
    // kBufferBytes and maps a window over the registered range; each test then maps these into
    // processes.
    UserMappingTest() {
        PdoDescription card;
        card.hardwareIds = {"PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09"};
        EXPECT_EQ(pnp.plugDevice(card, &pdo), STATUS_SUCCESS);
        DEVICE_DESCRIPTION description{};
        description.Master = TRUE;
        description.Dma32BitAddresses = TRUE;
        description.InterfaceType = PCIBus;
        description.MaximumLength = kBufferBytes;
        // The adapter provides the common-buffer calls and is released in the destructor.
        adapter = IoGetDmaAdapter(pdo, &description, nullptr);
        EXPECT_NE(adapter, nullptr);
        buffer = static_cast<UCHAR*>(adapter->DmaOperations->AllocateCommonBuffer(adapter, kBufferBytes, &logical, FALSE));
        EXPECT_NE(buffer, nullptr);
        EXPECT_EQ(io().space().registerRange(kWindowBase, kWindowLength, registers), STATUS_SUCCESS);
        PHYSICAL_ADDRESS physical{};
        physical.QuadPart = static_cast<LONGLONG>(kWindowBase);
        window = MmMapIoSpace(physical, kWindowLength, MmNonCached);
        EXPECT_NE(window, nullptr);
    }
    // The window is unmapped before its range is unregistered, and the buffer is freed before the
    // adapter is put back.
    ~UserMappingTest() override {
        // A test may already have unmapped the window and set it to null.
        if (window != nullptr) MmUnmapIoSpace(window, kWindowLength);
        io().space().unregisterRange(kWindowBase);
        FreeBuffer();
        adapter->DmaOperations->PutDmaAdapter(adapter);
    }

    // Resetting buffer keeps the destructor from freeing it a second time.
    void FreeBuffer() {
        if (buffer != nullptr) adapter->DmaOperations->FreeCommonBuffer(adapter, kBufferBytes, logical, buffer, FALSE);
        buffer = nullptr;
    }

    // Maps the whole buffer; on failure the EXPECT reports it and 0 comes back.
    ULONGLONG MapBuffer(ULONG process) {
        ULONGLONG address = 0;
        EXPECT_EQ(MmMapCommonBufferIntoProcess(process, buffer, kBufferBytes, &address), STATUS_SUCCESS);
        return address;
    }
    // The length must equal the window's mapped length, or the call is refused.
    ULONGLONG MapWindow(ULONG process) {
        ULONGLONG address = 0;
        EXPECT_EQ(MmMapIoSpaceIntoProcess(process, window, kWindowLength, &address), STATUS_SUCCESS);
        return address;
    }

    UserMappings& mappings() { return io().userMappings(); }

    // Members are initialized before the constructor body runs, so pnp exists when the body plugs
    // the card.
    PnpManager pnp{*kernel};
    PDEVICE_OBJECT pdo = nullptr;
    PDMA_ADAPTER adapter = nullptr;
    PHYSICAL_ADDRESS logical{};
    UCHAR* buffer = nullptr;
    Registers registers;
    PVOID window = nullptr;
};

TEST_F(UserMappingTest, AddressesArePageAlignedDistinctAndNeverReusedWithinAProcess) {
    // In a new process the first mapping starts at the base; each later one starts past the
    // previous one's rounded pages and a guard page.
    const ULONGLONG first = MapBuffer(kProcess);
    const ULONGLONG second = MapBuffer(kProcess);
    const ULONGLONG windowAddress = MapWindow(kProcess);
    for (const ULONGLONG address : {first, second, windowAddress}) EXPECT_EQ(address % 4096, 0u);
    // The second mapping starts past the whole first one.
    EXPECT_GE(second, first + kBufferBytes);
    EXPECT_GE(windowAddress, second + kBufferBytes);
    ASSERT_EQ(MmUnmapCommonBufferFromProcess(kProcess, second, buffer), STATUS_SUCCESS);
    // A new mapping after an unmap gets a fresh address, not the freed one.
    EXPECT_NE(MapBuffer(kProcess), second);
    // Three remain: first, the window and the new buffer mapping.
    EXPECT_EQ(mappings().countOf(kProcess), 3u);
    // processExited drops all of the process's mappings and returns how many there were.
    EXPECT_EQ(mappings().processExited(kProcess), 3u);
    EXPECT_EQ(mappings().count(), 0u);
}

TEST_F(UserMappingTest, TheFoundMemoryMappingCarriesTheBuffersOwnPages) {
    const ULONGLONG address = MapBuffer(kProcess);
    // Written through the kernel pointer, to be read back through the mapping's descriptor.
    buffer[kBufferBytes - 1] = 0x5A;
    const auto found = mappings().find(kProcess, address);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, UserMappingKind::Memory);
    EXPECT_EQ(found->length, kBufferBytes);
    // A memory mapping carries its own duplicate of the buffer's file descriptor, which the caller
    // must close.
    ASSERT_GE(found->fd, 0);
    // Mapped shared, so writes through either view show in the other: the same pages, not a copy.
    auto* view = static_cast<UCHAR*>(::mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_SHARED, found->fd, 0));
    ::close(found->fd);
    ASSERT_NE(view, MAP_FAILED);
    EXPECT_EQ(view[kBufferBytes - 1], 0x5A);
    view[0] = 0xA5;
    EXPECT_EQ(buffer[0], 0xA5);
    ::munmap(view, kBufferBytes);

    // Another process, or an address inside the mapping rather than its start, finds nothing.
    EXPECT_FALSE(mappings().find(kOtherProcess, address));
    // find wants the exact start of a mapping; an address inside one finds nothing.
    EXPECT_FALSE(mappings().find(kProcess, address + 4096));
    // Unmapping names what is mapped: the wrong kind or object, or another process, unmaps nothing.
    EXPECT_EQ(MmUnmapIoSpaceFromProcess(kProcess, address, buffer), STATUS_NOT_FOUND);
    // Right kind but another kernel object.
    EXPECT_EQ(MmUnmapCommonBufferFromProcess(kProcess, address, window), STATUS_NOT_FOUND);
    EXPECT_EQ(MmUnmapCommonBufferFromProcess(kOtherProcess, address, buffer), STATUS_NOT_FOUND);
    // Only the exact process, address, kind and object unmap it.
    EXPECT_EQ(MmUnmapCommonBufferFromProcess(kProcess, address, buffer), STATUS_SUCCESS);
    EXPECT_FALSE(mappings().find(kProcess, address));
}

TEST_F(UserMappingTest, WrongArgumentsAndTheFaultKnobFailTheMappingCalls) {
    // A sentinel that shows failed calls leave the output untouched.
    ULONGLONG address = 77;
    struct Case {
        const char* what;
        NTSTATUS status;
        NTSTATUS expected;
    };
    // Each call runs while the array is built, in order, before any check.
    const Case cases[] = {
        {"no process", MmMapCommonBufferIntoProcess(0, buffer, kBufferBytes, &address), STATUS_INVALID_PARAMETER},
        {"inside the buffer", MmMapCommonBufferIntoProcess(kProcess, buffer + 4096, 100, &address),
         STATUS_INVALID_PARAMETER},
        {"longer than the buffer", MmMapCommonBufferIntoProcess(kProcess, buffer, kBufferBytes + 1, &address),
         STATUS_INVALID_PARAMETER},
        {"not a buffer", MmMapCommonBufferIntoProcess(kProcess, &address, 8, &address), STATUS_INVALID_PARAMETER},
        {"window of another length", MmMapIoSpaceIntoProcess(kProcess, window, kWindowLength - 4, &address),
         STATUS_INVALID_PARAMETER},
        {"no window", MmMapIoSpaceIntoProcess(kProcess, buffer, kWindowLength, &address), STATUS_INVALID_PARAMETER},
        {"unmap of nothing", MmUnmapCommonBufferFromProcess(kProcess, 0x7E0000000000ull, buffer), STATUS_NOT_FOUND},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
    // With this knob set the arguments pass their checks but the mapping table refuses, which the
    // calls report as insufficient resources.
    mappings().setMappingFails(true);
    EXPECT_EQ(MmMapCommonBufferIntoProcess(kProcess, buffer, kBufferBytes, &address), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(MmMapIoSpaceIntoProcess(kProcess, window, kWindowLength, &address), STATUS_INSUFFICIENT_RESOURCES);
    mappings().setMappingFails(false);
    EXPECT_EQ(address, 77u);
    // The failed calls added nothing.
    EXPECT_EQ(mappings().count(), 0u);
}

TEST_F(UserMappingTest, ForwardedRegisterAccessesStayInsideTheProcesssWindow) {
    // Mapped first, so the window starts at the process's base and nothing lies below it.
    const ULONGLONG address = MapWindow(kProcess);
    const ULONGLONG memory = MapBuffer(kProcess);
    // The write reaches register offset 0x88 of the range the window covers.
    EXPECT_TRUE(mappings().writeWindow(kProcess, address + 0x88, 0xCAFE));
    EXPECT_EQ(registers.values[0x88], 0xCAFEu);
    registers.values[kWindowLength - 4] = 0x1234;
    // The last ULONG of the window is still reachable.
    EXPECT_EQ(mappings().readWindow(kProcess, address + kWindowLength - 4), 0x1234u);
    const auto found = mappings().find(kProcess, address);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, UserMappingKind::Window);
    // A window mapping carries no file descriptor.
    EXPECT_EQ(found->fd, -1);

    struct Case {
        const char* what;
        ULONG process;
        ULONGLONG at;
    };
    const Case refused[] = {
        {"past the end", kProcess, address + kWindowLength},
        {"unaligned", kProcess, address + 2},
        {"before the window", kProcess, address - 4},
        {"another process", kOtherProcess, address},
        {"memory is no window", kProcess, memory},
    };
    // Cleared so any refused access that still got through would show up as a new key.
    registers.values.clear();
    for (const Case& c : refused) {
        EXPECT_FALSE(mappings().readWindow(c.process, c.at)) << c.what;
        EXPECT_FALSE(mappings().writeWindow(c.process, c.at, 1)) << c.what;
    }
    EXPECT_TRUE(registers.values.empty());
    // The window and the memory mapping are dropped; afterwards the window address reaches
    // nothing.
    EXPECT_EQ(mappings().processExited(kProcess), 2u);
    EXPECT_FALSE(mappings().readWindow(kProcess, address));
}

// An address a process passes is memory of its own only when the whole range lies inside one of its memory
// mappings: not across the guard page to the next, not in a window, not another process's.
TEST_F(UserMappingTest, ProbedRangesLieWhollyInsideOneMemoryMappingOfTheCaller) {
    const ULONGLONG first = MapBuffer(kProcess);
    const ULONGLONG second = MapBuffer(kProcess);
    const ULONGLONG windowAddress = MapWindow(kProcess);
    buffer[kBufferBytes - 2] = 0x11;
    buffer[kBufferBytes - 1] = 0x22;
    UCHAR copy[2] = {};
    // The last two bytes of the second mapping come from the buffer itself, since both mappings
    // show the same buffer.
    EXPECT_EQ(MmCopyFromProcess(kProcess, second + kBufferBytes - 2, copy, 2), STATUS_SUCCESS);
    EXPECT_EQ(copy[0], 0x11);
    EXPECT_EQ(copy[1], 0x22);
    // The whole first mapping as one range is accepted.
    EXPECT_EQ(MmProbeProcessRange(kProcess, first, kBufferBytes), STATUS_SUCCESS);
    struct Case {
        const char* what;
        ULONG process;
        ULONGLONG at;
        ULONG length;
    };
    const Case refused[] = {
        {"one byte past the end", kProcess, first + kBufferBytes - 1, 2},
        {"into the next mapping", kProcess, first, static_cast<ULONG>(second - first + 1)},
        {"before the first", kProcess, first - 1, 1},
        {"a window", kProcess, windowAddress, 4},
        {"another process", kOtherProcess, first, 1},
        {"nothing", kProcess, first, 0},
        {"wrapping", kProcess, ~0ull - 1, 4},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(MmProbeProcessRange(c.process, c.at, c.length), STATUS_INVALID_ADDRESS) << c.what;
        EXPECT_EQ(MmCopyFromProcess(c.process, c.at, copy, c.length), STATUS_INVALID_ADDRESS) << c.what;
    }
    // All three mappings are still there to drop; the refused calls changed nothing.
    EXPECT_EQ(mappings().processExited(kProcess), 3u);
}

// Freeing the buffer or unmapping the window takes every process's view of it along; nothing stale is left to
// find or to reach.
TEST_F(UserMappingTest, MappingsGoWithWhatTheyMap) {
    const ULONGLONG memory = MapBuffer(kProcess);
    const ULONGLONG otherMemory = MapBuffer(kOtherProcess);
    const ULONGLONG windowAddress = MapWindow(kOtherProcess);
    // Freeing the buffer drops its mappings in both processes; the window mapping stays.
    FreeBuffer();
    EXPECT_FALSE(mappings().find(kProcess, memory));
    EXPECT_FALSE(mappings().find(kOtherProcess, otherMemory));
    EXPECT_TRUE(mappings().find(kOtherProcess, windowAddress));
    // Unmapping the kernel window drops its user mapping; null keeps the destructor from unmapping
    // it again.
    MmUnmapIoSpace(window, kWindowLength);
    window = nullptr;
    EXPECT_FALSE(mappings().readWindow(kOtherProcess, windowAddress));
    EXPECT_EQ(mappings().count(), 0u);
}

TEST_F(UserMappingTest, MappingsLeftAreReportedAsLeaks) {
    // Left mapped on purpose, to be reported.
    const ULONGLONG address = MapWindow(kProcess);
    // The I/O manager lists them with everything else it holds.
    EXPECT_THAT(io().leaks(), ::testing::Contains(::testing::HasSubstr("user mapping of register window")));
    // Exactly one entry, naming the kind and the process.
    EXPECT_THAT(mappings().leaks(), ::testing::ElementsAre(::testing::AllOf(::testing::HasSubstr("register window"),
                                                                       ::testing::HasSubstr("process 4242"))));
    EXPECT_EQ(MmUnmapIoSpaceFromProcess(kProcess, address, window), STATUS_SUCCESS);
    // After the unmap nothing is reported.
    EXPECT_EQ(mappings().leaks(), std::vector<std::string>{});
}

}  // namespace
}  // namespace cvkernel
