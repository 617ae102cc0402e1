// kovra.tcpSender against loopback peers: one connection and one result per
// message, the sender streams, the bound on jobs in progress, and what
// ends a job that a peer holds up.
#include "client_helpers.h"
#include "raw_sockets.h"

#include "kovra/host_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace kovra::test {
namespace {

using Texts = std::vector<std::string>;

std::string str(long v) { return std::to_string(v); }

// More than the system buffers between a sender and a peer that never reads.
constexpr std::size_t stallingSize = 16u << 20;

// Sends the bytes through a sender stream: filled through the protocol, then cleared.
void sendThroughStream(Patch& patch, t_object* stream, const Bytes& bytes) {
    // Hands the whole array over by pointer in one call; a list message would need an atom for
    // each of up to 16,777,216 bytes. The clear that follows is what makes the stream give its
    // content to the sender.
    object_method(stream, gensym("internal_addarray"), &bytes);
    patch.send(stream, "clear");
}

// Each test gets its own Patch. Results are read from outlet 0, the only one the tests use here.
class TcpSender : public ::testing::Test {
protected:
    // Aims at the loopback address. extra is appended unchanged and needs a leading space, as in "
    // first" for a sender stream.
    t_object* sender(long port, const std::string& extra = "") {
        return patch.create("kovra.tcpSender 127.0.0.1 " + str(port) + extra);
    }

    Patch patch;
};

TEST_F(TcpSender, EachMessageGoesOverANewConnectionAndReportsOnce) {
    Peer peer(Peer::Mode::Record);
    t_object* x = sender(peer.port());
    Recorder& results = patch.record(x, 0);
    // Six atoms make four bytes: 300 is clamped to 255, -5 to 0, and the float and the symbol are
    // skipped.
    patch.send(x, "list 1 2 300 -5 2.5 x");
    ASSERT_TRUE(peer.waitReceived(4));
    ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(peer.received(), bytesOf({1, 2, 255, 0}));
    EXPECT_EQ(results.at(0).text(), "0");
    EXPECT_EQ(results.at(0).thread, std::this_thread::get_id());

    patch.send(x, "int 65");
    patch.send(x, "int 300");
    // One connection for the list and one for each int.
    ASSERT_TRUE(peer.waitConnections(3));
    ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == 3; }));
    ASSERT_TRUE(peer.waitReceived(6));
    const Bytes all = peer.received();
    // The first job had reported before the ints were sent, so its four bytes are sure to come
    // first. Only the order of the last two is open.
    Bytes tail(all.begin() + 4, all.end());
    std::sort(tail.begin(), tail.end());  // the two jobs may finish in either order
    EXPECT_EQ(tail, bytesOf({65, 255}));
    EXPECT_EQ(results.texts(), (Texts{"0", "0", "0"}));
}

TEST_F(TcpSender, MessagesWithoutBytesSendAndReportNothing) {
    Peer peer(Peer::Mode::Record);
    t_object* stream = patch.create("kovra.stream empty");
    t_object* x = sender(peer.port(), " empty");
    Recorder& results = patch.record(x, 0);
    // Neither a symbol nor a float becomes a byte, so nothing is left to send and no job reports.
    patch.send(x, "list foo 2.5");
    patch.send(stream, "clear");  // a sender stream cleared while empty
    ASSERT_TRUE(patch.pumpUntilIdle());
    // Idle already means no job is running. The pause gives a late result or connection time to
    // show before both are expected to be zero.
    patch.pumpFor(50ms);
    EXPECT_EQ(results.size(), 0u);
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(TcpSender, WithoutAListenerEveryMessageReportsMinusOne) {
    const long port = freePort();  // nothing listens there
    const struct {
        const char* verbose;
        bool posted;
    } cases[] = {{"1", true}, {"0", false}};
    // verbose only decides about the text in the window. The two -1 results, one for each message,
    // must come in both rounds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verbose);
        t_object* x = sender(port);
        Recorder& results = patch.record(x, 0);
        patch.send(x, std::string("verbose ") + c.verbose);
        // Removes what the previous round posted, which would otherwise count against the verbose
        // 0 case.
        host::clearLog();
        patch.send(x, "1");
        patch.send(x, "2");
        ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == 2; }));
        EXPECT_EQ(results.texts(), (Texts{"-1", "-1"}));
        EXPECT_EQ(patch.windowContains("kovra.tcpSender: error: Can't open socket"), c.posted);
        patch.free(x);
    }
}

TEST_F(TcpSender, AnEmptyHostMeansLocalhost) {
    Peer peer(Peer::Mode::Record);
    // This box is never given a host, while the other starts with one and has it replaced. Both
    // must reach the peer.
    t_object* created = patch.create("kovra.tcpSender");
    patch.send(created, "port " + str(peer.port()));
    t_object* emptied = sender(peer.port());
    patch.send(emptied, gensym("host"), {symAtom("")});
    Recorder& first = patch.record(created, 0);
    Recorder& second = patch.record(emptied, 0);
    patch.send(created, "1");
    patch.send(emptied, "2");
    ASSERT_TRUE(patch.pumpUntil([&] { return first.size() == 1 && second.size() == 1; }));
    EXPECT_EQ(first.at(0).text(), "0");
    EXPECT_EQ(second.at(0).text(), "0");
    ASSERT_TRUE(peer.waitReceived(2));
}

TEST_F(TcpSender, DestinationSettingsApplyToLaterMessages) {
    Peer before(Peer::Mode::Record);
    Peer after(Peer::Mode::Record);
    const long source = freePort();
    t_object* x = sender(before.port());
    Recorder& results = patch.record(x, 0);
    patch.send(x, "1");
    // Waiting for the first result puts that job behind the changes below, so byte 1 belongs to
    // the old destination beyond doubt.
    ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == 1; }));
    patch.send(x, "dst_port " + str(after.port()));
    patch.send(x, "src_port " + str(source));
    patch.send(x, "address localhost");
    patch.send(x, "2");
    ASSERT_TRUE(after.waitReceived(1));
    // The peer sees the chosen source port as the client's port, which proves the bind.
    EXPECT_EQ(after.lastClientPort(), source);
    ASSERT_TRUE(before.waitReceived(1));
    EXPECT_EQ(before.received(), bytesOf({1}));
    // Results come in the order in which jobs finish: each is awaited before the next message.
    ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == 2; }));
    // 70000 is above 65535, the highest port there is. The test expects no listener at the clamped
    // port, hence the -1 for message 3.
    patch.send(x, "port 70000");  // clamped
    patch.send(x, "src_port");    // no source bind
    patch.send(x, "3");
    ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == 3; }));
    EXPECT_EQ(results.texts(), (Texts{"0", "0", "-1"}));
}

TEST_F(TcpSender, SenderStreamsSendTheirClearedContent) {
    Peer peer(Peer::Mode::Record);
    t_object* first = patch.create("kovra.stream first");
    t_object* second = patch.create("kovra.stream second");
    t_object* x = sender(peer.port(), " first");
    Recorder& results = patch.record(x, 0);
    patch.send(x, "register second");
    patch.send(first, "list 1 2");
    patch.send(first, "clear");
    // Each clear starts a connection of its own, and two at once could arrive in either order.
    // Waiting here makes the comparison with 1, 2, 3 reliable.
    ASSERT_TRUE(peer.waitReceived(2));
    patch.send(second, "list 3");
    patch.send(second, "clear");
    ASSERT_TRUE(peer.waitReceived(3));
    EXPECT_EQ(peer.received(), bytesOf({1, 2, 3}));
    patch.send(x, "unregister second");
    // A bind without names drops first as well; second was removed one line earlier. The lists
    // that follow stay without effect on the sender.
    patch.send(x, "bind");  // no stream at all
    patch.send(first, "list 4");
    patch.send(first, "clear");
    patch.send(second, "list 5");
    patch.send(second, "clear");
    // These two results belong to the clears before the bind. Once they are in, anything that
    // arrives in the next 100 ms would be a surplus.
    ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == 2; }));
    patch.pumpFor(100ms);
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(peer.received(), bytesOf({1, 2, 3}));
}

TEST_F(TcpSender, ManyQuickMessagesEachGetTheirThreadAndResult) {
    Peer peer(Peer::Mode::Record);
    t_object* x = sender(peer.port());
    Recorder& results = patch.record(x, 0);
    constexpr int messages = 60;
    static_assert(messages <= peerBacklog, "the peer queues every connection of the burst");
    // No waiting between the messages, so many jobs can be under way at once, each with its own
    // connection.
    for (int i = 0; i < messages; ++i) {
        patch.send(x, str(i));
    }
    ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == messages; }, 20s));
    const Texts texts = results.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "0"), messages);
    ASSERT_TRUE(peer.waitReceived(messages));
    Bytes received = peer.received();
    std::sort(received.begin(), received.end());
    // The values 0 to 59 were sent once each, so after sorting, place i must hold i. waitReceived
    // has made sure that there are 60 bytes to index.
    for (int i = 0; i < messages; ++i) EXPECT_EQ(received[i], i);
    EXPECT_TRUE(patch.pumpUntilIdle()) << "every job's thread is joined";
}

TEST_F(TcpSender, AJobToAPeerThatStopsReadingEndsAfterTheStallLimit) {
    Sink sink;
    t_object* stream = patch.create("kovra.stream big");
    t_object* x = sender(sink.port(), " big");
    Recorder& results = patch.record(x, 0);
    // Timed from before the job starts: handing a large stream over can itself
    // take a while on a busy machine.
    const long long ms = millisecondsOf([&] {
        // 16 MiB is more than the buffers on the way can take, so the job gets stuck with part of
        // its bytes unsent.
        sendThroughStream(patch, stream, Bytes(stallingSize, 7));
        ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == 1; }, patience));
    });
    EXPECT_EQ(results.at(0).text(), "-1");
    EXPECT_TRUE(patch.windowContains("kovra.tcpSender: error: sendAll(): timed out."));
    // One second of slack below the limit of ten. There is no upper bound here apart from
    // patience.
    EXPECT_GE(ms, 9000) << "ten seconds without progress";
    EXPECT_TRUE(patch.pumpUntilIdle(patience));
}

TEST_F(TcpSender, AConnectThatHangsEndsWhenThePeerRefusesIt) {
    // Held by pointer so that the test can take the peer away in the middle while the job goes on.
    auto hole = std::make_unique<BlackHole>();
    t_object* x = sender(hole->port());
    Recorder& results = patch.record(x, 0);
    patch.send(x, "1 2 3");
    // The connect waits for the system; a listener gone answers its next SYN.
    hole.reset();
    ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == 1; }, patience));
    EXPECT_EQ(results.at(0).text(), "-1");
    EXPECT_TRUE(patch.windowContains("kovra.tcpSender: error: Can't open socket"));
}

TEST_F(TcpSender, TimeoutIsNotAnAttribute) {
    t_object* x = patch.create("kovra.tcpSender");
    host::clearLog();
    patch.send(x, "timeout 300");
    // The whole window is compared, so the message draws this one error and nothing else.
    EXPECT_EQ(patch.window(), (Texts{"kovra.tcpSender: error: doesn't understand \"timeout\""}));
}

// Jobs hanging in their connects hold a thread and a descriptor each: beyond
// 256 of them a message is refused at once.
TEST_F(TcpSender, AFloodOfMessagesRunsAtMost256JobsAndRefusesTheRest) {
    auto hole = std::make_unique<BlackHole>();
    t_object* x = sender(hole->port());
    Recorder& results = patch.record(x, 0);
    constexpr int messages = 300;
    const auto firstSend = std::chrono::steady_clock::now();
    for (int i = 0; i < messages; ++i) patch.send(x, "1");
    // With 300 messages and room for 256 jobs, 44 are refused at once. The others hang and cannot
    // report while the hole exists, so the count stops at 44.
    ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == messages - 256; }));
    const Texts refusals = results.texts();
    EXPECT_EQ(std::count(refusals.begin(), refusals.end(), "-1"), messages - 256);
    const Texts window = patch.window();
    // One line in the window for each refusal, to match the 44 results of -1.
    EXPECT_EQ(std::count(window.begin(), window.end(),
                         "kovra.tcpSender: error: Too many sends in progress: message dropped."),
              messages - 256);

    // A job learns that the hole has gone at its next SYN, which the system
    // sends at doubling intervals: within twice the time since the job
    // began (a loaded machine takes long to get here).
    hole.reset();
    // If the test took 10 s to get here, this allows 2 * 10 + 1 = 21 s on top of patience. ceil
    // rounds up to whole milliseconds, so the allowance is never shortened.
    const auto synBackoff = std::chrono::ceil<std::chrono::milliseconds>(
        2 * (std::chrono::steady_clock::now() - firstSend) + 1s);
    // The 256 hanging jobs now end and report too, which brings the total to 300.
    ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == messages; }, patience + synBackoff));
    ASSERT_TRUE(patch.pumpUntilIdle(patience));
    Peer peer(Peer::Mode::Record);
    patch.send(x, "port " + str(peer.port()));
    patch.send(x, "1");
    // Index 300 holds the result of this last message, after the 300 of the flood.
    ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == messages + 1; }, patience));
    EXPECT_EQ(results.at(messages).text(), "0") << "ended jobs make room";
}

TEST_F(TcpSender, FreeWhileJobsConnectOrStallReportsNothing) {
    t_object* stream = patch.create("kovra.stream big");
    // Two ways for a job to hang: in the connect, or in a send to a peer that does not read. Both
    // peers are built in each round, but the box uses only one.
    for (const bool connecting : {true, false}) {
        SCOPED_TRACE(connecting ? "connecting" : "stalled");
        auto hole = std::make_unique<BlackHole>();
        auto sink = std::make_unique<Sink>();
        t_object* x = sender(connecting ? hole->port() : sink->port(), " big");
        sendThroughStream(patch, stream, Bytes(stallingSize, 7));
        // A short time for the job to get under way, so that the free finds it running.
        patch.pumpFor(20ms);
        // Drops what was posted so far, so the empty window at the end speaks only for the time
        // from the free onwards.
        host::clearLog();
        EXPECT_LT(millisecondsOf([&] { patch.free(x); }), promptMs) << "running jobs are not waited for";
        // Taken away only after the free has been timed. A job that outlives its box ends through
        // the loss of its peer, and must then post nothing.
        hole.reset();
        sink.reset();
        ASSERT_TRUE(patch.pumpUntilIdle(patience)) << "the jobs end when their peer goes";
        EXPECT_TRUE(patch.window().empty());
    }
}

TEST_F(TcpSender, AJobWhoseThreadCannotStartSendsAndReportsNothing) {
    Peer peer(Peer::Mode::Record);
    t_object* x = sender(peer.port());
    Recorder& results = patch.record(x, 0);
    // Only the next thread creation fails, so "1 2" gets no job while "3" runs normally.
    host::failSysthreadCreate(1);
    patch.send(x, "1 2");
    patch.send(x, "3");
    // The single result belongs to "3". The pause below would reveal a second one for the message
    // without a thread.
    ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == 1; }));
    ASSERT_TRUE(peer.waitReceived(1));
    patch.pumpFor(50ms);
    EXPECT_EQ(peer.received(), bytesOf({3}));
    EXPECT_EQ(results.texts(), (Texts{"0"}));
}

TEST_F(TcpSender, HelpTexts) {
    t_object* x = patch.create("kovra.tcpSender");
    EXPECT_EQ(host::assistText(x, false, 0), "(int, list) Bytes to Send");
    EXPECT_EQ(host::assistText(x, true, 0), "(int) Error Code (0 on success)");
}

}  // namespace
}  // namespace kovra::test
