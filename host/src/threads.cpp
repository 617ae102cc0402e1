// systhread_* over pthreads, so that ThreadSanitizer sees every thread, lock
// and condition. Threads started here are counted for the host's idleness.
#include "internal.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <new>

// The handle behind t_systhread. It must outlive both the running thread and the holder of the
// handle, whichever ends last, hence the count of two.
struct kovra_systhread {
    pthread_t thread{};
    void* (*entry)(void*) = nullptr;
    void* arg = nullptr;
    // One reference for the thread itself, one for whoever joins or detaches it.
    std::atomic<int> refs{2};
    // False marks a thread_local handle, which join and detach refuse; it must not reach release,
    // which would delete it.
    bool ours = true;
};

struct kovra_systhread_mutex {
    pthread_mutex_t mutex;
};

struct kovra_systhread_cond {
    pthread_cond_t cond;
};

namespace {

std::atomic<int> liveCount{0};
std::atomic<bool> mainThreadKnown{false};
pthread_t mainThreadId;

// Set by the trampoline and null on threads started elsewhere, which is how systhread_self tells
// the two apart.
thread_local kovra_systhread* currentThread = nullptr;
// Threads the host did not start still get one stable handle each.
thread_local kovra_systhread foreignThread{{}, nullptr, nullptr, {1}, false};

// The release and acquire ordering makes everything the other owner did with the handle visible
// before it is deleted.
void release(kovra_systhread* t) {
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete t;
    }
}

// Runs also during the forced unwind of systhread_exit.
struct ThreadEnd {
    kovra_systhread* self;
    ~ThreadEnd() {
        currentThread = nullptr;
        // The count drops before the wake-up, so a main loop that wakes and checks liveThreads
        // sees this thread gone. The handle is released last because it may be deleted there.
        liveCount.fetch_sub(1, std::memory_order_acq_rel);
        kovra::host::internal::wakeMainLoop();
        release(self);
    }
};

void* trampoline(void* p) {
    auto* self = static_cast<kovra_systhread*>(p);
    currentThread = self;
    // Declared before the entry routine is called, so its destructor runs after the routine, on a
    // normal return as well as on an unwind.
    ThreadEnd end{self};
    return self->entry(self->arg);
}

}  // namespace

namespace kovra::host::internal {

int liveThreads() { return liveCount.load(std::memory_order_acquire); }

void setMainThread() {
    // The id is written before the flag is published, and isMainThread reads them in the opposite
    // order. Until the flag is set, no thread counts as the main one.
    mainThreadId = pthread_self();
    mainThreadKnown.store(true, std::memory_order_release);
}

bool isMainThread() {
    return mainThreadKnown.load(std::memory_order_acquire) &&
           pthread_equal(mainThreadId, pthread_self());
}

}  // namespace kovra::host::internal

// Returns 0 or an errno value. The priority and flags arguments have no effect.
long systhread_create(method entryproc, void* arg, long stacksize, long /*priority*/,
                      long /*flags*/, t_systhread* thread) {
    if (!entryproc) {
        return EINVAL;
    }
    if (kovra::host::internal::takeSysthreadCreateFault()) {
        return EAGAIN;
    }
    auto* t = new (std::nothrow) kovra_systhread;
    if (!t) {
        return ENOMEM;
    }
    t->entry = reinterpret_cast<void* (*)(void*)>(reinterpret_cast<void (*)()>(entryproc));
    t->arg = arg;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stacksize > 0) {
        size_t size = static_cast<size_t>(stacksize);
        // A request below the platform minimum is raised to it, since pthreads would reject it.
        // Zero or a negative size keeps the default.
        pthread_attr_setstacksize(&attr, std::max<size_t>(size, PTHREAD_STACK_MIN));
    }
    // Counted before the start, because a short thread may finish before pthread_create returns
    // and its decrement would otherwise take the count below zero.
    liveCount.fetch_add(1, std::memory_order_acq_rel);
    int rc = pthread_create(&t->thread, &attr, trampoline, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No trampoline will run, so the count and the handle are undone here, and the handle is
        // deleted outright despite its two references.
        liveCount.fetch_sub(1, std::memory_order_acq_rel);
        delete t;
        return rc;
    }
    if (thread) {
        *thread = t;
    } else {
        // Nobody receives the handle, so the joiner's share is given up at once and the thread's
        // own reference keeps it alive.
        pthread_detach(t->thread);
        release(t);
    }
    return 0;
}

// A successful join uses up the caller's reference, after which the handle must not be used again.
// On an error the reference is kept.
long systhread_join(t_systhread thread, unsigned int* retval) {
    if (!thread || !thread->ours) {
        return EINVAL;
    }
    void* result = nullptr;
    int rc = pthread_join(thread->thread, &result);
    if (rc != 0) {
        return rc;
    }
    // The exit value is cut to an unsigned int, so a status of -1 arrives as 4294967295 where that
    // type has 32 bits.
    if (retval) {
        *retval = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(result));
    }
    release(thread);
    return 0;
}

long systhread_detach(t_systhread thread) {
    if (!thread || !thread->ours) {
        return EINVAL;
    }
    int rc = pthread_detach(thread->thread);
    if (rc == 0) {
        release(thread);
    }
    return rc;
}

// Ends the calling thread by unwinding its stack, which also runs ThreadEnd for threads started
// here. The status travels in the pointer that systhread_join reads.
void systhread_exit(long status) {
    pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(status)));
}

t_systhread systhread_self(void) {
    if (currentThread) {
        return currentThread;
    }
    return &foreignThread;
}

short systhread_ismainthread(void) { return kovra::host::internal::isMainThread() ? 1 : 0; }

void systhread_sleep(long milliseconds) {
    // Zero or less gives up the processor once instead of sleeping.
    if (milliseconds <= 0) {
        sched_yield();
        return;
    }
    // 1500 ms becomes 1 s and 500000000 ns, which keeps the nanoseconds below one second as
    // nanosleep requires.
    timespec ts{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted sleep leaves the remaining time in ts, so the next round sleeps only for the
    // rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

long systhread_mutex_new(t_systhread_mutex* pmutex, long flags) {
    if (!pmutex) {
        return EINVAL;
    }
    auto* m = new (std::nothrow) kovra_systhread_mutex;
    if (!m) {
        return ENOMEM;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Without the recursive flag, a thread that locks the mutex twice waits for itself.
    pthread_mutexattr_settype(&attr, (flags & SYSTHREAD_MUTEX_RECURSIVE) ? PTHREAD_MUTEX_RECURSIVE
                                                                         : PTHREAD_MUTEX_NORMAL);
    int rc = pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        delete m;
        return rc;
    }
    *pmutex = m;
    return 0;
}

long systhread_mutex_free(t_systhread_mutex pmutex) {
    if (!pmutex) {
        return EINVAL;
    }
    int rc = pthread_mutex_destroy(&pmutex->mutex);
    // The wrapper is freed even when destroy reports an error, so the handle is finished either
    // way.
    delete pmutex;
    return rc;
}

long systhread_mutex_lock(t_systhread_mutex pmutex) {
    return pmutex ? pthread_mutex_lock(&pmutex->mutex) : EINVAL;
}

long systhread_mutex_unlock(t_systhread_mutex pmutex) {
    return pmutex ? pthread_mutex_unlock(&pmutex->mutex) : EINVAL;
}

// Does not wait: a mutex that is already held gives EBUSY.
long systhread_mutex_trylock(t_systhread_mutex pmutex) {
    return pmutex ? pthread_mutex_trylock(&pmutex->mutex) : EINVAL;
}

long systhread_cond_new(t_systhread_cond* pcond, long /*flags*/) {
    if (!pcond) {
        return EINVAL;
    }
    auto* c = new (std::nothrow) kovra_systhread_cond;
    if (!c) {
        return ENOMEM;
    }
    int rc = pthread_cond_init(&c->cond, nullptr);
    if (rc != 0) {
        delete c;
        return rc;
    }
    *pcond = c;
    return 0;
}

long systhread_cond_free(t_systhread_cond pcond) {
    if (!pcond) {
        return EINVAL;
    }
    int rc = pthread_cond_destroy(&pcond->cond);
    delete pcond;
    return rc;
}

// The caller must hold the mutex, which is released while waiting and held again on return.
// Wake-ups can be spurious, so the awaited condition should be tested in a loop.
long systhread_cond_wait(t_systhread_cond pcond, t_systhread_mutex pmutex) {
    return (pcond && pmutex) ? pthread_cond_wait(&pcond->cond, &pmutex->mutex) : EINVAL;
}

long systhread_cond_signal(t_systhread_cond pcond) {
    return pcond ? pthread_cond_signal(&pcond->cond) : EINVAL;
}

long systhread_cond_broadcast(t_systhread_cond pcond) {
    return pcond ? pthread_cond_broadcast(&pcond->cond) : EINVAL;
}
