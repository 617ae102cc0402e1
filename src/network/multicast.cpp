/*
 * Joins a socket to the multicast groups named in a space-separated text and sets how its outgoing
 * multicast behaves. joinGroups splits the text, resolves each name for the socket's family and
 * tries the addresses in turn through joinOne. Nothing is reported to the caller: a group that
 * cannot be resolved or joined is passed over and the rest are still tried.
 */
#include "multicast.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace kovra {

std::vector<std::string> splitGroupNames(const char* text) {
    std::vector<std::string> names;
    // Null text counts as length 0 and yields an empty list.
    const std::size_t length = text ? std::strlen(text) : 0;
    std::size_t start = 0;
    while (start < length) {
        std::size_t end = start + 1;
        while (end < length && text[end] != ' ') {
            ++end;
        }
        names.emplace_back(text + start, end - start);
        start = end + 1;
    }
    return names;
}

namespace {

bool joinOne(Socket socket, const addrinfo* group) {
    if (group->ai_family == AF_INET) {
        ip_mreq request{};
        request.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(group->ai_addr)->sin_addr;
        // No particular interface is named, here or by index 0 below, so the system chooses one.
        request.imr_interface.s_addr = htonl(INADDR_ANY);
        return setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
    }
    if (group->ai_family == AF_INET6) {
        ipv6_mreq request{};
        request.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(group->ai_addr)->sin6_addr;
        request.ipv6mr_interface = 0;
        return setsockopt(socket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) == 0;
    }
    return false;
}

}  // namespace

void joinGroups(Socket socket, int family, const char* text) {
    for (const std::string& name : splitGroupNames(text)) {
        addrinfo hints{};
        hints.ai_family = family;
        // Restricting the socket type keeps the resolver from listing the same address once per
        // type.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* results = nullptr;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0) {
            continue;
        }
        for (const addrinfo* a = results; a; a = a->ai_next) {
            // One membership per name is enough: the first address that joins ends the search.
            if (joinOne(socket, a)) {
                break;
            }
        }
        freeaddrinfo(results);
    }
}

void setMulticastOptions(Socket socket, const sockaddr* destination, int loopback, int ttl) {
    // For any other destination the socket's options stay as they were.
    if (!isMulticast(destination)) {
        return;
    }
    if (destination->sa_family == AF_INET) {
        setsockopt(socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loopback, sizeof loopback);
        setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    } else {
        setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loopback, sizeof loopback);
        setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
    }
}

}  // namespace kovra
