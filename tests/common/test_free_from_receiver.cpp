// Every external and outlet that can send more than one message from one call,
// with a receiver that frees the sender on a message of that outlet: nothing
// more leaves the object, and the object reads nothing of its record again
// (which AddressSanitizer would report).
#include "patch.h"
#include "peer.h"
#include "raw_sockets.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kovra::test {
namespace {

using Lines = std::vector<std::string>;

// "OUTLET: TEXT", as a patch's print would show it; lists too long to read
// are shown by their length.
std::string lineOf(long outlet, t_symbol* s, long argc, const t_atom* argv) {
    const std::string selector = s->s_name;
    std::string text;
    // From 17 atoms on only the length is kept, as in "list of 32767 atoms". The rows with long
    // lists therefore check how the output is divided, not its values.
    if (argc > 16) {
        text = selector + " of " + std::to_string(argc) + " atoms";
    } else if (selector == "list" || selector == "int" || selector == "float") {
        // Lists, ints and floats are shown without their selector, so a list of one int looks the
        // same as the int.
        text = host::atomsText(argc, argv);
    } else {
        // An empty selector is written as a pair of quotes, so that it stays visible in the
        // expected lines.
        text = selector.empty() ? "\"\"" : selector;
        if (argc > 0) {
            text += " " + host::atomsText(argc, argv);
        }
    }
    return std::to_string(outlet) + ": " + text;
}

// An expected line ending in "..." matches any line that begins with the rest.
bool matches(const Lines& actual, const Lines& expected) {
    // The counts must agree first: a message too many is a failure even if all the others match.
    if (actual.size() != expected.size()) {
        return false;
    }
    for (size_t i = 0; i < actual.size(); ++i) {
        const std::string& e = expected[i];
        const bool prefix = e.size() >= 3 && e.compare(e.size() - 3, 3, "...") == 0;
        if (prefix ? actual[i].rfind(e.substr(0, e.size() - 3), 0) != 0 : actual[i] != e) {
            return false;
        }
    }
    return true;
}

// What a row's steps share: the object under test, a port free when the row
// began, and whatever must live as long as the row (peers, helpers).
struct Context {
    Patch& patch;
    // Points to freed memory once the receiver has done its work, so steps must not touch it after
    // freed() turns true.
    t_object* x;
    long port;
    std::function<bool()> freed;
    // A shared_ptr<void> still destroys its object as the type it was made with, so sockets and
    // peers can share one list. The order matters: peerSends takes the last entry.
    std::vector<std::shared_ptr<void>> keep;
    // Set by packTwoMessages and read by sendPacked, so the first has to run before the second.
    t_symbol* packed = nullptr;
};

using Step = std::function<void(Context&)>;

// One row is one run of the test: create the box, run setup, connect the receivers, then run
// trigger. Output during setup is therefore not part of expected. An empty setup is skipped, but
// trigger must be set, as it is called without a check.
struct Row {
    std::string box;  // $PORT stands for the row's port
    Step setup;       // before the receivers are connected
    Step trigger;     // the one call
    long outlet;      // the receiver on this outlet frees the object ...
    int nth;          // ... on the nth message that leaves it
    Lines expected;   // everything that left the object, in order
};

// $PORT stands for the row's port.
std::string withPort(std::string text, long port) {
    const std::string mark = "$PORT";
    // Each search starts again at the front of the text. This ends because the digits put in can't
    // form the mark again.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, mark.size(), std::to_string(port));
    }
    return text;
}

Step say(std::string text, long inlet = 0) {
    // The text is captured by value, since the step runs long after the table was built. The port
    // is filled in only now because each row picks its own.
    return [text, inlet](Context& c) { c.patch.send(c.x, withPort(text, c.port), inlet); };
}

Step sayAll(std::vector<std::pair<long, std::string>> messages) {
    return [messages](Context& c) {
        for (const auto& [inlet, text] : messages) {
            c.patch.send(c.x, withPort(text, c.port), inlet);
        }
    };
}

// A list of `count` ints, 0, 1, 2 ... modulo 256.
Step longList(long count) {
    // The rows use 40000 atoms, more than the 32767 that leave in one message. The output thus
    // needs a second piece, which must not come once the first has freed the object.
    return [count](Context& c) {
        std::vector<t_atom> atoms;
        for (long i = 0; i < count; ++i) {
            atoms.push_back(longAtom(i % 256));
        }
        c.patch.send(c.x, gensym("list"), atoms);
    };
}

Step untilFreed() {
    // For output that comes from the host's queue and not from a direct call. The result of
    // pumpUntil is ignored here, as the test itself checks afterwards that the object was freed.
    return [](Context& c) { c.patch.pumpUntil(c.freed); };
}

// The packed form of "1 2" and "foo 3", made by a compressing kovra.lzo.
Step packTwoMessages() {
    return [](Context& c) {
        // A second object does the packing, so its messages don't mix with those of the object
        // under test. Both messages go to inlet 1, and the bang then puts out a single message
        // whose selector is the packed text.
        t_object* packer = c.patch.create("kovra.lzo compress");
        Recorder& packed = c.patch.record(packer, 0);
        c.patch.send(packer, "1 2", 1);
        c.patch.send(packer, "foo 3", 1);
        c.patch.send(packer, "bang");
        ASSERT_EQ(packed.size(), 1u);
        c.packed = gensym(packed.at(0).selector.c_str());
    };
}

Step sendPacked() {
    // The packed text travels as the selector, with no atoms. It holds two messages, so the
    // receiver can free the object while one is still to be put out.
    return [](Context& c) { c.patch.send(c.x, c.packed, {}); };
}

// Waits for the nth message of an outlet, seen by a recorder of its own.
Step awaitOutput(long outlet, size_t n = 1) {
    return [outlet, n](Context& c) {
        // The recorder sees only what leaves after it is attached, so n counts from this step on.
        Recorder& seen = c.patch.record(c.x, outlet);
        ASSERT_TRUE(c.patch.pumpUntil([&] { return seen.size() >= n; }));
    };
}

Step then(Step first, Step second) {
    // A failed ASSERT in the first step returns from that step only, so the second still runs. The
    // test looks for such failures once the whole setup is over.
    return [first, second](Context& c) {
        first(c);
        second(c);
    };
}

Step datagramFromPeer(Bytes bytes) {
    return [bytes](Context& c) {
        auto peer = std::make_shared<UdpSocket>();
        c.keep.push_back(peer);
        // A datagram sent before the port is bound would be lost, so this waits until a socket
        // holds it.
        ASSERT_TRUE(c.patch.pumpUntil([&] { return datagramSocketWithLocalPort(c.port) >= 0; }));
        ASSERT_TRUE(peer->sendTo("127.0.0.1", c.port, bytes));
        c.patch.pumpUntil(c.freed);
    };
}

// A connection, made once the object listens, that sends the bytes.
Step connectionSending(Bytes bytes) {
    return [bytes](Context& c) {
        std::shared_ptr<TcpConnection> peer;
        ASSERT_TRUE(c.patch.pumpUntil([&] {
            // Each pass makes a new connection and drops the one that failed, until the object
            // listens and accepts.
            peer = std::make_shared<TcpConnection>(c.port);
            return peer->connected();
        }));
        // Keeps the connection open after this step returns; otherwise it would close here.
        c.keep.push_back(peer);
        ASSERT_TRUE(peer->send(bytes));
        c.patch.pumpUntil(c.freed);
    };
}

// A kovra.tcpClient connected to a peer that records.
Step clientConnected() {
    return [](Context& c) {
        auto peer = std::make_shared<Peer>(Peer::Mode::Record);
        // The peer must stay the last entry in keep, because peerSends picks it up from there.
        c.keep.push_back(peer);
        Recorder& status = c.patch.record(c.x, 1);
        c.patch.send(c.x, "host 127.0.0.1");
        c.patch.send(c.x, "port " + std::to_string(peer->port()));
        c.patch.send(c.x, "connect");
        // Waits for the first message on the status outlet after connect. It arrives during setup
        // and so doesn't show in the row's log.
        ASSERT_TRUE(c.patch.pumpUntil([&] { return status.size() == 1; }));
    };
}

Step peerSends(size_t count) {
    return [count](Context& c) {
        // The cast checks nothing: this step may only follow clientConnected, whose last entry is
        // a Peer.
        auto peer = std::static_pointer_cast<Peer>(c.keep.back());
        Bytes bytes(count);
        for (size_t i = 0; i < count; ++i) {
            // A repeating pattern that wraps at 256: byte 19 is 247 and byte 20 is 260 - 256 = 4.
            bytes[i] = static_cast<unsigned char>(i * 13);
        }
        ASSERT_TRUE(peer->send(bytes));
        c.patch.pumpUntil(c.freed);
    };
}

// The table is built on the first call and then kept. The rows copy their lines out of the local
// lists, so these may go when the function returns.
const std::vector<Row>& rows() {
    const std::string maxInt = "9223372036854775807";
    const std::string minInt = "-9223372036854775808";
    // All that kovra.prime sends for 10, from the rightmost outlet to the left. Freeing on outlet
    // 2 lets two lines out, so that row expects the first two of these.
    const Lines primeTen = {"3: 2 5", "2: 11", "1: 7", "0: 0"};
    // All that kovra.stat sends for the list "1 2": five lines for each number. Freeing on the
    // first message of outlet 0 leaves the first five, and nothing for the 2.
    const Lines statOneTwo = {"4: 1", "3: 1.", "2: 1.", "1: 0.", "0: 1.",
                              "4: 2", "3: 2.", "2: 1.", "1: 0.5", "0: 1.5"};
    static const std::vector<Row> table = {
        // control
        {"kovra.prime", {}, say("10"), 3, 1, {primeTen.begin(), primeTen.begin() + 1}},
        {"kovra.prime", {}, say("10"), 2, 1, {primeTen.begin(), primeTen.begin() + 2}},
        {"kovra.prime", {}, say("10"), 1, 1, {primeTen.begin(), primeTen.begin() + 3}},
        {"kovra.stat", {}, say("1 2"), 4, 1, {statOneTwo.begin(), statOneTwo.begin() + 1}},
        {"kovra.stat", {}, say("1 2"), 3, 1, {statOneTwo.begin(), statOneTwo.begin() + 2}},
        {"kovra.stat", {}, say("1 2"), 2, 1, {statOneTwo.begin(), statOneTwo.begin() + 3}},
        {"kovra.stat", {}, say("1 2"), 1, 1, {statOneTwo.begin(), statOneTwo.begin() + 4}},
        {"kovra.stat", {}, say("1 2"), 0, 1, {statOneTwo.begin(), statOneTwo.begin() + 5}},
        {"kovra.stat", say("1"), say("bang"), 4, 1, {"4: 1"}},
        {"kovra.stat 1", say("1 2"), say("size 1"), 3, 1, {"4: 1", "3: 2."}},
        {"kovra.empty", {}, [](Context& c) { c.patch.send(c.x, gensym(""), {}); }, 2, 1, {"2: bang"}},
        {"kovra.float 2.5", {}, say("bang"), 2, 1, {"2: 0"}},
        {"kovra.float 2.5", {}, say("bang"), 1, 1, {"2: 0", "1: 0"}},
        {"kovra.float", {}, say("inf"), 2, 1, {"2: 1"}},
        {"kovra.limits", {}, say("bang"), 1, 1, {"1: " + maxInt}},
        {"kovra.limits float", {}, say("bang"), 1, 1, {"1: 1.7976931348623157e+308"}},
        {"kovra.limits", {}, untilFreed(), 1, 1, {"1: " + maxInt}},  // the first, deferred output
        {"kovra.envelopeGenerator 3 $f1", {}, say("bang"), 0, 1, {"0: clear"}},
        {"kovra.envelopeGenerator 3 $f1", say("clear 0"), say("bang"), 0, 1, {"0: 0. 0."}},
        {"kovra.envelopeGenerator 3 $f1", say("clear 0"), say("bang"), 0, 2, {"0: 0. 0.", "0: 500. 0.5"}},
        {"kovra.interpol", {}, longList(40000), 0, 1, {"0: list of 32767 atoms"}},
        {"kovra.mutex held", {}, longList(40000), 0, 1, {"0: list of 32767 atoms"}},
        {"kovra.sortLists 2", say("3 1 2", 1), say("30 10 20"), 1, 1, {"1: 1 2 3"}},
        // conversion
        {"kovra.fromBytes", {}, say("0 0 0 1 0 0 0 2"), 0, 1, {"0: 1"}},
        {"kovra.fromBytes @format uint8", {}, say("7 8 9"), 0, 2, {"0: 7", "0: 8"}},
        {"kovra.toBytes @format int64", {}, longList(5000), 0, 1, {"0: list of 32767 atoms"}},
        {"kovra.lzo compress", say("1 2", 1), say("bang"), 1, 1, {"1: ..."}},
        {"kovra.lzo", packTwoMessages(), sendPacked(), 1, 1, {"1: 0"}},
        {"kovra.lzo", packTwoMessages(), sendPacked(), 0, 1, {"1: 0", "0: 1 2"}},
        {"kovra.lzo", then(packTwoMessages(), sendPacked()), say("bang"), 0, 1, {"0: 1 2"}},
        // stream
        {"kovra.stream freed1", longList(40000), say("bang"), 0, 1, {"0: list of 32767 atoms"}},
        {"kovra.stream freed2", longList(40000), say("getarray 0 40000"), 0, 1, {"0: list of 32767 atoms"}},
        {"kovra.stream freed3", longList(40000), say("clear"), 2, 1, {"2: list of 32767 atoms"}},
        // xml
        {"kovra.rapidXML", say("load \"<r><a/><b/></r>\""), say("getTree 0"), 6, 1, {"6: 0"}},
        {"kovra.rapidXML", say("load \"<r><a/><b/></r>\""), say("getTree 0"), 5, 1, {"6: 0", "5: 0"}},
        {"kovra.rapidXML", say("load \"<r><a/><b/></r>\""), say("getTree 0"), 4, 1, {"6: 0", "5: 0", "4: r"}},
        {"kovra.rapidXML", say("load \"<r><a/><b/></r>\""), say("getTree 0"), 1, 1,
         {"6: 0", "5: 0", "4: r", "1: \"\""}},
        {"kovra.rapidXML", say("load \"<r><a/><b/></r>\""), say("getTree 0"), 1, 2,
         {"6: 0", "5: 0", "4: r", "1: \"\"", "6: 1", "5: 1", "4: a", "1: \"\""}},
        // canvas
        {"kovra.canvas @patching_rect 0 0 100 100",
         sayAll({{0, "create L"}, {0, "append L color 1 0 0"}, {0, "append L line_to 1.5 2"}}),
         say("getcommands L"), 2, 1, {"2: commands L 0 color 1 0 0"}},
        {"kovra.canvas @patching_rect 0 0 100 100", say("create L"), say("getinfo L"), 2, 1,
         {"2: info L origin 0. 0."}},
        // network: one delivery of the main thread's queue
        {"kovra.udpReceiver $PORT 65507", {}, datagramFromPeer(Bytes(40000, 7)), 1, 1, {"1: 0 127.0.0.1 ..."}},
        {"kovra.udpReceiver $PORT 65507", {}, datagramFromPeer(Bytes(40000, 7)), 0, 1,
         {"1: 0 127.0.0.1 ...", "0: list of 32767 atoms"}},
        {"kovra.udpClient 127.0.0.1 $PORT", then(say("src_port $PORT"), [](Context& c) {
             // Setup ends only when a datagram socket holds the port, so the trigger doesn't begin
             // while src_port is still taking effect.
             ASSERT_TRUE(c.patch.pumpUntil([&] { return datagramSocketWithLocalPort(c.port) >= 0; }));
         }),
         datagramFromPeer(Bytes{97, 98, 99}), 1, 1, {"1: 0 127.0.0.1 ..."}},
        {"kovra.tcpReceiver $PORT", {}, connectionSending(Bytes{97, 98, 99}), 1, 1, {"1: 0 127.0.0.1 ..."}},
        {"kovra.tcpServer $PORT", awaitOutput(1), connectionSending(Bytes{97, 98, 99}), 1, 1,
         {"1: connected 127.0.0.1 ..."}},
        {"kovra.tcpServer $PORT", awaitOutput(1), connectionSending(Bytes{97, 98, 99}), 1, 2,
         {"1: connected 127.0.0.1 ...", "1: 0 127.0.0.1 ..."}},
        {"kovra.tcpClient", clientConnected(), peerSends(5000), 0, 1, {"0: ..."}},
    };
    return table;
}

TEST(FreeFromReceiver, NothingLeavesAnObjectOnceAReceiverHasFreedIt) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.box + ", freed on message " + std::to_string(row.nth) + " of outlet " +
                     std::to_string(row.outlet));
        Patch patch;
        const long port = freePort();
        t_object* x = patch.create(withPort(row.box, port));
        ASSERT_NE(x, nullptr);
        bool freed = false;
        Lines log;
        Lines late;
        Context c{patch, x, port, [&freed] { return freed; }, {}, nullptr};
        if (row.setup) {
            row.setup(c);
        }
        // An ASSERT inside a step leaves only that step's lambda, so a failed setup has to be
        // caught here before the trigger runs.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        int seen = 0;
        // Every outlet is tapped, not just the one that frees, since the order across outlets is
        // part of what is checked.
        for (long outlet = 0; outlet < host::outletCount(x); ++outlet) {
            host::tapOutlet(x, outlet, [&, outlet](t_symbol* s, long argc, const t_atom* argv) {
                const std::string line = lineOf(outlet, s, argc, argv);
                // Anything that arrives after the free goes to a list of its own, so a late
                // message is reported apart from a wrong order.
                if (freed) {
                    late.push_back(line);
                    return;
                }
                log.push_back(line);
                // seen goes up only for messages of the row's outlet, as && skips the increment
                // for the others. With outlet 0 and nth 2, "0: 7" passes and "0: 8" frees.
                if (outlet == row.outlet && ++seen == row.nth) {
                    // The flag is set before the free, so that a message sent while the object is
                    // being destroyed already counts as late.
                    freed = true;
                    // This runs inside the object's own output call: when it returns, control goes
                    // back into a method whose object is gone.
                    patch.free(x);
                }
            });
        }
        row.trigger(c);
        // Without this a row whose nth message never came would pass the check for late messages
        // with nothing tested.
        EXPECT_TRUE(freed);
        EXPECT_TRUE(matches(log, row.expected)) << ::testing::PrintToString(log);
        EXPECT_TRUE(late.empty()) << ::testing::PrintToString(late);
        // Runs what is still queued while log, late and the peers exist, so work left behind for
        // the freed object comes up in this row and not in a later one.
        EXPECT_TRUE(patch.pumpUntilIdle());
    }
}

}  // namespace
}  // namespace kovra::test
