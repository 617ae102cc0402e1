// kovra.tcpReceiver: listens on one TCP port, accepts any number of
// connections and turns every block of bytes that arrives into output: the
// sender's address and port on the right outlet, the bytes on the left, and
// the same bytes into every listener stream. It never sends.
#include "credits.h"
#include "host.h"
#include "network_object.h"
#include "object_record.h"
#include "server.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace kovra::tcpReceiver {

// Keeps a listening socket open for as long as the object lives, by way of a Server run that is
// restarted whenever the port or the address family changes. Creation, the port message and the
// ipv6 setter all go through restartReceiver, which hands the port to onStart. Accepted
// connections are then read by onReceive, which gathers blocks together with their sender and
// posts them through the object's queue. The poll thread reads the buffer size, the backlog and
// the flags from the object itself, so those are atomic or loaded atomically.
struct TcpReceiverObject;

struct Parameters {
    TcpReceiverObject* owner = nullptr;
    long port = 0;
};

struct TcpReceiverObject {
    t_object ob;
    char verbose = 1;
    char ipv6 = 0;
    void* listout = nullptr;
    void* intout = nullptr;
    // Used on the object's side; a run works with the copy in its Parameters.
    long port = 0;
    // Read by the runs' poll threads.
    std::atomic<int> maxconnect{10};
    std::atomic<long> buffer;
    StreamBinding binding;
    // Has to precede the server, whose constructor takes a reference to the queue.
    std::unique_ptr<OutletQueue> queue;
    std::unique_ptr<Server> server;

    explicit TcpReceiverObject(t_atom_long bufferArgument)
        : buffer(bufferFromArgument(bufferArgument, maxListAtoms)),
          queue(std::make_unique<OutletQueue>()),
          server(std::make_unique<Server>(*queue, false)) {}
};

class Callbacks : public virtual ServerCallbacks<Parameters> {
public:
    void onStart(Parameters& p, SocketSet& listening, SocketSet&, const OutletSender& sender) override {
        owner_ = p.owner;
        ErrnoError error;
        // Read once per run, which is why the ipv6 setter restarts the receiver. The family is a
        // preference: if no socket of that family opens, one of any family is tried.
        const int family = loadShared(owner_->ipv6) ? AF_INET6 : AF_INET;
        const Socket s =
            openServerSocketOrAny(error, true, p.port, nullptr, owner_->maxconnect.load(), family);
        // After a failure the run has no listening socket, so nothing is received until a port or
        // ipv6 change starts another run.
        if (s < 0) {
            onError(error, sender);
            return;
        }
        listening.insert(s);
    }

    // A new connection is not announced; a patch first learns of a peer when its bytes arrive.
    void onAccept(Socket&, const SocketAddress&, const OutletSender&) override {}

    // Takes a limited number of blocks per wake, so one fast peer cannot starve the other
    // connections served by the same thread. A block shorter than the buffer ends the loop early:
    // with a size of 1000 and 1500 bytes waiting, the second read returns 500 and no third is
    // made.
    void onReceive(Socket& socket, const Endpoint* endpoint, const OutletSender& sender) override {
        const auto size = static_cast<std::size_t>(owner_->buffer.load());
        for (int block = 0; block < blocksPerWake; ++block) {
            ErrnoError error;
            const long count = receiveStream(blocks_.buffer(), size, error, socket);
            if (error.failed()) {
                // Posts what was read before the error, to keep the output in order of arrival.
                blocks_.post(sender);
                onError(error, sender);
            }
            if (count == 0) {
                endConnection(socket);
            }
            // Without an endpoint there is no address and port to go with the bytes, so the block
            // is not added.
            if (count <= 0 || !endpoint) {
                break;
            }
            // Each block carries its own sender, so a patch can tell apart the interleaved data of
            // several connections.
            blocks_.addReceived(owner_->intout, owner_->listout, endpoint->host, endpoint->port,
                                {&owner_->ob, &owner_->binding});
            if (static_cast<std::size_t>(count) < size) {
                break;
            }
        }
        blocks_.post(sender);
    }

    void onError(const ErrnoError& error, const OutletSender& sender) override {
        reportRunError(owner_, error, sender);
    }

private:
    TcpReceiverObject* owner_ = nullptr;
    ReceivedBlocks blocks_;
};

t_class* tcpReceiverClass = nullptr;

// Stops the current run even if the port is the same as before, so repeating a port message is a
// way to retry a failed one.
void restartReceiver(TcpReceiverObject* x) {
    restartRun<Callbacks>(x, [x](Parameters& p) { p.port = x->port; });
}

void tcpReceiver_port(TcpReceiverObject* x, t_atom_long value) {
    x->port = clampPort(value);
    restartReceiver(x);
}

void tcpReceiver_maxconnect(TcpReceiverObject* x, t_atom_long value) {
    // The value is the backlog of the listening socket, read when a run starts, so a change waits
    // for the next restart. It does not limit how many connections are open. 0 becomes 1, and
    // 100000 becomes 65536.
    x->maxconnect = static_cast<int>(std::clamp<t_atom_long>(value, 1, 1 << 16));
}

void tcpReceiver_buffer(TcpReceiverObject* x, t_atom_long size) {
    // Needs no restart: open connections use the new size from their next wake.
    x->buffer = clampBuffer(size, maxListAtoms);
}

void tcpReceiver_assist(TcpReceiverObject*, void*, long m, long a, char* s) {
    assistReceiver(m, a, s, "Set Port and Manage Registered Streams");
}

void* tcpReceiver_new(t_atom_long port, t_atom_long buffer, t_symbol* stream) {
    auto* x = newObject<TcpReceiverObject>(tcpReceiverClass, buffer);
    if (!x) {
        return nullptr;
    }
    // The right outlet is created first, as Max adds them from right to left. It is a list outlet
    // because it gives the sender as a list.
    x->intout = listout(x);
    x->listout = listout(x);
    x->binding.bindListener(stream);
    x->port = clampPort(port);
    // Comes last, because the new run may post at once and needs both outlets and the listener
    // stream in place.
    restartReceiver(x);
    return x;
}

void tcpReceiver_free(TcpReceiverObject* x) {
    freeObject(x, [x] { releaseServer(x); });
}

}  // namespace kovra::tcpReceiver

using namespace kovra;
using namespace kovra::tcpReceiver;

// Registers the class and stores it for tcpReceiver_new. Creation arguments left out arrive as 0
// or an empty symbol, so a box without arguments starts with port 0 and a buffer of 2048 bytes.
KOVRA_EXT_MAIN {
    common_symbols_init();
    t_class* c = class_new("kovra.tcpReceiver", asMethod(&tcpReceiver_new),
                           asMethod(&tcpReceiver_free), sizeof(TcpReceiverObject), nullptr,
                           A_DEFLONG, A_DEFLONG, A_DEFSYM, 0);

    class_addmethod(c, asMethod(&tcpReceiver_port), "port", A_LONG, 0);
    class_addmethod(c, asMethod(&tcpReceiver_maxconnect), "maxconnect", A_LONG, 0);
    class_addmethod(c, asMethod(&tcpReceiver_buffer), "buffer", A_LONG, 0);
    addListenerStreamMethods<TcpReceiverObject>(c, "register", "unregister", "bind");
    class_addmethod(c, asMethod(&tcpReceiver_assist), "assist", A_CANT, 0);
    class_addmethod(c, asMethod(&stdinletinfo), "inletinfo", A_CANT, 0);

    addVerboseAttribute<TcpReceiverObject>(c);
    addIpv6Attribute<TcpReceiverObject>(
        c, &setSharedFlag<TcpReceiverObject, &TcpReceiverObject::ipv6, &restartReceiver>,
        "Listen on IPv6");

    class_register(CLASS_BOX, c);
    tcpReceiverClass = c;
    postCredits("kovra.tcpReceiver", "TCP Receiver object", 2010, KOVRA_COMMISSIONER);
}
