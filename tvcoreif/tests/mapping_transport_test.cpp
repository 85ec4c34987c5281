// Memory a driver maps into a caller, across the device transport: a small driver of the test's own maps DMA
// buffers and a register window into the requesting process the way the card's driver does, behind the
// machine's device server on a real-time kernel; the client reaches them through the handle calls. Nothing here
// sleeps: every wait is for a reply or a disconnect.
#include "driver/platform/mm/device_memory.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/pnp/pnp_manager.h"
#include "driver/platform/mm/user_mapping.h"
#include "driver/platform/wdm.h"
#include "host/device_server.h"
#include "host/socket_io.h"
#include "os/registry/registry.h"
#include "os/registry/testing/temp_dir.h"
#include "shared/le.h"
#include "shared/transfer_records.h"
#include "tvcoreif/device_io.h"
#include "tvcoreif/local_mappings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace {

using tvdevio::DeviceFile;

// The driver's symbolic link and also the name the device server serves; the client opens the same
// device as \\.\mapper.
constexpr const char* kLink = "\\DosDevices\\mapper";
// Control codes the driver's dispatch switches on and the tests send; any other code is completed
// with STATUS_INVALID_DEVICE_REQUEST.
constexpr std::uint32_t kAllocate = 0xC211E024;
constexpr std::uint32_t kFree = 0xC211E028;
constexpr std::uint32_t kMapWindow = 0xC211E034;
constexpr std::uint32_t kUnmapWindow = 0xC211E038;
// The status the overstated allocation is expected to end with, although the driver itself
// completes that request with STATUS_SUCCESS.
constexpr std::uint32_t kNoMemory = 0xC0000017;
// The fixture registers this physical range with the kernel's I/O space and maps it into kernel
// space with MmMapIoSpace; each map-window request then maps it into the caller. 0x100 bytes hold
// 64 32-bit registers, the last one at offset 0xFC.
constexpr ULONGLONG kWindowBase = 0xF7E00000;
constexpr ULONG kWindowLength = 0x100;
// An allocation of this size is answered with a record claiming 16 MiB.
constexpr std::uint32_t kOverstatedSize = 777;

// A register file that remembers every access.
class Registers final : public cvkernel::RegisterTarget {
public:
    // A read of an offset never written inserts it into values with 0 and returns 0, because
    // map::operator[] default-constructs. Every read and write appends its offset to accesses in
    // call order.
    ULONG Read32(ULONGLONG offset) override {
        std::lock_guard lock(mutex);
        accesses.push_back(offset);
        return values[offset];
    }
    void Write32(ULONGLONG offset, ULONG value) override {
        std::lock_guard lock(mutex);
        accesses.push_back(offset);
        values[offset] = value;
    }
    // Guards values and accesses against the device server's threads; the tests read them without
    // it once the call that touched them has returned.
    std::mutex mutex;
    std::map<ULONGLONG, ULONG> values;
    std::vector<ULONGLONG> accesses;
};

// The driver's state: its PDO's adapter, the buffers it handed out by their user address, its window.
struct MapperState {
    // Guards buffers only; pdo and window are set in the fixture's constructor before any request
    // is served.
    std::mutex mutex;
    // The PDO of the plugged card, used to get a DMA adapter for each allocation.
    PDEVICE_OBJECT pdo = nullptr;
    // The kernel-space mapping of the register window; each map-window request maps this into the
    // caller.
    PVOID window = nullptr;
    // One allocation: its own adapter, the kernel address and device-logical address of the common
    // buffer, the size it was allocated with, and the requesting process it was mapped into.
    struct Buffer {
        PDMA_ADAPTER adapter;
        UCHAR* memory;
        PHYSICAL_ADDRESS logical;
        ULONG size;
        ULONG process;
    };
    // Keyed by the address the buffer has in the requesting process, which is the address a free
    // request must name.
    std::map<ULONGLONG, Buffer> buffers;
} mapper;

// Stores the status and the number of output bytes, completes the IRP and returns the same status,
// so each dispatch path can end with return Complete(...).
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

// With buffered I/O the system buffer holds the input record and then receives the output record.
// The record's size sets both the adapter's MaximumLength and the common buffer's length. On
// failure, whatever was obtained is released in reverse order and STATUS_NO_MEMORY is returned. On
// success the buffer is recorded under its user address and the record goes back with userAddress
// filled in.
NTSTATUS Allocate(PIRP irp, UCHAR* system) {
    auto record = cvwire::DecodeBufferRecord({system, cvwire::kBufferRecordSize});
    DEVICE_DESCRIPTION description{};
    description.Master = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = record->size;
    MapperState::Buffer buffer{IoGetDmaAdapter(mapper.pdo, &description, nullptr), nullptr, {}, record->size,
                               IoGetRequestorProcessId(irp)};
    // An adapter failure has nothing to release yet.
    if (buffer.adapter == nullptr) return Complete(irp, STATUS_NO_MEMORY);
    buffer.memory = static_cast<UCHAR*>(
        buffer.adapter->DmaOperations->AllocateCommonBuffer(buffer.adapter, record->size, &buffer.logical, FALSE));
    ULONGLONG user = 0;
    if (buffer.memory == nullptr ||
        !NT_SUCCESS(MmMapCommonBufferIntoProcess(buffer.process, buffer.memory, buffer.size, &user))) {
        // A mapping failure still holds a common buffer, which must be freed with the adapter it
        // came from before that adapter is put back.
        if (buffer.memory != nullptr) {
            buffer.adapter->DmaOperations->FreeCommonBuffer(buffer.adapter, buffer.size, buffer.logical,
                                                            buffer.memory, FALSE);
        }
        buffer.adapter->DmaOperations->PutDmaAdapter(buffer.adapter);
        return Complete(irp, STATUS_NO_MEMORY);
    }
    {
        // The lock covers only the map; the DMA and mapping calls above run outside it.
        std::lock_guard lock(mapper.mutex);
        mapper.buffers[user] = buffer;
    }
    record->userAddress = user;
    // The buffer is already allocated, mapped and recorded with its true size at this point, so
    // only the reply overstates it: 16u << 20 = 16,777,216 bytes against 777 actually mapped.
    if (record->size == kOverstatedSize) record->size = 16u << 20;
    const auto bytes = cvwire::EncodeBufferRecord(*record);
    std::copy(bytes.begin(), bytes.end(), system);
    // Information tells the transport how many bytes of the system buffer to return.
    return Complete(irp, STATUS_SUCCESS, cvwire::kBufferRecordSize);
}

// Looks the buffer up by the user address in the record. An unknown address, including one already
// freed, completes with STATUS_INVALID_PARAMETER and touches nothing.
NTSTATUS Free(PIRP irp, const UCHAR* system) {
    const auto record = cvwire::DecodeBufferRecord({system, cvwire::kBufferRecordSize});
    MapperState::Buffer buffer{};
    {
        std::lock_guard lock(mapper.mutex);
        const auto it = mapper.buffers.find(record->userAddress);
        if (it == mapper.buffers.end()) return Complete(irp, STATUS_INVALID_PARAMETER);
        // Taking the entry out under the lock means a second free of the same address finds
        // nothing, while the unmapping and freeing run without the lock.
        buffer = it->second;
        mapper.buffers.erase(it);
    }
    (void)MmUnmapCommonBufferFromProcess(IoGetRequestorProcessId(irp), record->userAddress, buffer.memory);
    // The common buffer and adapter are released whatever the unmapping above returned, in the
    // same order as Allocate's failure path.
    buffer.adapter->DmaOperations->FreeCommonBuffer(buffer.adapter, buffer.size, buffer.logical, buffer.memory, FALSE);
    buffer.adapter->DmaOperations->PutDmaAdapter(buffer.adapter);
    return Complete(irp, STATUS_SUCCESS);
}

// Window requests are handled inline. A map-window request maps the window into the requesting
// process and returns its user address as 8 bytes. An unmap-window request takes that address
// back; a repeated unmap fails with STATUS_UNSUCCESSFUL.
NTSTATUS MapperControl(PDEVICE_OBJECT, PIRP irp) {
    const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG process = IoGetRequestorProcessId(irp);
    switch (parameters.IoControlCode) {
    case kAllocate: return Allocate(irp, system);
    case kFree: return Free(irp, system);
    case kMapWindow: {
        ULONGLONG user = 0;
        if (!NT_SUCCESS(MmMapIoSpaceIntoProcess(process, mapper.window, kWindowLength, &user))) {
            return Complete(irp, STATUS_UNSUCCESSFUL);
        }
        // Information 8 makes exactly these 8 bytes the request's output.
        cvwire::StoreU64(std::span<std::uint8_t, 8>(system, 8), user);
        return Complete(irp, STATUS_SUCCESS, 8);
    }
    case kUnmapWindow: {
        const ULONGLONG user = cvwire::LoadU64(std::span<const std::uint8_t, 8>(system, 8));
        return Complete(irp, NT_SUCCESS(MmUnmapIoSpaceFromProcess(process, user, mapper.window)) ? STATUS_SUCCESS
                                                                                                 : STATUS_UNSUCCESSFUL);
    }
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Length and MaximumLength are byte counts without a terminator; for example the 14-character
// \Device\mapper gives 28. The result points into text, which must outlive it and must not be
// resized.
UNICODE_STRING Counted(std::u16string& text) {
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, text.data()};
}

// Encodes an input record for an allocation (size, address 0) or for a free (size and the address
// to free).
std::vector<std::uint8_t> Record(std::uint32_t size, std::uint64_t address = 0) {
    cvwire::BufferRecord record;
    record.size = size;
    record.userAddress = address;
    const auto bytes = cvwire::EncodeBufferRecord(record);
    return {bytes.begin(), bytes.end()};
}

// Reads the 8-byte address at offset; the vector must hold at least offset + 8 bytes.
std::uint64_t AddressIn(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return cvwire::LoadU64(std::span<const std::uint8_t, 8>(bytes.data() + offset, 8));
}

class MappingTransportTest : public ::testing::Test {
protected:
    // Steps run in dependency order. The registry is attached before the PnP manager plugs the
    // card. The card's PDO exists before any allocation asks for an adapter. The register range is
    // registered before MmMapIoSpace maps it. The device and its link exist before the server
    // serves kLink.
    MappingTransportTest() {
        std::string error;
        registry = cvreg::Registry::open(folder.path() / "registry.db", error);
        EXPECT_TRUE(registry) << error;
        kernel->attachRegistry(registry.get());
        pnp = std::make_unique<cvkernel::PnpManager>(*kernel);
        cvkernel::PdoDescription card;
        card.hardwareIds = {"PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09"};
        EXPECT_EQ(pnp->plugDevice(card, &mapper.pdo), STATUS_SUCCESS);
        EXPECT_EQ(kernel->io().space().registerRange(kWindowBase, kWindowLength, registers), STATUS_SUCCESS);
        PHYSICAL_ADDRESS physical{};
        physical.QuadPart = static_cast<LONGLONG>(kWindowBase);
        mapper.window = MmMapIoSpace(physical, kWindowLength, MmNonCached);

        driver = kernel->io().createDriverObject("mapper");
        driver->MajorFunction[IRP_MJ_CREATE] = Succeed;
        driver->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
        driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = MapperControl;
        UNICODE_STRING name = Counted(deviceName);
        EXPECT_EQ(IoCreateDevice(driver, 0, &name, 0xC211, 0, FALSE, &device), STATUS_SUCCESS);
        // Buffered I/O makes AssociatedIrp.SystemBuffer the single buffer MapperControl reads
        // input from and writes output to; clearing DO_DEVICE_INITIALIZING marks the device ready
        // for opens.
        device->Flags |= DO_BUFFERED_IO;
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        UNICODE_STRING link = Counted(linkName);
        EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
        // The server's log lines are collected under logMutex so tests can look for its messages
        // about leftover mappings and refused descriptors.
        server = cvhost::DeviceServer::Start(runtime.path(), ::getuid(),
                                             [this](const std::string& line) {
                                                 std::lock_guard lock(logMutex);
                                                 serverLog.push_back(line);
                                             },
                                             error);
        EXPECT_TRUE(server) << error;
        EXPECT_TRUE(server->Serve(kLink, error)) << error;
    }

    // The server goes first so no request reaches the driver while it is torn down. The rest is
    // undone in reverse order of the constructor, and the last two checks require that no mapping
    // was left on either the kernel or the client side.
    ~MappingTransportTest() override {
        server.reset();
        // Buffers a test left behind go as a driver's unload would free them.
        for (auto& [user, buffer] : mapper.buffers) {
            buffer.adapter->DmaOperations->FreeCommonBuffer(buffer.adapter, buffer.size, buffer.logical,
                                                            buffer.memory, FALSE);
            buffer.adapter->DmaOperations->PutDmaAdapter(buffer.adapter);
        }
        mapper.buffers.clear();
        MmUnmapIoSpace(mapper.window, kWindowLength);
        kernel->io().space().unregisterRange(kWindowBase);
        UNICODE_STRING link = Counted(linkName);
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(device);
        kernel->io().deleteDriverObject(driver);
        pnp->unplugDevice(mapper.pdo);
        pnp.reset();
        EXPECT_EQ(kernel->io().userMappings().count(), 0u);
        EXPECT_EQ(tvdevio::LocalMappings::OfProcess().Count(), 0u);
    }

    // Opens \\.\mapper through the server started in the runtime directory; a failed open is
    // recorded as a test failure, but the null handle is still returned.
    tvdevio::HANDLE Open() {
        std::uint32_t status = 0;
        std::string error;
        tvdevio::HANDLE handle = tvdevio::CreateFile(runtime.path(), "\\\\.\\mapper", status, error);
        EXPECT_NE(handle, nullptr) << error;
        return handle;
    }

    // DeviceIoControl with an output of `outputLength` bytes; the status, the output in `output`.
    std::uint32_t Control(tvdevio::HANDLE handle, std::uint32_t code, const std::vector<std::uint8_t>& input,
                          std::vector<std::uint8_t>& output) {
        // The byte count is dropped; only the status comes back, where 0 means success.
        std::uint32_t bytes = 0, status = 0;
        tvdevio::DeviceIoControl(handle, code, input, output, bytes, status);
        return status;
    }

    // Maps the window for this handle's process and returns its user address, or 0 if the reply
    // left the output untouched.
    std::uint64_t MapWindow(tvdevio::HANDLE handle) {
        std::vector<std::uint8_t> output(8, 0);
        EXPECT_EQ(Control(handle, kMapWindow, std::vector<std::uint8_t>(8, 0), output), 0u);
        return AddressIn(output, 0);
    }

    // Copies the single buffer the driver holds so a test can reach its kernel memory; if none is
    // recorded it returns an empty Buffer whose memory is null.
    MapperState::Buffer KernelBuffer() {
        std::lock_guard lock(mapper.mutex);
        EXPECT_EQ(mapper.buffers.size(), 1u);
        return mapper.buffers.empty() ? MapperState::Buffer{} : mapper.buffers.begin()->second;
    }

    // Declared first, so it is built before every other member and destroyed after them. folder is
    // declared before registry so the database closes before its directory goes. server, declared
    // last, is destroyed before the logMutex its callback locks.
    std::unique_ptr<cvkernel::Kernel> kernel = cvkernel::Kernel::createReal();
    cvkernel::KernelScope scope{*kernel};
    cvtest::TempDir folder;
    cvtest::TempDir runtime;
    std::unique_ptr<cvreg::Registry> registry;
    std::unique_ptr<cvkernel::PnpManager> pnp;
    Registers registers;
    std::u16string deviceName = u"\\Device\\mapper";
    std::u16string linkName = u"\\DosDevices\\mapper";
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    std::mutex logMutex;
    std::vector<std::string> serverLog;
    std::unique_ptr<cvhost::DeviceServer> server;
};

TEST_F(MappingTransportTest, ABufferIsTheClientsOwnMemorySharedWithTheDriverAndFreeingUnmapsIt) {
    tvdevio::HANDLE handle = Open();
    constexpr std::uint32_t kSize = 10000;
    std::vector<std::uint8_t> output(cvwire::kBufferRecordSize, 0);
    // Allocates 10000 bytes; the reply is the same record with userAddress set by the driver.
    ASSERT_EQ(Control(handle, kAllocate, Record(kSize), output), 0u);
    const std::uint64_t own = AddressIn(output, cvwire::buffer_offsets::kUserAddress);
    const MapperState::Buffer kernelSide = KernelBuffer();
    // The address is this process's: it can be used at once, and both sides see every byte, the last one too.
    auto* memory = reinterpret_cast<volatile std::uint8_t*>(own);
    memory[0] = 0x11;
    // kSize - 1 = 9999 is the buffer's last byte.
    memory[kSize - 1] = 0x99;
    EXPECT_EQ(kernelSide.memory[0], 0x11);
    EXPECT_EQ(kernelSide.memory[kSize - 1], 0x99);
    kernelSide.memory[500] = 0x55;
    EXPECT_EQ(memory[500], 0x55);
    EXPECT_EQ(tvdevio::LocalMappings::OfProcess().Count(), 1u);

    // Freed by the own address: the driver gets its own address for the buffer and the mapping goes here too.
    std::vector<std::uint8_t> none;
    EXPECT_EQ(Control(handle, kFree, output, none), 0u);
    EXPECT_EQ(tvdevio::LocalMappings::OfProcess().Count(), 0u);
    EXPECT_EQ(kernel->io().userMappings().count(), 0u);
    // The driver's map is empty again, so the second free of own below finds nothing.
    EXPECT_TRUE(mapper.buffers.empty());
    // An address the process never had goes as it is, and the driver refuses it.
    EXPECT_EQ(Control(handle, kFree, Record(kSize, own), none), static_cast<std::uint32_t>(STATUS_INVALID_PARAMETER));
    tvdevio::CloseHandle(handle);
}

TEST_F(MappingTransportTest, AnAllocationTheClientCannotMapIsGivenBackAndFails) {
    tvdevio::HANDLE handle = Open();
    // The driver claims a buffer far longer than the memory file it passes: nothing is mapped, the buffer is
    // freed again and the caller learns that the allocation failed.
    std::vector<std::uint8_t> output(cvwire::kBufferRecordSize, 0);
    EXPECT_EQ(Control(handle, kAllocate, Record(kOverstatedSize), output), kNoMemory);
    // The driver recorded this buffer before overstating its size, so this check passes only if
    // the buffer was freed again after the driver replied.
    EXPECT_TRUE(mapper.buffers.empty());
    EXPECT_EQ(kernel->io().userMappings().count(), 0u);
    EXPECT_EQ(tvdevio::LocalMappings::OfProcess().Count(), 0u);
    tvdevio::CloseHandle(handle);
}

TEST_F(MappingTransportTest, WindowRegistersAreReachedThroughTheMachineAndOnlyInsideTheWindow) {
    tvdevio::HANDLE handle = Open();
    const std::uint64_t own = MapWindow(handle);
    ASSERT_NE(own, 0u);
    std::uint32_t status = 0;
    // own + 0x88 reaches register offset 0x88 of the window.
    EXPECT_TRUE(tvdevio::WriteMappedRegister(handle, own + 0x88, 0xCAFE, status));
    EXPECT_EQ(registers.values[0x88], 0xCAFEu);
    registers.values[kWindowLength - 4] = 0x1234;
    std::uint32_t value = 0;
    // kWindowLength - 4 = 0xFC is the last whole register inside the window.
    EXPECT_TRUE(tvdevio::ReadMappedRegister(handle, own + kWindowLength - 4, value, status));
    EXPECT_EQ(value, 0x1234u);

    registers.accesses.clear();
    // The refused addresses are one past the end, an address inside the window that is not on a
    // 4-byte boundary from its start, one register below the start, and an address unrelated to
    // the window. Each read fails with kStatusNotMapped.
    for (const std::uint64_t address : {own + kWindowLength, own + 2, own - 4, std::uint64_t{0x1000}}) {
        EXPECT_FALSE(tvdevio::ReadMappedRegister(handle, address, value, status)) << address;
        EXPECT_EQ(status, tvdevio::kStatusNotMapped);
        EXPECT_FALSE(tvdevio::WriteMappedRegister(handle, address, 1, status)) << address;
    }
    // The machine checks too: the driver's address of a window this process never mapped reaches nothing.
    std::uint8_t forged[12] = {};
    // Only the first 8 bytes are set and the rest stay zero; the request is submitted directly
    // with SubmitMapping rather than through WriteMappedRegister.
    cvwire::StoreU64(std::span<std::uint8_t, 8>(forged, 8), 0x7E0000100000ull);
    std::string error;
    const auto id = handle->SubmitMapping(cvhost::kWireMappedRegisterWrite, forged, 0, error);
    ASSERT_TRUE(id) << error;
    EXPECT_EQ(handle->Wait(*id).status, tvdevio::kStatusNotMapped);
    // accesses was cleared before the loop, so this covers every refused call and the forged one.
    EXPECT_TRUE(registers.accesses.empty());

    std::vector<std::uint8_t> address(8, 0), none;
    cvwire::StoreU64(std::span<std::uint8_t, 8>(address.data(), 8), own);
    EXPECT_EQ(Control(handle, kUnmapWindow, address, none), 0u);
    EXPECT_FALSE(tvdevio::ReadMappedRegister(handle, own, value, status));
    EXPECT_EQ(kernel->io().userMappings().count(), 0u);
    // The window is already unmapped, so a second unmap of the same address fails.
    EXPECT_EQ(Control(handle, kUnmapWindow, address, none), static_cast<std::uint32_t>(STATUS_UNSUCCESSFUL));
    tvdevio::CloseHandle(handle);
}

// The kernel hears that the process exited once its last connection is gone, not before.
TEST_F(MappingTransportTest, AProcessKeepsItsMappingsUntilItsLastConnectionCloses) {
    tvdevio::HANDLE first = Open();
    tvdevio::HANDLE second = Open();
    std::vector<std::uint8_t> output(cvwire::kBufferRecordSize, 0);
    ASSERT_EQ(Control(first, kAllocate, Record(4096), output), 0u);
    const std::uint64_t own = AddressIn(output, cvwire::buffer_offsets::kUserAddress);
    const std::uint64_t window = MapWindow(second);
    // One buffer mapped through first and one window mapped through second, both counted under
    // this process's id.
    EXPECT_EQ(kernel->io().userMappings().countOf(static_cast<ULONG>(::getpid())), 2u);

    tvdevio::CloseHandle(first);
    // The other handle still reaches the process's mappings, the buffer mapped through the first one included.
    std::uint32_t status = 0, value = 0;
    EXPECT_TRUE(tvdevio::ReadMappedRegister(second, window, value, status));
    reinterpret_cast<volatile std::uint8_t*>(own)[0] = 7;
    EXPECT_EQ(KernelBuffer().memory[0], 7);
    EXPECT_EQ(kernel->io().userMappings().countOf(static_cast<ULONG>(::getpid())), 2u);

    tvdevio::CloseHandle(second);
    // Waits for the server to finish with the closed connection before checking that the process's
    // mappings were torn down.
    server->WaitUntilNoConnections();
    EXPECT_EQ(server->ConnectionsOf(::getpid()), 0u);
    EXPECT_EQ(kernel->io().userMappings().count(), 0u);
    EXPECT_EQ(tvdevio::LocalMappings::OfProcess().Count(), 0u);
    std::lock_guard lock(logMutex);
    EXPECT_THAT(serverLog, ::testing::Contains(::testing::HasSubstr("left 2 mapping(s)")));
}

TEST_F(MappingTransportTest, AClientThatPassesADescriptorIsDisconnected) {
    std::string error;
    cvhost::UniqueFd raw = cvhost::ConnectUnix(cvhost::DeviceSocketPath(runtime.path(), kLink), error);
    ASSERT_TRUE(raw) << error;
    std::uint8_t created[cvhost::kReplyHeaderBytes];
    // The server sends a reply header once the connection opens; it is read in full before the
    // request is sent.
    ASSERT_EQ(::recv(raw.get(), created, sizeof created, MSG_WAITALL), static_cast<ssize_t>(sizeof created));
    cvhost::DeviceRequest request;
    request.id = 1;
    request.controlCode = kMapWindow;
    request.input.assign(8, 0);
    request.outputLength = 8;
    const auto frame = cvhost::EncodeRequest(request, error);
    // A well-formed map-window request, sent with standard input attached as a descriptor.
    ASSERT_TRUE(cvhost::SendWithFd(raw.get(), frame, STDIN_FILENO, error)) << error;
    std::uint8_t byte = 0;
    // recv returning 0 means the server closed the connection without replying.
    EXPECT_EQ(::recv(raw.get(), &byte, 1, 0), 0);
    server->WaitUntilNoConnections();
    // No mapping remains from the refused request.
    EXPECT_EQ(kernel->io().userMappings().count(), 0u);
    std::lock_guard lock(logMutex);
    EXPECT_THAT(serverLog, ::testing::Contains(::testing::HasSubstr("passed a descriptor")));
}

}  // namespace
