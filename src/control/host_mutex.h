// A host mutex (flags 0: not recursive) owned by a record; Guard holds it for a scope.
#pragma once

#include "host.h"

#include <new>

namespace kovra {

class HostMutex {
public:
    HostMutex() {
        if (systhread_mutex_new(&mutex_, 0) != 0 || !mutex_) {
            throw std::bad_alloc();
        }
    }
    ~HostMutex() { systhread_mutex_free(mutex_); }
    HostMutex(const HostMutex&) = delete;
    HostMutex& operator=(const HostMutex&) = delete;

    void lock() { systhread_mutex_lock(mutex_); }
    void unlock() { systhread_mutex_unlock(mutex_); }
    bool tryLock() { return systhread_mutex_trylock(mutex_) == 0; }
    t_systhread_mutex get() const { return mutex_; }

private:
    t_systhread_mutex mutex_ = nullptr;
};

}  // namespace kovra
