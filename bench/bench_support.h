// What every benchmark program needs around its pairs: loopback addresses,
// objects that must exist, bytes that can be checked on arrival, and the main
// routine.
#pragma once

#include "kovra/host_control.h"
#include "kovra/max.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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

inline int runBenchmarks(int argc, char** argv) {
    kovra::host::initialise();
    kovra::host::addExternalsPath(KOVRA_EXTERNALS_DIR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const bool idle = kovra::host::shutdown(std::chrono::seconds(5));
    return idle && !anyFailed() ? 0 : 1;
}

}  // namespace kovra::bench
