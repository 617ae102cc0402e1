#pragma once

#include "host.h"

namespace kovra {

// Symbols the network plug-ins compare against, interned once at load.
struct NetworkSymbols {
    t_symbol* empty;
    t_symbol* streamClass;
    t_symbol* beforeClear;
    t_symbol* internalAddarray;
    t_symbol* internalClear;
    t_symbol* connected;
    t_symbol* disconnected;
};

const NetworkSymbols& networkSymbols();
void initNetworkSymbols();

}  // namespace kovra
