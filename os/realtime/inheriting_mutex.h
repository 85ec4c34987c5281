// A mutex with priority inheritance, for locks that the real-time clock thread shares with normal threads (the
// clock's queue, the kernel's dispatcher lock, a board's state): a normal thread that holds one runs at the
// waiting real-time thread's priority until it lets go, so the audio path never waits behind a thread the
// scheduler has set aside. Where the system has no priority inheritance it is a plain mutex.
// Meets the standard's Lockable requirements (std::lock_guard, std::unique_lock, std::condition_variable_any).
#pragma once

#include <pthread.h>

namespace cvrealtime {

class InheritingMutex {
public:
    InheritingMutex() : InheritingMutex(false) {}
    ~InheritingMutex() { pthread_mutex_destroy(&mutex_); }
    InheritingMutex(const InheritingMutex&) = delete;
    InheritingMutex& operator=(const InheritingMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

protected:
    explicit InheritingMutex(bool recursive);

private:
    pthread_mutex_t mutex_;
};

// The same, taken again by the thread that holds it.
class RecursiveInheritingMutex : public InheritingMutex {
public:
    RecursiveInheritingMutex() : InheritingMutex(true) {}
};

}  // namespace cvrealtime
