#include "os/clock/event_queue.h"

namespace cvclock {

EventId EventQueue::push(Nanos at, std::function<void()> fn) {
    const EventId id = nextId_++;
    byOrder_.emplace(std::make_pair(at, id), std::move(fn));
    dueOf_.emplace(id, at);
    return id;
}

bool EventQueue::erase(EventId id) {
    const auto it = dueOf_.find(id);
    if (it == dueOf_.end()) return false;
    byOrder_.erase({it->second, id});
    dueOf_.erase(it);
    return true;
}

std::optional<Nanos> EventQueue::nextDue() const {
    if (byOrder_.empty()) return std::nullopt;
    return byOrder_.begin()->first.first;
}

std::optional<std::pair<Nanos, std::function<void()>>> EventQueue::popDue(Nanos until) {
    if (byOrder_.empty() || byOrder_.begin()->first.first > until) return std::nullopt;
    auto node = byOrder_.extract(byOrder_.begin());
    dueOf_.erase(node.key().second);
    return std::make_pair(node.key().first, std::move(node.mapped()));
}

}  // namespace cvclock
