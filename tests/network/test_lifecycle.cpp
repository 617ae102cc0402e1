// Freeing, stopping and restarting while the network does its worst. Bounded
// loops, meant for the sanitizer builds as much as for the plain one.
#include "client_helpers.h"

#include "kovra/host_control.h"

#include <gtest/gtest.h>

#include <thread>

namespace kovra::test {
namespace {

// A free, a disconnect or a send returns at once, whatever the peer does
// (promptMs): a connect into a black hole gives up after minutes, a peer that
// never reads never lets a send finish.

// Long enough that a slow wait fails on its own, with its own message, first.
constexpr auto deadlockLimit = 120s;

// The patch belongs to the fixture, so it outlives the peers and recorder references in a test
// body. Where a test has a Watchdog, it is the first local and so destroyed last, which keeps the
// limit running while the peers shut down.
class Lifecycle : public ::testing::Test {
protected:
    // Connects a client to the peer and hands back its object; the status recorder is passed on
    // only when the caller gives a place for it.
    t_object* connectedClient(Peer& peer, Recorder** status = nullptr) {
        const ConnectedClient client = connectClient(patch, clientBox(peer.port()));
        if (status) *status = client.status;
        return client.object;
    }

    Patch patch;
};

TEST_F(Lifecycle, FreeWhileConnectingToABlackHole) {
    Watchdog watchdog(deadlockLimit, "freeing a client that is connecting");
    BlackHole hole;
    for (const char* how : {"free", "disconnect"}) {
        SCOPED_TRACE(how);
        t_object* client = patch.create(clientBox(hole.port()));
        Recorder& status = patch.record(client, 1);
        // Counted anew in each round, so that only a rise above it shows this client's own
        // connect.
        const int waiting = tcpSocketsInState(TCP_SYN_SENT);  // the hole's own fillers
        patch.send(client, "connect");
        ASSERT_TRUE(patch.pumpUntil([&] { return tcpSocketsInState(TCP_SYN_SENT) > waiting; }, patience))
            << "the connect is under way";
        // Times the call alone. The connecting run may end later, and the pump below waits for
        // that.
        EXPECT_LT(millisecondsOf([&] {
                      if (std::string(how) == "free") {
                          patch.free(client);
                      } else {
                          patch.send(client, "disconnect");
                      }
                  }),
                  promptMs);
        ASSERT_TRUE(patch.pumpUntilIdle(patience)) << "the run ended";
        // The recorder is read after the client has been freed in the first round, so it must not
        // depend on the object.
        EXPECT_EQ(status.size(), 0u) << "a stop during the connect reports nothing";
    }
}

TEST_F(Lifecycle, FreeWhileAPeerFloods) {
    Watchdog watchdog(deadlockLimit, "freeing a client while its peer floods");
    for (int i = 0; i < 5; ++i) {
        Peer peer(Peer::Mode::Flood, AF_INET, 64u << 20);
        t_object* client = patch.create(clientBox(peer.port()));
        Recorder& data = patch.record(client, 0);
        patch.send(client, "connect");
        // More than ten outputs show that data is streaming when the free comes, not just
        // starting.
        ASSERT_TRUE(patch.pumpUntil([&] { return data.size() > 10; }, patience));
        EXPECT_LT(millisecondsOf([&] { patch.free(client); }), promptMs);
        // Taken after the free but before any further pumping. Outputs already queued at that
        // moment would be delivered by the pump below and raise the count.
        const std::size_t seen = data.size();
        ASSERT_TRUE(patch.pumpUntilIdle(patience));
        EXPECT_EQ(data.size(), seen) << "nothing leaves a freed object";
    }
}

TEST_F(Lifecycle, SendAndFreeWhileThePeerNeverReads) {
    Watchdog watchdog(deadlockLimit, "sending to a peer that never reads");
    Peer peer(Peer::Mode::Sink);
    Recorder* status = nullptr;
    t_object* client = connectedClient(peer, &status);
    // 32767 is the largest count a signed 16-bit integer holds. Sixty such lists make 1,966,020
    // elements.
    std::vector<t_atom> block(32767);
    for (auto& a : block) atom_setlong(&a, 1);
    // Far more than the socket buffers hold: the sender thread stalls, the
    // handler does not.
    long long slowest = 0;
    for (int i = 0; i < 60; ++i) {
        // Keeps the slowest single call, so one that blocks is not hidden by fast ones.
        slowest = std::max(slowest, millisecondsOf([&] { patch.send(client, gensym("list"), block); }));
    }
    EXPECT_LT(slowest, promptMs);
    // Gives the sender time to run into the full buffers, so that the disconnect meets a stalled
    // send.
    patch.pumpFor(100ms);
    EXPECT_LT(millisecondsOf([&] { patch.send(client, "disconnect"); }), promptMs);
    ASSERT_TRUE(patch.pumpUntil([&] {
        const auto texts = status->texts();
        // Finding the word at position 0 is a prefix test, so the text may go on with details. It
        // has to be the last status, after the earlier "connected".
        return !texts.empty() && texts.back().rfind("disconnected", 0) == 0;
    }, patience));
    for (const std::string& t : status->texts()) {
        EXPECT_TRUE(t == "0" || t.rfind("connected", 0) == 0 || t.rfind("disconnected", 0) == 0)
            << "a send cut short by the stop is not reported: " << t;
    }

    patch.send(client, "connect");
    // The count includes the connection from the first half, so 2 means that the reconnect has
    // arrived.
    ASSERT_TRUE(peer.waitConnections(2));
    for (int i = 0; i < 60; ++i) patch.send(client, gensym("list"), block);
    patch.pumpFor(100ms);
    // The same stall as before, this time ended by a free without a disconnect.
    EXPECT_LT(millisecondsOf([&] { patch.free(client); }), promptMs);
}

TEST_F(Lifecycle, FreeAndRenameTheListenerStreamWhileAPeerFloods) {
    Watchdog watchdog(deadlockLimit, "renaming and freeing listener streams under a flood");
    Peer peer(Peer::Mode::Flood, AF_INET, 256u << 20);
    t_object* stream = patch.create("kovra.stream s");
    t_object* client = patch.create(clientBox(peer.port(), "64"));
    Recorder& data = patch.record(client, 0);
    patch.send(client, "register_listener s");
    patch.send(client, "connect");
    ASSERT_TRUE(patch.pumpUntil([&] { return data.size() > 5; }, patience));
    // The three cases take turns: the stream is replaced, renamed away, then renamed back. The
    // last round is i = 49, and 49 % 3 = 1, so the client is freed while no stream carries the
    // name it registered.
    for (int i = 0; i < 50; ++i) {
        switch (i % 3) {
        case 0:
            patch.free(stream);
            // Keeps the pointer on the living object, which the later renames and the final free
            // use.
            stream = patch.create("kovra.stream s");
            break;
        case 1:
            patch.send(stream, "name elsewhere");
            break;
        case 2:
            patch.send(stream, "name s");
            break;
        }
        patch.pumpFor(2ms);
        data.clear();  // the flood goes on: keep only what is new
    }
    EXPECT_LT(millisecondsOf([&] { patch.free(client); }), promptMs);
    patch.free(stream);
}

TEST_F(Lifecycle, StreamClearsOnAnotherThreadWhileTheClientIsFreed) {
    Watchdog watchdog(deadlockLimit, "clearing a sender stream while its client goes");
    // One stream serves all ten rounds, so each new client registers with a stream that has
    // already lost its predecessors.
    t_object* stream = patch.create("kovra.stream shared");
    for (int round = 0; round < 10; ++round) {
        Peer peer(Peer::Mode::Record);
        t_object* client = connectedClient(peer);
        patch.send(client, "register_sender shared");
        std::atomic<bool> stop{false};
        std::thread clearer([&] {
            // The stream is handed the address of these bytes, so they live as long as the thread
            // that makes the calls.
            const Bytes bytes{1, 2, 3};
            while (!stop) {
                object_method(stream, gensym("internal_addarray"), &bytes);
                object_method(stream, gensym("internal_clear"));
            }
        });
        patch.pumpFor(5ms);
        // The thread is still adding and clearing here and for 2 ms afterwards, so the calls
        // overlap the free and also meet a stream whose client has gone.
        patch.free(client);
        patch.pumpFor(2ms);
        stop = true;
        // Joined within the round, because the thread uses the local stop flag by reference.
        clearer.join();
    }
}

TEST_F(Lifecycle, CreateConnectFreeLoops) {
    Watchdog watchdog(deadlockLimit, "create, connect and free loops");
    Peer peer(Peer::Mode::Echo);
    for (int i = 0; i < 40; ++i) {
        t_object* client = patch.create(clientBox(peer.port()));
        patch.record(client, 0);
        patch.record(client, 1);
        patch.send(client, "connect");
        // Gives three paths. Even rounds free the client right after the connect request; i = 1,
        // 5, 9 and so on pump briefly and send first; i = 3, 7, 11 and so on disconnect as well
        // before the free.
        if (i % 2) {
            patch.pumpFor(1ms);
            patch.send(client, "list 1 2 3");
        }
        if (i % 4 == 3) patch.send(client, "disconnect");
        patch.free(client);
    }
    // The loop does not wait for the freed clients' work, so whatever is left has to finish here.
    ASSERT_TRUE(patch.pumpUntilIdle(patience));
}

// `verbose` and `ipv6` are on/off chars: any non-zero int means on, in every
// network external alike.
TEST_F(Lifecycle, OnOffAttributesTakeAnyNonZeroIntAsOn) {
    const struct {
        const char* box;
        const char* attribute;
    } attributes[] = {
        {"kovra.tcpClient", "verbose"},   {"kovra.tcpServer", "verbose"},
        {"kovra.tcpReceiver", "verbose"}, {"kovra.tcpSender", "verbose"},
        {"kovra.udpSender", "verbose"},   {"kovra.udpReceiver", "verbose"},
        {"kovra.udpClient", "verbose"},   {"kovra.tcpServer", "ipv6"},
        {"kovra.tcpReceiver", "ipv6"},    {"kovra.udpSender", "ipv6"},
        {"kovra.udpReceiver", "ipv6"},    {"kovra.udpClient", "ipv6"},
    };
    // 256 and 512 have a low byte of zero, so storing them in a char unchanged would turn "on"
    // into "off". The closing 0 shows that the attribute can be switched off again after a large
    // value.
    const long values[] = {0, 1, -1, 2, 255, 256, 512, 0};
    for (const auto& a : attributes) {
        t_object* x = patch.create(a.box);
        for (const long value : values) {
            SCOPED_TRACE(std::string(a.box) + " " + a.attribute + " " + std::to_string(value));
            patch.send(x, std::string(a.attribute) + " " + std::to_string(value));
            // Compares on with on, not the numbers, so an external may store any non-zero value as
            // it likes.
            EXPECT_EQ(object_attr_getlong(x, gensym(a.attribute)) != 0, value != 0);
        }
        patch.free(x);
    }
    // What verbose governs: the text of a refused send.
    const struct {
        const char* box;
        const char* send;
        const char* text;
    } refusals[] = {
        {"kovra.tcpClient", "int 1", "kovra.tcpClient: error: Server::send: no sender socket found."},
        {"kovra.tcpServer 0", "127.0.0.1 9 1", "kovra.tcpServer: error: Server::send: no sender socket found."},
    };
    for (const auto& r : refusals) {
        // 256 would be lost in a plain char, -1 is negative, and 0 must keep the window silent.
        for (const long value : {256L, -1L, 0L}) {
            SCOPED_TRACE(std::string(r.box) + " verbose " + std::to_string(value));
            t_object* x = patch.create(r.box);
            patch.send(x, "verbose " + std::to_string(value));
            // Cleared after the attribute is set, so the search below sees only what the send
            // prints.
            host::clearLog();
            patch.send(x, r.send);
            EXPECT_EQ(patch.windowContains(r.text), value != 0);
            patch.free(x);
        }
    }
}

}  // namespace
}  // namespace kovra::test
