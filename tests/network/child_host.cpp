/*
 * Starts the host program as a child with pipes on its three standard streams, feeds it the whole
 * script, then collects its output on a reader thread. That thread splits standard output into
 * lines and keeps standard error as one string, both under mutex_, and signals changed_ so the
 * waiting calls can test their conditions again. The reader ends once both pipes reach end of
 * file, which sets closed_ and releases the waits early. The process is reaped in exitCode or else
 * in the destructor, and pid_ records which of them still has to do it.
 */
#include "child_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace kovra::test {

// When a pipe or the fork fails, the constructor returns with pid_ at -1 and no reader thread, so
// running() tells the caller whether the start worked.
ChildHost::ChildHost(const std::string& script, long descriptorLimit) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return;
    }
    // Everything the child needs is made before the fork: between the fork
    // and the exec it only makes system calls.
    std::string program = KOVRA_HOST_PROGRAM;
    std::string noCredits = "--no-credits";
    std::string fromInput = "-";
    char* argv[] = {program.data(), noCredits.data(), fromInput.data(), nullptr};
    const rlimit limit{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The copies made by dup2 do not carry O_CLOEXEC, so descriptors 0 to 2 survive the exec
        // while everything from 3 up is closed and does not count against the limit.
        close_range(3, ~0U, 0);
        if (descriptorLimit > 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            _exit(126);
        }
        execv(argv[0], argv);
        // _exit skips the parent's exit handlers and stdio buffers, which the fork duplicated. 127
        // marks a failed exec, 126 a limit that could not be set.
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: an open write end here would keep the
    // reader from seeing end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid_ < 0) {
        close(in[1]), close(out[0]), close(err[0]);
        return;
    }
    out_ = out[0];
    err_ = err[0];
    for (std::size_t done = 0; done < script.size();) {
        const ssize_t n = write(in[1], script.data() + done, script.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Closing the pipe gives the child end of file after the script.
    close(in[1]);
    reader_ = std::thread([this] { read(); });
}

ChildHost::~ChildHost() {
    // pid_ is -1 once exitCode has reaped the child, so a process that reuses the number is not
    // killed. The kill comes before the join because the reader runs until the pipes close.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    if (out_ >= 0) {
        close(out_);
    }
    if (err_ >= 0) {
        close(err_);
    }
}

void ChildHost::read() {
    pollfd entries[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    char buffer[4096];
    while (entries[0].fd >= 0 || entries[1].fd >= 0) {
        if (poll(entries, 2, -1) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (entries[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(entries[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                // poll skips a negative descriptor and clears its revents, so one stream can end
                // while the other is still read.
                entries[i].fd = -1;
                continue;
            }
            std::lock_guard lock(mutex_);
            if (i == 1) {
                errors_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            partial_.append(buffer, static_cast<std::size_t>(n));
            // A read may stop in mid-line: "a\nb\nc" adds "a" and "b" to lines_ and leaves "c" in
            // partial_ until its newline comes.
            for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
                lines_.push_back(partial_.substr(0, end));
                partial_.erase(0, end + 1);
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

bool ChildHost::waitLines(const std::function<bool(const std::vector<std::string>&)>& condition,
                          std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition runs with mutex_ held, so it must not call lines(), count() or errors(). It is
    // tested again after the wait because closed_ alone also ends it.
    return changed_.wait_for(lock, timeout, [&] { return condition(lines_) || closed_; }) &&
           condition(lines_);
}

bool ChildHost::waitLine(const std::function<bool(const std::string&)>& condition,
                         std::chrono::milliseconds timeout) {
    return waitLines([&](const std::vector<std::string>& lines) {
        return std::any_of(lines.begin(), lines.end(), condition);
    }, timeout);
}

bool ChildHost::waitLine(const std::string& line, std::chrono::milliseconds timeout) {
    return waitLine([&](const std::string& l) { return l == line; }, timeout);
}

std::vector<std::string> ChildHost::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t ChildHost::count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::vector<long> ChildHost::echoedNumbers(std::chrono::milliseconds timeout) {
    std::vector<long> numbers;
    const auto isEcho = [](const std::string& l) { return l.rfind("# ", 0) == 0; };
    if (!waitLine(isEcho, timeout)) {
        return numbers;
    }
    const std::vector<std::string> all = lines();
    // The search must succeed, since lines_ only grows and waitLine has seen a match. "# 5000
    // 5001" gives {5000, 5001}; the first word that is not a number ends the list.
    std::istringstream words(std::find_if(all.begin(), all.end(), isEcho)->substr(2));
    for (long n = 0; words >> n;) {
        numbers.push_back(n);
    }
    return numbers;
}

int ChildHost::exitCode(const std::function<void()>& nudge, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        if (nudge) {
            nudge();
        }
        // The lock is taken after nudge, so nudge may call the methods that lock mutex_. New
        // output cuts the pause short.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    pid_ = -1;
    // Joining here means lines() and errors() are complete when the exit code is returned.
    if (reader_.joinable()) {
        reader_.join();
    }
    // A child ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ChildHost::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

}  // namespace kovra::test
