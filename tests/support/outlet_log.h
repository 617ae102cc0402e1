// Every outlet of an object tapped into one log, so that the order of output
// across outlets can be checked. The log must outlive the object.
#pragma once

#include "patch.h"

#include "kovra/host_control.h"

#include <mutex>
#include <string>
#include <vector>

namespace kovra::test {

class OutletLog {
public:
    void tap(t_object* x, long outlets) {
        for (long outlet = 0; outlet < outlets; ++outlet) {
            host::tapOutlet(x, outlet, [this, outlet](t_symbol* s, long argc, const t_atom* argv) {
                Message m;
                m.selector = s->s_name;
                m.atoms.assign(argv, argv + argc);
                std::lock_guard lock(mutex_);
                lines_.push_back(std::to_string(outlet) + ": " + m.text());
            });
        }
    }
    // "1: connected 127.0.0.1 5000", "0: 97 98 99", in order.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    bool contains(const std::string& line) const {
        std::lock_guard lock(mutex_);
        for (const std::string& l : lines_) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace kovra::test
