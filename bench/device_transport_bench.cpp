// The device transport's round trip against the floor it stands on: a mixer get through the device server
// (socket, kernel request, driver, reply) beside a bare Unix-socket ping-pong that moves frames of the same
// sizes. The goal is at most 1.5 times the bare round trip.
#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/irp.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/wdm.h"
#include "host/device_server.h"
#include "host/device_wire.h"
#include "shared/ioctl_codes.h"
#include "shared/mixer_param.h"
#include "tvcoreif/device_io.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Times a mixer parameter get through the device server against a bare Unix-socket round trip that
// moves frames of the same sizes. The transport benchmark builds a real kernel, sends the driver's
// create, cleanup, close and device-control requests to Answer, creates a device and its symbolic
// link, starts a DeviceServer in a temporary folder, and opens the device through it. Each
// iteration then issues one parameter-get control. The ping-pong benchmark runs an echo thread on
// one end of a socket pair, while its loop sends a request frame and reads a reply frame on the
// other end.
constexpr std::size_t kRequestFrame = cvhost::kRequestHeaderBytes + cvwire::kParamGetRequestSize + cvwire::kParamResponseSize;
constexpr std::size_t kReplyFrame = cvhost::kReplyHeaderBytes + cvwire::kParamResponseSize;

// Answers a parameter get as the mixer does: a fixed response written into the caller's buffer.
NTSTATUS Answer(PDEVICE_OBJECT, PIRP irp) {
    // Only device-control requests write output. Every other request is completed with success and
    // no data.
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        auto* out = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        // The whole output buffer is filled, and Information reports that same length as the bytes
        // returned.
        if (out != nullptr) std::memset(out, 0x11, location->Parameters.DeviceIoControl.OutputBufferLength);
        irp->IoStatus.Information = location->Parameters.DeviceIoControl.OutputBufferLength;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void BM_TransportMixerGet(benchmark::State& state) {
    auto kernel = cvkernel::Kernel::createReal();
    cvkernel::KernelScope scope(*kernel);
    PDRIVER_OBJECT driver = kernel->io().createDriverObject("bench");
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL}) {
        driver->MajorFunction[major] = Answer;
    }
    std::u16string name = u"\\Device\\bench", link = u"\\DosDevices\\bench";
    UNICODE_STRING nameString{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
    UNICODE_STRING linkString{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2), link.data()};
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, 0, &nameString, 0xC211, 0, FALSE, &device);
    // Following WDM rules, clearing the initializing flag marks the device as ready to be opened.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    IoCreateSymbolicLink(&linkString, &nameString);

    char folder[] = "/tmp/corvelmk-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so folder then holds the created path that the server,
    // the open and the removal all use.
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string error;
    auto server = cvhost::DeviceServer::Start(folder, ::getuid(), [](const std::string&) {}, error);
    std::uint32_t status = 0;
    std::unique_ptr<tvdevio::DeviceFile> file;
    // If Start, Serve or Open fails, file stays null and error carries the reason to
    // SkipWithError.
    if (server && server->Serve("\\DosDevices\\bench", error)) {
        file = tvdevio::DeviceFile::Open(folder, "\\\\.\\bench", status, error);
    }
    if (!file) {
        state.SkipWithError(error.c_str());
    } else {
        std::vector<std::uint8_t> input(cvwire::kParamGetRequestSize, 0);
        std::vector<std::uint8_t> output(cvwire::kParamResponseSize, 0);
        for (auto _ : state) {
            std::uint32_t bytes = 0;
            // Neither status nor bytes is checked. Each iteration is one complete request and
            // reply.
            tvdevio::DeviceIoControl(file.get(), cvwire::kIoctlParameterGet, input, output, bytes, status);
            benchmark::DoNotOptimize(output.data());
        }
    }
    // The client closes before the server stops, and the server stops before its folder is
    // removed. The kernel objects are released last.
    file.reset();
    server.reset();
    std::filesystem::remove_all(folder);
    IoDeleteSymbolicLink(&linkString);
    IoDeleteDevice(device);
    kernel->io().deleteDriverObject(driver);
}
BENCHMARK(BM_TransportMixerGet)->UseRealTime();

bool Move(int fd, std::uint8_t* data, std::size_t length, bool sending) {
    while (length > 0) {
        const ssize_t done = sending ? ::send(fd, data, length, MSG_NOSIGNAL) : ::recv(fd, data, length, 0);
        // Zero means the peer closed and a negative value means an error; either one ends the
        // transfer. Short sends and receives go around the loop again, and MSG_NOSIGNAL stops a
        // send to a closed peer from raising SIGPIPE.
        if (done <= 0) return false;
        data += done;
        length -= static_cast<std::size_t>(done);
    }
    return true;
}

void BM_RawUnixPingPong(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::thread echo([fd = pair[1]] {
        std::vector<std::uint8_t> request(kRequestFrame), reply(kReplyFrame, 0x22);
        while (Move(fd, request.data(), request.size(), false) && Move(fd, reply.data(), reply.size(), true)) {
        }
    });
    std::vector<std::uint8_t> request(kRequestFrame, 0x33), reply(kReplyFrame);
    for (auto _ : state) {
        Move(pair[0], request.data(), request.size(), true);
        Move(pair[0], reply.data(), reply.size(), false);
        benchmark::DoNotOptimize(reply.data());
    }
    ::shutdown(pair[0], SHUT_RDWR);
    // The shutdown before this makes the echo thread's recv return zero, which ends its loop so
    // that join returns.
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
}
BENCHMARK(BM_RawUnixPingPong)->UseRealTime();

}  // namespace
