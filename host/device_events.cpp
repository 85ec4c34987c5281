#include "host/device_events.h"

#include "shared/le.h"

#include <algorithm>
#include <cstring>

namespace cvhost {

DeviceReply FileEvents::ReplyFor(std::uint32_t id, const cvkernel::TargetEvent& event, std::uint32_t dropped) {
    const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::size_t>(event.data.size(), kMaxEventDataBytes));
    DeviceReply reply{id, 0, 24u + length, std::vector<std::uint8_t>(24u + length, 0)};
    std::memcpy(reply.output.data(), &event.event, 16);
    cvwire::StoreU32(std::span<std::uint8_t, 4>(reply.output.data() + 16, 4), length);
    cvwire::StoreU32(std::span<std::uint8_t, 4>(reply.output.data() + 20, 4), dropped);
    std::copy_n(event.data.begin(), length, reply.output.begin() + 24);
    return reply;
}

void FileEvents::Wait(std::uint32_t id) {
    std::unique_lock lock(mutex_);
    if (closed_) return;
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
