// A queue that any thread posts to and the main thread drains: the first post
// into an empty queue sets a queue element straight from the posting thread
// (the host's qelem_set is safe from any thread), which delivers the items in
// post order; a second queue element makes sure items posted during a drain
// get a later one.
#pragma once

#include "host.h"
#include "parent.h"

#include <cstddef>
#include <deque>
#include <memory>

namespace kovra {

template <typename Item>
class MainThreadQueue {
public:
    // Given the queue's token too: a callback that makes several outlet calls
    // asks it between them whether a receiver has freed the queue's object.
    using Callback = void (*)(Item&, const ParentRef& guard);

    explicit MainThreadQueue(Callback callback)
        : callback_(callback), owner_(ParentRef::makeOwner()) {
        drain_ = qelem_new(this, asMethod(&MainThreadQueue::drainRoutine));
        recheck_ = qelem_new(this, asMethod(&MainThreadQueue::recheckRoutine));
    }

    // Main thread. Pending items are dropped; later posts are discarded.
    ~MainThreadQueue() {
        std::deque<std::unique_ptr<Item>> dropped;
        if (owner_.lockIfAlive()) {
            accepting_ = false;
            dropped.swap(pending_);
            owner_.unlockParent();
        }
        dropped.clear();
        qelem_free(drain_);
        qelem_free(recheck_);
        owner_.reset();
    }

    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    // A weak handle for a poster; posting through it is a no-op once the
    // queue is gone.
    ParentRef ref() const { return owner_; }

    // Takes the item; discards it when the queue is gone or closing. `ref` is
    // the poster's handle on this queue's token.
    void post(const ParentRef& ref, std::unique_ptr<Item> item) {
        if (!ref.lockIfAlive()) {
            return;
        }
        if (accepting_) {
            const bool wasEmpty = pending_.empty();
            pending_.push_back(std::move(item));
            // A non-empty queue already has a drain on its way (or the recheck
            // of the drain in progress will see the new item). Set under the
            // token, so the destructor never frees the element under a set.
            if (wasEmpty) {
                qelem_set(drain_);
            }
        }
        ref.unlockParent();
    }

    // Drops the pending items for which pred holds (main thread or any).
    template <typename Pred>
    void dropIf(Pred pred) {
        if (!owner_.lockIfAlive()) {
            return;
        }
        std::deque<std::unique_ptr<Item>> dropped;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (pred(**it)) {
                dropped.push_back(std::move(*it));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        owner_.unlockParent();
    }

    // Items not yet delivered; 0 once the queue is gone. `ref` is the
    // caller's handle on this queue's token.
    std::size_t pendingCount(const ParentRef& ref) const {
        std::size_t n = 0;
        if (ref.lockIfAlive()) {
            n = pending_.size();
            ref.unlockParent();
        }
        return n;
    }

private:
    // Items are taken one at a time, so a callback may free the object that
    // owns the queue (and the queue with it), or drop items still pending.
    static void drainRoutine(void* p) {
        auto* q = static_cast<MainThreadQueue*>(p);
        const ParentRef guard = q->owner_;
        if (!guard.lockIfAlive()) {
            return;
        }
        std::size_t budget = q->pending_.size();
        guard.unlockParent();
        while (budget-- > 0) {
            if (!guard.lockIfAlive()) {
                return;
            }
            if (q->pending_.empty()) {
                guard.unlockParent();
                break;
            }
            std::unique_ptr<Item> item = std::move(q->pending_.front());
            q->pending_.pop_front();
            const Callback callback = q->callback_;
            guard.unlockParent();
            callback(*item, guard);
        }
        if (guard.alive()) {
            qelem_set(q->recheck_);
        }
    }

    static void recheckRoutine(void* p) {
        auto* q = static_cast<MainThreadQueue*>(p);
        if (q->owner_.lockIfAlive()) {
            if (!q->pending_.empty()) {
                qelem_set(q->drain_);
            }
            q->owner_.unlockParent();
        }
    }

    Callback callback_;
    bool accepting_ = true;
    std::deque<std::unique_ptr<Item>> pending_;
    ParentRef owner_;
    t_qelem* drain_ = nullptr;
    t_qelem* recheck_ = nullptr;
};

}  // namespace kovra
