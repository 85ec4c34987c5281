/*
 * Tests the I/O manager's requests against an echo driver and a two-device stack. Each fixture
 * points a global state object at its own member, because dispatch and completion routines are
 * plain function pointers without context. The echo driver logs creates and cleanups. It answers
 * buffered, direct and held controls, reads and writes. The tests open files through the I/O
 * manager and check what both the driver and the caller see. The stack tests send packets by hand
 * to check completion routines, the walk back up the stack and reports of misuse.
 */
#include "driver/platform/io/io_requests.h"
#include "driver/platform/testing/io_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <vector>

namespace cvkernel {
namespace {

using testing::Counted;
using testing::IoTest;
using testing::Narrow;
using testing::TestDriver;

// The control codes carry the device type 0xC211 given at creation; kFillDirect alone uses
// METHOD_OUT_DIRECT, so the caller's output reaches the driver as an MDL.
constexpr ULONG kEchoBuffered = CTL_CODE(0xC211, 0x800, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr ULONG kFillDirect = CTL_CODE(0xC211, 0x810, METHOD_OUT_DIRECT, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr ULONG kHold = CTL_CODE(0xC211, 0x811, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr ULONG kOverstate = CTL_CODE(0xC211, 0x812, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);

// What the echo driver saw; one per test.
struct EchoState {
    // Create, cleanup and close in the order the driver saw them.
    std::vector<std::string> log;
    // Requests the driver pended with kHold, completed later by the test or at cleanup.
    std::vector<PIRP> held;
    std::vector<UCHAR> written;
    ULONG process = 0;
    KPROCESSOR_MODE mode = KernelMode;
    bool cancelAtCleanup = false;
};
// Set by the fixture's constructor and cleared by its destructor, so the routines write into the
// current test's state.
EchoState* echo = nullptr;

// Fills the status block and completes, returning the same status as the dispatch result.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS EchoCreate(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // FileName holds what follows the device name in the path opened: "\{...}" in the first test,
    // empty for "\\.\echo".
    const std::string name = Narrow(location->FileObject->FileName);
    echo->log.push_back("create " + name);
    echo->process = IoGetRequestorProcessId(irp);
    echo->mode = irp->RequestorMode;
    // "\refuse" lets a test see a failed create.
    return Complete(irp, name == "\\refuse" ? STATUS_ACCESS_DENIED : STATUS_SUCCESS);
}

NTSTATUS EchoCleanupClose(PDEVICE_OBJECT, PIRP irp) {
    const bool cleanup = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CLEANUP;
    echo->log.push_back(cleanup ? "cleanup" : "close");
    // Requests still held for the file are cancelled when its last handle goes.
    if (cleanup && echo->cancelAtCleanup) {
        for (PIRP held : echo->held) Complete(held, STATUS_CANCELLED);
        echo->held.clear();
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS EchoControl(PDEVICE_OBJECT, PIRP irp) {
    const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (parameters.IoControlCode) {
    case kEchoBuffered:
        // Answers the input reversed, in the same buffer, as buffered requests do.
        std::reverse(system, system + parameters.InputBufferLength);
        // Example: 6 input bytes and an output length of 2 report 2 bytes, so the caller gets {6,
        // 5}.
        return Complete(irp, STATUS_SUCCESS, std::min(parameters.InputBufferLength, parameters.OutputBufferLength));
    case kFillDirect: {
        // The MDL describes the caller's output buffer; the input still comes through the system
        // buffer.
        auto* out = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        if (out == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
        // Adds the first input byte to what the caller's buffer held.
        for (ULONG i = 0; i < parameters.OutputBufferLength; ++i) out[i] = static_cast<UCHAR>(out[i] + system[0]);
        return Complete(irp, STATUS_SUCCESS, parameters.OutputBufferLength);
    }
    case kHold:
        // Marked pending before STATUS_PENDING is returned; the packet stays in `held` until
        // something completes it.
        IoMarkIrpPending(irp);
        echo->held.push_back(irp);
        return STATUS_PENDING;
    // Claims 4 bytes more than the output buffer holds, so the I/O manager's clamping can be
    // tested.
    case kOverstate: return Complete(irp, STATUS_SUCCESS, parameters.OutputBufferLength + 4);
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS EchoRead(PDEVICE_OBJECT, PIRP irp) {
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    std::fill_n(static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer), length, UCHAR{0xAB});
    return Complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS EchoWrite(PDEVICE_OBJECT device, PIRP irp) {
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    // Picks the buffer by the device's flags, so the test that switches the device to direct I/O
    // reads the same bytes through the MDL.
    const auto* data = (device->Flags & DO_DIRECT_IO) != 0
                           ? static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0))
                           : static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    echo->written.assign(data, data + length);
    return Complete(irp, STATUS_SUCCESS, length);
}

class IoRequestsTest : public IoTest {
protected:
    IoRequestsTest() {
        echo = &state;
        driver->MajorFunction[IRP_MJ_CREATE] = EchoCreate;
        driver->MajorFunction[IRP_MJ_CLEANUP] = EchoCleanupClose;
        driver->MajorFunction[IRP_MJ_CLOSE] = EchoCleanupClose;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = EchoControl;
        driver->MajorFunction[IRP_MJ_READ] = EchoRead;
        driver->MajorFunction[IRP_MJ_WRITE] = EchoWrite;
        Counted name(u"\\Device\\echo");
        EXPECT_EQ(IoCreateDevice(driver.get(), 0, &name, 0xC211, 0, FALSE, &device), STATUS_SUCCESS);
        // Buffered I/O for reads and writes; the initialising flag is cleared, as a driver does
        // once its device is ready.
        device->Flags |= DO_BUFFERED_IO;
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        Counted link(u"\\DosDevices\\echo");
        EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    }
    // The link goes before the device it names.
    ~IoRequestsTest() override {
        Counted link(u"\\DosDevices\\echo");
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(device);
        echo = nullptr;
    }

    PFILE_OBJECT open(const char* path = "\\\\.\\echo") {
        PFILE_OBJECT file = nullptr;
        // Opens as process 4242 in user mode; the create dispatch records both.
        EXPECT_EQ(OpenFile(path, Requestor{4242, UserMode}, &file), STATUS_SUCCESS);
        return file;
    }

    EchoState state;
    TestDriver driver{io(), "echo"};
    PDEVICE_OBJECT device = nullptr;
};

TEST_F(IoRequestsTest, OpeningSendsCreateWithTheRestOfThePathAndClosingSendsCleanupThenClose) {
    PFILE_OBJECT file = open("\\DosDevices\\echo\\{8AABA140-29B9-407a-B57B-E27237A831E4}");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->DeviceObject, device);
    // The file holds the device's one reference, which the close gives back.
    EXPECT_EQ(device->ReferenceCount, 1);
    EXPECT_EQ(state.process, 4242u);
    EXPECT_EQ(state.mode, UserMode);
    EXPECT_EQ(CloseFile(file), STATUS_SUCCESS);
    EXPECT_EQ(device->ReferenceCount, 0);
    EXPECT_EQ(state.log,
              (std::vector<std::string>{"create \\{8AABA140-29B9-407a-B57B-E27237A831E4}", "cleanup", "close"}));
}

TEST_F(IoRequestsTest, AFailedCreateOrAnUnknownNameLeavesNoFileBehind) {
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(OpenFile("\\??\\echo\\refuse", Requestor{}, &file), STATUS_ACCESS_DENIED);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(OpenFile("\\??\\nothing", Requestor{}, &file), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(device->ReferenceCount, 0);
    // The object space's own count is a separate one; the device record starts at 1, and neither
    // failed open changed it.
    EXPECT_EQ(io().references(device), 1);
}

TEST_F(IoRequestsTest, BufferedControlCopiesInputInAndAtMostTheOutputLengthBack) {
    PFILE_OBJECT file = open();
    const std::vector<UCHAR> input{1, 2, 3, 4, 5, 6};
    struct Case {
        ULONG outputLength;
        std::vector<UCHAR> output;
    };
    // The system buffer is as long as the longer of input and output; bytes past the input are
    // zero, and the output is cut to its length.
    const Case cases[] = {
        {6, {6, 5, 4, 3, 2, 1}},
        {8, {6, 5, 4, 3, 2, 1, 0, 0}},  // the system buffer beyond the input is zeroed
        {2, {6, 5}},
        {0, {}},
    };
    for (const Case& c : cases) {
        const RequestResult result = DeviceControl(file, kEchoBuffered, input, c.outputLength);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.output, c.output) << c.outputLength;
    }
    CloseFile(file);
}

TEST_F(IoRequestsTest, OutDirectControlHandsTheCallersOutputBufferToTheDriver) {
    PFILE_OBJECT file = open();
    const std::vector<UCHAR> input{10};
    // The caller's output starts as {1, 2, 3}, which the direct mapping exposes to the driver.
    const RequestResult result = SubmitDeviceControl(file, kFillDirect, input, {1, 2, 3})->wait();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 3u);
    EXPECT_EQ(result.output, (std::vector<UCHAR>{11, 12, 13}));

    // An output buffer the kernel cannot map reaches the driver as a null address.
    io().setMdlMappingFails(true);
    EXPECT_EQ(DeviceControl(file, kFillDirect, input, 3).status, STATUS_INVALID_PARAMETER);
    io().setMdlMappingFails(false);
    CloseFile(file);
}

TEST_F(IoRequestsTest, ReadAndWriteFollowTheDevicesBuffering) {
    PFILE_OBJECT file = open();
    const RequestResult read = Read(file, 3);
    EXPECT_EQ(read.output, (std::vector<UCHAR>{0xAB, 0xAB, 0xAB}));
    EXPECT_EQ(Write(file, std::vector<UCHAR>{7, 8}).information, 2u);
    EXPECT_EQ(state.written, (std::vector<UCHAR>{7, 8}));
    // Switching to direct I/O makes the write arrive through an MDL.
    device->Flags = (device->Flags & ~DO_BUFFERED_IO) | DO_DIRECT_IO;
    EXPECT_EQ(Write(file, std::vector<UCHAR>{9}).status, STATUS_SUCCESS);
    EXPECT_EQ(state.written, (std::vector<UCHAR>{9}));
    CloseFile(file);
}

TEST_F(IoRequestsTest, APendingRequestCompletesLaterAndOthersGoOnMeanwhile) {
    PFILE_OBJECT file = open();
    std::vector<NTSTATUS> completions;
    // kHold pends; the callback records the status once the request completes.
    auto pending = SubmitDeviceControl(file, kHold, {}, std::vector<UCHAR>(4, 0),
                                       [&](const RequestResult& result) { completions.push_back(result.status); });
    EXPECT_FALSE(pending->done());
    ASSERT_EQ(state.held.size(), 1u);
    // A second request on the same file completes while the first stays held.
    EXPECT_EQ(DeviceControl(file, kEchoBuffered, std::vector<UCHAR>{1, 2}, 2).output, (std::vector<UCHAR>{2, 1}));

    // The driver finishes it from a DPC, as it would from its interrupt.
    static PIRP held;
    held = state.held[0];
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID, PVOID, PVOID) {
            *static_cast<ULONG*>(held->AssociatedIrp.SystemBuffer) = 0x01020304;
            Complete(held, STATUS_SUCCESS, 4);
        },
        nullptr);
    // The test expects the DPC to have run, and so the request to have completed, by the time the
    // insertion returns.
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    ASSERT_TRUE(pending->done());
    EXPECT_EQ(pending->result().output, (std::vector<UCHAR>{4, 3, 2, 1}));
    EXPECT_EQ(completions, std::vector<NTSTATUS>{STATUS_SUCCESS});
    CloseFile(file);
}

TEST_F(IoRequestsTest, ClosingAFileWaitsForTheRequestsTheDriverCancelsAtCleanup) {
    // Makes the driver's cleanup complete the held request with STATUS_CANCELLED.
    state.cancelAtCleanup = true;
    PFILE_OBJECT file = open();
    std::vector<std::string> seen;
    auto pending = SubmitDeviceControl(file, kHold, {}, {}, [&](const RequestResult& result) {
        seen.push_back(result.status == STATUS_CANCELLED ? "cancelled" : "other");
    });
    // The close returns only after the cancelled request has completed, its callback included.
    EXPECT_EQ(CloseFile(file), STATUS_SUCCESS);
    EXPECT_TRUE(pending->done());
    EXPECT_EQ(seen, std::vector<std::string>{"cancelled"});
    // The create name is empty because the default path ends at the device's link.
    EXPECT_EQ(state.log, (std::vector<std::string>{"create ", "cleanup", "close"}));
}

TEST_F(IoRequestsTest, WaitingForAPendingRequestDrivesVirtualTime) {
    PFILE_OBJECT file = open();
    auto pending = SubmitDeviceControl(file, kHold, {}, {});
    static PIRP held;
    held = state.held.at(0);
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) { Complete(held, STATUS_CANCELLED); }, nullptr);
    // A relative due time of 250 ms; only the timer's DPC completes the held request.
    LARGE_INTEGER due = testing::RelativeMs(250);
    KeSetTimer(&timer, due, &dpc);
    const auto start = kernel.now();
    // Waiting moves virtual time on to the timer's due time, so exactly 250 ms pass.
    EXPECT_EQ(pending->wait().status, STATUS_CANCELLED);
    EXPECT_EQ(kernel.now() - start, 250 * cvclock::kMillisecond);
    CloseFile(file);
}

TEST_F(IoRequestsTest, ADriverOverstatingTheBytesReturnedIsReportedAndClamped) {
    // Reported rules are collected, so takeRules can check them.
    kernel.captureRules();
    PFILE_OBJECT file = open();
    const RequestResult result = DeviceControl(file, kOverstate, {}, 4);
    // The driver claimed 8 bytes for a 4-byte output, and the caller sees 4.
    EXPECT_EQ(result.information, 4u);
    EXPECT_EQ(kernel->rules().takeRules(), std::vector<Rule>{Rule::RequestMisuse});
    CloseFile(file);
}

TEST_F(IoRequestsTest, OutOfMemoryForTheRequestCompletesItWithInsufficientResources) {
    PFILE_OBJECT file = open();
    // "IoSb" is the system buffer's tag and "Irp " is the packet's, so both allocations fail in
    // turn and each completes the request.
    kernel->pool().failTag(PoolTag("IoSb"));
    EXPECT_EQ(DeviceControl(file, kEchoBuffered, std::vector<UCHAR>{1}, 1).status, STATUS_INSUFFICIENT_RESOURCES);
    kernel->pool().clearFaults();
    kernel->pool().failTag(PoolTag("Irp "));
    EXPECT_EQ(DeviceControl(file, kEchoBuffered, std::vector<UCHAR>{1}, 1).status, STATUS_INSUFFICIENT_RESOURCES);
    kernel->pool().clearFaults();
    CloseFile(file);
}

// --- the packet itself, on a two-device stack ---

struct StackLog {
    std::vector<std::string> lines;
    PIRP held = nullptr;
    bool keep = false;  // the upper completion routine keeps the request
};
// Set by the stack fixture for the routines below, in the same way as `echo`.
StackLog* stackLog = nullptr;

// The lower driver always pends and leaves the completion to the test.
NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    stackLog->held = irp;
    return STATUS_PENDING;
}

NTSTATUS UpperCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    stackLog->lines.push_back(std::string("upper routine ") + (device == context ? "on upper" : "elsewhere") +
                              (irp->PendingReturned ? " pending" : ""));
    // STATUS_MORE_PROCESSING_REQUIRED stops the walk up the stack at this routine.
    return stackLog->keep ? STATUS_MORE_PROCESSING_REQUIRED : STATUS_SUCCESS;
}

NTSTATUS UpperDispatch(PDEVICE_OBJECT device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The routine runs on success, error and cancel alike, and gets the upper device as its
    // context, which it compares with the device it is called with.
    IoSetCompletionRoutine(irp, UpperCompletion, device, TRUE, TRUE, TRUE);
    return IoCallDriver(device->DeviceObjectExtension->AttachedTo, irp);
}

class IrpStackTest : public IoTest {
protected:
    IrpStackTest() {
        stackLog = &log;
        lowerDriver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = LowerDispatch;
        upperDriver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = UpperDispatch;
        EXPECT_EQ(IoCreateDevice(lowerDriver.get(), 0, nullptr, 0, 0, FALSE, &lower), STATUS_SUCCESS);
        EXPECT_EQ(IoCreateDevice(upperDriver.get(), 0, nullptr, 0, 0, FALSE, &upper), STATUS_SUCCESS);
        // Attaching puts upper above lower; newRequest sizes its packets from upper->StackSize.
        IoAttachDeviceToDeviceStack(upper, lower);
    }
    ~IrpStackTest() override {
        IoDetachDevice(lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(lower);
        stackLog = nullptr;
    }

    PIRP newRequest(KEVENT& done, IO_STATUS_BLOCK& result) {
        // One stack location per device in the stack; the misuse test shows what happens with one
        // fewer.
        PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // Completion signals this event and fills this status block once the walk reaches the top.
        irp->UserEvent = &done;
        irp->UserIosb = &result;
        // The next location is filled because IoCallDriver moves the packet on to it for the
        // driver called.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        return irp;
    }

    StackLog log;
    TestDriver lowerDriver{io(), "lower"};
    TestDriver upperDriver{io(), "upper"};
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT upper = nullptr;
};

TEST_F(IrpStackTest, CompletionRunsTheUpperRoutineWithItsDeviceThenSignalsTheRequester) {
    KEVENT done;
    IO_STATUS_BLOCK result{};
    PIRP irp = newRequest(done, result);
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
    ASSERT_EQ(log.held, irp);
    EXPECT_EQ(KeReadStateEvent(&done), 0);
    Complete(irp, STATUS_SUCCESS, 7);
    // The routine sees PendingReturned because the lower driver pended.
    EXPECT_EQ(log.lines, std::vector<std::string>{"upper routine on upper pending"});
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, 7u);
    IoFreeIrp(irp);
}

TEST_F(IrpStackTest, ARoutineThatKeepsTheRequestStopsTheWalkUntilItCompletesAgain) {
    KEVENT done;
    IO_STATUS_BLOCK result{};
    PIRP irp = newRequest(done, result);
    log.keep = true;
    IoCallDriver(upper, irp);
    // The upper routine keeps the request, so the requester's event stays clear.
    Complete(irp, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(KeReadStateEvent(&done), 0);
    // The upper driver finishes the request itself later.
    Complete(irp, STATUS_DEVICE_BUSY);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(result.Status, STATUS_DEVICE_BUSY);
    IoFreeIrp(irp);
}

TEST_F(IrpStackTest, MisusedRequestsAreReportedAndChangeNothing) {
    kernel.captureRules();
    KEVENT done;
    IO_STATUS_BLOCK result{};
    PIRP irp = newRequest(done, result);
    IoCallDriver(upper, irp);
    // Completing with STATUS_PENDING is misuse: it is reported and signals nothing.
    irp->IoStatus.Status = STATUS_PENDING;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(KeReadStateEvent(&done), 0);
    Complete(irp, STATUS_SUCCESS);
    // A second completion of a finished request is misuse as well, and the status block keeps the
    // first result.
    Complete(irp, STATUS_SUCCESS);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);

    // One report for the pending status and one for the repeated completion.
    EXPECT_EQ(kernel->rules().takeRules(), (std::vector<Rule>{Rule::RequestMisuse, Rule::RequestMisuse}));

    // A packet too small for the stack it is sent down: the upper driver can neither fill a location below it
    // nor pass the request on, and nothing is written past the packet.
    PIRP small = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(small)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    EXPECT_EQ(IoCallDriver(upper, small), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kernel->rules().takeRules(), std::vector<Rule>(3, Rule::RequestMisuse));
    IoFreeIrp(small);
    IoFreeIrp(irp);
}

TEST_F(IrpStackTest, AMajorFunctionTheDriverDoesNotServeIsRefused) {
    KEVENT done;
    IO_STATUS_BLOCK result{};
    PIRP irp = newRequest(done, result);
    // Upper serves only device control, so a read is completed with STATUS_INVALID_DEVICE_REQUEST
    // without reaching lower.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(result.Status, STATUS_INVALID_DEVICE_REQUEST);
    IoFreeIrp(irp);
}

}  // namespace
}  // namespace cvkernel
