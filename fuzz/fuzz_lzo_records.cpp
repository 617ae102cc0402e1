// Packed records from anywhere: arbitrary bytes go through the safe LZO1X
// decompressor into a small buffer and then the record reader, and straight
// into the reader. Neither may read or write outside its buffers.
#include "message_record.h"

#include <lzo/lzo1x.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct CountingSink {
    size_t messages = 0;
    void bang() { ++messages; }
    void message(std::vector<t_atom>& atoms) {
        if (atoms.empty()) {
            std::abort();
        }
        ++messages;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready) {
        std::abort();
    }
    kovra::lzo::readRecords(data, size, CountingSink{});

    constexpr size_t capacity = 4096;
    // Exactly the capacity, so ASan sees any write past it.
    auto out = std::make_unique<unsigned char[]>(capacity);
    lzo_uint produced = capacity;
    if (lzo1x_decompress_safe(data, size, out.get(), &produced, nullptr) == LZO_E_OK) {
        if (produced > capacity) {
            std::abort();
        }
        kovra::lzo::readRecords(out.get(), produced, CountingSink{});
    }
    return 0;
}
