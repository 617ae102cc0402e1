// kovra.tcpServer and kovra.tcpReceiver: the throughput of bytes that one
// client sends, delivered to the object's left outlet with the sender on the
// right, against a baseline doing that delivery in the fewest steps (a worker
// reads an accepted connection fed by the same client, the main thread sends
// the sender and the atoms out of outlets) and against the floor of a plain
// recv loop on one thread, which is no bound for a receiver that must hand
// over between threads. Each checks, as atoms, that the bytes that arrive are
// the bytes sent.
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

constexpr std::size_t floodBytes = 1 << 20;
// The buffer of a server or receiver whose box gives none.
constexpr std::size_t defaultBuffer = 2048;

// A port free just now.
long freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A client that sends floodBytes each time it is asked to.
class FloodClient {
public:
    // Takes a connected socket.
    explicit FloodClient(int fd) : fd_(fd) {
        thread_ = std::thread([this] { run(); });
    }
    ~FloodClient() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    void requestFlood() {
        {
            std::lock_guard lock(mutex_);
            ++requests_;
        }
        wake_.notify_all();
    }

private:
    void run() {
        const std::vector<unsigned char> block = patternBlock(floodBytes);
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || requests_ > 0; });
            if (stop_) return;
            --requests_;
            lock.unlock();
            if (::send(fd_, block.data(), block.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    int requests_ = 0;
    std::thread thread_;
};

// Connects once the object listens (its run opens the socket on a thread of
// its own), pumping the main loop meanwhile.
int connectWhenListening(long port) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() > deadline) {
            std::perror("connect");
            std::exit(1);
        }
        kovra::host::pumpFor(5ms);
    }
}

// Floods an object (a server or a receiver) that gives each block's sender on
// its right outlet before the bytes on the left.
void receiveFromOneClient(benchmark::State& state, const std::string& className, const char* name) {
    const long port = freePort();
    t_object* server = createOrExit(className + " " + std::to_string(port));
    Arrivals received(floodBytes);
    int connections = 0;
    received.tap(server, 0);
    kovra::host::tapOutlet(server, 1, [&](t_symbol* s, long, const t_atom*) {
        connections += s == gensym("connected");
    });
    std::size_t sent = 0;
    {
        FloodClient client(connectWhenListening(port));
        if (className == "kovra.tcpServer") {
            kovra::host::pumpUntil([&] { return connections == 1; }, 5s);
        }
        for (auto _ : state) {
            sent += floodBytes;
            client.requestFlood();
            if (!kovra::host::pumpUntil([&] { return received.count() >= sent; }, 10s)) {
                break;
            }
        }
    }
    kovra::host::freeObject(server);
    kovra::host::pumpUntilIdle(5s);
    if (received.check(state, name, sent)) {
        state.SetBytesProcessed(static_cast<int64_t>(sent));
    }
}

void receiveFromOneClient(benchmark::State& state) {
    receiveFromOneClient(state, "kovra.tcpServer", "receiveFromOneClient");
}

void receiverFromOneClient(benchmark::State& state) {
    receiveFromOneClient(state, "kovra.tcpReceiver", "receiverFromOneClient");
}

// An accepted connection fed by a flooding client.
struct RawConnection {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    long port = 0;

    RawConnection() {
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~RawConnection() { ::close(listener); }
};

void rawReceive(benchmark::State& state, const char* name) {
    RawConnection raw;
    Arrivals received(floodBytes);
    std::size_t sent = 0;
    {
        FloodClient client(connectWhenListening(raw.port));
        const int fd = ::accept(raw.listener, nullptr, nullptr);
        std::vector<unsigned char> buffer(defaultBuffer);
        for (auto _ : state) {
            sent += floodBytes;
            client.requestFlood();
            receiveAmount(fd, floodBytes, buffer, received);
        }
        ::close(fd);
    }
    if (received.check(state, name, sent)) {
        state.SetBytesProcessed(static_cast<int64_t>(sent));
    }
    state.SetLabel("floor on one thread: not a bound");
}

// A worker reads blocks of the default buffer; the main thread sends each
// block's sender (0, host, port) on the right outlet and its bytes on the left.
void plainReceive(benchmark::State& state, const char* name) {
    RawConnection raw;
    PlainObject outlets(2);
    Arrivals received(floodBytes);
    received.tap(outlets.object(), 0);
    TypedAtoms atoms(defaultBuffer);
    t_atom from[3];
    atom_setlong(&from[0], 0);
    atom_setsym(&from[1], gensym("127.0.0.1"));
    std::size_t sent = 0;
    {
        FloodClient client(connectWhenListening(raw.port));
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept(raw.listener, reinterpret_cast<sockaddr*>(&peer), &length);
        atom_setlong(&from[2], ntohs(peer.sin_port));
        {
            WorkerReceiver receiver(fd, defaultBuffer,
                                    [&](const unsigned char* data, std::size_t size, const sockaddr_storage&) {
                                        outlet_list(outlets.outlet(1), nullptr, 3, from);
                                        atoms.send(outlets.outlet(0), data, size);
                                    });
            for (auto _ : state) {
                sent += floodBytes;
                client.requestFlood();
                if (!receiver.pumpUntil([&] { return received.count() >= sent; }, 10s)) {
                    break;
                }
            }
        }
        ::close(fd);
    }
    if (received.check(state, name, sent)) {
        state.SetBytesProcessed(static_cast<int64_t>(sent));
    }
}

void receiveFromOneClient_baseline(benchmark::State& state) {
    plainReceive(state, "receiveFromOneClient_baseline");
}
void receiverFromOneClient_baseline(benchmark::State& state) {
    plainReceive(state, "receiverFromOneClient_baseline");
}
void receiveFromOneClient_floor(benchmark::State& state) {
    rawReceive(state, "receiveFromOneClient_floor");
}
void receiverFromOneClient_floor(benchmark::State& state) {
    rawReceive(state, "receiverFromOneClient_floor");
}

}  // namespace

BENCHMARK(receiveFromOneClient)->UseRealTime();
BENCHMARK(receiveFromOneClient_baseline)->UseRealTime();
BENCHMARK(receiveFromOneClient_floor)->UseRealTime();
BENCHMARK(receiverFromOneClient)->UseRealTime();
BENCHMARK(receiverFromOneClient_baseline)->UseRealTime();
BENCHMARK(receiverFromOneClient_floor)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
