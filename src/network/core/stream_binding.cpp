/*
 * Keeps two mutex-guarded name sets for a network object and moves bytes between them and the
 * network. The sender functions pair each name in the set with one host reference, so the set
 * doubles as the record of what must be dereferenced later. Listener names carry no reference;
 * deliverToListener looks the stream up at each delivery, while forwardClearedStream takes the
 * opposite path, from a stream's notification to the server.
 */
#include "stream_binding.h"

#include "mutex_guard.h"
#include "network_symbols.h"
#include "server.h"

namespace kovra {

namespace {

const char* streamClass() { return networkSymbols().streamClass->s_name; }

bool usable(t_symbol* name) { return name && name != networkSymbols().empty; }

}  // namespace

StreamBinding::StreamBinding() { systhread_mutex_new(&mutex_, 0); }

// Frees only the mutex: dereferenceSenders has to run first, while the object is still at hand, or
// the host references outlive the set.
StreamBinding::~StreamBinding() { systhread_mutex_free(mutex_); }

void StreamBinding::registerSender(t_object* x, t_symbol* name) {
    Guard guard(mutex_);
    // A name already in the set is not referenced again, so registering it twice still needs just
    // one unregisterSender.
    if (usable(name) && !senders_.count(name)) {
        globalsymbol_reference(x, name->s_name, streamClass());
        senders_.insert(name);
    }
}

void StreamBinding::unregisterSender(t_object* x, t_symbol* name) {
    Guard guard(mutex_);
    if (usable(name) && senders_.erase(name) == 1) {
        globalsymbol_dereference(x, name->s_name, streamClass());
    }
}

void StreamBinding::bindSender(t_object* x, t_symbol* name) {
    Guard guard(mutex_);
    // The old references go before the new one is taken. With {a, b} bound to b, both are dropped,
    // then b is referenced afresh, leaving {b} with one reference.
    for (t_symbol* old : senders_) {
        globalsymbol_dereference(x, old->s_name, streamClass());
    }
    senders_.clear();
    if (usable(name)) {
        globalsymbol_reference(x, name->s_name, streamClass());
        senders_.insert(name);
    }
}

void StreamBinding::registerListener(t_symbol* name) {
    Guard guard(mutex_);
    if (usable(name)) {
        listeners_.insert(name);
    }
}

void StreamBinding::unregisterListener(t_symbol* name) {
    Guard guard(mutex_);
    listeners_.erase(name);
}

void StreamBinding::bindListener(t_symbol* name) {
    Guard guard(mutex_);
    listeners_.clear();
    if (usable(name)) {
        listeners_.insert(name);
    }
}

void StreamBinding::dereferenceSenders(t_object* x) {
    Guard guard(mutex_);
    for (t_symbol* name : senders_) {
        globalsymbol_dereference(x, name->s_name, streamClass());
    }
    senders_.clear();
}

std::vector<t_symbol*> StreamBinding::senders() const {
    Guard guard(mutex_);
    // Returns a copy, so the caller can walk the names after the lock is released.
    return {senders_.begin(), senders_.end()};
}

std::vector<t_symbol*> StreamBinding::listeners() const {
    Guard guard(mutex_);
    return {listeners_.begin(), listeners_.end()};
}

bool StreamBinding::hasListeners() const {
    Guard guard(mutex_);
    return !listeners_.empty();
}

void deliverToListener(t_object* x, t_symbol* name, const ByteVector& bytes) {
    const NetworkSymbols& symbols = networkSymbols();
    void* stream = globalsymbol_reference(x, name->s_name, streamClass());
    globalsymbol_dereference(x, name->s_name, streamClass());
    // No object has that name at the moment: the bytes are dropped for this listener.
    if (stream) {
        object_method(stream, symbols.internalAddarray, &bytes);
        object_method(stream, symbols.internalClear);
    }
}

void forwardClearedStream(Server& server, t_symbol* message, void* data) {
    if (message != networkSymbols().beforeClear || !data) {
        return;
    }
    // The cast is unchecked; it relies on before_clear passing a ByteVector as its data.
    const auto* bytes = static_cast<const ByteVector*>(data);
    ErrnoError ignored;
    server.send(ignored, bytes->data(), bytes->size());
}

}  // namespace kovra
