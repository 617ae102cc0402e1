// A receiver of an object's output may free the object, record and outlets
// included, before the outlet call returns. A call that sends more than one
// message therefore asks, before each further message and before it reads
// its record again, whether the object's free has begun. The answer lives
// apart from the record, so it can be asked when the record is gone.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace kovra {

// The record holds one. Its free routine calls end() first when its teardown
// must stop output before anything else; otherwise the record's destructor
// does. A sender takes a watch() before its first outlet call and asks it
// afterwards.
class Liveness {
public:
    class Watch {
    public:
        bool alive() const { return flag_->load(std::memory_order_acquire); }
        explicit operator bool() const { return alive(); }

    private:
        friend class Liveness;
        explicit Watch(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {}
        std::shared_ptr<const std::atomic<bool>> flag_;
    };

    Liveness() : flag_(std::make_shared<std::atomic<bool>>(true)) {}
    ~Liveness() { end(); }
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    Watch watch() const { return Watch(flag_); }
    void end() { flag_->store(false, std::memory_order_release); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// The messages of one call, from its first outlet call on: each send runs
// only while the object lives, so a receiver that frees the object ends the
// output there. A loop of sends asks alive() before each round.
class Outputs {
public:
    explicit Outputs(const Liveness& liveness) : watch_(liveness.watch()) {}

    bool alive() const { return watch_.alive(); }

    // Runs the sends in turn, each while the object lives; false once its
    // free has begun.
    template <typename... Sends>
    bool send(Sends&&... sends) const {
        return ((alive() && (static_cast<void>(std::forward<Sends>(sends)()), true)) && ...) && alive();
    }

private:
    Liveness::Watch watch_;
};

}  // namespace kovra
