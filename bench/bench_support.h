// What every benchmark program needs around its pairs: loopback addresses,
// objects that must exist, a raw read of a known amount, and the main routine.
#pragma once

#include "kovra/host_control.h"
#include "kovra/max.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kovra::bench {

inline sockaddr_in loopback(long port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// A benchmark without its object measures nothing: stop the program.
inline t_object* createOrExit(const std::string& box) {
    t_object* x = kovra::host::createObject(box);
    if (!x) {
        std::fprintf(stderr, "cannot create %s\n", box.c_str());
        std::exit(1);
    }
    return x;
}

// Reads until `amount` bytes have arrived or the connection ends.
inline void receiveAmount(int fd, std::size_t amount, std::vector<unsigned char>& buffer) {
    std::size_t got = 0;
    while (got < amount) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
}

inline int runBenchmarks(int argc, char** argv) {
    kovra::host::initialise();
    kovra::host::addExternalsPath(KOVRA_EXTERNALS_DIR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return kovra::host::shutdown(std::chrono::seconds(5)) ? 0 : 1;
}

}  // namespace kovra::bench
