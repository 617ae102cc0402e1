/*
 * Registers a small Max class whose notify method passes each notification to the Probe that owns
 * the object, and attaches that object to a stream name. Notices arrive in the sender's thread and
 * are stored under one mutex, which the accessors also take to return copies. To hold a sender,
 * call holdNext, start the change in another thread, call waitUntilHeld, then release.
 */
#include "probe.h"

#include "host.h"

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

struct ProbeObject {
    t_object header;
    Probe* owner;
};

t_max_err probe_notify(ProbeObject* x, t_symbol*, t_symbol* msg, void*, void* data) {
    if (x->owner) {
        x->owner->handle(msg, data);
    }
    return MAX_ERR_NONE;
}

t_class* probeClass() {
    static t_class* c = [] {
        t_class* made =
            class_new("kovra.testProbe", nullptr, nullptr, sizeof(ProbeObject), nullptr, 0);
        class_addmethod(made, asMethod(probe_notify), "notify", A_CANT, 0);
        return made;
    }();
    return c;
}

}  // namespace

ByteVector bytesOf(std::initializer_list<int> values) {
    // The cast keeps the low eight bits, so 300 becomes 44, whereas the stream's own messages
    // limit it to 255.
    ByteVector bytes;
    for (int v : values) {
        bytes.push_back(static_cast<unsigned char>(v));
    }
    return bytes;
}

Probe::Probe(std::string name) : name_(std::move(name)) {
    object_ = static_cast<t_object*>(object_alloc(probeClass()));
    // Must precede the reference to the name: notifications can arrive from then on, and one
    // without an owner is dropped.
    reinterpret_cast<ProbeObject*>(object_)->owner = this;
    globalsymbol_reference(object_, name_.c_str(), "kovra.stream");
}

Probe::~Probe() {
    // Released first so that a handler still waiting can leave, then detached so that the name
    // does not keep a freed object.
    release();
    globalsymbol_dereference(object_, name_.c_str(), "kovra.stream");
    object_free(object_);
}

void* Probe::stream() const {
    void* bound = globalsymbol_reference(object_, name_.c_str(), "kovra.stream");
    globalsymbol_dereference(object_, name_.c_str(), "kovra.stream");
    return bound;
}

t_atom_ulong Probe::size() const {
    // Preset to an unlikely size, so a call that writes nothing is not taken for an empty stream;
    // bytes() does the same with 99.
    t_atom_ulong size = 12345;
    call("internal_size", &size);
    return size;
}

ByteVector Probe::bytes() const {
    ByteVector out{99};
    call("internal_getarray", t_atom_long{0}, static_cast<t_atom_long>(size()), &out);
    return out;
}

void Probe::add(const ByteVector& bytes) const {
    call("internal_addarray", &bytes);
}

std::vector<Notice> Probe::notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
}

std::vector<std::string> Probe::messages() const {
    std::vector<std::string> names;
    for (const auto& n : notices()) {
        names.push_back(n.msg);
    }
    return names;
}

void Probe::clearNotices() {
    std::lock_guard lock(mutex_);
    notices_.clear();
}

void Probe::onNotify(std::function<void(const Notice&)> reaction) {
    std::lock_guard lock(mutex_);
    reaction_ = std::move(reaction);
}

void Probe::holdNext(const std::string& msg) {
    std::lock_guard lock(mutex_);
    holdMsg_ = msg;
    held_ = false;
    released_ = false;
}

void Probe::waitUntilHeld() const {
    std::unique_lock lock(mutex_);
    const bool held = changed_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
    // A fatal assertion returns from this function only; the calling test goes on.
    ASSERT_TRUE(held) << "no notification was held";
}

void Probe::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

void Probe::handle(t_symbol* msg, void* data) {
    Notice notice{msg->s_name, std::nullopt, std::this_thread::get_id()};
    if (data) {
        notice.bytes = *static_cast<const ByteVector*>(data);
    }
    std::function<void(const Notice&)> reaction;
    {
        std::unique_lock lock(mutex_);
        notices_.push_back(notice);
        reaction = reaction_;
        if (!holdMsg_.empty() && holdMsg_ == notice.msg) {
            holdMsg_.clear();
            held_ = true;
            changed_.notify_all();
            // Waiting gives up the mutex, so notices() and release() work from other threads
            // meanwhile.
            changed_.wait(lock, [this] { return released_; });
        }
    }
    if (reaction) {
        // Runs on a copy and outside the lock, because a reaction may read the notices or cause
        // another notification, and the mutex is not recursive.
        reaction(notice);
    }
}

}  // namespace kovra::test
