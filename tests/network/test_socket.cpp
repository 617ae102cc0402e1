/*
 * Runs the socket functions against real loopback sockets, pipes and socket pairs, and checks
 * opening, receiving, sending, polling, keep-alive options and address conversion. The tests pass
 * an ErrnoError into the calls, then compare the result, the error text or code, and what the
 * kernel itself reports for the descriptor. Where a call has to block, a second thread reads,
 * signals or clears the atomic flag that the call watches. That thread is joined before the
 * buffers and descriptors it uses are released. Some functions close the socket and set the
 * caller's variable to -1, so a test that keeps a second copy of the descriptor must then forget
 * it.
 */
#include "peer.h"
#include "socket.h"

#include "kovra/host_control.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace kovra {
namespace {

using namespace std::chrono_literals;
using test::Listener;
using test::patience;

// A wait that a stop or a deadline cuts short ends far sooner than the
// network's own time-outs would end it, even on a loaded machine.
constexpr long long promptMs = 5000;

// Googletest calls SetUp before each test, so host::initialise() has to bear being called many
// times in one process.
class SocketLayer : public ::testing::Test {
protected:
    void SetUp() override { host::initialise(); }
};

// Asks the kernel which port the socket is bound to. portOfSockaddr gives the port in network byte
// order, hence the ntohs.
long localPort(Socket s) {
    SocketAddress address{};
    socklen_t length = sizeof address;
    getsockname(s, asSockaddr(address), &length);
    return ntohs(portOfSockaddr(asSockaddr(address)));
}

// A failed getsockopt leaves the -1 in place, so a missing option is told apart from one that is
// switched off, which reads 0.
int intOption(Socket s, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(s, level, name, &value, &length);
    return value;
}

// Finds out by trying: a listener that could not be opened on the IPv6 loopback has a negative
// descriptor.
bool ipv6Available() {
    Listener probe(AF_INET6);
    return probe.fd() >= 0;
}

struct OpenCase {
    const char* name;
    int family;          // of the loopback listener, 0 for none
    const char* host;    // nullptr: passive
    // Other values reach the call unchanged. That includes -1, which the "bad port" row uses to
    // make the resolver fail.
    long port;           // -2: the listener's port; -3: a port that refuses
    long expectCode;     // 0: success; -1: "Can't open socket"; 1: any resolver code
    // Compared as a prefix of the message, so "getaddrinfo(): " accepts whatever reason the
    // resolver gives after it.
    const char* expectText;
};

TEST_F(SocketLayer, OpenModes) {
    const OpenCase cases[] = {
        {"ipv4 client", AF_INET, "127.0.0.1", -2, 0, ""},
        {"ipv6 client", AF_INET6, "::1", -2, 0, ""},
        {"ipv4 passive", 0, nullptr, 0, 0, ""},
        {"refused", 0, "127.0.0.1", -3, -1, "Can't open socket"},
        {"bad host", 0, "no such host", 80, 1, "getaddrinfo(): "},
        {"bad port", 0, "127.0.0.1", -1, 1, "getaddrinfo(): Servname not supported for ai_socktype"},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.family == AF_INET6 && !ipv6Available()) {
            continue;  // no IPv6 loopback on this machine
        }
        std::unique_ptr<Listener> listener;
        // Built for every row though only the "refused" row uses its port; it lives until the end
        // of the row, past the open call.
        test::RefusingPort refusing;
        long port = c.port;
        if (c.family) {
            listener = std::make_unique<Listener>(c.family);
            port = listener->port();
        } else if (port == -3) {
            port = refusing.port();
        }
        ErrnoError error;
        // AF_UNSPEC lets the same call serve the IPv4 and the IPv6 row, as the numeric host
        // settles the family.
        Socket s = c.host ? openClientSocket(error, true, c.host, port, 0, nullptr, 10, AF_UNSPEC)
                          : openServerSocket(error, true, port, nullptr, 5, AF_INET);
        if (c.expectCode == 0) {
            EXPECT_GE(s, 0);
            EXPECT_FALSE(error.failed()) << error.message();
            EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0) << "sockets come non-blocking";
            if (listener) {
                // A successful accept shows that the connection really reached the listener, and
                // not only that a descriptor came back.
                const int accepted = listener->accept(patience);
                EXPECT_GE(accepted, 0);
                if (accepted >= 0) close(accepted);
            }
        } else {
            EXPECT_EQ(s, -1);
            if (c.expectCode == 1) {
                // Resolver codes differ between systems, so the row rules out only 0, which means
                // success, and -1, which stands for "Can't open socket".
                EXPECT_NE(error.code(), 0);
                EXPECT_NE(error.code(), -1);
            } else {
                EXPECT_EQ(error.code(), c.expectCode);
            }
            // With a start position of 0, rfind can match only at the beginning: it returns 0 for
            // a prefix and npos otherwise.
            EXPECT_EQ(std::string(error.message()).rfind(c.expectText, 0), 0u) << error.message();
        }
        // Runs for the failed rows too, where s is already -1, so closeSocket must accept that
        // value and leave it as it is.
        closeSocket(s);
        EXPECT_EQ(s, -1);
    }
}

TEST_F(SocketLayer, PassiveSocketListensOnEveryAddress) {
    ErrnoError error;
    SocketAddress bound{};
    // Port 0 lets the kernel pick a free port, and the address actually bound comes back in bound.
    Socket s = openServerSocket(error, true, 0, &bound, 5, AF_INET);
    ASSERT_GE(s, 0);
    EXPECT_EQ(hostFromSockaddr(asSockaddr(bound)), gensym("0.0.0.0"));
    EXPECT_EQ(intOption(s, SOL_SOCKET, SO_REUSEADDR), 1);
    // SO_ACCEPTCONN reads 1 only after listen(), so this tells a listening socket from one that is
    // merely bound.
    EXPECT_EQ(intOption(s, SOL_SOCKET, SO_ACCEPTCONN), 1);
    closeSocket(s);
}

TEST_F(SocketLayer, EmptyHostOpensPassiveSocketOnSourcePort) {
    const long port = test::unusedPort();
    ASSERT_GT(port, 0);
    ErrnoError error;
    // With an empty host the remote port 9 plays no part: the socket listens on the source port,
    // as the next checks show.
    Socket s = openClientSocket(error, true, "", 9, port, nullptr, 5, AF_INET);
    ASSERT_GE(s, 0) << error.message();
    EXPECT_EQ(localPort(s), port);
    EXPECT_EQ(intOption(s, SOL_SOCKET, SO_ACCEPTCONN), 1);
    closeSocket(s);
}

TEST_F(SocketLayer, ClientBindsItsSourcePort) {
    Listener listener;
    const long source = test::unusedPort();
    ASSERT_GT(source, 0);
    ErrnoError error;
    // The source port is the fifth argument. The other client tests pass 0 there and leave the
    // choice to the kernel.
    Socket s = openClientSocket(error, true, "127.0.0.1", listener.port(), source, nullptr, 5, AF_UNSPEC);
    ASSERT_GE(s, 0) << error.message();
    EXPECT_EQ(localPort(s), source);
    closeSocket(s);
}

TEST_F(SocketLayer, DatagramClientWithOutAddressIsOnlyResolved) {
    ErrnoError error;
    SocketAddress destination{};
    // Passing an out address changes what the call does: it resolves the host into destination and
    // leaves the socket without a peer, so getpeername must fail below.
    Socket s = openClientSocket(error, false, "127.0.0.1", 9999, 0, &destination, 0, AF_INET);
    ASSERT_GE(s, 0);
    const Endpoint endpoint = endpointFromSockaddr(asSockaddr(destination));
    EXPECT_EQ(endpoint.host, gensym("127.0.0.1"));
    EXPECT_EQ(endpoint.port, 9999);
    SocketAddress peer{};
    socklen_t length = sizeof peer;
    EXPECT_NE(getpeername(s, asSockaddr(peer), &length), 0) << "not connected";
    EXPECT_EQ(intOption(s, SOL_SOCKET, SO_BROADCAST), 0);
    closeSocket(s);
}

TEST_F(SocketLayer, BroadcastOnlyForDatagrams) {
    ErrnoError error;
    SocketAddress destination{};
    // The family asked for is AF_INET6, yet the destination comes back as AF_INET: the family does
    // not shut out a numeric IPv4 host. SO_BROADCAST is then switched on for this address, while
    // the plain address in the test above leaves it at 0.
    Socket s = openClientSocket(error, false, "255.255.255.255", 9999, 0, &destination, 0, AF_INET6);
    ASSERT_GE(s, 0) << error.message();
    EXPECT_EQ(destination.ss_family, AF_INET);
    EXPECT_EQ(intOption(s, SOL_SOCKET, SO_BROADCAST), 1);
    closeSocket(s);

    // The same address over a stream socket cannot be connected to, and the error object from the
    // first call is used again.
    Socket t = openClientSocket(error, true, "255.255.255.255", 9999, 0, nullptr, 0, AF_UNSPEC);
    EXPECT_EQ(t, -1);
    EXPECT_STREQ(error.message(), "Can't open socket");
}

TEST_F(SocketLayer, ConnectGivesUpWhenTheWaitIsStopped) {
    test::BlackHole hole;
    std::atomic<bool> running{true};
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    SocketWait wait;
    wait.running = &running;
    wait.wakeFd = pipeFds[0];
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        // The flag is cleared before the byte is written, so a wait woken by the pipe already
        // finds it false.
        running = false;
        [[maybe_unused]] ssize_t n = write(pipeFds[1], "msg", 3);
    });
    ErrnoError error;
    Socket s = noSocket;
    const long long ms = test::millisecondsOf(
        [&] { s = openClientSocket(error, true, "127.0.0.1", hole.port(), 0, nullptr, 10, AF_UNSPEC, &wait); });
    // The stopper writes to the pipe, so it has to be finished before the pipe is closed.
    stopper.join();
    EXPECT_EQ(s, -1);
    EXPECT_STREQ(error.message(), "Can't open socket");
    EXPECT_LT(ms, promptMs);
    close(pipeFds[0]);
    close(pipeFds[1]);

    // This wait has neither flag nor wake descriptor, so the deadline alone must end the connect.
    // It is reported with the same code, -1, as a stop.
    SocketWait deadline;
    deadline.deadline = SocketWait::Clock::now() + 50ms;
    s = openClientSocket(error, true, "127.0.0.1", hole.port(), 0, nullptr, 10, AF_UNSPEC, &deadline);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(error.code(), -1);
}

TEST_F(SocketLayer, ReceiveEndOfStreamAndWouldBlock) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    ByteVector buffer;
    ErrnoError error;
    Socket s = pair[0];
    // Three outcomes are kept apart here: a negative result with no error means nothing has
    // arrived yet, a positive one is the byte count, and 0 is the end of the stream.
    EXPECT_LT(receiveStream(buffer, 16, error, s), 0);
    EXPECT_TRUE(buffer.empty());
    EXPECT_FALSE(error.failed());
    EXPECT_EQ(s, pair[0]);

    ASSERT_EQ(write(pair[1], "abc", 3), 3);
    // The limit of 2 takes "ab" out of the three bytes waiting; the next call asks for 16 and gets
    // the one that is left.
    EXPECT_EQ(receiveStream(buffer, 2, error, s), 2);
    EXPECT_EQ(buffer, (ByteVector{'a', 'b'}));
    EXPECT_EQ(receiveStream(buffer, 16, error, s), 1);
    close(pair[1]);
    EXPECT_EQ(receiveStream(buffer, 16, error, s), 0);
    EXPECT_FALSE(error.failed());
    // The end of the stream leaves the socket to its owner.
    EXPECT_NE(fcntl(pair[0], F_GETFD), -1);
    EXPECT_EQ(close(pair[0]), 0);
}

// A socket pair with small buffers, so a large send needs the reader.
struct SlowPair {
    // The destructor closes both ends. After a call has closed fds[0], the test must set it to -1,
    // or the destructor would close that number a second time, when it may already belong to
    // another descriptor.
    int fds[2];
    SlowPair() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        int size = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // Only the sending end is non-blocking. The reader's end still blocks in read(), so a
        // reader thread can simply loop.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
    ~SlowPair() {
        if (fds[0] >= 0) close(fds[0]);
        close(fds[1]);
    }
};

TEST_F(SocketLayer, SendAllWritesALargeItemInSlices) {
    SlowPair pair;
    ByteVector data(1 << 20);
    // The bytes follow a pattern that repeats every 256 positions, so a lost or misplaced slice
    // shows up in the comparison. For example i = 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    ByteVector got;
    std::thread reader([&] {
        unsigned char buffer[1000];
        while (got.size() < data.size()) {
            const ssize_t n = read(pair.fds[1], buffer, sizeof buffer);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
    });
    std::atomic<bool> running{true};
    ErrnoError error;
    Socket s = pair.fds[0];
    EXPECT_EQ(sendAll(error, running, s, data.data(), data.size(), nullptr), 0);
    EXPECT_FALSE(error.failed());
    if (s < 0) {
        pair.fds[0] = -1;  // closed by the failed send, which also ends the reader
    }
    // got belongs to the reader until this join; only afterwards may the test compare it.
    reader.join();
    EXPECT_EQ(got, data);
}

// True while the thread is blocked in poll(), as the kernel reports it.
bool blockedInPoll(pid_t thread) {
    // The kernel puts the number of the system call first in this file, or the word "running" when
    // the thread is not blocked. In that case the extraction fails and the answer is false.
    std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return (syscall >> number) && (number == SYS_poll || number == SYS_ppoll);
}

TEST_F(SocketLayer, SendAllStopsWhenTheRunStops) {
    // Stopped while waiting for a peer that never reads: the stop comes only once
    // the sender is blocked in poll(), however late it gets there.
    SlowPair stalled;
    ByteVector data(1 << 20, 1);
    std::atomic<bool> running{true};
    // Taken on the test's own thread, since that is the one that will block inside sendAll while
    // the stopper watches it.
    const pid_t sending = gettid();
    std::thread stopper([&] {
        while (!blockedInPoll(sending)) {
            std::this_thread::sleep_for(1ms);
        }
        running = false;
    });
    ErrnoError error;
    Socket s = stalled.fds[0];
    // Nothing writes to a wake descriptor here and the peer never reads, so sendAll has to notice
    // the cleared flag by itself for the time limit to hold.
    const long long ms = test::millisecondsOf(
        [&] { EXPECT_EQ(sendAll(error, running, s, data.data(), data.size(), nullptr), -1); });
    stopper.join();
    EXPECT_STREQ(error.message(), "poll(): aborted.");
    EXPECT_EQ(s, -1) << "sendAll closes its socket on failure";
    stalled.fds[0] = -1;
    EXPECT_LT(ms, promptMs);

    // Stopped between two writes: the rest is not sent, and not reported as sent.
    SlowPair slow;
    std::atomic<bool> flag{true};
    std::thread reader([&] {
        unsigned char buffer[4096];
        // One read proves that sending has begun. The flag is cleared after it, while most of the
        // 1048576 bytes are still unsent, and the loop below then drains the rest so that a full
        // buffer is not what stops the sender.
        const ssize_t n = read(slow.fds[1], buffer, sizeof buffer);
        (void)n;
        flag = false;
        while (read(slow.fds[1], buffer, sizeof buffer) > 0) {
        }
    });
    Socket t = slow.fds[0];
    EXPECT_EQ(sendWithin(error, SocketWait{&flag}, t, data.data(), data.size(), nullptr), -1);
    EXPECT_EQ(error.code(), -1);
    // Which message appears depends on where the sender is when the flag drops: between two writes
    // or waiting in poll().
    EXPECT_TRUE(std::strcmp(error.message(), "sendAll(): aborted.") == 0 ||
                std::strcmp(error.message(), "poll(): aborted.") == 0)
        << error.message();
    // Unlike sendAll, sendWithin leaves the socket open, so the reader would stay in read() for
    // ever. The shutdown ends its stream, and only then can it be joined.
    shutdown(slow.fds[0], SHUT_RDWR);
    reader.join();
}

TEST_F(SocketLayer, SendToAnInvalidSocketFails) {
    ErrnoError error;
    // poll() itself ignores a negative descriptor and reports no error, so this message has to
    // come from a check on the socket.
    EXPECT_EQ(sendWithin(error, SocketWait{}, -1, "x", 1, nullptr), -1);
    EXPECT_STREQ(error.message(), "poll(): the specified sender socket is invalid.");

    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair);
    close(pair[1]);
    Socket s = pair[0];
    // Writing to a closed peer would by default raise SIGPIPE and end the whole test program. The
    // failed send also closes s, so only pair[1] is closed by hand.
    EXPECT_EQ(sendAll(error, s, "abc", 3, nullptr), -1);
    EXPECT_EQ(error.code(), EPIPE) << "no SIGPIPE, an error";
    EXPECT_EQ(s, -1);
}

TEST_F(SocketLayer, PollRetriesAfterASignal) {
    struct sigaction action {};
    // The empty handler is needed because SIGUSR1 would otherwise terminate the process.
    action.sa_handler = [](int) {};
    sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: poll fails with EINTR
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<bool> running{true};
    std::atomic<bool> done{false};
    int result = 0;
    ErrnoError error;
    std::thread waiter([&] {
        pollfd entry{fds[0], POLLIN, 0};
        // A timeout of -1 waits without limit, so only the byte written to the pipe can complete
        // this call.
        result = pollSockets(error, running, &entry, 1, -1);
        done = true;
    });
    std::this_thread::sleep_for(30ms);
    // Aimed at the waiter thread, so that its poll is the one interrupted. The sleep before it
    // gives the thread time to get there.
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(done.load()) << "a signal is not a wake-up";
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(error.failed());
    close(fds[0]);
    close(fds[1]);
}

TEST_F(SocketLayer, PollGivesUpWhenTheFlagClears) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<bool> running{false};
    pollfd entry{fds[0], POLLIN, 0};
    ErrnoError error;
    // The result 0 is also what a plain time-out gives, so the message is what marks the call as
    // aborted.
    EXPECT_EQ(pollSockets(error, running, &entry, 1, 10), 0);
    EXPECT_STREQ(error.message(), "poll(): aborted.");
    close(fds[0]);
    close(fds[1]);
}

TEST_F(SocketLayer, KeepAliveOptions) {
    Listener listener;
    ErrnoError error;
    Socket s = openClientSocket(error, true, "127.0.0.1", listener.port(), 0, nullptr, 10, AF_UNSPEC);
    ASSERT_GE(s, 0);
    // Three different numbers, so that options set in the wrong order would show when read back.
    EXPECT_TRUE(setKeepAlive(s, true, 61, 11, 4, error));
    EXPECT_EQ(intOption(s, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPIDLE), 61);
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPINTVL), 11);
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_TRUE(setKeepAlive(s, false, 0, 0, 0, error)) << "only the switch is set";
    EXPECT_EQ(intOption(s, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPIDLE), 61);

    // The most the system takes, and one more, which it refuses.
    EXPECT_TRUE(setKeepAlive(s, true, maxKeepAliveIdle, maxKeepAliveInterval, maxKeepAliveProbes, error));
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPIDLE), 32767);
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPINTVL), 32767);
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPCNT), 127);
    // One probe too many is 128. The options are set one after another and the call gives up at
    // the refused one without undoing the earlier ones, so the idle time stays at 60.
    EXPECT_FALSE(setKeepAlive(s, true, 60, 10, maxKeepAliveProbes + 1, error));
    EXPECT_STREQ(error.message(), "setsockopt(TCP_KEEPCNT): Invalid argument");
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPIDLE), 60) << "the options before it are set";
    // Below 1, which the system refuses, an option is left as it is.
    EXPECT_TRUE(setKeepAlive(s, true, 0, 12, -1, error)) << error.message();
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPINTVL), 12);
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPCNT), 127);
    closeSocket(s);
}

TEST_F(SocketLayer, MulticastAddresses) {
    const struct {
        const char* text;
        bool multicast;
    } cases[] = {{"239.1.2.3", true}, {"224.0.0.1", true}, {"ff02::1", true},
                 {"10.0.0.224", false}, {"192.168.1.1", false}, {"::1", false}};
    for (const auto& c : cases) {
        SocketAddress address{};
        if (std::strchr(c.text, ':')) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.text, &in6->sin6_addr);
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, c.text, &in->sin_addr);
        }
        EXPECT_EQ(isMulticast(asSockaddr(address)), c.multicast) << c.text;
    }
}

TEST_F(SocketLayer, EndpointsShareSymbolsAndOrderByPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    a.sin_port = htons(5000);
    sockaddr_in b = a;
    b.sin_port = htons(4000);
    // Both endpoints have the same host, so the port decides the order: 4000 comes before 5000 and
    // eb < ea holds. The hosts are compared as symbols, which gensym shares between equal names.
    const Endpoint ea = endpointFromSockaddr(reinterpret_cast<sockaddr*>(&a));
    const Endpoint eb = endpointFromSockaddr(reinterpret_cast<sockaddr*>(&b));
    EXPECT_EQ(ea.host, eb.host);
    EXPECT_EQ(ea.port, 5000);
    EXPECT_TRUE(eb < ea);
    EXPECT_FALSE(ea == eb);
    // portOfSockaddr keeps network byte order, while Endpoint::port above is already in host
    // order.
    EXPECT_EQ(portOfSockaddr(reinterpret_cast<sockaddr*>(&a)), htons(5000));
    EXPECT_EQ(Endpoint{}.host, gensym(""));
    EXPECT_EQ(Endpoint{}.port, 0);
}

}  // namespace
}  // namespace kovra
