/*
 * Implements the rule checker. RuleName maps each Rule to the identifier printed in reports.
 * RuleChecker guards the mode, the reporting and the draining of captured violations with one
 * mutex, so reports from system threads and the clock thread are handled one at a time. In Abort
 * mode a report never returns; in Capture mode it only appends to the list that take() drains.
 */
#include "driver/platform/ke/rules.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace cvkernel {

const char* RuleName(Rule rule) {
    switch (rule) {
    case Rule::RaiseToLower: return "RaiseToLower";
    case Rule::LowerToHigher: return "LowerToHigher";
    case Rule::WaitAtDispatch: return "WaitAtDispatch";
    case Rule::MutexAtDispatch: return "MutexAtDispatch";
    case Rule::LevelTooHigh: return "LevelTooHigh";
    case Rule::LevelTooLow: return "LevelTooLow";
    case Rule::PageableAtDispatch: return "PageableAtDispatch";
    case Rule::SpinLockNotHeld: return "SpinLockNotHeld";
    case Rule::SpinLockDeadlock: return "SpinLockDeadlock";
    case Rule::MutexNotOwned: return "MutexNotOwned";
    case Rule::MutexHeldAtExit: return "MutexHeldAtExit";
    case Rule::PoolDoubleFree: return "PoolDoubleFree";
    case Rule::PoolForeignPointer: return "PoolForeignPointer";
    case Rule::PoolTagMismatch: return "PoolTagMismatch";
    case Rule::PoolBadTag: return "PoolBadTag";
    case Rule::FreeActiveObject: return "FreeActiveObject";
    case Rule::UninitializedObject: return "UninitializedObject";
    case Rule::RoutineChangedIrql: return "RoutineChangedIrql";
    case Rule::Deadlock: return "Deadlock";
    case Rule::InterruptStorm: return "InterruptStorm";
    case Rule::BadHandle: return "BadHandle";
    case Rule::BadParameter: return "BadParameter";
    case Rule::ForeignThread: return "ForeignThread";
    case Rule::NotSystemThread: return "NotSystemThread";
    case Rule::BadRegisterAddress: return "BadRegisterAddress";
    case Rule::UnknownMapping: return "UnknownMapping";
    case Rule::RequestMisuse: return "RequestMisuse";
    case Rule::DeviceObjectMisuse: return "DeviceObjectMisuse";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to Rule.
    return "UnknownRule";
}

void RuleChecker::setMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

RuleChecker::Mode RuleChecker::mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

void RuleChecker::report(Rule rule, std::string detail) {
    std::lock_guard lock(mutex_);
    // In capture mode the report returns to the caller, which then skips its work; the detail
    // string is moved into the list, not copied.
    if (mode_ == Mode::Capture) {
        captured_.push_back({rule, std::move(detail)});
        return;
    }
    // The message is flushed explicitly because std::abort need not flush stdio buffers, and the
    // process ends without unwinding.
    std::fprintf(stderr, "corvelmk kernel: rule broken [%s]: %s\n", RuleName(rule), detail.c_str());
    std::fflush(stderr);
    std::abort();
}

std::vector<Violation> RuleChecker::take() {
    std::lock_guard lock(mutex_);
    // The list is swapped for an empty one under the lock, so a violation reported at the same
    // moment lands either in this result or in the next take, never in both and never lost.
    return std::exchange(captured_, {});
}

std::vector<Rule> RuleChecker::takeRules() {
    std::vector<Rule> rules;
    // Drains the captured list exactly as take() does, dropping the detail strings.
    for (const auto& violation : take()) rules.push_back(violation.rule);
    return rules;
}

}  // namespace cvkernel
