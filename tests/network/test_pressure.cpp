// Network externals under pressure, each in a process of its own so that the
// limits stay there: servers that run out of descriptors while clients flood
// them, a burst of hundreds of clients at once, and wake-up pipes that cannot
// be made.
#include "child_host.h"
#include "outlet_log.h"
#include "raw_sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

namespace kovra::test {
namespace {

std::string str(long v) { return std::to_string(v); }

// A server `s` (made by `setup`) listening on $PORT1, whose right outlet
// prints as "srv", and a receiver on $PORT2 whose first datagram ends the
// script. The ports are echoed once the server listens.
std::string serverScript(const std::string& setup) {
    return "obj quit kovra.udpReceiver $PORT2\n"
           "obj q print quit\n"
           "connect quit 0 q 0\n" +
           setup +
           "obj p print srv\n"
           "connect s 1 p 0\n"
           "waitport tcp $PORT1 600000\n"
           "echo $PORT1 $PORT2\n"
           "waitfor quit 1 600000\n";
}

// Ends the child's script: a datagram to its quit port until it exits.
int quit(ChildHost& child, long quitPort) {
    UdpSocket nudger;
    return child.exitCode([&] { nudger.sendTo("127.0.0.1", quitPort, {1}); });
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every client's byte has been read: "0 127.0.0.1 PORT" for each.
bool allServed(const std::vector<std::string>& lines, const std::vector<long>& clientPorts) {
    std::set<std::string> seen(lines.begin(), lines.end());
    return std::all_of(clientPorts.begin(), clientPorts.end(),
                       [&](long p) { return seen.count("srv: 0 127.0.0.1 " + str(p)) > 0; });
}

// Clients that all start connecting at once; each sends one byte as soon as
// its side of the connection is open.
class Burst {
public:
    Burst(long port, int count) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            pending_.push_back({fd, POLLOUT, 0});
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                errno != EINPROGRESS) {
                return;
            }
            ports_.push_back(localPortOf(fd));
        }
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!pending_.empty() && std::chrono::steady_clock::now() < deadline) {
            if (poll(pending_.data(), pending_.size(), 100) <= 0) continue;
            for (pollfd& entry : pending_) {
                int code = -1;
                socklen_t length = sizeof code;
                if (entry.revents == 0 || getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0 ||
                    code != 0 || send(entry.fd, "x", 1, MSG_NOSIGNAL) != 1) {
                    continue;
                }
                sent_.push_back(entry.fd);
                entry.fd = -1;
            }
            std::erase_if(pending_, [](const pollfd& e) { return e.fd < 0; });
        }
    }
    ~Burst() { close(); }
    bool allSent() const { return pending_.empty() && sent_.size() == ports_.size(); }
    const std::vector<long>& ports() const { return ports_; }
    void close() {
        for (const pollfd& entry : pending_) ::close(entry.fd);
        for (int fd : sent_) ::close(fd);
        pending_.clear();
        sent_.clear();
    }

private:
    std::vector<pollfd> pending_;
    std::vector<int> sent_;
    std::vector<long> ports_;
};

TEST(ServersUnderPressure, AServerOutOfDescriptorsGoesOnReadingAndRecoversWhenTheyAreFree) {
    const struct {
        const char* name;
        std::string setup;
    } cases[] = {
        {"kovra.tcpServer", "obj s kovra.tcpServer $PORT1\n"},
        // Its listen queue made long enough to take the flood at once.
        {"kovra.tcpReceiver",
         "obj s kovra.tcpReceiver 0\nsend s 0 maxconnect 4096\nsend s 0 port $PORT1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Far fewer descriptors than clients: the accepts fail while every
        // client stays connected.
        ChildHost child(serverScript(c.setup), 48);
        const std::vector<long> ports = child.echoedNumbers();
        ASSERT_EQ(ports.size(), 2u) << child.errors();
        const std::string failure = std::string(c.name) + ": error: accept(): Too many open files";

        std::vector<std::unique_ptr<TcpConnection>> clients;
        std::vector<long> clientPorts;
        for (int i = 0; i < 100; ++i) {
            clients.push_back(std::make_unique<TcpConnection>(ports[0]));
            ASSERT_TRUE(clients.back()->connected()) << i;
            ASSERT_TRUE(clients.back()->send({static_cast<unsigned char>(i)}));
            clientPorts.push_back(clients.back()->localPort());
        }
        ASSERT_TRUE(child.waitLine(failure)) << child.errors();

        // Out of descriptors, the server still reads the clients it has:
        // each one's byte is seen.
        ASSERT_TRUE(child.waitLines([&](const std::vector<std::string>& lines) {
            std::vector<long> accepted;
            for (long p : clientPorts) {
                if (hasLine(lines, "srv: connected 127.0.0.1 " + str(p))) accepted.push_back(p);
            }
            return allServed(lines, accepted);
        }));

        // Once the clients leave, the server closes their connections, takes
        // the ones still waiting and serves a new client.
        clients.clear();
        ASSERT_TRUE(child.waitLines([&](const auto& lines) { return allServed(lines, clientPorts); }));
        TcpConnection late(ports[0]);
        ASSERT_TRUE(late.connected());
        ASSERT_TRUE(late.send({7}));
        EXPECT_TRUE(child.waitLine("srv: 0 127.0.0.1 " + str(late.localPort())));

        EXPECT_EQ(child.count(failure), 1u) << "one report for the whole shortage";
        EXPECT_EQ(child.count("srv: 24"), 1u);
        EXPECT_EQ(quit(child, ports[1]), 0) << child.errors();
    }
}

TEST(ServersUnderPressure, ATcpServerServesABurstOfClientsConnectingAtOnce) {
    ChildHost child(serverScript("obj s kovra.tcpServer $PORT1\n"));
    const std::vector<long> ports = child.echoedNumbers();
    ASSERT_EQ(ports.size(), 2u) << child.errors();
    ASSERT_TRUE(child.waitLine("srv: started " + str(ports[0])));

    ASSERT_TRUE(allowDescriptors(1024));
    Burst burst(ports[0], 256);
    ASSERT_TRUE(burst.allSent());
    EXPECT_TRUE(child.waitLines([&](const auto& lines) { return allServed(lines, burst.ports()); }));
    burst.close();
    EXPECT_EQ(quit(child, ports[1]), 0) << child.errors();
}

// ------------------------------------------------------------ wake-up pipes

// Runs the body in a fresh run of this test program (gtest's death-test
// child), whose lowered descriptor limit dies with it; passes when nothing in
// the body failed.
void inChildProcess(const std::function<void()>& body) {
#ifdef KOVRA_CHECKS_DYNAMIC_TYPES
    // The check of an object's dynamic type probes memory through a pipe of
    // its own: with no descriptor free it reports every object it has not
    // met before as invalid.
    GTEST_SKIP() << "the dynamic type checks need descriptors themselves";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::fflush(nullptr);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Takes every descriptor of the process but `spare`, under a limit lowered
// for the purpose, and gives them back when it goes.
class DescriptorShortage {
public:
    explicit DescriptorShortage(int spare) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &limit);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            held_.push_back(fd);
        }
        for (int i = 0; i < spare && !held_.empty(); ++i) {
            close(held_.back());
            held_.pop_back();
        }
    }
    ~DescriptorShortage() { release(); }
    void release() {
        for (int fd : held_) close(fd);
        held_.clear();
    }

private:
    std::vector<int> held_;
};

// Made while no two descriptors are free, a receiver listens without its
// wake-up pipe, looking every few milliseconds whether it must stop, and
// makes the pipe at a restart once descriptors are free again.
TEST(WakeUpPipes, AUdpReceiverThatCannotMakeItsPipeIsMadeAndListensWithoutIt) {
    inChildProcess([] {
        OutletLog log;
        Patch patch;
        patch.free(patch.create("kovra.udpReceiver"));  // the plug-in is loaded
        const long port = freePort();
        t_object* x = nullptr;
        {
            DescriptorShortage shortage(1);
            x = patch.tryCreate("kovra.udpReceiver " + str(port));
        }
        ASSERT_NE(x, nullptr);
        EXPECT_TRUE(patch.windowContains(
            "kovra.udpReceiver: warning: pipe(): Too many open files: the listener looks every 5 ms "
            "whether it must stop, as no descriptor is free for its wake-up"));
        log.tap(x, 2);
        UdpSocket peer;
        EXPECT_TRUE(resendUntil(patch, peer, "127.0.0.1", port, {5}, [&] { return log.contains("0: 5"); }));

        // A restart stops the listener that has no pipe.
        const long next = freePort();
        patch.send(x, "port " + str(next));
        EXPECT_TRUE(resendUntil(patch, peer, "127.0.0.1", next, {6}, [&] { return log.contains("0: 6"); }));
        patch.free(x);
    });
}

TEST(WakeUpPipes, ATcpSenderStartsNoJobWithoutItsPipeAndStartsOnceItCan) {
    inChildProcess([] {
        Patch patch;
        Listener listener;
        t_object* x = patch.create("kovra.tcpSender 127.0.0.1 " + str(listener.port()));
        Recorder& results = patch.record(x, 0);
        {
            DescriptorShortage shortage(1);
            patch.send(x, "1");
        }
        ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == 1; }));
        EXPECT_EQ(results.at(0).text(), "24");
        EXPECT_TRUE(patch.windowContains("kovra.tcpSender: error: pipe(): Too many open files"));

        patch.send(x, "2");
        const int accepted = listener.accept(patience);
        ASSERT_GE(accepted, 0);
        ASSERT_TRUE(patch.pumpUntil([&] { return results.size() == 2; }));
        EXPECT_EQ(results.at(1).text(), "0");
        unsigned char byte = 0;
        EXPECT_EQ(read(accepted, &byte, 1), 1);
        EXPECT_EQ(byte, 2);
        close(accepted);
    });
}

TEST(WakeUpPipes, AServerRunThatCannotMakeItsPipeDoesNotStart) {
    inChildProcess([] {
        OutletLog log;
        Patch patch;
        t_object* x = patch.create("kovra.tcpServer");
        log.tap(x, 2);
        {
            DescriptorShortage shortage(1);
            patch.send(x, "start");
        }
        ASSERT_TRUE(patch.pumpUntil([&] { return log.contains("1: 24"); }));
        EXPECT_TRUE(patch.windowContains("kovra.tcpServer: error: pipe(): Too many open files"));
        EXPECT_FALSE(log.contains("1: started 0"));
        patch.send(x, "start");
        EXPECT_TRUE(patch.pumpUntil([&] { return log.contains("1: started 0"); }));
    });
}

}  // namespace
}  // namespace kovra::test
