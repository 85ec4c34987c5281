/*
 * Holds one device file's events: Deliver, on the reporting driver's thread, either answers the
 * single pending Wait or queues the event, and Wait takes the oldest queued event or parks its id.
 * Both share mutex_, but call send_ only after unlocking. After Close, neither sends anything.
 */
#include "host/device_events.h"

#include <cstring>

namespace cvhost {

DeviceReply FileEvents::ReplyFor(std::uint32_t id, const cvkernel::TargetEvent& event, std::uint32_t dropped) {
    WaitedEvent waited;
    std::memcpy(waited.guid.data(), &event.event, waited.guid.size());
    waited.dropped = dropped;
    waited.data = event.data;
    std::vector<std::uint8_t> output = EncodeWaitedEvent(waited);
    const std::uint64_t bytes = output.size();
    return {id, 0, bytes, std::move(output)};
}

void FileEvents::Wait(std::uint32_t id) {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    // Only one wait may be pending per file; a second is refused at once while the first keeps
    // waiting.
    if (waiting_) {
        lock.unlock();
        send_({id, kStatusWaitPending, 0, {}});
        return;
    }
    if (queue_.empty()) {
        waiting_ = id;
        return;
    }
    const DeviceReply reply = ReplyFor(id, queue_.front(), dropped_);
    queue_.pop_front();
    dropped_ = 0;
    lock.unlock();
    send_(reply);
}

void FileEvents::Deliver(const cvkernel::TargetEvent& event) {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    if (waiting_) {
        const DeviceReply reply = ReplyFor(*waiting_, event, dropped_);
        waiting_.reset();
        dropped_ = 0;
        lock.unlock();
        send_(reply);
        return;
    }
    // With the queue full, the oldest event is dropped and counted; the next reply carries that
    // count and resets it to zero.
    if (queue_.size() >= kMaxQueuedEvents) {
        queue_.pop_front();
        ++dropped_;
    }
    queue_.push_back(event);
}

void FileEvents::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    waiting_.reset();
}

}  // namespace cvhost
