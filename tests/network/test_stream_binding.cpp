/*
 * Places kovra.stream and kovra.tcpClient boxes in a patch, connects the clients to a recording or
 * echoing peer, and checks which way bytes flow between a client and the streams named in its two
 * sets. Bytes from the peer go into the client's listener streams, which put them out when
 * cleared; when a sender stream is cleared, the client sends its content to the peer. Results
 * arrive only while the patch is pumped, so the tests pump until a condition holds or a time limit
 * passes. The last tests join both directions into loops and use a watchdog against hangs.
 */
#include "client_helpers.h"

#include "kovra/host_control.h"

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

// kovra.stream outlets, left to right: data, change, clear.
constexpr long clearOutlet = 2;

class StreamBinding : public ::testing::Test {
protected:
    // A client connected to the peer, its data recorder and status recorder.
    t_object* connected(Peer& peer, const std::string& extra = "") {
        const ConnectedClient client = connectClient(patch, clientBox(peer.port(), extra));
        statuses.push_back(client.status);
        // An EXPECT, since ASSERT cannot be used in a function that returns a value. Waiting here
        // means the peer has its connection before a test calls peer.send.
        EXPECT_TRUE(peer.waitConnections(1));
        return client.object;
    }

    Patch patch;
    // Points to recorders made by connectClient, one for each call of connected() and in that
    // order; the fixture does not own them.
    std::vector<Recorder*> statuses;
};

TEST_F(StreamBinding, ReceivedBytesGoIntoListenerStreams) {
    Peer peer(Peer::Mode::Record);
    t_object* stream = patch.create("kovra.stream in");
    Recorder& cleared = patch.record(stream, clearOutlet);
    t_object* client = connected(peer);
    patch.send(client, "register_listener in");
    patch.send(client, "register_listener nobody");  // no stream of that name: skipped

    patch.send(stream, "list 1 2 3");  // held bytes go out with the received ones
    ASSERT_TRUE(peer.send(bytesOf({4, 5})));
    // The held 1 2 3 and the received 4 5 must leave the clear outlet as a single list, hence one
    // entry and not two.
    ASSERT_TRUE(patch.pumpUntil([&] { return cleared.size() == 1; }, patience));
    EXPECT_EQ(cleared.at(0).text(), "1 2 3 4 5");
    // The output has to arrive on the thread that runs the patch, which is this one, and not on a
    // thread that reads the socket.
    EXPECT_EQ(cleared.at(0).thread, std::this_thread::get_id());
    // Attached only now, so the first entry it records is the answer to "size".
    Recorder& data = patch.record(stream, 0);
    patch.send(stream, "size");
    EXPECT_EQ(data.at(0).text(), "0") << "the stream is left empty";
    patch.pumpFor(30ms);
    EXPECT_TRUE(peer.received().empty()) << "received bytes are never sent back";
    EXPECT_FALSE(patch.windowContains("error"));
}

TEST_F(StreamBinding, SenderStreamsForwardTheirClearedContent) {
    Peer peer(Peer::Mode::Record);
    t_object* stream = patch.create("kovra.stream out");
    t_object* client = connected(peer);
    patch.send(client, "register_sender out");
    patch.send(client, "register_sender out");  // referenced once
    patch.send(stream, "list 10 20 30");
    patch.send(stream, "clear");
    ASSERT_TRUE(peer.waitReceived(3));
    EXPECT_EQ(peer.received(), bytesOf({10, 20, 30}));
    // One status was recorded before the send, so the result of sending is the second entry, at
    // index 1.
    ASSERT_TRUE(patch.pumpUntil([&] { return statuses[0]->size() == 2; }, patience));
    EXPECT_EQ(statuses[0]->at(1).text(), "0");

    patch.send(client, "unregister_sender out");
    patch.send(stream, "list 40");
    patch.send(stream, "clear");
    // That nothing is sent can only be shown by waiting a while and finding the count still at 3.
    patch.pumpFor(50ms);
    EXPECT_EQ(peer.received().size(), 3u) << "one unregister undoes the double register";
}

struct SetCase {
    const char* name;
    std::vector<std::string> messages;
    bool sends;    // does clearing stream "a" send to the peer?
    bool listens;  // do received bytes reach stream "a"?
};

TEST_F(StreamBinding, EditingTheSets) {
    // No stream named b is ever created, so the rows that use it show only what happens to a. In
    // "bind_sender replaces", binding b drops a from the set, and clearing a sends nothing.
    const SetCase cases[] = {
        {"register", {"register_sender a", "register_listener a"}, true, true},
        {"bind_sender empties", {"register_sender a", "bind_sender"}, false, false},
        {"bind_sender replaces", {"register_sender a", "bind_sender b"}, false, false},
        {"bind_sender sets", {"register_sender b", "bind_sender a"}, true, false},
        {"unregister", {"register_sender a", "unregister_sender a", "unregister_sender a"}, false, false},
        {"bind_listener empties", {"register_listener a", "bind_listener"}, false, false},
        {"bind_listener sets", {"register_listener b", "bind_listener a"}, false, true},
        {"unregister_listener", {"register_listener a", "unregister_listener a"}, false, false},
        {"absent names", {"unregister_listener zz", "unregister_sender zz"}, false, false},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own peer, stream and client, and frees both boxes at the end, so that
        // no registration carries over to the next row's stream of the same name.
        Peer peer(Peer::Mode::Record);
        t_object* a = patch.create("kovra.stream a");
        Recorder& cleared = patch.record(a, clearOutlet);
        t_object* client = connected(peer);
        for (const std::string& m : c.messages) patch.send(client, m);

        patch.send(a, "list 1");
        patch.send(a, "clear");
        // The stream puts out its content when cleared whether or not a client is registered, so
        // this first entry appears in every row. A second one can then come only from received
        // bytes.
        ASSERT_TRUE(patch.pumpUntil([&] { return cleared.size() == 1; }, patience));
        // Rows that expect bytes may wait the full patience, as the wait ends when they arrive.
        // The others use up their whole time, so it is kept to 50 ms.
        EXPECT_EQ(peer.waitReceived(1, c.sends ? patience : 50ms), c.sends);

        ASSERT_TRUE(peer.send(bytesOf({9})));
        // In the first row the stream is a sender as well, so the 9 also travels back to the peer;
        // the peer's bytes are no longer checked by then.
        EXPECT_EQ(patch.pumpUntil([&] { return cleared.size() == 2; }, c.listens ? patience : 50ms), c.listens);
        patch.free(client);
        patch.free(a);
        // Drops the pointer to this row's recorder, so that index 0 always means the current
        // client.
        statuses.clear();
    }
}

TEST_F(StreamBinding, ASenderStreamClearedWithoutConnectionIsQuiet) {
    t_object* stream = patch.create("kovra.stream out");
    // The client is created but never told to connect, so clearing its sender stream must cause
    // neither a status nor an error.
    t_object* client = patch.create("kovra.tcpClient 127.0.0.1 9");
    Recorder& status = patch.record(client, 1);
    patch.send(client, "register_sender out");
    patch.send(stream, "list 1 2");
    patch.send(stream, "clear");
    patch.pumpFor(50ms);
    EXPECT_EQ(status.size(), 0u);
    EXPECT_FALSE(patch.windowContains("error"));
}

TEST_F(StreamBinding, SharedSenderAndListenerNameDoesNotDeadlock) {
    Watchdog watchdog(2min, "a client whose sender and listener share a stream");
    Peer peer(Peer::Mode::Record);
    patch.create("kovra.stream both");
    t_object* client = connected(peer);
    patch.send(client, "register_sender both");
    patch.send(client, "register_listener both");
    ASSERT_TRUE(peer.send(bytesOf({1, 2, 3})));
    // The stream hands the block to its listeners, the client among them,
    // which sends it on: back to the peer, as the patch asks.
    ASSERT_TRUE(patch.pumpUntil([&] { return peer.received().size() >= 3; }, patience));
    // The peer only records and does not echo, so the block makes the trip once and the loop ends
    // by itself.
    EXPECT_EQ(peer.received(), bytesOf({1, 2, 3}));
}

TEST_F(StreamBinding, TwoClientsWiredCrosswiseDoNotDeadlock) {
    Watchdog watchdog(2min, "two clients wired crosswise through two streams");
    Peer left(Peer::Mode::Echo);
    Peer right(Peer::Mode::Echo);
    patch.create("kovra.stream one");
    patch.create("kovra.stream two");
    t_object* a = connected(left);
    t_object* b = connected(right);
    patch.send(a, "register_listener one");
    patch.send(a, "register_sender two");
    patch.send(b, "register_listener two");
    patch.send(b, "register_sender one");
    // Every block bounces for ever between the two echo peers; let it run a while.
    patch.send(a, "list 1 2 3 4");
    ASSERT_TRUE(patch.pumpUntil([&] { return right.received().size() >= 4; }, patience));
    // Each full round brings the left peer four more bytes, so 40 bytes are the first block and
    // nine rounds after it.
    ASSERT_TRUE(patch.pumpUntil([&] { return left.received().size() >= 40; }, patience));
    // Blocks are still circulating at this point, so freeing the clients is tested under traffic
    // too, with the watchdog still in force.
    patch.free(a);
    patch.free(b);
}

TEST_F(StreamBinding, AStreamClearOutletWiredBackIntoTheClient) {
    Watchdog watchdog(2min, "a stream's clear outlet wired back into its client");
    Peer peer(Peer::Mode::Record);
    t_object* stream = patch.create("kovra.stream loop");
    t_object* client = connected(peer);
    patch.send(client, "register_listener loop");
    // The client is not registered as a sender here. The cleared list 7 8 returns through the
    // patch cord into its inlet, and the client sends it like any other list.
    ASSERT_TRUE(host::connect(stream, clearOutlet, client, 0));
    ASSERT_TRUE(peer.send(bytesOf({7, 8})));
    ASSERT_TRUE(patch.pumpUntil([&] { return peer.received().size() >= 2; }, patience));
    EXPECT_EQ(peer.received(), bytesOf({7, 8}));
}

}  // namespace
}  // namespace kovra::test
