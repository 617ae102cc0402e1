// The reader/writer gate of kovra.rapidXML. Queries are readers: they never
// wait, and one that meets a writer gives up at once. Writers exclude each
// other through a host mutex (flags 0) and wait until the readers already
// inside have left. Each side adds to its own counter before it reads the
// other's, both sequentially consistent, so a reader and a writer that start
// together never both go on. Nothing is sent or posted from inside a reader,
// so a writer started from a query's output never waits for that query.
#pragma once

#include "host.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <thread>

namespace kovra::rapidXML {

class Gate {
public:
    Gate() {
        if (systhread_mutex_new(&mutex_, 0) != 0 || !mutex_) {
            throw std::bad_alloc();
        }
    }
    ~Gate() { systhread_mutex_free(mutex_); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // The mutex alone, for the text gathered between loads.
    void lock() { systhread_mutex_lock(mutex_); }
    void unlock() { systhread_mutex_unlock(mutex_); }

    class Reader {
    public:
        explicit Reader(Gate& gate) : gate_(gate) {
            gate_.readers_.fetch_add(1);
            entered_ = gate_.writers_.load() == 0;
        }
        ~Reader() { gate_.readers_.fetch_sub(1); }
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        // False when a writer was waiting or working: read nothing.
        bool entered() const { return entered_; }

    private:
        Gate& gate_;
        bool entered_ = false;
    };

    // Left on every path out of the writer's section, exceptions included.
    class Writer {
    public:
        explicit Writer(Gate& gate) : gate_(gate) {
            gate_.writers_.fetch_add(1);
            gate_.lock();
            // Readers hold the gate only while they copy their output, never
            // while they send it, so this wait is short.
            while (gate_.readers_.load() != 0) {
                std::this_thread::yield();
            }
        }
        ~Writer() {
            gate_.writers_.fetch_sub(1);
            gate_.unlock();
        }
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

    private:
        Gate& gate_;
    };

private:
    t_systhread_mutex mutex_ = nullptr;
    std::atomic<int32_t> readers_{0};
    std::atomic<int32_t> writers_{0};
};

}  // namespace kovra::rapidXML
