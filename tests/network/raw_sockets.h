// Raw sockets for the tests of the server, receiver and UDP externals: TCP
// connections to an external, UDP sockets that talk to one, ports free for
// both protocols, and probes of what the machine's network offers.
#pragma once

#include "patch.h"
#include "peer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kovra::test {

// A port that is free on every local address for TCP and UDP just now.
long freePort();

// The local port a socket is bound to.
long localPortOf(int fd);

// True when an IPv6 socket can be bound to ::1.
bool haveIpv6Loopback();

// A TCP connection from loopback to a port of this machine.
class TcpConnection {
public:
    // receiveBuffer: the socket's receive buffer, set before it connects, so
    // that a peer that never reads is stalled after a few kilobytes (0: the
    // system's).
    explicit TcpConnection(long port, int family = AF_INET,
                           std::chrono::milliseconds timeout = patience, int receiveBuffer = 0);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    long localPort() const { return localPort_; }
    bool send(const Bytes& bytes);
    // Reads until `count` bytes have come or the time-out passed.
    Bytes receive(std::size_t count, std::chrono::milliseconds timeout = patience);
    // Nothing arrives within the time (the connection may be closed).
    bool silentFor(std::chrono::milliseconds duration);
    // The other side closed the connection within the time-out.
    bool waitClosed(std::chrono::milliseconds timeout = patience);
    void close();
    // Closes with a reset instead of an orderly end: what the peer has not
    // read yet is followed by a failed read.
    void reset();

private:
    int fd_ = -1;
    long localPort_ = 0;
};

// A listener on loopback that never accepts: its connections complete in the
// system's queue and take a few kilobytes each, then stall the sender.
class Sink {
public:
    Sink();
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    long port() const { return port_; }

private:
    int fd_ = -1;
    long port_ = 0;
};

struct Datagram {
    Bytes bytes;
    std::string host;
    long port = 0;
};

// The descriptor of this process's datagram socket bound to the local port, or -1.
int datagramSocketWithLocalPort(long port);

// The inode of this process's datagram socket bound to the local port, or 0.
// Read from the system's socket tables, never through a descriptor, so it
// cannot race with a thread that closes descriptors or is given reused ones.
unsigned long datagramSocketInode(long port);

// Raises the limit of open descriptors to at least `count`; false when the
// hard limit is lower.
bool allowDescriptors(long count);

// A datagram socket bound to the wildcard address of its family, so that it
// also receives broadcast and multicast datagrams.
class UdpSocket {
public:
    // `shared`: with address reuse, so that others may bind the port too.
    explicit UdpSocket(long port = 0, int family = AF_INET, bool shared = true);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    long port() const { return port_; }
    bool sendTo(const std::string& host, long port, const Bytes& bytes);
    std::optional<Datagram> receive(std::chrono::milliseconds timeout = patience);
    // The time-to-live of the next IPv4 datagram, or -1 when none came in time.
    int receiveTtl(std::chrono::milliseconds timeout = patience);
    bool joinGroup(const std::string& group);
    bool enableBroadcast();

private:
    int fd_ = -1;
    int family_ = AF_INET;
    long port_ = 0;
};

// Repeats the attempt (a send that a receiver not ready yet loses), pumping
// the patch a moment after each, until `arrived` holds; false when it does not
// within the time-out. A receiver opens its socket and joins its groups in a
// thread of its own, so only a datagram that gets through shows it is ready.
bool repeatUntil(Patch& patch, const std::function<void()>& attempt, const std::function<bool()>& arrived,
                 std::chrono::milliseconds timeout = patience);

// Sends the bytes from the socket to the host and port until `arrived` holds.
bool resendUntil(Patch& patch, UdpSocket& from, const std::string& host, long port, const Bytes& bytes,
                 const std::function<bool()>& arrived, std::chrono::milliseconds timeout = patience);

// Whether a datagram sent to the address (a broadcast or a group that the
// receiver joins) comes back to a socket of this machine. Empty when it does,
// else the reason to skip.
std::string broadcastUnavailable();
std::string multicastUnavailable(const std::string& group);

}  // namespace kovra::test
