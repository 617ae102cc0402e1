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

// The listener streams that received bytes go to after the outlet, and the
// object that refers to them.
struct Listeners {
    t_object* owner = nullptr;
    StreamBinding* binding = nullptr;
};

struct OutletMessage {
    enum class Kind { Int, List, Anything, Bytes };

    Kind kind = Kind::Int;
    void* outlet = nullptr;
    t_symbol* selector = nullptr;  // Anything only
    std::vector<t_atom> atoms;     // Int, List, Anything
    // The object the message is for: the default queue drops its messages
    // when it is freed.
    t_object* owner = nullptr;
    // Bytes: kept as bytes until the main thread sends them, then handed to
    // the listener streams (none when the binding is null).
    ByteVector bytes;
    Listeners listeners;
    // Bytes: when set, `atoms` (where the bytes came from) leave this outlet
    // as a list first.
    void* fromOutlet = nullptr;
};

// Main thread. Between two outlet calls of one message (pieces of a long
// list, the list and the streams) it stops once the guard is dead.
void deliverOutletMessage(OutletMessage& message, const ParentRef& guard);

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
    void postAll(OutletQueue::Items& messages, OutletQueue::Items& spares, std::size_t wanted) const {
        queue_->postAll(ref_, messages, spares, wanted);
    }
    const ParentRef& ref() const { return ref_; }
    // Messages posted and not yet delivered.
    std::size_t backlog() const { return queue_->pendingCount(ref_); }
    // backlog() without a lock, for a caller that knows the queue exists.
    std::size_t backlogHint() const { return queue_->pendingHint(); }

private:
    OutletQueue* queue_;
    ParentRef ref_;
};

void postInt(const OutletSender& sender, void* outlet, t_atom_long value);
void postList(const OutletSender& sender, void* outlet, long count, const t_atom* atoms);
// The bytes as a list of ints 0..255 (converted on the main thread), then,
// when the listeners' binding has any, internal_addarray and internal_clear
// of every listener stream with the same bytes.
void postList(const OutletSender& sender, void* outlet, const ByteVector& bytes,
              Listeners listeners = {});
void postAnything(const OutletSender& sender, void* outlet, t_symbol* selector, long count,
                  const t_atom* atoms);

// The blocks one thread reads in a wake-up, posted together: each is read
// into buffer() and made a message by add(); post() hands them to the queue
// in order under one lock with at most one wake-up. The messages are the
// queue's delivered ones, buffers and all, so a steady flow allocates and
// copies nothing. One per posting thread.
class ReceivedBlocks {
public:
    // Where the next block is read to.
    ByteVector& buffer();
    // The block in buffer() as postList sends it.
    void add(void* outlet, Listeners listeners = {});
    // The block in buffer() as postReceived sends it: "0 host port" from
    // intout, then the bytes from listout and to the listeners.
    void addReceived(void* intout, void* listout, t_symbol* host, long port,
                     Listeners listeners = {});
    // Hands over the blocks added since the last post (nothing when none).
    void post(const OutletSender& sender);

private:
    OutletMessage& current();

    std::unique_ptr<OutletMessage> current_;
    OutletQueue::Items ready_;
    OutletQueue::Items spares_;
};

// The error's text to the Max window (verbose on) and its code to the outlet,
// through the sender or, without one, through the module-wide default queue.
// A code of 0 reports nothing.
void reportError(const ErrnoError& error, bool verbose, t_object* object, void* outlet,
                 const OutletSender* sender);
// Drops what the default queue still holds for the object: free routines of
// objects that call reportError without a sender call it.
void dropPendingReports(t_object* object);

}  // namespace kovra
