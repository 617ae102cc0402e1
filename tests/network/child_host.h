// kovra-host playing a script in a child process of its own, for the tests
// that put a server under pressure: a low limit of open descriptors applies to
// the child alone, and the test reads the child's Max window as it comes.
#pragma once

#include "patience.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {

class ChildHost {
public:
    // descriptorLimit: the child's limit of open descriptors (0: inherited).
    explicit ChildHost(const std::string& script, long descriptorLimit = 0);
    // Kills the child if it still runs.
    ~ChildHost();
    ChildHost(const ChildHost&) = delete;
    ChildHost& operator=(const ChildHost&) = delete;

    bool running() const { return pid_ > 0; }

    // Waits until a line the child wrote on standard output (since it
    // started) satisfies the condition.
    bool waitLine(const std::function<bool(const std::string&)>& condition,
                  std::chrono::milliseconds timeout = patience);
    bool waitLine(const std::string& line, std::chrono::milliseconds timeout = patience);
    // Waits until the condition holds over all the lines.
    bool waitLines(const std::function<bool(const std::vector<std::string>&)>& condition,
                   std::chrono::milliseconds timeout = patience);
    std::vector<std::string> lines() const;
    std::size_t count(const std::string& line) const;
    // The words after `# ` of the first `echo` line: what `echo $PORT1 ...` printed.
    std::vector<long> echoedNumbers(std::chrono::milliseconds timeout = patience);

    // Waits for the child to end, repeating `nudge` every 50 ms meanwhile;
    // its exit code, or -1 when it did not end in time (then it is killed).
    int exitCode(const std::function<void()>& nudge = {}, std::chrono::milliseconds timeout = patience);
    // What the child wrote on standard error.
    std::string errors() const;

private:
    void read();

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string partial_;
    std::string errors_;
    bool closed_ = false;
    std::thread reader_;
};

}  // namespace kovra::test
