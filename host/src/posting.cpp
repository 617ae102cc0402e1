// The Max window: one log of tagged lines, written from any thread.
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace kovra::host {

namespace {

// The mutex guards both the lines and the listener.
struct Window {
    // Recursive so that a listener may post (its line follows the current one).
    std::recursive_mutex mutex;
    std::vector<LogLine> lines;
    std::function<void(const LogLine&)> listener;
};

// Never destroyed, so posting still works from static destructors.
Window& window() {
    static Window* w = new Window;
    return *w;
}

// Above zero while a plug-in's main runs on this thread; posts from other threads are not
// affected.
thread_local int pluginMainDepth = 0;

// Formats into a small buffer first and allocates only when the text is longer. A text of 255
// characters fits with its terminator; one of 300 gives n = 300, so 301 bytes are written and the
// terminator is cut off again.
std::string format(const char* fmt, va_list args) {
    if (!fmt) {
        return {};
    }
    va_list copy;
    // A va_list can be walked only once, so the first try uses a copy and leaves args for the
    // second.
    va_copy(copy, args);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) {
        return {};
    }
    if (static_cast<size_t>(n) < sizeof small) {
        return std::string(small, static_cast<size_t>(n));
    }
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

void postFormatted(t_object* x, LogKind kind, const char* fmt, va_list args) {
    internal::writeLog(x, kind, format(fmt, args));
}

}  // namespace

void writeLogLine(const LogLine& line) {
    auto& w = window();
    std::lock_guard lock(w.mutex);
    // Stored before the listener is called, so a listener that reads the log finds this line in
    // it.
    w.lines.push_back(line);
    if (w.listener) {
        w.listener(w.lines.back());
    }
}

// Returns a copy, which stays valid while other threads go on posting.
std::vector<LogLine> logLines() {
    auto& w = window();
    std::lock_guard lock(w.mutex);
    return w.lines;
}

void clearLog() {
    auto& w = window();
    std::lock_guard lock(w.mutex);
    w.lines.clear();
}

// Replaces the previous listener; an empty function turns listening off.
void setLogListener(std::function<void(const LogLine&)> listener) {
    auto& w = window();
    std::lock_guard lock(w.mutex);
    w.listener = std::move(listener);
}

std::string formatLogLine(const LogLine& line) {
    switch (line.kind) {
    case LogKind::Warning:
        return line.source + ": warning: " + line.text;
    case LogKind::Error:
        return line.source + ": error: " + line.text;
    case LogKind::Post:
        break;
    }
    return line.source + ": " + line.text;
}

namespace internal {

void writeLog(t_object* x, LogKind kind, const std::string& text) {
    LogLine line{sourceName(x), kind, text};
    // Set only for lines without an object that are posted while a plug-in's main runs on this
    // thread.
    line.credit = !x && pluginMainDepth > 0;
    writeLogLine(line);
}

// A depth and not a flag, so that one main started inside another does not end the outer one's
// state. Each start needs its finish on the same thread.
void pluginMainStarted() { ++pluginMainDepth; }
void pluginMainFinished() { --pluginMainDepth; }

}  // namespace internal
}  // namespace kovra::host

using kovra::host::LogKind;

void object_post(t_object* x, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    kovra::host::postFormatted(x, LogKind::Post, fmt, args);
    va_end(args);
}

void object_warn(t_object* x, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    kovra::host::postFormatted(x, LogKind::Warning, fmt, args);
    va_end(args);
}

void object_error(t_object* x, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    kovra::host::postFormatted(x, LogKind::Error, fmt, args);
    va_end(args);
}

void post(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    kovra::host::postFormatted(nullptr, LogKind::Post, fmt, args);
    va_end(args);
}

void error(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    kovra::host::postFormatted(nullptr, LogKind::Error, fmt, args);
    va_end(args);
}
