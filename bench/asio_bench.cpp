// The low-latency path's costs:
// - the time from a block's signalling in the driver (its time stamp, taken in the block DPC right after the
//   board's interrupt, on the system's monotonic clock) to the start of the client's callback, through the
//   device transport and the client library, on a real-time machine in this process, beside a thread woken
//   through an eventfd in the same run;
// - the driver's own time per buffer switch with all 28 channels of a card attached, on a machine in virtual time
//   (no board, no transport): the pending read queued, the block signalled at DISPATCH_LEVEL (the notification
//   filled, the read completed) and the client's output ready.
// The iteration times of the latency cases are the latencies; percentiles are counters.
#include "driver/core/asio/asio_protocol.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/context/driver_globals.h"
#include "driver/core/entry/driver_entry.h"
#include "driver/platform/io/io_requests.h"
#include "driver/platform/ke/irql.h"
#include "driver/platform/mm/user_mapping.h"
#include "host/device_links.h"
#include "host/device_server.h"
#include "host/machine.h"
#include "lowlatency/asio_driver.h"
#include "os/registry/registry.h"
#include "shared/asio_wire.h"
#include "shared/le.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Nanos = std::int64_t;

[[noreturn]] void Fail(const std::string& why) {
    std::cerr << "asio_bench: " << why << "\n";
    std::abort();
}

void ReportPercentiles(benchmark::State& state, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    state.counters["p50_us"] = at(0.50) / 1e3;
    state.counters["p99_us"] = at(0.99) / 1e3;
    state.counters["max_us"] = samples.back() / 1e3;
}

std::filesystem::path TempDir(const char* name) {
    std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Fail("no temporary folder");
    return pattern;
}

// A thread asleep in poll on an eventfd, woken by a write stamped just before it.
void BM_EventfdWakeup(benchmark::State& state) {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    std::atomic<Nanos> stamp{0};
    std::atomic<Nanos> woke{0};
    std::atomic<bool> stop{false};
    std::thread sleeper([&] {
        pollfd p{fd, POLLIN, 0};
        while (!stop.load()) {
            if (::poll(&p, 1, 100) <= 0) continue;
            const Nanos now = cvasio::MonotonicNanos();
            std::uint64_t value = 0;
            if (::read(fd, &value, sizeof value) != sizeof value) continue;
            woke.store(now - stamp.load());
        }
    });
    std::vector<double> samples;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the sleeper is asleep again
        woke.store(0);
        stamp.store(cvasio::MonotonicNanos());
        const std::uint64_t one = 1;
        if (::write(fd, &one, sizeof one) != sizeof one) std::abort();
        while (woke.load() == 0) std::this_thread::yield();
        samples.push_back(static_cast<double>(woke.load()));
        state.SetIterationTime(static_cast<double>(woke.load()) / 1e9);
    }
    stop.store(true);
    sleeper.join();
    ::close(fd);
    ReportPercentiles(state, samples);
}
BENCHMARK(BM_EventfdWakeup)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// The driver lives once per process: the virtual-time case runs before the real-time machine starts.
void BM_DriverSwitch28Channels(benchmark::State& state);
BENCHMARK(BM_DriverSwitch28Channels)->Unit(benchmark::kMicrosecond);

// One real-time machine with one started board and its devices served in a runtime folder, for the whole run.
class RunningMachine {
public:
    RunningMachine() : dir_(TempDir("corvelmk-asio-bench")) {
        std::string error;
        registry_ = cvreg::Registry::open(dir_ / "registry.db", error, cvreg::Registry::Mode::Scratch);
        if (!registry_) Fail("registry: " + error);
        cvhost::MachineOptions options;
        options.registry = registry_.get();
        options.driverEntry = DriverEntry;
        machine_ = std::make_unique<cvhost::Machine>(options);
        if (machine_->Load() != STATUS_SUCCESS) Fail("the driver did not load");
        const cvhost::PlugResult plugged = machine_->Plug(*cvboard::BoardDescription::Parse("4444:09").description);
        if (!plugged.ok) Fail(plugged.message);
        server_ = cvhost::DeviceServer::Start(dir_, ::getuid(), [](const std::string&) {}, error);
        if (!server_ || !server_->ServeOnly(cvhost::MachineDevices(*machine_), error)) Fail("device server: " + error);
    }
    ~RunningMachine() {
        server_.reset();
        machine_->Stop();
        machine_.reset();
        registry_.reset();
        std::filesystem::remove_all(dir_);
    }
    static RunningMachine& Get() {
        static RunningMachine machine;
        return machine;
    }
    const std::filesystem::path& RuntimeDir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<cvreg::Registry> registry_;
    std::unique_ptr<cvhost::Machine> machine_;
    std::unique_ptr<cvhost::DeviceServer> server_;
};

// From the driver's stamp of a block to the start of the client's callback for it; 64-sample buffers.
void BM_BlockToCallback(benchmark::State& state) {
    RunningMachine& machine = RunningMachine::Get();
    cvasio::AsioError error;
    auto driver = cvasio::AsioDriver::Open(machine.RuntimeDir(), error);
    if (!driver) Fail(error.message);
    const cvasio::PairEntry* in = driver->FindPair(0, "Corvel MK 1-2", true);
    const cvasio::PairEntry* out = driver->FindPair(0, "Corvel MK 1-2", false);
    if (!driver->CreateUnit({in, out}, 64, error) || !driver->CreateBuffers(64, error)) Fail(error.message);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Nanos> latencies;
    if (!driver->Start(
            [&](const cvasio::BufferSwitch& change) {
                const Nanos latency = cvasio::MonotonicNanos() - static_cast<Nanos>(change.timeStamp);
                std::lock_guard lock(mutex);
                latencies.push_back(latency);
                arrived.notify_one();
            },
            error)) {
        Fail(error.message);
    }
    state.SetLabel(driver->ThreadScheduling().granted ? "SCHED_FIFO" : "normal scheduling");
    std::vector<double> samples;
    std::size_t taken = 0;
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(2), [&] { return latencies.size() > taken; })) {
            state.SkipWithError("no buffer switch within two seconds");
            break;
        }
        const Nanos latency = latencies[taken++];
        samples.push_back(static_cast<double>(latency));
        state.SetIterationTime(static_cast<double>(latency) / 1e9);
    }
    const cvasio::SwitchStats stats = driver->Stats();
    state.counters["missed"] = static_cast<double>(stats.missed + stats.late);
    driver->Release();
    ReportPercentiles(state, samples);
}
BENCHMARK(BM_BlockToCallback)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The driver's work per buffer switch for a client of all 28 channels of a card, in virtual time.
void BM_DriverSwitch28Channels(benchmark::State& state) {
    const std::filesystem::path dir = TempDir("corvelmk-asio-switch");
    {
        std::string error;
        auto registry = cvreg::Registry::open(dir / "registry.db", error, cvreg::Registry::Mode::Scratch);
        if (!registry) Fail("registry: " + error);
        cvhost::MachineOptions options;
        options.virtualTime = true;
        options.registry = registry.get();
        options.driverEntry = DriverEntry;
        cvhost::Machine machine(options);
        if (machine.Load() != STATUS_SUCCESS) Fail("the driver did not load");
        if (!machine.Plug(*cvboard::BoardDescription::Parse("4444:09").description).ok) Fail("no board");
        machine.Kernel().advanceBy(100 * cvclock::kMillisecond);

        constexpr ULONG kProcess = 4100;
        PFILE_OBJECT file = nullptr;
        if (cvkernel::OpenFile("\\DosDevices\\corvelmkAsio000", {kProcess, UserMode}, &file) != STATUS_SUCCESS) {
            Fail("the Asio device does not open");
        }
        const auto call = [&](std::uint32_t command, std::vector<UCHAR> input, ULONG outputLength) {
            const cvkernel::RequestResult result = cvkernel::DeviceControl(file, cvwire::AsioCode(command), input, outputLength);
            if (result.status != STATUS_SUCCESS) Fail("command " + std::to_string(command) + " failed");
            return result.output;
        };
        const auto put32 = [](std::vector<UCHAR>& bytes, std::size_t at, std::uint32_t value) {
            if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
            cvwire::StoreU32(std::span<std::uint8_t, 4>(bytes.data() + at, 4), value);
        };
        const auto get64 = [](const std::vector<UCHAR>& bytes, std::size_t at) {
            return cvwire::LoadU64(std::span<const std::uint8_t, 8>(bytes.data() + at, 8));
        };
        const std::vector<UCHAR> opened = call(cvwire::asio::kOpen, {}, 8);
        std::vector<UCHAR> handle(opened.begin(), opened.begin() + 8);
        std::vector<UCHAR> mapInput = handle;
        put32(mapInput, 8, 0);
        const ULONGLONG info = get64(call(cvwire::asio::kMapSharedInfo, mapInput, 8), 0);
        std::vector<UCHAR> header(24);
        MmCopyFromProcess(kProcess, info, header.data(), 24);
        const std::uint32_t entries = cvwire::LoadU32(std::span<const std::uint8_t, 4>(header.data(), 4)) +
                                      cvwire::LoadU32(std::span<const std::uint8_t, 4>(header.data() + 4, 4));
        std::vector<UCHAR> block(24 + 56 * entries);
        MmCopyFromProcess(kProcess, info, block.data(), static_cast<ULONG>(block.size()));
        std::vector<UCHAR> unit = handle;
        unit.resize(40, 0);
        cvwire::StoreU64(std::span<std::uint8_t, 8>(unit.data() + 8, 8), info);
        put32(unit, 20, 15);
        put32(unit, 24, 128);
        put32(unit, 36, entries);
        for (std::uint32_t i = 0; i < entries; ++i) put32(unit, 40 + 4 * i, static_cast<std::uint32_t>(get64(block, 24 + 56 * i + 8)));
        call(cvwire::asio::kCreateUnit, unit, 0);
        std::vector<UCHAR> buffers = handle;
        put32(buffers, 8, 2 * entries);
        put32(buffers, 12, 128);
        call(cvwire::asio::kCreateBuffers, buffers, 24 * 2 * entries);
        call(cvwire::asio::kStart, handle, 0);
        state.counters["channels"] = 2.0 * entries;

        corvelmk::CardContext& card = *corvelmk::g_driver->cardList->context;
        for (auto _ : state) {
            auto read = cvkernel::SubmitRead(file, cvwire::asio::notify::kSize);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            corvelmk::SignalAsioBlock(card);
            KeLowerIrql(old);
            if (!read->done() || read->result().status != STATUS_SUCCESS) {
                state.SkipWithError("the block was not told");
                break;
            }
            benchmark::DoNotOptimize(cvkernel::DeviceControl(file, cvwire::AsioCode(cvwire::asio::kOutputReady), handle, 0));
        }
        call(cvwire::asio::kStop, handle, 0);
        cvkernel::CloseFile(file);
        machine.Stop();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
