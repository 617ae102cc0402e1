// Module-wide registry of short-lived worker threads: a finished thread hands
// its handle to the main thread, which joins it; threads still running when
// the plug-in unloads are joined then.
#pragma once

#include "host.h"

#include <cstddef>

namespace kovra {

// systhread_create of routine(argument) with the priority; the handle is
// recorded before the new thread can end. 0, or the host's error (nothing
// recorded).
long createThread(method routine, void* argument, long priority);

// The last call of a registered thread: hands its handle to the main thread
// to be joined, then ends the thread.
[[noreturn]] void threadExit();

// threadExit for a routine that then returns: no forced unwind, so the thread
// can also end while the plug-in unloads (the unwinder may not be loadable then).
void threadFinished();

// Threads started and not yet joined.
std::size_t registeredThreadCount();

// Joins every registered thread (run at unload; tests call it too).
void joinAllThreads();

}  // namespace kovra
