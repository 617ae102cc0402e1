// The main-thread outlet queue of a network object: worker threads post
// messages, the main thread sends them out of the object's outlets in order.
// Also carries the hand-over of received bytes to listener streams, so that
// streams are only ever called on the main thread.
#pragma once

#include "byte_vector.h"
#include "errno_error.h"
#include "host.h"
#include "long_output.h"
#include "main_thread_queue.h"
#include "parent.h"

#include <memory>
#include <vector>

namespace kovra {

class StreamBinding;

struct OutletMessage {
    enum class Kind { Int, List, Anything, Deliver };

    Kind kind = Kind::Int;
    void* outlet = nullptr;
    t_symbol* selector = nullptr;  // Anything only
    std::vector<t_atom> atoms;
    // The object the message is for (the default queue drops its messages
    // when it is freed; Deliver uses it as the referring object).
    t_object* owner = nullptr;
    // Deliver: the object's listener streams and the bytes to hand over.
    StreamBinding* binding = nullptr;
    ByteVector bytes;
    // List and Deliver: a handle on the queue's token, to stop between two
    // pieces of a long list or two streams when a receiver frees the object.
    ParentRef guard;
};

void deliverOutletMessage(OutletMessage& message);

class OutletQueue : public MainThreadQueue<OutletMessage> {
public:
    OutletQueue() : MainThreadQueue<OutletMessage>(&deliverOutletMessage) {}
};

// A thread's handle for posting to an OutletQueue; each holder owns its own.
// Posting after the queue is gone does nothing.
class OutletSender {
public:
    explicit OutletSender(OutletQueue& queue) : queue_(&queue), ref_(queue.ref()) {}
    OutletSender(const OutletSender&) = default;
    OutletSender& operator=(const OutletSender&) = default;

    void post(std::unique_ptr<OutletMessage> message) const {
        queue_->post(ref_, std::move(message));
    }
    const ParentRef& ref() const { return ref_; }
    // Messages posted and not yet delivered.
    std::size_t backlog() const { return queue_->pendingCount(ref_); }

private:
    OutletQueue* queue_;
    ParentRef ref_;
};

void postInt(const OutletSender& sender, void* outlet, t_atom_long value);
void postList(const OutletSender& sender, void* outlet, long count, const t_atom* atoms);
// The bytes as a list of ints 0..255.
void postList(const OutletSender& sender, void* outlet, const ByteVector& bytes);
void postAnything(const OutletSender& sender, void* outlet, t_symbol* selector, long count,
                  const t_atom* atoms);
// On the main thread, after what was posted before: internal_addarray and
// internal_clear of every listener stream of the binding, with a copy of the
// bytes. Nothing when the binding has no listeners.
void postDelivery(const OutletSender& sender, t_object* owner, StreamBinding& binding,
                  const ByteVector& bytes);

// The error's text to the Max window (verbose on) and its code to the outlet,
// through the sender or, without one, through the module-wide default queue.
// A code of 0 reports nothing.
void reportError(const ErrnoError& error, bool verbose, t_object* object, void* outlet,
                 const OutletSender* sender);
// Drops what the default queue still holds for the object: free routines of
// objects that call reportError without a sender call it.
void dropPendingReports(t_object* object);

}  // namespace kovra
