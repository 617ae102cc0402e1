// The main loop as tests and the runner drive it: the thread that initialises
// the host runs queued main-thread work whenever it pumps.
#include "audio_internal.h"
#include "internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kovra::host {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Short enough that a condition changed by another thread is seen quickly,
// long enough that waiting costs nothing.
constexpr milliseconds pollPeriod{2};

}  // namespace

void initialise() {
    static std::once_flag once;
    std::call_once(once, [] {
        internal::setMainThread();
        internal::startScheduler();
    });
}

void runPending() {
    if (!internal::isMainThread()) {
        std::fprintf(stderr, "kovra host: the main loop was run outside the main thread\n");
        std::abort();
    }
    internal::runMainQueue();
}

// Work flows from threads to clocks to the main queue (a thread's last act may
// schedule a clock, whose routine queues main-thread work), so they are looked
// at in that order: whatever a stage handed on before it finished is seen by
// the later look.
bool isIdle() {
    return internal::liveThreads() == 0 && internal::busyClocks() == 0 &&
           internal::mainQueueEmpty();
}

bool pumpUntil(const std::function<bool()>& condition, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        runPending();
        if (condition()) {
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        internal::waitForMainWork(
            std::min(pollPeriod, std::chrono::ceil<milliseconds>(deadline - now)));
    }
}

bool pumpUntilIdle(milliseconds timeout) { return pumpUntil(isIdle, timeout); }

void pumpFor(milliseconds duration) {
    pumpUntil([] { return false; }, duration);
}

bool shutdown(milliseconds timeout) {
    audio::stop();
    internal::freeAllObjects();
    bool idle = pumpUntilIdle(timeout);
    internal::unloadPlugins();
    return idle;
}

}  // namespace kovra::host
