// Helpers shared by the kovra.tcpClient suites.
#pragma once

#include "connected_client.h"
#include "patch.h"
#include "peer.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kovra::test {

// Megabytes passed as host lists (16 bytes an atom, copied on the way) take
// minutes under the thread sanitizer, far beyond the 10 s within which a
// peer that stopped reading is given up.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool megabytesOfListsTakeMinutes = true;
#else
inline constexpr bool megabytesOfListsTakeMinutes = false;
#endif

inline std::string clientBox(long port, const std::string& extra = "") {
    return "kovra.tcpClient 127.0.0.1 " + std::to_string(port) + (extra.empty() ? "" : " " + extra);
}

// Every int of every list that left an outlet, in order.
inline Bytes allBytes(const Recorder& recorder) {
    Bytes bytes;
    for (const Message& m : recorder.messages()) {
        for (long v : m.longs()) {
            bytes.push_back(static_cast<unsigned char>(v));
        }
    }
    return bytes;
}

inline Bytes bytesOf(std::initializer_list<int> values) {
    Bytes bytes;
    for (int v : values) bytes.push_back(static_cast<unsigned char>(v));
    return bytes;
}

// Calls fn(fd, local address) for every TCP socket of this process until it
// answers true.
template <typename F>
void forEachTcpSocket(F&& fn) {
    DIR* dir = opendir("/proc/self/fd");
    for (bool done = false; dir && !done;) {
        dirent* entry = readdir(dir);
        if (!entry) break;
        const int fd = std::atoi(entry->d_name);
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (fd <= 2 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        int type = 0;
        socklen_t typeLength = sizeof type;
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength);
        if (type != SOCK_STREAM || (address.ss_family != AF_INET && address.ss_family != AF_INET6)) continue;
        done = fn(fd, address);
    }
    if (dir) closedir(dir);
}

// The descriptor of this process's TCP socket bound to the local port, or -1.
inline int socketWithLocalPort(long port) {
    int found = -1;
    forEachTcpSocket([&](int fd, const sockaddr_storage& address) {
        if (address.ss_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port) == port) {
            found = fd;
        }
        return found >= 0;
    });
    return found;
}

// This process's end of a loopback connection: the TCP socket whose peer has
// the port, or -1.
inline int socketWithPeerPort(long port) {
    int found = -1;
    forEachTcpSocket([&](int fd, const sockaddr_storage&) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
            found = fd;
        }
        return found >= 0;
    });
    return found;
}

// How many TCP sockets of this process are in the state (TCP_SYN_SENT, ...).
inline int tcpSocketsInState(int state) {
    int count = 0;
    forEachTcpSocket([&](int fd, const sockaddr_storage&) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == state) ++count;
        return false;
    });
    return count;
}

inline int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, name, &value, &length);
    return value;
}

// A keep-alive setting outside what the system takes: the value that the
// attribute shows, the value the next connection gets (-1: the system's own
// default, as a new socket has it) and the line posted with `verbose` (after
// the class name; none for a value in range).
struct KeepAliveCase {
    std::string message;
    const char* attribute;
    int option;
    long shown;
    long applied;
    std::string posted;
};

inline constexpr long systemDefault = -1;

inline std::vector<KeepAliveCase> keepAliveCases() {
    return {
        {"keepalive_time 40000", "keepalive_time", TCP_KEEPIDLE, 32767, 32767,
         "error: keepalive_time must be 1 to 32767 seconds: 40000 is clamped to 32767"},
        {"keepalive_time 2147483648", "keepalive_time", TCP_KEEPIDLE, 32767, 32767,
         "error: keepalive_time must be 1 to 32767 seconds: 2147483648 is clamped to 32767"},
        {"keepalive_time 0", "keepalive_time", TCP_KEEPIDLE, 0, systemDefault,
         "keepalive_time 0 is below 1: connections keep the system's default"},
        {"keepalive_interval -1", "keepalive_interval", TCP_KEEPINTVL, 0, systemDefault,
         "keepalive_interval -1 is below 1: connections keep the system's default"},
        {"keepalive_interval 32767", "keepalive_interval", TCP_KEEPINTVL, 32767, 32767, ""},
        {"keepalive_probes 0", "keepalive_probes", TCP_KEEPCNT, 0, systemDefault,
         "keepalive_probes 0 is below 1: connections keep the system's default"},
        {"keepalive_probes 128", "keepalive_probes", TCP_KEEPCNT, 127, 127,
         "error: keepalive_probes must be 1 to 127: 128 is clamped to 127"},
        {"keepalive_probes 1", "keepalive_probes", TCP_KEEPCNT, 1, 1, ""},
    };
}

// What a connection gets for the case: its value, or the system's default
// read from a new socket.
inline long expectedOption(const KeepAliveCase& c) {
    if (c.applied != systemDefault) {
        return c.applied;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const long value = intOption(fd, IPPROTO_TCP, c.option);
    close(fd);
    return value;
}

}  // namespace kovra::test
