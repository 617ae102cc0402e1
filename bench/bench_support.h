// What every benchmark program needs around its pairs: loopback addresses,
// objects that must exist, bytes that can be checked on arrival, and the main
// routine.
#pragma once

#include "kovra/host_control.h"
#include "kovra/max.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::bench {

inline sockaddr_in loopback(long port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// A benchmark without its object measures nothing: stop the program.
inline t_object* createOrExit(const std::string& box) {
    t_object* x = kovra::host::createObject(box);
    if (!x) {
        std::fprintf(stderr, "cannot create %s\n", box.c_str());
        std::exit(1);
    }
    return x;
}

inline std::atomic<bool>& anyFailed() {
    static std::atomic<bool> failed{false};
    return failed;
}

// A benchmark whose bytes did not arrive as sent measured the wrong thing: it
// is reported as an error, and the program exits non-zero at the end.
inline void fail(benchmark::State& state, const std::string& message) {
    std::fprintf(stderr, "FAILED: %s\n", message.c_str());
    anyFailed() = true;
    state.SkipWithError(message.c_str());
}

// The byte at position i of every block sent: a pattern that shows lost,
// repeated or reordered bytes.
inline unsigned char patternByte(std::size_t i) {
    return static_cast<unsigned char>((i * 131 + 7) % 251);
}

inline std::vector<unsigned char> patternBlock(std::size_t size) {
    std::vector<unsigned char> block(size);
    for (std::size_t i = 0; i < size; ++i) {
        block[i] = patternByte(i);
    }
    return block;
}

// Counts what arrives as consecutive blocks of the pattern and how many of the
// bytes differ from it.
class Arrivals {
public:
    explicit Arrivals(std::size_t blockSize) : blockSize_(blockSize) {}

    void add(const unsigned char* data, std::size_t size) {
        std::size_t count = count_.load(std::memory_order_relaxed);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < size; ++i, ++count) {
            wrong += data[i] != patternByte(count % blockSize_);
        }
        wrong_.fetch_add(wrong, std::memory_order_relaxed);
        count_.store(count, std::memory_order_release);
    }
    void add(long argc, const t_atom* argv) {
        std::size_t count = count_.load(std::memory_order_relaxed);
        std::size_t wrong = 0;
        for (long i = 0; i < argc; ++i, ++count) {
            wrong += argv[i].a_type != A_LONG ||
                     argv[i].a_w.w_long != patternByte(count % blockSize_);
        }
        wrong_.fetch_add(wrong, std::memory_order_relaxed);
        count_.store(count, std::memory_order_release);
    }
    std::size_t count() const { return count_.load(std::memory_order_acquire); }

    // True when exactly `sent` bytes arrived, each as sent; reports otherwise.
    bool check(benchmark::State& state, const std::string& what, std::size_t sent) const {
        const std::size_t got = count();
        const std::size_t wrong = wrong_.load(std::memory_order_relaxed);
        if (got == sent && wrong == 0) {
            return true;
        }
        fail(state, what + ": sent " + std::to_string(sent) + " bytes but received " +
                        std::to_string(got) + " (" + std::to_string(wrong) + " differing)");
        return false;
    }

private:
    std::size_t blockSize_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> wrong_{0};
};

// Reads until `amount` bytes have arrived or the connection ends.
inline void receiveAmount(int fd, std::size_t amount, std::vector<unsigned char>& buffer,
                          Arrivals& arrivals) {
    std::size_t got = 0;
    while (got < amount) {
        const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), amount - got), 0);
        if (n <= 0) break;
        arrivals.add(buffer.data(), static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
    }
}

// ------------------------------------------------------------ floors
// A floor is the least the required behaviour costs: bytes read on a worker
// thread, handed to the main thread, converted there into atoms and sent out
// of a host outlet as one list per block. It is measured with the same host
// outlets and taps as our path, minus everything our path adds.

// A record of the bench's own with two list outlets (0 on the left), so a
// floor sends through the host's real outlets.
class BenchOutlets {
public:
    BenchOutlets() : object_(reinterpret_cast<Record*>(kovra::host::createObject("bench.outlets"))) {
        if (!object_) {
            std::fprintf(stderr, "cannot create bench.outlets\n");
            std::exit(1);
        }
    }
    ~BenchOutlets() { kovra::host::freeObject(&object_->ob); }
    BenchOutlets(const BenchOutlets&) = delete;
    BenchOutlets& operator=(const BenchOutlets&) = delete;

    t_object* object() const { return &object_->ob; }
    void* left() const { return object_->left; }
    void* right() const { return object_->right; }

    static void registerClass() {
        benchClass() = class_new("bench.outlets", reinterpret_cast<method>(reinterpret_cast<void (*)()>(&create)), nullptr,
                                 sizeof(Record), nullptr, A_NOTHING);
        kovra::host::registerBuiltinClass(benchClass());
    }

private:
    struct Record {
        t_object ob;
        void* left;
        void* right;
    };
    static t_class*& benchClass() {
        static t_class* c = nullptr;
        return c;
    }
    static void* create() {
        auto* x = static_cast<Record*>(object_alloc(benchClass()));
        x->right = listout(x);
        x->left = listout(x);
        return x;
    }
    Record* object_;
};

// Atoms whose types are set once; a block only writes the values.
class TypedAtoms {
public:
    explicit TypedAtoms(std::size_t size) : atoms_(size) {
        for (t_atom& a : atoms_) {
            a.a_type = A_LONG;
        }
    }
    // Sends the bytes as lists of at most 32767 atoms, converting one list at
    // a time.
    void send(void* outlet, const unsigned char* data, std::size_t size) {
        const std::size_t most = 32767;
        if (atoms_.size() < std::min(size, most)) {
            atoms_.resize(std::min(size, most));
            for (t_atom& a : atoms_) {
                a.a_type = A_LONG;
            }
        }
        for (std::size_t done = 0; done < size; done += most) {
            const std::size_t n = std::min(most, size - done);
            for (std::size_t i = 0; i < n; ++i) {
                atoms_[i].a_w.w_long = data[done + i];
            }
            outlet_list(outlet, nullptr, static_cast<short>(n), atoms_.data());
        }
    }

private:
    std::vector<t_atom> atoms_;
};

// A worker that reads a socket in blocks of blockSize, as many as are ready
// per wake-up, and hands them to the main thread in batches with one wake-up;
// the main thread gives each block to `deliver` and returns the buffers.
class FloorReceiver {
public:
    using Deliver = std::function<void(const unsigned char* data, std::size_t size)>;

    FloorReceiver(int fd, std::size_t blockSize, Deliver deliver)
        : fd_(fd), blockSize_(blockSize), deliver_(std::move(deliver)) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        stopFd_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~FloorReceiver() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
        thread_.join();
        ::close(stopFd_);
    }

    // Main thread: delivers what arrives until the condition holds.
    bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<Block> batch;
        while (!condition()) {
            {
                std::unique_lock lock(mutex_);
                if (!arrived_.wait_until(lock, deadline, [this] { return !pending_.empty(); })) {
                    return condition();
                }
                for (Block& b : batch) {
                    free_.push_back(std::move(b));
                }
                batch.clear();
                batch.swap(pending_);
            }
            for (const Block& b : batch) {
                deliver_(b.data.get(), b.size);
            }
        }
        std::lock_guard lock(mutex_);
        for (Block& b : batch) {
            free_.push_back(std::move(b));
        }
        return true;
    }

private:
    struct Block {
        std::unique_ptr<unsigned char[]> data;
        std::size_t size = 0;
    };

    void run() {
        constexpr int mostPerWake = 16;
        std::vector<Block> ready;
        for (;;) {
            pollfd entries[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0 || entries[1].revents) {
                return;
            }
            for (int i = 0; i < mostPerWake; ++i) {
                Block block = take();
                const ssize_t n = ::recv(fd_, block.data.get(), blockSize_, 0);
                if (n <= 0) {
                    giveBack(std::move(block));
                    if (n == 0) {
                        return;
                    }
                    break;
                }
                block.size = static_cast<std::size_t>(n);
                ready.push_back(std::move(block));
                if (static_cast<std::size_t>(n) < blockSize_) {
                    break;
                }
            }
            if (!ready.empty()) {
                std::lock_guard lock(mutex_);
                const bool wasEmpty = pending_.empty();
                for (Block& b : ready) {
                    pending_.push_back(std::move(b));
                }
                if (wasEmpty) {
                    arrived_.notify_one();
                }
            }
            ready.clear();
        }
    }

    Block take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                Block b = std::move(free_.back());
                free_.pop_back();
                return b;
            }
        }
        return Block{std::make_unique<unsigned char[]>(blockSize_), 0};
    }
    void giveBack(Block block) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(block));
    }

    int fd_;
    std::size_t blockSize_;
    Deliver deliver_;
    int stopFd_ = -1;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Block> pending_;
    std::vector<Block> free_;
    std::thread thread_;
};

inline int runBenchmarks(int argc, char** argv) {
    kovra::host::initialise();
    kovra::host::addExternalsPath(KOVRA_EXTERNALS_DIR);
    BenchOutlets::registerClass();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const bool idle = kovra::host::shutdown(std::chrono::seconds(5));
    return idle && !anyFailed() ? 0 : 1;
}

}  // namespace kovra::bench
