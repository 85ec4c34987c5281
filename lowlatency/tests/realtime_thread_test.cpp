// The switch thread's scheduling: where the system refuses SCHED_FIFO (no real-time limit, no capability to
// override it) the thread keeps normal scheduling and one message says so.
#include "lowlatency/realtime_thread.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace cvasio {
namespace {

// Drops CAP_SYS_NICE, with which root may ignore the limit; false when the kernel refuses.
bool DropNiceCapability() {
    // Version 3 with pid 0 addresses the calling thread and uses two data words, hence the array
    // of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // The capability's number picks the 32-bit word (number / 32) and its bit (number % 32).
    // Clearing it from `permitted` as well keeps it from being raised again.
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(RealtimeThread, RefusedRealtimeFallsBackWithOneMessage) {
    // The limit and the capability are changed only in a forked child, so the test process and
    // later tests keep theirs. The child reports through its exit code, which the message at the
    // end decodes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A soft and hard limit of 0 allows no real-time priority at all once CAP_SYS_NICE is
        // gone.
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_RTPRIO, &none) != 0 || !DropNiceCapability()) ::_exit(10);
        std::promise<void> done;
        // The worker blocks on the future so that it still exists while its scheduling is
        // requested and read back; set_value lets it return before the join.
        std::thread worker([finished = done.get_future()]() mutable { finished.wait(); });
        const Scheduling scheduling = RequestRealtime(worker.native_handle());
        int policy = -1;
        sched_param param{};
        // Whether the read-back worked is kept and checked only after the worker is joined, so the
        // child never exits with the thread still running.
        const bool asked = ::pthread_getschedparam(worker.native_handle(), &policy, &param) == 0;
        done.set_value();
        worker.join();
        if (scheduling.realtime) ::_exit(11);
        if (scheduling.message.find("refused") == std::string::npos ||
            scheduling.message.find("normal scheduling") == std::string::npos) {
            ::_exit(12);
        }
        if (!asked || policy != SCHED_OTHER) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set, 11: granted anyway, 12: no clear message, 13: not normal";
}

TEST(RealtimeThread, GrantedOrNotTheOutcomeSaysWhich) {
    std::promise<void> done;
    std::thread worker([finished = done.get_future()]() mutable { finished.wait(); });
    const Scheduling scheduling = RequestRealtime(worker.native_handle());
    int policy = -1;
    sched_param param{};
    const int asked = ::pthread_getschedparam(worker.native_handle(), &policy, &param);
    done.set_value();
    worker.join();
    ASSERT_EQ(asked, 0);
    // Either outcome passes: an empty message goes exactly with a granted request, so the test
    // holds with or without privileges.
    EXPECT_EQ(scheduling.realtime, scheduling.message.empty());
    EXPECT_EQ(policy == SCHED_FIFO, scheduling.realtime);
}

}  // namespace
}  // namespace cvasio
