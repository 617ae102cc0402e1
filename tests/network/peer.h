// Loopback peers for the network tests: a listener on an ephemeral port with
// a thread that serves one connection at a time as an echo, a recorder, a
// flood or a sink that never reads.
#pragma once

#include "patience.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {

using Bytes = std::vector<unsigned char>;

// The bound on a call that must not wait for the network (a free, a restart,
// a disconnect while a peer floods or stalls): far above what a loaded
// machine or a sanitizer build takes, far below any network time-out or a
// wait that would never end.
inline constexpr long long promptMs = 5000;

// A listening socket on the loopback address of the family, on a port the
// system picks.
class Listener {
public:
    explicit Listener(int family = AF_INET, int backlog = 16);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int fd() const { return fd_; }
    long port() const { return port_; }
    // -1 on time-out.
    int accept(std::chrono::milliseconds timeout);
    // Stops listening: the port is free again (for a moment: another socket
    // may take it).
    void close();

private:
    int fd_ = -1;
    long port_ = 0;
};

// A loopback port that refuses connections while this lives: a socket is
// bound to it and never listens, so no other socket can take the port.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    long port() const { return port_; }

private:
    int fd_ = -1;
    long port_ = 0;
};

// A port no socket uses now, below the system's ephemeral range, so no socket
// bound to port 0 elsewhere can be given it before the test binds it.
long unusedPort();

// A listener whose accept queue is full: the system drops further SYNs, so a
// connect to it hangs until its own time-out.
class BlackHole {
public:
    BlackHole();
    ~BlackHole();
    long port() const { return listener_.port(); }

private:
    Listener listener_{AF_INET, 0};
    std::vector<int> fillers_;
};

// A peer serves one connection at a time, so the connections of a burst wait
// in its accept queue. The queue holds every burst a test makes: when it is
// full the system drops handshakes and resends them at doubling intervals,
// which delays their bytes by seconds on a machine that starves the peer.
inline constexpr int peerBacklog = 256;

class Peer {
public:
    enum class Mode { Echo, Record, Flood, Sink };

    explicit Peer(Mode mode, int family = AF_INET, std::size_t floodBytes = 0);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    long port() const { return listener_.port(); }
    // Connections accepted so far.
    int connections() const { return connections_.load(); }
    // The peer address of the last connection (its port is the client's source port).
    long lastClientPort() const { return clientPort_.load(); }
    int lastClientFd() const { return clientFd_.load(); }

    Bytes received() const;
    bool waitReceived(std::size_t count, std::chrono::milliseconds timeout = patience) const;
    bool waitConnections(int count, std::chrono::milliseconds timeout = patience) const;
    // Sends on the current connection, waiting for one to be accepted; false
    // when there is none or the client does not take the bytes in time.
    bool send(const Bytes& bytes, std::chrono::milliseconds timeout = patience);
    // Closes the current connection (waiting for one to be accepted).
    void closeConnection();

private:
    void run();
    int currentFd() const;
    void serve(int fd);

    Mode mode_;
    std::size_t floodBytes_;
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<long> clientPort_{0};
    std::atomic<int> clientFd_{-1};
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    // Held while the test thread uses the connection, so it is not closed under it.
    std::mutex fdMutex_;
    mutable std::condition_variable changed_;
    Bytes received_;
    std::vector<int> held_;
    std::thread thread_;
};

// Ends the test program with a message when its scope has not ended in time,
// so a deadlock shows as a failure rather than a hang.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds limit, std::string what);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// Milliseconds fn took.
long long millisecondsOf(const std::function<void()>& fn);

}  // namespace kovra::test
