// Declarations shared between the host's own source files. Not part of the API.
#pragma once

#include "kovra/host_control.h"
#include "kovra/max.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace kovra::host::internal {

// ---- provided by the runtime side (threads.cpp, scheduler.cpp, posting.cpp, files.cpp)
bool isMainThread();
// Drops every defer/defer_low call queued for the object (called by object_free).
void dropDeferred(void* object);
// Number of threads started through systhread_create that are still alive.
int liveThreads();
void writeLog(t_object* x, LogKind kind, const std::string& text);
// The loader brackets each plug-in's `main` with these, so that lines posted
// with no object meanwhile (the credit lines) are marked as credits.
void pluginMainStarted();
void pluginMainFinished();

// Between the runtime side's own files.
void setMainThread();
void startScheduler();
// Wakes a main loop waiting in waitForMainWork (work queued, a thread ended).
void wakeMainLoop();
void waitForMainWork(std::chrono::milliseconds timeout);
// Runs the main-thread work queued before the call; the number of items run.
size_t runMainQueue();
bool mainQueueEmpty();
// Clocks scheduled or running.
int busyClocks();
// True when the call is to fail (failSysthreadCreate, failSysfileWrite).
bool takeSysthreadCreateFault();
bool takeSysfileWriteFault();

// ---- provided by the object side (objects.cpp, classes.cpp, loader.cpp, ...)
// The class name of any object, "max" for none.
std::string sourceName(t_object* x);
// Frees every object still alive, newest first.
void freeAllObjects();
void unloadPlugins();

}  // namespace kovra::host::internal
