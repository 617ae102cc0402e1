// The UDP externals against raw sockets, in bursts of datagrams timed until
// the last one has arrived: bursts sent by kovra.udpSender (a socket per
// datagram, as it is built) against a raw sendto loop, both read by the same
// kind of draining socket, and bursts delivered to kovra.udpReceiver's outlet
// against a raw recvfrom loop. Every pair checks that the bytes that arrive
// are the bytes sent.
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kovra::bench;
using namespace std::chrono_literals;

constexpr std::size_t datagramSize = 64;
// Small enough for the receiving socket's buffer, so no datagram is dropped.
constexpr int burst = 100;

int boundSocket(long* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// Reads every datagram that reaches its socket, checking its bytes, and lets
// the benchmark wait until a given amount has arrived.
class Drain {
public:
    Drain() : fd_(boundSocket(&port_)) {
        thread_ = std::thread([this] {
            std::vector<unsigned char> buffer(65536);
            while (!stop_) {
                pollfd entry{fd_, POLLIN, 0};
                if (::poll(&entry, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
                if (n <= 0) continue;
                std::lock_guard lock(mutex_);
                arrivals_.add(buffer.data(), static_cast<std::size_t>(n));
                arrived_.notify_all();
            }
        });
    }
    ~Drain() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    long port() const { return port_; }
    const Arrivals& arrivals() const { return arrivals_; }

    bool waitFor(std::size_t amount) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, 5s, [&] { return arrivals_.count() >= amount; });
    }

private:
    long port_ = 0;
    int fd_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    Arrivals arrivals_{datagramSize};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void udpSenderSend(benchmark::State& state) {
    Drain drain;
    t_object* sender = createOrExit("kovra.udpSender 127.0.0.1 " + std::to_string(drain.port()));
    std::vector<t_atom> atoms(datagramSize);
    for (std::size_t i = 0; i < datagramSize; ++i) atom_setlong(&atoms[i], patternByte(i));
    std::size_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) {
            kovra::host::sendMessage(sender, 0, gensym("list"), static_cast<long>(atoms.size()), atoms.data());
        }
        sent += burst * datagramSize;
        if (!drain.waitFor(sent)) break;
    }
    kovra::host::freeObject(sender);
    kovra::host::pumpUntilIdle(5s);
    if (drain.arrivals().check(state, "udpSenderSend", sent)) {
        state.SetItemsProcessed(static_cast<int64_t>(sent / datagramSize));
    }
}

void sendBurst(int fd, const sockaddr_in& to, std::size_t size = datagramSize) {
    const std::vector<unsigned char> bytes = patternBlock(size);
    for (int i = 0; i < burst; ++i) {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

void udpSenderSend_baseline(benchmark::State& state) {
    Drain drain;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = loopback(drain.port());
    std::size_t sent = 0;
    for (auto _ : state) {
        sendBurst(fd, to);
        sent += burst * datagramSize;
        if (!drain.waitFor(sent)) break;
    }
    ::close(fd);
    if (drain.arrivals().check(state, "udpSenderSend_baseline", sent)) {
        state.SetItemsProcessed(static_cast<int64_t>(sent / datagramSize));
    }
}

// The floor of a datagram sent with a socket of its own: the atoms turned
// into bytes, a non-blocking socket, one sendto, close, and the 0 that
// reports the send on an outlet.
void udpSenderSend_floor(benchmark::State& state) {
    Drain drain;
    BenchOutlets outlets;
    const sockaddr_in to = loopback(drain.port());
    std::vector<t_atom> atoms(datagramSize);
    for (std::size_t i = 0; i < datagramSize; ++i) atom_setlong(&atoms[i], patternByte(i));
    std::vector<unsigned char> bytes(datagramSize);
    std::size_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) {
            for (std::size_t j = 0; j < datagramSize; ++j) {
                bytes[j] = static_cast<unsigned char>(atoms[j].a_w.w_long);
            }
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ::close(fd);
            outlet_int(outlets.left(), 0);
        }
        sent += burst * datagramSize;
        if (!drain.waitFor(sent)) break;
    }
    if (drain.arrivals().check(state, "udpSenderSend_floor", sent)) {
        state.SetItemsProcessed(static_cast<int64_t>(sent / datagramSize));
    }
}

void udpReceiverReceive(benchmark::State& state) {
    long port = 0;
    ::close(boundSocket(&port));
    t_object* receiver = createOrExit("kovra.udpReceiver " + std::to_string(port));
    // One-byte datagrams knock until the listener, which opens its socket on
    // its own thread, answers; the measured ones are longer.
    long knocks = 0;
    Arrivals received(datagramSize);
    kovra::host::tapOutlet(receiver, 0, [&](t_symbol*, long argc, const t_atom* argv) {
        if (argc == 1) {
            ++knocks;
        } else {
            received.add(argc, argv);
        }
    });
    long senderPort = 0;
    const int fd = boundSocket(&senderPort);
    const sockaddr_in to = loopback(port);
    while (knocks == 0) {
        sendBurst(fd, to, 1);
        kovra::host::pumpUntil([&] { return knocks > 0; }, 100ms);
    }
    std::size_t sent = 0;
    for (auto _ : state) {
        sendBurst(fd, to);
        sent += burst * datagramSize;
        if (!kovra::host::pumpUntil([&] { return received.count() >= sent; }, 5s)) break;
    }
    ::close(fd);
    kovra::host::freeObject(receiver);
    kovra::host::pumpUntilIdle(5s);
    if (received.check(state, "udpReceiverReceive", sent)) {
        state.SetItemsProcessed(static_cast<int64_t>(sent / datagramSize));
    }
}

void udpReceiverReceive_baseline(benchmark::State& state) {
    long port = 0;
    const int receiver = boundSocket(&port);
    long senderPort = 0;
    const int fd = boundSocket(&senderPort);
    const sockaddr_in to = loopback(port);
    std::vector<unsigned char> buffer(2048);
    Arrivals received(datagramSize);
    std::size_t sent = 0;
    for (auto _ : state) {
        sendBurst(fd, to);
        sent += burst * datagramSize;
        for (int i = 0; i < burst; ++i) {
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            pollfd entry{receiver, POLLIN, 0};
            if (::poll(&entry, 1, 5000) <= 0) break;
            const ssize_t n = ::recvfrom(receiver, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n > 0) received.add(buffer.data(), static_cast<std::size_t>(n));
        }
        if (received.count() < sent) break;
    }
    ::close(fd);
    ::close(receiver);
    if (received.check(state, "udpReceiverReceive_baseline", sent)) {
        state.SetItemsProcessed(static_cast<int64_t>(sent / datagramSize));
    }
}

}  // namespace

BENCHMARK(udpSenderSend)->UseRealTime();
BENCHMARK(udpSenderSend_baseline)->UseRealTime();
BENCHMARK(udpSenderSend_floor)->UseRealTime();
BENCHMARK(udpReceiverReceive)->UseRealTime();
BENCHMARK(udpReceiverReceive_baseline)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
