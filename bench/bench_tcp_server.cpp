// kovra.tcpServer against a raw socket: the throughput of bytes that one
// client sends, delivered to the server's left outlet, against a plain recv
// loop on an accepted connection fed by the same client. Both check that the
// bytes that arrive are the bytes sent.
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
    explicit FloodClient(long port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            std::exit(1);
        }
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

void receiveFromOneClient(benchmark::State& state) {
    const long port = freePort();
    t_object* server = createOrExit("kovra.tcpServer " + std::to_string(port));
    Arrivals received(floodBytes);
    int events = 0;
    kovra::host::tapOutlet(server, 0, [&](t_symbol*, long argc, const t_atom* argv) {
        received.add(argc, argv);
    });
    // The right outlet also gives each block's sender before its bytes.
    kovra::host::tapOutlet(server, 1, [&](t_symbol* s, long, const t_atom*) {
        events += s != gensym("list");
    });
    kovra::host::pumpUntil([&] { return events == 1; }, 5s);  // started
    std::size_t sent = 0;
    {
        FloodClient client(port);
        kovra::host::pumpUntil([&] { return events == 2; }, 5s);  // connected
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
    if (received.check(state, "receiveFromOneClient", sent)) {
        state.SetBytesProcessed(static_cast<int64_t>(sent));
    }
}

void receiveFromOneClient_baseline(benchmark::State& state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    Arrivals received(floodBytes);
    std::size_t sent = 0;
    {
        FloodClient client(ntohs(address.sin_port));
        const int fd = ::accept(listener, nullptr, nullptr);
        std::vector<unsigned char> buffer(2048);
        for (auto _ : state) {
            sent += floodBytes;
            client.requestFlood();
            receiveAmount(fd, floodBytes, buffer, received);
        }
        ::close(fd);
    }
    ::close(listener);
    if (received.check(state, "receiveFromOneClient_baseline", sent)) {
        state.SetBytesProcessed(static_cast<int64_t>(sent));
    }
}

}  // namespace

BENCHMARK(receiveFromOneClient)->UseRealTime();
BENCHMARK(receiveFromOneClient_baseline)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
