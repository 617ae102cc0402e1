// kovra.udpClient: one socket bound to its source port that sends to the
// destination and receives every datagram reaching that port.
#include "client_helpers.h"
#include "outlet_log.h"
#include "raw_sockets.h"

#include "kovra/host_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace kovra::test {
namespace {

std::string str(long v) { return std::to_string(v); }

// Each test drives one client and reads its outlets through the log. A line such as "0: 7 8" is
// outlet 0 giving received bytes; "1: ..." is a result code, followed by the sender's address and
// port when a datagram came in.
class UdpClient : public ::testing::Test {
protected:
    // A client serving on a free source port, sending to the destination port.
    t_object* client(long destination, long* source, const std::string& host = "localhost") {
        *source = freePort();
        t_object* x = patch.create("kovra.udpClient " + host + " " + str(destination));
        // Both outlets are tapped before the source port is set, so nothing the client puts out
        // once it runs is missed.
        log.tap(x, 2);
        patch.send(x, "src_port " + str(*source));
        EXPECT_TRUE(serving(*source));
        return x;
    }

    // Waits only for a socket of this process on the port. Use serving() where the client must
    // also be able to send.
    bool bound(long port) {
        return patch.pumpUntil([&] { return datagramSocketWithLocalPort(port) >= 0; });
    }

    // The run has registered its socket and reads it: sends now find it.
    // Being bound is not enough, for the run registers the socket only after
    // joining its groups. A datagram sent once the socket exists is read;
    // the last probe, read after every earlier one, leaves the log empty.
    bool serving(long port) {
        UdpSocket probe;
        // A datagram sent before the port is bound is lost, so the probe is repeated. Several
        // copies of 254 may therefore arrive.
        if (!resendUntil(patch, probe, "127.0.0.1", port, {254}, [&] { return log.contains("0: 254"); })) {
            return false;
        }
        // Sent once, after the last 254 from the same socket, so its line marks the end of the
        // probes' output.
        probe.sendTo("127.0.0.1", port, {255});
        if (!patch.pumpUntil([&] { return log.contains("0: 255"); })) return false;
        log.clear();
        return true;
    }

    // Declared before patch and so destroyed after it: the log that the outlets write to outlives
    // the patch.
    OutletLog log;
    Patch patch;
};

TEST_F(UdpClient, ExchangesDatagramsFromItsSourcePort) {
    UdpSocket peer;
    long source = 0;
    t_object* x = client(peer.port(), &source);
    patch.send(x, "int 65");
    auto d = peer.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, bytesOf({65}));
    EXPECT_EQ(d->port, source);
    // The result of a successful send comes from outlet 1 as a lone 0, and only once the test
    // pumps.
    ASSERT_TRUE(patch.pumpUntil([&] { return log.contains("1: 0"); }));

    log.clear();
    peer.sendTo("127.0.0.1", source, {7, 8});
    // One datagram makes two lines: the sender on outlet 1 first, then the bytes on outlet 0. Code
    // that waits for the outlet 0 line has therefore seen the whole datagram.
    ASSERT_TRUE(patch.pumpUntil([&] { return log.size() == 2; }));
    EXPECT_EQ(log.lines(), (Texts{"1: 0 127.0.0.1 " + str(peer.port()), "0: 7 8"}));
}

TEST_F(UdpClient, WhatEachMessageSends) {
    UdpSocket peer;
    t_object* stream = patch.create("kovra.stream udpout");
    long source = 0;
    t_object* x = client(peer.port(), &source);
    // Ties the stream to the client: what the stream holds when it is cleared becomes a datagram.
    patch.send(x, "bind_sender udpout");
    // Values are clamped to a byte and anything but an int is dropped: 300 becomes 255, and 1 -2
    // 2.5 x 3 becomes 1 0 3. The stream rows depend on their order, since the first clear sends
    // the 4 5 stored by the row before it and leaves nothing for the second.
    const struct {
        t_object* to;
        const char* message;
        Bytes datagram;
    } cases[] = {
        {x, "int 300", bytesOf({255})},
        {x, "list 1 -2 2.5 x 3", bytesOf({1, 0, 3})},
        {x, "list foo", {}},  // an empty datagram
        {stream, "list 4 5", {}},
        {stream, "clear", bytesOf({4, 5})},
        {stream, "clear", {}},  // cleared while empty: an empty datagram
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        log.clear();
        patch.send(c.to, c.message);
        // A list only adds to the stream. No datagram and no result follow until the clear, so
        // waiting here would fail.
        if (c.to == stream && std::string(c.message) != "clear") continue;
        const auto d = peer.receive();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->bytes, c.datagram);
        ASSERT_TRUE(patch.pumpUntil([&] { return log.size() == 1; }));
        // An empty datagram counts as a successful send too, with the same single 0.
        EXPECT_EQ(log.lines(), (Texts{"1: 0"}));
    }
}

TEST_F(UdpClient, DestinationChangesNeedNoRestartSourceChangesDo) {
    UdpSocket first;
    UdpSocket second;
    long source = 0;
    t_object* x = client(first.port(), &source);
    // The inode identifies the socket itself. A descriptor or port number would not do, for a
    // reopened socket can have the same ones. Zero means that no socket was found.
    const unsigned long socket = datagramSocketInode(source);
    ASSERT_NE(socket, 0u);
    patch.send(x, "port " + str(second.port()));
    patch.send(x, "host 127.0.0.1");
    patch.send(x, "1");
    // The datagram reaches the second peer although the client was set up for the first, so the
    // new destination applies to the next send.
    ASSERT_TRUE(second.receive());
    EXPECT_EQ(datagramSocketInode(source), socket) << "not rebound";

    const long next = freePort();
    patch.send(x, "src_port " + str(next));
    // A new source port needs a new socket. Sending before the restarted run has registered it
    // would give -1.
    ASSERT_TRUE(serving(next));
    patch.send(x, "2");
    const auto d = second.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->port, next);
    // serving() emptied the log, so this looks only at what came after the restart.
    EXPECT_FALSE(log.contains("1: -1"));
}

TEST_F(UdpClient, RestartsOnTheSameSourcePortNeverMeetTheOldSocket) {
    UdpSocket peer;
    long source = 0;
    t_object* x = client(peer.port(), &source);
    // Sixty settings in a row with no pumping between them, so each arrives while the restart
    // before it may still be under way.
    for (int i = 0; i < 20; ++i) {
        patch.send(x, "src_port " + str(source));
        patch.send(x, "ipv6 0");
        patch.send(x, "group \"\"");
    }
    // Every datagram reaches the one socket left, none a closing one.
    ASSERT_TRUE(resendUntil(patch, peer, "127.0.0.1", source, {1}, [&] { return log.contains("0: 1"); }));
    // Sent once each, unlike the probe above, so the count must be exactly 50: a datagram that
    // went to a socket being closed would leave it short.
    for (int i = 0; i < 50; ++i) peer.sendTo("127.0.0.1", source, {2});
    ASSERT_TRUE(patch.pumpUntil([&] {
        const Texts lines = log.lines();
        return std::count(lines.begin(), lines.end(), "0: 2") == 50;
    }));
    EXPECT_FALSE(log.contains("1: -1"));
}

TEST_F(UdpClient, FailuresAreReported) {
    long source = 0;
    UdpSocket peer;
    t_object* x = client(peer.port(), &source, "127.0.0.1");
    // The rows run in order on one client. 70000 bytes are more than a UDP datagram can carry, so
    // the send itself fails; in the second row the IPv4 address cannot be resolved for IPv6, so
    // the lookup fails before any send. The codes are those of errno and getaddrinfo on Linux.
    const struct {
        const char* setting;
        std::size_t size;
        std::string output;
        std::string text;
    } cases[] = {
        {nullptr, 70000, "1: 90", "kovra.udpClient: error: Message too long"},
        {"ipv6 1", 1, "1: -9", "kovra.udpClient: error: getaddrinfo(): Address family for hostname not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // The first row has no setting and uses the socket that client() waited for. The second
        // restarts the run.
        if (c.setting) {
            patch.send(x, c.setting);
            ASSERT_TRUE(bound(source));
        }
        std::vector<t_atom> atoms(c.size);
        for (t_atom& a : atoms) atom_setlong(&a, 1);
        // Until the restarted run has its socket, sends find none (-1): try
        // again until it has, however long a loaded machine takes.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            // Log and window are emptied at each try, so afterwards they hold the outcome of the
            // last one alone.
            log.clear();
            host::clearLog();
            patch.send(x, gensym("list"), atoms);
            ASSERT_TRUE(patch.pumpUntil([&] { return log.size() == 1; }));
            // Any result other than a lone -1 ends the loop, right or wrong, and the checks below
            // judge it. After the deadline the -1 itself is left for them to report.
            if (log.lines() != Texts{"1: -1"} || std::chrono::steady_clock::now() > deadline) break;
            patch.pumpFor(20ms);
        }
        EXPECT_EQ(log.lines(), (Texts{c.output}));
        EXPECT_EQ(patch.window(), (Texts{c.text}));
    }
    // The peer below sends over IPv4, which the socket opened for IPv6 in the last row is not set
    // up for.
    patch.send(x, "ipv6 0");
    ASSERT_TRUE(bound(source));
    log.clear();
    EXPECT_TRUE(resendUntil(patch, peer, "127.0.0.1", source, {3}, [&] { return log.contains("0: 3"); }))
        << "the socket still receives after failed sends";
}

TEST_F(UdpClient, SendingWithoutASocketReports) {
    // Holds the port for the whole test, so the client's own bind to it must fail.
    UdpSocket taken(0, AF_INET, false);  // bound without address reuse
    t_object* x = patch.create("kovra.udpClient localhost 9");
    log.tap(x, 2);
    patch.send(x, "src_port " + str(taken.port()));
    ASSERT_TRUE(patch.pumpUntil([&] { return log.contains("1: -1"); }));
    EXPECT_TRUE(patch.windowContains("kovra.udpClient: error: Can't open socket"));
    // The failure is posted from within the opening, which the run leaves a
    // moment later: until then a send is told the socket is not open yet.
    const Texts refused{"kovra.udpClient: error: Server::send: no sender socket found."};
    // Both a failed opening and a send without a socket give -1, so only the window text tells
    // them apart. The send is repeated until its one line of text is the expected refusal.
    ASSERT_TRUE(patch.pumpUntil([&] {
        log.clear();
        host::clearLog();
        patch.send(x, "1");
        return patch.pumpUntil([&] { return log.size() == 1; }) && patch.window() == refused;
    }));
    EXPECT_EQ(log.lines(), (Texts{"1: -1"}));
}

TEST_F(UdpClient, MulticastOptionsGoOnTheSharedSocketOnlyForGroups) {
    long source = 0;
    t_object* x = client(9, &source, "10.0.0.239");
    // The descriptor belongs to this process, so the test can read the options of the client's own
    // socket.
    const int socket = datagramSocketWithLocalPort(source);
    ASSERT_GE(socket, 0);
    const auto option = [&](int name) {
        // Starts at a value no check below expects, so a getsockopt that fails cannot pass for a
        // match.
        int value = -1;
        socklen_t length = sizeof value;
        getsockopt(socket, IPPROTO_IP, name, &value, &length);
        return value;
    };
    patch.send(x, "ttl 7");
    patch.send(x, "loopback 0");
    patch.send(x, "1");
    // The options are read only after the send has reported, for sending is when they would be
    // applied. The log is not cleared in between, so the second send is awaited as size 2.
    ASSERT_TRUE(patch.pumpUntil([&] { return log.size() == 1; }));
    EXPECT_EQ(option(IP_MULTICAST_TTL), 1) << "not a group: the options stay";
    EXPECT_EQ(option(IP_MULTICAST_LOOP), 1);
    patch.send(x, "host 239.255.73.5");
    patch.send(x, "2");
    ASSERT_TRUE(patch.pumpUntil([&] { return log.size() == 2; }));
    // The values set earlier were kept and reach the socket with the first send to a group.
    EXPECT_EQ(option(IP_MULTICAST_TTL), 7);
    EXPECT_EQ(option(IP_MULTICAST_LOOP), 0);

    // The rows build on each other: 300 is clamped to 255, 2.5 is ignored and leaves that 255, and
    // -1 is raised to 0.
    const struct {
        const char* message;
        const char* attribute;
        t_atom_long value;
    } cases[] = {{"ttl 300", "ttl", 255}, {"ttl 2.5", "ttl", 255}, {"ttl -1", "ttl", 0},
                 {"ipv6 0.5", "ipv6", 0}, {"group 3", "group", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        patch.send(x, c.message);
        // The group is a symbol, so it is read as text and the row's number is not used.
        if (std::string(c.attribute) == "group") {
            EXPECT_STREQ(object_attr_getsym(x, gensym("group"))->s_name, "");
        } else {
            EXPECT_EQ(object_attr_getlong(x, gensym(c.attribute)), c.value);
        }
    }
}

TEST_F(UdpClient, JoinsItsGroupsAtEveryRestart) {
    const std::string group = "239.255.74.1";
    // An empty reason means that multicast works here; otherwise the text becomes the skip
    // message.
    const std::string reason = multicastUnavailable(group);
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    long source = 0;
    t_object* x = client(9, &source);
    patch.send(x, "group " + group);
    UdpSocket peer;
    // Each message restarts the run, and a new socket starts without memberships. The group has to
    // be joined again although it is not set again.
    for (const std::string& restart : {std::string("ipv6 0"), "src_port " + str(source)}) {
        SCOPED_TRACE(restart);
        patch.send(x, restart);
        log.clear();
        // The probe goes to the group's address, so its arrival shows that the new socket has
        // joined.
        EXPECT_TRUE(resendUntil(patch, peer, group, source, {1}, [&] { return log.contains("0: 1"); }));
    }
}

TEST_F(UdpClient, BroadcastGoesOverIpv4WhateverIpv6Says) {
    const std::string reason = broadcastUnavailable();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    UdpSocket receiver;
    long source = 0;
    t_object* x = client(receiver.port(), &source, "255.255.255.255");
    patch.send(x, "ipv6 1");
    // Until the restarted run has its socket, sends find none (-1): the
    // first datagram that arrives shows it has.
    log.clear();
    // Each send reports one line, 0 or -1. The count tells when every report is in, so that none
    // turns up after the log is cleared below.
    std::size_t sends = 0;
    const auto send = [&] {
        patch.send(x, "1 2");
        ++sends;
    };
    // Receiving with a zero timeout only looks whether something is there, so the loop can go on
    // sending and pumping.
    ASSERT_TRUE(repeatUntil(patch, send, [&] { return receiver.receive(0ms).has_value(); }));
    ASSERT_TRUE(patch.pumpUntil([&] { return log.size() == sends; }));
    // Several of the repeated sends may have arrived. They are drained so that the receive at the
    // end gets the one datagram sent after this.
    while (receiver.receive(0ms)) {
    }
    log.clear();
    host::clearLog();
    patch.send(x, "1 2");
    ASSERT_TRUE(patch.pumpUntil([&] { return log.size() == 1; }));
    EXPECT_EQ(log.lines(), (Texts{"1: 0"}));
    EXPECT_TRUE(patch.window().empty());
    const auto d = receiver.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, bytesOf({1, 2}));
}

TEST_F(UdpClient, Ipv6) {
    if (!haveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback address on this machine";
    }
    UdpSocket peer(0, AF_INET6);
    long source = 0;
    t_object* x = client(peer.port(), &source, "::1");
    patch.send(x, "ipv6 1");
    ASSERT_TRUE(bound(source));
    // Being bound does not yet let the client send, so the send is repeated until the peer has a
    // datagram.
    ASSERT_TRUE(repeatUntil(patch, [&] { patch.send(x, "4"); }, [&] { return peer.receive(0ms).has_value(); }));
    peer.sendTo("::1", source, {5});
    // The log still holds the results of the sends above, so the test looks for the line instead
    // of comparing the whole log.
    EXPECT_TRUE(patch.pumpUntil([&] { return log.contains("1: 0 ::1 " + str(peer.port())); }));
}

TEST_F(UdpClient, FreeWhileDatagramsFlowBothWays) {
    Watchdog watchdog(60s, "freeing udp clients while datagrams flow");
    for (int round = 0; round < 5; ++round) {
        UdpSocket peer;
        const long source = freePort();
        t_object* x = patch.create("kovra.udpClient 127.0.0.1 " + str(peer.port()));
        Recorder& data = patch.record(x, 0);
        patch.send(x, "src_port " + str(source));
        std::atomic<bool> stop{false};
        // The thread uses this round's locals by reference, so it must be joined before the round
        // ends.
        std::thread flood([&] {
            UdpSocket from;
            while (!stop) from.sendTo("127.0.0.1", source, Bytes(256, 1));
        });
        // The result is ignored on purpose: the wait only gives traffic time to build up, and the
        // free below is tested either way.
        patch.pumpUntil([&] { return data.size() > 10; }, 2s);
        // Sent without pumping, so sends and their results may still be pending when the client is
        // freed.
        for (int i = 0; i < 20; ++i) patch.send(x, "1 2 3");
        // The flood is stopped only after this, so the free must finish promptly while datagrams
        // keep coming in.
        EXPECT_LT(millisecondsOf([&] { patch.free(x); }), promptMs);
        stop = true;
        flood.join();
        ASSERT_TRUE(patch.pumpUntilIdle());
    }
}

// A datagram longer than a host list leaves as two lists; a receiver of the
// first that frees the client gets no second one.
TEST_F(UdpClient, AReceiverThatFreesTheObjectGetsOnlyTheFirstPieceOfALongDatagram) {
    long source = 0;
    t_object* x = client(9, &source);
    // Room for the largest UDP payload over IPv4, so the 40000 bytes arrive uncut.
    patch.send(x, "buffer 65507");
    Bytes sent(40000);
    // The pattern repeats every 256 bytes, which does not divide 32767. A second piece would start
    // with 252 where the first starts with 3, so the two cannot be confused.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<unsigned char>(i * 7 + 3);
    std::vector<Bytes> pieces;
    host::tapOutlet(x, 0, [&](t_symbol*, long argc, const t_atom* argv) {
        Bytes piece;
        for (long i = 0; i < argc; ++i) piece.push_back(static_cast<unsigned char>(atom_getlong(argv + i)));
        pieces.push_back(piece);
        // Frees the client from inside its own outlet call, before it has put out the rest of the
        // datagram.
        patch.free(x);
    });
    UdpSocket peer;
    peer.sendTo("127.0.0.1", source, sent);
    ASSERT_TRUE(patch.pumpUntil([&] { return !pieces.empty(); }));
    // Gives a second piece the chance to come out before the pieces are counted.
    ASSERT_TRUE(patch.pumpUntilIdle());
    ASSERT_EQ(pieces.size(), 1u);
    // 40000 bytes would leave as 32767 and 7233; the 7233 must not appear.
    EXPECT_EQ(pieces[0], Bytes(sent.begin(), sent.begin() + 32767));
}

TEST_F(UdpClient, HelpTexts) {
    t_object* x = patch.create("kovra.udpClient");
    EXPECT_EQ(host::assistText(x, false, 0), "Data to send, Set Port and Manage Registered Streams");
    EXPECT_EQ(host::assistText(x, true, 0), "(list) Received Bytes");
    EXPECT_EQ(host::assistText(x, true, 1), "(list/int) Sender IP and Port or Error Code");
}

}  // namespace
}  // namespace kovra::test
