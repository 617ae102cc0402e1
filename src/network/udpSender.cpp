// kovra.udpSender: sends every message as one UDP datagram, in the thread that
// delivers it, from a socket of its own that is closed after the send. IPv4 and
// IPv6, broadcast to 255.255.255.255, and multicast with loopback and
// time-to-live.
#include "credits.h"
#include "host.h"
#include "multicast.h"
#include "network_object.h"
#include "network_symbols.h"
#include "object_record.h"

#include <netinet/in.h>

#include <chrono>
#include <new>

namespace kovra::udpSender {

// A fresh datagram socket is writable at once; this only bounds a full buffer.
constexpr std::chrono::milliseconds sendTimeout{1000};

// Settings persist from one send to the next, but no socket is kept: sendDatagram opens and closes
// one per message. The ipv6, loopback, ttl and verbose settings are read one at a time through
// loadShared, outside the mutex, so a datagram can go out with an attribute that changed after its
// destination was read.
struct UdpSenderObject {
    // The host treats a pointer to the object as a pointer to this header, so it must stay the
    // first member.
    t_object ob;
    char ipv6 = 0;
    char loopback = 1;
    t_atom_long ttl = 1;
    char verbose = 1;
    void* outlet = nullptr;
    // Its mutex also guards host, src_port and dst_port: a cleared sender
    // stream sends from whatever thread cleared it.
    StreamBinding binding;
    t_symbol* host = nullptr;
    long src_port = 0;
    long dst_port = 0;
};

// A copy of the three guarded fields as they stood at one moment. With it the mutex is released
// before a socket is opened and waited on, so a slow send does not block a change of host or port.
struct Destination {
    t_symbol* host;
    long src_port;
    long dst_port;
};

Destination destinationOf(UdpSenderObject* x) {
    systhread_mutex_lock(x->binding.mutex());
    const Destination d{x->host, x->src_port, x->dst_port};
    systhread_mutex_unlock(x->binding.mutex());
    return d;
}

void report(UdpSenderObject* x, const ErrnoError& error) {
    reportError(error, loadShared(x->verbose) != 0, &x->ob, x->outlet, nullptr);
}

// Both routes end here: atoms from the inlet and bytes from a cleared stream. The data only has to
// live until this returns. The outlet gets 0 only after a successful send; an empty message ends
// at once, with neither a datagram nor an outlet value.
void sendDatagram(UdpSenderObject* x, const unsigned char* data, std::size_t size) {
    if (size == 0) {
        return;
    }
    const Destination d = destinationOf(x);
    // The host message stores its symbol as given, so an empty name can arrive here even though
    // udpSender_new passes its own argument through hostOrLocalhost.
    const char* host = d.host->s_name[0] != '\0' ? d.host->s_name : "localhost";
    SocketAddress destination{};
    ErrnoError error;
    Socket s = openClientSocket(error, false, host, d.dst_port, d.src_port, &destination, 0,
                                loadShared(x->ipv6) ? AF_INET6 : AF_INET);
    // If the family chosen by ipv6 gives no socket, a second attempt accepts any family, so a host
    // with only an IPv6 address can still be tried with ipv6 off. The first error is cleared, so a
    // report describes the second attempt.
    if (s < 0) {
        error.clear();
        s = openClientSocket(error, false, host, d.dst_port, d.src_port, &destination, 0, AF_UNSPEC);
    }
    if (s < 0) {
        report(x, error);
        return;
    }
    // These options belong to the socket, which is new for each message, so they are set again
    // every time, before the datagram leaves.
    setMulticastOptions(s, asSockaddr(destination), loadShared(x->loopback),
                        static_cast<int>(loadShared(x->ttl)));
    SocketWait wait;
    // The limit is a point in time counted from here, so the time spent opening the socket is not
    // part of it.
    wait.deadline = SocketWait::Clock::now() + sendTimeout;
    const int rc = sendWithin(error, wait, s, data, size, asSockaddr(destination));
    // Closing before rc is tested releases the socket on success and failure alike.
    closeSocket(s);
    if (rc != 0) {
        report(x, error);
        return;
    }
    outlet_int(x->outlet, 0);
}

void sendAtoms(UdpSenderObject* x, long argc, const t_atom* argv) {
    ByteVector bytes;
    // The exception must not travel into the host that called the handler, so a message too large
    // for memory is dropped.
    try {
        bytes = bytesFromAtoms(argc, argv);
    } catch (const std::bad_alloc&) {
        return;
    }
    sendDatagram(x, bytes.data(), bytes.size());
}

t_class* udpSenderClass = nullptr;

// A single number becomes a list of one atom, so 65 and a list holding just 65 send the same
// bytes.
void udpSender_int(UdpSenderObject* x, t_atom_long value) {
    t_atom a;
    atom_setlong(&a, value);
    sendAtoms(x, 1, &a);
}

void udpSender_list(UdpSenderObject* x, t_symbol*, long argc, t_atom* argv) { sendAtoms(x, argc, argv); }

void udpSender_host(UdpSenderObject* x, t_symbol* host) { setGuarded(x->binding, x->host, host); }

void udpSender_port(UdpSenderObject* x, t_atom_long port) {
    setGuarded(x->binding, x->dst_port, clampPort(port));
}

void udpSender_src_port(UdpSenderObject* x, t_atom_long port) {
    setGuarded(x->binding, x->src_port, clampPort(port));
}

// The cast relies on the notifier passing a ByteVector with beforeClear. Other messages, and a
// clear without data, are ignored.
t_max_err udpSender_notify(UdpSenderObject* x, t_symbol*, t_symbol* message, void*, void* data) {
    if (message == networkSymbols().beforeClear && data) {
        const auto* bytes = static_cast<const ByteVector*>(data);
        sendDatagram(x, bytes->data(), bytes->size());
    }
    return MAX_ERR_NONE;
}

t_max_err udpSender_setTtl(UdpSenderObject* x, void* attr, long argc, t_atom* argv) {
    return setTtl(x, attr, argc, argv);
}

void udpSender_assist(UdpSenderObject*, void*, long m, long, char* s) { assistSender(m, s); }

void* udpSender_new(t_symbol* host, t_atom_long port, t_symbol* stream) {
    auto* x = newObject<UdpSenderObject>(udpSenderClass);
    if (!x) {
        return nullptr;
    }
    x->outlet = intout(x);
    x->host = hostOrLocalhost(host);
    x->dst_port = clampPort(port);
    // Binding comes last: from then on a clear in another thread can start a send, which reads the
    // host symbol and the outlet, and both are null until set above.
    x->binding.bindSender(&x->ob, stream);
    return x;
}

void udpSender_free(UdpSenderObject* x) {
    freeObject(x, [x] {
        // The stream is released first, so that a send it triggers cannot add a report after the
        // pending ones are dropped.
        x->binding.dereferenceSenders(&x->ob);
        dropPendingReports(&x->ob);
    });
}

}  // namespace kovra::udpSender

using namespace kovra;
using namespace kovra::udpSender;

KOVRA_EXT_MAIN {
    common_symbols_init();
    t_class* c = class_new("kovra.udpSender", asMethod(&udpSender_new), asMethod(&udpSender_free),
                           sizeof(UdpSenderObject), nullptr, A_DEFSYM, A_DEFLONG, A_DEFSYM, 0);

    class_addmethod(c, asMethod(&udpSender_int), "int", A_LONG, 0);
    class_addmethod(c, asMethod(&udpSender_list), "list", A_GIMME, 0);
    class_addmethod(c, asMethod(&udpSender_host), "address", A_SYM, 0);
    class_addmethod(c, asMethod(&udpSender_host), "host", A_SYM, 0);
    class_addmethod(c, asMethod(&udpSender_port), "port", A_LONG, 0);
    class_addmethod(c, asMethod(&udpSender_port), "dst_port", A_LONG, 0);
    class_addmethod(c, asMethod(&udpSender_src_port), "src_port", A_DEFLONG, 0);
    addSenderStreamMethods<UdpSenderObject>(c, "register", "unregister", "bind");
    class_addmethod(c, asMethod(&udpSender_notify), "notify", A_CANT, 0);
    class_addmethod(c, asMethod(&udpSender_assist), "assist", A_CANT, 0);
    class_addmethod(c, asMethod(&stdinletinfo), "inletinfo", A_CANT, 0);

    addIpv6Attribute<UdpSenderObject>(
        c, &setSharedFlag<UdpSenderObject, &UdpSenderObject::ipv6, &noFollowUp<UdpSenderObject>>,
        "Send using IPv6");
    addMulticastAttributes<UdpSenderObject>(c, &udpSender_setTtl);

    addVerboseAttribute<UdpSenderObject>(c);

    class_register(CLASS_BOX, c);
    udpSenderClass = c;
    postCredits("kovra.udpSender", "UDP Sender object", 2010, KOVRA_COMMISSIONER);
}
