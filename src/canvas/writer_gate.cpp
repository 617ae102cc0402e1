/*
 * Orders the steps of locking, announcing and waiting; each beginPaint that returned true needs
 * one endPaint, or the next writer waits forever.
 */
#include "writer_gate.h"

#include <new>
#include <thread>

namespace kovra::canvas {

WriterGate::WriterGate() {
    if (systhread_mutex_new(&mutex_, 0) != MAX_ERR_NONE || !mutex_) {
        throw std::bad_alloc();
    }
}

WriterGate::~WriterGate() {
    systhread_mutex_free(mutex_);
}

void WriterGate::beginWriting() {
    // Raised before the count is read, or a paint could start unnoticed between the two steps. The
    // caller already holds the mutex.
    busy_.store(true);
    while (paintCount_.load() != 0) {
        std::this_thread::yield();
    }
}

void WriterGate::lockForWrite() {
    systhread_mutex_lock(mutex_);
    beginWriting();
}

bool WriterGate::tryLockForWrite() {
    if (systhread_mutex_trylock(mutex_) != 0) {
        return false;
    }
    beginWriting();
    return true;
}

void WriterGate::unlockAfterWrite() {
    // Cleared while the mutex is still held; afterwards it could wipe out the next writer's flag.
    busy_.store(false);
    systhread_mutex_unlock(mutex_);
}

void WriterGate::lockToRead() {
    systhread_mutex_lock(mutex_);
}

void WriterGate::unlockRead() {
    systhread_mutex_unlock(mutex_);
}

bool WriterGate::beginPaint() {
    paintCount_.fetch_add(1);
    if (busy_.load()) {
        paintCount_.fetch_sub(1);
        return false;
    }
    return true;
}

void WriterGate::endPaint() {
    paintCount_.fetch_sub(1);
}

}  // namespace kovra::canvas
