#include "parent.h"

#include "mutex_guard.h"

#include <pthread.h>

#include <atomic>

namespace kovra {

// alive only changes under the mutex (so a holder never sees it change), and
// is read without it between a drain's outlet calls; refs change without it,
// so copying a handle never waits for a holder.
struct ParentToken {
    t_systhread_mutex mutex = nullptr;
    std::atomic<bool> alive{true};
    std::atomic<long> refs{1};
};

namespace {

// Each thread's innermost ParentLock, under a key made when the plug-in loads
// and deleted when it unloads. Not thread_local: that would give every thread
// the plug-in meets a block of the loader's dynamic thread-local storage, which
// outlives an unloaded plug-in and which the address sanitizer's leak check
// can misread and crash on.
class InnermostLock {
public:
    InnermostLock() { made_ = pthread_key_create(&key_, nullptr) == 0; }
    ~InnermostLock() {
        if (made_) {
            pthread_key_delete(key_);
        }
    }
    InnermostLock(const InnermostLock&) = delete;
    InnermostLock& operator=(const InnermostLock&) = delete;

    ParentLock* get() const {
        return made_ ? static_cast<ParentLock*>(pthread_getspecific(key_)) : nullptr;
    }
    void set(ParentLock* lock) const {
        if (made_) {
            pthread_setspecific(key_, lock);
        }
    }

private:
    pthread_key_t key_{};
    bool made_ = false;
};

const InnermostLock innermostLock;

}  // namespace

ParentRef ParentRef::makeOwner() {
    ParentRef ref;
    ref.token_ = new ParentToken;
    systhread_mutex_new(&ref.token_->mutex, 0);
    ref.owner_ = true;
    return ref;
}

ParentRef::ParentRef(const ParentRef& other) : token_(other.token_) {
    if (token_) {
        token_->refs.fetch_add(1, std::memory_order_relaxed);
    }
}

ParentRef& ParentRef::operator=(const ParentRef& other) {
    if (this != &other) {
        ParentRef copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ParentRef& ParentRef::operator=(ParentRef&& other) noexcept {
    if (this != &other) {
        reset();
        token_ = std::exchange(other.token_, nullptr);
        owner_ = std::exchange(other.owner_, false);
    }
    return *this;
}

void ParentRef::reset() {
    ParentToken* token = std::exchange(token_, nullptr);
    if (!token) {
        return;
    }
    if (std::exchange(owner_, false)) {
        Guard guard(token->mutex);
        token->alive.store(false, std::memory_order_release);
    }
    if (token->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        systhread_mutex_free(token->mutex);
        delete token;
    }
}

bool ParentRef::lockIfAlive() const {
    if (!token_) {
        return false;
    }
    systhread_mutex_lock(token_->mutex);
    if (token_->alive.load(std::memory_order_relaxed)) {
        return true;
    }
    systhread_mutex_unlock(token_->mutex);
    return false;
}

void ParentRef::unlockParent() const { systhread_mutex_unlock(token_->mutex); }

bool ParentRef::alive() const {
    if (!token_) {
        return false;
    }
    return token_->alive.load(std::memory_order_acquire);
}

ParentLock::ParentLock(const ParentRef& ref)
    : ref_(ref), held_(ref.lockIfAlive()), outer_(innermostLock.get()) {
    innermostLock.set(this);
}

ParentLock::~ParentLock() {
    unlock();
    innermostLock.set(outer_);
}

void ParentLock::unlock() {
    if (held_) {
        held_ = false;
        ref_.unlockParent();
    }
}

bool ParentLock::relock() {
    if (!held_) {
        held_ = ref_.lockIfAlive();
    }
    return held_;
}

ParentLock* currentParentLock() { return innermostLock.get(); }

}  // namespace kovra
