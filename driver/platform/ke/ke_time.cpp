#include "driver/platform/ke/ke_time.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/scheduler.h"
#include "driver/platform/ke/time_base.h"

#include <chrono>
#include <thread>

using cvkernel::Kernel;

namespace {

// Reads the clock; at DISPATCH_LEVEL or above in virtual time the read itself takes a quantum.
cvclock::Nanos PollClock() {
    Kernel& kernel = Kernel::current();
    if (kernel.isVirtual() && kernel.currentThread().irql >= DISPATCH_LEVEL) {
        kernel.advanceBy(cvkernel::kPollQuantum);
    }
    return kernel.now();
}

}  // namespace

ULONG KeQueryTimeIncrement() { return cvkernel::kTimeIncrement; }

void KeQueryTickCount(PLARGE_INTEGER tickCount) { tickCount->QuadPart = PollClock() / cvkernel::kTickLength; }

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(Kernel::current().now() / 100); }

void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
    currentTime->QuadPart = cvkernel::SystemTimeAt(Kernel::current().now());
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency) {
    if (performanceFrequency != nullptr) performanceFrequency->QuadPart = cvkernel::kPerformanceFrequency;
    LARGE_INTEGER counter{};
    // Like the real counter it is one for the whole system: in real time it counts from the system's monotonic
    // clock's zero, so another process can set a time stamp of the driver against its own clock.
    const cvclock::Nanos now = PollClock() + Kernel::current().clock().monotonicOrigin();
    counter.QuadPart = now / (cvclock::kSecond / cvkernel::kPerformanceFrequency);
    return counter;
}

void KeStallExecutionProcessor(ULONG microseconds) {
    Kernel& kernel = Kernel::current();
    const cvclock::Nanos span = static_cast<cvclock::Nanos>(microseconds) * cvclock::kMicrosecond;
    if (kernel.isVirtual()) {
        kernel.advanceBy(span);
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(span);
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution) {
    std::atomic<ULONG>& resolution = Kernel::current().timerResolution();
    if (setResolution) resolution = desiredTime;
    return resolution;
}
