// The UDP externals against raw sockets: datagrams per second sent by
// kovra.udpSender (a socket per datagram, as it is built) against a raw
// sendto loop, and datagrams per second delivered to kovra.udpReceiver's
// outlet against a raw recvfrom loop fed by the same bursts.
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Reads and drops every datagram that reaches its socket.
class Drain {
public:
    Drain() : fd_(boundSocket(&port_)) {
        thread_ = std::thread([this] {
            std::vector<unsigned char> buffer(65536);
            while (!stop_) {
                pollfd entry{fd_, POLLIN, 0};
                if (::poll(&entry, 1, 50) > 0) ::recv(fd_, buffer.data(), buffer.size(), 0);
            }
        });
    }
    ~Drain() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    long port() const { return port_; }

private:
    long port_ = 0;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void udpSenderSend(benchmark::State& state) {
    Drain drain;
    t_object* sender = createOrExit("kovra.udpSender 127.0.0.1 " + std::to_string(drain.port()));
    std::vector<t_atom> atoms(datagramSize);
    for (t_atom& a : atoms) atom_setlong(&a, 7);
    for (auto _ : state) {
        kovra::host::sendMessage(sender, 0, gensym("list"), static_cast<long>(atoms.size()), atoms.data());
    }
    kovra::host::freeObject(sender);
    kovra::host::pumpUntilIdle(5s);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void udpSenderSend_baseline(benchmark::State& state) {
    Drain drain;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = loopback(drain.port());
    const std::vector<unsigned char> bytes(datagramSize, 7);
    for (auto _ : state) {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void sendBurst(int fd, const sockaddr_in& to) {
    const std::vector<unsigned char> bytes(datagramSize, 3);
    for (int i = 0; i < burst; ++i) {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

void udpReceiverReceive(benchmark::State& state) {
    long port = 0;
    ::close(boundSocket(&port));
    t_object* receiver = createOrExit("kovra.udpReceiver " + std::to_string(port));
    long received = 0;
    kovra::host::tapOutlet(receiver, 0, [&](t_symbol*, long, const t_atom*) { ++received; });
    long senderPort = 0;
    const int fd = boundSocket(&senderPort);
    const sockaddr_in to = loopback(port);
    // The listener opens its socket on its own thread.
    while (received == 0) {
        sendBurst(fd, to);
        kovra::host::pumpUntil([&] { return received > 0; }, 100ms);
    }
    kovra::host::pumpFor(50ms);
    for (auto _ : state) {
        const long target = received + burst;
        sendBurst(fd, to);
        kovra::host::pumpUntil([&] { return received >= target; }, 5s);
    }
    ::close(fd);
    kovra::host::freeObject(receiver);
    kovra::host::pumpUntilIdle(5s);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * burst);
}

void udpReceiverReceive_baseline(benchmark::State& state) {
    long port = 0;
    const int receiver = boundSocket(&port);
    long senderPort = 0;
    const int fd = boundSocket(&senderPort);
    const sockaddr_in to = loopback(port);
    std::vector<unsigned char> buffer(2048);
    for (auto _ : state) {
        sendBurst(fd, to);
        for (int i = 0; i < burst; ++i) {
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            ::recvfrom(receiver, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        }
    }
    ::close(fd);
    ::close(receiver);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * burst);
}

}  // namespace

BENCHMARK(udpSenderSend)->UseRealTime();
BENCHMARK(udpSenderSend_baseline)->UseRealTime();
BENCHMARK(udpReceiverReceive)->UseRealTime();
BENCHMARK(udpReceiverReceive_baseline)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
