// kovra.tcpServer: a bidirectional TCP server. It listens on one port, accepts
// any number of clients, puts what each sends out of its left outlet (after
// the client's address and port on the right), and sends bytes to one client
// chosen by address and port. Server and connection events leave the right
// outlet.
#include "credits.h"
#include "host.h"
#include "network_object.h"
#include "network_symbols.h"
#include "object_record.h"
#include "server.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

namespace kovra::tcpServer {

struct TcpServerObject;

// A run's own copy of the port. The object's port may change while the run lives, yet "started"
// and "stopped" must both name the port this run was opened on.
struct Parameters {
    TcpServerObject* owner = nullptr;
    long port = 0;
};

// State shared by the message methods and the run. The callbacks read the attribute fields through
// loadShared and the block size from an atomic, so those settings can change without a restart.
struct TcpServerObject {
    t_object ob;
    char verbose = 1;
    char ipv6 = 0;
    char keepalive = 1;
    t_atom_long keepalive_time = 60;
    t_atom_long keepalive_interval = 10;
    t_atom_long keepalive_probes = 3;
    void* listout = nullptr;
    void* intout = nullptr;
    // The system's largest listen queue: with a small one, a burst of clients
    // waits for retransmissions of handshakes the clients believe complete.
    int backlog = SOMAXCONN;
    long port = 0;
    std::atomic<long> buffer;
    std::unique_ptr<OutletQueue> queue;
    std::unique_ptr<Server> server;

    // The Server keeps using the queue it is built on, so queue must stay declared before server:
    // members are initialised in declaration order and destroyed in reverse.
    explicit TcpServerObject(t_atom_long bufferArgument)
        : buffer(bufferFromArgument(bufferArgument, maxListAtoms)),
          queue(std::make_unique<OutletQueue>()),
          server(std::make_unique<Server>(*queue, false)) {}
};

struct Symbols {
    t_symbol* started = gensym("started");
    t_symbol* stopped = gensym("stopped");
    t_symbol* clients = gensym("clients");
};

// The static is built on the first call, so gensym runs at first use and not while the external is
// being loaded.
const Symbols& symbols() {
    static const Symbols s;
    return s;
}

// One object of this class serves one run: onStart opens the port, onAccept and onReceive handle
// the clients, and onStop announces the end. Results leave through the OutletSender, not by
// calling the outlets directly.
class Callbacks : public virtual ServerCallbacks<Parameters> {
public:
    // The owner, the port atom and started_ are set before the socket is opened, because onError
    // needs the owner and onStop needs all three even when the port cannot be opened.
    void onStart(Parameters& p, SocketSet& listening, SocketSet&, const OutletSender& sender) override {
        owner_ = p.owner;
        atom_setlong(&portAtom_, p.port);
        started_ = true;
        ErrnoError error;
        const int family = loadShared(owner_->ipv6) ? AF_INET6 : AF_INET;
        const Socket s = openServerSocket(error, true, p.port, nullptr, owner_->backlog, family);
        if (s < 0) {
            onError(error, sender);
            return;
        }
        listening.insert(s);
        postAnything(sender, owner_->intout, symbols().started, 1, &portAtom_);
    }

    // The keepalive settings are read for each accepted client, so a changed attribute applies to
    // later connections and leaves the open ones as they are.
    void onAccept(Socket& socket, const SocketAddress& peer, const OutletSender& sender) override {
        // The setters keep the settings within what the system takes.
        ErrnoError error;
        // A failure is reported but does not turn the client away: "connected" is posted either
        // way.
        if (!setKeepAlive(socket, loadShared(owner_->keepalive) != 0,
                          static_cast<int>(loadShared(owner_->keepalive_time)),
                          static_cast<int>(loadShared(owner_->keepalive_interval)),
                          static_cast<int>(loadShared(owner_->keepalive_probes)), error)) {
            onError(error, sender);
        }
        postClient(sender, networkSymbols().connected, endpointFromSockaddr(asSockaddr(peer)));
    }

    // Reads at most blocksPerWake blocks, so one busy client cannot hold the thread while others
    // wait. With a size of 1000 and 2500 bytes waiting, the reads give 1000, 1000 and 500, and the
    // short third one ends the loop.
    void onReceive(Socket& socket, const Endpoint* endpoint, const OutletSender& sender) override {
        // Loaded once, so a "buffer" message arriving meanwhile changes the next call and not the
        // comparison with count below.
        const auto size = static_cast<std::size_t>(owner_->buffer.load());
        for (int block = 0; block < blocksPerWake; ++block) {
            ErrnoError error;
            const long count = receiveStream(blocks_.buffer(), size, error, socket);
            if (error.failed()) {
                // Blocks read before the failure go out first, so the patch sees the data ahead of
                // the error that followed it.
                blocks_.post(sender);
                onError(error, sender);
            }
            if (count > 0 && endpoint) {
                blocks_.addReceived(owner_->intout, owner_->listout, endpoint->host, endpoint->port);
            }
            // The peer closed, or a read failed (a reset, a keepalive time-out):
            // the client leaves the run before "disconnected" can reach the patch.
            if (count == 0 || error.failed()) {
                // On a plain close nothing has been posted yet, so the bytes of earlier blocks
                // leave here, ahead of "disconnected".
                blocks_.post(sender);
                endConnection(socket);
                if (endpoint) {
                    postClient(sender, networkSymbols().disconnected, *endpoint);
                }
                return;
            }
            // A negative count without an error means nothing was waiting, and a partly filled
            // block means the socket was drained. Only a full block is worth another read.
            if (count < 0 || static_cast<std::size_t>(count) < size) {
                break;
            }
        }
        blocks_.post(sender);
    }

    // A client that stops reading holds up no other, and one that takes
    // nothing for as long as a tcpSender job waits is dropped.
    bool writesConnections() const override { return true; }
    std::chrono::milliseconds stallLimit() const override { return sendStallLimit; }

    void onWritten(const OutletSender& sender) override { postInt(sender, owner_->intout, 0); }

    void onError(const ErrnoError& error, const OutletSender& sender) override {
        reportRunError(owner_, error, sender);
    }

    // started_ is false if the run ends before onStart. owner_ is still null then, so the test
    // also protects the use of owner_->intout.
    void onStop(const OutletSender& sender) override {
        if (started_) {
            postAnything(sender, owner_->intout, symbols().stopped, 1, &portAtom_);
        }
    }

private:
    // Host first, then port: the same order in which tcpServer_anything takes them, so a patch can
    // use the pair to address its reply.
    void postClient(const OutletSender& sender, t_symbol* what, const Endpoint& endpoint) {
        t_atom atoms[2];
        atom_setsym(&atoms[0], endpoint.host);
        atom_setlong(&atoms[1], endpoint.port);
        postAnything(sender, owner_->intout, what, 2, atoms);
    }

    TcpServerObject* owner_ = nullptr;
    t_atom portAtom_ = {};
    bool started_ = false;
    // Collects the blocks of one onReceive call, which posts them before it returns, so one
    // client's bytes do not wait for another's.
    ReceivedBlocks blocks_;
};

t_class* tcpServerClass = nullptr;

void tcpServer_start(TcpServerObject* x) {
    restartRun<Callbacks>(x, [x](Parameters& p) { p.port = x->port; });
}

void tcpServer_stop(TcpServerObject* x) { x->server->stopServer(); }

// Stops the old run before storing the new port, then starts again unless the port is 0. An
// invalid value or the current port leaves a running server and its clients untouched.
void tcpServer_port(TcpServerObject* x, t_atom_long value) {
    // The unsigned cast catches negative values with the same comparison: -1 becomes a huge number
    // and is refused.
    if (static_cast<t_atom_ulong>(value) > 65535) {
        object_error(&x->ob, "%ld is not a valid port number", static_cast<long>(value));
        return;
    }
    if (value == x->port) {
        return;
    }
    x->server->stopServer();
    x->port = static_cast<long>(value);
    if (value != 0) {
        // Only a warning: the start is still tried, and a refusal by the system is reported from
        // onStart.
        if (value <= 1023) {
            object_warn(&x->ob,
                        "Ports below 1024 are reserved system ports. You need to run Max as the "
                        "super-user to listen on port %ld",
                        static_cast<long>(value));
        }
        tcpServer_start(x);
    }
}

// Needs no restart, as onReceive loads the size at each call.
void tcpServer_buffer(TcpServerObject* x, t_atom_long size) {
    x->buffer = clampBuffer(size, maxListAtoms);
}

void tcpServer_getClients(TcpServerObject* x) {
    std::vector<t_atom> atoms;
    try {
        const std::vector<Endpoint> clients = x->server->listClients();
        // Each client takes two atoms, so half the list limit is the most that fits; clients
        // beyond it are left out.
        const std::size_t shown = std::min<std::size_t>(clients.size(), maxListAtoms / 2);
        atoms.resize(2 * shown);
        for (std::size_t i = 0; i < shown; ++i) {
            atom_setsym(&atoms[2 * i], clients[i].host);
            atom_setlong(&atoms[2 * i + 1], clients[i].port);
        }
    } catch (const std::bad_alloc&) {
        // When memory runs out the patch still gets an answer, an empty "clients" message, the
        // same as with no client connected.
        atoms.clear();
    }
    outlet_anything(x->intout, symbols().clients, static_cast<short>(atoms.size()),
                    atoms.empty() ? nullptr : atoms.data());
}

// The message name is the client's host, the first atom its port and the rest the data. For a name
// followed by 7000 1 2 3, argc is 4 and the three atoms from argv + 1 are sent to port 7000 of
// that host.
void tcpServer_anything(TcpServerObject* x, t_symbol* s, long argc, t_atom* argv) {
    if (argc < 2) {
        if (x->verbose) {
            object_error(&x->ob, "Nothing to send to host %s", s->s_name);
        }
        return;
    }
    // A float port is refused and not truncated.
    if (atom_gettype(argv) != A_LONG) {
        if (x->verbose) {
            object_error(&x->ob, "The specified port is not an integer");
        }
        return;
    }
    Endpoint target;
    target.host = s;
    target.port = clampPort(atom_getlong(argv));
    sendOnConnection(x, argc - 1, argv + 1, &target);
}

void tcpServer_assist(TcpServerObject*, void*, long m, long a, char* s) {
    assistReceiver(m, a, s, "Data to send, Set Port and Start/Stop the Server");
}

// Max adds outlets from right to left, so the event outlet is made first. Both must exist before
// tcpServer_port, which may start a run that posts to them. Port 0 equals the initial port, so
// nothing is started then.
void* tcpServer_new(t_atom_long port, t_atom_long buffer) {
    auto* x = newObject<TcpServerObject>(tcpServerClass, buffer);
    if (!x) {
        return nullptr;
    }
    x->intout = intout(x);
    x->listout = listout(x);
    tcpServer_port(x, port);
    return x;
}

// The callbacks hold a plain pointer to the object, so its server has to be released as part of
// freeing it.
void tcpServer_free(TcpServerObject* x) {
    freeObject(x, [x] { releaseServer(x); });
}

}  // namespace kovra::tcpServer

using namespace kovra;
using namespace kovra::tcpServer;

// Omitted arguments arrive as 0, so a box without a port does not listen. "anything" receives the
// names not registered here, which is how a host can be a message name. The ipv6 setter is given
// no restart function: onStart reads the flag at the next start.
KOVRA_EXT_MAIN {
    common_symbols_init();
    t_class* c = class_new("kovra.tcpServer", asMethod(&tcpServer_new), asMethod(&tcpServer_free),
                           sizeof(TcpServerObject), nullptr, A_DEFLONG, A_DEFLONG, 0);

    class_addmethod(c, asMethod(&tcpServer_anything), "anything", A_GIMME, 0);
    class_addmethod(c, asMethod(&tcpServer_start), "start", 0);
    class_addmethod(c, asMethod(&tcpServer_stop), "stop", 0);
    class_addmethod(c, asMethod(&tcpServer_getClients), "getClients", 0);
    class_addmethod(c, asMethod(&tcpServer_port), "port", A_LONG, 0);
    class_addmethod(c, asMethod(&tcpServer_buffer), "buffer", A_LONG, 0);
    class_addmethod(c, asMethod(&tcpServer_assist), "assist", A_CANT, 0);
    class_addmethod(c, asMethod(&stdinletinfo), "inletinfo", A_CANT, 0);

    addVerboseAttribute<TcpServerObject>(c);
    addIpv6Attribute<TcpServerObject>(c, &setSharedOnOff<TcpServerObject, &TcpServerObject::ipv6>,
                                      "Listen on IPv6");

    addKeepAliveAttributes<TcpServerObject>(c);

    class_register(CLASS_BOX, c);
    tcpServerClass = c;
    postCredits("kovra.tcpServer", "Bidirectional TCP Server", 2014, nullptr);
}
