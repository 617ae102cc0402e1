// kovra.tcpReceiver: listens on one TCP port, accepts any number of
// connections and turns every block of bytes that arrives into output: the
// sender's address and port on the right outlet, the bytes on the left, and
// the same bytes into every listener stream. It never sends.
#include "credits.h"
#include "host.h"
#include "object_record.h"
#include "outlet_queue.h"
#include "server.h"
#include "shared_attributes.h"
#include "socket.h"
#include "stream_binding.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>

#ifndef KOVRA_COMMISSIONER
#define KOVRA_COMMISSIONER nullptr
#endif

namespace kovra::tcpReceiver {

struct TcpReceiverObject;

struct Parameters {
    TcpReceiverObject* owner = nullptr;
    long port = 0;
};

constexpr long defaultBuffer = 2048;

long clampPort(t_atom_long value) {
    return static_cast<long>(std::clamp<t_atom_long>(value, 0, 65535));
}
long clampBuffer(t_atom_long value) {
    return static_cast<long>(std::clamp<t_atom_long>(value, 1, maxListAtoms));
}

struct TcpReceiverObject {
    t_object ob;
    char verbose = 1;
    char ipv6 = 0;
    void* listout = nullptr;
    void* intout = nullptr;
    long port = 0;
    // Read by the runs' poll threads.
    std::atomic<int> maxconnect{10};
    std::atomic<long> buffer;
    StreamBinding binding;
    std::unique_ptr<OutletQueue> queue;
    std::unique_ptr<Server> server;

    explicit TcpReceiverObject(t_atom_long bufferArgument)
        : buffer(bufferArgument < 0    ? 1
                 : bufferArgument == 0 ? defaultBuffer
                                       : clampBuffer(bufferArgument)),
          queue(std::make_unique<OutletQueue>()),
          server(std::make_unique<Server>(*queue, false)) {}
};

class Callbacks : public virtual ServerCallbacks<Parameters> {
public:
    void onStart(Parameters& p, SocketSet& listening, SocketSet&, const OutletSender& sender) override {
        owner_ = p.owner;
        ErrnoError error;
        const int family = loadShared(owner_->ipv6) ? AF_INET6 : AF_INET;
        Socket s = openServerSocket(error, true, p.port, nullptr, owner_->maxconnect.load(), family);
        if (s < 0) {
            error.clear();
            s = openServerSocket(error, true, p.port, nullptr, owner_->maxconnect.load(), AF_UNSPEC);
        }
        if (s < 0) {
            onError(error, sender);
            return;
        }
        listening.insert(s);
    }

    void onAccept(Socket&, const SocketAddress&, const OutletSender&) override {}

    void onReceive(Socket& socket, const Endpoint* endpoint, const OutletSender& sender) override {
        ErrnoError error;
        const long count =
            receiveStream(bytes_, static_cast<std::size_t>(owner_->buffer.load()), error, socket);
        if (error.failed()) {
            onError(error, sender);
        }
        if (count <= 0 || !endpoint) {
            return;
        }
        t_atom from[3];
        atom_setlong(&from[0], 0);
        atom_setsym(&from[1], endpoint->host);
        atom_setlong(&from[2], endpoint->port);
        postList(sender, owner_->intout, 3, from);
        postList(sender, owner_->listout, bytes_);
        postDelivery(sender, &owner_->ob, owner_->binding, bytes_);
    }

    void onError(const ErrnoError& error, const OutletSender& sender) override {
        reportError(error, loadShared(owner_->verbose) != 0, &owner_->ob, owner_->intout, &sender);
    }

private:
    TcpReceiverObject* owner_ = nullptr;
    ByteVector bytes_;
};

t_class* tcpReceiverClass = nullptr;

void restartReceiver(TcpReceiverObject* x) {
    x->server->stopServer();
    ErrnoError error;
    try {
        auto p = std::make_unique<Parameters>();
        p->owner = x;
        p->port = x->port;
        x->server->startServer<Callbacks>(std::move(p), error);
    } catch (const std::bad_alloc&) {
        error.setMessage("Out of memory.", -1);
    }
    reportError(error, x->verbose != 0, &x->ob, x->intout, &x->server->sender());
}

void tcpReceiver_port(TcpReceiverObject* x, t_atom_long value) {
    x->port = clampPort(value);
    restartReceiver(x);
}

void tcpReceiver_maxconnect(TcpReceiverObject* x, t_atom_long value) {
    x->maxconnect = static_cast<int>(std::clamp<t_atom_long>(value, 1, 1 << 16));
}

void tcpReceiver_buffer(TcpReceiverObject* x, t_atom_long size) { x->buffer = clampBuffer(size); }

void tcpReceiver_register(TcpReceiverObject* x, t_symbol* s) { x->binding.registerListener(s); }
void tcpReceiver_unregister(TcpReceiverObject* x, t_symbol* s) { x->binding.unregisterListener(s); }
void tcpReceiver_bind(TcpReceiverObject* x, t_symbol* s) { x->binding.bindListener(s); }

t_max_err tcpReceiver_setIpv6(TcpReceiverObject* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv && atom_gettype(argv) == A_LONG) {
        storeShared(x->ipv6, static_cast<char>(atom_getcharfix(argv)));
        restartReceiver(x);
    }
    return MAX_ERR_NONE;
}

void tcpReceiver_assist(TcpReceiverObject*, void*, long m, long a, char* s) {
    const char* text = "";
    if (m == ASSIST_INLET) {
        text = "Set Port and Manage Registered Streams";
    } else {
        text = a == 0 ? "(list) Received Bytes" : "(list/int) Sender IP and Port or Error Code";
    }
    std::snprintf(s, KOVRA_ASSIST_MAX, "%s", text);
}

void* tcpReceiver_new(t_atom_long port, t_atom_long buffer, t_symbol* stream) {
    auto* x = newObject<TcpReceiverObject>(tcpReceiverClass, buffer);
    if (!x) {
        return nullptr;
    }
    x->intout = listout(x);
    x->listout = listout(x);
    x->binding.bindListener(stream);
    x->port = clampPort(port);
    restartReceiver(x);
    return x;
}

void tcpReceiver_free(TcpReceiverObject* x) {
    freeObject(x, [x] {
        x->server->stopServer();
        x->server.reset();
        x->queue.reset();
    });
}

}  // namespace kovra::tcpReceiver

using namespace kovra;
using namespace kovra::tcpReceiver;

KOVRA_EXT_MAIN {
    common_symbols_init();
    t_class* c = class_new("kovra.tcpReceiver", asMethod(&tcpReceiver_new),
                           asMethod(&tcpReceiver_free), sizeof(TcpReceiverObject), nullptr,
                           A_DEFLONG, A_DEFLONG, A_DEFSYM, 0);

    class_addmethod(c, asMethod(&tcpReceiver_port), "port", A_LONG, 0);
    class_addmethod(c, asMethod(&tcpReceiver_maxconnect), "maxconnect", A_LONG, 0);
    class_addmethod(c, asMethod(&tcpReceiver_buffer), "buffer", A_LONG, 0);
    class_addmethod(c, asMethod(&tcpReceiver_register), "register", A_SYM, 0);
    class_addmethod(c, asMethod(&tcpReceiver_unregister), "unregister", A_SYM, 0);
    class_addmethod(c, asMethod(&tcpReceiver_bind), "bind", A_DEFSYM, 0);
    class_addmethod(c, asMethod(&tcpReceiver_assist), "assist", A_CANT, 0);
    class_addmethod(c, asMethod(&stdinletinfo), "inletinfo", A_CANT, 0);

    const auto setVerbose = &setSharedChar<TcpReceiverObject, &TcpReceiverObject::verbose>;
    CLASS_ATTR_CHAR(c, "verbose", 0, TcpReceiverObject, verbose);
    CLASS_ATTR_ACCESSORS(c, "verbose", nullptr, setVerbose);
    CLASS_ATTR_STYLE_LABEL(c, "verbose", 0, "onoff", "Post Error Messages to Max Window");

    CLASS_ATTR_CHAR(c, "ipv6", 0, TcpReceiverObject, ipv6);
    CLASS_ATTR_ACCESSORS(c, "ipv6", nullptr, &tcpReceiver_setIpv6);
    CLASS_ATTR_STYLE_LABEL(c, "ipv6", 0, "onoff", "Listen on IPv6");

    class_register(CLASS_BOX, c);
    tcpReceiverClass = c;
    postCredits("kovra.tcpReceiver", "TCP Receiver object", 2010, KOVRA_COMMISSIONER);
}
