// kovra.udpReceiver: its listener thread, what each datagram produces, the
// multicast groups it joins, and stopping and freeing while datagrams arrive.
#include "client_helpers.h"
#include "outlet_log.h"
#include "raw_sockets.h"

#include "kovra/host_control.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace kovra::test {
namespace {

// kovra.stream outlets, left to right: data, change, clear.
constexpr long clearOutlet = 2;

std::string str(long v) { return std::to_string(v); }

class UdpReceiver : public ::testing::Test {
protected:
    // The extra text is appended to the box as it is, so it must start with a blank. It holds the
    // buffer size and then the names of streams.
    t_object* receiving(long port, const std::string& extra = "") {
        t_object* x = patch.create("kovra.udpReceiver " + str(port) + extra);
        log.tap(x, 2);
        return x;
    }

    // Sends once the listener has bound its socket (which then queues the
    // datagram), and waits for the line.
    bool reaches(UdpSocket& from, long port, const Bytes& bytes, const std::string& line) {
        // A datagram sent before the port is bound would be lost, and this one is not repeated, so
        // the exact line can be expected once.
        if (!patch.pumpUntil([&] { return datagramSocketWithLocalPort(port) >= 0; })) return false;
        from.sendTo("127.0.0.1", port, bytes);
        return patch.pumpUntil([&] { return log.contains(line); });
    }

    OutletLog log;
    Patch patch;
};

TEST_F(UdpReceiver, ADatagramLeavesWithItsSender) {
    const long port = freePort();
    receiving(port);
    UdpSocket peer;
    // The first datagram only shows that the listener runs. Its bytes are the last line it makes,
    // so the log can be cleared here without a late line spoiling the exact comparison below.
    ASSERT_TRUE(reaches(peer, port, {1, 2, 3}, "0: 1 2 3"));
    log.clear();
    peer.sendTo("127.0.0.1", port, {4, 5});
    ASSERT_TRUE(patch.pumpUntil([&] { return log.size() == 2; }));
    EXPECT_EQ(log.lines(), (Texts{"1: 0 127.0.0.1 " + str(peer.port()), "0: 4 5"}));
    EXPECT_EQ(host::outletCount(patch.create("kovra.udpReceiver")), 2);
}

TEST_F(UdpReceiver, WithoutAPortNothingListensUntilOneIsSet) {
    const long port = freePort();
    // Port 0 creates the object without a listener.
    t_object* x = receiving(0);
    EXPECT_EQ(datagramSocketWithLocalPort(port), -1);
    patch.send(x, "port " + str(port));
    UdpSocket peer;
    ASSERT_TRUE(reaches(peer, port, {1}, "0: 1"));
    // The socket is looked up with no pumping in between, so the handler itself must wait until
    // the listener has closed it.
    patch.send(x, "port 0");
    EXPECT_EQ(datagramSocketWithLocalPort(port), -1) << "port 0 stops the listener at once";
}

TEST_F(UdpReceiver, EmptyAndLongDatagrams) {
    const long port = freePort();
    t_object* x = receiving(port);
    UdpSocket peer;
    ASSERT_TRUE(reaches(peer, port, {1}, "0: 1"));
    log.clear();
    // An empty datagram does not even report its sender, so the two lines awaited below both
    // belong to the next one.
    peer.sendTo("127.0.0.1", port, {});
    // The listener is already running; the new size must hold for the datagram sent right after
    // it.
    patch.send(x, "buffer 4");
    peer.sendTo("127.0.0.1", port, {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(patch.pumpUntil([&] { return log.size() == 2; }));
    // Time for an unwanted third line to show up before the log is compared.
    patch.pumpFor(20ms);
    EXPECT_EQ(log.lines(), (Texts{"1: 0 127.0.0.1 " + str(peer.port()), "0: 1 2 3 4"}))
        << "an empty datagram is silent; the rest of a long one is lost";

    // A datagram longer than a host list leaves as consecutive lists.
    patch.send(x, "buffer 65535");
    Bytes big(40000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i);
    Recorder& data = patch.record(x, 0);
    peer.sendTo("127.0.0.1", port, big);
    // Waits for the total number of bytes, since the datagram comes out in more than one list.
    ASSERT_TRUE(patch.pumpUntil([&] { return allBytes(data).size() == big.size(); }));
    EXPECT_EQ(allBytes(data), big);
    // 40000 bytes make one full list of 32767 and one of 7233. Comparing the joined bytes above
    // shows that nothing is lost or swapped between them.
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data.at(0).atoms.size(), 32767u);
}

TEST_F(UdpReceiver, BufferSettings) {
    // Zero means the default of 2048 only as a box argument; sent as a message it is raised to 1,
    // as a negative argument is.
    const struct {
        const char* args;
        const char* message;
        long stored;  // the largest datagram part that comes out
    } cases[] = {{" 0", nullptr, 2048}, {" -3", nullptr, 1}, {" 1", nullptr, 1}, {" 3", nullptr, 3},
                 {"", "buffer 0", 1},   {"", "buffer 2", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.args) + (c.message ? c.message : ""));
        const long port = freePort();
        t_object* x = patch.create("kovra.udpReceiver " + str(port) + c.args);
        Recorder& data = patch.record(x, 0);
        if (c.message) patch.send(x, c.message);
        UdpSocket peer;
        // Longer than the largest buffer in the table, so every row cuts the datagram and the list
        // length shows the buffer size.
        const Bytes sent(3000, 1);
        ASSERT_TRUE(resendUntil(patch, peer, "127.0.0.1", port, sent, [&] { return data.size() > 0; }));
        // Repeated sends may add more lists, so only the first is measured.
        EXPECT_EQ(static_cast<long>(data.at(0).atoms.size()), c.stored);
        patch.free(x);
    }
}

TEST_F(UdpReceiver, ReceivedBytesGoIntoListenerStreams) {
    t_object* stream = patch.create("kovra.stream udpin");
    // This outlet gives what the stream held when it was cleared, which is how the test sees what
    // went in.
    Recorder& cleared = patch.record(stream, clearOutlet);
    const long port = freePort();
    t_object* x = receiving(port, " 0 udpin");
    // Already in the stream when the datagram comes, so "9 1 2" shows that received bytes are
    // added behind it and the stream is then cleared.
    patch.send(stream, "list 9");
    UdpSocket peer;
    ASSERT_TRUE(reaches(peer, port, {1, 2}, "0: 1 2"));
    ASSERT_TRUE(patch.pumpUntil([&] { return cleared.size() == 1; }));
    EXPECT_EQ(cleared.at(0).text(), "9 1 2");
    patch.send(x, "unregister udpin");
    peer.sendTo("127.0.0.1", port, {3});
    ASSERT_TRUE(patch.pumpUntil([&] { return log.contains("0: 3"); }));
    // Registering again before the hand-over had happened could let the 3 into the stream after
    // all.
    patch.pumpFor(20ms);  // the hand-over to streams follows the outlets
    // Registered twice, yet the 4 must enter once: a double entry would show as a second 4.
    patch.send(x, "register udpin");
    patch.send(x, "register udpin");
    peer.sendTo("127.0.0.1", port, {4});
    ASSERT_TRUE(patch.pumpUntil([&] { return cleared.size() == 2; }));
    // Without names, bind drops the registered streams, so the 5 reaches the outlet but no stream.
    patch.send(x, "bind");
    peer.sendTo("127.0.0.1", port, {5});
    ASSERT_TRUE(patch.pumpUntil([&] { return log.contains("0: 5"); }));
    patch.pumpFor(20ms);
    EXPECT_EQ(cleared.texts(), (Texts{"9 1 2", "4"}));
}

TEST_F(UdpReceiver, Ipv6) {
    if (!haveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback address on this machine";
    }
    const long port = freePort();
    t_object* x = receiving(port);
    patch.send(x, "ipv6 0.5");  // not an int: ignored
    EXPECT_EQ(object_attr_getlong(x, gensym("ipv6")), 0);
    patch.send(x, "ipv6 1");
    UdpSocket peer(0, AF_INET6);
    // The setting restarts the listener, and a datagram that comes before the new socket is lost,
    // so it is repeated until its sender is reported.
    EXPECT_TRUE(resendUntil(patch, peer, "::1", port, {6},
                            [&] { return log.contains("1: 0 ::1 " + str(peer.port())); }));
}

TEST_F(UdpReceiver, AnOpenThatFailsReports) {
    UdpSocket taken(0, AF_INET, false);  // bound without address reuse
    t_object* x = receiving(taken.port());
    ASSERT_TRUE(patch.pumpUntil([&] { return log.contains("1: -1"); }));
    EXPECT_TRUE(patch.windowContains("kovra.udpReceiver: error: Can't open socket"));
    // Turns off the text in the window; the code on outlet 1 must still come.
    patch.send(x, "verbose 0");
    host::clearLog();
    log.clear();
    // Setting the port it already has is enough to make the listener try to open again.
    patch.send(x, "port " + str(taken.port()));
    ASSERT_TRUE(patch.pumpUntil([&] { return log.contains("1: -1"); }));
    EXPECT_TRUE(patch.window().empty());
}

TEST_F(UdpReceiver, GroupsJoinedAndSkipped) {
    const std::string a = "239.255.72.1";
    const std::string b = "239.255.72.2";
    const std::string c = "239.255.72.3";
    const std::string reason = multicastUnavailable(a);
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const long port = freePort();
    t_object* x = receiving(port);
    Recorder& data = patch.record(x, 0);
    // Passed as one symbol, because message text would be split at the blanks into several atoms.
    // The double blank is the point of the test: the second one becomes part of the third name.
    patch.send(x, gensym("group"), {symAtom((a + " " + b + "  " + c).c_str())});
    EXPECT_EQ(object_attr_getsym(x, gensym("group"))->s_name, a + " " + b + "  " + c)
        << "the split leaves the symbol's text alone";
    UdpSocket peer;
    // Groups a and b are joined; " 239.255.72.3" names nothing.
    ASSERT_TRUE(resendUntil(patch, peer, a, port, {1}, [&] { return data.size() > 0; }));
    const auto has = [&](const std::string& text) {
        const Texts texts = data.texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    // Sent before the datagram to b, so by the time the 2 has come out a 3 would normally have
    // come too. The pause below adds a margin.
    peer.sendTo(c, port, {3});
    peer.sendTo(b, port, {2});
    ASSERT_TRUE(patch.pumpUntil([&] { return has("2"); }));
    patch.pumpFor(100ms);
    EXPECT_FALSE(has("3"));

    // A unicast address cannot be joined: the listener runs without it, silently.
    patch.send(x, "group 127.0.0.1");
    log.clear();
    EXPECT_TRUE(resendUntil(patch, peer, "127.0.0.1", port, {4}, [&] { return log.contains("0: 4"); }));
    // The address cannot be joined, but the code of a failed opening must not be reported for it.
    EXPECT_FALSE(log.contains("1: -1"));
    patch.send(x, "group 5");  // not a symbol: ignored
    EXPECT_STREQ(object_attr_getsym(x, gensym("group"))->s_name, "127.0.0.1");
}

TEST_F(UdpReceiver, ListensWithMoreThan1024DescriptorsOpen) {
    constexpr int extra = 1100;
    // Room for the 1100 descriptors opened here and for those the process needs besides.
    if (!allowDescriptors(extra + 200)) {
        GTEST_SKIP() << "the descriptor limit of this process is below " << extra + 200;
    }
    std::vector<int> fds;
    for (int i = 0; i < extra; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Stops at the first failure; the count below then fails the test and shows how far it
        // got.
        if (fd < 0) break;
        fds.push_back(fd);
    }
    ASSERT_EQ(fds.size(), static_cast<std::size_t>(extra));
    const long port = freePort();
    receiving(port);
    UdpSocket peer;
    // A new descriptor gets the lowest free number, so with 1100 held open it lies above 1024, the
    // most that select can handle.
    ASSERT_GT(peer.fd(), 1024);
    EXPECT_TRUE(reaches(peer, port, {1, 2}, "0: 1 2"));
    const int listener = datagramSocketWithLocalPort(port);
    EXPECT_GT(listener, 1024) << "the listener's own socket is above the select limit";
    for (int fd : fds) ::close(fd);
}

// Stops a listener twice under load in every round: once to restart it and once to free it. A
// stream is registered as well, so the hand-over to streams is under way at the same time.
TEST_F(UdpReceiver, StopAndFreeWhileDatagramsArrive) {
    Watchdog watchdog(60s, "stopping and freeing receivers under a flood of datagrams");
    for (int round = 0; round < 5; ++round) {
        const long port = freePort();
        t_object* stream = patch.create("kovra.stream udpflood");
        t_object* x = patch.create("kovra.udpReceiver " + str(port) + " 0 udpflood");
        Recorder& data = patch.record(x, 0);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            UdpSocket peer;
            while (!stop) peer.sendTo("127.0.0.1", port, Bytes(256, 1));
        });
        // Only lets traffic build up; the rest runs even if little arrived in the two seconds.
        patch.pumpUntil([&] { return data.size() > 10; }, 2s);
        // Restarts on the same port while the flood goes on, so the old listener must give up its
        // socket although datagrams keep waking it.
        EXPECT_LT(millisecondsOf([&] { patch.send(x, "port " + str(port)); }), promptMs) << "a restart";
        patch.pumpFor(10ms);
        EXPECT_LT(millisecondsOf([&] { patch.free(x); }), promptMs);
        patch.pumpFor(10ms);
        stop = true;
        // The thread refers to this round's port and stop flag, so it ends before they do.
        flood.join();
        patch.free(stream);
        ASSERT_TRUE(patch.pumpUntilIdle());
    }
}

// A datagram longer than a host list leaves as two lists; a receiver of the
// first that frees the receiver object gets no second one.
TEST_F(UdpReceiver, AReceiverThatFreesTheObjectGetsOnlyTheFirstPieceOfALongDatagram) {
    const long port = freePort();
    // The buffer takes the largest IPv4 payload; at the default size the datagram would be cut to
    // 2048 bytes and make a single list anyway.
    t_object* x = patch.create("kovra.udpReceiver " + str(port) + " 65507");
    Bytes sent(40000);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<unsigned char>(i * 7 + 3);
    std::vector<Bytes> pieces;
    host::tapOutlet(x, 0, [&](t_symbol*, long argc, const t_atom* argv) {
        Bytes piece;
        for (long i = 0; i < argc; ++i) piece.push_back(static_cast<unsigned char>(atom_getlong(argv + i)));
        pieces.push_back(piece);
        // The object is gone when this call returns, so the code that put out the first piece must
        // notice and stop.
        patch.free(x);
    });
    ASSERT_TRUE(patch.pumpUntil([&] { return datagramSocketWithLocalPort(port) >= 0; }));
    UdpSocket peer;
    peer.sendTo("127.0.0.1", port, sent);
    ASSERT_TRUE(patch.pumpUntil([&] { return !pieces.empty(); }));
    // Without this the count could be taken before a wrongly sent second piece had come out.
    ASSERT_TRUE(patch.pumpUntilIdle());
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], Bytes(sent.begin(), sent.begin() + 32767));
}

TEST_F(UdpReceiver, AListenerThatCannotStartIsReported) {
    const long port = freePort();
    // Created with port 0, so no listener thread is started yet and the failure set below is left
    // for the port message.
    t_object* x = receiving(0);
    // One creation fails. The later port message gets its thread, which shows that the failed
    // start left nothing behind that blocks a new one.
    host::failSysthreadCreate(1);
    patch.send(x, "port " + str(port));
    ASSERT_TRUE(patch.pumpUntil([&] { return log.contains("1: -1"); }));
    EXPECT_TRUE(patch.windowContains(
        "kovra.udpReceiver: error: systhread_create(): could not start the listener thread."));
    patch.send(x, "port " + str(port));
    UdpSocket peer;
    EXPECT_TRUE(reaches(peer, port, {1}, "0: 1")) << "the next restart listens";
}

TEST_F(UdpReceiver, HelpTexts) {
    t_object* x = patch.create("kovra.udpReceiver");
    EXPECT_EQ(host::assistText(x, false, 0), "Set Port and Manage Registered Streams");
    EXPECT_EQ(host::assistText(x, true, 0), "(list) Received Bytes");
    EXPECT_EQ(host::assistText(x, true, 1), "(list/int) Sender IP and Port or Error Code");
}

}  // namespace
}  // namespace kovra::test
