// The server runner: each start of a main Server makes a run with a poll
// thread (opens the run's sockets through the external's callbacks, accepts,
// reads) and a sender thread (writes what the object's handlers queue). A run
// that ends is reclaimed on the main thread by its exit job.
//
// Locks, outermost first: the object's token (held around every callback),
// the server's slot mutex, a run's state mutex, an outlet queue's token.
// Nothing that can block (connect, name lookup, a send to a slow peer) runs
// with the token held: callbacks wrap such work in withoutParent.
#pragma once

#include "errno_error.h"
#include "host.h"
#include "outlet_queue.h"
#include "parent.h"
#include "socket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace kovra {

// The sockets of a run, ordered. A run registers each socket as it is
// inserted, so a connection announced from onStart already takes sends.
class SocketSet {
public:
    using Hook = std::function<void(Socket)>;

    SocketSet() = default;
    SocketSet(Hook onInsert, Hook onErase) : onInsert_(std::move(onInsert)), onErase_(std::move(onErase)) {}

    bool insert(Socket s) {
        const bool added = sockets_.insert(s).second;
        if (added && onInsert_) onInsert_(s);
        return added;
    }
    std::size_t erase(Socket s) {
        const std::size_t n = sockets_.erase(s);
        if (n && onErase_) onErase_(s);
        return n;
    }
    std::size_t count(Socket s) const { return sockets_.count(s); }
    std::size_t size() const { return sockets_.size(); }
    bool empty() const { return sockets_.empty(); }
    std::set<Socket>::const_iterator begin() const { return sockets_.begin(); }
    std::set<Socket>::const_iterator end() const { return sockets_.end(); }

private:
    std::set<Socket> sockets_;
    Hook onInsert_;
    Hook onErase_;
};

// onReceive reads a connection again while a read fills the buffer (more is
// waiting), each block its own output, at most this many per wake-up so that
// one busy connection cannot hold up the others.
constexpr int blocksPerWake = 16;

// The most bytes that wait to be written to one connection: a send that would
// queue more is refused. A single item larger than that is taken when nothing
// waits, since its bytes are in memory already.
constexpr std::size_t maxQueuedBytes = std::size_t{4} << 20;

struct SendItem {
    Socket socket = noSocket;
    ByteVector bytes;
    // Which connection the socket number meant when the item was queued; an
    // item whose connection has gone reaches onSend with socket -1.
    std::uint64_t connection = 0;
};

struct ServerThreadState;
class Server;

// What a run calls. Every callback but onStop runs on a worker thread of the
// run while that thread holds the object's token (onStop on the main thread,
// also under the token); none is called once the object is gone.
class ServerCallbacksBase {
public:
    virtual ~ServerCallbacksBase() = default;

    // After a connection was accepted, made non-blocking and registered.
    // endConnection refuses it.
    virtual void onAccept(Socket& socket, const SocketAddress& peer, const OutletSender& sender);
    // A data socket is readable. endConnection drops it from the run. The
    // endpoint is given for sockets this run accepted.
    virtual void onReceive(Socket& socket, const Endpoint* endpoint, const OutletSender& sender);
    // Sender thread, once per queued item. item.socket is a descriptor of the
    // connection private to this call (the run closes it afterwards), or -1
    // when the connection has gone. Do not close it; after a failure,
    // shutdownSocket it so the poll thread drops the connection.
    virtual void onSend(SendItem& item, ByteVector& bytes, const std::atomic<bool>& running,
                        const OutletSender& sender);
    virtual void onError(const ErrnoError& error, const OutletSender& sender);
    // Main thread, after the run's threads have ended.
    virtual void onStop(const OutletSender& sender);

    // How the run writes what is queued, read once when it starts. By default
    // its sender thread hands each item to onSend in turn. A run whose
    // callbacks write connections writes each connection's items itself, as
    // that connection's socket takes them, so a peer that does not read
    // holds up no other: onWritten after each item written whole; onError,
    // while the run lasts, when a write fails or, with a stall limit, when
    // the peer of a connection with bytes waiting took less than 64 KiB
    // within that long ("sendAll(): timed out."). The connection is then shut
    // down with what was queued for it, and its hang-up ends it as any other.
    virtual bool writesConnections() const { return false; }
    virtual std::chrono::milliseconds stallLimit() const { return std::chrono::milliseconds::zero(); }
    // Sender thread, under the token.
    virtual void onWritten(const OutletSender& sender);

protected:
    // The run's running flag and wake-up pipe: waits in the callbacks give up
    // as soon as the run is stopped.
    const SocketWait& runWait() const { return wait_; }
    bool running() const { return !wait_.stopped(); }

    // Poll thread (onAccept, onReceive): the run forgets the connection under
    // its state mutex and only then closes the descriptor, so neither a send
    // nor a `clients` query meets it afterwards, and no send can reach the
    // number once the system gives it to another socket. socket := -1.
    // Callbacks never close a run's connection themselves.
    void endConnection(Socket& socket);

private:
    friend struct ServerThreadState;
    virtual void start(SocketSet& listening, SocketSet& clients, const OutletSender& sender) = 0;
    SocketWait wait_;
    ServerThreadState* run_ = nullptr;
};

// The callbacks class of an external derives (publicly, virtually) from
// ServerCallbacks over its Parameters, the start record a handler makes.
template <typename P>
class ServerCallbacks : public ServerCallbacksBase {
public:
    using Parameters = P;

    // Poll thread, once per run: open the run's sockets and insert each into
    // the listening or the client set. Runs with fewer than one socket end.
    virtual void onStart(Parameters& parameters, SocketSet& listening, SocketSet& clients,
                         const OutletSender& sender) {
        (void)parameters, (void)listening, (void)clients, (void)sender;
        throw std::exception();
    }

private:
    friend class Server;
    void start(SocketSet& listening, SocketSet& clients, const OutletSender& sender) final {
        std::unique_ptr<Parameters> parameters = std::move(parameters_);
        onStart(*parameters, listening, clients, sender);
    }
    std::unique_ptr<Parameters> parameters_;
};

// The bytes are the long atoms, each clamped to 0..255; other atoms are skipped.
SendItem sendItemFromAtoms(Socket socket, long count, const t_atom* atoms);

class Server {
public:
    // The server's token is the object's liveness token; singleInstance
    // objects run one run at a time (a start while one exists is refused).
    // The queue outlives the server: a run reads its count under the token.
    Server(OutletQueue& queue, bool singleInstance);
    // Stops every run without waiting for it, then releases the token (which
    // waits for a callback in progress); each run is reclaimed by its own
    // exit job, with no callback into the object.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // true: a run started. false with the error clear: refused (a
    // single-instance run still exists, or the server is closing); false with
    // the error set: the poll thread could not start.
    template <typename Callbacks>
    bool startServer(std::unique_ptr<typename Callbacks::Parameters> parameters, ErrnoError& error) {
        auto callbacks = std::make_unique<Callbacks>();
        static_cast<ServerCallbacks<typename Callbacks::Parameters>&>(*callbacks).parameters_ =
            std::move(parameters);
        return startRun(std::move(callbacks), error);
    }

    // Clears the active run's running flag and wakes its threads; never waits.
    void stopServer();

    // Queues bytes for the active run's sender thread: to the connection of
    // the endpoint, or without one to the run's lowest client socket. Never
    // blocks on the network. 0, or -1 with "Server::send: no sender socket
    // found." / "Server::send: parent died." / "Server::send: the queue for
    // HOST PORT is full (4 MB): message dropped." (maxQueuedBytes).
    int send(ErrnoError& error, const unsigned char* data, std::size_t size,
             const Endpoint* endpoint = nullptr);
    // For a run of stream sockets, with sentAtOnce: when nothing is queued or
    // being sent for the connection, writes at once as much as the socket
    // takes without waiting (the rest is queued). *sentAtOnce tells whether
    // every byte went: the sender thread then has nothing to report, the
    // caller reports it.
    int send(ErrnoError& error, long count, const t_atom* atoms, const Endpoint* endpoint = nullptr,
             bool* sentAtOnce = nullptr);

    // The endpoints of the active run's accepted connections, in order.
    std::vector<Endpoint> listClients() const;

    const OutletSender& sender() const { return *sender_; }
    const ParentRef& parent() const { return parent_; }

    // The active run is still opening its sockets (its onStart has not
    // returned): a send refused now may find a socket a moment later.
    bool opening() const;

    // Runs started and not yet reclaimed; whether a run is active.
    std::size_t runCount() const;
    bool hasActiveRun() const;

private:
    friend struct ServerThreadState;
    bool startRun(std::unique_ptr<ServerCallbacksBase> callbacks, ErrnoError& error);
    int enqueue(ErrnoError& error, SendItem item, const Endpoint* endpoint, bool* sentAtOnce);
    void removeRun(ServerThreadState* run);

    mutable t_systhread_mutex slotMutex_ = nullptr;
    ServerThreadState* active_ = nullptr;
    std::set<ServerThreadState*> children_;
    const bool singleInstance_;
    bool closed_ = false;
    std::unique_ptr<OutletSender> sender_;
    ParentRef parent_;
};

}  // namespace kovra
