// A fresh kernel on its own virtual clock, installed as current for the object's lifetime: what every test of
// kernel code starts from.
#pragma once

#include "driver/platform/ke/kernel.h"

#include <memory>

namespace cvkernel::testing {

class VirtualKernel {
public:
    explicit VirtualKernel(KernelOptions options = {})
        : kernel_(Kernel::createVirtual(options)), scope_(std::make_unique<KernelScope>(*kernel_)) {}
    ~VirtualKernel() { scope_.reset(); }

    Kernel& operator*() { return *kernel_; }
    Kernel* operator->() { return kernel_.get(); }
    cvclock::Nanos now() const { return kernel_->now(); }
    // Broken rules are recorded instead of aborting the test program.
    void captureRules() { kernel_->rules().setMode(RuleChecker::Mode::Capture); }

private:
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<KernelScope> scope_;
};

// Relative kernel time (negative 100 ns units) for a number of milliseconds.
inline LARGE_INTEGER RelativeMs(LONGLONG ms) {
    LARGE_INTEGER value{};
    value.QuadPart = -ms * 10'000;
    return value;
}

}  // namespace cvkernel::testing
