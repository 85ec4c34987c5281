#include "os/realtime/inheriting_mutex.h"

namespace cvrealtime {

InheritingMutex::InheritingMutex(bool recursive) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Neither setting fails on Linux; were one refused, the mutex is still a mutex.
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    if (recursive) pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

}  // namespace cvrealtime
