/*
 * Opens, accepts, polls, reads and writes IPv4 and IPv6 sockets for the layers above, and turns
 * their addresses into symbols and ports. Nothing is kept between calls: a caller owns each
 * descriptor, and failures come back as a return value with text in an ErrnoError. Opening goes
 * from the name lookup through the addresses found until one can be bound or connected. Connecting
 * and sending share one wait, which ends on readiness, a stop, a deadline or a failed poll. Opened
 * sockets are non-blocking, so that this wait, and not the system call, decides how long a thread
 * is held.
 */
#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kovra {

namespace {

// The longest single poll while a send waits. A caller that clears only the running flag and
// writes to no wake-up descriptor is therefore noticed within about this time.
constexpr int sendSliceMs = 100;

// Frees the lookup result on whichever path leaves the function, including the early returns
// inside the address loops.
struct AddrInfoList {
    addrinfo* head = nullptr;
    ~AddrInfoList() {
        if (head) {
            freeaddrinfo(head);
        }
    }
};

// getaddrinfo reports through its own codes, not errno, so the text must come from gai_strerror.
// The stored code is likewise a resolver code and must not be read as an errno value.
void setResolverError(ErrnoError& error, int code) {
    char text[ErrnoError::textSize];
    std::snprintf(text, sizeof text, "getaddrinfo(): %s", gai_strerror(code));
    error.setMessage(text, code);
}

bool setIntOption(Socket s, int level, int name, int value) {
    return setsockopt(s, level, name, &value, sizeof value) == 0;
}

// Accepts a null target for callers that don't want the address. Zeroing first leaves no old bytes
// behind a short IPv4 address in a structure that also has room for IPv6.
void copyAddress(SocketAddress* out, const sockaddr* address, socklen_t length) {
    if (out) {
        std::memset(out, 0, sizeof *out);
        std::memcpy(out, address, std::min<size_t>(length, sizeof *out));
    }
}

// Milliseconds until the deadline, capped by `cap` (-1: none).
int remainingMs(const SocketWait& wait, int cap) {
    // No deadline: the cap goes through as it is, and -1 makes poll wait without limit.
    if (wait.deadline == SocketWait::Clock::time_point::max()) {
        return cap;
    }
    // Rounded up: with 0.4 ms left, rounding down would give 0 and the wait loop would spin until
    // the deadline passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait.deadline -
                                                                   SocketWait::Clock::now())
                          .count();
    // A passed deadline must become 0, since poll takes a negative value as no limit. The upper
    // bound keeps the value within int; a longer deadline still holds because waitFor computes the
    // rest again on each turn.
    const int ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    // With 250 ms left, a cap of 100 gives 100 and a cap of -1 gives 250; with 40 ms left, a cap
    // of 100 gives 40.
    return cap < 0 ? ms : std::min(ms, cap);
}

// Only Failed comes with an error text from waitFor. For Stopped and Expired the caller chooses
// the words.
enum class WaitResult { Ready, Stopped, Expired, Failed };

// Waits for `events` on the socket, giving up on a stop or the deadline; with
// `sliceMs` the flag is read again at least that often.
WaitResult waitFor(ErrnoError& error, const SocketWait& wait, Socket s, short events,
                   int sliceMs, short& revents) {
    for (;;) {
        // The stop is tested before the deadline, so a wait that is both stopped and expired
        // reports Stopped.
        if (wait.stopped()) {
            return WaitResult::Stopped;
        }
        if (wait.expired()) {
            return WaitResult::Expired;
        }
        pollfd entries[2] = {{s, events, 0}, {wait.wakeFd, POLLIN, 0}};
        // Without a wake-up descriptor the second entry is left out, and a stop is seen only
        // through the flag at the top of the loop.
        const nfds_t count = wait.wakeFd >= 0 ? 2 : 1;
        const int n = ::poll(entries, count, remainingMs(wait, sliceMs));
        if (n < 0) {
            // A signal only restarts the turn. The time left is taken from the fixed deadline
            // again, so repeated signals don't lengthen the wait.
            if (errno == EINTR) {
                continue;
            }
            error.setFromErrno(errno, "poll(): ");
            return WaitResult::Failed;
        }
        // A stop wins over a socket that became ready in the same poll. The wake-up descriptor is
        // not read here, so it stays readable for other waits on it.
        if (count == 2 && entries[1].revents != 0) {
            return WaitResult::Stopped;
        }
        // poll also reports POLLERR, POLLHUP and POLLNVAL unasked, so Ready means that something
        // happened, not that the requested event did. Callers have to check further.
        if (n > 0 && entries[0].revents != 0) {
            revents = entries[0].revents;
            return WaitResult::Ready;
        }
    }
}

// A non-blocking connect, waited for; true when connected.
bool connectWithin(Socket s, const sockaddr* address, socklen_t length, const SocketWait& wait) {
    if (::connect(s, address, length) == 0) {
        return true;
    }
    // After EINTR the connection attempt goes on in the background just as after EINPROGRESS, so
    // both are waited for; calling connect again would be wrong.
    if (errno != EINPROGRESS && errno != EINTR) {
        return false;
    }
    ErrnoError ignored;
    short revents = 0;
    // With no slice, a wait without a deadline sleeps until the socket or the wake-up descriptor
    // reports. Clearing the running flag alone does not end it.
    if (waitFor(ignored, wait, s, POLLOUT, -1, revents) != WaitResult::Ready) {
        return false;
    }
    // A failed connection makes the socket writable too. SO_ERROR tells the two apart: 0 when
    // connected, otherwise the reason, such as ECONNREFUSED.
    int code = 0;
    socklen_t size = sizeof code;
    return getsockopt(s, SOL_SOCKET, SO_ERROR, &code, &size) == 0 && code == 0;
}

// Binds a client socket to its local service; false closes nothing.
bool bindLocal(ErrnoError& error, Socket s, const addrinfo* remote, const char* localService) {
    if (!setIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1)) {
        return false;
    }
    // The lookup is limited to the family and type of the remote address, because a socket of one
    // family can't be bound to an address of the other. AI_PASSIVE with no host gives the wildcard
    // address.
    addrinfo hints{};
    hints.ai_family = remote->ai_family;
    hints.ai_socktype = remote->ai_socktype;
    hints.ai_flags = AI_PASSIVE;
    AddrInfoList local;
    const int rc = getaddrinfo(nullptr, localService, &hints, &local.head);
    if (rc != 0) {
        setResolverError(error, rc);
        return false;
    }
    for (const addrinfo* a = local.head; a; a = a->ai_next) {
        if (::bind(s, a->ai_addr, a->ai_addrlen) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// A non-empty host makes a client socket, otherwise the socket is bound to the local service as a
// server. The addresses found are tried in order and the first that passes every step is returned,
// still non-blocking. The name lookup itself blocks and heeds neither a stop nor the deadline in
// the wait, so don't call this with the object's token held.
Socket openSocket(ErrnoError& error, bool stream, const char* host, const char* destinationService,
                  const char* localService, SocketAddress* outAddress, int backlog, int family,
                  const SocketWait* wait) {
    const bool client = host && host[0] != '\0';
    const bool broadcast = client && !stream && std::strcmp(host, "255.255.255.255") == 0;
    const bool hasLocal = localService && localService[0] != '\0';
    const SocketWait forever;
    const SocketWait& connectWait = wait ? *wait : forever;

    ErrnoError::reset(&error);
    addrinfo hints{};
    // The limited broadcast address exists only in IPv4, so the requested family is overridden for
    // it.
    hints.ai_family = broadcast ? AF_INET : family;
    hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = client ? 0 : AI_PASSIVE;
    AddrInfoList results;
    const int rc = getaddrinfo(client ? host : nullptr,
                               client ? destinationService : localService, &hints, &results.head);
    if (rc != 0) {
        setResolverError(error, rc);
        return noSocket;
    }

    for (const addrinfo* a = results.head; a; a = a->ai_next) {
        // Without this test, a stop during one connect would only move the loop on to the next
        // address.
        if (connectWait.stopped()) {
            break;
        }
        Socket s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            a->ai_protocol);
        if (s < 0) {
            continue;
        }
        bool ok = true;
        // Must come before the connect below: the system refuses a broadcast destination on a
        // socket without this option.
        if (broadcast) {
            ok = setIntOption(s, SOL_SOCKET, SO_BROADCAST, 1);
        }
        if (ok && client) {
            if (hasLocal) {
                ok = bindLocal(error, s, a, localService);
            }
            // A datagram client whose caller asks for the address stays unconnected, and the
            // caller passes that address with each send. Streams, and datagram clients without
            // outAddress, are connected here.
            if (ok && !(!stream && outAddress)) {
                ok = connectWithin(s, a->ai_addr, a->ai_addrlen, connectWait);
            }
        } else if (ok) {
            // The order matters: address reuse has an effect only if set before bind, and listen
            // needs the bound address. Datagram servers end at bind.
            ok = setIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1) &&
                 ::bind(s, a->ai_addr, a->ai_addrlen) == 0 &&
                 (!stream || ::listen(s, backlog) == 0);
        }
        if (!ok) {
            closeSocket(s);
            continue;
        }
        // Written only on success, so a failed open leaves the caller's address untouched. It is
        // the address looked up, not one asked back from the socket: a server opened on port 0
        // gets 0 here, not the port the system picked.
        copyAddress(outAddress, a->ai_addr, a->ai_addrlen);
        // An earlier address may have left a resolver text from bindLocal, which must not
        // accompany a valid socket.
        error.clear();
        return s;
    }
    error.setMessage("Can't open socket", -1);
    return noSocket;
}

// Turns the ports into the service strings openSocket expects. A source port of 0 becomes an empty
// string, so no local bind is made. With an empty host openSocket takes its server path, and the
// source port is the one bound.
Socket openClientSocket(ErrnoError& error, bool stream, const char* host, long destinationPort,
                        long sourcePort, SocketAddress* outAddress, int backlog, int family,
                        const SocketWait* wait) {
    char destination[64] = "";
    char local[64] = "";
    if (sourcePort != 0) {
        std::snprintf(local, sizeof local, "%ld", sourcePort);
    }
    if (host && host[0] != '\0') {
        std::snprintf(destination, sizeof destination, "%ld", destinationPort);
    }
    return openSocket(error, stream, host, destination, local, outAddress, backlog, family, wait);
}

Socket openServerSocket(ErrnoError& error, bool stream, long port, SocketAddress* outAddress,
                        int backlog, int family) {
    char local[64];
    std::snprintf(local, sizeof local, "%ld", port);
    return openSocket(error, stream, nullptr, "", local, outAddress, backlog, family);
}

// Resets the caller's variable, so closing twice through the same variable can't hit a number the
// system has since given to another socket. Copies of the number held elsewhere are not reset.
void closeSocket(Socket& socket, bool) {
    if (socket >= 0) {
        ::close(socket);
        socket = noSocket;
    }
}

// Ends the connection but keeps the descriptor number taken, so a thread polling it sees the
// hang-up and can close it in its own time.
void shutdownSocket(Socket socket) {
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
    }
}

void setBlocking(Socket socket, ErrnoError& error, bool blocking) {
    // errno is handed to the error on success as well, so an old value would be reported as a
    // failure of this call.
    errno = 0;
    const int flags = fcntl(socket, F_GETFL);
    if (flags >= 0) {
        fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
    }
    error.setFromErrno(errno);
}

// A negative result without an error text means that no connection was waiting. The new socket
// does not inherit O_NONBLOCK from the listening one and is blocking until setBlocking changes it.
Socket acceptConnection(ErrnoError& error, Socket listening, SocketAddress* peer) {
    ErrnoError::reset(&error);
    socklen_t length = sizeof(SocketAddress);
    Socket s;
    do {
        s = ::accept4(listening, peer ? asSockaddr(*peer) : nullptr, peer ? &length : nullptr,
                      SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error.setFromErrno(errno, "accept(): ");
        }
    }
    return s;
}

// Returns once an entry has events, poll fails, or a timeout passes with the running flag cleared.
// The timeout is thus the interval at which the flag is read, not a limit on the call; with a
// negative one, only an event can end the wait, so a stop needs a wake-up descriptor among the
// entries.
int pollSockets(ErrnoError& error, const std::atomic<bool>& running, pollfd* entries,
                std::size_t count, int timeoutMs) {
    for (std::size_t i = 0; i < count; ++i) {
        entries[i].revents = 0;
    }
    ErrnoError::reset(&error);
    int n;
    for (;;) {
        n = ::poll(entries, count, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Events are returned even after a stop, since the flag counts only when nothing was
        // ready.
        if (n != 0 || !running.load()) {
            break;
        }
    }
    if (n < 0) {
        error.setFromErrno(errno, "poll(): ");
    } else if (n == 0) {
        error.setMessage("poll(): aborted.", -1);
    }
    return n;
}

int pollSockets(ErrnoError& error, const std::atomic<bool>& running, std::vector<pollfd>& entries,
                int timeoutMs) {
    return pollSockets(error, running, entries.data(), entries.size(), timeoutMs);
}

// The buffer is grown to the full size for the read and then cut to what arrived. 0 means the peer
// closed a stream, or an empty datagram; -1 without an error text means nothing was waiting. A
// datagram longer than size loses its tail.
long receiveBytes(ByteVector& buffer, std::size_t size, bool stream, ErrnoError& error,
                  Socket socket, SocketAddress* sender) {
    buffer.resize(size);
    ErrnoError::reset(&error);
    long count;
    const char* prefix;
    do {
        if (sender && !stream) {
            socklen_t length = sizeof(SocketAddress);
            prefix = "recvfrom(): ";
            count = ::recvfrom(socket, buffer.data(), size, 0, asSockaddr(*sender), &length);
        } else {
            prefix = "recv(): ";
            count = ::recv(socket, buffer.data(), size, 0);
        }
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        buffer.clear();
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error.setFromErrno(errno, prefix);
        }
    } else {
        buffer.resize(static_cast<std::size_t>(count));
    }
    return count;
}

long receiveStream(ByteVector& buffer, std::size_t size, ErrnoError& error, Socket socket) {
    return receiveBytes(buffer, size, true, error, socket, nullptr);
}

long receiveDatagram(ByteVector& buffer, std::size_t size, ErrnoError& error, Socket socket,
                     SocketAddress* sender) {
    return receiveBytes(buffer, size, false, error, socket, sender);
}

// Returns 0 once every byte was handed to the system, otherwise -1 with an error. The socket is
// left open, and part of the data may already have gone out, so a failed stream can't simply be
// sent again.
int sendWithin(ErrnoError& error, const SocketWait& wait, Socket socket, const void* data,
               std::size_t size, const sockaddr* destination) {
    error.clear();
    if (socket < 0) {
        error.setMessage("poll(): the specified sender socket is invalid.", -1);
        return -1;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The length has to match the family. Anything but AF_INET is taken as IPv6, so pass no other
    // kind.
    const socklen_t destinationLength =
        destination ? (destination->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6))
                    : 0;
    std::size_t sent = 0;
    // The socket is tried first; only a socket that takes nothing is waited for.
    bool full = false;
    do {
        if (full) {
            short revents = 0;
            // The deadline is tested only in here, so a socket that keeps taking bytes is not
            // timed out. For 10 bytes of which the first send takes 6, the next send may find the
            // socket full; the loop then waits here and goes on from byte 6.
            switch (waitFor(error, wait, socket, POLLOUT, sendSliceMs, revents)) {
            case WaitResult::Ready:
                break;
            case WaitResult::Stopped:
                error.setMessage("poll(): aborted.", -1);
                return -1;
            case WaitResult::Expired:
                error.setMessage("sendAll(): timed out.", -1);
                return -1;
            case WaitResult::Failed:
                return -1;
            }
            // Ready without POLLOUT means only error or hang-up bits were set, and another send
            // could not make progress.
            if (!(revents & POLLOUT)) {
                error.setMessage((revents & POLLNVAL)
                                     ? "poll(): the specified sender socket is invalid."
                                     : "poll(): unknown error during send.",
                                 -1);
                return -1;
            }
        } else if (wait.stopped()) {
            error.setMessage("poll(): aborted.", -1);
            return -1;
        }
        ssize_t n;
        do {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
            // SIGPIPE could end the whole host process.
            n = destination ? ::sendto(socket, bytes + sent, size - sent, MSG_NOSIGNAL, destination,
                                       destinationLength)
                            : ::send(socket, bytes + sent, size - sent, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (full) {
            continue;
        }
        if (n < 0) {
            error.setFromErrno(errno);
            return -1;
        }
        sent += static_cast<std::size_t>(n);
        // A stop counts only while bytes remain: a send whose last bytes have just gone is still a
        // success.
        if (sent < size && (wait.stopped())) {
            error.setMessage("sendAll(): aborted.", -1);
            return -1;
        }
    } while (sent < size);
    return 0;
}

// Closes the socket on any failure, a stop included, and sets the caller's variable to noSocket,
// since a stream cut off midway can't be resumed. An onSend callback must not close its
// descriptor; sendWithin followed by shutdownSocket fits there.
int sendAll(ErrnoError& error, const std::atomic<bool>& running, Socket& socket, const void* data,
            std::size_t size, const sockaddr* destination) {
    SocketWait wait;
    wait.running = &running;
    const int rc = sendWithin(error, wait, socket, data, size, destination);
    if (rc != 0) {
        closeSocket(socket);
    }
    return rc;
}

int sendAll(ErrnoError& error, Socket& socket, const void* data, std::size_t size,
            const sockaddr* destination) {
    const int rc = sendWithin(error, SocketWait{}, socket, data, size, destination);
    if (rc != 0) {
        closeSocket(socket);
    }
    return rc;
}

// Applies the options in table order and stops at the first failure, leaving those already set in
// place. With idle 30, interval 0 and 3 probes, it switches keep-alive on, sets the idle time and
// probe count, and leaves the interval alone.
bool setKeepAlive(Socket socket, bool on, int idleSeconds, int intervalSeconds, int probes,
                  ErrnoError& error) {
    error.clear();
    const struct {
        int level;
        int name;
        int value;
        const char* prefix;
    } options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "setsockopt(SO_KEEPALIVE): "},
        {IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds, "setsockopt(TCP_KEEPIDLE): "},
        {IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds, "setsockopt(TCP_KEEPINTVL): "},
        {IPPROTO_TCP, TCP_KEEPCNT, probes, "setsockopt(TCP_KEEPCNT): "},
    };
    for (const auto& option : options) {
        // Below 1 the system would refuse the value: its default stays.
        if (option.level == IPPROTO_TCP && option.value < 1) {
            continue;
        }
        if (!setIntOption(socket, option.level, option.name, option.value)) {
            error.setFromErrno(errno, option.prefix);
            return false;
        }
        // Switching off needs only the first entry; the timings have no effect then.
        if (!on) {
            break;
        }
    }
    return true;
}

bool isMulticast(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        const unsigned first = reinterpret_cast<const unsigned char*>(&in->sin_addr.s_addr)[0];
        return first >= 224 && first <= 239;
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return in6->sin6_addr.s6_addr[0] == 0xff;
}

// An address of another family gives the empty symbol. The scope of a link-local IPv6 address is
// not part of the text, so such a symbol alone doesn't name the interface.
t_symbol* hostFromSockaddr(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof text);
    }
    return gensym(text);
}

// The port stays in network byte order, so convert it with ntohs before showing or comparing it:
// on a little-endian machine port 8000 (0x1F40) reads as 16415 (0x401F) here.
unsigned short portOfSockaddr(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(address)->sin_port;
    }
    return reinterpret_cast<const sockaddr_in6*>(address)->sin6_port;
}

// The port is converted to host order here, so endpoints hold the number a user would type.
Endpoint endpointFromSockaddr(const sockaddr* address) {
    return Endpoint{hostFromSockaddr(address), static_cast<long>(ntohs(portOfSockaddr(address)))};
}

}  // namespace kovra
