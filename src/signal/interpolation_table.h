// One curve over one cycle of a 64-bit phase, read with linear interpolation
// between its points: the top bits of the phase pick the interval, the rest
// are the fraction within it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kovra {

class InterpolationTable {
public:
    // count 0: one period of a cosine over 4096 intervals.
    InterpolationTable(size_t count, const double* points, bool periodic);

    // Rebuilds the table from count points (a periodic curve repeats its first
    // point at the end). The number of intervals must be a power of two of at
    // least 2; otherwise, or without memory, the table is left empty. True when
    // the table holds a curve.
    bool loadPoints(size_t count, const double* points, bool periodic);

    bool empty() const { return intervals_ == 0; }
    uint64_t intervals() const { return intervals_; }

    // What a lookup reads, copied out so that a block routine can keep it in
    // registers while it writes samples. Valid until the table is reloaded.
    struct Reader {
        uint8_t shift;
        uint64_t fractionMask;
        double fractionScale;
        const double* values;

        double operator()(uint64_t phase) const {
            const uint64_t i = phase >> shift;
            const double fraction = static_cast<double>(phase & fractionMask) * fractionScale;
            return values[i] + (values[i + 1] - values[i]) * fraction;
        }
    };
    Reader reader() const { return {shift_, fractionMask_, fractionScale_, values_.get()}; }

    // Must not be called on an empty table.
    double lookup(uint64_t phase) const { return reader()(phase); }

private:
    uint8_t shift_ = 0;
    uint64_t intervals_ = 0;
    uint64_t fractionMask_ = 0;
    double fractionScale_ = 0.0;
    std::unique_ptr<double[]> values_;
};

}  // namespace kovra
