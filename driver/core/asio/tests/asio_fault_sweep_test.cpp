// A low-latency client's whole life (open, info block, unit, buffers, block-size table, start, blocks, stop,
// close) with the n-th pool allocation failing, n = 1, 2, ... until a run meets no failure: every request ends
// with a status of the protocol, a failure only where one was injected, and whatever the failure, closing the
// file leaves no record, mapping, common buffer or open pair behind.
#include "driver/core/asio/tests/asio_test_fixture.h"
#include "driver/platform/io/request_record.h"

#include <set>

namespace corvelmk::testing {
namespace {

const std::set<NTSTATUS> kProtocolStatuses = {
    STATUS_SUCCESS, kStatusOf1, kStatusOf6, static_cast<NTSTATUS>(0xC0000087), kStatusOf21, kStatusOf24,
    static_cast<NTSTATUS>(0xC0000043), kStatusOf55, kStatusOf87, kStatusOf106, kStatusOf120, kStatusOf232,
    kStatusOf487, static_cast<NTSTATUS>(0xC000014C), static_cast<NTSTATUS>(0xC000010E), STATUS_INSUFFICIENT_RESOURCES,
    STATUS_UNSUCCESSFUL};

class AsioFaultSweepTest : public AsioTest {
protected:
    std::uint64_t Failures() {
        std::uint64_t failures = 0;
        for (const auto& [tag, stats] : K().pool().allStats()) failures += stats.failures;
        return failures;
    }

    // One client's life with the n-th allocation failing until the close; the statuses of its requests.
    std::vector<NTSTATUS> Life() {
        std::vector<NTSTATUS> statuses;
        PFILE_OBJECT file = nullptr;
        const NTSTATUS opened =
            cvkernel::OpenFile("\\DosDevices\\corvelmkAsio000", cvkernel::Requestor{kClientProcess, UserMode}, &file);
        statuses.push_back(opened);
        if (!NT_SUCCESS(opened)) return statuses;
        const cvkernel::RequestResult client = Call(file, 0, {}, 8);
        statuses.push_back(client.status);
        const ULONGLONG handle = NT_SUCCESS(client.status) ? Get64(client.output, 0) : 0;
        const cvkernel::RequestResult info = Call(file, 2, With(handle, {0}), 8);
        statuses.push_back(info.status);
        const ULONGLONG block = NT_SUCCESS(info.status) ? Get64(info.output, 0) : 0;
        std::vector<ULONG> channels;
        if (block != 0) {
            for (const InfoEntry& entry : InfoEntries(kClientProcess, block)) channels.push_back(static_cast<ULONG>(entry.handle));
        }
        if (channels.empty()) channels.push_back(0x10000001);
        statuses.push_back(CreateUnit(file, handle, block, channels).status);
        statuses.push_back(Call(file, 15, With(handle, {4, 256}), 96).status);
        statuses.push_back(Call(file, 23, With(handle), 20).status);
        std::vector<std::shared_ptr<cvkernel::PendingRequest>> reads;
        for (int i = 0; i < 3; ++i) reads.push_back(cvkernel::SubmitRead(file, 56));
        statuses.push_back(Call(file, 17, With(handle), 0).status);
        Run(5 * cvclock::kMillisecond);
        statuses.push_back(Call(file, 18, With(handle), 0).status);
        // The fault stays armed through the close: the I/O manager's own cleanup and close requests cannot fail
        // (a file whose cleanup never reached the driver would keep its reads pending for ever).
        cvkernel::CloseFile(file);
        for (const auto& read : reads) {
            EXPECT_TRUE(read->done());
            if (read->done()) statuses.push_back(read->result().status);
        }
        return statuses;
    }
};

TEST_F(AsioFaultSweepTest, EveryFailedAllocationIsReportedAndTheCloseReturnsEverything) {
    PlugCards(1);
    const size_t buffersBefore = K().io().dma().commonBuffers();
    bool finished = false;
    for (std::uint64_t n = 1; n <= 200 && !finished; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const std::uint64_t failuresBefore = Failures();
        K().pool().failNthAllocation(n);
        const std::vector<NTSTATUS> statuses = Life();
        K().pool().clearFaults();
        const bool injected = Failures() > failuresBefore;
        bool failed = false;
        for (const NTSTATUS status : statuses) {
            const bool known = kProtocolStatuses.contains(status) || status == STATUS_NO_MEMORY ||
                               status == STATUS_CANCELLED || status == STATUS_BUFFER_TOO_SMALL;
            EXPECT_TRUE(known) << StatusName(status);
            if (!NT_SUCCESS(status) && status != STATUS_CANCELLED) failed = true;
        }
        if (failed) EXPECT_TRUE(injected) << "a request failed with no allocation failing";
        EXPECT_EQ(AsioBlocks(), 0u);
        EXPECT_EQ(K().io().userMappings().countOf(kClientProcess), 0u);
        EXPECT_EQ(K().io().dma().commonBuffers(), buffersBefore);
        EXPECT_EQ(Card(0).openPairs, 0);
        EXPECT_EQ(Card(0).dmaEngine->ringLength, 256u);
        finished = !injected;
    }
    EXPECT_TRUE(finished);
}

// A running client with reads pending closes while no request packet at all can be allocated: the cleanup
// still reaches the driver, which completes the reads, and the close returns everything.
TEST_F(AsioFaultSweepTest, AClosingClientReachesTheDriverWhenNoRequestCanBeAllocated) {
    PlugCards(1);
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(cvkernel::OpenFile("\\DosDevices\\corvelmkAsio000", cvkernel::Requestor{kClientProcess, UserMode}, &file),
              STATUS_SUCCESS);
    const cvkernel::RequestResult client = Call(file, 0, {}, 8);
    ASSERT_EQ(client.status, STATUS_SUCCESS);
    const ULONGLONG handle = Get64(client.output, 0);
    const cvkernel::RequestResult info = Call(file, 2, With(handle, {0}), 8);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    std::vector<ULONG> channels;
    for (const InfoEntry& entry : InfoEntries(kClientProcess, Get64(info.output, 0))) {
        channels.push_back(static_cast<ULONG>(entry.handle));
    }
    ASSERT_EQ(CreateUnit(file, handle, Get64(info.output, 0), channels).status, STATUS_SUCCESS);
    ASSERT_EQ(Call(file, 15, With(handle, {4, 256}), 96).status, STATUS_SUCCESS);
    std::vector<std::shared_ptr<cvkernel::PendingRequest>> reads;
    for (int i = 0; i < 3; ++i) reads.push_back(cvkernel::SubmitRead(file, 56));
    ASSERT_EQ(Call(file, 17, With(handle), 0).status, STATUS_SUCCESS);
    Run(5 * cvclock::kMillisecond);

    K().pool().failTag(cvkernel::kIrpTag);
    EXPECT_EQ(cvkernel::CloseFile(file), STATUS_SUCCESS);
    K().pool().clearFaults();
    for (const auto& read : reads) {
        ASSERT_TRUE(read->done());
        EXPECT_TRUE(read->result().status == STATUS_SUCCESS || read->result().status == STATUS_CANCELLED)
            << StatusName(read->result().status);
    }
    EXPECT_EQ(AsioBlocks(), 0u);
    EXPECT_EQ(K().io().userMappings().countOf(kClientProcess), 0u);
    EXPECT_EQ(Card(0).openPairs, 0);
}

}  // namespace
}  // namespace corvelmk::testing
