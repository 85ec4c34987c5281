/*
 * Tests of DmaSpace as a driver meets it. Each test gets an adapter for a PCI PDO that the fixture
 * plugs in, then allocates and frees common buffers through the adapter's DMA_OPERATIONS. The
 * tests check the buffers' placement, the bus view, the leak report, pool-fault injection, the
 * knob that removes operations, and the broken rules for bad frees.
 */
#include "driver/platform/mm/dma_space.h"
#include "driver/platform/pnp/pnp_manager.h"
#include "driver/platform/testing/io_fixture.h"

#include <gmock/gmock.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

namespace cvkernel {
namespace {

using testing::IoTest;
using testing::TestDriver;

// 64 * 16384 = 1,048,576 bytes, which is 256 pages of 4096.
constexpr ULONG kRingBytes = 64 * 16384;

// Every accepted request starts from this description: the current version, a bus master, 32-bit
// addresses and the PCI bus. The refusal test changes one field at a time.
DEVICE_DESCRIPTION BusMaster() {
    DEVICE_DESCRIPTION description{};
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.ScatterGather = FALSE;
    description.Dma32BitAddresses = TRUE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = kRingBytes;
    return description;
}

class DmaTest : public IoTest {
protected:
    DmaTest() {
        PdoDescription card;
        card.hardwareIds = {"PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09"};
        EXPECT_EQ(pnp.plugDevice(card, &pdo), STATUS_SUCCESS);
    }

    PDMA_ADAPTER adapter() {
        DEVICE_DESCRIPTION description = BusMaster();
        ULONG mapRegisters = 0;
        return IoGetDmaAdapter(pdo, &description, &mapRegisters);
    }

    PnpManager pnp{*kernel};
    PDEVICE_OBJECT pdo = nullptr;
};

TEST_F(DmaTest, ACommonBufferIsZeroedPageAlignedAndBelowFourGigabytes) {
    PDMA_ADAPTER dma = adapter();
    ASSERT_NE(dma, nullptr);
    PHYSICAL_ADDRESS logical{};
    auto* buffer = static_cast<UCHAR*>(dma->DmaOperations->AllocateCommonBuffer(dma, kRingBytes, &logical, FALSE));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + kRingBytes), std::vector<UCHAR>(kRingBytes, 0));
    EXPECT_GT(logical.QuadPart, 0);
    // The whole buffer, not only its start, must end at or below 4 GiB, since the description asks
    // for 32-bit addresses.
    EXPECT_LE(static_cast<ULONGLONG>(logical.QuadPart) + kRingBytes, 0x100000000ull);
    EXPECT_EQ(logical.QuadPart % 4096, 0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % 4096, 0u);

    // A second buffer never overlaps the first on the bus.
    PHYSICAL_ADDRESS second{};
    PVOID other = dma->DmaOperations->AllocateCommonBuffer(dma, 100, &second, FALSE);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(second.QuadPart >= logical.QuadPart + kRingBytes || second.QuadPart + 100 <= logical.QuadPart);

    dma->DmaOperations->FreeCommonBuffer(dma, 100, second, other, FALSE);
    dma->DmaOperations->FreeCommonBuffer(dma, kRingBytes, logical, buffer, FALSE);
    dma->DmaOperations->PutDmaAdapter(dma);
}

TEST_F(DmaTest, TheCardReachesTheBufferAtItsLogicalAddressAndNothingElse) {
    PDMA_ADAPTER dma = adapter();
    PHYSICAL_ADDRESS logical{};
    auto* buffer = static_cast<UCHAR*>(dma->DmaOperations->AllocateCommonBuffer(dma, 8192, &logical, FALSE));
    ASSERT_NE(buffer, nullptr);
    const auto base = static_cast<ULONGLONG>(logical.QuadPart);
    // Two pages are allocated. The two-byte read from base + 4095 crosses the page boundary, so
    // read[1] is buffer[4096].
    buffer[4096] = 0x5A;
    std::array<std::byte, 2> read{};
    ASSERT_TRUE(io().dma().busRead(base + 4095, read));
    EXPECT_EQ(read[1], std::byte{0x5A});
    const std::array<std::byte, 4> data{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
    // Offsets 8188 to 8191 are the last four bytes, so the write just fits and its last byte lands
    // in buffer[8191].
    ASSERT_TRUE(io().dma().busWrite(base + 8188, data));
    EXPECT_EQ(buffer[8191], 4);
    // One byte past the buffer, or below it, is not the card's to reach; nothing is written then.
    EXPECT_FALSE(io().dma().busWrite(base + 8189, data));
    // Reads from just below the buffer, and from address 0 below the bus window, fail as well.
    EXPECT_FALSE(io().dma().busRead(base - 1, read));
    EXPECT_FALSE(io().dma().busRead(0, read));
    // A pointer into the middle of the buffer finds the buffer that holds it.
    EXPECT_EQ(io().dma().bufferAt(buffer + 10)->logical, base);

    dma->DmaOperations->FreeCommonBuffer(dma, 8192, logical, buffer, FALSE);
    // Once the buffer is freed, its logical address reaches nothing.
    EXPECT_FALSE(io().dma().busRead(base, read));
    dma->DmaOperations->PutDmaAdapter(dma);
}

TEST_F(DmaTest, OnlyABusMasterPdoOnThePciBusGetsAnAdapter) {
    TestDriver driver(io(), "other");
    PDEVICE_OBJECT notPdo = nullptr;
    // A device made by IoCreateDevice is not a PDO, so even a valid description is refused. Every
    // refused call in this test passes a null map-register pointer.
    ASSERT_EQ(IoCreateDevice(driver.get(), 0, nullptr, 0, 0, FALSE, &notPdo), STATUS_SUCCESS);
    DEVICE_DESCRIPTION description = BusMaster();
    EXPECT_EQ(IoGetDmaAdapter(notPdo, &description, nullptr), nullptr);
    IoDeleteDevice(notPdo);

    struct Case {
        void (*change)(DEVICE_DESCRIPTION&);
    };
    const Case cases[] = {
        {[](DEVICE_DESCRIPTION& d) { d.Master = FALSE; }},
        {[](DEVICE_DESCRIPTION& d) { d.Version = 3; }},
        {[](DEVICE_DESCRIPTION& d) { d.InterfaceType = Isa; }},
    };
    for (const Case& c : cases) {
        DEVICE_DESCRIPTION changed = BusMaster();
        c.change(changed);
        EXPECT_EQ(IoGetDmaAdapter(pdo, &changed, nullptr), nullptr);
    }
    // No refused request leaves an adapter behind.
    EXPECT_EQ(io().dma().adapters(), 0u);
}

TEST_F(DmaTest, OutstandingAdaptersAndBuffersAreReportedUntilReturned) {
    PDMA_ADAPTER dma = adapter();
    PHYSICAL_ADDRESS logical{};
    PVOID buffer = dma->DmaOperations->AllocateCommonBuffer(dma, 4096, &logical, FALSE);
    ASSERT_NE(buffer, nullptr);
    const std::vector<std::string> leaks = io().leaks();
    EXPECT_THAT(leaks, ::testing::Contains(::testing::EndsWith(" of \\Device\\NTPNP_PCI0001 was never released")));
    // The test expects the first buffer to sit at kBusWindowStart, 0x10000000.
    EXPECT_THAT(leaks, ::testing::Contains("common buffer of 4096 bytes at logical 0x10000000 was never freed"));
    // The buffer's pool charge under the common-buffer tag is the one block the pool counts.
    EXPECT_EQ(kernel->pool().stats(kCommonBufferTag).blocks, 1u);
    dma->DmaOperations->FreeCommonBuffer(dma, 4096, logical, buffer, FALSE);
    dma->DmaOperations->PutDmaAdapter(dma);
}

TEST_F(DmaTest, PoolFaultsFailTheAllocationsAndAKnobTakesTheOperationsAway) {
    // With the adapter tag failing, the adapter's pool block cannot be allocated, so getting an
    // adapter fails.
    kernel->pool().failTag(kDmaAdapterTag);
    EXPECT_EQ(adapter(), nullptr);
    kernel->pool().clearFaults();

    PDMA_ADAPTER dma = adapter();
    kernel->pool().failTag(kCommonBufferTag);
    PHYSICAL_ADDRESS logical{};
    EXPECT_EQ(dma->DmaOperations->AllocateCommonBuffer(dma, 4096, &logical, FALSE), nullptr);
    kernel->pool().clearFaults();
    // A failed allocation leaves no buffer registered.
    EXPECT_EQ(io().dma().commonBuffers(), 0u);
    dma->DmaOperations->PutDmaAdapter(dma);

    // The knob affects only adapters handed out after it is set. PutDmaAdapter stays available, so
    // such an adapter can still be returned.
    io().dma().setCommonBufferOperationsMissing(true);
    dma = adapter();
    EXPECT_EQ(dma->DmaOperations->AllocateCommonBuffer, nullptr);
    EXPECT_EQ(dma->DmaOperations->FreeCommonBuffer, nullptr);
    dma->DmaOperations->PutDmaAdapter(dma);
    io().dma().setCommonBufferOperationsMissing(false);
}

TEST_F(DmaTest, FreeingWhatWasNotAllocatedIsABrokenRuleThatFreesNothing) {
    kernel.captureRules();
    PDMA_ADAPTER dma = adapter();
    PHYSICAL_ADDRESS logical{};
    PVOID buffer = dma->DmaOperations->AllocateCommonBuffer(dma, 4096, &logical, FALSE);
    // Freeing with 2048 instead of the allocated 4096 bytes matches no buffer. This is the first
    // broken rule, and the buffer stays allocated.
    dma->DmaOperations->FreeCommonBuffer(dma, 2048, logical, buffer, FALSE);
    EXPECT_EQ(io().dma().commonBuffers(), 1u);
    dma->DmaOperations->FreeCommonBuffer(dma, 4096, logical, buffer, FALSE);
    // The second free of the same buffer is the second broken rule, and releasing an adapter
    // already put back is the third; all three are UnknownMapping.
    dma->DmaOperations->FreeCommonBuffer(dma, 4096, logical, buffer, FALSE);
    dma->DmaOperations->PutDmaAdapter(dma);
    io().dma().putAdapter(dma);  // released already
    EXPECT_EQ(kernel->rules().takeRules(), std::vector<Rule>(3, Rule::UnknownMapping));
}

}  // namespace
}  // namespace cvkernel
