// A queue that any thread posts to and the main thread drains: the first post
// into an empty queue sets a queue element straight from the posting thread
// (the host's qelem_set is safe from any thread), which delivers the items in
// post order; a second queue element makes sure items posted during a drain
// get a later one. Delivered items are kept as spares (up to maxSpares) for
// posters that reuse them, so a steady flow allocates nothing.
#pragma once

#include "host.h"
#include "parent.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace kovra {

template <typename Item>
class MainThreadQueue {
public:
    // Given the queue's token too: a callback that makes several outlet calls
    // asks it between them whether a receiver has freed the queue's object.
    using Callback = void (*)(Item&, const ParentRef& guard);

    using Items = std::vector<std::unique_ptr<Item>>;

    // Enough for the blocks of a few wake-ups of a poster.
    static constexpr std::size_t maxSpares = 32;

    explicit MainThreadQueue(Callback callback)
        : callback_(callback), owner_(ParentRef::makeOwner()) {
        drain_ = qelem_new(this, asMethod(&MainThreadQueue::drainRoutine));
        recheck_ = qelem_new(this, asMethod(&MainThreadQueue::recheckRoutine));
    }

    // Main thread. Pending items are dropped; later posts are discarded.
    ~MainThreadQueue() {
        std::deque<std::unique_ptr<Item>> dropped;
        Items spares;
        if (owner_.lockIfAlive()) {
            accepting_ = false;
            dropped.swap(pending_);
            spares.swap(spare_);
            pendingHint_.store(0, std::memory_order_relaxed);
            owner_.unlockParent();
        }
        dropped.clear();
        spares.clear();
        // A poster that found the queue empty sets the element after letting
        // go of the token; no poster starts a set once accepting_ is false.
        while (setting_.load(std::memory_order_acquire) != 0) {
            std::this_thread::yield();
        }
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
        bool wake = false;
        if (accepting_) {
            wake = pending_.empty();
            pending_.push_back(std::move(item));
            pendingHint_.store(pending_.size(), std::memory_order_relaxed);
        }
        unlockAndWake(ref, wake);
    }

    // Takes the items in order under one lock, with at most one wake-up, and
    // moves up to `wanted` spares into `spares` meanwhile. `items` is empty
    // afterwards, whether the queue took them or not.
    void postAll(const ParentRef& ref, Items& items, Items& spares, std::size_t wanted) {
        if (ref.lockIfAlive()) {
            bool wake = false;
            if (accepting_ && !items.empty()) {
                wake = pending_.empty();
                for (std::unique_ptr<Item>& item : items) {
                    pending_.push_back(std::move(item));
                }
                pendingHint_.store(pending_.size(), std::memory_order_relaxed);
            }
            const std::size_t n = std::min(wanted, spare_.size());
            for (std::size_t i = 0; i < n; ++i) {
                spares.push_back(std::move(spare_.back()));
                spare_.pop_back();
            }
            unlockAndWake(ref, wake);
        }
        items.clear();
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
        pendingHint_.store(pending_.size(), std::memory_order_relaxed);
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

    // pendingCount without the lock: the count as the last post, drain or
    // drop left it. The caller must know that the queue still exists.
    std::size_t pendingHint() const { return pendingHint_.load(std::memory_order_relaxed); }

private:
    // Called under the token. A non-empty queue already has a drain on its
    // way (or the recheck of the drain in progress will see the new items).
    // The element is set after the unlock, so the main thread it wakes does
    // not find the token still held; setting_ keeps the destructor from
    // freeing the element meanwhile.
    void unlockAndWake(const ParentRef& ref, bool wake) {
        if (wake) {
            setting_.fetch_add(1, std::memory_order_relaxed);
        }
        ref.unlockParent();
        if (wake) {
            qelem_set(drain_);
            setting_.fetch_sub(1, std::memory_order_release);
        }
    }

    // Items are taken one at a time, so a callback may free the object that
    // owns the queue (and the queue with it), or drop items still pending.
    // One lock per item: the delivered item becomes a spare under the lock
    // that takes the next.
    static void drainRoutine(void* p) {
        auto* q = static_cast<MainThreadQueue*>(p);
        const ParentRef guard = q->owner_;
        if (!guard.lockIfAlive()) {
            return;
        }
        std::size_t budget = q->pending_.size();
        while (budget-- > 0 && !q->pending_.empty()) {
            std::unique_ptr<Item> item = std::move(q->pending_.front());
            q->pending_.pop_front();
            q->pendingHint_.store(q->pending_.size(), std::memory_order_relaxed);
            const Callback callback = q->callback_;
            guard.unlockParent();
            callback(*item, guard);
            if (!guard.lockIfAlive()) {
                return;
            }
            if (q->spare_.size() < maxSpares) {
                q->spare_.push_back(std::move(item));
            }
        }
        qelem_set(q->recheck_);
        guard.unlockParent();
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
    Items spare_;
    std::atomic<std::size_t> pendingHint_{0};
    std::atomic<int> setting_{0};
    ParentRef owner_;
    t_qelem* drain_ = nullptr;
    t_qelem* recheck_ = nullptr;
};

}  // namespace kovra
