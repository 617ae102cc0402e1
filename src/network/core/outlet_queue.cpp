/*
 * Builds messages for outlets on the posting side and sends them out again on delivery. The post
 * functions each make a new message, while ReceivedBlocks collects blocks in reused ones and posts
 * them together. Delivery may run receivers that free the object, so the queue's token is asked
 * between sends. Errors reported without a sender go through one default queue, created on first
 * use, whose messages carry their owner so that they can be dropped.
 */
#include "outlet_queue.h"

#include "stream_binding.h"

#include <algorithm>
#include <atomic>

namespace kovra {

namespace {

std::unique_ptr<OutletMessage> makeMessage(OutletMessage::Kind kind, void* outlet) {
    auto message = std::make_unique<OutletMessage>();
    message->kind = kind;
    message->outlet = outlet;
    return message;
}

// A receiver of one piece may free the object: the queue's token, gone once
// the free routine has run, says whether to send the next.
void sendList(void* outlet, std::vector<t_atom>& atoms, const ParentRef& guard) {
    // An empty list is still sent, so the receiver hears of it.
    if (atoms.empty()) {
        outlet_list(outlet, nullptr, 0, nullptr);
        return;
    }
    outletLongList(outlet, atoms.size(), atoms.data(), [&guard] { return guard.alive(); });
}

// The atoms of every received block this plug-in sends.
ScratchAtoms receivedAtoms;

void sendBytes(OutletMessage& message, const ParentRef& guard) {
    // Where the data came from goes out before the data, so a receiver knows the sender when the
    // bytes arrive.
    if (message.fromOutlet) {
        sendList(message.fromOutlet, message.atoms, guard);
        if (!guard.alive()) {
            return;
        }
    }
    if (message.bytes.empty()) {
        outlet_list(message.outlet, nullptr, 0, nullptr);
    } else {
        outletBytes(message.outlet, message.bytes, receivedAtoms, [&guard] { return guard.alive(); });
    }
    StreamBinding* binding = message.listeners.binding;
    if (!binding) {
        return;
    }
    for (t_symbol* name : binding->listeners()) {
        // A receiver of the list or a stream's listeners may free this object.
        if (!guard.alive()) {
            return;
        }
        deliverToListener(message.listeners.owner, name, message.bytes);
    }
}

// Holds codes for objects that report without a queue of their own.
struct DefaultQueue {
    OutletQueue queue;
    // Declared after queue because it is built from it, and so also destroyed before it.
    OutletSender sender{queue};
};

// Kept apart from the static in defaultQueue so that dropPendingReports can look for the queue
// without creating it.
std::atomic<DefaultQueue*> defaultQueuePointer{nullptr};

// The default queue lives until the plug-in is unloaded.
struct DefaultQueueOwner {
    // Clearing the pointer in the same step lets a later dropPendingReports find nothing instead
    // of a deleted queue.
    ~DefaultQueueOwner() { delete defaultQueuePointer.exchange(nullptr); }
} defaultQueueOwner;

DefaultQueue& defaultQueue() {
    // Initialized once even when several threads report their first error together; a plain
    // pointer, since defaultQueueOwner does the deleting.
    static DefaultQueue* const queue = [] {
        auto* q = new DefaultQueue;
        defaultQueuePointer.store(q);
        return q;
    }();
    return *queue;
}

}  // namespace

void deliverOutletMessage(OutletMessage& message, const ParentRef& guard) {
    switch (message.kind) {
    case OutletMessage::Kind::Int:
        outlet_int(message.outlet, message.atoms.empty() ? 0 : atom_getlong(message.atoms.data()));
        break;
    case OutletMessage::Kind::List:
        sendList(message.outlet, message.atoms, guard);
        break;
    case OutletMessage::Kind::Anything:
        // Atoms beyond maxListAtoms are left off, which also bounds the count before it is
        // narrowed.
        outlet_anything(message.outlet, message.selector,
                        static_cast<short>(std::min<std::size_t>(maxListAtoms, message.atoms.size())),
                        message.atoms.empty() ? nullptr : message.atoms.data());
        break;
    case OutletMessage::Kind::Bytes:
        sendBytes(message, guard);
        break;
    }
}

void postInt(const OutletSender& sender, void* outlet, t_atom_long value) {
    auto message = makeMessage(OutletMessage::Kind::Int, outlet);
    message->atoms.resize(1);
    atom_setlong(message->atoms.data(), value);
    sender.post(std::move(message));
}

void postList(const OutletSender& sender, void* outlet, long count, const t_atom* atoms) {
    auto message = makeMessage(OutletMessage::Kind::List, outlet);
    // With a count of zero or less, atoms is not read and an empty list is posted.
    if (count > 0) {
        message->atoms.assign(atoms, atoms + count);
    }
    sender.post(std::move(message));
}

void postList(const OutletSender& sender, void* outlet, const ByteVector& bytes,
              Listeners listeners) {
    auto message = makeMessage(OutletMessage::Kind::Bytes, outlet);
    // The message gets its own copy, so the caller may reuse its buffer at once.
    message->bytes = bytes;
    if (listeners.binding && listeners.binding->hasListeners()) {
        message->listeners = listeners;
    }
    sender.post(std::move(message));
}

ByteVector& ReceivedBlocks::buffer() { return current().bytes; }

// Returns the message being filled, taking a spare before allocating. It stays the same one until
// add moves it to ready_. Nothing here clears a spare's bytes, so whoever fills the buffer must
// set its size as well as its contents.
OutletMessage& ReceivedBlocks::current() {
    if (!current_) {
        if (spares_.empty()) {
            current_ = std::make_unique<OutletMessage>();
        } else {
            current_ = std::move(spares_.back());
            spares_.pop_back();
        }
    }
    return *current_;
}

void ReceivedBlocks::add(void* outlet, Listeners listeners) {
    OutletMessage& message = current();
    // A spare still carries the values of its last use, so each field except the bytes just filled
    // is set anew.
    message.kind = OutletMessage::Kind::Bytes;
    message.outlet = outlet;
    message.selector = nullptr;
    message.atoms.clear();
    message.owner = nullptr;
    message.listeners = listeners.binding && listeners.binding->hasListeners() ? listeners : Listeners{};
    message.fromOutlet = nullptr;
    ready_.push_back(std::move(current_));
}

void ReceivedBlocks::addReceived(void* intout, void* listout, t_symbol* host, long port,
                                 Listeners listeners) {
    // The reference outlives the add below: moving the unique_ptr into ready_ changes who owns the
    // message, not where it is.
    OutletMessage& message = current();
    add(listout, listeners);
    message.fromOutlet = intout;
    message.atoms.resize(3);
    atom_setlong(&message.atoms[0], 0);
    atom_setsym(&message.atoms[1], host);
    atom_setlong(&message.atoms[2], port);
}

void ReceivedBlocks::post(const OutletSender& sender) {
    if (!ready_.empty()) {
        // Asks for just enough to fill up the stock: with a limit of 32 and 10 in hand, 22. The
        // comparison avoids an unsigned wrap when more are held.
        const std::size_t wanted = OutletQueue::maxSpares > spares_.size() ? OutletQueue::maxSpares - spares_.size() : 0;
        sender.postAll(ready_, spares_, wanted);
    }
}

void postAnything(const OutletSender& sender, void* outlet, t_symbol* selector, long count,
                  const t_atom* atoms) {
    auto message = makeMessage(OutletMessage::Kind::Anything, outlet);
    message->selector = selector;
    if (count > 0) {
        message->atoms.assign(atoms, atoms + count);
    }
    sender.post(std::move(message));
}

void reportError(const ErrnoError& error, bool verbose, t_object* object, void* outlet,
                 const OutletSender* sender) {
    if (!error.failed()) {
        return;
    }
    if (verbose) {
        object_error(object, "%s", error.message());
    }
    if (!outlet) {
        return;
    }
    if (sender) {
        postInt(*sender, outlet, error.code());
        return;
    }
    // Not done through postInt, which has no parameter for the owner that dropPendingReports
    // searches by.
    auto message = makeMessage(OutletMessage::Kind::Int, outlet);
    message->atoms.resize(1);
    atom_setlong(message->atoms.data(), error.code());
    message->owner = object;
    defaultQueue().sender.post(std::move(message));
}

// Has to run before the object's outlet goes away: the default queue outlives the object, so its
// token cannot tell that the object is gone.
void dropPendingReports(t_object* object) {
    if (DefaultQueue* queue = defaultQueuePointer.load()) {
        queue->queue.dropIf([object](const OutletMessage& m) { return m.owner == object; });
    }
}

}  // namespace kovra
