// What the network externals have in common around their records: clamps of
// ports and buffers, the help texts of their outlets, the attributes they
// declare alike, error reports, and the messages that manage their streams.
// Templates take the external's record, which names its fields alike (`ob`,
// `verbose`, `intout`, `server`, `binding`, ...).
#pragma once

#include "atom_bytes.h"
#include "byte_vector.h"
#include "errno_error.h"
#include "host.h"
#include "mutex_guard.h"
#include "outlet_queue.h"
#include "shared_attributes.h"
#include "socket.h"
#include "stream_binding.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

namespace kovra {

constexpr long defaultBuffer = 2048;
// No datagram is larger.
constexpr long maxDatagram = 65535;
// A TCP peer that takes (next to) none of the bytes waiting for it for this
// long is given up: a tcpSender job fails, a tcpClient or tcpServer
// connection is closed.
constexpr std::chrono::seconds sendStallLimit{10};

long clampPort(t_atom_long value);
long clampBuffer(t_atom_long value, long most);
// A creation argument of 0 means the default buffer.
long bufferFromArgument(t_atom_long value, long most);
// A missing or empty host means "localhost".
t_symbol* hostOrLocalhost(t_symbol* host);

// A socket of the family asked for, or else of any family that takes the port.
Socket openServerSocketOrAny(ErrnoError& error, bool stream, long port, SocketAddress* bound,
                             int backlog, int family);

// Posts a received block: the sender's address and port (after a 0) on the
// right outlet, then the bytes on the left and into the listener streams.
void postReceived(const OutletSender& sender, void* intout, void* listout, t_symbol* host,
                  long port, const ByteVector& bytes, Listeners listeners = {});
void postReceived(const OutletSender& sender, void* intout, void* listout,
                  const SocketAddress& from, const ByteVector& bytes, Listeners listeners = {});

// Help texts of a receiving external (a given inlet text) and of a sender.
void assistReceiver(long m, long a, char* s, const char* inletText);
void assistSender(long m, char* s);

// A field guarded by the binding's mutex.
template <typename T>
void setGuarded(const StreamBinding& binding, T& field, T value) {
    Guard guard(binding.mutex());
    field = value;
}

// Runs work(error); a failed allocation becomes the error "Out of memory.".
template <typename Work>
ErrnoError failureOf(Work&& work) {
    ErrnoError error;
    try {
        work(error);
    } catch (const std::bad_alloc&) {
        error.setMessage("Out of memory.", -1);
    }
    return error;
}

// Error reports of an object with a server: from a handler through the
// server's sender, from a run through the run's own.
template <typename Object>
void reportServerError(Object* x, const ErrnoError& error) {
    reportError(error, x->verbose != 0, &x->ob, x->intout, &x->server->sender());
}

template <typename Object>
void reportRunError(Object* x, const ErrnoError& error, const OutletSender& sender) {
    reportError(error, loadShared(x->verbose) != 0, &x->ob, x->intout, &sender);
}

// Stops the object's run and starts another with fresh parameters, which
// `fill` completes (the owner is set); a failure to start is reported.
template <typename Callbacks, typename Object, typename Fill>
void restartRun(Object* x, Fill&& fill) {
    x->server->stopServer();
    reportServerError(x, failureOf([&](ErrnoError& error) {
        auto p = std::make_unique<typename Callbacks::Parameters>();
        p->owner = x;
        fill(*p);
        x->server->template startServer<Callbacks>(std::move(p), error);
    }));
}

// Queues the int atoms for the run's sender; a refusal is reported, saying so
// when the run opens its socket on its thread still.
template <typename Object>
void sendThroughServer(Object* x, long argc, const t_atom* argv, const Endpoint* target = nullptr) {
    reportServerError(x, failureOf([&](ErrnoError& error) {
        if (x->server->send(error, argc, argv, target) != 0 && x->server->opening()) {
            error.setMessage("Server::send: no sender socket found. The socket is not open yet.", -1);
        }
    }));
}

// sendThroughServer for a TCP connection: the bytes go at once when the
// socket takes them all, and the 0 of a completed send is queued behind what
// the object has queued before.
template <typename Object>
void sendOnConnection(Object* x, long argc, const t_atom* argv, const Endpoint* target = nullptr) {
    bool sentAtOnce = false;
    reportServerError(x, failureOf([&](ErrnoError& error) {
        x->server->send(error, argc, argv, target, &sentAtOnce);
    }));
    if (sentAtOnce) {
        postInt(x->server->sender(), x->intout, 0);
    }
}

// Free routine of an object with a run: the run stops, then the server goes,
// then the queue its senders post to.
template <typename Object>
void releaseServer(Object* x) {
    x->server->stopServer();
    x->server.reset();
    x->queue.reset();
}

// The setter of an on/off char attribute that takes an int only (`ipv6`),
// then `then`.
template <typename Object, char Object::*Field, void (*Then)(Object*)>
t_max_err setSharedFlag(Object* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv && atom_gettype(argv) == A_LONG) {
        storeShared(x->*Field, flagChar(atom_getlong(argv)));
        Then(x);
    }
    return MAX_ERR_NONE;
}

template <typename Object>
void noFollowUp(Object*) {}

// The host's setter of the multicast group list, then `then` (a restart).
template <typename Object, void (*Then)(Object*)>
t_max_err setGroup(Object* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv && atom_gettype(argv) == A_SYM) {
        x->group = atom_getsym(argv);
        Then(x);
    }
    return MAX_ERR_NONE;
}

template <typename Object>
t_max_err setTtl(Object* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv && atom_gettype(argv) == A_LONG) {
        storeShared(x->ttl, std::clamp<t_atom_long>(atom_getlong(argv), 0, 255));
    }
    return MAX_ERR_NONE;
}

template <typename Object>
void addVerboseAttribute(t_class* c) {
    const auto setVerbose = &setSharedOnOff<Object, &Object::verbose>;
    CLASS_ATTR_CHAR(c, "verbose", 0, Object, verbose);
    CLASS_ATTR_ACCESSORS(c, "verbose", nullptr, setVerbose);
    CLASS_ATTR_STYLE_LABEL(c, "verbose", 0, "onoff", "Post Error Messages to Max Window");
}

// A keep-alive setting and the values the system takes for it.
struct KeepAliveSetting {
    const char* name;
    long most;
    const char* unit;
};
inline constexpr KeepAliveSetting keepAliveTime{"keepalive_time", maxKeepAliveIdle, " seconds"};
inline constexpr KeepAliveSetting keepAliveInterval{"keepalive_interval", maxKeepAliveInterval,
                                                    " seconds"};
inline constexpr KeepAliveSetting keepAliveProbes{"keepalive_probes", maxKeepAliveProbes, ""};

// The setter of a keep-alive setting: the first atom's int. Above what the
// system takes it is clamped to the setting's most, so that the value the
// attribute shows is the one a connection gets. Below 1 it is kept as 0,
// which leaves connections the system's own default (the system refuses such
// a value, and 1 would be the most eager probing there is). Both are told
// with `verbose`.
template <typename Object, t_atom_long Object::*Field, const KeepAliveSetting& S>
t_max_err setKeepAliveValue(Object* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv) {
        const t_atom_long asked = atom_getlong(argv);
        const t_atom_long used = asked < 1 ? 0 : std::min<t_atom_long>(asked, S.most);
        if (loadShared(x->verbose)) {
            if (asked < 1) {
                object_post(&x->ob, "%s %lld is below 1: connections keep the system's default",
                            S.name, static_cast<long long>(asked));
            } else if (used != asked) {
                object_error(&x->ob, "%s must be 1 to %ld%s: %lld is clamped to %lld", S.name,
                             S.most, S.unit, static_cast<long long>(asked),
                             static_cast<long long>(used));
            }
        }
        storeShared(x->*Field, used);
    }
    return MAX_ERR_NONE;
}

// `keepalive` and its three settings, read when a connection opens.
template <typename Object>
void addKeepAliveAttributes(t_class* c) {
    const auto setKeepalive = &setSharedChar<Object, &Object::keepalive>;
    CLASS_ATTR_CHAR(c, "keepalive", 0, Object, keepalive);
    CLASS_ATTR_ACCESSORS(c, "keepalive", nullptr, setKeepalive);
    CLASS_ATTR_DEFAULT_SAVE(c, "keepalive", 0, "1");
    CLASS_ATTR_STYLE_LABEL(c, "keepalive", 0, "onoff", "Enable TCP keepalive");

    const auto setTime = &setKeepAliveValue<Object, &Object::keepalive_time, keepAliveTime>;
    CLASS_ATTR_LONG(c, "keepalive_time", 0, Object, keepalive_time);
    CLASS_ATTR_ACCESSORS(c, "keepalive_time", nullptr, setTime);
    CLASS_ATTR_DEFAULT_SAVE(c, "keepalive_time", 0, "60");
    CLASS_ATTR_LABEL(c, "keepalive_time", 0, "Maximum idle time (seconds)");

    const auto setInterval =
        &setKeepAliveValue<Object, &Object::keepalive_interval, keepAliveInterval>;
    CLASS_ATTR_LONG(c, "keepalive_interval", 0, Object, keepalive_interval);
    CLASS_ATTR_ACCESSORS(c, "keepalive_interval", nullptr, setInterval);
    CLASS_ATTR_DEFAULT_SAVE(c, "keepalive_interval", 0, "10");
    CLASS_ATTR_LABEL(c, "keepalive_interval", 0, "Retry interval after maximum idle time (seconds)");

    const auto setProbes = &setKeepAliveValue<Object, &Object::keepalive_probes, keepAliveProbes>;
    CLASS_ATTR_LONG(c, "keepalive_probes", 0, Object, keepalive_probes);
    CLASS_ATTR_ACCESSORS(c, "keepalive_probes", nullptr, setProbes);
    CLASS_ATTR_DEFAULT_SAVE(c, "keepalive_probes", 0, "3");
    CLASS_ATTR_LABEL(c, "keepalive_probes", 0, "Number of retries before closing connection");
}

template <typename Object, typename Setter>
void addIpv6Attribute(t_class* c, Setter setter, const char* label) {
    CLASS_ATTR_CHAR(c, "ipv6", 0, Object, ipv6);
    CLASS_ATTR_ACCESSORS(c, "ipv6", nullptr, setter);
    CLASS_ATTR_STYLE_LABEL(c, "ipv6", 0, "onoff", label);
}

// `loopback` and `ttl` of a multicast sender.
template <typename Object, typename Setter>
void addMulticastAttributes(t_class* c, Setter ttlSetter) {
    const auto setLoopback = &setSharedChar<Object, &Object::loopback>;
    CLASS_ATTR_CHAR(c, "loopback", 0, Object, loopback);
    CLASS_ATTR_ACCESSORS(c, "loopback", nullptr, setLoopback);
    CLASS_ATTR_STYLE_LABEL(c, "loopback", 0, "onoff", "Multicast: Loopback");

    CLASS_ATTR_LONG(c, "ttl", 0, Object, ttl);
    CLASS_ATTR_ACCESSORS(c, "ttl", nullptr, ttlSetter);
    CLASS_ATTR_STYLE_LABEL(c, "ttl", 0, "text", "Multicast: Time To Live (TTL).");
}

template <typename Object, typename Setter>
void addGroupAttribute(t_class* c, Setter setter) {
    CLASS_ATTR_SYM(c, "group", 0, Object, group);
    CLASS_ATTR_ACCESSORS(c, "group", nullptr, setter);
    CLASS_ATTR_DEFAULT_SAVE(c, "group", 0, "");
    CLASS_ATTR_STYLE_LABEL(c, "group", 0, "text", "Multicast Groups to Join");
}

// The messages that manage an object's stream sets, under the selectors given.
template <typename Object>
void registerSender(Object* x, t_symbol* s) { x->binding.registerSender(&x->ob, s); }
template <typename Object>
void unregisterSender(Object* x, t_symbol* s) { x->binding.unregisterSender(&x->ob, s); }
template <typename Object>
void bindSender(Object* x, t_symbol* s) { x->binding.bindSender(&x->ob, s); }
template <typename Object>
void registerListener(Object* x, t_symbol* s) { x->binding.registerListener(s); }
template <typename Object>
void unregisterListener(Object* x, t_symbol* s) { x->binding.unregisterListener(s); }
template <typename Object>
void bindListener(Object* x, t_symbol* s) { x->binding.bindListener(s); }

template <typename Object>
void addSenderStreamMethods(t_class* c, const char* registerName, const char* unregisterName,
                            const char* bindName) {
    class_addmethod(c, asMethod(&registerSender<Object>), registerName, A_SYM, 0);
    class_addmethod(c, asMethod(&unregisterSender<Object>), unregisterName, A_SYM, 0);
    class_addmethod(c, asMethod(&bindSender<Object>), bindName, A_DEFSYM, 0);
}

template <typename Object>
void addListenerStreamMethods(t_class* c, const char* registerName, const char* unregisterName,
                              const char* bindName) {
    class_addmethod(c, asMethod(&registerListener<Object>), registerName, A_SYM, 0);
    class_addmethod(c, asMethod(&unregisterListener<Object>), unregisterName, A_SYM, 0);
    class_addmethod(c, asMethod(&bindListener<Object>), bindName, A_DEFSYM, 0);
}

}  // namespace kovra
