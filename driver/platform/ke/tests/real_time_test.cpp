#include "driver/platform/ke/kernel.h"
#include "driver/platform/wdm.h"

#include <gtest/gtest.h>

namespace cvkernel {
namespace {

// The same calls on real threads and the real clock: a timer DPC runs on the DPC thread at DISPATCH_LEVEL and
// wakes a system thread, which answers the test thread. The generous timeouts only bound a failure.
struct Relay {
    KTIMER timer;
    KDPC dpc;
    KEVENT fromDpc;
    KEVENT fromThread;
    KIRQL dpcLevel = HIGH_LEVEL;
};

TEST(RealTime, TimerDpcThreadAndTestThreadTalkThroughEvents) {
    auto kernel = Kernel::createReal();
    KernelScope scope(*kernel);
    Relay relay;
    KeInitializeTimer(&relay.timer);
    KeInitializeEvent(&relay.fromDpc, SynchronizationEvent, FALSE);
    KeInitializeEvent(&relay.fromThread, NotificationEvent, FALSE);
    KeInitializeDpc(
        &relay.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* r = static_cast<Relay*>(context);
            r->dpcLevel = KeGetCurrentIrql();
            KeSetEvent(&r->fromDpc, 0, FALSE);
        },
        &relay);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr,
                                   [](PVOID context) {
                                       auto* r = static_cast<Relay*>(context);
                                       LARGE_INTEGER timeout;
                                       timeout.QuadPart = -50'000'000;  // 5 s
                                       if (KeWaitForSingleObject(&r->fromDpc, Executive, KernelMode, FALSE,
                                                                 &timeout) == STATUS_SUCCESS) {
                                           KeSetEvent(&r->fromThread, 0, FALSE);
                                       }
                                   },
                                   &relay),
              STATUS_SUCCESS);
    LARGE_INTEGER due;
    due.QuadPart = -10'000;  // 1 ms
    KeSetTimer(&relay.timer, due, &relay.dpc);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -100'000'000;  // 10 s
    EXPECT_EQ(KeWaitForSingleObject(&relay.fromThread, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(relay.dpcLevel, DISPATCH_LEVEL);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    ZwClose(handle);
}

}  // namespace
}  // namespace cvkernel
