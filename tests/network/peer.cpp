#include "peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kovra::test {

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
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

Listener::~Listener() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int Listener::accept(std::chrono::milliseconds timeout) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
        return -1;
    }
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

BlackHole::BlackHole() {
    // A backlog of 0 still queues one connection; fill it and then some.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(listener_.port()));
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

BlackHole::~BlackHole() {
    for (int fd : fillers_) {
        ::close(fd);
    }
}

Peer::Peer(Mode mode, int family, std::size_t floodBytes)
    : mode_(mode), floodBytes_(floodBytes), listener_(family) {
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

Peer::~Peer() {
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
    return changed_.wait_for(lock, timeout, [&] { return connections_.load() >= count; });
}

int Peer::currentFd() const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return clientFd_.load() >= 0; });
    return clientFd_.load();
}

bool Peer::send(const Bytes& bytes) {
    currentFd();
    std::lock_guard lock(fdMutex_);
    const int fd = clientFd_.load();
    if (fd < 0) {
        return false;
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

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
                block[i] = static_cast<unsigned char>((sent + i) & 0xff);
            }
            pollfd entries[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(entries, 2, -1) <= 0 || entries[1].revents || !(entries[0].revents & POLLOUT)) {
                break;
            }
            const std::size_t n = std::min(block.size(), floodBytes_ - sent);
            const ssize_t w = ::send(fd, block.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && errno != EAGAIN) {
                break;
            }
            sent += w > 0 ? static_cast<std::size_t>(w) : 0;
        }
        ::shutdown(fd, SHUT_WR);
    }
    std::vector<unsigned char> buffer(65536);
    while (!stop_) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) <= 0 || entries[1].revents) {
            return;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), buffer.begin(), buffer.begin() + n);
        }
        changed_.notify_all();
        if (mode_ == Mode::Echo) {
            ::send(fd, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
    }
}

Watchdog::Watchdog(std::chrono::milliseconds limit, std::string what)
    : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
              std::fprintf(stderr, "watchdog: %s did not finish within %lld ms\n", what.c_str(),
                           static_cast<long long>(limit.count()));
              std::fflush(stderr);
              std::_Exit(99);
          }
      }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    done_.notify_all();
    thread_.join();
}

long long millisecondsOf(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace kovra::test
