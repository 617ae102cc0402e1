#include "server.h"

#include "atom_bytes.h"
#include "mutex_guard.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kovra {

namespace {

// A failed accept (out of descriptors, say) leaves its connection in the
// listener's queue, so the listener stays readable: it is not watched for this
// long, while the run goes on reading, and closing, the connections it has.
constexpr int acceptPauseMs = 100;

// While the main thread has this many messages of the object still to send,
// the poll thread reads no more: the peer is slowed down by the network's own
// flow control instead of the queue growing without bound.
constexpr std::size_t maxBacklog = 1024;

// Set once a run has closed its sockets. A later run of the same server waits
// for the runs before it, so a restart on the same port never meets the old
// socket (a bind that fails, or datagrams that go to the closing one).
class RunClosed {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cond_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [this] { return closed_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool closed_ = false;
};

using Clock = std::chrono::steady_clock;

// A connection of a run, under the run's state mutex.
struct Connection {
    // Which connection the descriptor number means just now.
    std::uint64_t id = 0;
    // Who it is, for the errors of its sends; none for an unconnected socket.
    std::optional<Endpoint> peer;
    // Queued and not yet written, whichever thread writes it.
    std::size_t queuedBytes = 0;
    // A run that writes connections keeps their items here, oldest first;
    // `written` bytes of the first have gone.
    std::deque<SendItem> items;
    std::size_t written = 0;
    // Bytes the system has taken for it, and how many of them the peer had
    // acknowledged when the deadline was set.
    std::uint64_t accepted = 0;
    std::uint64_t acknowledged = 0;
    // With a stall limit: when the peer must have taken some more.
    Clock::time_point deadline;
    // A write failed or timed out: it is being shut down and takes no more.
    bool failed = false;
};

// What the writer did, reported afterwards under the object's token: an item
// written whole, or the failure of a connection's writes.
struct WriteOutcome {
    bool failed = false;
    ErrnoError error;
    Socket socket = noSocket;
    std::uint64_t connection = 0;
};

// A connection with bytes waiting must take this much within each stall
// limit, as a tcpSender job must: a peer that has stopped reading still takes
// a little now and then (its system answers the probes of a closed window).
constexpr std::uint64_t stallProgress = 64 * 1024;

// The bytes the system has taken for the connection that its peer has not
// acknowledged yet, or none when the system does not tell.
std::optional<std::uint64_t> unacknowledgedBytes(Socket s) {
    int count = 0;
    if (::ioctl(s, SIOCOUTQ, &count) != 0 || count < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(count);
}

// Whether the peer took enough since the connection's deadline was set.
bool tookEnough(Socket s, const Connection& c, bool progressed) {
    const std::optional<std::uint64_t> unacknowledged = unacknowledgedBytes(s);
    if (!unacknowledged) {
        return progressed;
    }
    const std::uint64_t acknowledged = c.accepted - std::min(c.accepted, *unacknowledged);
    return acknowledged >= c.acknowledged + stallProgress ||
           (acknowledged > c.acknowledged && *unacknowledged == 0);
}

void setDeadline(Socket s, Connection& c, Clock::time_point now, std::chrono::milliseconds limit) {
    const std::uint64_t unacknowledged = unacknowledgedBytes(s).value_or(0);
    c.acknowledged = c.accepted - std::min(c.accepted, unacknowledged);
    c.deadline = now + limit;
}

std::optional<Endpoint> peerOf(Socket s) {
    SocketAddress address{};
    socklen_t length = sizeof address;
    if (::getpeername(s, asSockaddr(address), &length) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
        return std::nullopt;
    }
    return endpointFromSockaddr(asSockaddr(address));
}

}  // namespace

// One run of a server: its threads, its sockets and its send queue.
struct ServerThreadState {
    ServerThreadState(Server& owner, std::unique_ptr<ServerCallbacksBase> cb)
        : main(&owner), callbacks(std::move(cb)), sender(*owner.sender_), parent(owner.parent_) {
        systhread_mutex_new(&mutex, 0);
        systhread_cond_new(&cond, 0);
        exitClock = clock_new(this, asMethod(&ServerThreadState::exitClockRoutine));
        exitJob = qelem_new(this, asMethod(&ServerThreadState::exitJobRoutine));
    }

    ~ServerThreadState() {
        for (int fd : {wakeRead, wakeWrite, writerWake}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        object_free(exitClock);
        qelem_free(exitJob);
        systhread_cond_free(cond);
        systhread_mutex_free(mutex);
    }

    // The wake-up pipe, and the writer's own wake-up when the run writes its
    // connections; false with the error set when a descriptor is missing.
    bool openPipe(ErrnoError& error) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            error.setFromErrno(errno, "pipe(): ");
            return false;
        }
        wakeRead = fds[0];
        wakeWrite = fds[1];
        writesConnections = callbacks->writesConnections();
        stallLimit = callbacks->stallLimit();
        if (writesConnections) {
            writerWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (writerWake < 0) {
                error.setFromErrno(errno, "eventfd(): ");
                return false;
            }
        }
        SocketWait wait;
        wait.running = &running;
        wait.wakeFd = wakeRead;
        callbacks->wait_ = wait;
        callbacks->run_ = this;
        return true;
    }

    void stop() {
        {
            Guard guard(mutex);
            running = false;
            systhread_cond_signal(cond);
        }
        // The pipe is never read: once written, every later wait wakes at once.
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite, "msg", 3);
    }

    void wakeWriter() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(writerWake, &one, sizeof one);
    }

    // Calls into the external; what it throws is reported, never passed on.
    template <typename F>
    void guarded(F&& fn) {
        try {
            fn();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            reportFailure(e.what());
        } catch (...) {
            reportFailure("unknown exception");
        }
    }

    void reportFailure(const char* what) {
        char text[ErrnoError::textSize];
        std::snprintf(text, sizeof text, "Network callback failed: %s", what);
        ErrnoError error;
        error.setMessage(text, -1);
        try {
            callbacks->onError(error, sender);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
        }
    }

    void reportUnderToken(const ErrnoError& error) {
        ParentLock lock(parent);
        if (lock) {
            guarded([&] { callbacks->onError(error, sender); });
        }
    }

    // Under the state mutex.
    void addConnection(Socket s, const Endpoint* endpoint) {
        Connection& c = connections[s];
        c = Connection{};
        c.id = nextConnection++;
        c.peer = endpoint ? std::optional<Endpoint>(*endpoint) : peerOf(s);
        if (endpoint) {
            endpointToSocket[*endpoint] = s;
            socketToEndpoint[s] = *endpoint;
        } else {
            clientSockets.insert(s);
        }
    }

    // Under the state mutex.
    void forgetConnection(Socket s) {
        connections.erase(s);
        pendingWrites.erase(s);
        clientSockets.erase(s);
        const auto it = socketToEndpoint.find(s);
        if (it != socketToEndpoint.end()) {
            endpointToSocket.erase(it->second);
            socketToEndpoint.erase(it);
        }
    }

    // Poll thread. The only way a run's socket closes before the run ends:
    // forgotten first, under the state mutex.
    void endConnection(Socket& s) {
        if (s < 0) {
            return;
        }
        {
            Guard guard(mutex);
            forgetConnection(s);
        }
        listening.erase(s);
        closeSocket(s, true);
    }

    void dropEntry(pollfd& entry) { endConnection(entry.fd); }

    static void* pollThreadRoutine(void* p) {
        auto* run = static_cast<ServerThreadState*>(p);
        for (const std::shared_ptr<RunClosed>& earlier : run->earlierRuns) {
            earlier->wait();
        }
        run->earlierRuns.clear();
        try {
            run->pollLoop();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            run->running = false;
        }
        run->closed->set();
        clock_fdelay(run->exitClock, 0);
        return nullptr;
    }

    static void* sendThreadRoutine(void* p) {
        auto* run = static_cast<ServerThreadState*>(p);
        try {
            if (run->writesConnections) {
                run->writeLoop();
            } else {
                run->sendLoop();
            }
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
        }
        return nullptr;
    }

    void pollLoop() {
        SocketSet startListening;
        SocketSet startClients(
            [this](Socket s) {
                Guard guard(mutex);
                addConnection(s, nullptr);
            },
            [this](Socket s) {
                Guard guard(mutex);
                forgetConnection(s);
            });
        {
            ParentLock lock(parent);
            if (!lock) {
                return;
            }
            guarded([&] { callbacks->start(startListening, startClients, sender); });
        }
        {
            Guard guard(mutex);
            opened = true;
        }
        std::vector<pollfd> entries{{wakeRead, POLLIN, 0}};
        for (Socket s : startListening) {
            listening.insert(s);
            entries.push_back({s, POLLIN, 0});
        }
        for (Socket s : startClients) {
            entries.push_back({s, POLLIN, 0});
        }
        if (entries.size() >= 2) {
            if (systhread_create(asMethod(&ServerThreadState::sendThreadRoutine), this, 0, 0, 0,
                                 &sendThread) != 0) {
                sendThread = nullptr;
                ErrnoError error;
                error.setMessage("systhread_create(): could not start the sender thread.", -1);
                reportUnderToken(error);
            } else {
                serve(entries);
            }
        }
        shutDown(entries);
    }

    // Waits for the entries; while listeners are paused, no longer than the
    // pause lasts.
    void wait(ErrnoError& error, std::vector<pollfd>& entries) {
        if (!listenersPaused) {
            pollSockets(error, running, entries, -1);
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            pauseEnd - std::chrono::steady_clock::now());
        for (pollfd& entry : entries) {
            entry.revents = 0;
        }
        error.clear();
        const int timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        if (::poll(entries.data(), entries.size(), timeout) < 0 && errno != EINTR) {
            error.setFromErrno(errno, "poll(): ");
        }
    }

    void resumeListeners(std::vector<pollfd>& entries) {
        if (listenersPaused && std::chrono::steady_clock::now() >= pauseEnd) {
            listenersPaused = false;
            for (pollfd& entry : entries) {
                if (listening.count(entry.fd)) {
                    entry.events = POLLIN;
                }
            }
        }
    }

    void serve(std::vector<pollfd>& entries) {
        ErrnoError error;
        while (running) {
            wait(error, entries);
            if (!running) {
                break;
            }
            if (error.failed()) {
                running = false;
                reportUnderToken(error);
                break;
            }
            resumeListeners(entries);
            bool compact = false;
            const std::size_t count = entries.size();
            for (std::size_t i = 1; i < count && running; ++i) {
                const short revents = entries[i].revents;
                if (revents == 0 || entries[i].fd < 0) {
                    continue;
                }
                if (listening.count(entries[i].fd)) {
                    if (revents & (POLLERR | POLLNVAL)) {
                        dropEntry(entries[i]);
                        compact = true;
                        continue;
                    }
                    if (acceptAll(entries[i].fd, entries)) {
                        break;
                    }
                    entries[i].events = 0;
                    listenersPaused = true;
                    pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(acceptPauseMs);
                    continue;
                }
                // A hung-up connection stays until its callback has read what
                // it sent and then its end or failure, so that its loss is
                // reported as any other, however much was still to be read.
                if (revents & (POLLIN | POLLHUP | POLLERR)) {
                    if (!receive(entries[i])) {
                        running = false;
                        break;
                    }
                }
                if (entries[i].fd >= 0 && (revents & POLLNVAL)) {
                    dropEntry(entries[i]);
                }
                if (entries[i].fd < 0) {
                    compact = true;
                }
            }
            if (compact) {
                std::erase_if(entries, [](const pollfd& e) { return e.fd < 0; });
                if (entries.size() < 2) {
                    running = false;
                }
            }
        }
    }

    // Waits (without the token) until the main thread has caught up, or the
    // run stops.
    void waitForBacklog() {
        while (running && sender.backlog() >= maxBacklog) {
            pollfd wake{wakeRead, POLLIN, 0};
            ::poll(&wake, 1, 1);
        }
    }

    // false when the object has gone.
    bool receive(pollfd& entry) {
        Socket s = entry.fd;
        for (;;) {
            ParentLock lock(parent);
            if (!lock) {
                return false;
            }
            // The token keeps the object, and so its queue, alive: the count
            // is read without the queue's lock while the main thread keeps up.
            if (sender.backlogHint() >= maxBacklog) {
                lock.unlock();
                waitForBacklog();
                if (!running) {
                    return true;
                }
                continue;
            }
            // Only this thread changes the connections, so it reads them
            // without the state mutex.
            // A copy: the callback may end the connection.
            const auto it = socketToEndpoint.find(s);
            const bool known = it != socketToEndpoint.end();
            const Endpoint endpoint = known ? it->second : Endpoint{};
            guarded([&] { callbacks->onReceive(s, known ? &endpoint : nullptr, sender); });
            break;
        }
        if (s < 0) {
            entry.fd = noSocket;
        }
        return true;
    }

    // false when an accept failed: the listener is then paused. A run of
    // failures is reported once, until the listener's queue has been emptied.
    bool acceptAll(Socket listener, std::vector<pollfd>& entries) {
        for (;;) {
            ErrnoError error;
            SocketAddress peer{};
            Socket s = acceptConnection(error, listener, &peer);
            if (s < 0) {
                if (!error.failed()) {
                    acceptFailure = 0;
                    return true;
                }
                if (error.code() != acceptFailure) {
                    acceptFailure = error.code();
                    reportUnderToken(error);
                }
                return false;
            }
            setBlocking(s, error, false);
            if (error.failed()) {
                reportUnderToken(error);
                closeSocket(s, true);
                continue;
            }
            const Endpoint endpoint = endpointFromSockaddr(asSockaddr(peer));
            {
                Guard guard(mutex);
                addConnection(s, &endpoint);
            }
            Socket accepted = s;
            {
                ParentLock lock(parent);
                if (lock) {
                    guarded([&] { callbacks->onAccept(accepted, peer, sender); });
                }
            }
            if (accepted >= 0) {
                entries.push_back({s, POLLIN, 0});
            }
        }
    }

    void shutDown(std::vector<pollfd>& entries) {
        running = false;
        std::deque<SendItem> dropped;
        {
            Guard guard(mutex);
            connections.clear();
            clientSockets.clear();
            endpointToSocket.clear();
            socketToEndpoint.clear();
            pendingWrites.clear();
            dropped.swap(queue);
            systhread_cond_signal(cond);
        }
        if (writesConnections) {
            wakeWriter();
        }
        if (sendThread) {
            systhread_join(sendThread, nullptr);
        }
        for (std::size_t i = 1; i < entries.size(); ++i) {
            closeSocket(entries[i].fd, true);
        }
        listening.clear();
    }

    void sendLoop() {
        std::deque<SendItem> batch;
        while (running) {
            {
                Guard guard(mutex);
                sending = false;
                while (running && queue.empty()) {
                    systhread_cond_wait(cond, mutex);
                }
                batch.swap(queue);
                sending = true;
            }
            for (SendItem& item : batch) {
                sendOne(item);
            }
            batch.clear();
        }
    }

    void sendOne(SendItem& item) {
        // A descriptor of the item's connection private to this send, so the
        // poll thread may close the connection's own at any time, and a
        // number reused by a later connection is never written to.
        const Socket socket = item.socket;
        const std::size_t size = item.bytes.size();
        Socket own = noSocket;
        {
            Guard guard(mutex);
            const auto it = connections.find(socket);
            if (it != connections.end() && it->second.id == item.connection) {
                own = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
            }
        }
        item.socket = own;
        {
            ParentLock lock(parent);
            if (lock) {
                guarded([&] { callbacks->onSend(item, item.bytes, running, sender); });
            }
        }
        closeSocket(own);
        Guard guard(mutex);
        const auto it = connections.find(socket);
        if (it != connections.end() && it->second.id == item.connection) {
            it->second.queuedBytes -= std::min(it->second.queuedBytes, size);
        }
    }

    // The sender thread of a run that writes its connections: each pending
    // connection is written as far as its socket takes, then the thread waits
    // until one of them can take more, a send is queued, a stall limit runs
    // out or the run stops.
    void writeLoop() {
        std::vector<pollfd> waits;
        std::vector<WriteOutcome> outcomes;
        while (running) {
            waits.assign({{wakeRead, POLLIN, 0}, {writerWake, POLLIN, 0}});
            int timeout = -1;
            {
                Guard guard(mutex);
                const Clock::time_point now = Clock::now();
                for (auto it = pendingWrites.begin(); it != pendingWrites.end();) {
                    Connection& c = connections.at(*it);
                    writeSome(*it, c, now, outcomes);
                    if (c.items.empty()) {
                        it = pendingWrites.erase(it);
                        continue;
                    }
                    waits.push_back({*it, POLLOUT, 0});
                    if (stallLimit.count() > 0) {
                        const auto left =
                            std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
                        const int ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
                        timeout = timeout < 0 ? ms : std::min(timeout, ms);
                    }
                    ++it;
                }
            }
            report(outcomes);
            shutDownFailed(outcomes);
            outcomes.clear();
            if (!running) {
                break;
            }
            if (::poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) {
                // Nothing to wait with: give the other connections a moment.
                ::poll(nullptr, 0, 10);
            }
            if (waits[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(writerWake, &count, sizeof count);
            }
        }
    }

    // Under the state mutex: the connection is listed, so its descriptor is
    // open. Writes without waiting; one outcome per item written whole, and
    // one for a failure, which ends the connection's writing.
    void writeSome(Socket s, Connection& c, Clock::time_point now, std::vector<WriteOutcome>& outcomes) {
        bool progressed = false;
        while (!c.items.empty()) {
            const ByteVector& bytes = c.items.front().bytes;
            ssize_t n;
            do {
                n = ::send(s, bytes.data() + c.written, bytes.size() - c.written,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;
                }
                WriteOutcome failure{true, {}, s, c.id};
                failure.error.setFromErrno(errno);
                failWrites(c, std::move(failure), outcomes);
                return;
            }
            progressed = true;
            c.accepted += static_cast<std::uint64_t>(n);
            c.written += static_cast<std::size_t>(n);
            c.queuedBytes -= std::min(c.queuedBytes, static_cast<std::size_t>(n));
            if (c.written < bytes.size()) {
                continue;
            }
            c.items.pop_front();
            c.written = 0;
            outcomes.push_back(WriteOutcome{});
        }
        if (stallLimit.count() == 0 || c.items.empty()) {
            return;
        }
        // What counts is what the peer takes: the system's buffer goes on
        // taking bytes for a while from a peer that has stopped reading.
        if (tookEnough(s, c, progressed)) {
            setDeadline(s, c, now, stallLimit);
        } else if (now >= c.deadline) {
            WriteOutcome failure{true, {}, s, c.id};
            failure.error.setMessage("sendAll(): timed out.", -1);
            failWrites(c, std::move(failure), outcomes);
        }
    }

    // Under the state mutex: the connection takes no more, and is shut down
    // once its failure has been reported.
    void failWrites(Connection& c, WriteOutcome failure, std::vector<WriteOutcome>& outcomes) {
        c.items.clear();
        c.written = 0;
        c.queuedBytes = 0;
        c.failed = true;
        outcomes.push_back(std::move(failure));
    }

    // The poll thread sees the hang-up and ends the connection as it ends any
    // other, so its loss follows the error. Only a connection still listed is
    // shut down: the number of one that has gone may mean another socket now.
    void shutDownFailed(const std::vector<WriteOutcome>& outcomes) {
        if (std::none_of(outcomes.begin(), outcomes.end(), [](const WriteOutcome& o) { return o.failed; })) {
            return;
        }
        Guard guard(mutex);
        for (const WriteOutcome& outcome : outcomes) {
            if (!outcome.failed) {
                continue;
            }
            const auto it = connections.find(outcome.socket);
            if (it != connections.end() && it->second.id == outcome.connection) {
                shutdownSocket(outcome.socket);
            }
        }
    }

    void report(const std::vector<WriteOutcome>& outcomes) {
        if (outcomes.empty()) {
            return;
        }
        ParentLock lock(parent);
        if (!lock) {
            return;
        }
        for (const WriteOutcome& outcome : outcomes) {
            if (!outcome.failed) {
                guarded([&] { callbacks->onWritten(sender); });
            } else if (running) {
                guarded([&] { callbacks->onError(outcome.error, sender); });
            }
        }
    }

    static void exitClockRoutine(void* p) { qelem_set(static_cast<ServerThreadState*>(p)->exitJob); }

    static void exitJobRoutine(void* p) {
        auto* run = static_cast<ServerThreadState*>(p);
        systhread_join(run->pollThread, nullptr);
        {
            ParentLock lock(run->parent);
            if (lock) {
                run->guarded([&] { run->callbacks->onStop(run->sender); });
                run->main->removeRun(run);
            }
        }
        delete run;
    }

    Server* main;
    std::unique_ptr<ServerCallbacksBase> callbacks;
    OutletSender sender;
    ParentRef parent;
    t_clock* exitClock = nullptr;
    t_qelem* exitJob = nullptr;
    t_systhread pollThread = nullptr;
    t_systhread sendThread = nullptr;
    t_systhread_cond cond = nullptr;
    t_systhread_mutex mutex = nullptr;
    std::atomic<bool> running{true};
    // Fixed when the run starts.
    bool writesConnections = false;
    std::chrono::milliseconds stallLimit{0};
    // Wakes the writer of a run that writes its connections.
    int writerWake = -1;
    std::shared_ptr<RunClosed> closed = std::make_shared<RunClosed>();
    // Poll thread only: the runs of the server not yet closed when this one began.
    std::vector<std::shared_ptr<RunClosed>> earlierRuns;
    int wakeRead = -1;
    int wakeWrite = -1;
    // Poll thread only.
    std::set<Socket> listening;
    bool listenersPaused = false;
    std::chrono::steady_clock::time_point pauseEnd;
    long acceptFailure = 0;
    // Under the state mutex.
    std::map<Socket, Connection> connections;
    // Connections with items to write (a run that writes its connections).
    std::set<Socket> pendingWrites;
    std::uint64_t nextConnection = 1;
    std::set<Socket> clientSockets;
    std::map<Endpoint, Socket> endpointToSocket;
    // Changed on the poll thread only (under the state mutex).
    std::map<Socket, Endpoint> socketToEndpoint;
    std::deque<SendItem> queue;
    // The sender thread is working through items it has taken from the queue.
    bool sending = false;
    // onStart has returned: the run's own sockets are open, or will not be.
    bool opened = false;
};

// ------------------------------------------------------------ callbacks defaults

void ServerCallbacksBase::onAccept(Socket&, const SocketAddress&, const OutletSender&) {
    throw std::exception();
}

void ServerCallbacksBase::onReceive(Socket&, const Endpoint*, const OutletSender&) {
    throw std::exception();
}

void ServerCallbacksBase::onSend(SendItem&, ByteVector&, const std::atomic<bool>&,
                                 const OutletSender&) {
    throw std::exception();
}

void ServerCallbacksBase::onError(const ErrnoError& error, const OutletSender&) {
    object_error(nullptr, "%s", error.message());
}

void ServerCallbacksBase::onStop(const OutletSender&) {}

void ServerCallbacksBase::onWritten(const OutletSender&) {}

void ServerCallbacksBase::endConnection(Socket& socket) {
    if (run_) {
        run_->endConnection(socket);
    }
}

SendItem sendItemFromAtoms(Socket socket, long count, const t_atom* atoms) {
    SendItem item;
    item.socket = socket;
    item.bytes = bytesFromAtoms(count, atoms);
    return item;
}

// ------------------------------------------------------------ main role

Server::Server(OutletQueue& queue, bool singleInstance)
    : singleInstance_(singleInstance),
      sender_(std::make_unique<OutletSender>(queue)),
      parent_(ParentRef::makeOwner()) {
    systhread_mutex_new(&slotMutex_, 0);
}

Server::~Server() {
    {
        Guard guard(slotMutex_);
        closed_ = true;
        for (ServerThreadState* run : children_) {
            run->stop();
        }
        active_ = nullptr;
        children_.clear();
    }
    parent_.reset();
    sender_.reset();
    systhread_mutex_free(slotMutex_);
}

bool Server::startRun(std::unique_ptr<ServerCallbacksBase> callbacks, ErrnoError& error) {
    error.clear();
    // Made before the slot mutex is taken: it copies handles on the object's
    // token, which comes first in the lock order.
    auto run = std::make_unique<ServerThreadState>(*this, std::move(callbacks));
    if (!run->openPipe(error)) {
        return false;
    }
    Guard guard(slotMutex_);
    if (closed_ || (singleInstance_ && active_)) {
        return false;
    }
    for (const ServerThreadState* earlier : children_) {
        run->earlierRuns.push_back(earlier->closed);
    }
    if (systhread_create(asMethod(&ServerThreadState::pollThreadRoutine), run.get(), 0, 0, 0,
                         &run->pollThread) != 0) {
        error.setMessage("systhread_create(): could not start the poll thread.", -1);
        return false;
    }
    active_ = run.get();
    children_.insert(run.release());
    return true;
}

void Server::stopServer() {
    Guard guard(slotMutex_);
    if (active_) {
        active_->stop();
        if (!singleInstance_) {
            active_ = nullptr;
        }
    }
}

void Server::removeRun(ServerThreadState* run) {
    Guard guard(slotMutex_);
    if (active_ == run) {
        active_ = nullptr;
    }
    children_.erase(run);
}

namespace {

ErrnoError& refuseFull(ErrnoError& error, const Connection& c) {
    char text[ErrnoError::textSize];
    if (c.peer) {
        std::snprintf(text, sizeof text,
                      "Server::send: the queue for %s %ld is full (4 MB): message dropped.",
                      c.peer->host->s_name, c.peer->port);
    } else {
        std::snprintf(text, sizeof text, "Server::send: the queue of the socket is full (4 MB): message dropped.");
    }
    error.setMessage(text, -1);
    return error;
}

}  // namespace

int Server::enqueue(ErrnoError& error, SendItem item, const Endpoint* endpoint, bool* sentAtOnce) {
    Guard guard(slotMutex_);
    if (closed_) {
        return static_cast<int>(error.setMessage("Server::send: parent died.", -1));
    }
    ServerThreadState* run = active_;
    if (!run) {
        return static_cast<int>(error.setMessage("Server::send: no sender socket found.", -1));
    }
    Guard state(run->mutex);
    Socket s = noSocket;
    if (run->running) {
        if (endpoint) {
            const auto it = run->endpointToSocket.find(*endpoint);
            if (it != run->endpointToSocket.end()) {
                s = it->second;
            }
        } else if (!run->clientSockets.empty()) {
            s = *run->clientSockets.begin();
        }
    }
    const auto found = run->connections.find(s);
    if (found == run->connections.end() || found->second.failed) {
        return static_cast<int>(error.setMessage("Server::send: no sender socket found.", -1));
    }
    Connection& c = found->second;
    if (c.queuedBytes > 0 && item.bytes.size() > maxQueuedBytes - std::min(maxQueuedBytes, c.queuedBytes)) {
        return static_cast<int>(refuseFull(error, c).code());
    }
    // With nothing of the connection's before it, the bytes may go at once
    // without waiting. The state mutex keeps the connection (and so its
    // descriptor) from closing meanwhile; what the socket does not take now
    // goes to the sender thread.
    const bool idle = run->writesConnections ? c.items.empty() : run->queue.empty() && !run->sending;
    if (sentAtOnce && idle) {
        const ssize_t n = ::send(s, item.bytes.data(), item.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.accepted += static_cast<std::uint64_t>(n);
        }
        if (n >= 0 && static_cast<std::size_t>(n) == item.bytes.size()) {
            *sentAtOnce = true;
            error.clear();
            return 0;
        }
        if (n > 0) {
            item.bytes.erase(item.bytes.begin(), item.bytes.begin() + n);
        }
    }
    item.socket = s;
    item.connection = c.id;
    c.queuedBytes += item.bytes.size();
    if (run->writesConnections) {
        if (c.items.empty()) {
            // The peer is given the whole limit from now on.
            setDeadline(s, c, Clock::now(), run->stallLimit);
            run->pendingWrites.insert(s);
            run->wakeWriter();
        }
        c.items.push_back(std::move(item));
    } else {
        run->queue.push_back(std::move(item));
        systhread_cond_signal(run->cond);
    }
    error.clear();
    return 0;
}

int Server::send(ErrnoError& error, const unsigned char* data, std::size_t size,
                 const Endpoint* endpoint) {
    SendItem item;
    item.bytes.assign(data, data + size);
    return enqueue(error, std::move(item), endpoint, nullptr);
}

int Server::send(ErrnoError& error, long count, const t_atom* atoms, const Endpoint* endpoint,
                 bool* sentAtOnce) {
    if (sentAtOnce) {
        *sentAtOnce = false;
    }
    return enqueue(error, sendItemFromAtoms(noSocket, count, atoms), endpoint, sentAtOnce);
}

std::vector<Endpoint> Server::listClients() const {
    std::vector<Endpoint> clients;
    Guard guard(slotMutex_);
    if (ServerThreadState* run = active_) {
        Guard state(run->mutex);
        if (run->running) {
            for (const auto& entry : run->endpointToSocket) {
                clients.push_back(entry.first);
            }
        }
    }
    return clients;
}

std::size_t Server::runCount() const {
    Guard guard(slotMutex_);
    return children_.size();
}

bool Server::opening() const {
    Guard guard(slotMutex_);
    if (ServerThreadState* run = active_) {
        Guard state(run->mutex);
        return run->running && !run->opened;
    }
    return false;
}

bool Server::hasActiveRun() const {
    Guard guard(slotMutex_);
    return active_ != nullptr;
}

}  // namespace kovra
