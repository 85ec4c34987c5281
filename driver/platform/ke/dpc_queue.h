// The emulated processor's DPC queue. In virtual time the queue is drained on the thread whose level drops
// below DISPATCH_LEVEL; in real time a DPC thread drains it.
#pragma once

#include "driver/platform/ke/dpc.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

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
    // Real time: the thread that runs DPCs.
    void startThread();
    void stopThread();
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
    void threadLoop(std::stop_token stop);

    Kernel& kernel_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    LIST_ENTRY queue_;
    bool draining_ = false;
    std::jthread thread_;
};

}  // namespace cvkernel
