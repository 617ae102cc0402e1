// kovra.tcpClient on loopback connections: the receive throughput to the
// outlet and to a listener stream, and the round trip of a one-byte message
// through the same echo peer. Each baseline does the client's work in the
// fewest steps (a worker reads, the main thread sends atoms out of outlets);
// the floor is a plain recv loop, or a blocking ping-pong, on the main thread:
// with no hand-over between threads it is no bound for a receiver that must
// have one. Every benchmark checks that the bytes that arrive are the bytes
// sent, as atoms (the floor's bytes are made atoms for it).
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

constexpr std::size_t floodBytes = 1 << 20;
// kovra.tcpClient's buffer when its box gives none.
constexpr std::size_t defaultBuffer = 2048;

// A loopback peer serving one connection: it echoes, or sends floodBytes each
// time it is asked to.
class BenchPeer {
public:
    explicit BenchPeer(bool echo) : echo_(echo) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4) != 0) {
            std::perror("bench peer");
            std::exit(1);
        }
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~BenchPeer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    long port() const { return port_; }

    void requestFlood() {
        {
            std::lock_guard lock(mutex_);
            ++requests_;
        }
        wake_.notify_all();
    }

private:
    void run() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        fd_ = fd;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<unsigned char> buffer = patternBlock(floodBytes);
        if (echo_) {
            for (;;) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0 || ::send(fd, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) break;
            }
        } else {
            for (;;) {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || requests_ > 0; });
                if (stop_) break;
                --requests_;
                lock.unlock();
                if (::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL) < 0) break;
            }
        }
        ::close(fd);
    }

    bool echo_;
    int listener_ = -1;
    std::atomic<int> fd_{-1};
    long port_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    int requests_ = 0;
    std::thread thread_;
};

int rawConnect(long port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A connected kovra.tcpClient; checks what leaves its outlets.
struct Client {
    t_object* object;
    Arrivals received{floodBytes};
    int statuses = 0;

    explicit Client(long port) : object(createOrExit("kovra.tcpClient 127.0.0.1 " + std::to_string(port))) {
        received.tap(object, 0);
        kovra::host::tapOutlet(object, 1, [this](t_symbol*, long, const t_atom*) { ++statuses; });
        kovra::host::sendText(object, 0, "connect");
        if (!kovra::host::pumpUntil([this] { return statuses == 1; }, 5s)) {
            std::fprintf(stderr, "no connection\n");
            std::exit(1);
        }
    }
    ~Client() {
        kovra::host::freeObject(object);
        kovra::host::pumpUntilIdle(5s);
    }
};

// Floods until every iteration's block has arrived through `arrivals`.
void floodInto(benchmark::State& state, const char* name, BenchPeer& peer, const Arrivals& arrivals) {
    std::size_t sent = 0;
    for (auto _ : state) {
        sent += floodBytes;
        peer.requestFlood();
        if (!kovra::host::pumpUntil([&] { return arrivals.count() >= sent; }, 10s)) {
            break;
        }
    }
    if (arrivals.check(state, name, sent)) {
        state.SetBytesProcessed(static_cast<int64_t>(sent));
    }
}

void receiveToOutlet(benchmark::State& state) {
    BenchPeer peer(false);
    Client client(peer.port());
    floodInto(state, "receiveToOutlet", peer, client.received);
}

void receiveToStream(benchmark::State& state) {
    BenchPeer peer(false);
    t_object* stream = createOrExit("kovra.stream bench");
    Arrivals delivered(floodBytes);
    kovra::host::tapOutlet(stream, 2, [&](t_symbol*, long argc, const t_atom* argv) {
        delivered.add(argc, argv);
    });
    {
        Client client(peer.port());
        kovra::host::sendText(client.object, 0, "register_listener bench");
        floodInto(state, "receiveToStream", peer, delivered);
    }
    kovra::host::freeObject(stream);
}

void rawReceive(benchmark::State& state, const char* name) {
    BenchPeer peer(false);
    const int fd = rawConnect(peer.port());
    std::vector<unsigned char> buffer(2048);
    Arrivals received(floodBytes);
    std::size_t sent = 0;
    for (auto _ : state) {
        sent += floodBytes;
        peer.requestFlood();
        receiveAmount(fd, floodBytes, buffer, received);
    }
    ::close(fd);
    if (received.check(state, name, sent)) {
        state.SetBytesProcessed(static_cast<int64_t>(sent));
    }
    state.SetLabel("floor on one thread: not a bound");
}

void receiveToOutlet_floor(benchmark::State& state) { rawReceive(state, "receiveToOutlet_floor"); }
void receiveToStream_floor(benchmark::State& state) { rawReceive(state, "receiveToStream_floor"); }

// The baseline of both receive paths: a worker reads blocks of the client's
// default buffer and hands them to the main thread, which sends each out of
// the outlet. Through a stream, the worker also hands each block to a plain
// stream as the client does (internal_addarray and internal_clear, whose
// before_clear makes the stream send it from its clear outlet).
void plainReceive(benchmark::State& state, const char* name, bool throughStream) {
    BenchPeer peer(false);
    const int fd = rawConnect(peer.port());
    PlainObject outlets(2);
    PlainStream stream("plainclient");
    Arrivals received(floodBytes);
    received.tap(throughStream ? stream.object() : outlets.object(), throughStream ? 2 : 0);
    // Our client's own outlet is checked too (the Client taps it), so the
    // baseline's is as well.
    Arrivals ownOutlet(floodBytes);
    if (throughStream) {
        kovra::host::tapOutlet(outlets.object(), 0, [&](t_symbol*, long argc, const t_atom* argv) {
            ownOutlet.add(argc, argv);
        });
    }
    TypedAtoms atoms(defaultBuffer);
    kovra::ByteVector block;
    WorkerReceiver::Deliver toStream;
    if (throughStream) {
        toStream = [&](const unsigned char* data, std::size_t size, const sockaddr_storage&) {
            block.assign(data, data + size);
            object_method(stream.object(), protocol().addarray, &block);
            object_method(stream.object(), protocol().clear);
        };
    }
    std::size_t sent = 0;
    {
        WorkerReceiver receiver(
            fd, defaultBuffer,
            [&](const unsigned char* data, std::size_t size, const sockaddr_storage&) {
                atoms.send(outlets.outlet(0), data, size);
            },
            toStream);
        for (auto _ : state) {
            sent += floodBytes;
            peer.requestFlood();
            if (!receiver.pumpUntil([&] { return received.count() >= sent; }, 10s)) {
                break;
            }
        }
    }
    ::close(fd);
    if (received.check(state, name, sent)) {
        state.SetBytesProcessed(static_cast<int64_t>(sent));
    }
}

void receiveToOutlet_baseline(benchmark::State& state) { plainReceive(state, "receiveToOutlet_baseline", false); }
void receiveToStream_baseline(benchmark::State& state) { plainReceive(state, "receiveToStream_baseline", true); }

void roundTrip(benchmark::State& state) {
    BenchPeer peer(true);
    Client client(peer.port());
    std::size_t sent = 0;
    for (auto _ : state) {
        t_atom byte;
        atom_setlong(&byte, patternByte(sent++ % floodBytes));
        kovra::host::sendMessage(client.object, 0, gensym("list"), 1, &byte);
        if (!kovra::host::pumpUntil([&] { return client.received.count() >= sent; }, 5s)) {
            break;
        }
    }
    client.received.check(state, "roundTrip", sent);
}

// The floor of the round trip: a blocking send and recv on the main thread.
void roundTrip_floor(benchmark::State& state) {
    BenchPeer peer(true);
    const int fd = rawConnect(peer.port());
    Arrivals received(floodBytes);
    std::size_t sent = 0;
    for (auto _ : state) {
        unsigned char byte = patternByte(sent++ % floodBytes);
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &byte, 1, 0) != 1) {
            break;
        }
        received.add(&byte, 1);
    }
    ::close(fd);
    received.check(state, "roundTrip_floor", sent);
    state.SetLabel("floor on one thread: not a bound");
}

// The baseline of the round trip: a non-blocking send from the main thread, a
// worker that receives and wakes the main thread once, one outlet call.
void roundTrip_baseline(benchmark::State& state) {
    BenchPeer peer(true);
    const int fd = rawConnect(peer.port());
    PlainObject outlets(2);
    Arrivals received(floodBytes);
    received.tap(outlets.object(), 0);
    TypedAtoms atoms(defaultBuffer);
    std::size_t sent = 0;
    {
        WorkerReceiver receiver(fd, defaultBuffer,
                                [&](const unsigned char* data, std::size_t size, const sockaddr_storage&) {
                                    atoms.send(outlets.outlet(0), data, size);
                                });
        for (auto _ : state) {
            const unsigned char byte = patternByte(sent++ % floodBytes);
            if (::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 ||
                !receiver.pumpUntil([&] { return received.count() >= sent; }, 5s)) {
                break;
            }
        }
    }
    ::close(fd);
    received.check(state, "roundTrip_baseline", sent);
}

}  // namespace

BENCHMARK(receiveToOutlet)->UseRealTime();
BENCHMARK(receiveToOutlet_baseline)->UseRealTime();
BENCHMARK(receiveToOutlet_floor)->UseRealTime();
BENCHMARK(receiveToStream)->UseRealTime();
BENCHMARK(receiveToStream_baseline)->UseRealTime();
BENCHMARK(receiveToStream_floor)->UseRealTime();
BENCHMARK(roundTrip)->UseRealTime();
BENCHMARK(roundTrip_baseline)->UseRealTime();
BENCHMARK(roundTrip_floor)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
