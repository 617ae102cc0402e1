/*
 * Drives the kovra.tcpClient box from end to end over loopback sockets. The tests create a box in
 * a Patch, record its outlets, send it text messages and pump the patch until the expected output
 * has come out. Outlet 0 carries received bytes as lists; outlet 1 carries the status: a connected
 * or disconnected line, 0 for a send that worked, -1 for a failure. A Peer or Listener at the
 * other end of the socket confirms what really crossed it. Output arrives while the patch is
 * pumped, so a test waits for one status before it sends a message that depends on it.
 */
#include "client_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <netinet/tcp.h>

namespace kovra::test {
namespace {

// GoogleTest builds a new fixture object for each test, so no test sees the Patch of another.
class TcpClient : public ::testing::Test {
protected:
    // As a member it outlives the locals of a test body: a Peer declared in a test is destroyed
    // while the patch still exists.
    Patch patch;
};

TEST_F(TcpClient, ConnectAnnouncesTheConnection) {
    Peer peer(Peer::Mode::Record);
    t_object* client = patch.create(clientBox(peer.port()));
    Recorder& status = patch.record(client, 1);
    patch.send(client, "connect");
    // The count must match exactly. If a surplus status came out as well, the size would pass 1
    // and the wait would run out of patience.
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1; }, patience));
    EXPECT_EQ(status.at(0).text(), "connected 127.0.0.1 " + std::to_string(peer.port()));
    // The status has to leave on the thread that runs the patch, whichever thread noticed the
    // connection.
    EXPECT_EQ(status.at(0).thread, std::this_thread::get_id());

    const long source = unusedPort();
    ASSERT_GT(source, 0);
    // A source port set while connected leaves the live connection alone. The disconnected line
    // that follows names only the peer, and the port is used by the connect after it.
    patch.send(client, "src_port " + std::to_string(source));
    patch.send(client, "connect");  // stops the connection
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 2; }, patience));
    EXPECT_EQ(status.at(1).text(), "disconnected 127.0.0.1 " + std::to_string(peer.port()));
    patch.send(client, "connect");
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 3; }, patience));
    // With a source port set, the connected line gains it as a fourth word. The peer's own view of
    // the client port, checked below, shows that the bind really happened.
    EXPECT_EQ(status.at(2).text(), "connected 127.0.0.1 " + std::to_string(peer.port()) + " " +
                                       std::to_string(source));
    // Three connect messages make two connections: the first opens one, the second closes it and
    // the third opens another.
    ASSERT_TRUE(peer.waitConnections(2));
    EXPECT_EQ(peer.connections(), 2) << "the connect while connected made no connection";
    EXPECT_EQ(peer.lastClientPort(), source);
}

TEST_F(TcpClient, ARefusedConnectionReportsAnErrorOnly) {
    RefusingPort refusing;
    t_object* client = patch.create(clientBox(refusing.port()));
    Recorder& status = patch.record(client, 1);
    patch.send(client, "connect");
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1; }, patience));
    // The error is already in. The extra 50 ms let an unwanted second status, such as a
    // disconnected line, show up before the whole list is compared.
    patch.pumpFor(50ms);
    EXPECT_EQ(status.texts(), (std::vector<std::string>{"-1"}));
    EXPECT_TRUE(patch.windowContains("kovra.tcpClient: error: Can't open socket"));
}

TEST_F(TcpClient, VerboseDecidesWhetherTextsArePosted) {
    // The same failing send runs under both settings. The -1 is expected either way; only the text
    // in the window depends on verbose.
    const struct {
        const char* setting;
        bool posted;
    } cases[] = {{"verbose 1", true}, {"verbose 0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        // The first case leaves its text in the log. Without the clearing, the verbose 0 case
        // would find that text and fail.
        host::clearLog();
        // No connect is sent to this box, so nothing has to listen on port 9. The list fails for
        // want of a connection.
        t_object* client = patch.create("kovra.tcpClient 127.0.0.1 9");
        Recorder& status = patch.record(client, 1);
        patch.send(client, c.setting);
        patch.send(client, "list 1 2");  // not connected
        ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1; }, patience));
        EXPECT_EQ(status.at(0).text(), "-1");
        EXPECT_EQ(patch.windowContains("Server::send: no sender socket found."), c.posted);
        patch.free(client);
    }
}

TEST_F(TcpClient, ListsAreClampedAndSent) {
    Peer peer(Peer::Mode::Record);
    t_object* client = patch.create(clientBox(peer.port()));
    Recorder& status = patch.record(client, 1);
    patch.send(client, "connect");
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1; }, patience));
    // Out of range ints are clamped and the float is skipped: 300 becomes 255, -5 becomes 0 and
    // 2.5 gives no byte. Five atoms thus make four bytes, and the int 65 adds the fifth.
    patch.send(client, "list 1 2 300 -5 2.5");
    patch.send(client, "int 65");
    ASSERT_TRUE(peer.waitReceived(5));
    EXPECT_EQ(peer.received(), bytesOf({1, 2, 255, 0, 65}));
    // One connected line plus one 0 for each of the two messages. The skipped float is no failure
    // of its own.
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 3; }, patience));
    EXPECT_EQ(status.at(1).text(), "0");
    EXPECT_EQ(status.at(2).text(), "0");
}

TEST_F(TcpClient, SendsFasterThanThePeerReadsArriveWholeAndInOrderWithOneZeroEach) {
    // More than the socket takes at once: some sends go straight out, the
    // rest waits for the sender thread behind them.
    Peer peer(Peer::Mode::Record);
    t_object* client = patch.create(clientBox(peer.port()));
    Recorder& status = patch.record(client, 1);
    patch.send(client, "connect");
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1; }, patience));
    // 120 messages of 30000 bytes come to 3,600,000 bytes.
    constexpr int messages = 120;
    constexpr std::size_t size = 30000;
    Bytes expected;
    for (int m = 0; m < messages; ++m) {
        std::vector<t_atom> atoms(size);
        for (std::size_t i = 0; i < size; ++i) {
            // Message 0 starts 0, 7, 14 and message 1 starts 31, 38, 45. The 120 starting values
            // all differ because 31 and 253 share no factor, so swapped messages cannot compare
            // equal.
            const auto byte = static_cast<unsigned char>((m * 31 + i * 7) % 253);
            atom_setlong(&atoms[i], byte);
            expected.push_back(byte);
        }
        patch.send(client, gensym("list"), std::move(atoms));
    }
    ASSERT_TRUE(peer.waitReceived(expected.size()));
    EXPECT_TRUE(peer.received() == expected) << "bytes lost, repeated or out of order";
    // The connected line and one 0 for each of the 120 messages, 121 in all.
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1 + messages; }, patience));
    // Gives a surplus status time to appear, for instance from a message that reported once when
    // sent directly and again from the sender thread.
    patch.pumpFor(20ms);
    const std::vector<std::string> texts = status.texts();
    EXPECT_EQ(texts.size(), 1u + messages);
    // Starts at 1 because index 0 holds the connected line.
    for (std::size_t i = 1; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], "0") << "status " << i;
    }
}

TEST_F(TcpClient, WhatWaitsForAPeerThatNeverReadsIsBoundedAndTheRestRefused) {
    if (megabytesOfListsTakeMinutes) {
        GTEST_SKIP() << "offering megabytes as lists takes minutes under the thread sanitizer";
    }
    // A peer with a receive buffer of 4 KB that it never empties.
    Listener listener;
    const int small = 4096;
    // Set on the listening socket before the client connects, because an accepted socket takes its
    // receive buffer size from the listener.
    ASSERT_EQ(setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const ConnectedClient client = connectClient(patch, clientBox(listener.port()));
    // The accepted socket is held open and never read, so its window closes and bytes pile up on
    // the client's side. The test owns this descriptor and closes it at the end.
    const int accepted = listener.accept(patience);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(client.status->texts().front(), "connected 127.0.0.1 " + std::to_string(listener.port()));

    // 26 MB: the system's buffers take at most a few megabytes, then 4 MB
    // wait, and the rest is refused at once.
    std::vector<t_atom> block(32767);
    for (auto& a : block) atom_setlong(&a, 7);
    // One atom makes one byte, so 800 lists of 32767 atoms offer 26,213,600 bytes.
    for (int i = 0; i < 800; ++i) {
        patch.send(client.object, gensym("list"), block);
    }
    // How many lists succeed before the first refusal depends on the system's buffers, so -1 is
    // looked for anywhere and not at a fixed position.
    ASSERT_TRUE(patch.pumpUntil([&] {
        const auto texts = client.status->texts();
        return std::find(texts.begin(), texts.end(), "-1") != texts.end();
    }));
    EXPECT_TRUE(patch.windowContains("kovra.tcpClient: error: Server::send: the queue for 127.0.0.1 " +
                                     std::to_string(listener.port()) + " is full (4 MB): message dropped."));
    patch.send(client.object, "disconnect");
    // The disconnect must get through although megabytes still wait to be sent. rfind with
    // position 0 tests for a prefix, and back() has an element to return because the connected
    // line is already there.
    ASSERT_TRUE(patch.pumpUntil([&] { return client.status->texts().back().rfind("disconnected", 0) == 0; }));
    close(accepted);
}

TEST_F(TcpClient, ReceivedBytesLeaveInListsOfAtMostBuffer) {
    Peer peer(Peer::Mode::Record);
    t_object* client = patch.create(clientBox(peer.port()));
    Recorder& data = patch.record(client, 0);
    Recorder& status = patch.record(client, 1);
    patch.send(client, "connect");
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1; }, patience));
    Bytes sent(5000);
    // The cast wraps modulo 256. As 13 is odd, any 256 bytes in a row are all different, so a lost
    // or swapped list changes the sequence.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<unsigned char>(i * 13);
    ASSERT_TRUE(peer.send(sent));
    // Waits for the number of bytes, not of lists: TCP keeps no message boundaries, so how the
    // bytes are split depends on how the reads fall.
    ASSERT_TRUE(patch.pumpUntil([&] { return allBytes(data).size() == sent.size(); }, patience));
    EXPECT_EQ(allBytes(data), sent);
    // 5000 bytes need at least three lists of up to 2048: 2048 + 2048 + 904.
    EXPECT_GE(data.size(), 3u);
    for (const Message& m : data.messages()) {
        EXPECT_LE(m.atoms.size(), 2048u);
        EXPECT_EQ(m.selector, "list");
        EXPECT_EQ(m.thread, std::this_thread::get_id());
    }
}

TEST_F(TcpClient, BufferSettings) {
    // box is an extra argument after the port, message is sent before the connect unless it is
    // null, and largest is the longest list allowed to come out.
    const struct {
        const char* box;
        const char* message;
        std::size_t largest;
    } cases[] = {
        {"", "buffer 0", 1},          // the message clamps to 1
        {"0", nullptr, 2048},         // the argument 0 means the default
        {"-3", nullptr, 1},
        {"3", nullptr, 3},
        {"", "buffer 100000", 32767},  // one read always fits one list
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.box) + (c.message ? c.message : ""));
        Peer peer(Peer::Mode::Record);
        t_object* client = patch.create(clientBox(peer.port(), c.box));
        if (c.message) patch.send(client, c.message);
        Recorder& data = patch.record(client, 0);
        Recorder& status = patch.record(client, 1);
        patch.send(client, "connect");
        ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1; }, patience));
        // Enough for several reads of the largest size, and no more: a byte
        // a list is slow under the sanitizers.
        const Bytes sent(std::min<std::size_t>(c.largest * 20 + 100, 40000), 7);
        // The size follows from the limit: 1 gives 120 bytes and 3 gives 160, while 2048 would
        // give 41060 and is cut to 40000, as is 32767.
        ASSERT_TRUE(peer.send(sent));
        ASSERT_TRUE(patch.pumpUntil([&] { return allBytes(data).size() == sent.size(); }, patience));
        std::size_t largest = 0;
        for (const Message& m : data.messages()) largest = std::max(largest, m.atoms.size());
        EXPECT_LE(largest, c.largest);
        // With a larger buffer the length of a list depends on how much had arrived at the read,
        // so only the upper bound can be checked. The tiny limits must actually be reached.
        if (c.largest <= 3) {
            EXPECT_EQ(largest, c.largest);
        }
        // Frees the box while its peer still exists; the Peer goes at the end of this round.
        patch.free(client);
    }
}

TEST_F(TcpClient, APeerThatClosesEndsTheConnection) {
    Peer peer(Peer::Mode::Record);
    t_object* client = patch.create(clientBox(peer.port()));
    Recorder& status = patch.record(client, 1);
    patch.send(client, "connect");
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1; }, patience));
    peer.closeConnection();
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 2; }, patience));
    EXPECT_EQ(status.at(1).text(), "disconnected 127.0.0.1 " + std::to_string(peer.port()));
    // After the peer's close the box has no connection left, so the list is answered like one sent
    // before any connect.
    patch.send(client, "list 1");
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 3; }, patience));
    EXPECT_EQ(status.at(2).text(), "-1");
}

TEST_F(TcpClient, DisconnectAndConnectAgain) {
    Peer peer(Peer::Mode::Echo);
    t_object* client = patch.create(clientBox(peer.port()));
    Recorder& data = patch.record(client, 0);
    Recorder& status = patch.record(client, 1);
    patch.send(client, "connect");
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1; }, patience));
    patch.send(client, "disconnect");
    // The disconnected line must come before the next connect is sent, because a connect that
    // finds the box still connected stops the connection instead of opening one.
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 2; }, patience));
    EXPECT_EQ(status.at(1).text(), "disconnected 127.0.0.1 " + std::to_string(peer.port()));
    patch.send(client, "connect");
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 3; }, patience));
    patch.send(client, "list 9 8 7");
    // The echo shows that the second connection carries data in both directions.
    ASSERT_TRUE(patch.pumpUntil([&] { return allBytes(data) == bytesOf({9, 8, 7}); }, patience));
}

TEST_F(TcpClient, HostAndPortMessagesTakeEffectAtTheNextConnect) {
    Peer first(Peer::Mode::Record);
    Peer second(Peer::Mode::Record);
    t_object* client = patch.create("kovra.tcpClient");
    Recorder& status = patch.record(client, 1);
    patch.send(client, "connect");  // no host: refused with an error
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1; }, patience));
    EXPECT_EQ(status.at(0).text(), "-1");
    EXPECT_TRUE(patch.windowContains("No host to connect to."));
    ASSERT_TRUE(patch.pumpUntilIdle(patience)) << "the failed run is reclaimed";
    patch.send(client, "host 127.0.0.1");
    patch.send(client, "port " + std::to_string(first.port()));
    patch.send(client, "connect");
    ASSERT_TRUE(first.waitConnections(1));
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 2; }, patience));
    EXPECT_EQ(status.at(1).text(), "connected 127.0.0.1 " + std::to_string(first.port()));
    // address and dst_port do the work of host and port above. They arrive while the first
    // connection is up and must not disturb it.
    patch.send(client, "address 127.0.0.1");
    patch.send(client, "dst_port " + std::to_string(second.port()));
    patch.send(client, "connect");  // stops the first connection only
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 3; }, patience));
    // The line names the port that was connected, not the one set a moment ago.
    EXPECT_EQ(status.at(2).text(), "disconnected 127.0.0.1 " + std::to_string(first.port()));
    patch.send(client, "connect");
    ASSERT_TRUE(second.waitConnections(1));
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 4; }, patience));
    EXPECT_EQ(status.at(3).text(), "connected 127.0.0.1 " + std::to_string(second.port()));
}

TEST_F(TcpClient, KeepaliveAttributesApplyToTheConnection) {
    Peer peer(Peer::Mode::Record);
    t_object* client = patch.create(clientBox(peer.port()));
    Recorder& status = patch.record(client, 1);
    // These values differ from the Linux defaults of 7200, 75 and 9, so reading them back proves
    // that the box set them.
    patch.send(client, "keepalive_time 61");
    patch.send(client, "keepalive_interval 12");
    patch.send(client, "keepalive_probes 5");
    patch.send(client, "connect");
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1; }, patience));
    ASSERT_TRUE(peer.waitConnections(1));
    // The box's socket lives in this process. The peer's view of the client port is the socket's
    // local port, which is enough to find the descriptor and read its options directly.
    const int fd = socketWithLocalPort(peer.lastClientPort());
    ASSERT_GE(fd, 0);
    auto option = [fd](int level, int name) {
        // Stays -1 if getsockopt fails, which matches none of the expected values.
        int value = -1;
        socklen_t length = sizeof value;
        getsockopt(fd, level, name, &value, &length);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 61);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 12);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 5);

    patch.send(client, "keepalive 0");
    patch.send(client, "disconnect");
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 2; }, patience));
    patch.send(client, "connect");
    // Has to come before lastClientPort is read, or that could still be the port of the first
    // connection.
    ASSERT_TRUE(peer.waitConnections(2));
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 3; }, patience));
    const int second = socketWithLocalPort(peer.lastClientPort());
    ASSERT_GE(second, 0);
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(second, SOL_SOCKET, SO_KEEPALIVE, &value, &length);
    EXPECT_EQ(value, 0);
}

TEST_F(TcpClient, KeepaliveSettingsAboveTheRangeAreClampedAndBelowOneLeaveTheSystemsDefault) {
    Peer peer(Peer::Mode::Record);
    t_object* client = patch.create(clientBox(peer.port()));
    Recorder& status = patch.record(client, 1);
    // The peer is shared by the whole loop and counts its connections in total, so the number to
    // wait for grows by one each round.
    int connections = 0;
    for (const KeepAliveCase& c : keepAliveCases()) {
        SCOPED_TRACE(c.message);
        host::clearLog();
        patch.send(client, c.message);
        // Compares the whole window: a clamped setting posts exactly one line and any other none.
        // This relies on the log having been cleared just before the message.
        EXPECT_EQ(patch.window(), c.posted.empty()
                                      ? std::vector<std::string>{}
                                      : std::vector<std::string>{"kovra.tcpClient: " + c.posted});
        // What the box shows and what the socket gets are checked apart, since a setting below one
        // leaves the socket at the system's default.
        EXPECT_EQ(object_attr_getlong(client, gensym(c.attribute)), c.shown);
        patch.send(client, "connect");
        ASSERT_TRUE(peer.waitConnections(++connections));
        ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1; }, patience));
        const int fd = socketWithLocalPort(peer.lastClientPort());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, c.option), expectedOption(c));
        patch.send(client, "disconnect");
        ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 2; }, patience));
        // Empties the recorder so that the counts 1 and 2 hold again in the next round.
        status.clear();
    }
}

TEST_F(TcpClient, FreeingWhileConnectedSendsNothingMore) {
    Peer peer(Peer::Mode::Echo);
    t_object* client = patch.create(clientBox(peer.port()));
    Recorder& data = patch.record(client, 0);
    Recorder& status = patch.record(client, 1);
    patch.send(client, "connect");
    ASSERT_TRUE(patch.pumpUntil([&] { return status.size() == 1; }, patience));
    patch.send(client, "list 1 2 3");
    // Freed straight after the list, with no pumping between, so the send's 0 and the echoed bytes
    // may still be on their way.
    patch.free(client);
    // Gives leftover work its chance to run. Only after that does an unchanged status count mean
    // that nothing was delivered.
    ASSERT_TRUE(patch.pumpUntilIdle(patience));
    EXPECT_EQ(status.size(), 1u);
    EXPECT_TRUE(data.messages().empty());
}

TEST_F(TcpClient, HelpTexts) {
    t_object* client = patch.create("kovra.tcpClient");
    // The bool selects outlets when true and inlets when false; the number after it is the index,
    // counted from the left.
    EXPECT_EQ(host::assistText(client, false, 0), "Data to send, Set Port and Manage Registered Streams");
    EXPECT_EQ(host::assistText(client, true, 0), "(list) Received Bytes");
    EXPECT_EQ(host::assistText(client, true, 1), "(int) Error Code (0 on success)");
    EXPECT_EQ(host::outletCount(client), 2);
}

}  // namespace
}  // namespace kovra::test
