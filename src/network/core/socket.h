// The socket layer: stateless functions through which every network external
// opens, waits on, reads, writes and closes its sockets. Failures are reported
// through an ErrnoError; would-block is never an error.
#pragma once

#include "byte_vector.h"
#include "errno_error.h"
#include "host.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace kovra {

using Socket = int;
constexpr Socket noSocket = -1;

// A socket address buffer (128 bytes): large enough for every family.
using SocketAddress = sockaddr_storage;

t_symbol* emptySymbol();

// A peer: numeric host text interned as a symbol, and a port in host order.
// Ordered by symbol identity, then port.
struct Endpoint {
    t_symbol* host = emptySymbol();
    long port = 0;

    friend bool operator==(const Endpoint& a, const Endpoint& b) {
        return a.host == b.host && a.port == b.port;
    }
    friend bool operator<(const Endpoint& a, const Endpoint& b) {
        return a.host != b.host ? std::less<t_symbol*>()(a.host, b.host) : a.port < b.port;
    }
};

// What cuts a wait short: a cleared running flag, a readable wake-up
// descriptor (a run's pipe, never read, so it stays readable once written) or
// a deadline. An empty wait never gives up; the system's own time-outs hold.
struct SocketWait {
    using Clock = std::chrono::steady_clock;

    const std::atomic<bool>* running = nullptr;
    int wakeFd = -1;
    Clock::time_point deadline = Clock::time_point::max();

    bool stopped() const { return running && !running->load(); }
    bool expired() const { return Clock::now() >= deadline; }
};

// Opens a client socket (a host is given: connected, or for a datagram socket
// with an out address only resolved) or a passive one (no or empty host: bound
// to localService on every address, and listening when stream). Every socket
// it returns is non-blocking. A connect is started non-blocking and waited for
// with `wait`, so a stop or a deadline ends it. Returns -1 on every failure.
Socket openSocket(ErrnoError& error, bool stream, const char* host, const char* destinationService,
                  const char* localService, SocketAddress* outAddress, int backlog, int family,
                  const SocketWait* wait = nullptr);
Socket openClientSocket(ErrnoError& error, bool stream, const char* host, long destinationPort,
                        long sourcePort, SocketAddress* outAddress, int backlog, int family,
                        const SocketWait* wait = nullptr);
Socket openServerSocket(ErrnoError& error, bool stream, long port, SocketAddress* outAddress,
                        int backlog, int family);

// Closes and sets the socket to -1; endOfUse only matters for Winsock.
void closeSocket(Socket& socket, bool endOfUse = false);
// Ends both directions without closing the descriptor: whoever polls it sees a
// hang-up, whoever sends on it fails at once.
void shutdownSocket(Socket socket);
void setBlocking(Socket socket, ErrnoError& error, bool blocking);
Socket acceptConnection(ErrnoError& error, Socket listening, SocketAddress* peer);

// Polls again while poll answers 0 and the flag is set; EINTR is retried.
int pollSockets(ErrnoError& error, const std::atomic<bool>& running, pollfd* entries,
                std::size_t count, int timeoutMs);
int pollSockets(ErrnoError& error, const std::atomic<bool>& running, std::vector<pollfd>& entries,
                int timeoutMs);

long receiveBytes(ByteVector& buffer, std::size_t size, bool stream, ErrnoError& error,
                  Socket socket, SocketAddress* sender);
// A count of 0: the peer closed. The socket stays open: a run's connection
// is closed only by its run, after the run has forgotten it
// (ServerCallbacksBase::endConnection).
long receiveStream(ByteVector& buffer, std::size_t size, ErrnoError& error, Socket socket);
long receiveDatagram(ByteVector& buffer, std::size_t size, ErrnoError& error, Socket socket,
                     SocketAddress* sender);

// Writes every byte, waiting for writability 100 ms at a time. Never closes
// the socket. 0 when all went; -1 after a failure, a stop ("poll(): aborted."
// while waiting, "sendAll(): aborted." between two writes) or the deadline
// ("sendAll(): timed out.").
int sendWithin(ErrnoError& error, const SocketWait& wait, Socket socket, const void* data,
               std::size_t size, const sockaddr* destination);
// sendWithin for sockets the caller owns outright: a failure closes the socket.
int sendAll(ErrnoError& error, const std::atomic<bool>& running, Socket& socket, const void* data,
            std::size_t size, const sockaddr* destination);
int sendAll(ErrnoError& error, Socket& socket, const void* data, std::size_t size,
            const sockaddr* destination);

// The most the system takes for each keep-alive setting (the least is 1).
inline constexpr long maxKeepAliveIdle = 32767;
inline constexpr long maxKeepAliveInterval = 32767;
inline constexpr long maxKeepAliveProbes = 127;

// The idle time, interval and probe count apply only when on; a value below 1
// leaves the system's default for that option. false, with the error naming
// the option, when the system refused one; the options before it are set.
bool setKeepAlive(Socket socket, bool on, int idleSeconds, int intervalSeconds, int probes,
                  ErrnoError& error);

bool isMulticast(const sockaddr* address);
Endpoint endpointFromSockaddr(const sockaddr* address);
t_symbol* hostFromSockaddr(const sockaddr* address);
// As stored: network byte order.
unsigned short portOfSockaddr(const sockaddr* address);

inline const sockaddr* asSockaddr(const SocketAddress& a) {
    return reinterpret_cast<const sockaddr*>(&a);
}
inline sockaddr* asSockaddr(SocketAddress& a) { return reinterpret_cast<sockaddr*>(&a); }

}  // namespace kovra
