// The low-latency client: an application's way to the machine's Asio device over the device transport, as any
// other process reaches it. One client per process at a time (the driver allows one per process and file).
//
//   auto driver = AsioDriver::Open(runtimeDir, error);        // the device, a client record, the pair list
//   driver->CreateUnit({in, out}, 128, error);                 // the unit with the chosen pairs attached
//   driver->Describe(error);                                   // channels, sizes, latencies, clocks, map, rate
//   driver->CreateBuffers(128, error);                         // each channel's two halves, mapped here
//   driver->Start(callback, error);                            // the switch thread: callback once per block
//   driver->Stop(error); driver->Release();                    // or just destroy it
//
// The callback runs on the library's switch thread, which waits on the driver's pending reads and asks for
// SCHED_FIFO (falling back to normal scheduling with one message). It gets the half of every channel it is to
// process; when it returns the library tells the driver the output is ready. Every failure comes back as the
// protocol's result code with a readable message.
#pragma once

#include "lowlatency/asio_link.h"
#include "lowlatency/asio_records.h"
#include "lowlatency/asio_results.h"
#include "os/realtime/realtime_thread.h"
#include "lowlatency/switch_stats.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace cvasio {

// The device every card of the machine is reached through, as the driver names it.
inline constexpr const char* kAsioDevicePath = "\\DosDevices\\corvelmkAsio000";

// One channel's double buffer in the cards' DMA ring: 32-bit little-endian samples (the ring's own format).
struct ChannelBuffer {
    bool isInput = false;
    std::int32_t channel = 0;  // among the unit's channels of its direction
    std::string name;          // the pair's name and the side: "Corvel MK 1-2 L"
    std::int32_t* half[2] = {nullptr, nullptr};
};

struct BufferSwitch {
    std::uint32_t index = 0;  // the half to process
    std::uint64_t samplePosition = 0;
    std::uint32_t frames = 0;
    std::uint32_t sampleRate = 0;
    bool rateChanged = false;
    std::uint64_t timeStamp = 0;  // the driver's stamp of the block (ns; the system's monotonic clock in real time)
    std::span<const ChannelBuffer> inputs;
    std::span<const ChannelBuffer> outputs;
};
using SwitchCallback = std::function<void(const BufferSwitch&)>;

struct ChannelDetail {
    std::int32_t channel = 0;
    bool isInput = false;
    bool active = false;
    std::uint32_t sampleType = 0;
    std::string name;
};

struct Description {
    DriverName driverName;
    std::int32_t inputChannels = 0, outputChannels = 0;
    std::int32_t minimumSize = 0, maximumSize = 0, preferredSize = 0, granularity = 0;
    std::int32_t inputLatency = 0, outputLatency = 0;
    std::uint32_t sampleRate = 0;
    std::vector<ClockSource> clocks;      // empty before a unit exists
    std::vector<std::uint32_t> channelMap;
    std::vector<std::uint32_t> blockSizes;
    std::vector<ChannelDetail> channels;  // every channel of the unit, inputs first
};

class AsioDriver {
public:
    static std::unique_ptr<AsioDriver> Open(const std::filesystem::path& runtimeDir, AsioError& error);
    // The same over another link (a test's link into a machine of its own process).
    static std::unique_ptr<AsioDriver> Open(std::unique_ptr<AsioLink> link, AsioError& error);
    ~AsioDriver();
    AsioDriver(const AsioDriver&) = delete;
    AsioDriver& operator=(const AsioDriver&) = delete;

    // Every pair of every card, from the driver's shared info block.
    const InfoBlock& Pairs() const { return pairs_; }
    // The pair named `name` on card `card` in that direction, or null.
    const PairEntry* FindPair(std::uint32_t card, const std::string& name, bool input) const;

    // Builds the unit over every card with `pairs` attached (none: only the unit, for its clock list), asking
    // for `bufferSize` samples (the driver takes its preferred size when that one does not fit).
    bool CreateUnit(const std::vector<const PairEntry*>& pairs, std::uint32_t bufferSize, AsioError& error);
    std::optional<Description> Describe(AsioError& error);
    std::optional<bool> CanSampleRate(std::uint32_t rate, AsioError& error);
    bool SetSampleRate(std::uint32_t rate, AsioError& error);
    bool SetClockSource(std::uint32_t index, AsioError& error);

    // Buffers of `size` samples for every channel of the attached pairs.
    bool CreateBuffers(std::uint32_t size, AsioError& error);
    const std::vector<ChannelBuffer>& Inputs() const { return inputs_; }
    const std::vector<ChannelBuffer>& Outputs() const { return outputs_; }
    std::uint32_t BufferSize() const { return bufferSize_; }

    // Starts the switch thread and the unit; the callback runs once per buffer switch until Stop. With
    // `ownThread` false no thread is started: the application calls Pump from its own loop instead (a link
    // without a wait handle only works that way).
    bool Start(SwitchCallback callback, AsioError& error, bool ownThread = true);
    // The switches whose notifications have arrived, each handled as the thread would (callback, output ready);
    // how many. Never waits for the driver.
    std::size_t Pump();
    bool Stop(AsioError& error);
    // Stops, disposes of the buffers, releases the unit and closes the client; nothing of it is left in the
    // driver. Safe to call twice.
    void Release();

    SwitchStats Stats() const;
    const cvrealtime::Outcome& ThreadScheduling() const { return scheduling_; }
    // Why the switch thread ended on its own (the device went away, a broken notification); empty otherwise.
    std::string ThreadError() const;
    bool Running() const { return running_.load(); }

private:
    explicit AsioDriver(std::unique_ptr<AsioLink> link) : link_(std::move(link)) {}
    struct Mapped {
        std::uint64_t own = 0, token = 0;
        std::size_t length = 0;
    };

    // One command: its input after the handle, an output buffer of `outputLength` bytes. The output bytes the
    // driver returned, or nullopt with `error` filled.
    std::optional<std::vector<std::uint8_t>> Command(std::uint32_t command, std::span<const std::uint8_t> parameters,
                                                     std::uint32_t outputLength, AsioError& error,
                                                     std::span<const std::uint8_t> directOutput = {});
    std::optional<std::vector<std::uint8_t>> CommandLocked(std::uint32_t command, std::vector<std::uint8_t> input,
                                                           std::uint32_t outputLength, AsioError& error,
                                                           std::span<const std::uint8_t> directOutput);
    // This process's view of `bytes` bytes at the driver's address `address`: mapped on first use.
    std::uint8_t* Resolve(std::uint64_t address, std::uint64_t bytes, AsioError& error);
    bool LoadPairs(AsioError& error);
    bool SubmitReadLocked(AsioError& error);
    void RunSwitches();
    // One completed read: the callback, the read replaced, output ready, the count. False after noting why the
    // switches end.
    bool HandleRead(const LinkReply& reply);
    void Fail(const std::string& why);
    void StopThread();
    void ReleaseMappings();

    std::unique_ptr<AsioLink> link_;
    SwitchCallback callback_;
    std::mutex io_;  // one request on the connection at a time
    std::uint64_t handle_ = 0;
    bool open_ = false;
    bool unit_ = false;
    std::uint64_t infoToken_ = 0;
    InfoBlock pairs_;
    std::vector<const PairEntry*> attached_;
    std::vector<Mapped> mapped_;
    std::vector<ChannelBuffer> inputs_, outputs_;
    std::uint32_t bufferSize_ = 0;
    std::vector<std::uint32_t> reads_;  // pending reads, oldest first

    std::thread thread_;
    int wake_ = -1;  // eventfd that ends the switch thread's wait
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
    cvrealtime::Outcome scheduling_;
    mutable std::mutex stats_;
    SwitchCounter counter_;
    std::string threadError_;
};

}  // namespace cvasio
