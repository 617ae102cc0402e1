// A test object that stands where another external would: it references a
// stream name with the class "kovra.stream", records every notification the
// name sends, can hold a notification open on a latch, and calls the stream's
// protocol through the named binding with object_method.
#pragma once

#include "byte_vector.h"
#include "kovra/max.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {

struct Notice {
    std::string msg;
    std::optional<ByteVector> bytes;  // none for a null data pointer
    std::thread::id thread;
};

class Probe {
public:
    explicit Probe(std::string name);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // The kovra.stream object that holds the name's binding now, or null.
    void* stream() const;

    template <typename... Args>
    void call(const char* selector, Args... args) const {
        object_method(stream(), gensym(selector), args...);
    }
    t_atom_ulong size() const;
    ByteVector bytes() const;  // the whole content through internal_getarray
    void add(const ByteVector& bytes) const;

    std::vector<Notice> notices() const;
    std::vector<std::string> messages() const;  // the notices' names
    void clearNotices();

    // Runs in the notifying thread, after the notice is recorded.
    void onNotify(std::function<void(const Notice&)> reaction);

    // The next notification named msg waits, inside its handler, until release().
    void holdNext(const std::string& msg);
    void waitUntilHeld() const;
    void release();

    void handle(t_symbol* msg, void* data);

private:
    std::string name_;
    t_object* object_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Notice> notices_;
    std::function<void(const Notice&)> reaction_;
    std::string holdMsg_;
    bool held_ = false;
    bool released_ = false;
};

ByteVector bytesOf(std::initializer_list<int> values);

}  // namespace kovra::test
