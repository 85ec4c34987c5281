#include "driver/platform/ke/spin_lock_core.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/scheduler.h"

#include <chrono>
#include <atomic>
#include <string>
#include <thread>

namespace cvkernel {

bool TakeSpinLock(Kernel& kernel, PKSPIN_LOCK lock, ThreadState& holder, const char* call) {
    std::atomic_ref<KSPIN_LOCK> word(*lock);
    const auto me = reinterpret_cast<KSPIN_LOCK>(&holder);
    // A holder is an ordinary thread the system may have set aside; a real-time thread that only yielded
    // would keep it from running on this processor, so a long wait sleeps a little between tries.
    constexpr int kYieldsBeforeSleeping = 64;
    int tries = 0;
    for (;;) {
        KSPIN_LOCK expected = 0;
        if (word.compare_exchange_weak(expected, me, std::memory_order_acquire)) return true;
        if (expected == 0) continue;
        if (kernel.isVirtual() || expected == me) {
            kernel.rules().report(Rule::SpinLockDeadlock,
                                  std::string(call) + " on a spin lock that is already held " +
                                      (expected == me ? "by the caller" : "on the one processor"));
            return false;
        }
        if (++tries < kYieldsBeforeSleeping) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
}

bool GiveSpinLock(Kernel& kernel, PKSPIN_LOCK lock, ThreadState& holder, const char* call) {
    std::atomic_ref<KSPIN_LOCK> word(*lock);
    KSPIN_LOCK expected = reinterpret_cast<KSPIN_LOCK>(&holder);
    if (word.compare_exchange_strong(expected, 0, std::memory_order_release)) return true;
    kernel.rules().report(Rule::SpinLockNotHeld, std::string(call) + " on a spin lock the caller does not hold");
    return false;
}

}  // namespace cvkernel
