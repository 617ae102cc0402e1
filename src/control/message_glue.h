// What the small control externals share between their host entry points:
// binding routines by their real signatures and keeping exceptions out of the host.
#pragma once

#include "host.h"

#include <cstdio>
#include <exception>
#include <new>

namespace kovra::control {

template <typename Routine>
void addMethod(t_class* c, Routine routine, const char* name, auto... types) {
    class_addmethod(c, asMethod(routine), name, types..., 0);
}

// Handlers run on the host's main and scheduler threads: nothing may escape into them.
template <typename Body>
void guarded(void* x, Body&& body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        object_error(static_cast<t_object*>(x), "out of memory");
    } catch (const std::exception& e) {
        object_error(static_cast<t_object*>(x), "%s", e.what());
    }
}

// A host mutex (flags 0, not recursive) for std::lock_guard.
class HostMutex {
public:
    HostMutex() { systhread_mutex_new(&mutex_, 0); }
    ~HostMutex() { systhread_mutex_free(mutex_); }
    HostMutex(const HostMutex&) = delete;
    HostMutex& operator=(const HostMutex&) = delete;
    void lock() { systhread_mutex_lock(mutex_); }
    void unlock() { systhread_mutex_unlock(mutex_); }

private:
    t_systhread_mutex mutex_ = nullptr;
};

// Copies a help text into the host's buffer, cut to its size.
template <typename... Args>
void assistText(char* text, const char* format, Args... args) {
    std::snprintf(text, KOVRA_ASSIST_MAX, format, args...);
}

}  // namespace kovra::control
