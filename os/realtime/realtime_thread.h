// Asking for real-time scheduling for an audio thread, and saying clearly why when it is not granted. A thread
// that is refused keeps running at normal priority: audio still works, with more missed blocks under load.
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include <string>

namespace cvrealtime {

// The priority the machine's clock thread asks for; clients' audio threads ask for one below it, so the
// machine's interrupts and DPCs come first.
constexpr int kMachinePriority = 80;
constexpr int kClientPriority = 70;

struct Outcome {
    bool granted = false;
    // What happened, in one line: "SCHED_FIFO priority 80" or why it was refused and how to grant it.
    std::string message;
};

// Gives `thread` SCHED_FIFO at `priority` (clamped to what the user's RLIMIT_RTPRIO allows when that is lower
// but not zero). Never fails the caller: a refusal leaves the thread's policy as it was.
Outcome RequestRealtime(pthread_t thread, int priority);

// The same for the calling thread.
Outcome RequestRealtimeForThisThread(int priority);

// Locks the process's present and future pages in memory (each as it is first touched) where the memlock limit is
// unlimited or the process holds CAP_IPC_LOCK, so an audio path never waits for a page to come back from swap.
// Under a finite limit it locks nothing: a later mapping (a card's ring) would fail once the limit was reached.
Outcome LockProcessMemory();

// Why memory is not locked under `memlockLimit` bytes ("" when it may be).
std::string MemoryLockProblem(rlim_t memlockLimit, bool holdsIpcLock);

// Whether the environment turns the requests off (CORVELMK_REALTIME=0): they then answer "not asked".
bool RealtimeDisabled();

}  // namespace cvrealtime
