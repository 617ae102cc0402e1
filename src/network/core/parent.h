// The liveness token of an object and the handles through which worker
// threads reach it. The object's free routine releases the owner handle: that
// waits for a worker call in progress and turns every later one away.
#pragma once

#include "host.h"

#include <utility>

namespace kovra {

struct ParentToken;

class ParentRef {
public:
    ParentRef() = default;
    // A new token, alive, owned by the returned handle.
    static ParentRef makeOwner();

    // Copies are weak handles on the same token.
    ParentRef(const ParentRef& other);
    ParentRef& operator=(const ParentRef& other);
    ParentRef(ParentRef&& other) noexcept
        : token_(std::exchange(other.token_, nullptr)), owner_(std::exchange(other.owner_, false)) {}
    ParentRef& operator=(ParentRef&& other) noexcept;
    ~ParentRef() { reset(); }

    // Releasing the owner marks the token dead (waiting for a holder to
    // unlock); the last handle destroys it.
    void reset();

    bool lockIfAlive() const;
    void unlockParent() const;
    bool alive() const;
    bool empty() const { return token_ == nullptr; }
    bool owner() const { return owner_; }

private:
    ParentToken* token_ = nullptr;
    bool owner_ = false;
};

// lockIfAlive for a scope. While a ParentLock is the innermost one of its
// thread, withoutParent can release it around blocking work.
class ParentLock {
public:
    explicit ParentLock(const ParentRef& ref);
    ~ParentLock();
    ParentLock(const ParentLock&) = delete;
    ParentLock& operator=(const ParentLock&) = delete;

    explicit operator bool() const { return held_; }
    void unlock();
    // Takes the token again; false (and not held) when the object went meanwhile.
    bool relock();

private:
    const ParentRef& ref_;
    bool held_;
    ParentLock* outer_;
};

ParentLock* currentParentLock();

// Runs fn with the calling worker's token released, so blocking work (a
// connect, a send to a slow peer) never holds up the object's free routine or
// its message handlers. Returns false when the object went meanwhile: the
// token is then not held and the caller must not touch the object.
template <typename F>
bool withoutParent(F&& fn) {
    ParentLock* lock = currentParentLock();
    if (!lock || !*lock) {
        fn();
        return lock == nullptr;
    }
    lock->unlock();
    fn();
    return lock->relock();
}

}  // namespace kovra
