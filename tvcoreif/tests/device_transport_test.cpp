// The device transport end to end: a real-time kernel with a small echo driver behind the machine's device
// server, reached through the handle calls. Nothing here sleeps: every wait is for a reply or a disconnect.
#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/irp.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/wdm.h"
#include "host/device_server.h"
#include "host/socket_io.h"
#include "os/registry/testing/temp_dir.h"
#include "tvcoreif/device_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

using tvdevio::DeviceFile;

// The server serves this name, and the constructor creates it as the symbolic link to the echo
// device; the socket path is derived from it.
constexpr const char* kLink = "\\DosDevices\\echo";
// METHOD_BUFFERED: input and output share the SystemBuffer, so reversing the input in place is
// exactly what the caller reads back.
constexpr std::uint32_t kReverse = CTL_CODE(0xC211, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// METHOD_OUT_DIRECT: the caller's output buffer reaches the driver through an MDL rather than the
// SystemBuffer.
constexpr std::uint32_t kAddDirect = CTL_CODE(0xC211, 0x810, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// Completes every held read of every file, not only those of the file that sent it.
constexpr std::uint32_t kReleaseReads = CTL_CODE(0xC211, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t kInvalidDeviceRequest = 0xC0000010;
constexpr std::uint32_t kCancelled = 0xC0000120;
constexpr std::uint32_t kAccessDenied = 0xC0000022;

// What the echo driver saw. Its dispatch routines run on the server's threads.
struct EchoState {
    // Guards log, heldReads and lastProcess, since dispatch runs on the server's threads while the
    // test thread reads them.
    std::mutex mutex;
    std::vector<std::string> log;
    // Each pending read is paired with its file object, so that a file's cleanup cancels only its
    // own reads.
    std::vector<std::pair<PFILE_OBJECT, PIRP>> heldReads;
    // Set by each create to the requester's process id; the socket test compares it with getpid.
    ULONG lastProcess = 0;
} echo;

// Status and information are set before IoCompleteRequest because the IRP is not touched after
// completion; returning the status lets dispatch routines end with one call.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void Note(std::string what) {
    std::lock_guard lock(echo.mutex);
    echo.log.push_back(std::move(what));
}

// The held reads of `file` (all files when null), taken out of the list; completed by the caller, outside the lock.
std::vector<PIRP> TakeReads(PFILE_OBJECT file) {
    std::lock_guard lock(echo.mutex);
    std::vector<PIRP> taken;
    std::erase_if(echo.heldReads, [&](const auto& held) {
        if (file != nullptr && held.first != file) return false;
        taken.push_back(held.second);
        return true;
    });
    return taken;
}

NTSTATUS EchoCreate(PDEVICE_OBJECT, PIRP irp) {
    {
        std::lock_guard lock(echo.mutex);
        echo.lastProcess = IoGetRequestorProcessId(irp);
        echo.log.push_back("create");
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS EchoCleanup(PDEVICE_OBJECT, PIRP irp) {
    Note("cleanup");
    // Only this file's held reads are cancelled, so one client closing leaves another's read
    // pending; the completions run after TakeReads has dropped the lock.
    for (PIRP held : TakeReads(IoGetCurrentIrpStackLocation(irp)->FileObject)) Complete(held, STATUS_CANCELLED);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS EchoClose(PDEVICE_OBJECT, PIRP irp) {
    Note("close");
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS EchoRead(PDEVICE_OBJECT, PIRP irp) {
    // The IRP is marked pending before it is published to heldReads, because another thread may
    // complete it from there as soon as the lock is released.
    IoMarkIrpPending(irp);
    std::lock_guard lock(echo.mutex);
    echo.heldReads.emplace_back(IoGetCurrentIrpStackLocation(irp)->FileObject, irp);
    return STATUS_PENDING;
}

NTSTATUS EchoControl(PDEVICE_OBJECT, PIRP irp) {
    const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (parameters.IoControlCode) {
    case kReverse:
        // Only InputBufferLength bytes are reversed. The count is the shorter of the two lengths:
        // input {1,2,3} with output {9,9,9,9,9} reports 3, and the caller sees {3,2,1,9,9}; with
        // an output of two bytes it reports 2 and sees {3,2}.
        std::reverse(system, system + parameters.InputBufferLength);
        return Complete(irp, STATUS_SUCCESS, std::min(parameters.InputBufferLength, parameters.OutputBufferLength));
    case kAddDirect: {
        auto* out = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        // The first input byte is the addend, so an empty input is refused, as is an MDL that
        // cannot be mapped.
        if (out == nullptr || parameters.InputBufferLength < 1) return Complete(irp, STATUS_INVALID_PARAMETER);
        // Adds the addend to every output byte: addend 10 over {1,2,3,4} gives {11,12,13,14}.
        for (ULONG i = 0; i < parameters.OutputBufferLength; ++i) out[i] = static_cast<UCHAR>(out[i] + system[0]);
        // Reports one byte, though it wrote them all: the caller still sees its whole buffer.
        return Complete(irp, STATUS_SUCCESS, 1);
    }
    case kReleaseReads:
        for (PIRP held : TakeReads(nullptr)) {
            // Each held read is filled with 0xAB for its own requested length, and that length is
            // reported: a read of 6 returns six 0xAB bytes.
            const ULONG length = IoGetCurrentIrpStackLocation(held)->Parameters.Read.Length;
            std::fill_n(static_cast<UCHAR*>(held->AssociatedIrp.SystemBuffer), length, UCHAR{0xAB});
            Complete(held, STATUS_SUCCESS, length);
        }
        return Complete(irp, STATUS_SUCCESS);
    // This also answers the unknown code in the failure case, which the caller sees as
    // kInvalidDeviceRequest.
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

UNICODE_STRING Counted(std::u16string& text) {
    // UNICODE_STRING lengths count bytes, not characters, and the maximum equals the length
    // because no terminator is counted. The result points into `text`, which therefore must
    // outlive it; that is why the names are fixture members.
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, text.data()};
}

class DeviceTransportTest : public ::testing::Test {
protected:
    // `echo` is shared by all tests, so its log and held reads are cleared first. Clearing
    // DO_DEVICE_INITIALIZING lets the device be opened. The server starts last, once the link it
    // serves exists.
    DeviceTransportTest() {
        echo.log.clear();
        echo.heldReads.clear();
        driver = kernel->io().createDriverObject("echo");
        driver->MajorFunction[IRP_MJ_CREATE] = EchoCreate;
        driver->MajorFunction[IRP_MJ_CLEANUP] = EchoCleanup;
        driver->MajorFunction[IRP_MJ_CLOSE] = EchoClose;
        driver->MajorFunction[IRP_MJ_READ] = EchoRead;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = EchoControl;
        UNICODE_STRING name = Counted(deviceName);
        EXPECT_EQ(IoCreateDevice(driver, 0, &name, 0xC211, 0, FALSE, &device), STATUS_SUCCESS);
        // Reads then get a SystemBuffer, which kReleaseReads fills.
        device->Flags |= DO_BUFFERED_IO;
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        UNICODE_STRING link = Counted(linkName);
        EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
        server = Serve(::getuid());
    }

    ~DeviceTransportTest() override {
        // The server stops first, so no connection can dispatch into the device while it is
        // deleted; the leak check comes last, after every object is gone.
        server.reset();
        UNICODE_STRING link = Counted(linkName);
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(device);
        kernel->io().deleteDriverObject(driver);
        EXPECT_EQ(kernel->io().leaks(), std::vector<std::string>{});
    }

    // Clients whose uid differs from `allowed` are refused. The log callback runs on the server's
    // threads, hence logMutex.
    std::unique_ptr<cvhost::DeviceServer> Serve(uid_t allowed) {
        std::string error;
        auto started = cvhost::DeviceServer::Start(runtime.path(), allowed,
                                                   [this](const std::string& line) {
                                                       std::lock_guard lock(logMutex);
                                                       serverLog.push_back(line);
                                                   },
                                                   error);
        EXPECT_TRUE(started) << error;
        EXPECT_TRUE(started->Serve(kLink, error)) << error;
        return started;
    }

    // The default path names the same device that kLink links to.
    std::unique_ptr<DeviceFile> Open(std::string_view path = "\\\\.\\echo") {
        std::uint32_t status = 0;
        std::string error;
        auto file = DeviceFile::Open(runtime.path(), path, status, error);
        EXPECT_TRUE(file) << error;
        EXPECT_EQ(status, 0u);
        return file;
    }

    std::vector<std::string> DriverLog() {
        std::lock_guard lock(echo.mutex);
        return echo.log;
    }

    // These are declared before all other members, so they exist before the constructor body
    // registers the driver and are destroyed only after the destructor body has removed it.
    std::unique_ptr<cvkernel::Kernel> kernel = cvkernel::Kernel::createReal();
    cvkernel::KernelScope scope{*kernel};
    cvtest::TempDir runtime;
    std::u16string deviceName = u"\\Device\\echo";
    std::u16string linkName = u"\\DosDevices\\echo";
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    std::mutex logMutex;
    std::vector<std::string> serverLog;
    std::unique_ptr<cvhost::DeviceServer> server;
};

TEST_F(DeviceTransportTest, TheSocketIsPrivateAndConnectingCreatesAFileForThePeersProcess) {
    struct stat info {};
    ASSERT_EQ(::stat(cvhost::DeviceSocketPath(runtime.path(), kLink).c_str(), &info), 0);
    // Only the owner may connect.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto file = Open();
    ASSERT_TRUE(file);
    EXPECT_EQ(echo.lastProcess, static_cast<ULONG>(::getpid()));
    // CloseHandle takes the raw handle. Waiting for the server makes cleanup and close appear in
    // the log before it is compared.
    tvdevio::CloseHandle(file.release());
    server->WaitUntilNoConnections();
    EXPECT_EQ(DriverLog(), (std::vector<std::string>{"create", "cleanup", "close"}));
}

TEST_F(DeviceTransportTest, RepliesCarryStatusCountAndBytesAsTheCodesMethodSays) {
    tvdevio::HANDLE handle = Open().release();
    ASSERT_NE(handle, nullptr);
    struct Case {
        const char* what;
        std::uint32_t code;
        std::vector<std::uint8_t> input;
        std::vector<std::uint8_t> output;  // before the request
        std::uint32_t status;
        std::uint32_t bytes;
        std::vector<std::uint8_t> expected;  // after it
    };
    const Case cases[] = {
        {"buffered: the byte count decides", kReverse, {1, 2, 3}, {9, 9, 9, 9, 9}, 0, 3, {3, 2, 1, 9, 9}},
        {"buffered: output shorter than input", kReverse, {1, 2, 3}, {9, 9}, 0, 2, {3, 2}},
        {"direct: the whole buffer travels both ways", kAddDirect, {10}, {1, 2, 3, 4}, 0, 1, {11, 12, 13, 14}},
        {"a failure passes its status", 0xC2110BAD & ~3u, {1}, {7, 7}, kInvalidDeviceRequest, 0, {7, 7}},
    };
    for (const auto& c : cases) {
        auto output = c.output;
        // Starting at 99 shows that the count is overwritten even when the request fails.
        std::uint32_t bytes = 99, status = 0;
        const bool ok = tvdevio::DeviceIoControl(handle, c.code, c.input, output, bytes, status);
        EXPECT_EQ(ok, c.status == 0) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(bytes, c.bytes) << c.what;
        EXPECT_EQ(output, c.expected) << c.what;
    }
    tvdevio::CloseHandle(handle);
}

TEST_F(DeviceTransportTest, AReadStaysPendingWhileControlRequestsGoOnAndTwoClientsKeepTheirOwnFiles) {
    auto reader = Open();
    auto other = Open();
    ASSERT_TRUE(reader && other);
    std::string error;
    const auto read = reader->SubmitRead(6, error);
    ASSERT_TRUE(read) << error;
    // The reader's own control request is answered while its read waits, and so is the other client's.
    const std::uint8_t input[] = {5, 6};
    // Answered while the read is still pending, so a pending read does not hold back later
    // requests on the same connection.
    const auto control = reader->SubmitControl(kReverse, input, 2, {}, error);
    ASSERT_TRUE(control) << error;
    EXPECT_EQ(reader->Wait(*control).output, (std::vector<std::uint8_t>{6, 5}));
    std::uint8_t out[2] = {};
    // Starting status at 1 means success must write it.
    std::uint32_t bytes = 0, status = 1;
    EXPECT_TRUE(tvdevio::DeviceIoControl(other.get(), kReverse, input, out, bytes, status));
    // The other client leaves: its cleanup cancels nothing of the reader's.
    tvdevio::CloseHandle(other.release());
    {
        std::lock_guard lock(echo.mutex);
        // The reader's read is still held until someone releases it.
        EXPECT_EQ(echo.heldReads.size(), 1u);
    }
    // Sent by the reader itself, so it completes the reader's own held read.
    const auto release = reader->SubmitControl(kReleaseReads, {}, 0, {}, error);
    ASSERT_TRUE(release) << error;
    // The read's reply may come first; each Wait still gets its own.
    const auto readResult = reader->Wait(*read);
    EXPECT_EQ(readResult.status, 0u);
    EXPECT_EQ(readResult.information, 6u);
    EXPECT_EQ(readResult.output, std::vector<std::uint8_t>(6, 0xAB));
    EXPECT_EQ(reader->Wait(*release).status, 0u);
}

TEST_F(DeviceTransportTest, AClientThatDisconnectsWithAReadPendingGetsItCancelledAtCleanupThenClosed) {
    auto reader = Open();
    ASSERT_TRUE(reader);
    std::string error;
    ASSERT_TRUE(reader->SubmitRead(4, error)) << error;
    // The read is in the driver once a later request on the same connection has been answered.
    const auto probe = reader->SubmitControl(kReverse, {}, 0, {}, error);
    ASSERT_TRUE(probe);
    reader->Wait(*probe);
    // Dropping the file closes the connection; the server then runs cleanup, which cancels the
    // held read, and then close.
    reader.reset();
    server->WaitUntilNoConnections();
    EXPECT_EQ(DriverLog(), (std::vector<std::string>{"create", "cleanup", "close"}));
    std::lock_guard lock(echo.mutex);
    EXPECT_TRUE(echo.heldReads.empty());
}

TEST_F(DeviceTransportTest, AWaitingClientLearnsOfACancelledRead) {
    auto reader = Open();
    ASSERT_TRUE(reader);
    std::string error;
    const auto read = reader->SubmitRead(4, error);
    ASSERT_TRUE(read);
    // The machine going away cleans every file up: the pending read is cancelled and its reply still arrives.
    server.reset();
    const auto result = reader->Wait(*read);
    // Either the cancelled reply gets out before the connection drops, or the client only sees the
    // connection lost.
    EXPECT_THAT(result.status, ::testing::AnyOf(kCancelled, tvdevio::kStatusConnectionLost));
    EXPECT_EQ(DriverLog(), (std::vector<std::string>{"create", "cleanup", "close"}));
}

TEST_F(DeviceTransportTest, AClientOfAnotherUserIsRefusedAndTheDriverSeesNothing) {
    server.reset();
    // Any uid other than this process's, so the test's own connections are refused.
    server = Serve(::getuid() + 1);
    std::uint32_t status = 0;
    std::string error;
    EXPECT_FALSE(DeviceFile::Open(runtime.path(), kLink, status, error));
    EXPECT_EQ(status, kAccessDenied);
    EXPECT_THAT(error, ::testing::HasSubstr("refused"));
    server->WaitUntilNoConnections();
    // A refused client never produces a create in the driver.
    EXPECT_EQ(DriverLog(), std::vector<std::string>{});
    std::lock_guard lock(logMutex);
    ASSERT_EQ(serverLog.size(), 1u);
    EXPECT_THAT(serverLog[0], ::testing::HasSubstr("refused a client of uid"));
}

TEST_F(DeviceTransportTest, ABrokenFrameEndsTheConnectionWithCleanupAndClose) {
    std::string error;
    cvhost::UniqueFd raw = cvhost::ConnectUnix(cvhost::DeviceSocketPath(runtime.path(), kLink), error);
    ASSERT_TRUE(raw) << error;
    std::uint8_t created[cvhost::kReplyHeaderBytes];
    // On connecting, the server sends a reply header for the create before reading any request.
    // Reading it first ensures the garbage is parsed as a request frame.
    ASSERT_EQ(::recv(raw.get(), created, sizeof created, MSG_WAITALL), static_cast<ssize_t>(sizeof created));
    // A header's worth of 'x' bytes, which the server does not accept as a request frame.
    const std::string garbage(cvhost::kRequestHeaderBytes, 'x');
    ASSERT_TRUE(cvhost::WriteAll(raw.get(), garbage, error)) << error;
    // The server hangs up: the next read sees the end of the stream.
    std::uint8_t byte = 0;
    // recv returning 0 means end of stream.
    EXPECT_EQ(::recv(raw.get(), &byte, 1, 0), 0);
    server->WaitUntilNoConnections();
    EXPECT_EQ(DriverLog(), (std::vector<std::string>{"create", "cleanup", "close"}));
    std::lock_guard lock(logMutex);
    ASSERT_EQ(serverLog.size(), 1u);
    EXPECT_THAT(serverLog[0], ::testing::HasSubstr("not a device request frame"));
}

TEST_F(DeviceTransportTest, AWithdrawnOrUnknownDeviceCannotBeOpened) {
    // An unknown name and a withdrawn link fail alike, with kStatusNoSuchDevice and a "cannot
    // reach" error.
    for (const char* path : {"\\\\.\\nothing", kLink}) {
        server->Withdraw(kLink);
        std::uint32_t status = 0;
        std::string error;
        EXPECT_FALSE(DeviceFile::Open(runtime.path(), path, status, error)) << path;
        EXPECT_EQ(status, tvdevio::kStatusNoSuchDevice) << path;
        EXPECT_THAT(error, ::testing::HasSubstr("cannot reach")) << path;
    }
    EXPECT_EQ(server->Served(), std::vector<std::string>{});
    // Withdrawing removes the socket file too.
    EXPECT_FALSE(std::filesystem::exists(cvhost::DeviceSocketPath(runtime.path(), kLink)));
}

}  // namespace

namespace {

TEST_F(DeviceTransportTest, AnAliasOpensTheDeviceItStandsForAndFollowsItWhenServedAnew) {
    std::string error;
    // ServeOnly replaces everything served, so only the alias has a socket afterward and kLink's
    // own socket is gone.
    ASSERT_TRUE(server->ServeOnly({{"card:0", kLink}}, error)) << error;
    EXPECT_EQ(server->Served(), std::vector<std::string>{"card:0"});
    EXPECT_FALSE(std::filesystem::exists(cvhost::DeviceSocketPath(runtime.path(), kLink)));
    auto file = Open("card:0");
    ASSERT_TRUE(file);
    // The alias now names a device that does not exist: the socket answers, the create fails.
    ASSERT_TRUE(server->ServeOnly({{"card:0", "\\DosDevices\\gone"}}, error)) << error;
    std::uint32_t status = 0;
    EXPECT_FALSE(DeviceFile::Open(runtime.path(), "card:0", status, error));
    EXPECT_NE(status, 0u);
    EXPECT_NE(status, tvdevio::kStatusNoSuchDevice);
}

}  // namespace

#include <pwd.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace {

// The file system keeps other users out (mode 0600); with that way opened on purpose, the credential check
// alone must still refuse them.
TEST_F(DeviceTransportTest, AClientRunningAsAnotherUserIsRefusedByItsCredentials) {
    // Switching to another user needs root; otherwise the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    const passwd* nobody = ::getpwnam("nobody");
    // Falls back to a fixed uid when there is no "nobody" entry.
    const uid_t otherUid = nobody ? nobody->pw_uid : 65534;
    const auto socketPath = cvhost::DeviceSocketPath(runtime.path(), kLink);
    // 0711 lets other users traverse the directory, and 0666 lets them connect to the socket, so
    // only the server's credential check stands in the way.
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child switches user, connects, and reports the outcome through its exit code.
    if (child == 0) {
        // Only async-signal-safe calls here. Exit 0: refused with the create's status and hung up.
        if (::setgid(otherUid) != 0 || ::setuid(otherUid) != 0) _exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
        // A server that served this client would keep the connection open: give up rather than hang.
        const timeval patience{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::uint8_t reply[64] = {};
        ssize_t total = 0, n = 0;
        while ((n = ::read(fd, reply + total, sizeof reply - total)) > 0) total += n;
        // Passes only if exactly one reply header came and bytes 8 to 11 hold kAccessDenied
        // written low byte first.
        const bool denied = total == static_cast<ssize_t>(cvhost::kReplyHeaderBytes) && reply[8] == 0x22 &&
                            reply[9] == 0 && reply[10] == 0 && reply[11] == 0xC0;
        _exit(denied ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit codes 2, 3 and 4 identify the failed step: the user switch, the connect, or the reply
    // check.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    server->WaitUntilNoConnections();
    // A refused client never reaches the driver.
    EXPECT_EQ(DriverLog(), std::vector<std::string>{});
}

}  // namespace
