// The events of one device file for the machine's event wait (kWireEventWait, device_wire.h): events reported
// on the file's device queue here, and each wait takes the oldest or stays pending until one comes.
#pragma once

#include "driver/platform/io/target_events.h"
#include "host/device_wire.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace cvhost {

class FileEvents {
public:
    using Send = std::function<void(const DeviceReply&)>;
    explicit FileEvents(Send send) : send_(std::move(send)) {}

    // A wait with request id `id`: answered now with the oldest event, or later by Deliver. kStatusWaitPending
    // when a wait is pending already.
    void Wait(std::uint32_t id);
    // An event reported on the file's device (from the reporting driver's thread).
    void Deliver(const cvkernel::TargetEvent& event);
    // The file is closing: nothing more is sent.
    void Close();

    static DeviceReply ReplyFor(std::uint32_t id, const cvkernel::TargetEvent& event, std::uint32_t dropped);

private:
    std::mutex mutex_;
    std::deque<cvkernel::TargetEvent> queue_;
    std::uint32_t dropped_ = 0;  // events dropped from a full queue since the last reply
    std::optional<std::uint32_t> waiting_;
    bool closed_ = false;
    Send send_;
};

}  // namespace cvhost
