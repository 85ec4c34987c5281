// DMA buffers and the register window as callers reach them through the card control device: allocation with
// its record and failures, transfers kept inside the buffer, references checked against the card's own list,
// freeing with its mappings, the window mapped and unmapped per process, and nothing left when the card goes.
#include "driver/core/context/card_context.h"
#include "driver/core/control/dma_buffer_requests.h"
#include "driver/testing/driver_rig.h"
#include "driver/platform/mm/dma_space.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/io_requests.h"
#include "driver/platform/mm/tagged_pool.h"
#include "driver/platform/mm/user_mapping.h"
#include "shared/le.h"
#include "shared/transfer_records.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace corvelmk::testing {
namespace {

// Control codes for the buffer and window requests, sent through the card control device; the
// tests only pass them on to DeviceControl or SubmitDeviceControl.
constexpr ULONG kAllocate = 0xC211E024;
constexpr ULONG kFree = 0xC211E028;
constexpr ULONG kRead = 0xC211E02E;
constexpr ULONG kWrite = 0xC211E032;
constexpr ULONG kMapWindow = 0xC211E034;
constexpr ULONG kUnmapWindow = 0xC211E038;
// Process ids given as the requestor when a file is opened; two distinct ids let the tests check
// that buffers and windows are tied to the process that made them.
constexpr ULONG kProcess = 5150;
constexpr ULONG kOtherProcess = 5151;
// Default buffer size; 10000 is not a multiple of 4096, so transfers at its last bytes test the
// exact end of the buffer rather than a page boundary.
constexpr ULONG kBufferBytes = 10000;

// Encodes the record in its wire layout and copies it into the byte vector DeviceControl takes as
// input; allocation and free both send a bare record.
std::vector<UCHAR> Bytes(const cvwire::BufferRecord& record) {
    const auto encoded = cvwire::EncodeBufferRecord(record);
    return {encoded.begin(), encoded.end()};
}

// Input of a read or write request: the buffer record together with the offset and length inside
// that buffer, laid out by EncodeTransferRecord.
std::vector<UCHAR> Transfer(const cvwire::BufferRecord& record, ULONG offset, ULONG length) {
    const auto encoded = cvwire::EncodeTransferRecord({record, offset, length});
    return {encoded.begin(), encoded.end()};
}

// An 8-byte map-window request: the first four bytes stay zero and the window index is stored
// through StoreU32 into bytes 4 to 7.
std::vector<UCHAR> WindowRequest(ULONG index) {
    std::vector<UCHAR> request(8, 0);
    cvwire::StoreU32(std::span<std::uint8_t, 4>(request.data() + 4, 4), index);
    return request;
}

// An 8-byte unmap request carrying only the user address that a map-window request returned.
std::vector<UCHAR> AddressRequest(ULONGLONG address) {
    std::vector<UCHAR> request(8, 0);
    cvwire::StoreU64(std::span<std::uint8_t, 8>(request.data(), 8), address);
    return request;
}

class DmaBufferRequestsTest : public DriverRig {
protected:
    // Each test starts with the driver loaded, one card started and a file opened by kProcess; the
    // adapter and common-buffer counts are taken after that, so tests compare against what the
    // started card already holds rather than against zero.
    void SetUp() override {
        DriverRig::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        ASSERT_EQ(PlugAndStart("4444:09", &board_), STATUS_SUCCESS);
        ASSERT_NE(CardOf(*board_)->context, nullptr);
        file_ = Open(kProcess);
        baseAdapters_ = K().io().dma().adapters();
        baseBuffers_ = K().io().dma().commonBuffers();
    }

    // Closes every file that Open recorded before the rig's own teardown, so a test that stops
    // early leaves no file open; a test that closes them itself must clear opened_ so they are not
    // closed twice.
    void TearDown() override {
        for (PFILE_OBJECT file : opened_) cvkernel::CloseFile(file);
        DriverRig::TearDown();
    }

    // Opens `link` as a user-mode request from `process`; process 0 is used for a request with no
    // process to map into. Each file goes into opened_ for TearDown.
    PFILE_OBJECT Open(ULONG process, const char* link = "\\DosDevices\\corvelmkCrd000") {
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(cvkernel::OpenFile(link, cvkernel::Requestor{process, UserMode}, &file), STATUS_SUCCESS);
        opened_.push_back(file);
        return file;
    }

    // The record has only the size and two recognisable reserved words set; the output length is
    // exactly one record, which the driver fills in and returns, keeping the reserved words as
    // sent.
    cvkernel::RequestResult Allocate(PFILE_OBJECT file, ULONG size) {
        cvwire::BufferRecord record;
        record.reserved0 = 0x11111111;
        record.reserved1 = 0x22222222;
        record.size = size;
        return cvkernel::DeviceControl(file, kAllocate, Bytes(record), cvwire::kBufferRecordSize);
    }

    // A buffer of `size` bytes for `file`; the record as the driver filled it.
    cvwire::BufferRecord Allocated(PFILE_OBJECT file, ULONG size = kBufferBytes) {
        // On failure the expectations fail but a zeroed record is still returned, so the calling
        // test carries on and its later checks fail instead of reading garbage.
        const cvkernel::RequestResult result = Allocate(file, size);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, cvwire::kBufferRecordSize);
        return cvwire::DecodeBufferRecord(result.output).value_or(cvwire::BufferRecord{});
    }

    // The data to copy goes with the request as its own buffer beside the transfer record, and the
    // length in the record is taken from its size; wait() returns once the request completes.
    cvkernel::RequestResult Write(PFILE_OBJECT file, const cvwire::BufferRecord& record, ULONG offset,
                                  std::vector<UCHAR> data) {
        const auto length = static_cast<ULONG>(data.size());
        return cvkernel::SubmitDeviceControl(file, kWrite, Transfer(record, offset, length), std::move(data))->wait();
    }

    // outputLength is separate from length so a test can offer an output buffer shorter or longer
    // than the transfer it asks for.
    cvkernel::RequestResult Read(PFILE_OBJECT file, const cvwire::BufferRecord& record, ULONG offset, ULONG length,
                                 ULONG outputLength) {
        return cvkernel::DeviceControl(file, kRead, Transfer(record, offset, length), outputLength);
    }

    cvkernel::UserMappings& Mappings() { return K().io().userMappings(); }

    RigBoard* board_ = nullptr;
    PFILE_OBJECT file_ = nullptr;
    std::vector<PFILE_OBJECT> opened_;
    // Baselines from SetUp: each allocation must raise both counts by one, and each free or failed
    // allocation must leave them at these values.
    std::size_t baseAdapters_ = 0;
    std::size_t baseBuffers_ = 0;
};

TEST_F(DmaBufferRequestsTest, AllocationFillsTheRecordAndMapsTheBufferIntoTheCaller) {
    const cvwire::BufferRecord record = Allocated(file_);
    EXPECT_EQ(record.reserved0, 0x11111111u);
    EXPECT_EQ(record.reserved1, 0x22222222u);
    EXPECT_EQ(record.size, kBufferBytes);
    EXPECT_EQ(record.processRef, kProcess);
    EXPECT_NE(record.busAddress, 0u);
    // The whole buffer must lie below 4 GiB: bus address plus size may reach 0x100000000 but not
    // pass it.
    EXPECT_LE(record.busAddress + kBufferBytes, 0x100000000ull);
    // The references are the card's own ids, nothing a caller could use to find kernel memory.
    EXPECT_NE(record.adapterRef, 0u);
    EXPECT_NE(record.mappingRef, 0u);
    EXPECT_NE(record.adapterRef, record.mappingRef);
    // Neither id may be the address of a DMA buffer the platform knows.
    for (const ULONGLONG ref : {record.adapterRef, record.mappingRef}) {
        EXPECT_FALSE(K().io().dma().bufferAt(reinterpret_cast<const void*>(ref))) << ref;
    }
    // The buffer is mapped into kProcess at the record's user address as plain memory of exactly
    // the buffer's length; the test closes the descriptor that find handed back once it has
    // checked it.
    const auto mapping = Mappings().find(kProcess, record.userAddress);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->kind, cvkernel::UserMappingKind::Memory);
    EXPECT_EQ(mapping->length, kBufferBytes);
    ASSERT_GE(mapping->fd, 0);
    ::close(mapping->fd);
    // One allocation adds exactly one adapter and one common buffer.
    EXPECT_EQ(K().io().dma().adapters(), baseAdapters_ + 1);
    EXPECT_EQ(K().io().dma().commonBuffers(), baseBuffers_ + 1);

    // A second buffer gets references and a user address of its own.
    const cvwire::BufferRecord second = Allocated(file_, 4096);
    EXPECT_NE(second.mappingRef, record.mappingRef);
    EXPECT_NE(second.userAddress, record.userAddress);
}

TEST_F(DmaBufferRequestsTest, AFailedAllocationReportsWhyAndKeepsNothing) {
    struct Case {
        const char* what;
        void (*arrange)(cvkernel::Kernel&);
        ULONG size;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"size 0", [](cvkernel::Kernel&) {}, 0, STATUS_NO_MEMORY},
        {"no memory for the buffer", [](cvkernel::Kernel& k) { k.pool().failTag(cvkernel::kCommonBufferTag); },
         kBufferBytes, STATUS_NO_MEMORY},
        {"no memory for the card's record", [](cvkernel::Kernel& k) { k.pool().failTag(kTagUserBuffer); },
         kBufferBytes, STATUS_NO_MEMORY},
        {"no adapter", [](cvkernel::Kernel& k) { k.pool().failTag(cvkernel::kDmaAdapterTag); }, kBufferBytes,
         STATUS_NO_MEMORY},
        {"adapter without buffer operations",
         [](cvkernel::Kernel& k) { k.io().dma().setCommonBufferOperationsMissing(true); }, kBufferBytes,
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"the mapping fails", [](cvkernel::Kernel& k) { k.io().userMappings().setMappingFails(true); }, kBufferBytes,
         STATUS_NO_MEMORY},
    };
    // Faults are cleared straight after the request and before any check, so a failing expectation
    // cannot leave a fault armed for the next case; every case must return no output and leave no
    // adapter, buffer or mapping behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange(K());
        const cvkernel::RequestResult result = Allocate(file_, c.size);
        K().pool().clearFaults();
        K().io().dma().setCommonBufferOperationsMissing(false);
        Mappings().setMappingFails(false);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.information, 0u);
        EXPECT_EQ(K().io().dma().adapters(), baseAdapters_);
        EXPECT_EQ(K().io().dma().commonBuffers(), baseBuffers_);
        EXPECT_EQ(Mappings().count(), 0u);
    }
    // A request the kernel makes itself has no process to map into.
    PFILE_OBJECT kernelFile = Open(0);
    // Process 0 fails with STATUS_NO_MEMORY, the same status as a failing mapping, and the common
    // buffer it may have taken is given back.
    EXPECT_EQ(Allocate(kernelFile, kBufferBytes).status, STATUS_NO_MEMORY);
    EXPECT_EQ(K().io().dma().commonBuffers(), baseBuffers_);
}

TEST_F(DmaBufferRequestsTest, WrittenBytesReadBackExactlyUpToTheLastByteAndAreTheCallersMappingsToo) {
    const cvwire::BufferRecord record = Allocated(file_);
    // Sixteen bytes 0xA0 to 0xAF go to offsets 9984 to 9999, the last sixteen of the buffer, so
    // the very last byte becomes 0xAF.
    std::vector<UCHAR> tail(16);
    for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<UCHAR>(0xA0 + i);
    const cvkernel::RequestResult written = Write(file_, record, kBufferBytes - 16, tail);
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    // A write hands no bytes back to the caller, so information stays 0.
    EXPECT_EQ(written.information, 0u);

    // Reading all 10000 bytes must give zeros everywhere but the tail: a fresh buffer reads as
    // zeros and the write touched nothing outside its sixteen bytes.
    const cvkernel::RequestResult read = Read(file_, record, 0, kBufferBytes, kBufferBytes);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    ASSERT_EQ(read.information, kBufferBytes);
    std::vector<UCHAR> expected(kBufferBytes, 0);
    std::copy(tail.begin(), tail.end(), expected.end() - 16);
    EXPECT_EQ(read.output, expected);

    // The caller's mapping is the same memory: what it writes there, a read request sees.
    const auto mapping = Mappings().find(kProcess, record.userAddress);
    ASSERT_TRUE(mapping);
    // A shared mapping of the descriptor is a second view of the same pages; closing the
    // descriptor right after mmap leaves the view in place, as POSIX mappings outlive their
    // descriptor.
    auto* view = static_cast<UCHAR*>(::mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_SHARED, mapping->fd, 0));
    ::close(mapping->fd);
    ASSERT_NE(view, MAP_FAILED);
    // 0xAF is the last byte the earlier write stored, seen through the caller's view.
    EXPECT_EQ(view[kBufferBytes - 1], 0xAF);
    view[100] = 0x77;
    ::munmap(view, kBufferBytes);
    // A one-byte read at offset 100 with a four-byte output returns one byte, the 0x77 just stored
    // through the view.
    const cvkernel::RequestResult one = Read(file_, record, 100, 1, 4);
    EXPECT_EQ(one.information, 1u);
    EXPECT_EQ(one.output[0], 0x77);
}

TEST_F(DmaBufferRequestsTest, TransfersOutsideTheBufferAreRefusedAndChangeNothing) {
    const cvwire::BufferRecord record = Allocated(file_);
    struct Case {
        const char* what;
        ULONG offset;
        ULONG length;
        ULONG outputLength;
        NTSTATUS status;
    };
    // With 10000 bytes: offset 9999 plus length 2 ends at 10001; 0xFFFFFFFF plus 2 wraps to 1 and
    // 1 plus 0xFFFFFFFF wraps to 0 in 32 bits, and both must still be refused. Length 0 at offset
    // 10000 is allowed, and an output of 31 bytes for a 32-byte read is too small.
    const Case cases[] = {
        {"one byte past the end", kBufferBytes, 1, 16, STATUS_INVALID_PARAMETER},
        {"longer than the buffer", 0, kBufferBytes + 1, kBufferBytes + 1, STATUS_INVALID_PARAMETER},
        {"the last byte and one more", kBufferBytes - 1, 2, 16, STATUS_INVALID_PARAMETER},
        {"offset + length wraps 32 bits", 0xFFFFFFFF, 2, 16, STATUS_INVALID_PARAMETER},
        {"length wraps 32 bits", 1, 0xFFFFFFFF, 16, STATUS_INVALID_PARAMETER},
        {"output shorter than the length", 0, 32, 31, STATUS_BUFFER_TOO_SMALL},
        {"nothing at the very end", kBufferBytes, 0, 0, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The write sends outputLength bytes of 0xEE; since every refused case must change
        // nothing, the full read after the loop still finds only zeros.
        const std::vector<UCHAR> filled(c.outputLength, 0xEE);
        const cvkernel::RequestResult write =
            cvkernel::SubmitDeviceControl(file_, kWrite, Transfer(record, c.offset, c.length), filled)->wait();
        EXPECT_EQ(write.status, c.status);
        const cvkernel::RequestResult read = Read(file_, record, c.offset, c.length, c.outputLength);
        EXPECT_EQ(read.status, c.status);
        // A successful transfer reports length bytes moved; a refused one reports none.
        EXPECT_EQ(read.information, NT_SUCCESS(c.status) ? c.length : 0u);
    }
    EXPECT_EQ(Read(file_, record, 0, kBufferBytes, kBufferBytes).output, std::vector<UCHAR>(kBufferBytes, 0));

    // A data buffer the driver cannot reach fails the copy.
    K().io().setMdlMappingFails(true);
    EXPECT_EQ(Read(file_, record, 0, 4, 4).status, STATUS_NO_MEMORY);
    EXPECT_EQ(Write(file_, record, 0, {1, 2, 3, 4}).status, STATUS_NO_MEMORY);
    // Cleared before the test ends so the injected fault cannot reach later requests or the rig's
    // teardown.
    K().io().setMdlMappingFails(false);
}

TEST_F(DmaBufferRequestsTest, OnlyReferencesThisCardHandedOutNameABuffer) {
    RigBoard* second = nullptr;
    // A second card with the same id gets the next control device link, the one ending in 001.
    ASSERT_EQ(PlugAndStart("4444:09", &second), STATUS_SUCCESS);
    PFILE_OBJECT otherCard = Open(kProcess, "\\DosDevices\\corvelmkCrd001");
    const cvwire::BufferRecord own = Allocated(file_);
    const cvwire::BufferRecord foreign = Allocated(otherCard);

    // Copies this card's own valid record and changes one field, so each refusal rests on that one
    // change alone.
    auto forged = [&](void (*change)(cvwire::BufferRecord&)) {
        cvwire::BufferRecord record = own;
        change(record);
        return record;
    };
    const struct {
        const char* what;
        cvwire::BufferRecord record;
    } refused[] = {
        {"another card's buffer", foreign},
        {"a zeroed record", cvwire::BufferRecord{}},
        {"another mapping id", forged([](cvwire::BufferRecord& r) { r.mappingRef += 1; })},
        {"the ids swapped", forged([](cvwire::BufferRecord& r) { std::swap(r.mappingRef, r.adapterRef); })},
        {"another process", forged([](cvwire::BufferRecord& r) { r.processRef = kOtherProcess; })},
    };
    // Read, write and free each check the record against the card's own list before doing
    // anything; the free is refused even with an output length of 0.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Read(file_, c.record, 0, 4, 4).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Write(file_, c.record, 0, {1, 2, 3, 4}).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(cvkernel::DeviceControl(file_, kFree, Bytes(c.record), 0).status, STATUS_INVALID_PARAMETER);
    }
    // Both buffers are still there, each on its own card.
    EXPECT_EQ(Read(file_, own, 0, 4, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(Read(otherCard, foreign, 0, 4, 4).status, STATUS_SUCCESS);
    // Freeing the foreign buffer through the card that made it succeeds, so the earlier refusals
    // came from asking the wrong card, not from a bad record.
    EXPECT_EQ(cvkernel::DeviceControl(otherCard, kFree, Bytes(foreign), 0).status, STATUS_SUCCESS);
}

TEST_F(DmaBufferRequestsTest, FreeingUnmapsReturnsEverythingAndKillsTheRecord) {
    const cvwire::BufferRecord record = Allocated(file_);
    const cvkernel::RequestResult freed = cvkernel::DeviceControl(file_, kFree, Bytes(record), 0);
    EXPECT_EQ(freed.status, STATUS_SUCCESS);
    EXPECT_EQ(freed.information, 0u);
    // The free removes the caller's mapping and gives back adapter and buffer, so both counts
    // return to their SetUp values.
    EXPECT_FALSE(Mappings().find(kProcess, record.userAddress));
    EXPECT_EQ(K().io().dma().adapters(), baseAdapters_);
    EXPECT_EQ(K().io().dma().commonBuffers(), baseBuffers_);
    // Afterwards the same record names nothing: a read and a second free are both refused.
    EXPECT_EQ(Read(file_, record, 0, 4, 4).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cvkernel::DeviceControl(file_, kFree, Bytes(record), 0).status, STATUS_INVALID_PARAMETER);
}

// Any process holding the record may free the buffer; only the mapper's own mapping is unmapped by name, but
// no process keeps a view of freed memory.
TEST_F(DmaBufferRequestsTest, AnotherProcessFreeingTheBufferLeavesNoMappingOfIt) {
    const cvwire::BufferRecord record = Allocated(file_);
    PFILE_OBJECT other = Open(kOtherProcess);
    EXPECT_EQ(cvkernel::DeviceControl(other, kFree, Bytes(record), 0).status, STATUS_SUCCESS);
    EXPECT_FALSE(Mappings().find(kProcess, record.userAddress));
    // count() covers the mappings of every process, not only those of kProcess.
    EXPECT_EQ(Mappings().count(), 0u);
    EXPECT_EQ(K().io().dma().commonBuffers(), baseBuffers_);
}

// A card that goes with buffers and a window mapping still handed out frees them all: the rig's teardown
// finds no pool block, adapter, buffer or user mapping left.
TEST_F(DmaBufferRequestsTest, ACardThatGoesFreesWhatCallersLeft) {
    Allocated(file_);
    Allocated(file_, 4096);
    ASSERT_EQ(cvkernel::DeviceControl(file_, kMapWindow, WindowRequest(0), 8).status, STATUS_SUCCESS);
    // Two buffers and window 0 give kProcess three mappings.
    EXPECT_EQ(Mappings().countOf(kProcess), 3u);
    // Files are closed and opened_ is cleared before the unplug, so TearDown does not close them a
    // second time after the card is gone.
    for (PFILE_OBJECT file : opened_) cvkernel::CloseFile(file);
    opened_.clear();
    Unplug(*board_);
    EXPECT_EQ(Mappings().count(), 0u);
    // Zero rather than baseBuffers_: once the card is unplugged no common buffer remains at all.
    EXPECT_EQ(K().io().dma().commonBuffers(), 0u);
    EXPECT_EQ(K().pool().stats(kTagUserBuffer).blocks, 0u);
}

TEST_F(DmaBufferRequestsTest, TheWindowIsMappedAndUnmappedPerProcess) {
    // Window index 1 is refused as a bad parameter, while index 0 maps.
    EXPECT_EQ(cvkernel::DeviceControl(file_, kMapWindow, WindowRequest(1), 8).status, STATUS_INVALID_PARAMETER);
    Mappings().setMappingFails(true);
    // A failing window mapping gives STATUS_UNSUCCESSFUL, unlike a failing buffer mapping, which
    // gives STATUS_NO_MEMORY.
    EXPECT_EQ(cvkernel::DeviceControl(file_, kMapWindow, WindowRequest(0), 8).status, STATUS_UNSUCCESSFUL);
    Mappings().setMappingFails(false);

    const cvkernel::RequestResult mapped = cvkernel::DeviceControl(file_, kMapWindow, WindowRequest(0), 8);
    ASSERT_EQ(mapped.status, STATUS_SUCCESS);
    ASSERT_EQ(mapped.information, 8u);
    // The 8-byte output is the window's user address in the calling process.
    const ULONGLONG address = cvwire::LoadU64(std::span<const std::uint8_t, 8>(mapped.output.data(), 8));
    const auto mapping = Mappings().find(kProcess, address);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->kind, cvkernel::UserMappingKind::Window);
    // The mapping covers the full length of the card's memory window 0.
    EXPECT_EQ(mapping->length, CardOf(*board_)->memoryWindows[0].length);

    const cvwire::BufferRecord buffer = Allocated(file_);
    PFILE_OBJECT other = Open(kOtherProcess);
    struct Case {
        const char* what;
        PFILE_OBJECT file;
        ULONGLONG address;
        NTSTATUS status;
    };
    // Unmapping takes only the exact start address of a window that the calling process mapped;
    // the cases run in order, so the caller's own window is removed once and the repeat then
    // fails.
    const Case cases[] = {
        {"another process's window", other, address, STATUS_UNSUCCESSFUL},
        {"a DMA buffer is no window", file_, buffer.userAddress, STATUS_UNSUCCESSFUL},
        {"inside the window", file_, address + 4, STATUS_UNSUCCESSFUL},
        {"the caller's own window", file_, address, STATUS_SUCCESS},
        {"twice", file_, address, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cvkernel::DeviceControl(c.file, kUnmapWindow, AddressRequest(c.address), 0).status, c.status)
            << c.what;
    }
    // The window is gone while the DMA buffer's mapping, refused as no window, is still there.
    EXPECT_FALSE(Mappings().find(kProcess, address));
    EXPECT_TRUE(Mappings().find(kProcess, buffer.userAddress));
}

}  // namespace
}  // namespace corvelmk::testing
