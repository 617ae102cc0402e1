// kovra.udpReceiver: receives UDP datagrams on one local port, optionally
// after joining multicast groups, with a listener thread of its own: each
// datagram's sender goes out of the right outlet, its bytes out of the left
// one and into every listener stream.
#include "credits.h"
#include "host.h"
#include "multicast.h"
#include "network_object.h"
#include "object_record.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace kovra::udpReceiver {

// While the main thread has this many messages of the object still to send,
// no datagram is read: the system drops what its buffer cannot hold instead
// of the queue growing without bound.
constexpr std::size_t maxBacklog = 1024;

// Without its wake-up pipe (no descriptor was free for it) a listener looks
// this often whether it must stop.
constexpr int stopCheckMs = 5;

struct UdpReceiverObject {
    t_object ob;
    char verbose = 1;
    char ipv6 = 0;
    t_symbol* group = nullptr;
    void* listout = nullptr;
    void* intout = nullptr;
    std::atomic<bool> running{false};
    long port = 0;
    std::atomic<long> buffer{defaultBuffer};
    // Its mutex guards the listener set only.
    StreamBinding binding;
    std::unique_ptr<OutletQueue> queue = std::make_unique<OutletQueue>();
    std::unique_ptr<OutletSender> listenerSender;
    t_systhread listenerThread = nullptr;
    // Written to stop the listener's wait; drained before the next listener.
    // When it cannot be made the listener wakes every stopCheckMs instead,
    // and each restart tries to make it again.
    int wake[2] = {-1, -1};

    // Why the pipe could not be made with the object (an errno), or 0.
    int wakeError = 0;

    UdpReceiverObject() : wakeError(openWake()) {}

    // Only while no listener runs. The errno of a failure, else 0.
    int openWake() {
        if (wake[0] < 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            wake[0] = wake[1] = -1;
            return errno;
        }
        return 0;
    }
    ~UdpReceiverObject() {
        for (int fd : wake) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    UdpReceiverObject(const UdpReceiverObject&) = delete;
    UdpReceiverObject& operator=(const UdpReceiverObject&) = delete;
};

// What a listener reads once, when it opens its socket.
struct ListenerStart {
    UdpReceiverObject* x;
    long port;
    bool ipv6;
    std::string group;
};

void report(UdpReceiverObject* x, const ErrnoError& error) {
    reportError(error, loadShared(x->verbose) != 0, &x->ob, x->intout, x->listenerSender.get());
}

void receiveOne(UdpReceiverObject* x, Socket s, ByteVector& bytes) {
    ErrnoError error;
    SocketAddress from{};
    const long count =
        receiveDatagram(bytes, static_cast<std::size_t>(x->buffer.load()), error, s, &from);
    if (error.failed()) {
        report(x, error);
    }
    if (count <= 0) {
        return;
    }
    postReceived(*x->listenerSender, x->intout, x->listout, from, bytes, {&x->ob, &x->binding});
}

void listen(const ListenerStart& start) {
    UdpReceiverObject* x = start.x;
    ErrnoError error;
    SocketAddress bound{};
    Socket s = openServerSocketOrAny(error, false, start.port, &bound, 0,
                                           start.ipv6 ? AF_INET6 : AF_INET);
    if (s < 0) {
        x->running = false;
        report(x, error);
        return;
    }
    joinGroups(s, bound.ss_family, start.group.c_str());
    ByteVector bytes;
    pollfd entries[2] = {{s, POLLIN, 0}, {x->wake[0], POLLIN, 0}};
    const bool woken = x->wake[0] >= 0;
    while (x->running) {
        entries[0].revents = entries[1].revents = 0;
        if (::poll(entries, woken ? 2 : 1, woken ? -1 : stopCheckMs) < 0) {
            if (errno == EINTR) {
                continue;
            }
            error.setFromErrno(errno, "poll(): ");
            report(x, error);
            break;
        }
        if (entries[1].revents != 0) {
            break;
        }
        while (x->running && x->listenerSender->backlog() >= maxBacklog) {
            pollfd wake{x->wake[0], POLLIN, 0};
            ::poll(&wake, 1, 1);
        }
        if (entries[0].revents != 0 && x->running) {
            receiveOne(x, s, bytes);
        }
    }
    closeSocket(s);
}

void* listenLoop(void* argument) {
    const std::unique_ptr<ListenerStart> start(static_cast<ListenerStart*>(argument));
    try {
        listen(*start);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        start->x->running = false;
    }
    return nullptr;
}

// Main thread. The listener never waits for the main thread, so the join ends.
void stopListener(UdpReceiverObject* x) {
    x->running = false;
    if (x->listenerThread) {
        if (x->wake[1] >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(x->wake[1], "x", 1);
        }
        systhread_join(x->listenerThread, nullptr);
        x->listenerThread = nullptr;
    }
    x->listenerSender.reset();
    char drained[64];
    while (x->wake[0] >= 0 && ::read(x->wake[0], drained, sizeof drained) > 0) {
    }
}

void restartListener(UdpReceiverObject* x) {
    stopListener(x);
    if (x->port == 0) {
        return;
    }
    x->openWake();
    ErrnoError error;
    try {
        auto start = std::make_unique<ListenerStart>(
            ListenerStart{x, x->port, x->ipv6 != 0, x->group ? x->group->s_name : ""});
        x->listenerSender = std::make_unique<OutletSender>(*x->queue);
        x->running = true;
        if (systhread_create(asMethod(&listenLoop), start.get(), 0, 0, 0, &x->listenerThread) == 0) {
            start.release();
            return;
        }
        x->listenerThread = nullptr;
        error.setMessage("systhread_create(): could not start the listener thread.", -1);
    } catch (const std::bad_alloc&) {
        error.setMessage("Out of memory.", -1);
    }
    x->running = false;
    reportError(error, x->verbose != 0, &x->ob, x->intout, x->listenerSender.get());
}

void restartDeferred(UdpReceiverObject* x, t_symbol*, short, t_atom*) { restartListener(x); }

void deferRestart(UdpReceiverObject* x) {
    defer(x, asMethod(&restartDeferred), nullptr, 0, nullptr);
}

t_class* udpReceiverClass = nullptr;

void udpReceiver_port(UdpReceiverObject* x, t_atom_long value) {
    x->port = clampPort(value);
    deferRestart(x);
}

void udpReceiver_buffer(UdpReceiverObject* x, t_atom_long size) {
    x->buffer = clampBuffer(size, maxDatagram);
}

void udpReceiver_register(UdpReceiverObject* x, t_symbol* s) { registerListener(x, s); }
void udpReceiver_unregister(UdpReceiverObject* x, t_symbol* s) { unregisterListener(x, s); }
void udpReceiver_bind(UdpReceiverObject* x, t_symbol* s) { bindListener(x, s); }

t_max_err udpReceiver_setGroup(UdpReceiverObject* x, void* attr, long argc, t_atom* argv) {
    return setGroup<UdpReceiverObject, &deferRestart>(x, attr, argc, argv);
}

void udpReceiver_assist(UdpReceiverObject*, void*, long m, long a, char* s) {
    assistReceiver(m, a, s, "Set Port and Manage Registered Streams");
}

void* udpReceiver_new(t_atom_long port, t_atom_long buffer, t_symbol* stream) {
    auto* x = newObject<UdpReceiverObject>(udpReceiverClass);
    if (!x) {
        return nullptr;
    }
    x->intout = intout(x);
    x->listout = listout(x);
    if (x->wakeError != 0) {
        object_warn(&x->ob,
                    "pipe(): %s: the listener looks every %d ms whether it must stop, as no "
                    "descriptor is free for its wake-up",
                    std::strerror(x->wakeError), stopCheckMs);
    }
    x->buffer = bufferFromArgument(buffer, maxDatagram);
    x->port = clampPort(port);
    x->binding.bindListener(stream);
    x->group = gensym("");
    deferRestart(x);
    return x;
}

void udpReceiver_free(UdpReceiverObject* x) {
    freeObject(x, [x] {
        stopListener(x);
        x->queue.reset();
    });
}

}  // namespace kovra::udpReceiver

using namespace kovra;
using namespace kovra::udpReceiver;

KOVRA_EXT_MAIN {
    common_symbols_init();
    t_class* c = class_new("kovra.udpReceiver", asMethod(&udpReceiver_new),
                           asMethod(&udpReceiver_free), sizeof(UdpReceiverObject), nullptr,
                           A_DEFLONG, A_DEFLONG, A_DEFSYM, 0);

    class_addmethod(c, asMethod(&udpReceiver_port), "port", A_LONG, 0);
    class_addmethod(c, asMethod(&udpReceiver_buffer), "buffer", A_LONG, 0);
    class_addmethod(c, asMethod(&udpReceiver_register), "register", A_SYM, 0);
    class_addmethod(c, asMethod(&udpReceiver_unregister), "unregister", A_SYM, 0);
    class_addmethod(c, asMethod(&udpReceiver_bind), "bind", A_DEFSYM, 0);
    class_addmethod(c, asMethod(&udpReceiver_assist), "assist", A_CANT, 0);
    class_addmethod(c, asMethod(&stdinletinfo), "inletinfo", A_CANT, 0);

    addVerboseAttribute<UdpReceiverObject>(c);
    addIpv6Attribute<UdpReceiverObject>(
        c, &setSharedFlag<UdpReceiverObject, &UdpReceiverObject::ipv6, &deferRestart>,
        "Listen on IPv6");
    addGroupAttribute<UdpReceiverObject>(c, &udpReceiver_setGroup);

    class_register(CLASS_BOX, c);
    udpReceiverClass = c;
    postCredits("kovra.udpReceiver", "UDP Receiver object", 2010, KOVRA_COMMISSIONER);
}
