/*
 * Provides the loopback endpoints that network tests connect to, plus a watchdog and a timer. A
 * Peer runs its own thread, which accepts a connection, publishes its descriptor and count, and
 * serves it until the client closes or the peer is destroyed; in Sink mode it only holds the
 * connection open. Test threads read the results under mutex_ and wait on changed_, while fdMutex_
 * keeps a descriptor open during their use of it. A pipe, wake_, is polled next to the sockets so
 * that destruction can interrupt a wait that has no deadline.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace kovra::test {

namespace {

using Clock = std::chrono::steady_clock;

// A poll time-out: -1 for no deadline.
int millisecondsUntil(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) {
        return -1;
    }
    // Rounding up turns 0.4 ms left into 1, not 0, so the caller does not spin just before the
    // deadline. A past deadline gives 0, which makes poll return at once, and the upper clamp
    // keeps the value within an int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Writes every byte, waiting for room until the deadline; gives up early when
// wake (if any) becomes readable.
bool sendAllWithin(int fd, const unsigned char* data, std::size_t size, Clock::time_point deadline,
                   int wake = -1) {
    std::size_t sent = 0;
    while (sent < size) {
        pollfd entries[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        // Without a wake descriptor only the first entry is polled, and entries[1].revents stays 0
        // for the test below.
        const int n = ::poll(entries, wake >= 0 ? 2 : 1, millisecondsUntil(deadline));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || entries[1].revents || !(entries[0].revents & POLLOUT)) {
            return false;
        }
        // The socket itself is blocking, so MSG_DONTWAIT is what keeps a large send from waiting
        // past the deadline. MSG_NOSIGNAL turns a closed connection into an error instead of a
        // SIGPIPE.
        const ssize_t w = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        // EAGAIN and EINTR count as nothing sent, and the loop polls again.
        sent += w > 0 ? static_cast<std::size_t>(w) : 0;
    }
    return true;
}

sockaddr_in loopback(long port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

}  // namespace

Listener::Listener(int family, int backlog) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, backlog) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // The bind asked for port 0, so the port the system chose has to be read back.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

Listener::~Listener() { close(); }

void Listener::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Resetting fd_ lets the destructor follow an explicit close() without closing a reused
        // descriptor.
        fd_ = -1;
    }
}

int Listener::accept(std::chrono::milliseconds timeout) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
        return -1;
    }
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

long unusedPort() {
    long low = 32768;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        long first = 0, last = 0;
        // The bound of 2048 keeps the range of candidates wide: a first ephemeral port of 32768
        // gives picks from 1024 to 32767, while a very low one is ignored in favour of the
        // default.
        if (std::fscanf(range, "%ld %ld", &first, &last) == 2 && first > 2048) low = first;
        std::fclose(range);
    }
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<long> pick(1024, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const long port = pick(random);
        sockaddr_in address = loopback(port);
        // Binding to every address makes the test fail for a port held on any local IPv4 address,
        // not just on loopback.
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) {
            return port;
        }
    }
    // 0 means that none of the 200 random picks could be bound.
    return 0;
}

BlackHole::BlackHole() {
    // A backlog of 0 still queues one connection; once it is queued, the
    // listener drops every further SYN.
    const sockaddr_in address = loopback(listener_.port());
    for (int i = 0; i < 4; ++i) {
        // Non-blocking sockets let each connect return at once, including those whose handshake
        // cannot finish.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        fillers_.push_back(fd);
    }
    // The constructor waits for the first filler to connect, so the queue is occupied before a
    // test tries the port.
    pollfd first{fillers_.front(), POLLOUT, 0};
    ::poll(&first, 1, static_cast<int>(patience.count()));
}

BlackHole::~BlackHole() {
    for (int fd : fillers_) {
        ::close(fd);
    }
}

Peer::Peer(Mode mode, int family, std::size_t floodBytes)
    : mode_(mode), floodBytes_(floodBytes), listener_(family, peerBacklog) {
    ::pipe2(wake_, O_CLOEXEC);
    // The thread starts after the pipe exists, because run() polls wake_[0] from its first pass.
    thread_ = std::thread([this] { run(); });
}

Peer::~Peer() {
    // stop_ is set before the byte is written, so a thread woken by the pipe sees it. Nobody reads
    // the byte, so the pipe stays readable and wakes every later poll as well, in serve() and then
    // in run().
    stop_ = true;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

Bytes Peer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool Peer::waitReceived(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool Peer::waitConnections(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // connections_ is atomic, but run() raises it under mutex_, so the change cannot slip between
    // this test and the start of the wait.
    return changed_.wait_for(lock, timeout, [&] { return connections_.load() >= count; });
}

int Peer::currentFd() const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, patience, [&] { return clientFd_.load() >= 0; });
    return clientFd_.load();
}

bool Peer::send(const Bytes& bytes, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    currentFd();
    // run() takes the same mutex before it closes the descriptor. The value is read again under
    // the lock because the connection may have ended since currentFd() returned.
    std::lock_guard lock(fdMutex_);
    const int fd = clientFd_.load();
    return fd >= 0 && sendAllWithin(fd, bytes.data(), bytes.size(), deadline);
}

// Only shuts the connection down: the serving thread then reads end of file, leaves serve() and
// closes the descriptor, which it owns.
void Peer::closeConnection() {
    currentFd();
    std::lock_guard lock(fdMutex_);
    const int fd = clientFd_.load();
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

void Peer::run() {
    while (!stop_) {
        pollfd entries[2] = {{listener_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) <= 0 || entries[1].revents) {
            continue;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int fd = ::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        clientPort_ = address.ss_family == AF_INET6
                          ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                          : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        // The descriptor and client port are stored before the count rises, so a test released by
        // waitConnections() can already read them.
        clientFd_ = fd;
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        changed_.notify_all();
        if (mode_ == Mode::Sink) {
            held_.push_back(fd);  // never read, kept open while others connect
            continue;
        }
        serve(fd);
        // The descriptor is withdrawn and closed under one lock, so send() cannot pick up a number
        // that the system has given to another socket.
        std::lock_guard lock(fdMutex_);
        clientFd_ = -1;
        ::close(fd);
    }
    for (int fd : held_) {
        ::close(fd);
    }
}

void Peer::serve(int fd) {
    if (mode_ == Mode::Flood) {
        std::vector<unsigned char> block(4096);
        std::size_t sent = 0;
        while (!stop_ && sent < floodBytes_) {
            for (std::size_t i = 0; i < block.size(); ++i) {
                // The byte at stream offset k is k modulo 256, whatever the block size, so a
                // receiver can check order and completeness: offset 4097 carries 1.
                block[i] = static_cast<unsigned char>((sent + i) & 0xff);
            }
            // The last block is cut to fit: a flood of 5000 bytes goes out as 4096 and then 904.
            const std::size_t n = std::min(block.size(), floodBytes_ - sent);
            if (!sendAllWithin(fd, block.data(), n, Clock::time_point::max(), wake_[0])) {
                break;
            }
            sent += n;
        }
        ::shutdown(fd, SHUT_WR);
    }
    // A flooding peer goes on to read here after closing its sending side, so the client's bytes
    // are recorded in that mode too.
    std::vector<unsigned char> buffer(65536);
    while (!stop_) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) <= 0 || entries[1].revents) {
            return;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // 0 is the client's end of stream and a negative value an error; either one ends the
        // service of this connection.
        if (n <= 0) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), buffer.begin(), buffer.begin() + n);
        }
        changed_.notify_all();
        // Stops echoing (and reading) while the client does not read, as a
        // real echo server would; the peer's end still wakes it.
        if (mode_ == Mode::Echo &&
            !sendAllWithin(fd, buffer.data(), static_cast<std::size_t>(n), Clock::time_point::max(), wake_[0])) {
            return;
        }
    }
}

Watchdog::Watchdog(std::chrono::milliseconds limit, std::string what)
    : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          // The predicate covers a scope that ends before this thread starts to wait, when the
          // notification would find no one listening.
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
              std::fprintf(stderr, "watchdog: %s did not finish within %lld ms\n", what.c_str(),
                           static_cast<long long>(limit.count()));
              std::fflush(stderr);
              // _Exit runs no destructors or exit handlers, which could block on the very deadlock
              // being reported.
              std::_Exit(99);
          }
      }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    done_.notify_all();
    // Joining keeps the mutex and condition variable alive until the thread has finished with
    // them.
    thread_.join();
}

long long millisecondsOf(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    // The steady clock is unaffected by changes to the system time, and the cast drops fractions:
    // 12.9 ms gives 12.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace kovra::test
