// kovra.tcpServer against raw loopback clients: listening, several clients,
// sending to one of them by address and port, the port rules and restarts.
#include "client_helpers.h"
#include "memory_in_use.h"
#include "outlet_log.h"
#include "raw_sockets.h"

#include "kovra/host_control.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace kovra::test {
namespace {

std::string str(long v) { return std::to_string(v); }

// The members are destroyed in reverse order, so the patch goes first and the log it feeds is
// still there while the patch winds up. Log lines carry the outlet number as a prefix: "0: " for
// received bytes, "1: " for status.
class TcpServer : public ::testing::Test {
protected:
    // A server listening on a free port; its port in *port.
    t_object* listening(long* port, const std::string& extra = "") {
        *port = freePort();
        // The extra arguments are glued straight onto the port number, so they must bring their
        // own leading blank: " 4" gives "kovra.tcpServer 5000 4".
        t_object* server = patch.create("kovra.tcpServer " + str(*port) + extra);
        log.tap(server, 2);
        // A fatal ASSERT needs a function returning void, so a server that never starts is only
        // noted here and the calling test goes on.
        EXPECT_TRUE(waitLine("1: started " + str(*port)));
        return server;
    }

    // The whole log is searched, so a line left from an earlier step satisfies the wait at once.
    // Clear the log first when the same line can come twice.
    bool waitLine(const std::string& line) {
        return patch.pumpUntil([&] { return log.contains(line); });
    }

    OutletLog log;
    Patch patch;
};

TEST_F(TcpServer, ClientsComeAndGoAndReceiveOnlyWhatIsSentToThem) {
    long port = 0;
    t_object* server = listening(&port);
    TcpConnection first(port);
    const std::string a = "127.0.0.1 " + str(first.localPort());
    ASSERT_TRUE(waitLine("1: connected " + a));
    TcpConnection second(port);
    const std::string b = "127.0.0.1 " + str(second.localPort());
    ASSERT_TRUE(waitLine("1: connected " + b));

    log.clear();
    patch.send(server, "getClients");
    // Both clients share one address, so the expected order of the reply is by port number, not by
    // time of connection: 50010 joining before 50001 is still listed after it.
    const std::string low = first.localPort() < second.localPort() ? a : b;
    const std::string high = first.localPort() < second.localPort() ? b : a;
    EXPECT_EQ(log.lines(), (Texts{"1: clients " + low + " " + high})) << "sent at once, in order";

    ASSERT_TRUE(first.send({'a', 'b', 'c'}));
    ASSERT_TRUE(waitLine("0: 97 98 99"));
    // The sender's line, with code 0 for a good read, comes before the bytes. A patch can
    // therefore know whose data it is about to get.
    EXPECT_EQ(log.lines(), (Texts{"1: clients " + low + " " + high, "1: 0 " + a, "0: 97 98 99"}));

    // Whole numbers are clamped to a byte and other atoms add nothing: 300 becomes 255, -5 becomes
    // 0, and 2.5 and x leave no trace, so six atoms arrive as four bytes.
    patch.send(server, a + " 1 2 300 -5 2.5 x");
    patch.send(server, b + " 7");
    EXPECT_EQ(first.receive(4), bytesOf({1, 2, 255, 0}));
    EXPECT_EQ(second.receive(1), bytesOf({7}));
    EXPECT_TRUE(first.silentFor(50ms)) << "the second client's byte stayed with it";
    // Three lines are in the log already, and each of the two messages adds one status line, 0 for
    // success, once its bytes have been written.
    ASSERT_TRUE(patch.pumpUntil([&] { return log.size() == 5; }));
    EXPECT_EQ(log.lines().at(3), "1: 0");
    EXPECT_EQ(log.lines().at(4), "1: 0");

    first.close();
    ASSERT_TRUE(waitLine("1: disconnected " + a));
    log.clear();
    patch.send(server, "getClients");
    EXPECT_EQ(log.lines(), (Texts{"1: clients " + b}));

    patch.send(server, "stop");
    ASSERT_TRUE(waitLine("1: stopped " + str(port)));
    EXPECT_TRUE(second.waitClosed()) << "a stop drops the clients";
    // Absence can only be checked after giving an unwanted line time to show up.
    patch.pumpFor(50ms);
    EXPECT_FALSE(log.contains("1: disconnected " + b)) << "clients dropped with the run are not announced";
    log.clear();
    patch.send(server, "getClients");
    EXPECT_EQ(log.lines(), (Texts{"1: clients"}));
}

// Two servers in one host while their clients keep closing and reconnecting
// and the patch keeps sending to each client it knows: a client closing on
// one server frees a descriptor number that the other server's next accept is
// given at once. Every frame names its server and its client's port, and
// every client checks that each frame it gets is its own.
TEST_F(TcpServer, BytesForOneClientNeverReachAClientOfAnotherServer) {
    Watchdog watchdog(120s, "two servers with clients coming and going");
    constexpr int servers = 2;
    constexpr int clientsPerServer = 3;
    struct Client {
        std::unique_ptr<TcpConnection> connection;
        Bytes pending;  // received, not yet checked
    };
    // Each server gets a log of its own, so a connection on one cannot satisfy a wait for the
    // other.
    long ports[servers];
    t_object* objects[servers];
    OutletLog events[servers];
    for (int s = 0; s < servers; ++s) {
        ports[s] = freePort();
        objects[s] = patch.create("kovra.tcpServer " + str(ports[s]));
        events[s].tap(objects[s], 2);
        ASSERT_TRUE(patch.pumpUntil([&] { return events[s].contains("1: started " + str(ports[s])); }));
        patch.send(objects[s], "verbose 0");
    }
    // A client the server has accepted (its listen queue holds one at a time).
    const auto join = [&](int server) {
        auto connection = std::make_unique<TcpConnection>(ports[server]);
        const std::string line = "1: connected 127.0.0.1 " + str(connection->localPort());
        EXPECT_TRUE(patch.pumpUntil([&] { return events[server].contains(line); }));
        // The system may hand out the same local port again later. With the old line still in the
        // log, a later join would return before its client was accepted.
        events[server].clear();
        return connection;
    };
    const auto frame = [](int server, long port) {
        // Three bytes: the server's index, then the port's high and low byte. Port 50000 on server
        // 1 gives 1, 195, 80, since 195 * 256 + 80 = 50000.
        return bytesOf({server, static_cast<int>(port >> 8), static_cast<int>(port & 255)});
    };
    long frames = 0;
    long strangers = 0;
    // Reads what has come without waiting and checks each whole frame; the
    // number of frames it checked.
    const auto check = [&](int server, Client& c) {
        unsigned char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(c.connection->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            // Nothing waiting, a closed connection and an error all end the reading alike;
            // whatever was gathered before is still checked.
            if (n <= 0) break;
            c.pending.insert(c.pending.end(), buffer, buffer + n);
        }
        const Bytes own = frame(server, c.connection->localPort());
        long checked = 0;
        std::size_t i = 0;
        // TCP keeps no message borders, so a read may end inside a frame. With 7 bytes pending,
        // two frames are checked and the last byte waits for the next call.
        for (; i + own.size() <= c.pending.size(); i += own.size(), ++checked) {
            // All frames have the same length, so a stray one is counted once and does not shift
            // the comparison of those after it.
            if (!std::equal(own.begin(), own.end(), c.pending.begin() + static_cast<long>(i))) {
                ++strangers;
            }
        }
        c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<long>(i));
        frames += checked;
        return checked;
    };
    const auto sendFrame = [&](int server, const Client& c) {
        const long port = c.connection->localPort();
        const Bytes bytes = frame(server, port);
        // The bytes go out as decimal text, one atom each, after the address and port that select
        // the client.
        patch.send(objects[server], "127.0.0.1 " + str(port) + " " + str(bytes[0]) + " " +
                                        str(bytes[1]) + " " + str(bytes[2]));
    };
    Client clients[servers][clientsPerServer];
    for (int s = 0; s < servers; ++s) {
        for (Client& c : clients[s]) c.connection = join(s);
    }
    const auto started = std::chrono::steady_clock::now();
    int rounds = 0;
    // Whichever comes first ends the loop, 2000 rounds or 3 s, so a slow machine does fewer rounds
    // instead of running into the watchdog.
    for (; rounds < 2000 && std::chrono::steady_clock::now() - started < 3s; ++rounds) {
        // One client of each server leaves; the patch, not told yet, goes on
        // sending to it while the other server accepts a newcomer.
        long gone[servers];
        for (int s = 0; s < servers; ++s) {
            // The leaving client rotates through the slots 0, 1, 2, 0 and so on, so each slot gets
            // replaced in turn.
            Client& c = clients[s][rounds % clientsPerServer];
            // Closing throws away what is still unread, so the frames that have come are checked
            // first.
            check(s, c);
            gone[s] = c.connection->localPort();
            c.connection.reset();
            // Half a frame from the old connection would put every frame of the next one out of
            // step and report strangers that are none.
            c.pending.clear();
        }
        // This must stay a second loop: both servers have lost a client before either accepts a
        // new one, which is what lets a descriptor number cross from one server to the other.
        for (int s = 0; s < servers; ++s) {
            Client& c = clients[s][rounds % clientsPerServer];
            c.connection = join(s);
            for (int i = 0; i < 4; ++i) {
                // The frame names the port that has gone, so if it lands on a newcomer with
                // another port it differs from that client's own frame and is counted as a
                // stranger.
                const Bytes bytes = frame(s, gone[s]);
                patch.send(objects[s], "127.0.0.1 " + str(gone[s]) + " " + str(bytes[0]) + " " +
                                           str(bytes[1]) + " " + str(bytes[2]));
            }
            for (const Client& other : clients[s]) sendFrame(s, other);
        }
        // Lets the main thread's waiting work run once without sleeping, so the rounds stay close
        // together.
        patch.pumpFor(0ms);
    }
    // Each server's sender writes in order: once a last frame has reached
    // every client that stays, whatever was sent before it has arrived too.
    // (A client that has just come may not be accepted yet: sends to it fail
    // until it is.)
    for (int s = 0; s < servers; ++s) {
        for (Client& c : clients[s]) {
            SCOPED_TRACE(c.connection->localPort());
            // Sending is repeated because a single frame may be refused; the frames checked here
            // also feed the totals judged at the end.
            ASSERT_TRUE(repeatUntil(patch, [&] { sendFrame(s, c); }, [&] { return check(s, c) > 0; }));
        }
    }
    for (int s = 0; s < servers; ++s) {
        // The repeated sends may have left further frames behind, and these must be judged too.
        for (Client& c : clients[s]) check(s, c);
    }
    EXPECT_EQ(strangers, 0) << "of " << frames << " frames";
    // Without this the test would also pass if no frame had ever been delivered.
    EXPECT_GT(frames, 0);
}

TEST_F(TcpServer, PortMessages) {
    const long port = freePort();
    // The rows run in order on one server and each relies on the state the one before left: "port
    // 0" does nothing while the server is stopped, yet stops it in the last row. A null message
    // stands for the free port, which is known only at run time.
    const struct {
        const char* message;
        Texts output;    // the right outlet, in order
        Texts window;    // the Max window
    } cases[] = {
        {"port 70000", {}, {"kovra.tcpServer: error: 70000 is not a valid port number"}},
        {"port -1", {}, {"kovra.tcpServer: error: -1 is not a valid port number"}},
        {"port 0", {}, {}},  // the current port: nothing
        {nullptr, {"started " + str(port)}, {}},
        {nullptr, {}, {}},  // the same port again: nothing
        {"port 0", {"stopped " + str(port)}, {}},
    };
    t_object* server = patch.create("kovra.tcpServer");
    // This records the status outlet alone, so its texts have no "1: " in front, unlike the lines
    // of the log.
    Recorder& status = patch.record(server, 1);
    patch.send(server, "verbose 0");  // the port rules report whatever verbose says
    for (const auto& c : cases) {
        const std::string message = c.message ? c.message : "port " + str(port);
        SCOPED_TRACE(message);
        status.clear();
        host::clearLog();
        patch.send(server, message);
        ASSERT_TRUE(patch.pumpUntil([&] { return status.size() >= c.output.size(); }));
        // For a row that expects no output the wait above is over at once; this pause is what
        // gives an unwanted message the chance to appear.
        patch.pumpFor(30ms);
        EXPECT_EQ(status.texts(), c.output);
        EXPECT_EQ(patch.window(), c.window);
    }
}

TEST_F(TcpServer, LowPortsWarnAndStillStart) {
    t_object* server = patch.create("kovra.tcpServer");
    Recorder& status = patch.record(server, 1);
    patch.send(server, "verbose 0");
    patch.send(server, "port 80");
    EXPECT_TRUE(patch.windowContains(
        "kovra.tcpServer: warning: Ports below 1024 are reserved system ports. You need to run Max "
        "as the super-user to listen on port 80"));
    // As the super-user it listens; otherwise the open fails and the run stops.
    ASSERT_TRUE(patch.pumpUntil([&] {
        // Which of the two comes depends on the rights of the user running the test and on whether
        // port 80 is free, so either one counts.
        for (const std::string& t : status.texts()) {
            if (t == "started 80" || t == "stopped 80") return true;
        }
        return false;
    }));
}

TEST_F(TcpServer, StartOnPortZeroTakesAPortTheSystemChooses) {
    t_object* server = patch.create("kovra.tcpServer");
    Recorder& status = patch.record(server, 1);
    patch.send(server, "start");
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1; }));
    // The status names the port that was asked for, 0, and not the one the system picked; the stop
    // reports the same number.
    EXPECT_EQ(status.at(0).text(), "started 0");
    patch.send(server, "stop");
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 2; }));
    EXPECT_EQ(status.at(1).text(), "stopped 0");
}

TEST_F(TcpServer, AMessageForATargetThatCannotTakeIt) {
    long port = 0;
    t_object* server = listening(&port);
    // No client is connected, so no row can reach anybody. A message without bytes or with a bad
    // port is only complained about in the window; one that is well formed but finds no client
    // also gives -1 at the outlet. With verbose 0 the window stays empty but the -1 still comes.
    const struct {
        const char* message;
        const char* verbose;
        Texts output;
        const char* text;  // in the Max window, or null
    } cases[] = {
        {"127.0.0.1 5000", "1", {}, "kovra.tcpServer: error: Nothing to send to host 127.0.0.1"},
        {"127.0.0.1 5000", "0", {}, nullptr},
        {"127.0.0.1 foo 1 2", "1", {}, "kovra.tcpServer: error: The specified port is not an integer"},
        {"127.0.0.1 5000.5 1 2", "1", {}, "kovra.tcpServer: error: The specified port is not an integer"},
        {"127.0.0.1 5000 1 2", "1", {"1: -1"}, "kovra.tcpServer: error: Server::send: no sender socket found."},
        {"127.0.0.1 5000 1 2", "0", {"1: -1"}, nullptr},
        {"localhost 5000 1 2", "1", {"1: -1"}, "kovra.tcpServer: error: Server::send: no sender socket found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.message) + " verbose " + c.verbose);
        // The setting outlasts a row, so each row sets it anew instead of inheriting it from the
        // one before.
        patch.send(server, std::string("verbose ") + c.verbose);
        log.clear();
        host::clearLog();
        patch.send(server, c.message);
        ASSERT_TRUE(patch.pumpUntil([&] { return log.size() >= c.output.size(); }));
        patch.pumpFor(20ms);
        EXPECT_EQ(log.lines(), c.output);
        if (c.text) {
            EXPECT_EQ(patch.window(), (Texts{c.text}));
        } else {
            EXPECT_TRUE(patch.window().empty());
        }
    }
}

TEST_F(TcpServer, AGoneClientsMessagesNeverReachTheClientThatReusesItsDescriptor) {
    long port = 0;
    t_object* server = listening(&port);
    std::string gone;
    {
        TcpConnection first(port);
        gone = "127.0.0.1 " + str(first.localPort());
        ASSERT_TRUE(waitLine("1: connected " + gone));
    }
    // The second client must not connect until the server has let go of the first. The system
    // gives out the lowest free descriptor number, so the new connection can then get the old
    // one's.
    ASSERT_TRUE(waitLine("1: disconnected " + gone));
    TcpConnection second(port);
    const std::string now = "127.0.0.1 " + str(second.localPort());
    ASSERT_TRUE(waitLine("1: connected " + now));
    log.clear();
    patch.send(server, gone + " 1 2 3");
    ASSERT_TRUE(patch.pumpUntil([&] { return log.size() == 1; }));
    // The lookup goes by address and port, so the old name finds nobody although the descriptor
    // may be in use again.
    EXPECT_EQ(log.lines(), (Texts{"1: -1"}));
    EXPECT_TRUE(second.silentFor(100ms));
}

TEST_F(TcpServer, ReadsOfAtMostBufferBytesEachAnnouncedByItsSender) {
    long port = 0;
    // The second argument is the most bytes one read may take.
    t_object* server = listening(&port, " 4");
    TcpConnection client(port);
    const std::string from = "1: 0 127.0.0.1 " + str(client.localPort());
    ASSERT_TRUE(waitLine("1: connected 127.0.0.1 " + str(client.localPort())));
    log.clear();
    ASSERT_TRUE(client.send(bytesOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})));
    // Every list of n bytes reads as n atoms: count the blanks after "0:".
    const auto bytesOut = [&] {
        long n = 0;
        for (const std::string& line : log.lines()) {
            if (line.rfind("0: ", 0) == 0) n += std::count(line.begin(), line.end(), ' ');
        }
        return n;
    };
    // How ten bytes are split depends on timing, 4 + 4 + 2 being one way, so the test waits for
    // the total and not for a number of lines.
    ASSERT_TRUE(patch.pumpUntil([&] { return bytesOut() == 10; }));
    const Texts lines = log.lines();
    // Lines come in pairs, sender then bytes; an odd number would mean that a read went
    // unannounced.
    ASSERT_EQ(lines.size() % 2, 0u);
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_EQ(lines[i], from);
        EXPECT_LE(std::count(lines[i + 1].begin(), lines[i + 1].end(), ' '), 4);
    }
    // A size of 0 acts as 1: two bytes make two reads, and with a sender line for each that is
    // four lines.
    patch.send(server, "buffer 0");
    log.clear();
    ASSERT_TRUE(client.send(bytesOf({5, 6})));
    ASSERT_TRUE(patch.pumpUntil([&] { return log.size() == 4; }));
    EXPECT_EQ(log.lines(), (Texts{from, "0: 5", from, "0: 6"}));
}

TEST_F(TcpServer, AnOpenThatFailsReportsAndStops) {
    Listener taken;  // holds a port on loopback
    t_object* server = patch.create("kovra.tcpServer");
    log.tap(server, 2);
    patch.send(server, "port " + str(taken.port()));
    ASSERT_TRUE(waitLine("1: stopped " + str(taken.port())));
    // The error code comes first and the stop second, and no "started" line may appear in between,
    // since the port was never opened.
    EXPECT_EQ(log.lines(), (Texts{"1: -1", "1: stopped " + str(taken.port())}));
    EXPECT_TRUE(patch.windowContains("kovra.tcpServer: error: Can't open socket"));
}

TEST_F(TcpServer, RestartsOnTheSamePortNeverFindItTaken) {
    long port = 0;
    t_object* server = listening(&port);
    constexpr int restarts = 30;
    for (int i = 0; i < restarts; ++i) {
        patch.send(server, "start");
        // Only every third restart is followed by some running time, so the others pile up in
        // bursts while earlier runs may still be starting or ending.
        if (i % 3 == 0) {
            patch.pumpFor(1ms);
        }
    }
    const std::string started = "1: started " + str(port);
    ASSERT_TRUE(patch.pumpUntil([&] {
        const Texts lines = log.lines();
        // Each start is announced, even one overtaken by the next: 30 restarts and the first start
        // make 31 lines.
        return std::count(lines.begin(), lines.end(), started) == restarts + 1;
    }));
    // A port still held by the previous run would show as -1 here, as a failed open does.
    EXPECT_FALSE(log.contains("1: -1"));
    EXPECT_FALSE(patch.windowContains("Can't open socket"));
    TcpConnection client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(waitLine("1: connected 127.0.0.1 " + str(client.localPort())));
}

TEST_F(TcpServer, Ipv6) {
    if (!haveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback address on this machine";
    }
    const long port = freePort();
    t_object* server = patch.create("kovra.tcpServer");
    log.tap(server, 2);
    // This has to come before the port message, because setting a port starts the server.
    patch.send(server, "ipv6 1");
    patch.send(server, "port " + str(port));
    ASSERT_TRUE(waitLine("1: started " + str(port)));
    TcpConnection client(port, AF_INET6);
    ASSERT_TRUE(client.connected());
    const std::string who = "::1 " + str(client.localPort());
    ASSERT_TRUE(waitLine("1: connected " + who));
    patch.send(server, who + " 42");
    EXPECT_EQ(client.receive(1), bytesOf({42}));
}

TEST_F(TcpServer, KeepaliveAttributesApplyToAcceptedClients) {
    long port = 0;
    t_object* server = listening(&port);
    patch.send(server, "keepalive_time 30");
    patch.send(server, "keepalive_interval 7");
    patch.send(server, "keepalive_probes 4");
    TcpConnection client(port);
    ASSERT_TRUE(waitLine("1: connected 127.0.0.1 " + str(client.localPort())));
    // Server and test share one process, so the server's end of the connection can be found among
    // the process's own descriptors, by the port of its peer.
    const int accepted = socketWithPeerPort(client.localPort());
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(intOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPINTVL), 7);
    EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPCNT), 4);
}

TEST_F(TcpServer, AClientThatResetsIsReportedHoweverMuchItLeftUnread) {
    long port = 0;
    t_object* server = listening(&port);
    // One byte is soon read, whereas 2 MB and a byte leaves a rest unread; the reset must be
    // reported in both cases.
    for (const std::size_t size : {std::size_t{1}, (std::size_t{2} << 20) + 1}) {
        SCOPED_TRACE(size);
        TcpConnection client(port);
        const std::string who = "127.0.0.1 " + str(client.localPort());
        ASSERT_TRUE(waitLine("1: connected " + who));
        // Written while the main thread does not run: the server reads until
        // its output falls behind, and the rest waits in the system.
        ASSERT_TRUE(client.send(Bytes(size, 'x')));
        client.reset();
        ASSERT_TRUE(waitLine("1: disconnected " + who));
        const Texts lines = log.lines();
        // How many data lines come before varies, so only the last two are compared. 104 is
        // ECONNRESET on Linux, and the code has to precede the loss.
        EXPECT_EQ(Texts(lines.end() - 2, lines.end()), (Texts{"1: 104", "1: disconnected " + who}));
        EXPECT_TRUE(patch.windowContains("kovra.tcpServer: error: recv(): Connection reset by peer"));
        log.clear();
        // The second size expects the same window text, which a leftover from the first would
        // otherwise satisfy.
        host::clearLog();
        patch.send(server, "getClients");
        EXPECT_EQ(log.lines(), (Texts{"1: clients"}));
        log.clear();
    }
}

// A message of `size` bytes (0, 1, 2, ...) to the client at 127.0.0.1 and the port.
std::vector<t_atom> messageTo(long port, std::size_t size) {
    // The first atom is the port and the bytes follow. The address is not among them: it is the
    // message's selector, passed separately when sending.
    std::vector<t_atom> atoms(1 + size);
    atom_setlong(&atoms[0], port);
    for (std::size_t i = 0; i < size; ++i) {
        atom_setlong(&atoms[1 + i], static_cast<t_atom_long>(i % 256));
    }
    return atoms;
}

// One client never reads (a receive buffer of 4 KB it never empties), the
// other does. The stuck one's bytes wait in a queue of their own, bounded, so
// the other is served at once and memory stays flat however much is offered;
// once the stuck one has taken (next to) nothing for 10 s it is dropped as any
// lost client.
TEST_F(TcpServer, AClientThatStopsReadingHoldsUpNoOtherAndIsDroppedAfterTenSeconds) {
    long port = 0;
    t_object* server = listening(&port);
    TcpConnection stuck(port, AF_INET, patience, 4096);
    TcpConnection reader(port);
    const std::string a = "127.0.0.1 " + str(stuck.localPort());
    const std::string b = "127.0.0.1 " + str(reader.localPort());
    ASSERT_TRUE(waitLine("1: connected " + a));
    ASSERT_TRUE(waitLine("1: connected " + b));
    log.clear();
    host::clearLog();

    const std::vector<t_atom> tenThousand = messageTo(stuck.localPort(), 10000);
    // This offers 3 MB in all, more than a client with a 4 KB receive buffer takes but less than
    // the 4 MB its queue may hold.
    for (int i = 0; i < 300; ++i) {
        patch.send(server, gensym("127.0.0.1"), tenThousand);
    }
    patch.send(server, b + " 1 2 3 4");
    // Two seconds is far below the 10 s after which the stuck client is dropped, so the reader
    // cannot pass merely because the other has gone.
    EXPECT_EQ(reader.receive(4, 2s), bytesOf({1, 2, 3, 4})) << "not held up by the stuck client";

    // 100 MB offered in the longest lists there are: what the system does not
    // take waits up to the bound, the rest is refused at once.
    if (!megabytesOfListsTakeMinutes) {
        const std::vector<t_atom> longest = messageTo(stuck.localPort(), 32767);
        // Work left from the first part is run before measuring, so that it does not count in the
        // starting figure.
        host::runPending();
        const std::size_t before = bytesInUse();
        std::size_t most = before;
        for (std::size_t offered = 0; offered < 100'000'000; offered += 32767) {
            patch.send(server, gensym("127.0.0.1"), longest);
            // A sample is taken every 64 lists, about 2 MB offered, because the peak matters and
            // not just what is held at the end.
            if ((offered / 32767) % 64 == 0) {
                host::runPending();
                most = std::max(most, bytesInUse());
            }
        }
        most = std::max(most, bytesInUse());
        // The peak starts at the first figure, so the difference cannot fall below zero; it is
        // capped because the property is recorded as an int.
        RecordProperty("bytes_held", static_cast<int>(std::min<std::size_t>(most - before, INT32_MAX)));
        // The limit leaves room above the 4 MB queue for other memory in use, yet is far below the
        // 100 MB offered.
        EXPECT_LT(most - before, std::size_t{12} << 20) << "bytes held while 100 MB were offered";
        EXPECT_TRUE(patch.windowContains("kovra.tcpServer: error: Server::send: the queue for " + a +
                                         " is full (4 MB): message dropped."));
    }

    // Patience well above the 10 s the stuck client is given.
    ASSERT_TRUE(patch.pumpUntil([&] { return log.contains("1: disconnected " + a); }, 3 * patience));
    EXPECT_TRUE(patch.windowContains("kovra.tcpServer: error: sendAll(): timed out."));
    const Texts lines = log.lines();
    const auto lost = std::find(lines.begin(), lines.end(), "1: disconnected " + a);
    // The line before the loss is read next, so the loss must not be the first line in the log.
    ASSERT_NE(lost, lines.begin());
    EXPECT_EQ(*(lost - 1), "1: -1") << "the time-out's code comes before the loss";
    EXPECT_TRUE(stuck.waitClosed());

    log.clear();
    patch.send(server, "getClients");
    EXPECT_EQ(log.lines(), (Texts{"1: clients " + b}));
    patch.send(server, b + " 5");
    EXPECT_EQ(reader.receive(1), bytesOf({5}));
}

TEST_F(TcpServer, KeepaliveSettingsAboveTheRangeAreClampedAndBelowOneLeaveTheSystemsDefault) {
    long port = 0;
    t_object* server = listening(&port);
    for (const KeepAliveCase& c : keepAliveCases()) {
        SCOPED_TRACE(c.message);
        host::clearLog();
        patch.send(server, c.message);
        EXPECT_EQ(patch.window(), c.posted.empty() ? Texts{} : Texts{"kovra.tcpServer: " + c.posted});
        EXPECT_EQ(object_attr_getlong(server, gensym(c.attribute)), c.shown);
        // The options are read from an accepted socket, so each case connects a client of its own
        // after the setting has changed.
        TcpConnection client(port);
        ASSERT_TRUE(waitLine("1: connected 127.0.0.1 " + str(client.localPort())));
        const int accepted = socketWithPeerPort(client.localPort());
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(intOption(accepted, IPPROTO_TCP, c.option), expectedOption(c));
    }
    host::clearLog();
    patch.send(server, "verbose 0");
    // With verbose 0 the values are still corrected, 1000 to 127 and -4 to 0, but nothing is
    // posted about it.
    patch.send(server, "keepalive_probes 1000");
    EXPECT_EQ(object_attr_getlong(server, gensym("keepalive_probes")), 127);
    patch.send(server, "keepalive_time -4");
    EXPECT_EQ(object_attr_getlong(server, gensym("keepalive_time")), 0);
    EXPECT_EQ(patch.window(), Texts{}) << "without a word";
}

TEST_F(TcpServer, HelpTexts) {
    t_object* server = patch.create("kovra.tcpServer");
    EXPECT_EQ(host::assistText(server, false, 0), "Data to send, Set Port and Start/Stop the Server");
    EXPECT_EQ(host::assistText(server, true, 0), "(list) Received Bytes");
    EXPECT_EQ(host::assistText(server, true, 1), "(list/int) Sender IP and Port or Error Code");
}

TEST_F(TcpServer, FreeWhileClientsConnectAndSend) {
    for (int round = 0; round < 5; ++round) {
        // Above the waits of a round: a deadlock shows, a loaded machine does not.
        Watchdog watchdog(60s, "freeing a server while clients connect and send");
        const long port = freePort();
        t_object* server = patch.create("kovra.tcpServer " + str(port));
        Recorder& data = patch.record(server, 0);
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i) {
            clients.emplace_back([&] {
                while (!stop) {
                    // The short patience keeps a thread from hanging on a server that has been
                    // freed, so it soon looks at the stop flag again.
                    TcpConnection c(port, AF_INET, 100ms);
                    for (int k = 0; k < 20 && c.connected() && !stop; ++k) {
                        c.send(Bytes(512, static_cast<unsigned char>(k)));
                    }
                }
            });
        }
        // The result is ignored on purpose: the wait only makes it likely that data is flowing
        // when the server is freed, and 2 s is enough to give it.
        patch.pumpUntil([&] { return data.size() > 5; }, 2s);
        // The clients must still be running here, so the stop flag is set only afterwards; freeing
        // has to end promptly with connections open and bytes arriving.
        EXPECT_LT(millisecondsOf([&] { patch.free(server); }), promptMs);
        stop = true;
        // The threads use the port and the flag by reference, so they have to end before the
        // round's variables do.
        for (std::thread& t : clients) t.join();
        // Leftover jobs finish here, so none of them runs on into the next round.
        ASSERT_TRUE(patch.pumpUntilIdle(patience));
    }
}

}  // namespace
}  // namespace kovra::test
