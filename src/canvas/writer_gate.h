// Keeps a canvas's writers and its paint apart. Writers (messages on the main
// or scheduler thread, mouse routines) exclude each other with a mutex and
// announce themselves with `busy`; a paint counts itself in `paintCount` and
// draws nothing while a writer is busy; a writer waits until the paints in
// progress are done. Both sides use sequentially consistent atomics: either
// the paint sees the writer, or the writer sees the paint and waits.
#pragma once

#include "host.h"

#include <atomic>
#include <cstdint>

namespace kovra::canvas {

class WriterGate {
public:
    WriterGate();
    ~WriterGate();
    WriterGate(const WriterGate&) = delete;
    WriterGate& operator=(const WriterGate&) = delete;

    void lockForWrite();
    // False at once when another writer holds the gate.
    bool tryLockForWrite();
    void unlockAfterWrite();
    // Readers take the mutex without marking the gate busy: paints go on.
    // A reader that turns out to write marks the gate busy after all.
    void lockToRead();
    void unlockRead();
    void beginWriting();
    // False (and nothing counted) when a writer is busy: the paint draws nothing.
    bool beginPaint();
    void endPaint();

    bool busy() const { return busy_.load(); }
    int32_t paintCount() const { return paintCount_.load(); }

private:
    t_systhread_mutex mutex_ = nullptr;
    std::atomic<bool> busy_{false};
    std::atomic<int32_t> paintCount_{0};
};

// Holds the gate for writing for its scope.
class WriteLock {
public:
    explicit WriteLock(WriterGate& gate) : gate_(gate) { gate_.lockForWrite(); }
    ~WriteLock() { gate_.unlockAfterWrite(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    WriterGate& gate_;
};

// Holds the gate's mutex for reading for its scope.
class ReadLock {
public:
    explicit ReadLock(WriterGate& gate) : gate_(gate) { gate_.lockToRead(); }
    ~ReadLock() { gate_.unlockRead(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    WriterGate& gate_;
};

}  // namespace kovra::canvas
