// The stream sets of a network object: sender streams, whose cleared content
// it sends, and listener streams, into which it hands the bytes it receives.
#pragma once

#include "byte_vector.h"
#include "host.h"

#include <set>
#include <vector>

namespace kovra {

class Server;

// The object mutex and the two sets. The object holds a host reference on
// every sender name (so their notifications reach its `notify`); listener
// names are looked up only when bytes are handed over.
class StreamBinding {
public:
    StreamBinding();
    ~StreamBinding();
    StreamBinding(const StreamBinding&) = delete;
    StreamBinding& operator=(const StreamBinding&) = delete;

    void registerSender(t_object* x, t_symbol* name);
    void unregisterSender(t_object* x, t_symbol* name);
    // The set becomes {name}, or empty for an empty name.
    void bindSender(t_object* x, t_symbol* name);
    void registerListener(t_symbol* name);
    void unregisterListener(t_symbol* name);
    void bindListener(t_symbol* name);

    // Free routine: dereference and forget every sender name.
    void dereferenceSenders(t_object* x);

    std::vector<t_symbol*> senders() const;
    std::vector<t_symbol*> listeners() const;
    bool hasListeners() const;

    // Guards the sets; an external may guard a few fields of its own with it.
    t_systhread_mutex mutex() const { return mutex_; }

private:
    t_systhread_mutex mutex_ = nullptr;
    std::set<t_symbol*> senders_;
    std::set<t_symbol*> listeners_;
};

// Looks the kovra.stream object of the name up (dereferencing it at once, so
// the caller is never subscribed to its own listener streams), then
// internal_addarray with the bytes and internal_clear. Main thread: the object
// sends it with the received bytes (postList).
void deliverToListener(t_object* x, t_symbol* name, const ByteVector& bytes);

// `notify` of an object with sender streams: a before_clear's content goes to
// the network through the server, with no endpoint; errors are dropped.
void forwardClearedStream(Server& server, t_symbol* message, void* data);

}  // namespace kovra
