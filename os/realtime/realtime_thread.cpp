/*
 * Asks the kernel for SCHED_FIFO scheduling and for locked memory, and turns each answer into an
 * Outcome whose message says what was granted or how to grant it, so callers never fail on a
 * refusal. Both requests first check the CORVELMK_REALTIME switch. The priority is clamped to the
 * policy's range and then to a finite, nonzero RLIMIT_RTPRIO. Memory is locked only when
 * MemoryLockProblem finds no finite memlock limit or finds CAP_IPC_LOCK in /proc/self/status.
 */
#include "os/realtime/realtime_thread.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <linux/capability.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <cstdlib>
#include <cstring>

namespace cvrealtime {
namespace {

constexpr const char* kHowToGrant =
    "grant it with an rtprio entry in /etc/security/limits.d (or `ulimit -r 95` before starting), or run with "
    "CAP_SYS_NICE";

std::string Refused(const char* what, int error) {
    return std::string(what) + " refused (" + std::strerror(error) + "): running at normal priority; " + kHowToGrant;
}

}  // namespace

// Only the exact value "0" turns the requests off; an unset, empty or other value leaves them on.
bool RealtimeDisabled() {
    const char* value = std::getenv("CORVELMK_REALTIME");
    return value != nullptr && std::strcmp(value, "0") == 0;
}

Outcome RequestRealtime(pthread_t thread, int priority) {
    if (RealtimeDisabled()) return {false, "real-time scheduling not asked for (CORVELMK_REALTIME=0)"};
    const int highest = sched_get_priority_max(SCHED_FIFO);
    const int lowest = sched_get_priority_min(SCHED_FIFO);
    if (priority > highest) priority = highest;
    if (priority < lowest) priority = lowest;
    // An unprivileged user may have a lower allowance than asked for; take what is allowed rather than nothing.
    rlimit limit{};
    // A zero allowance is left alone, so a user with CAP_SYS_NICE keeps the asked priority. For
    // example, asking for 80 under an rtprio limit of 50 asks for 50.
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0 &&
        static_cast<rlim_t>(priority) > limit.rlim_cur) {
        priority = static_cast<int>(limit.rlim_cur);
    }
    sched_param param{};
    param.sched_priority = priority;
    // This call returns its error number instead of setting errno, so the number is passed
    // straight to Refused.
    const int error = pthread_setschedparam(thread, SCHED_FIFO, &param);
    if (error != 0) return {false, Refused("real-time scheduling (SCHED_FIFO)", error)};
    return {true, "SCHED_FIFO priority " + std::to_string(priority)};
}

Outcome RequestRealtimeForThisThread(int priority) { return RequestRealtime(pthread_self(), priority); }

bool HoldsIpcLock() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        // The hex mask follows the 7-character "CapEff:" prefix, and strtoull skips the tab before
        // it. No such line gives false.
        const unsigned long long effective = std::strtoull(line.c_str() + 7, nullptr, 16);
        return (effective >> CAP_IPC_LOCK) & 1u;
    }
    return false;
}

std::string MemoryLockProblem(rlim_t memlockLimit, bool holdsIpcLock) {
    if (holdsIpcLock || memlockLimit == RLIM_INFINITY) return "";
    // The limit is shown truncated to KiB: 65536 bytes reads "64 KiB".
    return "memory not locked: the memlock limit is " + std::to_string(memlockLimit / 1024) +
           " KiB, and a process whose every future page is locked would meet it and fail to map its rings; "
           "set memlock unlimited in /etc/security/limits.d or run with CAP_IPC_LOCK";
}

Outcome LockProcessMemory() {
    if (RealtimeDisabled()) return {false, "memory locking not asked for (CORVELMK_REALTIME=0)"};
    rlimit limit{};
    // A failed query counts as a zero limit, so without the capability nothing is locked.
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) limit.rlim_cur = 0;
    if (std::string problem = MemoryLockProblem(limit.rlim_cur, HoldsIpcLock()); !problem.empty()) {
        return {false, problem};
    }
    // Pages are locked as they are first touched, not all at once: a process's reserved but unused address
    // space (a sanitizer's shadow, thread stacks) stays unbacked.
    if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) {
        // errno is saved before the message is built, since building the string may change it.
        const int error = errno;
        return {false, std::string("locking memory refused (") + std::strerror(error) +
                           "): pages may be swapped out; set memlock unlimited or run with CAP_IPC_LOCK"};
    }
    return {true, "memory locked as it is touched"};
}

}  // namespace cvrealtime
