// The emulated processor's DPC queue. In virtual time the queue is drained on the thread whose level drops
// below DISPATCH_LEVEL. In real time it is drained on the clock's dispatch thread, which also fires the boards'
// events (and so their interrupts) and the timers: one thread for interrupts, timers and DPCs, as one processor
// would run them, and no thread hand-over between a timer or an interrupt and its DPC.
#pragma once

#include "driver/platform/ke/dpc.h"

#include <cstddef>
#include <mutex>

#include "os/realtime/inheriting_mutex.h"

namespace cvkernel {

class Kernel;

class DpcQueue {
public:
    explicit DpcQueue(Kernel& kernel);
    ~DpcQueue();
    DpcQueue(const DpcQueue&) = delete;
    DpcQueue& operator=(const DpcQueue&) = delete;

    bool insert(KDPC* dpc, PVOID argument1, PVOID argument2);
    bool remove(KDPC* dpc);
    bool empty();
    // Virtual time: runs every queued DPC (also those queued meanwhile) at DISPATCH_LEVEL on the calling
    // thread, which must be below DISPATCH_LEVEL. Does nothing while a drain is under way.
    void drain();
    // Real time: from now on a DPC queued from any thread asks the clock for a drain on its dispatch thread.
    void drainOnClock();
    // Real time: no drain runs once this has returned (the kernel is going away).
    void stopClockDrains();
    // Takes every queued DPC whose object lies in [begin, begin + size) out of the queue; returns how many.
    std::size_t removeInRange(const void* begin, std::size_t size);

private:
    // A DPC taken from the queue, with what it was queued with.
    struct Taken {
        KDPC* dpc;
        PKDEFERRED_ROUTINE routine;
        PVOID context;
        PVOID argument1;
        PVOID argument2;
    };
    // Pops the first queued DPC; false when the queue is empty.
    bool popLocked(Taken& out);
    void runAtDispatch(const Taken& taken);
    // The clock event of a drain asked for by insert().
    void clockDrain();

    Kernel& kernel_;
    cvrealtime::InheritingMutex mutex_;
    LIST_ENTRY queue_;
    bool draining_ = false;
    bool onClock_ = false;
    bool drainAsked_ = false;  // a clock drain event is pending
    // Held by a running clock drain; stopClockDrains() takes it to wait for one under way.
    std::mutex clockDrainRun_;
};

}  // namespace cvkernel
