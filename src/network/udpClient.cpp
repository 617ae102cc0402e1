// kovra.udpClient: one datagram socket bound to a fixed source port, which
// both receives every datagram that reaches that port and sends the object's
// datagrams to a destination host and port, so that replies come back to it.
#include "credits.h"
#include "host.h"
#include "multicast.h"
#include "network_symbols.h"
#include "object_record.h"
#include "outlet_queue.h"
#include "server.h"
#include "shared_attributes.h"
#include "socket.h"
#include "stream_binding.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace kovra::udpClient {

struct UdpClientObject;

struct Parameters {
    UdpClientObject* owner = nullptr;
    long src_port = 0;
    bool ipv6 = false;
    std::string group;
};

constexpr long defaultBuffer = 2048;
// No datagram is larger.
constexpr long maxBuffer = 65535;

long clampPort(t_atom_long value) {
    return static_cast<long>(std::clamp<t_atom_long>(value, 0, 65535));
}
long clampBuffer(t_atom_long value) {
    return static_cast<long>(std::clamp<t_atom_long>(value, 1, maxBuffer));
}

struct UdpClientObject {
    t_object ob;
    char verbose = 1;
    char ipv6 = 0;
    char loopback = 1;
    t_atom_long ttl = 1;
    t_symbol* group = nullptr;
    void* listout = nullptr;
    void* intout = nullptr;
    // Read by the sender thread under the binding's mutex.
    t_symbol* host = nullptr;
    long src_port = 0;
    long dst_port = 0;
    std::atomic<long> buffer;
    std::unique_ptr<OutletQueue> queue;
    std::unique_ptr<Server> server;
    // Its mutex also guards host and dst_port.
    StreamBinding binding;

    explicit UdpClientObject(t_atom_long bufferArgument)
        : buffer(bufferArgument == 0 ? defaultBuffer : clampBuffer(bufferArgument)),
          queue(std::make_unique<OutletQueue>()),
          server(std::make_unique<Server>(*queue, false)) {}

    void report(const ErrnoError& error) {
        reportError(error, verbose != 0, &ob, intout, &server->sender());
    }
};

// Where and how the next datagram goes, read when it is sent.
struct Destination {
    t_symbol* host;
    long port;
    bool ipv6;
    int loopback;
    int ttl;
};

struct AddrInfoList {
    addrinfo* head = nullptr;
    ~AddrInfoList() {
        if (head) {
            freeaddrinfo(head);
        }
    }
};

// Resolves the destination anew and offers the datagram to each of its
// addresses until one takes it. Never closes the socket: the run receives on it.
int sendDatagram(ErrnoError& error, const SocketWait& wait, Socket s, const Destination& d,
                 const ByteVector& bytes) {
    error.clear();
    const bool broadcast = std::strcmp(d.host->s_name, "255.255.255.255") == 0;
    if (broadcast) {
        const int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            error.setMessage("Could not setup UDP broadcast.", -1);
            return -1;
        }
    }
    char service[64];
    std::snprintf(service, sizeof service, "%ld", d.port);
    addrinfo hints{};
    hints.ai_family = d.ipv6 && !broadcast ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    AddrInfoList results;
    if (const int rc = getaddrinfo(d.host->s_name, service, &hints, &results.head); rc != 0) {
        char text[ErrnoError::textSize];
        std::snprintf(text, sizeof text, "getaddrinfo(): %s", gai_strerror(rc));
        error.setMessage(text, rc);
        return -1;
    }
    for (const addrinfo* a = results.head; a; a = a->ai_next) {
        setMulticastOptions(s, a->ai_addr, d.loopback, d.ttl);
        if (sendWithin(error, wait, s, bytes.data(), bytes.size(), a->ai_addr) == 0) {
            return 0;
        }
    }
    return -1;
}

class Callbacks : public virtual ServerCallbacks<Parameters> {
public:
    void onStart(Parameters& p, SocketSet&, SocketSet& clients, const OutletSender& sender) override {
        owner_ = p.owner;
        ErrnoError error;
        SocketAddress bound{};
        Socket s = openServerSocket(error, false, p.src_port, &bound, 0, p.ipv6 ? AF_INET6 : AF_INET);
        if (s < 0) {
            error.clear();
            s = openServerSocket(error, false, p.src_port, &bound, 0, AF_UNSPEC);
        }
        if (s < 0) {
            onError(error, sender);
            return;
        }
        // Group names may need a name lookup: not with the object's token held.
        if (!withoutParent([&] { joinGroups(s, bound.ss_family, p.group.c_str()); })) {
            closeSocket(s);
            return;
        }
        clients.insert(s);
    }

    void onReceive(Socket& socket, const Endpoint*, const OutletSender& sender) override {
        ErrnoError error;
        SocketAddress from{};
        const long count = receiveDatagram(bytes_, static_cast<std::size_t>(owner_->buffer.load()),
                                           error, socket, &from);
        if (error.failed()) {
            onError(error, sender);
        }
        if (count < 1) {
            return;
        }
        t_atom atoms[3];
        atom_setlong(&atoms[0], 0);
        atom_setsym(&atoms[1], hostFromSockaddr(asSockaddr(from)));
        atom_setlong(&atoms[2], ntohs(portOfSockaddr(asSockaddr(from))));
        postList(sender, owner_->intout, 3, atoms);
        postList(sender, owner_->listout, bytes_);
        postDelivery(sender, &owner_->ob, owner_->binding, bytes_);
    }

    void onSend(SendItem& item, ByteVector& bytes, const std::atomic<bool>&,
                const OutletSender& sender) override {
        Destination d;
        systhread_mutex_lock(owner_->binding.mutex());
        d.host = owner_->host;
        d.port = owner_->dst_port;
        systhread_mutex_unlock(owner_->binding.mutex());
        d.ipv6 = loadShared(owner_->ipv6) != 0;
        d.loopback = loadShared(owner_->loopback);
        d.ttl = static_cast<int>(loadShared(owner_->ttl));
        ErrnoError error;
        int rc = -1;
        // A name lookup can take long: it runs with the object's token released.
        if (!withoutParent([&] { rc = sendDatagram(error, runWait(), item.socket, d, bytes); })) {
            return;
        }
        if (rc == 0) {
            postInt(sender, owner_->intout, 0);
        } else if (running()) {
            onError(error, sender);
        }
    }

    void onError(const ErrnoError& error, const OutletSender& sender) override {
        reportError(error, loadShared(owner_->verbose) != 0, &owner_->ob, owner_->intout, &sender);
    }

private:
    UdpClientObject* owner_ = nullptr;
    ByteVector bytes_;
};

t_class* udpClientClass = nullptr;

void restartServer(UdpClientObject* x) {
    x->server->stopServer();
    ErrnoError error;
    try {
        auto p = std::make_unique<Parameters>();
        p->owner = x;
        p->src_port = x->src_port;
        p->ipv6 = x->ipv6 != 0;
        p->group = x->group ? x->group->s_name : "";
        x->server->startServer<Callbacks>(std::move(p), error);
    } catch (const std::bad_alloc&) {
        error.setMessage("Out of memory.", -1);
    }
    x->report(error);
}

void sendBytes(UdpClientObject* x, long count, const t_atom* atoms) {
    ErrnoError error;
    try {
        x->server->send(error, count, atoms);
    } catch (const std::bad_alloc&) {
        error.setMessage("Out of memory.", -1);
    }
    x->report(error);
}

void udpClient_int(UdpClientObject* x, t_atom_long value) {
    t_atom a;
    atom_setlong(&a, value);
    sendBytes(x, 1, &a);
}

void udpClient_list(UdpClientObject* x, t_symbol*, long argc, t_atom* argv) { sendBytes(x, argc, argv); }

void udpClient_host(UdpClientObject* x, t_symbol* host) {
    systhread_mutex_lock(x->binding.mutex());
    x->host = host;
    systhread_mutex_unlock(x->binding.mutex());
}

void udpClient_port(UdpClientObject* x, t_atom_long port) {
    systhread_mutex_lock(x->binding.mutex());
    x->dst_port = clampPort(port);
    systhread_mutex_unlock(x->binding.mutex());
}

void udpClient_src_port(UdpClientObject* x, t_atom_long port) {
    x->src_port = clampPort(port);
    restartServer(x);
}

void udpClient_buffer(UdpClientObject* x, t_atom_long size) { x->buffer = clampBuffer(size); }

void udpClient_register_sender(UdpClientObject* x, t_symbol* s) { x->binding.registerSender(&x->ob, s); }
void udpClient_unregister_sender(UdpClientObject* x, t_symbol* s) { x->binding.unregisterSender(&x->ob, s); }
void udpClient_bind_sender(UdpClientObject* x, t_symbol* s) { x->binding.bindSender(&x->ob, s); }
void udpClient_register_listener(UdpClientObject* x, t_symbol* s) { x->binding.registerListener(s); }
void udpClient_unregister_listener(UdpClientObject* x, t_symbol* s) { x->binding.unregisterListener(s); }
void udpClient_bind_listener(UdpClientObject* x, t_symbol* s) { x->binding.bindListener(s); }

t_max_err udpClient_notify(UdpClientObject* x, t_symbol*, t_symbol* message, void*, void* data) {
    forwardClearedStream(*x->server, message, data);
    return MAX_ERR_NONE;
}

t_max_err udpClient_setIpv6(UdpClientObject* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv && atom_gettype(argv) == A_LONG) {
        storeShared(x->ipv6, static_cast<char>(atom_getcharfix(argv)));
        restartServer(x);
    }
    return MAX_ERR_NONE;
}

t_max_err udpClient_setTtl(UdpClientObject* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv && atom_gettype(argv) == A_LONG) {
        storeShared(x->ttl, std::clamp<t_atom_long>(atom_getlong(argv), 0, 255));
    }
    return MAX_ERR_NONE;
}

t_max_err udpClient_setGroup(UdpClientObject* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv && atom_gettype(argv) == A_SYM) {
        x->group = atom_getsym(argv);
        restartServer(x);
    }
    return MAX_ERR_NONE;
}

void udpClient_assist(UdpClientObject*, void*, long m, long a, char* s) {
    const char* text = "";
    if (m == ASSIST_INLET) {
        text = "Data to send, Set Port and Manage Registered Streams";
    } else {
        text = a == 0 ? "(list) Received Bytes" : "(list/int) Sender IP and Port or Error Code";
    }
    std::snprintf(s, KOVRA_ASSIST_MAX, "%s", text);
}

void* udpClient_new(t_symbol* host, t_atom_long port, t_atom_long buffer) {
    auto* x = newObject<UdpClientObject>(udpClientClass, buffer);
    if (!x) {
        return nullptr;
    }
    x->intout = intout(x);
    x->listout = listout(x);
    x->host = host && host->s_name[0] != '\0' ? host : gensym("localhost");
    x->dst_port = clampPort(port);
    x->group = gensym("");
    restartServer(x);
    return x;
}

void udpClient_free(UdpClientObject* x) {
    freeObject(x, [x] {
        x->binding.dereferenceSenders(&x->ob);
        x->server->stopServer();
        x->server.reset();
        x->queue.reset();
    });
}

}  // namespace kovra::udpClient

using namespace kovra;
using namespace kovra::udpClient;

KOVRA_EXT_MAIN {
    common_symbols_init();
    t_class* c = class_new("kovra.udpClient", asMethod(&udpClient_new), asMethod(&udpClient_free),
                           sizeof(UdpClientObject), nullptr, A_DEFSYM, A_DEFLONG, A_DEFLONG, 0);

    class_addmethod(c, asMethod(&udpClient_int), "int", A_LONG, 0);
    class_addmethod(c, asMethod(&udpClient_list), "list", A_GIMME, 0);
    class_addmethod(c, asMethod(&udpClient_host), "address", A_SYM, 0);
    class_addmethod(c, asMethod(&udpClient_host), "host", A_SYM, 0);
    class_addmethod(c, asMethod(&udpClient_port), "port", A_LONG, 0);
    class_addmethod(c, asMethod(&udpClient_port), "dst_port", A_LONG, 0);
    class_addmethod(c, asMethod(&udpClient_src_port), "src_port", A_DEFLONG, 0);
    class_addmethod(c, asMethod(&udpClient_buffer), "buffer", A_LONG, 0);
    class_addmethod(c, asMethod(&udpClient_register_sender), "register_sender", A_SYM, 0);
    class_addmethod(c, asMethod(&udpClient_unregister_sender), "unregister_sender", A_SYM, 0);
    class_addmethod(c, asMethod(&udpClient_bind_sender), "bind_sender", A_DEFSYM, 0);
    class_addmethod(c, asMethod(&udpClient_register_listener), "register_listener", A_SYM, 0);
    class_addmethod(c, asMethod(&udpClient_unregister_listener), "unregister_listener", A_SYM, 0);
    class_addmethod(c, asMethod(&udpClient_bind_listener), "bind_listener", A_DEFSYM, 0);
    class_addmethod(c, asMethod(&udpClient_notify), "notify", A_CANT, 0);
    class_addmethod(c, asMethod(&udpClient_assist), "assist", A_CANT, 0);
    class_addmethod(c, asMethod(&stdinletinfo), "inletinfo", A_CANT, 0);

    const auto setVerbose = &setSharedChar<UdpClientObject, &UdpClientObject::verbose>;
    CLASS_ATTR_CHAR(c, "verbose", 0, UdpClientObject, verbose);
    CLASS_ATTR_ACCESSORS(c, "verbose", nullptr, setVerbose);
    CLASS_ATTR_STYLE_LABEL(c, "verbose", 0, "onoff", "Post Error Messages to Max Window");

    CLASS_ATTR_CHAR(c, "ipv6", 0, UdpClientObject, ipv6);
    CLASS_ATTR_ACCESSORS(c, "ipv6", nullptr, &udpClient_setIpv6);
    CLASS_ATTR_STYLE_LABEL(c, "ipv6", 0, "onoff", "Listen on IPv6");

    const auto setLoopback = &setSharedChar<UdpClientObject, &UdpClientObject::loopback>;
    CLASS_ATTR_CHAR(c, "loopback", 0, UdpClientObject, loopback);
    CLASS_ATTR_ACCESSORS(c, "loopback", nullptr, setLoopback);
    CLASS_ATTR_STYLE_LABEL(c, "loopback", 0, "onoff", "Multicast: Loopback");

    CLASS_ATTR_LONG(c, "ttl", 0, UdpClientObject, ttl);
    CLASS_ATTR_ACCESSORS(c, "ttl", nullptr, &udpClient_setTtl);
    CLASS_ATTR_STYLE_LABEL(c, "ttl", 0, "text", "Multicast: Time To Live (TTL).");

    CLASS_ATTR_SYM(c, "group", 0, UdpClientObject, group);
    CLASS_ATTR_ACCESSORS(c, "group", nullptr, &udpClient_setGroup);
    CLASS_ATTR_DEFAULT_SAVE(c, "group", 0, "");
    CLASS_ATTR_STYLE_LABEL(c, "group", 0, "text", "Multicast Groups to Join");

    class_register(CLASS_BOX, c);
    udpClientClass = c;
    postCredits("kovra.udpClient", "UDP Sender/Receiver object with fixed source port", 2014,
                nullptr);
}
