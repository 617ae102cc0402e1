// Multicast support of the UDP externals: joining the groups of a `group`
// attribute on a bound socket, and the loopback and time-to-live options of
// datagrams sent to a group.
#pragma once

#include "socket.h"

#include <string>
#include <vector>

namespace kovra {

// The names of a group text: each runs from its first character to the next
// blank after it (the blank is dropped) or to the end. A blank that follows a
// blank, or leads the text, is the first character of a name.
std::vector<std::string> splitGroupNames(const char* text);

// Joins every group of the text on the socket (family: that of its bound
// address), on any interface. Names that do not resolve or join are skipped.
void joinGroups(Socket socket, int family, const char* text);

// For a multicast destination: loopback and time-to-live at the level of the
// destination's family. Failures are ignored; other destinations get nothing.
void setMulticastOptions(Socket socket, const sockaddr* destination, int loopback, int ttl);

}  // namespace kovra
