// kovra.udpClient: one datagram socket bound to a fixed source port, which
// both receives every datagram that reaches that port and sends the object's
// datagrams to a destination host and port, so that replies come back to it.
#include "credits.h"
#include "host.h"
#include "multicast.h"
#include "network_object.h"
#include "network_symbols.h"
#include "object_record.h"
#include "server.h"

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

// What is fixed for a whole run, copied when it starts. The group is a string of its own, so the
// run does not depend on the object's field while a name lookup goes on. The destination is
// missing here because onSend reads it for each datagram.
struct Parameters {
    UdpClientObject* owner = nullptr;
    long src_port = 0;
    bool ipv6 = false;
    std::string group;
};

// Settings fall into two groups. The source port, the group and the receiving socket's family need
// a new run, while host, dst_port, ttl, loopback and buffer are read as datagrams pass and take
// effect without one.
struct UdpClientObject {
    t_object ob;
    char verbose = 1;
    char ipv6 = 0;
    char loopback = 1;
    // A multicast TTL of 1 keeps datagrams on the local network, as routers do not forward them.
    t_atom_long ttl = 1;
    t_symbol* group = nullptr;
    void* listout = nullptr;
    void* intout = nullptr;
    // Read by the sender thread under the binding's mutex.
    t_symbol* host = nullptr;
    // Needs no mutex, unlike dst_port: the run works with the copy in its Parameters.
    long src_port = 0;
    long dst_port = 0;
    std::atomic<long> buffer;
    std::unique_ptr<OutletQueue> queue;
    std::unique_ptr<Server> server;
    // Its mutex also guards host and dst_port.
    StreamBinding binding;

    explicit UdpClientObject(t_atom_long bufferArgument)
        : buffer(bufferFromArgument(bufferArgument, maxDatagram)),
          queue(std::make_unique<OutletQueue>()),
          server(std::make_unique<Server>(*queue, false)) {}
};

// Where and how the next datagram goes, read when it is sent.
struct Destination {
    t_symbol* host;
    long port;
    bool ipv6;
    int loopback;
    int ttl;
};

// Frees the lookup result on each way out of sendDatagram. head stays null when the lookup fails,
// so nothing is freed then. Do not copy it: two copies would free the same list.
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
    // The system refuses to send to a broadcast address until SO_BROADCAST is set on the socket.
    const bool broadcast = std::strcmp(d.host->s_name, "255.255.255.255") == 0;
    if (broadcast) {
        const int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            error.setMessage("Could not setup UDP broadcast.", -1);
            return -1;
        }
    }
    // getaddrinfo takes the port as text, so 7000 becomes "7000"; 64 characters hold any long.
    char service[64];
    std::snprintf(service, sizeof service, "%ld", d.port);
    addrinfo hints{};
    // IPv6 has no broadcast, so this destination is looked up as IPv4 even when ipv6 is on.
    hints.ai_family = d.ipv6 && !broadcast ? AF_INET6 : AF_INET;
    // Without a socket type, getaddrinfo may list the same address once for each type, and the
    // loop below would try it repeatedly.
    hints.ai_socktype = SOCK_DGRAM;
    AddrInfoList results;
    // getaddrinfo returns its own error codes, not errno values, hence gai_strerror for the text;
    // the raw code becomes the error's code.
    if (const int rc = getaddrinfo(d.host->s_name, service, &hints, &results.head); rc != 0) {
        char text[ErrnoError::textSize];
        std::snprintf(text, sizeof text, "getaddrinfo(): %s", gai_strerror(rc));
        error.setMessage(text, rc);
        return -1;
    }
    for (const addrinfo* a = results.head; a; a = a->ai_next) {
        // Set before each attempt, which is how a changed ttl or loopback reaches a socket that is
        // already open.
        setMulticastOptions(s, a->ai_addr, d.loopback, d.ttl);
        // A failed address may leave its error set even if a later one succeeds, so callers must
        // judge by the return value and not by error.
        if (sendWithin(error, wait, s, bytes.data(), bytes.size(), a->ai_addr) == 0) {
            return 0;
        }
    }
    return -1;
}

// Both directions of one run share a single socket: onStart binds it, onReceive reads from it and
// onSend writes to it, so replies to the sent datagrams arrive at the same port.
class Callbacks : public virtual ServerCallbacks<Parameters> {
public:
    void onStart(Parameters& p, SocketSet&, SocketSet& clients, const OutletSender& sender) override {
        owner_ = p.owner;
        ErrnoError error;
        SocketAddress bound{};
        Socket s = openServerSocketOrAny(error, false, p.src_port, &bound, 0,
                                               p.ipv6 ? AF_INET6 : AF_INET);
        if (s < 0) {
            onError(error, sender);
            return;
        }
        // Group names may need a name lookup: not with the object's token held.
        if (!withoutParent([&] { joinGroups(s, bound.ss_family, p.group.c_str()); })) {
            // The socket is not in the set yet, so it must be closed here. After a false result
            // the code returns without touching owner_.
            closeSocket(s);
            return;
        }
        // It goes into the client set and not the listening one, since a datagram socket has no
        // connections to accept.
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
        // Covers both a failure and an empty datagram. Unlike on a TCP connection, a count of 0
        // does not mean the peer has closed, so the socket stays in the run.
        if (count < 1) {
            return;
        }
        // The binding goes along so that the bytes also reach the registered listener streams.
        postReceived(sender, owner_->intout, owner_->listout, from, bytes_,
                     {&owner_->ob, &owner_->binding});
    }

    // The destination is looked up when the datagram is sent, not when it was queued: if dst_port
    // changes from 7000 to 8000 in between, it goes to 8000.
    void onSend(SendItem& item, ByteVector& bytes, const std::atomic<bool>&,
                const OutletSender& sender) override {
        Destination d;
        // Held only to copy the two fields, so a "host" or "port" message never waits for a name
        // lookup.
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
            // 0 tells the patch that the datagram was sent.
            postInt(sender, owner_->intout, 0);
        } else if (running()) {
            onError(error, sender);
        }
    }

    void onError(const ErrnoError& error, const OutletSender& sender) override {
        reportRunError(owner_, error, sender);
    }

private:
    UdpClientObject* owner_ = nullptr;
    // Holds received datagrams only, and is kept between calls; onSend is handed its bytes by the
    // caller.
    ByteVector bytes_;
};

t_class* udpClientClass = nullptr;

// Used at creation and whenever the source port, the group or ipv6 changes, since onStart alone
// binds the socket and joins the groups.
void restartServer(UdpClientObject* x) {
    restartRun<Callbacks>(x, [x](Parameters& p) {
        p.src_port = x->src_port;
        p.ipv6 = x->ipv6 != 0;
        p.group = x->group ? x->group->s_name : "";
    });
}

// Wrapped as a list of one atom, so integers and lists take the same way through the server.
void udpClient_int(UdpClientObject* x, t_atom_long value) {
    t_atom a;
    atom_setlong(&a, value);
    sendThroughServer(x, 1, &a);
}

void udpClient_list(UdpClientObject* x, t_symbol*, long argc, t_atom* argv) {
    sendThroughServer(x, argc, argv);
}

void udpClient_host(UdpClientObject* x, t_symbol* host) { setGuarded(x->binding, x->host, host); }

void udpClient_port(UdpClientObject* x, t_atom_long port) {
    setGuarded(x->binding, x->dst_port, clampPort(port));
}

// A bound socket cannot move to another port, so unlike the destination port this one needs a new
// run.
void udpClient_src_port(UdpClientObject* x, t_atom_long port) {
    x->src_port = clampPort(port);
    restartServer(x);
}

// The next onReceive loads the new size, so the socket stays open.
void udpClient_buffer(UdpClientObject* x, t_atom_long size) {
    x->buffer = clampBuffer(size, maxDatagram);
}

// Hands the bytes of a cleared sender stream to the server, so they leave from the fixed source
// port like any other data.
t_max_err udpClient_notify(UdpClientObject* x, t_symbol*, t_symbol* message, void*, void* data) {
    forwardClearedStream(*x->server, message, data);
    return MAX_ERR_NONE;
}

t_max_err udpClient_setTtl(UdpClientObject* x, void* attr, long argc, t_atom* argv) {
    return setTtl(x, attr, argc, argv);
}

// Memberships are made only when a run starts, so restartServer is passed in to apply the new
// group.
t_max_err udpClient_setGroup(UdpClientObject* x, void* attr, long argc, t_atom* argv) {
    return setGroup<UdpClientObject, &restartServer>(x, attr, argc, argv);
}

void udpClient_assist(UdpClientObject*, void*, long m, long a, char* s) {
    assistReceiver(m, a, s, "Data to send, Set Port and Manage Registered Streams");
}

// The port argument is the destination; the source port has no argument and stays 0 until a
// "src_port" message. The outlets, destination and group are set before restartServer, because the
// new run may use them at once.
void* udpClient_new(t_symbol* host, t_atom_long port, t_atom_long buffer) {
    auto* x = newObject<UdpClientObject>(udpClientClass, buffer);
    if (!x) {
        return nullptr;
    }
    x->intout = intout(x);
    x->listout = listout(x);
    x->host = hostOrLocalhost(host);
    x->dst_port = clampPort(port);
    x->group = gensym("");
    restartServer(x);
    return x;
}

// The sender streams are let go first, so that clearing one does not call udpClient_notify on a
// server already released.
void udpClient_free(UdpClientObject* x) {
    freeObject(x, [x] {
        x->binding.dereferenceSenders(&x->ob);
        releaseServer(x);
    });
}

}  // namespace kovra::udpClient

using namespace kovra;
using namespace kovra::udpClient;

// "port" and "dst_port" are the same method and set the destination, while "src_port" rebinds the
// socket. Changing ipv6 restarts the run through its setter, whereas ttl has a setter without a
// restart, as each send reads it.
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
    addSenderStreamMethods<UdpClientObject>(c, "register_sender", "unregister_sender",
                                            "bind_sender");
    addListenerStreamMethods<UdpClientObject>(c, "register_listener", "unregister_listener",
                                              "bind_listener");
    class_addmethod(c, asMethod(&udpClient_notify), "notify", A_CANT, 0);
    class_addmethod(c, asMethod(&udpClient_assist), "assist", A_CANT, 0);
    class_addmethod(c, asMethod(&stdinletinfo), "inletinfo", A_CANT, 0);

    addVerboseAttribute<UdpClientObject>(c);
    addIpv6Attribute<UdpClientObject>(
        c, &setSharedFlag<UdpClientObject, &UdpClientObject::ipv6, &restartServer>,
        "Listen on IPv6");
    addMulticastAttributes<UdpClientObject>(c, &udpClient_setTtl);
    addGroupAttribute<UdpClientObject>(c, &udpClient_setGroup);

    class_register(CLASS_BOX, c);
    udpClientClass = c;
    postCredits("kovra.udpClient", "UDP Sender/Receiver object with fixed source port", 2014,
                nullptr);
}
