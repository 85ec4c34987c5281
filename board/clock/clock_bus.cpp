/*
 * Holds the shared TDM signal and the start-ordered list of SyncBus drivers under one mutex. Each
 * change copies the other members' listeners while locked, then calls them after unlocking, so a
 * listener never runs under the bus lock.
 */
#include "board/clock/clock_bus.h"

#include <algorithm>

namespace cvboard {

int ClockBus::Join(Listener listener) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and only grow, so 0 is never issued; callers use 0 to mean "not on a bus".
    const int member = nextMember_++;
    members_[member] = std::move(listener);
    return member;
}

void ClockBus::Leave(int member) {
    // Stopping the member's drive first lets the other members hear that its clock left the
    // SyncBus before the member is erased.
    Drive(member, ClockRate());
    std::lock_guard lock(mutex_);
    members_.erase(member);
}

void ClockBus::SetTdm(const ClockSignal& signal, int member) {
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mutex_);
        // An unchanged signal returns without waking any listener.
        if (tdm_ == signal) return;
        tdm_ = signal;
        listeners = ListenersBut(member);
    }
    Tell(listeners);
}

ClockSignal ClockBus::Tdm() const {
    std::lock_guard lock(mutex_);
    return tdm_;
}

void ClockBus::Drive(int member, const ClockRate& rate) {
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(drivers_.begin(), drivers_.end(),
                                     [member](const auto& driver) { return driver.first == member; });
        // No notification when nothing changes: the same rate again, or a stop from a member that
        // was not driving.
        if (it != drivers_.end() && it->second == rate) return;
        if (it == drivers_.end() && !rate.Running()) return;
        if (!rate.Running()) {
            drivers_.erase(it);
        } else if (it != drivers_.end()) {
            it->second = rate;
        } else {
            drivers_.emplace_back(member, rate);
        }
        listeners = ListenersBut(member);
    }
    Tell(listeners);
}

ClockRate ClockBus::SyncBusFor(int member) const {
    std::lock_guard lock(mutex_);
    // The first driver in start order other than `member`: with masters A then B, A sees B's clock
    // and every other member sees A's.
    for (const auto& [driver, rate] : drivers_) {
        if (driver != member) return rate;
    }
    return {};
}

bool ClockBus::SyncBusCarried() const {
    std::lock_guard lock(mutex_);
    return !drivers_.empty();
}

std::vector<ClockBus::Listener> ClockBus::ListenersBut(int except) const {
    std::vector<Listener> listeners;
    for (const auto& [member, listener] : members_) {
        if (member != except && listener) listeners.push_back(listener);
    }
    return listeners;
}

void ClockBus::Tell(const std::vector<Listener>& listeners) const {
    for (const Listener& listener : listeners) listener();
}

}  // namespace cvboard
