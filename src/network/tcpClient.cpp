// kovra.tcpClient: a bidirectional TCP client. `connect` opens one connection;
// ints, lists and cleared sender streams are sent on it; every block read
// leaves the left outlet and goes into the listener streams; connection
// events and send results leave the right outlet.
#include "credits.h"
#include "host.h"
#include "network_object.h"
#include "network_symbols.h"
#include "object_record.h"
#include "server.h"

#include <atomic>
#include <cstdio>
#include <memory>

namespace kovra::tcpClient {

// Runs one TCP connection at a time as a run of the object's Server. The connect message copies
// the settings into Parameters, and onStart opens the socket from that copy, puts it among the
// clients and announces it. From then on onReceive turns incoming bytes into output, while ints
// and lists go out through sendOnConnection. Results and events are posted through senders of the
// object's queue rather than straight to the outlets. The buffer size and the verbose flag are
// shared with the running connection; host, ports and keep-alive settings reach it at the next
// connect.
struct TcpClientObject;

// The start record of one connection, copied from the object by `connect`.
struct Parameters {
    TcpClientObject* owner = nullptr;
    t_symbol* host = nullptr;
    long dst_port = 0;
    long src_port = 0;
    bool keepalive = true;
    int keepaliveTime = 60;
    int keepaliveInterval = 10;
    int keepaliveProbes = 3;
};

struct TcpClientObject {
    // Max treats a pointer to the object as a pointer to its t_object, so this has to stay the
    // first member.
    t_object ob;
    char verbose = 1;
    char keepalive = 1;
    t_atom_long keepalive_time = 60;
    t_atom_long keepalive_interval = 10;
    t_atom_long keepalive_probes = 3;
    void* listout = nullptr;
    void* intout = nullptr;
    // Read by `connect` on the main thread only.
    long src_port = 0;
    long dst_port = 0;
    t_symbol* host = nullptr;
    // Read by the run's poll thread.
    std::atomic<long> buffer;
    StreamBinding binding;
    // Declared before the server, which is constructed with a reference to it: members are built
    // in this order and destroyed in reverse.
    std::unique_ptr<OutletQueue> queue;
    std::unique_ptr<Server> server;

    TcpClientObject(t_symbol* hostArgument, t_atom_long port, t_atom_long bufferArgument)
        : dst_port(clampPort(port)),
          host(hostArgument ? hostArgument : emptySymbol()),
          buffer(bufferFromArgument(bufferArgument, maxListAtoms)),
          queue(std::make_unique<OutletQueue>()),
          server(std::make_unique<Server>(*queue, true)) {}
};

// The handlers of one run. onStart has to come first, because it sets the owner_ that the others
// dereference.
class Callbacks : public virtual ServerCallbacks<Parameters> {
public:
    void onStart(Parameters& p, SocketSet&, SocketSet& clients, const OutletSender& sender) override {
        owner_ = p.owner;
        // The atoms are kept for the whole run, so that onStop names the same host and ports as
        // the connected message even if the object's fields have changed since.
        atom_setsym(&atoms_[0], p.host);
        atom_setlong(&atoms_[1], p.dst_port);
        atom_setlong(&atoms_[2], p.src_port);
        // Number of atoms to post: with port 7000 and source port 0 the message carries the host
        // and 7000; with source port 5000 it carries 5000 as a third atom.
        count_ = p.src_port != 0 ? 3 : 2;

        ErrnoError error;
        Socket s = noSocket;
        // Symbols are unique per text, so comparing pointers is enough. No socket is opened here,
        // and the message set is reported by the check below.
        if (p.host == emptySymbol()) {
            error.setMessage("No host to connect to.", -1);
        } else if (!withoutParent([&] {
                       s = openClientSocket(error, true, p.host->s_name, p.dst_port, p.src_port,
                                            nullptr, 10, AF_UNSPEC, &runWait());
                   })) {
            closeSocket(s);
            return;
        }
        // Reached when opening failed or when the run was stopped in the meantime. A socket that
        // did open is closed, and a stopped run reports no error, since the user has already moved
        // on to a disconnect or another connect.
        if (s < 0 || !running()) {
            closeSocket(s);
            // Keeps onStop from posting a disconnected message for a connection that was never
            // announced.
            count_ = 0;
            if (running()) {
                onError(error, sender);
            }
            return;
        }
        // A refused keep-alive setting is reported but does not cost the connection, which is
        // still usable without it.
        if (!setKeepAlive(s, p.keepalive, p.keepaliveTime, p.keepaliveInterval, p.keepaliveProbes,
                          error)) {
            onError(error, sender);
        }
        clients.insert(s);
        postAnything(sender, owner_->intout, networkSymbols().connected, count_, atoms_);
    }

    // Reads up to blocksPerWake blocks, so a busy peer cannot hold the poll thread indefinitely.
    // The size is loaded once, so a buffer message arriving during the loop counts from the next
    // wake. With a size of 2048 and 5000 bytes waiting, the reads give 2048, 2048 and 904, and the
    // short third block ends the loop, provided the limit allows three.
    void onReceive(Socket& socket, const Endpoint*, const OutletSender& sender) override {
        const auto size = static_cast<std::size_t>(owner_->buffer.load());
        for (int block = 0; block < blocksPerWake; ++block) {
            ErrnoError error;
            const long count = receiveStream(blocks_.buffer(), size, error, socket);
            if (error.failed()) {
                // Bytes read before the failure are posted first, so the error does not overtake
                // them.
                blocks_.post(sender);
                onError(error, sender);
            }
            // On a stream a count of 0 means the peer has closed its side; bytes gathered earlier
            // in this wake are still posted below.
            if (count == 0) {
                endConnection(socket);
            }
            if (count <= 0) {
                break;
            }
            blocks_.add(owner_->listout, {&owner_->ob, &owner_->binding});
            // A block that does not fill the buffer suggests that nothing more is waiting, which
            // saves a further read.
            if (static_cast<std::size_t>(count) < size) {
                break;
            }
        }
        blocks_.post(sender);
    }

    // A server that takes nothing for as long as a tcpSender job waits is
    // given up.
    bool writesConnections() const override { return true; }
    std::chrono::milliseconds stallLimit() const override { return sendStallLimit; }

    // Reports a send that had to wait for the socket. One that went out at once gets its 0 from
    // sendOnConnection instead.
    void onWritten(const OutletSender& sender) override { postInt(sender, owner_->intout, 0); }

    void onError(const ErrnoError& error, const OutletSender& sender) override {
        reportRunError(owner_, error, sender);
    }

    void onStop(const OutletSender& sender) override {
        if (count_ != 0) {
            postAnything(sender, owner_->intout, networkSymbols().disconnected, count_, atoms_);
        }
    }

private:
    TcpClientObject* owner_ = nullptr;
    t_atom atoms_[3] = {};
    // Atoms in use in atoms_; 0 means there is no connection for onStop to announce as ended.
    long count_ = 0;
    ReceivedBlocks blocks_;
};

t_class* tcpClientClass = nullptr;

void* tcpClient_new(t_symbol* host, t_atom_long port, t_atom_long buffer) {
    auto* x = newObject<TcpClientObject>(tcpClientClass, host, port, buffer);
    if (!x) {
        return nullptr;
    }
    // Max adds outlets from right to left, so the one created first is the rightmost. Swapping
    // these two lines would swap the outlets in every patch.
    x->intout = intout(x);
    x->listout = listout(x);
    return x;
}

void tcpClient_free(TcpClientObject* x) {
    freeObject(x, [x] {
        // The sender streams are let go while the server still exists, because tcpClient_notify
        // dereferences it.
        x->binding.dereferenceSenders(&x->ob);
        releaseServer(x);
    });
}

// An existing connection is stopped before the new one starts, so connecting twice replaces the
// first. The fields are copied here, on the calling thread, so later host or port messages cannot
// disturb a connection that is still opening.
void tcpClient_connect(TcpClientObject* x) {
    restartRun<Callbacks>(x, [x](Parameters& p) {
        p.host = x->host;
        p.dst_port = x->dst_port;
        p.src_port = x->src_port;
        // The setters keep the settings within what the system takes.
        p.keepalive = x->keepalive != 0;
        p.keepaliveTime = static_cast<int>(x->keepalive_time);
        p.keepaliveInterval = static_cast<int>(x->keepalive_interval);
        p.keepaliveProbes = static_cast<int>(x->keepalive_probes);
    });
}

void tcpClient_disconnect(TcpClientObject* x) { x->server->stopServer(); }

void tcpClient_int(TcpClientObject* x, t_atom_long value) {
    t_atom a;
    atom_setlong(&a, value);
    sendOnConnection(x, 1, &a);
}

void tcpClient_list(TcpClientObject* x, t_symbol*, long argc, t_atom* argv) {
    sendOnConnection(x, argc, argv);
}

void tcpClient_host(TcpClientObject* x, t_symbol* host) { x->host = host; }
void tcpClient_port(TcpClientObject* x, t_atom_long port) { x->dst_port = clampPort(port); }
void tcpClient_src_port(TcpClientObject* x, t_atom_long port) { x->src_port = clampPort(port); }
// Unlike host and port, this reaches an open connection, at its next wake. A size of 0 becomes 1
// here, not the default.
void tcpClient_buffer(TcpClientObject* x, t_atom_long size) { x->buffer = clampBuffer(size, maxListAtoms); }

t_max_err tcpClient_notify(TcpClientObject* x, t_symbol*, t_symbol* message, void*, void* data) {
    forwardClearedStream(*x->server, message, data);
    return MAX_ERR_NONE;
}

void tcpClient_assist(TcpClientObject*, void*, long m, long a, char* s) {
    const char* text = "";
    if (m == ASSIST_INLET) {
        text = "Data to send, Set Port and Manage Registered Streams";
    } else {
        text = a == 0 ? "(list) Received Bytes" : "(int) Error Code (0 on success)";
    }
    std::snprintf(s, KOVRA_ASSIST_MAX, "%s", text);
}

}  // namespace kovra::tcpClient

using namespace kovra;
using namespace kovra::tcpClient;

// Registers the class and its messages. The pairs address/host and port/dst_port share a handler.
// A src_port message without an argument arrives as 0, which also removes the source port from the
// connection messages. tcpClientClass has to be set here, since tcpClient_new creates its objects
// from it.
KOVRA_EXT_MAIN {
    common_symbols_init();
    t_class* c = class_new("kovra.tcpClient", asMethod(&tcpClient_new), asMethod(&tcpClient_free),
                           sizeof(TcpClientObject), nullptr, A_DEFSYM, A_DEFLONG, A_DEFLONG, 0);

    class_addmethod(c, asMethod(&tcpClient_connect), "connect", 0);
    class_addmethod(c, asMethod(&tcpClient_disconnect), "disconnect", 0);
    class_addmethod(c, asMethod(&tcpClient_int), "int", A_LONG, 0);
    class_addmethod(c, asMethod(&tcpClient_list), "list", A_GIMME, 0);
    class_addmethod(c, asMethod(&tcpClient_host), "address", A_SYM, 0);
    class_addmethod(c, asMethod(&tcpClient_host), "host", A_SYM, 0);
    class_addmethod(c, asMethod(&tcpClient_port), "port", A_LONG, 0);
    class_addmethod(c, asMethod(&tcpClient_port), "dst_port", A_LONG, 0);
    class_addmethod(c, asMethod(&tcpClient_src_port), "src_port", A_DEFLONG, 0);
    class_addmethod(c, asMethod(&tcpClient_buffer), "buffer", A_LONG, 0);
    addSenderStreamMethods<TcpClientObject>(c, "register_sender", "unregister_sender",
                                            "bind_sender");
    addListenerStreamMethods<TcpClientObject>(c, "register_listener", "unregister_listener",
                                              "bind_listener");
    class_addmethod(c, asMethod(&tcpClient_notify), "notify", A_CANT, 0);
    class_addmethod(c, asMethod(&tcpClient_assist), "assist", A_CANT, 0);
    class_addmethod(c, asMethod(&stdinletinfo), "inletinfo", A_CANT, 0);

    addVerboseAttribute<TcpClientObject>(c);

    addKeepAliveAttributes<TcpClientObject>(c);

    class_register(CLASS_BOX, c);
    tcpClientClass = c;
    postCredits("kovra.tcpClient", "Bidirectional TCP Client", 2012, nullptr);
}
