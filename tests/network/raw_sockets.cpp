/*
 * Opens plain POSIX sockets for tests and turns system-call failures into return values, so a test
 * can check or skip instead of crashing. The socket classes mark a failed open with a descriptor
 * of -1 and close what they own in their destructors. Reads wait in poll before they touch the
 * socket, which is what bounds them in time even though the sockets are blocking. The free
 * functions at the end build on UdpSocket: they send a datagram again and again until it is seen
 * to arrive or a deadline passes.
 */
#include "raw_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace kovra::test {

namespace {

// Fills in the loopback address for the family and returns the length of the structure used, which
// bind and connect need instead of the size of the whole storage. Any family other than AF_INET6
// is treated as IPv4. Port 0 leaves the choice of port to the system when the address is bound.
socklen_t fillLoopback(sockaddr_storage& address, int family, long port) {
    std::memset(&address, 0, sizeof address);
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof *in6;
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof *in;
}

// A hang-up or a socket error also makes poll return above zero, so true means that the next recv
// will not block, not that there is data. A time-out and a failed poll both give false.
bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

long localPortOf(int fd) {
    // Zeroed so that a failed getsockname leaves family 0, which takes the IPv4 branch and yields
    // port 0.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

long freePort() {
    // Below the system's ephemeral range, so that no socket bound to port 0
    // (an external's, a test peer's) can be given the same port meanwhile.
    long low = 32768;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        long first = 0, last = 0;
        // A range that starts at 2048 or lower is ignored, which leaves at least 1025 ports to
        // pick from: with first = 2049 the pick runs from 1024 to 2048.
        if (std::fscanf(range, "%ld %ld", &first, &last) == 2 && first > 2048) low = first;
        std::fclose(range);
    }
    // Seeded once per process and kept between calls, so that repeated calls go on through one
    // random sequence.
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<long> pick(1024, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const long port = pick(random);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // TCP and UDP have separate port spaces, so both binds can succeed on one number, and both
        // must. A socket that could not be created is -1, its bind fails, and the port counts as
        // taken. Both are closed before the return, so the port is not reserved for the caller.
        const bool free = ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                          ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(udp);
        ::close(tcp);
        if (free) {
            return port;
        }
    }
    // After 200 failed picks the result is 0, which is no usable port.
    return 0;
}

// Creating an IPv6 socket can succeed on a machine that has no ::1 address, so the answer comes
// from the bind. A datagram socket suffices, as nothing is sent.
bool haveIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_storage address;
    const socklen_t length = fillLoopback(address, AF_INET6, 0);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

Sink::Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set on the listener before it listens, because connections completed in its queue inherit
    // the buffer size. Linux doubles the value for its own bookkeeping, so a sender gets a little
    // further than 4096 bytes.
    const int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_storage address;
    const socklen_t length = fillLoopback(address, AF_INET, 0);
    // On failure the port stays 0 and the descriptor -1, which the destructor skips. Up to about
    // 64 connections can wait in the queue, as nobody accepts them.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 64) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = localPortOf(fd_);
}

Sink::~Sink() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

TcpConnection::TcpConnection(long port, int family, std::chrono::milliseconds timeout,
                             int receiveBuffer) {
    // Non-blocking only for the connect, so that the wait for it can be limited by the time-out.
    fd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    const socklen_t length = fillLoopback(address, family, port);
    if (fd_ < 0) {
        return;
    }
    // The window scale is agreed on in the TCP handshake, so the buffer has to be set before
    // connect to take full effect.
    if (receiveBuffer > 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    bool connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    // EINPROGRESS means the handshake is under way. POLLOUT then reports that it ended, well or
    // badly, and SO_ERROR tells which: 0 for a connection, otherwise the error, such as a refusal.
    if (!connected && errno == EINPROGRESS) {
        pollfd entry{fd_, POLLOUT, 0};
        int code = -1;
        socklen_t size = sizeof code;
        connected = ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1 &&
                    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &code, &size) == 0 && code == 0;
    }
    if (!connected) {
        // Sets the descriptor to -1, which is how connected() reports the failure.
        close();
        return;
    }
    // Back to blocking mode: send relies on it to wait for room instead of failing when the buffer
    // is full.
    const int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    localPort_ = localPortOf(fd_);
}

TcpConnection::~TcpConnection() { close(); }

// One call may take only part of the bytes, so the loop goes on from where it stopped. It has no
// time-out and blocks for as long as the peer leaves no room. Empty input gives true on an open
// connection.
bool TcpConnection::send(const Bytes& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error; without it SIGPIPE
        // would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

// The deadline is fixed at the start, so a peer that trickles bytes cannot extend it. A time-out,
// a close or an error ends the loop early and returns what has come, so the caller has to check
// the size.
Bytes TcpConnection::receive(std::size_t count, std::chrono::milliseconds timeout) {
    Bytes bytes;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (fd_ >= 0 && bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd_, left)) {
            break;
        }
        unsigned char chunk[4096];
        // Asks for no more than is still missing, so later bytes stay in the socket for the next
        // call. For a count of 5000 the first read takes at most 4096, and after a full one the
        // second takes at most 904.
        const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
        if (n <= 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

bool TcpConnection::silentFor(std::chrono::milliseconds duration) {
    if (fd_ < 0 || !readable(fd_, duration)) {
        return true;
    }
    unsigned char byte;
    // Peeking leaves the byte for a later receive. A result of 0 (closed) or -1 (reset) is not
    // data, so it counts as silence.
    return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
}

// Reads and throws away whatever is still queued, because the end of the stream shows only after
// the data before it. A reset counts as closed too, as does a connection already closed on this
// side.
bool TcpConnection::waitClosed(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd_, left)) {
            return false;
        }
        unsigned char chunk[4096];
        if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) {
            return true;
        }
    }
    return true;
}

void TcpConnection::reset() {
    if (fd_ >= 0) {
        // Lingering switched on with zero seconds makes close drop unsent data and send a reset
        // instead of the normal end.
        const linger abort{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close();
}

void TcpConnection::close() {
    // The check and the -1 make a second close harmless, so the destructor may follow an explicit
    // close or reset without closing a number that has been reused since.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

UdpSocket::UdpSocket(long port, int family, bool shared) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    const int on = shared ? 1 : 0;
    // Has to come before the bind, where the system decides whether the port may be shared. On
    // Linux the other socket must have set the option as well.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        in->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *in;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Asked of the system and not copied from the argument, since a port argument of 0 gets a
    // number assigned by the bind.
    port_ = localPortOf(fd_);
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool UdpSocket::sendTo(const std::string& host, long port, const Bytes& bytes) {
    addrinfo hints{};
    // Limits the lookup to the socket's own family, so an IPv4 address given to an IPv6 socket
    // fails here. Only the first result is used.
    hints.ai_family = family_;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0) {
        return false;
    }
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, result->ai_addr, result->ai_addrlen);
    freeaddrinfo(result);
    return n == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpSocket::receive(std::chrono::milliseconds timeout) {
    if (fd_ < 0 || !readable(fd_, timeout)) {
        return std::nullopt;
    }
    Datagram d;
    // Larger than any UDP payload (at most 65507 bytes over plain IPv4), so no datagram is cut
    // short.
    d.bytes.resize(70000);
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    // Only a negative result is a failure: 0 is a valid empty datagram and is returned with empty
    // bytes.
    if (n < 0) {
        return std::nullopt;
    }
    d.bytes.resize(static_cast<std::size_t>(n));
    char text[INET6_ADDRSTRLEN] = "";
    if (from.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<sockaddr_in6*>(&from);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        d.port = ntohs(in6->sin6_port);
    } else {
        const auto* in = reinterpret_cast<sockaddr_in*>(&from);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        d.port = ntohs(in->sin_port);
    }
    d.host = text;
    return d;
}

// Takes the next datagram off the socket for its time-to-live alone; the payload is discarded, and
// a later receive will not see it.
int UdpSocket::receiveTtl(std::chrono::milliseconds timeout) {
    const int on = 1;
    setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    if (fd_ < 0 || !readable(fd_, timeout)) {
        return -1;
    }
    unsigned char data[70000];
    iovec vector{data, sizeof data};
    // The control messages are read in place as cmsghdr structures, so the buffer needs their
    // alignment.
    alignas(cmsghdr) unsigned char control[256];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd_, &message, 0) < 0) {
        return -1;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
            int ttl = 0;
            // Copied out because CMSG_DATA need not be aligned for an int.
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            return ttl;
        }
    }
    return -1;
}

// The group must be a numeric address, as inet_pton resolves no names. The interface is left open
// in both families (index 0 or INADDR_ANY), so the system picks it.
bool UdpSocket::joinGroup(const std::string& group) {
    if (family_ == AF_INET6) {
        ipv6_mreq request{};
        if (inet_pton(AF_INET6, group.c_str(), &request.ipv6mr_multiaddr) != 1) {
            return false;
        }
        return setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) == 0;
    }
    ip_mreq request{};
    if (inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr) != 1) {
        return false;
    }
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
}

// Without this option the system refuses a send to a broadcast address.
bool UdpSocket::enableBroadcast() {
    const int on = 1;
    return setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

int datagramSocketWithLocalPort(long port) {
    // Tries descriptor numbers after the three standard streams. A closed number or one that is no
    // socket fails getsockopt and is passed over. The descriptor found still belongs to whoever
    // opened it.
    for (int fd = 3; fd < 4096; ++fd) {
        int type = 0;
        socklen_t length = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM &&
            localPortOf(fd) == port) {
            return fd;
        }
    }
    return -1;
}

unsigned long datagramSocketInode(long port) {
    std::set<unsigned long> own;
    for (int fd = 0; fd < 4096; ++fd) {
        char path[64];
        char target[64] = "";
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        // readlink writes no terminator; the zeroed array and the byte held back supply it. A link
        // that reads "socket:[12345]" puts 12345 into the set.
        const ssize_t n = ::readlink(path, target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) {
            own.insert(inode);
        }
    }
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            // The inode is the tenth column when split at blanks. The local address is hexadecimal
            // with the port after the colon: "0100007F:1F90" gives 0x1F90 = 8080. The tables list
            // other processes' sockets too, hence the check against the set.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const std::size_t colon = local.rfind(':');
            if (fields && colon != std::string::npos &&
                std::stol(local.substr(colon + 1), nullptr, 16) == port && own.count(inode)) {
                return inode;
            }
        }
    }
    return 0;
}

bool allowDescriptors(long count) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= static_cast<rlim_t>(count)) {
        return true;
    }
    if (limit.rlim_max < static_cast<rlim_t>(count)) {
        return false;
    }
    // Only the soft limit changes, and only upwards. With a soft limit of 1024 and a hard one of
    // 4096, a count of 2000 raises the soft limit to 2000, and 5000 is refused.
    limit.rlim_cur = static_cast<rlim_t>(count);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

namespace {

// A loaded machine may be slow to pass a datagram on (or drop one); only a
// probe that never comes back in five seconds, resent every 100 ms, tells that
// the machine does not carry such datagrams at all.
bool probeComesBack(UdpSocket& receiver, const std::function<void()>& resend) {
    // The caller has sent the first probe, so each round listens before it sends again. The
    // deadline is checked after listening, so every resend gets its 100 ms too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (receiver.receive(std::chrono::milliseconds(100))) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        resend();
    }
}

}  // namespace

std::string broadcastUnavailable() {
    UdpSocket receiver;
    UdpSocket sender;
    if (!receiver.valid() || !sender.valid() || !sender.enableBroadcast()) {
        return "no datagram sockets with broadcast here";
    }
    if (!sender.sendTo("255.255.255.255", receiver.port(), {1})) {
        return "this machine cannot send broadcast datagrams";
    }
    if (!probeComesBack(receiver, [&] { sender.sendTo("255.255.255.255", receiver.port(), {1}); })) {
        return "broadcast datagrams do not come back to this machine";
    }
    return "";
}

bool repeatUntil(Patch& patch, const std::function<void()>& attempt, const std::function<bool()>& arrived,
                 std::chrono::milliseconds timeout) {
    // The attempt runs at least once, even with a time-out of zero, and the last round may overrun
    // the deadline by its 100 ms of pumping.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        attempt();
        if (patch.pumpUntil(arrived, std::chrono::milliseconds(100))) {
            return true;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool resendUntil(Patch& patch, UdpSocket& from, const std::string& host, long port, const Bytes& bytes,
                 const std::function<bool()>& arrived, std::chrono::milliseconds timeout) {
    // The result of sendTo is ignored on purpose: a failed send is simply tried again in the next
    // round.
    return repeatUntil(patch, [&] { from.sendTo(host, port, bytes); }, arrived, timeout);
}

std::string multicastUnavailable(const std::string& group) {
    const int family = group.find(':') == std::string::npos ? AF_INET : AF_INET6;
    UdpSocket receiver(0, family);
    UdpSocket sender(0, family);
    if (!receiver.valid() || !sender.valid()) {
        return "no datagram sockets of this family here";
    }
    // Joined before the first send, or the probe could be dropped. The sender need not join:
    // multicast loopback is on by default, which hands its datagrams to members on the same
    // machine.
    if (!receiver.joinGroup(group)) {
        return "this machine cannot join the multicast group " + group;
    }
    if (!sender.sendTo(group, receiver.port(), {1})) {
        return "this machine cannot send to the multicast group " + group;
    }
    if (!probeComesBack(receiver, [&] { sender.sendTo(group, receiver.port(), {1}); })) {
        return "multicast datagrams to " + group + " do not come back to this machine";
    }
    return "";
}

}  // namespace kovra::test
