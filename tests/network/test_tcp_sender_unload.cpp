// Jobs of kovra.tcpSender still running when the plug-in unloads (at host
// exit) give up at once and are joined: unloading never waits for a peer.
// Its own program: the host unloads every plug-in at the end.
#include "raw_sockets.h"

#include "kovra/host_control.h"

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

using namespace std::chrono_literals;

TEST(TcpSenderUnload, RunningJobsEndWhenThePlugInUnloads) {
    host::initialise();
    host::addExternalsPath(KOVRA_EXTERNALS_DIR);
    Sink sink;
    BlackHole hole;
    t_object* stream = host::createObject("kovra.stream unload");
    ASSERT_NE(stream, nullptr);
    for (long port : {sink.port(), hole.port()}) {
        t_object* x = host::createObject("kovra.tcpSender 127.0.0.1 " + std::to_string(port) + " unload");
        ASSERT_NE(x, nullptr);
        const Bytes bytes(16u << 20, 1);
        object_method(stream, gensym("internal_addarray"), &bytes);
        host::sendText(stream, 0, "clear");
    }
    host::pumpFor(100ms);
    EXPECT_FALSE(host::isIdle()) << "both jobs are still running";
    // Far below the stall limit of a job (10 s) and a connect's time-out.
    const long long ms = millisecondsOf([] { host::shutdown(200ms); });
    EXPECT_LT(ms, promptMs);
}

}  // namespace
}  // namespace kovra::test
