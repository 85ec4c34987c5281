/*
 * Implements level queries and changes on the calling thread's ThreadState in the current kernel.
 * Raising only records the new level. Lowering also calls Kernel::levelLowered, so waiting
 * interrupts and DPCs can run. A request in the wrong direction is reported and leaves the level
 * unchanged.
 */
#include "driver/platform/ke/irql.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/scheduler.h"

#include <string>

using cvkernel::Kernel;
using cvkernel::Rule;

KIRQL KeGetCurrentIrql() { return Kernel::current().currentThread().irql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    Kernel& kernel = Kernel::current();
    cvkernel::ThreadState& self = kernel.currentThread();
    *oldIrql = self.irql;
    if (newIrql < self.irql) {
        kernel.rules().report(Rule::RaiseToLower, "KeRaiseIrql to level " + std::to_string(newIrql) +
                                                      " from level " + std::to_string(self.irql));
        return;
    }
    self.irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    // From above DISPATCH_LEVEL the raise is refused and reported, and the current level is
    // returned.
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeLowerIrql(KIRQL newIrql) {
    Kernel& kernel = Kernel::current();
    cvkernel::ThreadState& self = kernel.currentThread();
    if (newIrql > self.irql) {
        kernel.rules().report(Rule::LowerToHigher, "KeLowerIrql to level " + std::to_string(newIrql) +
                                                       " from level " + std::to_string(self.irql));
        return;
    }
    self.irql = newIrql;
    // Called even when newIrql equals the current level.
    kernel.levelLowered(newIrql);
}
