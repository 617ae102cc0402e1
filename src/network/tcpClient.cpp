// kovra.tcpClient: a bidirectional TCP client. `connect` opens one connection;
// ints, lists and cleared sender streams are sent on it; every block read
// leaves the left outlet and goes into the listener streams; connection
// events and send results leave the right outlet.
#include "credits.h"
#include "host.h"
#include "network_symbols.h"
#include "outlet_queue.h"
#include "server.h"
#include "shared_attributes.h"
#include "socket.h"
#include "stream_binding.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>

namespace kovra::tcpClient {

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

constexpr long defaultBuffer = 2048;
// One read always fits one host list.
constexpr long maxBuffer = maxListAtoms;

long clampPort(t_atom_long value) { return static_cast<long>(std::clamp<t_atom_long>(value, 0, 65535)); }
long clampBuffer(t_atom_long value) { return static_cast<long>(std::clamp<t_atom_long>(value, 1, maxBuffer)); }

struct TcpClientObject {
    t_object ob;
    char verbose;
    char keepalive;
    t_atom_long keepalive_time;
    t_atom_long keepalive_interval;
    t_atom_long keepalive_probes;
    void* listout;
    void* intout;
    long src_port;
    long dst_port;
    t_symbol* host;
    // Read by the run's threads.
    std::atomic<long> buffer;
    std::atomic<bool> verboseShared;
    StreamBinding binding;
    std::unique_ptr<OutletQueue> queue;
    std::unique_ptr<Server> server;

    TcpClientObject(t_symbol* hostArgument, t_atom_long port, t_atom_long bufferArgument)
        : verbose(1),
          keepalive(1),
          keepalive_time(60),
          keepalive_interval(10),
          keepalive_probes(3),
          listout(nullptr),
          intout(nullptr),
          src_port(0),
          dst_port(clampPort(port)),
          host(hostArgument ? hostArgument : emptySymbol()),
          buffer(bufferArgument < 0 ? 1 : bufferArgument == 0 ? defaultBuffer : clampBuffer(bufferArgument)),
          verboseShared(true),
          queue(std::make_unique<OutletQueue>()),
          server(std::make_unique<Server>(*queue, true)) {}

    void report(const ErrnoError& error) {
        reportError(error, verboseShared.load(), &ob, intout, nullptr);
    }
};

class Callbacks : public virtual ServerCallbacks<Parameters> {
public:
    void onStart(Parameters& p, SocketSet&, SocketSet& clients, const OutletSender& sender) override {
        owner_ = p.owner;
        atom_setsym(&atoms_[0], p.host);
        atom_setlong(&atoms_[1], p.dst_port);
        atom_setlong(&atoms_[2], p.src_port);
        count_ = p.src_port != 0 ? 3 : 2;

        ErrnoError error;
        Socket s = noSocket;
        if (p.host == emptySymbol()) {
            error.setMessage("No host to connect to.", -1);
        } else if (!withoutParent([&] {
                       s = openClientSocket(error, true, p.host->s_name, p.dst_port, p.src_port,
                                            nullptr, 10, AF_UNSPEC, &runWait());
                   })) {
            closeSocket(s);
            return;
        }
        if (s < 0 || !running()) {
            closeSocket(s);
            count_ = 0;
            if (running()) {
                onError(error, sender);
            }
            return;
        }
        setKeepAlive(s, p.keepalive, p.keepaliveTime, p.keepaliveInterval, p.keepaliveProbes);
        clients.insert(s);
        postAnything(sender, owner_->intout, networkSymbols().connected, count_, atoms_);
    }

    void onReceive(Socket& socket, const Endpoint*, const OutletSender& sender) override {
        ErrnoError error;
        const long count = receiveStream(bytes_, static_cast<std::size_t>(owner_->buffer.load()),
                                         error, socket);
        if (error.failed()) {
            onError(error, sender);
        }
        if (count == 0) {
            endConnection(socket);
        }
        if (count <= 0) {
            return;
        }
        postList(sender, owner_->listout, bytes_);
        postDelivery(sender, &owner_->ob, owner_->binding, bytes_);
    }

    void onSend(SendItem& item, ByteVector& bytes, const std::atomic<bool>&,
                const OutletSender& sender) override {
        ErrnoError error;
        int rc = -1;
        if (!withoutParent([&] {
                rc = sendWithin(error, runWait(), item.socket, bytes.data(), bytes.size(), nullptr);
            })) {
            return;
        }
        if (rc == 0) {
            postInt(sender, owner_->intout, 0);
            return;
        }
        // The poll thread sees the hang-up, closes the socket and ends the run.
        shutdownSocket(item.socket);
        if (running()) {
            onError(error, sender);
        }
    }

    void onError(const ErrnoError& error, const OutletSender& sender) override {
        reportError(error, owner_->verboseShared.load(), &owner_->ob, owner_->intout, &sender);
    }

    void onStop(const OutletSender& sender) override {
        if (count_ != 0) {
            postAnything(sender, owner_->intout, networkSymbols().disconnected, count_, atoms_);
        }
    }

private:
    TcpClientObject* owner_ = nullptr;
    t_atom atoms_[3] = {};
    long count_ = 0;
    ByteVector bytes_;
};

t_class* tcpClientClass = nullptr;

void* tcpClient_new(t_symbol* host, t_atom_long port, t_atom_long buffer) {
    auto* x = static_cast<TcpClientObject*>(object_alloc(tcpClientClass));
    if (!x) {
        return nullptr;
    }
    const t_object header = x->ob;
    try {
        new (x) TcpClientObject(host, port, buffer);
    } catch (const std::bad_alloc&) {
        x->ob = header;
        object_free(x);
        return nullptr;
    }
    x->ob = header;
    x->intout = intout(x);
    x->listout = listout(x);
    return x;
}

void tcpClient_free(TcpClientObject* x) {
    x->binding.dereferenceSenders(&x->ob);
    x->server->stopServer();
    x->server.reset();
    dropPendingReports(&x->ob);
    x->queue.reset();
    x->~TcpClientObject();
}

void tcpClient_connect(TcpClientObject* x) {
    x->server->stopServer();
    try {
        auto p = std::make_unique<Parameters>();
        p->owner = x;
        p->host = x->host;
        p->dst_port = x->dst_port;
        p->src_port = x->src_port;
        p->keepalive = x->keepalive != 0;
        p->keepaliveTime = static_cast<int>(x->keepalive_time);
        p->keepaliveInterval = static_cast<int>(x->keepalive_interval);
        p->keepaliveProbes = static_cast<int>(x->keepalive_probes);
        ErrnoError error;
        x->server->startServer<Callbacks>(std::move(p), error);
        x->report(error);
    } catch (const std::bad_alloc&) {
        ErrnoError error;
        error.setMessage("Out of memory.", -1);
        x->report(error);
    }
}

void tcpClient_disconnect(TcpClientObject* x) { x->server->stopServer(); }

void sendBytes(TcpClientObject* x, long count, const t_atom* atoms) {
    ErrnoError error;
    try {
        x->server->send(error, count, atoms);
    } catch (const std::bad_alloc&) {
        error.setMessage("Out of memory.", -1);
    }
    x->report(error);
}

void tcpClient_int(TcpClientObject* x, t_atom_long value) {
    t_atom a;
    atom_setlong(&a, value);
    sendBytes(x, 1, &a);
}

void tcpClient_list(TcpClientObject* x, t_symbol*, long argc, t_atom* argv) {
    sendBytes(x, argc, argv);
}

void tcpClient_host(TcpClientObject* x, t_symbol* host) { x->host = host; }
void tcpClient_port(TcpClientObject* x, t_atom_long port) { x->dst_port = clampPort(port); }
void tcpClient_src_port(TcpClientObject* x, t_atom_long port) { x->src_port = clampPort(port); }
void tcpClient_buffer(TcpClientObject* x, t_atom_long size) { x->buffer = clampBuffer(size); }

void tcpClient_register_sender(TcpClientObject* x, t_symbol* s) { x->binding.registerSender(&x->ob, s); }
void tcpClient_unregister_sender(TcpClientObject* x, t_symbol* s) { x->binding.unregisterSender(&x->ob, s); }
void tcpClient_bind_sender(TcpClientObject* x, t_symbol* s) { x->binding.bindSender(&x->ob, s); }
void tcpClient_register_listener(TcpClientObject* x, t_symbol* s) { x->binding.registerListener(s); }
void tcpClient_unregister_listener(TcpClientObject* x, t_symbol* s) { x->binding.unregisterListener(s); }
void tcpClient_bind_listener(TcpClientObject* x, t_symbol* s) { x->binding.bindListener(s); }

t_max_err tcpClient_notify(TcpClientObject* x, t_symbol*, t_symbol* message, void*, void* data) {
    forwardClearedStream(*x->server, message, data);
    return MAX_ERR_NONE;
}

t_max_err tcpClient_setVerbose(TcpClientObject* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv) {
        x->verbose = flagChar(atom_getlong(argv));
        x->verboseShared = x->verbose != 0;
    }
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
    class_addmethod(c, asMethod(&tcpClient_register_sender), "register_sender", A_SYM, 0);
    class_addmethod(c, asMethod(&tcpClient_unregister_sender), "unregister_sender", A_SYM, 0);
    class_addmethod(c, asMethod(&tcpClient_bind_sender), "bind_sender", A_DEFSYM, 0);
    class_addmethod(c, asMethod(&tcpClient_register_listener), "register_listener", A_SYM, 0);
    class_addmethod(c, asMethod(&tcpClient_unregister_listener), "unregister_listener", A_SYM, 0);
    class_addmethod(c, asMethod(&tcpClient_bind_listener), "bind_listener", A_DEFSYM, 0);
    class_addmethod(c, asMethod(&tcpClient_notify), "notify", A_CANT, 0);
    class_addmethod(c, asMethod(&tcpClient_assist), "assist", A_CANT, 0);
    class_addmethod(c, asMethod(&stdinletinfo), "inletinfo", A_CANT, 0);

    CLASS_ATTR_CHAR(c, "verbose", 0, TcpClientObject, verbose);
    CLASS_ATTR_ACCESSORS(c, "verbose", nullptr, asMethod(&tcpClient_setVerbose));
    CLASS_ATTR_STYLE_LABEL(c, "verbose", 0, "onoff", "Post Error Messages to Max Window");

    CLASS_ATTR_CHAR(c, "keepalive", 0, TcpClientObject, keepalive);
    CLASS_ATTR_DEFAULT_SAVE(c, "keepalive", 0, "1");
    CLASS_ATTR_STYLE_LABEL(c, "keepalive", 0, "onoff", "Enable TCP keepalive");

    CLASS_ATTR_LONG(c, "keepalive_time", 0, TcpClientObject, keepalive_time);
    CLASS_ATTR_DEFAULT_SAVE(c, "keepalive_time", 0, "60");
    CLASS_ATTR_LABEL(c, "keepalive_time", 0, "Maximum idle time (seconds)");

    CLASS_ATTR_LONG(c, "keepalive_interval", 0, TcpClientObject, keepalive_interval);
    CLASS_ATTR_DEFAULT_SAVE(c, "keepalive_interval", 0, "10");
    CLASS_ATTR_LABEL(c, "keepalive_interval", 0, "Retry interval after maximum idle time (seconds)");

    CLASS_ATTR_LONG(c, "keepalive_probes", 0, TcpClientObject, keepalive_probes);
    CLASS_ATTR_DEFAULT_SAVE(c, "keepalive_probes", 0, "3");
    CLASS_ATTR_LABEL(c, "keepalive_probes", 0, "Number of retries before closing connection");

    class_register(CLASS_BOX, c);
    tcpClientClass = c;
    postCredits("kovra.tcpClient", "Bidirectional TCP Client", 2012, nullptr);
}
