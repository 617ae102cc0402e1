/*
 * Builds the shared symbols on first use, which a constant initialized at load time forces early.
 */
#include "network_symbols.h"

#include "socket.h"

namespace kovra {

namespace {

NetworkSymbols make() {
    // Listed in the field order of NetworkSymbols.
    return NetworkSymbols{gensym(""),           gensym("kovra.stream"),  gensym("before_clear"),
                          gensym("internal_addarray"), gensym("internal_clear"),
                          gensym("connected"),  gensym("disconnected")};
}

// Interned when the plug-in is loaded.
const bool interned = (initNetworkSymbols(), true);

}  // namespace

const NetworkSymbols& networkSymbols() {
    // A local static is ready even when another file's initializer asks first.
    static const NetworkSymbols symbols = make();
    return symbols;
}

void initNetworkSymbols() { (void)networkSymbols(); }

t_symbol* emptySymbol() { return networkSymbols().empty; }

}  // namespace kovra
