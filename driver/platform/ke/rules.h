// The rule checker: every misuse of the kernel interface that a real kernel would punish with a crash (or a
// silent hang) is reported here by name. By default a report prints the rule and what broke it and aborts the
// process, so any test that lets driver code break a rule fails loudly. A test that wants to prove a misuse is
// detected switches the checker to capture mode and inspects the reports; the offending call then returns
// without doing its work (with an error status where it has one).
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace cvkernel {

enum class Rule {
    RaiseToLower,          // KeRaiseIrql to a level below the current one
    LowerToHigher,         // KeLowerIrql (or a spin lock release) to a level above the current one
    WaitAtDispatch,        // a wait or delay with a non-zero timeout at DISPATCH_LEVEL or above
    MutexAtDispatch,       // acquiring a kernel mutex at DISPATCH_LEVEL or above
    LevelTooHigh,          // a call made above the highest level it allows
    LevelTooLow,           // a call that needs DISPATCH_LEVEL made below it (the *AtDpcLevel calls)
    PageableAtDispatch,    // passive-only work (registry, thread creation, interrupt connection) at a raised level
    SpinLockNotHeld,       // releasing a spin lock the caller does not hold
    SpinLockDeadlock,      // acquiring a spin lock the one emulated processor already holds
    MutexNotOwned,         // releasing a mutex the calling thread does not own
    MutexHeldAtExit,       // a system thread ending while it owns a mutex
    PoolDoubleFree,        // freeing a block that was already freed
    PoolForeignPointer,    // freeing a pointer the pool never handed out
    PoolTagMismatch,       // ExFreePoolWithTag with another tag than the allocation's
    PoolBadTag,            // allocating with tag 0
    FreeActiveObject,      // freeing pool memory that holds a queued DPC or an armed timer
    UninitializedObject,   // waiting on or signalling an object no KeInitializeXxx call prepared
    RoutineChangedIrql,    // a DPC, interrupt or synchronised routine returned at another level
    Deadlock,              // a wait that nothing can ever satisfy
    InterruptStorm,        // a level-triggered line that stays asserted although its routine claims it
    BadHandle,             // closing a handle that is not open
    BadParameter,          // an argument the call cannot accept (wait object count, bad pool type, ...)
    ForeignThread,         // a thread unknown to a virtual-time kernel calls into it
    NotSystemThread,       // PsTerminateSystemThread outside a system thread
    BadRegisterAddress,    // a register access outside every mapped device memory window
    UnknownMapping,        // unmapping or freeing a window, adapter or common buffer that was not handed out so
    RequestMisuse,         // completing a request twice or with STATUS_PENDING, running out of stack locations
    DeviceObjectMisuse,    // deleting a device twice or while attached, dropping a reference not held
};

const char* RuleName(Rule rule);

struct Violation {
    Rule rule;
    std::string detail;
};

class RuleChecker {
public:
    enum class Mode { Abort, Capture };

    void setMode(Mode mode);
    Mode mode() const;

    // Aborts with a message naming the rule (Abort mode) or records the violation (Capture mode).
    void report(Rule rule, std::string detail);

    // Captured violations in the order they happened; the list is emptied.
    std::vector<Violation> take();
    // Only the rules of take(), for compact assertions.
    std::vector<Rule> takeRules();

private:
    mutable std::mutex mutex_;
    Mode mode_ = Mode::Abort;
    std::vector<Violation> captured_;
};

}  // namespace cvkernel
