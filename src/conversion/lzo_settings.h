// What a kovra.lzo box asks for: the mode, the packed buffer size n and the
// stream names, and the capacities that follow from n.
#pragma once

#include "host.h"

#include <cstddef>
#include <vector>

namespace kovra::lzo {

inline constexpr size_t defaultBufferSize = 8192;
inline constexpr size_t maxBufferSize = 8388608;

// The largest input whose worst-case packed size (input + input / 16 + 67)
// fits n bytes; 0 when n is below 68.
constexpr size_t messageCapacity(size_t n) { return n < 68 ? 0 : (16 * n - 1072) / 17; }

struct LzoSettings {
    bool compress = false;
    size_t bufferSize = defaultBufferSize;
    std::vector<t_symbol*> names;  // in box order, without the empty symbol

    // No atoms: decompression with the default size. Otherwise a first atom
    // that is not an int is the mode word ("compress" or anything else), the
    // first int the size (clamped to 0..maxBufferSize), every symbol a name.
    static LzoSettings fromArguments(long argc, const t_atom* argv);
};

}  // namespace kovra::lzo
