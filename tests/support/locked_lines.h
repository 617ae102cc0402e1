#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kovra::test {

// Lines of text gathered from any thread, taken as a whole by the test.
class LockedLines {
public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }
    size_t size() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace kovra::test
