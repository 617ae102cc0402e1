/*
 * Tracks worker threads from creation to join in one mutex-guarded set of handles. A thread that
 * ends posts its own handle to a queue, whose handler joins it; joinAll takes whatever the set
 * still holds. Both paths remove a handle from the set under the lock before joining, so whichever
 * comes first joins it and the other skips it.
 */
#include "thread_registry.h"

#include "main_thread_queue.h"
#include "mutex_guard.h"

#include <memory>
#include <set>
#include <vector>

namespace kovra {

namespace {

struct ThreadCell {
    t_systhread handle = nullptr;
};

// Declared ahead because the registry passes it to its queue, while its body needs the registry
// object defined below.
void joinFinishedThread(ThreadCell& cell, const ParentRef&);

class Registry {
public:
    Registry() { systhread_mutex_new(&mutex_, 0); }
    ~Registry() {
        // The order matters: ending threads still lock the mutex and post to the queue, so both
        // must outlive the last join.
        joinAll();
        queue_.reset();
        systhread_mutex_free(mutex_);
    }

    long create(method routine, void* argument, long priority) {
        Guard guard(mutex_);
        // Made on first use, when the host runs: the queue needs its clocks.
        if (!queue_) {
            queue_ = std::make_unique<MainThreadQueue<ThreadCell>>(&joinFinishedThread);
            sender_ = queue_->ref();
        }
        t_systhread handle = nullptr;
        // Held across the creation, so the new thread's exit finds its handle.
        const long rc = systhread_create(routine, argument, 0, priority, 0, &handle);
        if (rc == 0) {
            threads_.insert(handle);
        }
        return rc;
    }

    void finished() {
        Guard guard(mutex_);
        if (queue_) {
            auto cell = std::make_unique<ThreadCell>();
            // The thread reports itself, so this has to run on the ending thread; the handle is
            // matched against the one recorded at creation.
            cell->handle = systhread_self();
            queue_->post(sender_, std::move(cell));
        }
    }

    void join(t_systhread handle) {
        bool known = false;
        {
            Guard guard(mutex_);
            known = threads_.erase(handle) == 1;
        }
        // Joined outside the lock, since the ending thread may still be inside finished() and need
        // the mutex to get out. An unknown handle was already taken by joinAll.
        if (known) {
            systhread_join(handle, nullptr);
        }
    }

    void joinAll() {
        std::vector<t_systhread> handles;
        {
            Guard guard(mutex_);
            handles.assign(threads_.begin(), threads_.end());
            // Emptied in the same locked step as the copy, so a cell handled later finds nothing
            // to join.
            threads_.clear();
        }
        for (t_systhread handle : handles) {
            systhread_join(handle, nullptr);
        }
    }

    std::size_t count() {
        Guard guard(mutex_);
        // A thread that has ended still counts until its handle is taken for joining.
        return threads_.size();
    }

private:
    t_systhread_mutex mutex_ = nullptr;
    std::set<t_systhread> threads_;
    std::unique_ptr<MainThreadQueue<ThreadCell>> queue_;
    ParentRef sender_;
};

// Built when the plug-in loads; its destructor joins what is left at unload.
Registry registry;

void joinFinishedThread(ThreadCell& cell, const ParentRef&) { registry.join(cell.handle); }

}  // namespace

long createThread(method routine, void* argument, long priority) {
    return registry.create(routine, argument, priority);
}

void threadExit() {
    registry.finished();
    systhread_exit(0);
}

void threadFinished() { registry.finished(); }

std::size_t registeredThreadCount() { return registry.count(); }

void joinAllThreads() { registry.joinAll(); }

}  // namespace kovra
