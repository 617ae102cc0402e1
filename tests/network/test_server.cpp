/*
 * Runs a Server through its life: started, sending and receiving, stopped by the test or by its
 * peer, and reclaimed. A test puts a shared Log into TestParameters and starts a run;
 * TestCallbacks takes the Log over in onStart and records there what the run does. Meanwhile the
 * test pumps the host, reads the Log under its mutex and plays the peer over a socket pair or a
 * loopback connection. The hold flags in the Log stop a run inside a callback, so that a test can
 * act at a known moment.
 */
#include "peer.h"
#include "server.h"

#include "kovra/host_control.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kovra {
namespace {

using namespace std::chrono_literals;

using test::patience;

// What a run did, as the test callbacks saw it.
struct Log {
    // Guards every other member, the flags included: callbacks write them while the test thread
    // reads. It is not recursive, so add, snapshot, has and count must be called without it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    ByteVector received;
    // Descriptor numbers in the order of their accepts. They are copies that own nothing and stay
    // here after the connection is gone, so a later accept can be compared with them.
    std::vector<Socket> accepted;
    // While set, onSend waits (outside the token) until it is cleared.
    bool holdSends = false;
    // Tells the test that onSend has reached its wait. It is not reset, so it marks the first hold
    // only.
    bool sendHeld = false;
    // While set, onStart waits until it is cleared.
    bool holdStart = false;
    bool startHeld = false;

    void add(std::string event) {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        }
        changed.notify_all();
    }
    // Returns a copy, so a test can walk through the events without the lock while the run goes on
    // adding more.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    bool has(const std::string& event) { return count(event) > 0; }
    std::size_t count(const std::string& event) {
        std::lock_guard lock(mutex);
        // Compares whole strings: "eof 40123" does not count as "eof".
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }
};

// What one run is told to do. A negative client means no ready-made connection; with listen unset
// as well, the run has no socket at all and ends by itself. The shared pointer keeps the Log alive
// for as long as a run may write to it.
struct TestParameters {
    std::shared_ptr<Log> log;
    Socket client = noSocket;
    bool listen = false;
    bool throwOnReceive = false;
};

class TestCallbacks : public virtual ServerCallbacks<TestParameters> {
public:
    void onStart(TestParameters& p, SocketSet& listening, SocketSet& clients,
                 const OutletSender&) override {
        // The other callbacks use log_ unchecked, so they depend on onStart having come first.
        log_ = p.log;
        throwOnReceive_ = p.throwOnReceive;
        {
            std::unique_lock lock(log_->mutex);
            if (log_->holdStart) {
                log_->startHeld = true;
                log_->changed.notify_all();
                // The wait gives up the mutex, which lets the test take it and clear the flag. The
                // time limit keeps a test that fails before clearing it from blocking the run for
                // good.
                log_->changed.wait_for(lock, patience, [&] { return !log_->holdStart; });
            }
        }
        if (p.client >= 0) clients.insert(p.client);
        if (p.listen) {
            ErrnoError error;
            SocketAddress bound{};
            // Port 0 lets the system choose a free port, so getsockname has to be asked which one
            // it was. The event, such as "listening 40123", is the only way the test learns it,
            // and it is logged before "start" so that whoever sees "start" finds the port in the
            // Log.
            Socket s = openServerSocket(error, true, 0, &bound, 5, AF_INET);
            SocketAddress actual{};
            socklen_t length = sizeof actual;
            getsockname(s, asSockaddr(actual), &length);
            log_->add("listening " + std::to_string(ntohs(portOfSockaddr(asSockaddr(actual)))));
            listening.insert(s);
        }
        log_->add("start");
    }
    void onAccept(Socket& socket, const SocketAddress&, const OutletSender&) override {
        std::lock_guard lock(log_->mutex);
        log_->accepted.push_back(socket);
    }
    void onReceive(Socket& socket, const Endpoint* endpoint, const OutletSender&) override {
        if (throwOnReceive_) throw std::runtime_error("receive went wrong");
        ByteVector bytes;
        ErrnoError error;
        const long n = receiveStream(bytes, 4096, error, socket);
        // Zero bytes from a stream mean that the peer has closed. A connection handed over in
        // onStart comes without an endpoint and logs a plain "eof"; an accepted one adds the
        // client's port, which tells several clients apart.
        if (n == 0) {
            endConnection(socket);
            log_->add(endpoint ? "eof " + std::to_string(endpoint->port) : "eof");
            return;
        }
        {
            std::lock_guard lock(log_->mutex);
            log_->received.insert(log_->received.end(), bytes.begin(), bytes.end());
        }
        log_->changed.notify_all();
    }
    void onSend(SendItem& item, ByteVector& bytes, const std::atomic<bool>&, const OutletSender&) override {
        ErrnoError error;
        int rc = -1;
        // Both the wait and the write happen inside withoutParent, so the run can go on with its
        // other callbacks meanwhile. QueuedItemsNeverReachAReusedDescriptor needs this: one
        // connection ends and another is accepted while a send is held here.
        withoutParent([&] {
            std::unique_lock lock(log_->mutex);
            if (log_->holdSends) {
                log_->sendHeld = true;
                log_->changed.notify_all();
                log_->changed.wait_for(lock, patience, [&] { return !log_->holdSends; });
            }
            // The write may take a while, and holding the mutex through it would block every other
            // user of the Log.
            lock.unlock();
            rc = sendWithin(error, runWait(), item.socket, bytes.data(), bytes.size(), nullptr);
        });
        // Either outcome starts with "sen", which lets a test count finished sends whether or not
        // they succeeded.
        log_->add(rc == 0 ? "sent" : std::string("send failed: ") + error.message());
    }
    void onError(const ErrnoError& error, const OutletSender&) override {
        log_->add(std::string("error: ") + error.message());
    }
    void onStop(const OutletSender&) override { log_->add("stop"); }

private:
    std::shared_ptr<Log> log_;
    bool throwOnReceive_ = false;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { host::initialise(); }
    // The host must become idle after each test, so work left behind fails the test that caused it
    // instead of disturbing the next one.
    void TearDown() override { EXPECT_TRUE(host::pumpUntilIdle(patience)); }

    std::unique_ptr<TestParameters> parameters(Socket client = noSocket) {
        auto p = std::make_unique<TestParameters>();
        p->log = log;
        p->client = client;
        return p;
    }
    // Returns whether the run was started. A refusal, as with a single-instance server whose old
    // run still exists, gives false without setting the error, so the check on the error holds in
    // both cases.
    bool start(Server& server, std::unique_ptr<TestParameters> p) {
        ErrnoError error;
        const bool started = server.startServer<TestCallbacks>(std::move(p), error);
        EXPECT_FALSE(error.failed()) << error.message();
        return started;
    }
    // Pumps the host while it waits: ended runs are reclaimed on the main thread, so merely
    // sleeping here would never see runCount fall.
    bool waitFor(const std::function<bool()>& condition) { return host::pumpUntil(condition, patience); }

    std::shared_ptr<Log> log = std::make_shared<Log>();
    OutletQueue queue;
};

// Up to count bytes; less when the other end closes or nothing comes in time.
std::string readSome(int fd, std::size_t count) {
    std::string got;
    char buffer[256];
    // One deadline covers the whole read, however many pieces the bytes arrive in. Rounding up
    // turns a remaining 0.4 ms into 1 ms, where rounding down would give 0 and end the loop early.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (got.size() < count) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        // Never asks for more than is still missing, so with 1 of 3 bytes read it asks for 2 and
        // later data stays in the socket for the next call.
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

TEST_F(ServerTest, StartReceiveSendStopReclaim) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    // SOCK_NONBLOCK applied to both ends; this makes the test's end blocking again and leaves the
    // server's end as it was.
    fcntl(pair[1], F_SETFL, 0);
    Server server(queue, true);
    ASSERT_TRUE(start(server, parameters(pair[0])));
    ASSERT_TRUE(waitFor([&] { return log->has("start"); }));

    ASSERT_EQ(write(pair[1], "abc", 3), 3);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(log->mutex);
        return log->received.size() == 3;
    }));

    ErrnoError error;
    const unsigned char bytes[] = {'x', 'y', 'z'};
    EXPECT_EQ(server.send(error, bytes, 3), 0);
    EXPECT_EQ(readSome(pair[1], 3), "xyz");
    // The peer can have the bytes before onSend logs its result, so without this wait "stop" might
    // come before "sent" and break the order checked below.
    ASSERT_TRUE(waitFor([&] { return log->has("sent"); }));

    server.stopServer();
    EXPECT_EQ(server.send(error, bytes, 3), -1);
    EXPECT_STREQ(error.message(), "Server::send: no sender socket found.");
    ASSERT_TRUE(waitFor([&] { return server.runCount() == 0; }));
    EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"start", "sent", "stop"}));
    EXPECT_EQ(readSome(pair[1], 1), "") << "the run closed its socket";
    close(pair[1]);
}

TEST_F(ServerTest, APeerThatClosesEndsTheRun) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    Server server(queue, true);
    ASSERT_TRUE(start(server, parameters(pair[0])));
    close(pair[1]);
    ASSERT_TRUE(waitFor([&] { return server.runCount() == 0; }));
    EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"start", "eof", "stop"}));
    ErrnoError error;
    EXPECT_EQ(server.send(error, nullptr, 0), -1);
}

TEST_F(ServerTest, ARunOpensItsSocketsOnItsThreadAndTakesSendsOnlyThen) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    Server server(queue, false);
    // Set without the lock because no run exists yet. The run then waits in onStart, which keeps
    // it in the opening state while sends are tried.
    log->holdStart = true;
    ASSERT_TRUE(start(server, parameters(pair[0])));
    {
        std::unique_lock lock(log->mutex);
        ASSERT_TRUE(log->changed.wait_for(lock, patience, [&] { return log->startHeld; }));
    }
    EXPECT_TRUE(server.opening());
    ErrnoError error;
    const unsigned char byte = 'x';
    EXPECT_EQ(server.send(error, &byte, 1), -1);
    EXPECT_STREQ(error.message(), "Server::send: no sender socket found.");

    {
        std::lock_guard lock(log->mutex);
        log->holdStart = false;
    }
    log->changed.notify_all();
    ASSERT_TRUE(waitFor([&] { return !server.opening(); }));
    EXPECT_EQ(server.send(error, &byte, 1), 0);
    EXPECT_EQ(readSome(pair[1], 1), "x");
    server.stopServer();
    EXPECT_FALSE(server.opening());
    ASSERT_TRUE(waitFor([&] { return server.runCount() == 0; }));
    close(pair[1]);
}

TEST_F(ServerTest, ARunWithoutSocketsEndsAtOnce) {
    Server server(queue, true);
    ASSERT_TRUE(start(server, parameters()));
    ErrnoError error;
    EXPECT_EQ(server.send(error, nullptr, 0), -1);
    EXPECT_STREQ(error.message(), "Server::send: no sender socket found.");
    ASSERT_TRUE(waitFor([&] { return server.runCount() == 0; }));
    EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"start", "stop"}));
}

// A run ends on its poll thread, which hands the run to a clock, which hands
// it to the main thread: once the host is idle, every ended run is reclaimed.
TEST_F(ServerTest, AnIdleHostHasReclaimedEveryEndedRun) {
    // A run lost between two of the hand-overs would show only occasionally, hence the many
    // rounds. The count is checked straight after the host reports idle, with no further wait that
    // could hide a late reclaim.
    for (int i = 0; i < 300; ++i) {
        Server server(queue, true);
        ASSERT_TRUE(start(server, parameters()));
        ASSERT_TRUE(host::pumpUntilIdle(patience));
        ASSERT_EQ(server.runCount(), 0u) << "round " << i;
    }
}

TEST_F(ServerTest, SingleInstanceRefusesAStartUntilTheOldRunIsReclaimed) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    Server server(queue, true);
    ASSERT_TRUE(start(server, parameters(pair[0])));
    server.stopServer();
    // Nothing pumps the host between the stop and this start, so the stopped run cannot have been
    // reclaimed yet.
    EXPECT_FALSE(start(server, parameters())) << "refused while the stopped run exists";
    ASSERT_TRUE(waitFor([&] { return server.runCount() == 0; }));
    EXPECT_TRUE(start(server, parameters()));
    ASSERT_TRUE(waitFor([&] { return server.runCount() == 0; }));
    close(pair[1]);
}

TEST_F(ServerTest, MultiInstanceStartsANewRunAtOnce) {
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, b), 0);
    fcntl(b[1], F_SETFL, 0);
    Server server(queue, false);
    ASSERT_TRUE(start(server, parameters(a[0])));
    server.stopServer();
    ASSERT_TRUE(start(server, parameters(b[0])));
    EXPECT_TRUE(server.hasActiveRun());
    // The old run may still be counted beside the new one; the wait that follows ends once it has
    // been reclaimed.
    EXPECT_GE(server.runCount(), 1u);
    ASSERT_TRUE(waitFor([&] { return server.runCount() == 1; }));
    // The new run opens its sockets once the old one has closed its own.
    ASSERT_TRUE(waitFor([&] { return log->count("start") == 2; }));
    ErrnoError error;
    const unsigned char byte = 42;
    EXPECT_EQ(server.send(error, &byte, 1), 0) << error.message();
    EXPECT_EQ(readSome(b[1], 1), "*");
    close(a[1]);
    close(b[1]);
}

TEST_F(ServerTest, DestroyingTheServerStopsRunsWithoutCallingBack) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    auto server = std::make_unique<Server>(queue, true);
    ASSERT_TRUE(start(*server, parameters(pair[0])));
    ASSERT_TRUE(waitFor([&] { return log->has("start"); }));
    server.reset();
    // Gives a late callback its chance to run before the Log is checked: there must be no "stop"
    // once the Server is gone.
    ASSERT_TRUE(host::pumpUntilIdle(patience));
    EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"start"}));
    close(pair[1]);
}

TEST_F(ServerTest, RunsWhoseObjectWentBeforeTheyStartAreReclaimed) {
    for (int i = 0; i < 20; ++i) {
        // The Server goes right after the start, so its run may or may not have reached onStart.
        // The events therefore vary, and only the host becoming idle is checked.
        auto server = std::make_unique<Server>(queue, false);
        ASSERT_TRUE(start(*server, parameters()));
        server.reset();
    }
    ASSERT_TRUE(host::pumpUntilIdle(patience));
}

TEST_F(ServerTest, AcceptsConnectionsAndSendsByEndpoint) {
    Server server(queue, false);
    auto p = parameters();
    p->listen = true;
    ASSERT_TRUE(start(server, std::move(p)));
    ASSERT_TRUE(waitFor([&] { return log->has("start"); }));
    long port = 0;
    for (const auto& e : log->snapshot()) {
        // "listening " is 10 characters long, so substr(10) leaves the digits of the port.
        if (e.rfind("listening ", 0) == 0) port = std::stol(e.substr(10));
    }
    ASSERT_GT(port, 0);

    auto connectClient = [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        // The client's local port is the one the server sees as its peer's, so it identifies this
        // connection in an Endpoint and in the "eof" events.
        return std::make_pair(fd, static_cast<long>(ntohs(local.sin_port)));
    };
    auto [first, firstPort] = connectClient();
    auto [second, secondPort] = connectClient();
    // connect succeeds as soon as the system has queued the connection, which can be before the
    // server accepts it.
    ASSERT_TRUE(waitFor([&] { return server.listClients().size() == 2; }));
    const std::vector<Endpoint> clients = server.listClients();
    EXPECT_EQ(clients[0].host, gensym("127.0.0.1"));

    ErrnoError error;
    const Endpoint target{gensym("127.0.0.1"), secondPort};
    const unsigned char byte = 'B';
    EXPECT_EQ(server.send(error, &byte, 1, &target), 0);
    EXPECT_EQ(readSome(second, 1), "B");
    const Endpoint nobody{gensym("127.0.0.1"), 1};
    EXPECT_EQ(server.send(error, &byte, 1, &nobody), -1);
    EXPECT_STREQ(error.message(), "Server::send: no sender socket found.");

    close(first);
    ASSERT_TRUE(waitFor([&] { return log->has("eof " + std::to_string(firstPort)); }));
    ASSERT_TRUE(waitFor([&] { return server.listClients().size() == 1; }));
    server.stopServer();
    ASSERT_TRUE(waitFor([&] { return server.runCount() == 0; }));
    close(second);
}

// An item queued for a connection that goes before it is written never
// reaches the connection that reuses the descriptor number.
TEST_F(ServerTest, QueuedItemsNeverReachAReusedDescriptor) {
    Server server(queue, false);
    auto p = parameters();
    p->listen = true;
    ASSERT_TRUE(start(server, std::move(p)));
    ASSERT_TRUE(waitFor([&] { return log->has("start"); }));
    long port = 0;
    for (const auto& e : log->snapshot()) {
        if (e.rfind("listening ", 0) == 0) port = std::stol(e.substr(10));
    }
    auto connectClient = [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        return std::make_pair(fd, static_cast<long>(ntohs(local.sin_port)));
    };
    auto [a, aPort] = connectClient();
    ASSERT_TRUE(waitFor([&] { return server.listClients().size() == 1; }));
    const Endpoint target{gensym("127.0.0.1"), aPort};

    {
        std::lock_guard lock(log->mutex);
        log->holdSends = true;
    }
    ErrnoError error;
    const unsigned char first = '1', second = '2';
    ASSERT_EQ(server.send(error, &first, 1, &target), 0);
    {
        std::unique_lock lock(log->mutex);
        // Once the first item is known to be inside onSend, the second can only queue behind it.
        ASSERT_TRUE(log->changed.wait_for(lock, patience, [&] { return log->sendHeld; }));
    }
    ASSERT_EQ(server.send(error, &second, 1, &target), 0);  // queued behind the held one

    close(a);
    // The server must have let go of the old connection before the next client connects, or its
    // number would still be taken. The system gives out the lowest free number: if the client had
    // 9 and the server's end 10, the new client socket takes 9 and the accept gets 10 again.
    ASSERT_TRUE(waitFor([&] { return server.listClients().empty(); }));
    Socket oldFd;
    {
        std::lock_guard lock(log->mutex);
        oldFd = log->accepted.back();
    }
    auto [b, bPort] = connectClient();
    ASSERT_TRUE(waitFor([&] { return server.listClients().size() == 1; }));
    {
        std::lock_guard lock(log->mutex);
        EXPECT_EQ(log->accepted.back(), oldFd) << "the new connection reuses the number";
        log->holdSends = false;
    }
    log->changed.notify_all();
    // Both items must be finished, sent or failed, before the new connection is checked; otherwise
    // a stray byte could still arrive after the read.
    ASSERT_TRUE(waitFor([&] {
        const auto events = log->snapshot();
        return std::count_if(events.begin(), events.end(),
                             [](const std::string& e) { return e.rfind("sen", 0) == 0; }) == 2;
    }));
    // Without blocking, read gives -1 at once when there is no data; a stray byte would give 1 and
    // a closed connection 0.
    fcntl(b, F_SETFL, O_NONBLOCK);
    char c;
    EXPECT_EQ(read(b, &c, 1), -1) << "nothing reached the new connection";
    server.stopServer();
    ASSERT_TRUE(waitFor([&] { return server.runCount() == 0; }));
    close(b);
    (void)bPort;
}

TEST_F(ServerTest, ExceptionsInCallbacksAreReportedNotPassedOn) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    Server server(queue, true);
    auto p = parameters(pair[0]);
    p->throwOnReceive = true;
    ASSERT_TRUE(start(server, std::move(p)));
    ASSERT_EQ(write(pair[1], "a", 1), 1);
    // The exception thrown in onReceive comes back through onError, with its own text after the
    // prefix.
    ASSERT_TRUE(waitFor([&] { return log->has("error: Network callback failed: receive went wrong"); }));
    server.stopServer();
    ASSERT_TRUE(waitFor([&] { return server.runCount() == 0; }));
    close(pair[1]);
}

TEST_F(ServerTest, SendItemsClampAndSkip) {
    t_atom atoms[5];
    atom_setlong(&atoms[0], 1);
    atom_setlong(&atoms[1], 2);
    atom_setlong(&atoms[2], 300);
    atom_setlong(&atoms[3], -5);
    atom_setfloat(&atoms[4], 2.5);
    // The first argument is the socket, the second the number of atoms. 300 is clamped to 255 and
    // -5 to 0, while the float 2.5 is skipped, so five atoms give four bytes.
    const SendItem item = sendItemFromAtoms(3, 5, atoms);
    EXPECT_EQ(item.socket, 3);
    EXPECT_EQ(item.bytes, (ByteVector{1, 2, 255, 0}));
}

}  // namespace
}  // namespace kovra
