// A real-time request as the user may or may not have it: granted where the user holds the privilege, refused
// with one clear message where not, and the thread left as it was.
#include "os/realtime/realtime_thread.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>
#include <cstring>
#include <string>
#include <thread>

namespace cvrealtime {
namespace {

int PolicyOf(pthread_t thread) {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(thread, &policy, &param);
    return policy;
}

// Runs `body` in a child process (so the test's own process keeps its scheduling and memory), optionally as a
// user without privileges and under `limits`; what the body returns, or "child failed N" when it could not run.
std::string InChild(bool dropPrivilege, const std::vector<std::pair<int, rlim_t>>& limits,
                    const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        close(fds[0]);
        if (dropPrivilege && geteuid() == 0 &&
            (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
            _exit(3);
        }
        for (const auto& [resource, value] : limits) {
            const rlimit limit{value, value};
            if (setrlimit(resource, &limit) != 0) _exit(4);
        }
        unsetenv("CORVELMK_REALTIME");
        const std::string line = body();
        if (write(fds[1], line.data(), line.size()) < 0) _exit(5);
        _exit(0);
    }
    close(fds[1]);
    std::string line;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed " + std::to_string(status);
    return line;
}

TEST(RealtimeThread, RefusedWithoutThePrivilegeLeavesTheThreadAtNormalPriority) {
    // A user without CAP_SYS_NICE and with no real-time allowance.
    const std::string line = InChild(true, {{RLIMIT_RTPRIO, 0}}, [] {
        const Outcome outcome = RequestRealtimeForThisThread(kClientPriority);
        return std::string(outcome.granted ? "1" : "0") + std::to_string(PolicyOf(pthread_self())) + outcome.message;
    });
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line[0], '0') << line;
    EXPECT_EQ(line[1] - '0', SCHED_OTHER) << line;
    EXPECT_NE(line.find("real-time scheduling (SCHED_FIFO) refused"), std::string::npos) << line;
    EXPECT_NE(line.find("running at normal priority"), std::string::npos) << line;
    EXPECT_NE(line.find("rtprio"), std::string::npos) << "the message says how to grant it: " << line;
}

TEST(LockedMemory, OnlyUnderAnUnlimitedAllowanceOrTheCapability) {
    EXPECT_EQ(MemoryLockProblem(RLIM_INFINITY, false), "");
    EXPECT_EQ(MemoryLockProblem(64 * 1024, true), "");
    const std::string finite = MemoryLockProblem(8 * 1024 * 1024, false);
    EXPECT_NE(finite.find("memory not locked: the memlock limit is 8192 KiB"), std::string::npos) << finite;
    EXPECT_NE(finite.find("memlock unlimited"), std::string::npos) << "says how to grant it: " << finite;
}

// What LockProcessMemory says in a child, and the kernel's count of locked memory after it.
std::string LockInChild(bool dropPrivilege) {
    std::vector<std::pair<int, rlim_t>> limits;
    if (dropPrivilege) limits.emplace_back(RLIMIT_MEMLOCK, 64 * 1024);
    return InChild(dropPrivilege, limits, [] {
        const Outcome outcome = LockProcessMemory();
        // A fresh mapping, touched: its pages are faulted in after the lock, and counted locked if it holds.
        void* fresh = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fresh != MAP_FAILED) std::memset(fresh, 1, 1 << 20);
        std::string locked = "VmLck: ?";
        if (FILE* status = std::fopen("/proc/self/status", "r")) {
            char text[256];
            while (std::fgets(text, sizeof text, status) != nullptr) {
                if (std::strncmp(text, "VmLck:", 6) == 0) locked = text;
            }
            std::fclose(status);
        }
        return std::string(outcome.granted ? "1 " : "0 ") + outcome.message + "\n" + locked;
    });
}

TEST(LockedMemory, RefusedUnderAFiniteLimitLocksNothingAndGrantedLocksWhatIsTouched) {
    const std::string refused = LockInChild(true);
    EXPECT_EQ(refused.rfind("0 memory not locked: the memlock limit is 64 KiB", 0), 0u) << refused;
    EXPECT_NE(refused.find("VmLck:\t       0 kB"), std::string::npos) << refused;
    if (geteuid() != 0) GTEST_SKIP() << "locking needs a user with CAP_IPC_LOCK or no memlock limit";
    const std::string granted = LockInChild(false);
    EXPECT_EQ(granted.rfind("1 memory locked as it is touched", 0), 0u) << granted;
#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer makes mlockall a no-op
    EXPECT_EQ(granted.find("VmLck:\t       0 kB"), std::string::npos) << "the pages in use are locked: " << granted;
#endif
}

TEST(RealtimeThread, GrantedWhereTheUserMayHaveIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a user with CAP_SYS_NICE";
    unsetenv("CORVELMK_REALTIME");
    Outcome outcome;
    int policy = -1;
    std::thread worker([&] {
        outcome = RequestRealtimeForThisThread(kClientPriority);
        policy = PolicyOf(pthread_self());
    });
    worker.join();
    EXPECT_TRUE(outcome.granted) << outcome.message;
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(outcome.message, "SCHED_FIFO priority " + std::to_string(kClientPriority));
}

TEST(RealtimeThread, TurnedOffByTheEnvironment) {
    setenv("CORVELMK_REALTIME", "0", 1);
    Outcome outcome;
    int policy = -1;
    std::thread worker([&] {
        outcome = RequestRealtimeForThisThread(kClientPriority);
        policy = PolicyOf(pthread_self());
    });
    worker.join();
    unsetenv("CORVELMK_REALTIME");
    EXPECT_FALSE(outcome.granted);
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_NE(outcome.message.find("CORVELMK_REALTIME=0"), std::string::npos);
}

}  // namespace
}  // namespace cvrealtime
