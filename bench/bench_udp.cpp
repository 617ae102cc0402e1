// The UDP externals in bursts of datagrams timed until the last one has
// arrived: bursts sent by kovra.udpSender (a socket of its own per datagram,
// as the object must), read by a draining socket, and bursts delivered to
// kovra.udpReceiver's outlets. Each baseline does that work in the fewest
// steps; the floor is a raw sendto loop on one socket, or a raw recvfrom loop
// on the main thread. Every benchmark checks that the bytes that arrive are
// the bytes sent.
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// Bursts of lists of the pattern's bytes into a sender, until all arrived.
void sendsThrough(benchmark::State& state, const char* name, Drain& drain, t_object* sender) {
    std::vector<t_atom> atoms(datagramSize);
    for (std::size_t i = 0; i < datagramSize; ++i) atom_setlong(&atoms[i], patternByte(i));
    t_symbol* list = gensym("list");
    std::size_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) {
            kovra::host::sendMessage(sender, 0, list, static_cast<long>(atoms.size()), atoms.data());
        }
        sent += burst * datagramSize;
        if (!drain.waitFor(sent)) break;
    }
    if (drain.arrivals().check(state, name, sent)) {
        state.SetItemsProcessed(static_cast<int64_t>(sent / datagramSize));
    }
}

void udpSenderSend(benchmark::State& state) {
    Drain drain;
    t_object* sender = createOrExit("kovra.udpSender 127.0.0.1 " + std::to_string(drain.port()));
    sendsThrough(state, "udpSenderSend", drain, sender);
    kovra::host::freeObject(sender);
    kovra::host::pumpUntilIdle(5s);
}

// kovra.udpSender in the fewest steps: the list's ints clamped into bytes, a
// socket of its own for the datagram (non-blocking), one sendto, close, and
// the 0 that reports the send out of the outlet.
class PlainSender : public PlainRoutines {
public:
    explicit PlainSender(long port) : to_(loopback(port)) { object_.setRoutines(*this); }
    t_object* object() const { return object_.object(); }

    void message(long, t_symbol*, long argc, t_atom* argv) override {
        bytes_.clear();
        for (long i = 0; i < argc; ++i) {
            if (argv[i].a_type == A_LONG) {
                bytes_.push_back(static_cast<unsigned char>(std::clamp<t_atom_long>(argv[i].a_w.w_long, 0, 255)));
            }
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const ssize_t n = ::sendto(fd, bytes_.data(), bytes_.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                                   sizeof to_);
        ::close(fd);
        if (n >= 0) {
            outlet_int(object_.outlet(0), 0);
        }
    }

private:
    sockaddr_in to_;
    std::vector<unsigned char> bytes_;
    PlainObject object_{2};
};

void udpSenderSend_baseline(benchmark::State& state) {
    Drain drain;
    PlainSender sender(drain.port());
    sendsThrough(state, "udpSenderSend_baseline", drain, sender.object());
}

void sendBurst(int fd, const sockaddr_in& to, std::size_t size = datagramSize) {
    const std::vector<unsigned char> bytes = patternBlock(size);
    for (int i = 0; i < burst; ++i) {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

// The floor: one socket for all datagrams, no message, no outlet.
void udpSenderSend_floor(benchmark::State& state) {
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

// What kovra.udpReceiver does for each datagram, in the fewest steps: a
// worker receives it with its sender, the main thread sends the sender
// (0, host, port) on the right outlet and the bytes on the left.
void udpReceiverReceive_baseline(benchmark::State& state) {
    long port = 0;
    const int receiver = boundSocket(&port);
    long senderPort = 0;
    const int fd = boundSocket(&senderPort);
    const sockaddr_in to = loopback(port);
    PlainObject outlets(2);
    Arrivals received(datagramSize);
    received.tap(outlets.object(), 0);
    TypedAtoms atoms(datagramSize);
    std::size_t sent = 0;
    {
        WorkerReceiver worker(receiver, 2048, [&](const unsigned char* data, std::size_t size,
                                                  const sockaddr_storage& from) {
            const auto& in = reinterpret_cast<const sockaddr_in&>(from);
            char host[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
            t_atom sender[3];
            atom_setlong(&sender[0], 0);
            atom_setsym(&sender[1], gensym(host));
            atom_setlong(&sender[2], ntohs(in.sin_port));
            outlet_list(outlets.outlet(1), nullptr, 3, sender);
            atoms.send(outlets.outlet(0), data, size);
        });
        for (auto _ : state) {
            sendBurst(fd, to);
            sent += burst * datagramSize;
            if (!worker.pumpUntil([&] { return received.count() >= sent; }, 5s)) break;
        }
    }
    ::close(fd);
    ::close(receiver);
    if (received.check(state, "udpReceiverReceive_baseline", sent)) {
        state.SetItemsProcessed(static_cast<int64_t>(sent / datagramSize));
    }
}

// The floor: a raw recvfrom loop on the main thread.
void udpReceiverReceive_floor(benchmark::State& state) {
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
    if (received.check(state, "udpReceiverReceive_floor", sent)) {
        state.SetItemsProcessed(static_cast<int64_t>(sent / datagramSize));
    }
}

}  // namespace

BENCHMARK(udpSenderSend)->UseRealTime();
BENCHMARK(udpSenderSend_baseline)->UseRealTime();
BENCHMARK(udpSenderSend_floor)->UseRealTime();
BENCHMARK(udpReceiverReceive)->UseRealTime();
BENCHMARK(udpReceiverReceive_baseline)->UseRealTime();
BENCHMARK(udpReceiverReceive_floor)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
