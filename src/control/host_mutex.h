// A host mutex (flags 0: not recursive) owned by a record, and a scoped lock on it.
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

private:
    t_systhread_mutex mutex_ = nullptr;
};

class HostLock {
public:
    explicit HostLock(HostMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~HostLock() { mutex_.unlock(); }
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

private:
    HostMutex& mutex_;
};

}  // namespace kovra
