// An interrupt line of the emulated machine. A host wires a board's interrupt output to SetLineLevel; the
// drivers' interrupt objects connect to the line by vector.
//
// Level-triggered service: while the line is asserted the connected service routines run (in connection
// order, until one claims the interrupt). A run in which no routine claims it is counted as unclaimed and
// service stops until the line is asserted again. A claimed run after which the line is still asserted runs
// again; after the storm limit of such runs in a row the kernel reports an interrupt storm and leaves the line
// alone until it is deasserted.
#pragma once

#include "driver/platform/ke/interrupt.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "os/realtime/inheriting_mutex.h"
#include <vector>

namespace cvkernel {
class InterruptLine;
}

struct KINTERRUPT {
    PKSERVICE_ROUTINE ServiceRoutine;
    PVOID ServiceContext;
    KSPIN_LOCK OwnLock;
    PKSPIN_LOCK SpinLock;
    ULONG Vector;
    KIRQL Irql;
    KIRQL SynchronizeIrql;
    BOOLEAN Shared;
    cvkernel::InterruptLine* Line;
};

namespace cvkernel {

class Kernel;

class InterruptLine {
public:
    struct Counters {
        std::uint64_t serviced = 0;   // runs that a routine claimed
        std::uint64_t unclaimed = 0;  // runs that no routine claimed (spurious)
        std::uint64_t deferred = 0;   // assertions that had to wait for the level to drop
        std::uint64_t storms = 0;
    };

    InterruptLine(Kernel& kernel, ULONG vector) : kernel_(kernel), vector_(vector) {}
    // Interrupt objects still connected are freed (a driver that forgot to disconnect is named on stderr).
    ~InterruptLine();
    InterruptLine(const InterruptLine&) = delete;
    InterruptLine& operator=(const InterruptLine&) = delete;

    // The board side: the line follows the board's interrupt output.
    void SetLineLevel(bool asserted);
    bool asserted() const;
    Counters counters() const;
    ULONG vector() const { return vector_; }

    // The kernel side.
    NTSTATUS connect(KINTERRUPT* interrupt);
    // Returns once no service routine of the object runs any more.
    void disconnect(KINTERRUPT* interrupt);
    // Runs the line if an assertion waits and the line's level is above `level`.
    void servicePending(KIRQL level);
    bool contextInRange(const void* begin, std::size_t size);

private:
    void service();

    Kernel& kernel_;
    const ULONG vector_;
    mutable cvrealtime::InheritingMutex mutex_;
    // Routines sharing the line; the service copies them onto its stack, so an interrupt asks the heap for
    // nothing.
    static constexpr std::size_t kMaxShared = 16;
    std::vector<KINTERRUPT*> connected_;
    bool asserted_ = false;
    bool servicing_ = false;
    bool stormed_ = false;
    std::atomic<bool> pending_{false};
    Counters counters_;
};

}  // namespace cvkernel
