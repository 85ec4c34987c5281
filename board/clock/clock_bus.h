// The clock lines that the boards of one machine share: the TDM bus and the SyncBus. A board joins when it is
// built and leaves when it goes; a board alone (a test's) has a bus of its own.
//
// SyncBus: a board whose bus flag says it is the master (register 0xC4 bit 2) drives its running sample clock
// onto the bus; every other board's SyncBus input (frequency counter input 1, selection 3 with bit 4) carries
// that clock. With more than one master the bus carries the clock of the one that began driving first.
//
// Threads: every call may come from any thread; the bus has a lock of its own, taken after a board's lock and
// never held while a listener runs. A listener is told that what the bus carries has changed; it must not call
// into its board (whose lock the caller may hold) but only schedule the board's look at the bus.
#pragma once

#include "board/clock/clock_rate.h"
#include "board/clock/clock_signal.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace cvboard {

class ClockBus {
public:
    using Listener = std::function<void()>;

    // A new member; `listener` hears of every change that another member makes.
    int Join(Listener listener);
    // The member's clock leaves the SyncBus with it; nothing for a member that is not there.
    void Leave(int member);

    // The TDM bus.
    void SetTdm(const ClockSignal& signal, int member);
    ClockSignal Tdm() const;

    // The member drives `rate` onto the SyncBus, or stops driving (a stopped rate).
    void Drive(int member, const ClockRate& rate);
    // What the SyncBus carries for `member`: the first other member's clock; a stopped rate when none drives.
    ClockRate SyncBusFor(int member) const;
    // Some member (`member` itself included) drives a clock.
    bool SyncBusCarried() const;

private:
    // Tells every member but `except`; called without the lock.
    void Tell(const std::vector<Listener>& listeners) const;
    std::vector<Listener> ListenersBut(int except) const;

    mutable std::mutex mutex_;
    int nextMember_ = 1;
    std::map<int, Listener> members_;
    ClockSignal tdm_;
    // Drivers in the order they began driving.
    std::vector<std::pair<int, ClockRate>> drivers_;
};

}  // namespace cvboard
