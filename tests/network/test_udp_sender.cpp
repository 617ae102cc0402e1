// kovra.udpSender: one datagram per message, sent in the caller's thread, to
// unicast, broadcast and multicast destinations.
#include "client_helpers.h"
#include "raw_sockets.h"

#include "kovra/host_control.h"

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

std::string str(long v) { return std::to_string(v); }

// The sender has one outlet, which gives the result of each send, so the tests record it directly.
// A success is there when the message returns; a failure comes only after pumping.
class UdpSender : public ::testing::Test {
protected:
    Patch patch;
};

TEST_F(UdpSender, AListIsOneDatagramAndZeroLeavesAtOnce) {
    UdpSocket receiver;
    t_object* x = patch.create("kovra.udpSender 127.0.0.1 " + str(receiver.port()));
    Recorder& results = patch.record(x, 0);
    patch.send(x, "list 65 66 67");
    ASSERT_EQ(results.size(), 1u) << "sent before the handler returned";
    EXPECT_EQ(results.at(0).text(), "0");
    // Nothing was pumped and the recording thread is this one: both the send and its result happen
    // inside the message call.
    EXPECT_EQ(results.at(0).thread, std::this_thread::get_id());
    const auto d = receiver.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, bytesOf({65, 66, 67}));

    // 300 is clamped to 255, -5 is raised to 0, and 2.5 and x are dropped, which leaves 1 255 0.
    patch.send(x, "list 1 300 -5 2.5 x");
    patch.send(x, "int 7");
    EXPECT_EQ(receiver.receive()->bytes, bytesOf({1, 255, 0}));
    EXPECT_EQ(receiver.receive()->bytes, bytesOf({7}));
    EXPECT_EQ(results.texts(), (Texts{"0", "0", "0"}));
}

// Unlike kovra.udpClient, which sends an empty datagram in these cases, the sender sends nothing
// and reports nothing.
TEST_F(UdpSender, MessagesWithoutBytesSendNothing) {
    UdpSocket receiver;
    t_object* stream = patch.create("kovra.stream empty");
    // The name after the port registers the sender with the stream, so the clear below does reach
    // it, with no bytes.
    t_object* x = patch.create("kovra.udpSender 127.0.0.1 " + str(receiver.port()) + " empty");
    Recorder& results = patch.record(x, 0);
    patch.send(x, "list foo 1.5");
    patch.send(stream, "clear");
    // Time for a queued result to come out; the receive below then waits for a datagram that must
    // not come.
    patch.pumpFor(50ms);
    EXPECT_EQ(results.size(), 0u);
    EXPECT_FALSE(receiver.receive(50ms));
}

TEST_F(UdpSender, DestinationsAndFamilies) {
    UdpSocket receiver;
    UdpSocket receiver6(0, AF_INET6);
    // Each row makes a new sender, so settings do not carry over. The ipv6 setting is only a
    // preference: the fallback must still deliver to an address of the other family.
    const struct {
        const char* box;       // after the class name
        const char* setting;   // a message before the send, or null
        bool ipv6;             // the receiver that gets it
    } cases[] = {
        {"", nullptr, false},                         // no host: localhost
        {"127.0.0.1", "ipv6 1", false},               // IPv6 fails, any family follows
        {"localhost", "ipv6 0", false},
        {"::1", nullptr, true},                       // IPv4 fails, any family follows
        {"::1", "ipv6 1", true},
    };
    // Decided once for the table. Without IPv6 just the rows that need it are passed over, and the
    // IPv4 rows still run.
    const bool haveIpv6 = haveIpv6Loopback() && receiver6.valid();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.box) + (c.setting ? std::string(" ") + c.setting : ""));
        if (c.ipv6 && !haveIpv6) {
            continue;
        }
        UdpSocket& to = c.ipv6 ? receiver6 : receiver;
        // An empty host is written as a pair of quotes, so that the port stays the second
        // argument.
        t_object* x = patch.create(std::string("kovra.udpSender ") + (c.box[0] ? c.box : "\"\"") +
                                   " " + str(to.port()));
        Recorder& results = patch.record(x, 0);
        if (c.setting) patch.send(x, c.setting);
        patch.send(x, "9");
        // Checked without pumping: even when the first family fails, the fallback has sent within
        // the message call and only its 0 is reported.
        EXPECT_EQ(results.texts(), (Texts{"0"}));
        const auto d = to.receive();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->bytes, bytesOf({9}));
        patch.free(x);
    }
}

TEST_F(UdpSender, AnEmptyHostMessageMeansLocalhost) {
    UdpSocket receiver;
    t_object* x = patch.create("kovra.udpSender 127.0.0.1 " + str(receiver.port()));
    patch.send(x, gensym("host"), {symAtom("")});
    patch.send(x, "5");
    const auto d = receiver.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, bytesOf({5}));
}

TEST_F(UdpSender, EveryDatagramLeavesFromTheSourcePort) {
    UdpSocket receiver;
    const long source = freePort();
    t_object* x = patch.create("kovra.udpSender 127.0.0.1 " + str(receiver.port()));
    patch.send(x, "src_port " + str(source));
    patch.send(x, "1");
    patch.send(x, "2");
    // The sender's port is the same for both datagrams, so the setting holds beyond the first
    // send.
    for (int i = 0; i < 2; ++i) {
        const auto d = receiver.receive();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->port, source);
    }
    // Without a value the message takes the setting back, and the next datagram leaves from
    // another port.
    patch.send(x, "src_port");
    patch.send(x, "3");
    const auto d = receiver.receive();
    ASSERT_TRUE(d);
    EXPECT_NE(d->port, source);
}

TEST_F(UdpSender, FailuresAreReportedLaterOnTheMainThread) {
    // A label longer than 63 characters is no name a resolver could be asked
    // for: the lookup fails on this machine without a query leaving it.
    const std::string unaskable = std::string(64, 'a') + ".invalid";
    // The first row fails in the send, since 70000 bytes do not fit in a datagram, and the others
    // fail in the lookup. The last two differ only in verbose: the code is the same, but the text
    // must be missing.
    const struct {
        std::string host;
        std::size_t size;
        const char* verbose;
        long code;
        const char* text;  // null: no text
    } cases[] = {
        {"127.0.0.1", 70000, "1", 90, "kovra.udpSender: error: Message too long"},
        {unaskable, 1, "1", -2, "kovra.udpSender: error: getaddrinfo(): Name or service not known"},
        {unaskable, 1, "0", -2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " verbose " + c.verbose);
        t_object* x = patch.create("kovra.udpSender " + c.host + " 9");
        Recorder& results = patch.record(x, 0);
        patch.send(x, std::string("verbose ") + c.verbose);
        host::clearLog();
        std::vector<t_atom> atoms(c.size);
        for (t_atom& a : atoms) atom_setlong(&a, 1);
        patch.send(x, gensym("list"), atoms);
        // Checked before any pumping. This is the opposite of a success, whose 0 is already
        // recorded when the message returns.
        EXPECT_EQ(results.size(), 0u) << "the code goes through the main thread's queue";
        ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == 1; }));
        EXPECT_EQ(results.at(0).text(), str(c.code));
        EXPECT_EQ(results.at(0).thread, std::this_thread::get_id());
        EXPECT_EQ(patch.window(), c.text ? Texts{c.text} : Texts{});
        patch.free(x);
    }
}

TEST_F(UdpSender, AttributeSetters) {
    t_object* x = patch.create("kovra.udpSender");
    // The rows build on each other, and one without a message reads the default. 300 is clamped to
    // 255 and -3 raised to 0; 2.5 is no int and leaves that 0. In the same way 0.5 and foo leave
    // ipv6 at 1, so neither is rounded or read as false.
    const struct {
        const char* message;
        const char* attribute;
        t_atom_long value;
    } cases[] = {
        {nullptr, "ttl", 1},          {"ttl 300", "ttl", 255},   {"ttl -3", "ttl", 0},
        {"ttl 2.5", "ttl", 0},        {"ttl 64", "ttl", 64},     {nullptr, "loopback", 1},
        {"loopback 0", "loopback", 0}, {nullptr, "ipv6", 0},      {"ipv6 1", "ipv6", 1},
        {"ipv6 0.5", "ipv6", 1},      {"ipv6 foo", "ipv6", 1},   {nullptr, "verbose", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message ? c.message : c.attribute);
        if (c.message) patch.send(x, c.message);
        EXPECT_EQ(object_attr_getlong(x, gensym(c.attribute)), c.value);
    }
}

TEST_F(UdpSender, BroadcastGoesOverIpv4WhateverIpv6Says) {
    const std::string reason = broadcastUnavailable();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    UdpSocket receiver;
    t_object* x = patch.create("kovra.udpSender 255.255.255.255 " + str(receiver.port()));
    Recorder& results = patch.record(x, 0);
    // Broadcast exists only in IPv4, so following this setting would make the send fail.
    patch.send(x, "ipv6 1");
    patch.send(x, "1 2");
    // A failure would be reported after pumping; the 0 is there at once.
    EXPECT_EQ(results.texts(), (Texts{"0"}));
    const auto d = receiver.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, bytesOf({1, 2}));
}

TEST_F(UdpSender, MulticastToAUdpReceiverWithLoopbackAndTimeToLive) {
    const std::string group = "239.255.71.1";
    const std::string reason = multicastUnavailable(group);
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const long port = freePort();
    t_object* receiver = patch.create("kovra.udpReceiver " + str(port));
    Recorder& received = patch.record(receiver, 0);
    patch.send(receiver, "group " + group);
    // The receiver joins the group in its own thread. A probe to the group
    // comes back only once it has; the last probe, read after every earlier
    // one, leaves the record empty.
    UdpSocket probe;
    // Repeated because nothing else tells when the join is done. More than one 254 may be
    // recorded.
    ASSERT_TRUE(resendUntil(patch, probe, group, port, {254}, [&] { return received.size() > 0; }));
    probe.sendTo(group, port, {255});
    // The record already holds a probe, so back() has an element to look at.
    ASSERT_TRUE(patch.pumpUntil([&] { return received.texts().back() == "255"; }));
    received.clear();
    t_object* x = patch.create("kovra.udpSender " + group + " " + str(port));
    patch.send(x, "1 2 3");
    ASSERT_TRUE(patch.pumpUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received.at(0).text(), "1 2 3");

    patch.send(x, "loopback 0");  // the datagram no longer comes back to this machine
    patch.send(x, "4");
    // There is no event to wait for when nothing should arrive, so the test allows some time and
    // then checks that the count has stayed at 1.
    patch.pumpFor(200ms);
    EXPECT_EQ(received.size(), 1u);

    // A second socket on the receiver's port, needed because the receiver's outlets do not show
    // the time to live.
    UdpSocket watcher(port);
    // Joined after the 4 was sent, so the datagram it reads below is the 5.
    ASSERT_TRUE(watcher.joinGroup(group));
    // Without this the datagram would not come back to this machine and the watcher would see
    // nothing.
    patch.send(x, "loopback 1");
    patch.send(x, "ttl 7");
    patch.send(x, "5");
    EXPECT_EQ(watcher.receiveTtl(), 7);
}

}  // namespace
}  // namespace kovra::test
