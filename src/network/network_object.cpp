/*
 * Shared helpers of the network externals: they bring numbers from the patch into range, open a
 * listening socket with a fallback, and turn received blocks into outlet messages. Both
 * postReceived forms end in the same pair of posts; the one taking a socket address first converts
 * it to a host symbol and a port in host byte order. None of them keeps state, so what they touch
 * is what the caller passes.
 */
#include "network_object.h"

#include <netinet/in.h>

#include <cstdio>

namespace kovra {

long clampPort(t_atom_long value) {
    return static_cast<long>(std::clamp<t_atom_long>(value, 0, 65535));
}

long clampBuffer(t_atom_long value, long most) {
    return static_cast<long>(std::clamp<t_atom_long>(value, 1, most));
}

// Zero is special here but not in clampBuffer: a creation argument of 0 gives 2048, while -5 gives
// 1.
long bufferFromArgument(t_atom_long value, long most) {
    return value == 0 ? defaultBuffer : clampBuffer(value, most);
}

t_symbol* hostOrLocalhost(t_symbol* host) {
    return host && host->s_name[0] != '\0' ? host : gensym("localhost");
}

Socket openServerSocketOrAny(ErrnoError& error, bool stream, long port, SocketAddress* bound,
                             int backlog, int family) {
    Socket s = openServerSocket(error, stream, port, bound, backlog, family);
    if (s < 0) {
        // Drops the first failure, so a successful second try does not return with an error set,
        // and a double failure reports the second one.
        error.clear();
        s = openServerSocket(error, stream, port, bound, backlog, AF_UNSPEC);
    }
    return s;
}

void postReceived(const OutletSender& sender, void* intout, void* listout, t_symbol* host,
                  long port, const ByteVector& bytes, Listeners listeners) {
    t_atom from[3];
    atom_setlong(&from[0], 0);
    atom_setsym(&from[1], host);
    atom_setlong(&from[2], port);
    // The sender goes first, so a patch knows where the bytes came from when they arrive.
    postList(sender, intout, 3, from);
    postList(sender, listout, bytes, listeners);
}

void postReceived(const OutletSender& sender, void* intout, void* listout,
                  const SocketAddress& from, const ByteVector& bytes, Listeners listeners) {
    postReceived(sender, intout, listout, hostFromSockaddr(asSockaddr(from)),
                 ntohs(portOfSockaddr(asSockaddr(from))), bytes, listeners);
}

void assistReceiver(long m, long a, char* s, const char* inletText) {
    const char* text = "";
    if (m == ASSIST_INLET) {
        text = inletText;
    } else {
        text = a == 0 ? "(list) Received Bytes" : "(list/int) Sender IP and Port or Error Code";
    }
    std::snprintf(s, KOVRA_ASSIST_MAX, "%s", text);
}

void assistSender(long m, char* s) {
    const char* text =
        m == ASSIST_INLET ? "(int, list) Bytes to Send" : "(int) Error Code (0 on success)";
    std::snprintf(s, KOVRA_ASSIST_MAX, "%s", text);
}

}  // namespace kovra
