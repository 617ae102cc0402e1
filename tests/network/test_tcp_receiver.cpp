// kovra.tcpReceiver against raw loopback clients: what each block of bytes
// produces on the outlets and in the listener streams, and the settings that
// take effect at the next start or read.
#include "client_helpers.h"
#include "outlet_log.h"
#include "raw_sockets.h"

#include "kovra/host_control.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace kovra::test {
namespace {

using Texts = std::vector<std::string>;

// kovra.stream outlets, left to right: data, change, clear.
constexpr long clearOutlet = 2;

std::string str(long v) { return std::to_string(v); }

// The listening TCP sockets of this process.
std::set<int> listeningSockets() {
    std::set<int> found;
    // Tries the descriptor numbers one by one, from just above the standard streams. getsockopt
    // fails for a number that is not open or not a socket, which sorts those out. Descriptors of
    // 4096 and up are not looked at.
    for (int fd = 3; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t length = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening) {
            found.insert(fd);
        }
    }
    return found;
}

// The backlog a listening socket was given (for it, the system reports it there).
int backlogOf(int fd) {
    // Zeroed first, so a failed call yields a backlog of 0, which no test case expects.
    tcp_info info{};
    socklen_t length = sizeof info;
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
    return static_cast<int>(info.tcpi_sacked);
}

// Gives the lowest matching descriptor, or -1. During a restart the old and the new listener may
// both hold the port, so callers that need the new one poll until a property of it fits.
int findListener(long port) {
    for (int fd : listeningSockets()) {
        if (localPortOf(fd) == port) return fd;
    }
    return -1;
}

// sockaddr_storage has room for an address of either family. If getsockname fails, the zeroed
// struct gives AF_UNSPEC, which is never taken for IPv6.
int familyOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family;
}

// Receivers made through this fixture write both outlets to one log, in the order of arrival: "0:
// ..." for received bytes, "1: ..." for the sender or an error code.
class TcpReceiver : public ::testing::Test {
protected:
    // extra is appended as it is and needs its own leading space, as in " 0 first". The log is
    // attached right after creation, before the patch is pumped here.
    t_object* receiving(long port, const std::string& extra = "") {
        t_object* receiver = patch.create("kovra.tcpReceiver " + str(port) + extra);
        log.tap(receiver, 2);
        return receiver;
    }

    // The socket a receiver on the port listens on, once it does.
    int listenerOn(long port) {
        // The lambda stores the descriptor while testing it. On a timeout it is still -1, which is
        // why callers check for 0 or more.
        int fd = -1;
        patch.pumpUntil([&] { return (fd = findListener(port)) >= 0; });
        return fd;
    }

    // Matches a line anywhere in the log, including an old one. A test that waits twice needs a
    // new byte value each time or a cleared log.
    bool waitLine(const std::string& line) {
        return patch.pumpUntil([&] { return log.contains(line); });
    }

    // Declared before the patch and therefore destroyed after it, so the log still exists while
    // the patch and its boxes go away.
    OutletLog log;
    Patch patch;
};

TEST_F(TcpReceiver, ABlockOfBytesLeavesWithItsSender) {
    const long port = freePort();
    receiving(port);
    // Connecting before the receiver listens would be refused, so the tests wait for the listener
    // first.
    ASSERT_GE(listenerOn(port), 0);
    TcpConnection peer(port);
    ASSERT_TRUE(peer.send({'a', 'b', 'c'}));
    ASSERT_TRUE(waitLine("0: 97 98 99"));
    peer.close();
    patch.pumpFor(50ms);
    // The full log is compared, which also fixes the order: the sender's line comes before its
    // bytes, and the close adds no line.
    EXPECT_EQ(log.lines(), (Texts{"1: 0 127.0.0.1 " + str(peer.localPort()), "0: 97 98 99"}))
        << "connections come and go silently";
}

TEST_F(TcpReceiver, AClientThatResetsIsReportedHoweverMuchItLeftUnread) {
    const long port = freePort();
    receiving(port);
    ASSERT_GE(listenerOn(port), 0);
    // One byte, then 2 MiB plus one, which is 2,097,153 bytes.
    for (const std::size_t size : {std::size_t{1}, (std::size_t{2} << 20) + 1}) {
        SCOPED_TRACE(size);
        TcpConnection client(port);
        const long clientPort = client.localPort();
        // Waits until the receiver holds its end of the connection. Otherwise the check for a
        // closed socket at the end of the round could pass without there ever having been one.
        ASSERT_TRUE(patch.pumpUntil([&] { return socketWithPeerPort(clientPort) >= 0; }));
        // Written while the main thread does not run: the receiver reads until
        // its output falls behind, and the rest waits in the system.
        ASSERT_TRUE(client.send(Bytes(size, 'x')));
        client.reset();
        // 104 is ECONNRESET on Linux. It leaves as a plain int where a sender list would otherwise
        // come.
        ASSERT_TRUE(waitLine("1: 104"));
        EXPECT_TRUE(patch.windowContains("kovra.tcpReceiver: error: recv(): Connection reset by peer"));
        EXPECT_TRUE(patch.pumpUntil([&] { return socketWithPeerPort(clientPort) < 0; }))
            << "the connection is closed";
        // Without this, the second round would find the "1: 104" of the first and stop waiting at
        // once.
        log.clear();
        host::clearLog();
    }
}

TEST_F(TcpReceiver, WithoutAPortItListensWhereTheSystemChooses) {
    // The port is not known in advance, so the new listener is recognised as the descriptor that
    // this snapshot lacks. The snapshot has to be taken before the box is created.
    const std::set<int> before = listeningSockets();
    receiving(0);
    int fd = -1;
    ASSERT_TRUE(patch.pumpUntil([&] {
        for (int s : listeningSockets()) {
            if (!before.count(s)) fd = s;
        }
        return fd >= 0;
    }));
    TcpConnection peer(localPortOf(fd));
    ASSERT_TRUE(peer.send({1}));
    EXPECT_TRUE(waitLine("0: 1"));
}

TEST_F(TcpReceiver, APortMessageRestartsEvenOnTheSamePort) {
    const long port = freePort();
    t_object* receiver = receiving(port);
    ASSERT_GE(listenerOn(port), 0);
    TcpConnection old(port);
    ASSERT_TRUE(old.send({1}));
    // Shows that the old run has accepted this connection, so its closing below is the work of the
    // restart.
    ASSERT_TRUE(waitLine("0: 1"));
    patch.send(receiver, "port " + str(port));
    EXPECT_TRUE(old.waitClosed()) << "the old run's connections close with it";
    ASSERT_GE(listenerOn(port), 0);
    TcpConnection fresh(port);
    ASSERT_TRUE(fresh.send({2}));
    EXPECT_TRUE(waitLine("0: 2"));
    // A -1 would mean that the new run could not open the port that the old one had held.
    EXPECT_FALSE(log.contains("1: -1"));
}

TEST_F(TcpReceiver, RestartsOnTheSamePortNeverFindItTaken) {
    const long port = freePort();
    t_object* receiver = receiving(port);
    // 30 port messages and 15 ipv6 messages, with no wait for a listener between them, so a new
    // start may meet runs that have not finished closing.
    for (int i = 0; i < 30; ++i) {
        patch.send(receiver, "port " + str(port));
        if (i % 2 == 0) {
            patch.send(receiver, "ipv6 0");
        }
    }
    // A connection may still reach one of the runs that are closing.
    bool received = false;
    for (const auto deadline = std::chrono::steady_clock::now() + patience;
         !received && std::chrono::steady_clock::now() < deadline;) {
        TcpConnection peer(port, AF_INET, 200ms);
        // The patch is pumped for the answer only if the send worked. Both waits are short so that
        // an attempt caught by a closing run is soon replaced by a new one.
        received = peer.send({9}) && patch.pumpUntil([&] { return log.contains("0: 9"); }, 200ms);
        // Pumping here gives the receiver time to get on with its restart and keeps the loop from
        // spinning on refused connections.
        if (!peer.connected()) {
            patch.pumpFor(50ms);
        }
    }
    EXPECT_TRUE(received);
    EXPECT_FALSE(log.contains("1: -1"));
    EXPECT_FALSE(patch.windowContains("Can't open socket"));
}

TEST_F(TcpReceiver, MaxconnectIsTheBacklogOfTheNextStart) {
    // The first row has to stay first: one receiver goes through all rows, and only before any
    // message does it show the default of 10. Both 0 and -4 end up as 1.
    const struct {
        const char* message;
        int backlog;
    } cases[] = {{nullptr, 10}, {"maxconnect 0", 1}, {"maxconnect -4", 1}, {"maxconnect 5", 5}};
    const long port = freePort();
    t_object* receiver = receiving(port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "created");
        if (c.message) {
            patch.send(receiver, c.message);
            // maxconnect alone does not touch the running listener. The port message, though it
            // names the same port, forces the restart that applies it.
            patch.send(receiver, "port " + str(port));
        }
        // The old listener may linger a moment; the new one has the new backlog.
        EXPECT_TRUE(patch.pumpUntil([&] {
            const int fd = findListener(port);
            return fd >= 0 && backlogOf(fd) == c.backlog;
        }));
    }
}

TEST_F(TcpReceiver, BufferSettings) {
    const struct {
        const char* args;
        const char* message;
        std::size_t largest;
    } cases[] = {
        {"", "buffer 0", 1},
        {" 0", nullptr, 2048},
        {" -3", nullptr, 1},
        {" 4", nullptr, 4},
        {"", "buffer 100000", 32767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.args) + (c.message ? c.message : ""));
        const long port = freePort();
        t_object* receiver = patch.create("kovra.tcpReceiver " + str(port) + c.args);
        Recorder& data = patch.record(receiver, 0);
        Recorder& from = patch.record(receiver, 1);
        if (c.message) {
            // Sent to a receiver that may already be listening. No restart follows, because the
            // size applies from the next read on.
            patch.send(receiver, c.message);
        }
        ASSERT_GE(listenerOn(port), 0);
        Bytes sent(40000);
        // Counts up and wraps at 256, so a lost or swapped stretch shows in the comparison.
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<unsigned char>(i);
        TcpConnection peer(port);
        // A few bytes at a time would take long: tiny buffers get a hundred reads' worth.
        sent.resize(std::min<std::size_t>(sent.size(), 100 * c.largest));
        // A limit of 1 leaves 100 bytes to send and a limit of 4 leaves 400; 2048 and 32767 keep
        // the full 40000.
        ASSERT_TRUE(peer.send(sent));
        ASSERT_TRUE(patch.pumpUntil([&] { return allBytes(data).size() == sent.size(); }));
        EXPECT_EQ(allBytes(data), sent);
        std::size_t largest = 0;
        for (const Message& m : data.messages()) largest = std::max(largest, m.atoms.size());
        EXPECT_LE(largest, c.largest);
        EXPECT_EQ(from.size(), data.size()) << "each list has its own sender list";
        patch.free(receiver);
    }
}

TEST_F(TcpReceiver, ReceivedBytesGoIntoEveryListenerStream) {
    t_object* first = patch.create("kovra.stream first");
    t_object* second = patch.create("kovra.stream second");
    Recorder& firstCleared = patch.record(first, clearOutlet);
    Recorder& secondCleared = patch.record(second, clearOutlet);
    const long port = freePort();
    t_object* receiver = receiving(port, " 0 first");
    patch.send(receiver, "register second");
    patch.send(receiver, "register nobody");  // no such stream: skipped
    // These bytes stay in the stream until the receiver's block arrives, and then leave together
    // with it as 7 8 9 1 2.
    patch.send(second, "list 7 8 9");
    ASSERT_GE(listenerOn(port), 0);
    TcpConnection peer(port);
    ASSERT_TRUE(peer.send({1, 2}));
    ASSERT_TRUE(patch.pumpUntil([&] { return firstCleared.size() == 1 && secondCleared.size() == 1; }));
    EXPECT_EQ(firstCleared.at(0).text(), "1 2");
    EXPECT_EQ(secondCleared.at(0).text(), "7 8 9 1 2") << "what the stream held goes out with them";

    // The numbers are running totals of what each stream has put out, starting from 1 and 1. "bind
    // first" replaces the whole set, so second stays at 2, and "bind" without a name empties it,
    // so neither count moves.
    const struct {
        const char* message;
        std::size_t first;
        std::size_t second;
    } cases[] = {
        {"unregister first", 1, 2},
        {"bind first", 2, 2},
        {"bind", 2, 2},
        {"register first", 3, 2},
        {"register first", 4, 2},  // registering twice delivers once
    };
    unsigned char next = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        patch.send(receiver, c.message);
        ASSERT_TRUE(peer.send({next}));
        // Names the byte just sent and then steps on. Every case uses a new value, so waitLine
        // cannot match an earlier line.
        const std::string line = "0: " + str(next++);
        ASSERT_TRUE(waitLine(line));
        // The outlet line shows that the block was handled. The extra time lets an unwanted
        // delivery to a stream show up before the counts are read.
        patch.pumpFor(20ms);
        EXPECT_EQ(firstCleared.size(), c.first);
        EXPECT_EQ(secondCleared.size(), c.second);
    }
    EXPECT_FALSE(patch.windowContains("error"));
}

TEST_F(TcpReceiver, Ipv6) {
    if (!haveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback address on this machine";
    }
    const long port = freePort();
    t_object* receiver = receiving(port);
    ASSERT_GE(listenerOn(port), 0);
    patch.send(receiver, "ipv6 1");
    // The IPv4 listener goes before the IPv6 one comes.
    ASSERT_TRUE(patch.pumpUntil([&] {
        const int fd = findListener(port);
        return fd >= 0 && familyOf(fd) == AF_INET6;
    }));
    TcpConnection peer(port, AF_INET6);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send({5}));
    EXPECT_TRUE(waitLine("1: 0 ::1 " + str(peer.localPort())));

    patch.send(receiver, "ipv6 0.5");  // not an int: no restart
    patch.send(receiver, "ipv6 foo");
    // False means that the connection was still open after 100 ms, so neither message restarted
    // the receiver.
    EXPECT_FALSE(peer.waitClosed(100ms));
}

TEST_F(TcpReceiver, AnOpenThatFailsOnEveryFamilyReports) {
    // Holds its port for the whole test, so the receiver cannot open it at creation or at the
    // restart below.
    Listener taken;
    t_object* receiver = receiving(taken.port());
    ASSERT_TRUE(waitLine("1: -1"));
    EXPECT_TRUE(patch.windowContains("kovra.tcpReceiver: error: Can't open socket"));
    patch.send(receiver, "verbose 0");
    host::clearLog();
    patch.send(receiver, "port " + str(taken.port()));
    // Counts lines instead of using waitLine, which would be satisfied by the -1 already there.
    ASSERT_TRUE(patch.pumpUntil([&] { return log.size() == 2; }));
    EXPECT_EQ(log.lines(), (Texts{"1: -1", "1: -1"}));
    EXPECT_FALSE(patch.windowContains("error"));
}

TEST_F(TcpReceiver, HelpTexts) {
    t_object* receiver = patch.create("kovra.tcpReceiver");
    EXPECT_EQ(host::assistText(receiver, false, 0), "Set Port and Manage Registered Streams");
    EXPECT_EQ(host::assistText(receiver, true, 0), "(list) Received Bytes");
    EXPECT_EQ(host::assistText(receiver, true, 1), "(list/int) Sender IP and Port or Error Code");
}

TEST_F(TcpReceiver, FreeWhileClientsConnectAndSend) {
    for (int round = 0; round < 5; ++round) {
        // Above the waits of a round: a deadlock shows, a loaded machine does not.
        Watchdog watchdog(60s, "freeing a receiver while clients connect and send");
        const long port = freePort();
        t_object* stream = patch.create("kovra.stream flood" + str(round));
        t_object* receiver = patch.create("kovra.tcpReceiver " + str(port) + " 0 flood" + str(round));
        Recorder& data = patch.record(receiver, 0);
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i) {
            clients.emplace_back([&] {
                while (!stop) {
                    TcpConnection c(port, AF_INET, 100ms);
                    for (int k = 0; k < 20 && c.connected() && !stop; ++k) {
                        // A connection that lives long enough carries 20 blocks of 512 bytes,
                        // 10240 in all.
                        c.send(Bytes(512, static_cast<unsigned char>(k)));
                    }
                }
            });
        }
        // More than five lists show that the receiver is busy when it is freed. The result is not
        // checked: after 2 s the round goes on either way.
        patch.pumpUntil([&] { return data.size() > 5; }, 2s);
        // The clients keep running during the free, which is the point of the round. A failed
        // EXPECT does not return, and that matters here: leaving the scope with unjoined threads
        // would end the process.
        EXPECT_LT(millisecondsOf([&] { patch.free(receiver); }), promptMs);
        stop = true;
        // The threads use stop and port by reference, so they must be joined before this round's
        // variables go.
        for (std::thread& t : clients) t.join();
        patch.free(stream);
        // Lets the freed receiver's remaining work finish before the next round starts.
        ASSERT_TRUE(patch.pumpUntilIdle(patience));
    }
}

}  // namespace
}  // namespace kovra::test
