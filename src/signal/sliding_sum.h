// The sum of the last `window` values pushed, all of them non-negative, in
// constant time per value and without subtraction. A running sum that adds
// the newest value and subtracts the oldest loses the small values to
// cancellation when a large one leaves (1e24 leaving 1e-6s behind leaves
// nothing or rounding noise); an exact recount of the window every so often
// costs time linear in the window in one block.
//
// Here the window is cut into chunks of `chunk()` values, counted from the
// oldest. A chunk, once complete, is overwritten in place by its suffix sums
// (each position holds the sum from itself to the chunk's end), so the sum of
// what is left of the oldest chunk is the value at the oldest position. The
// window's sum is that, plus the sum of the complete chunks after it (added
// anew from their totals when the oldest chunk changes), plus the values of
// the newest, unfinished chunk. Every term is a sum of non-negative values,
// so the result is within a few thousand roundings of the exact sum however
// the values differ in size. A chunk's completion costs `chunk()` additions,
// a change of oldest chunk one per chunk in the window; with chunks of 4096
// values and at most 2^23 values, both are a few microseconds.
#pragma once

#include <cstddef>
#include <memory>

namespace kovra {

class SlidingSum {
public:
    static constexpr size_t kChunk = 4096;

    // A window of zeros. Throws std::bad_alloc.
    explicit SlidingSum(size_t window);

    // Back to a window of zeros.
    void clear();

    // The state a block works on, copied into locals: a store through an
    // output vector cannot then be taken to change it.
    class Cursor {
    public:
        // Pushes a value (finite, not negative) and drops the oldest; returns
        // the sum of the window.
        double push(double value) {
            values_[next_] = value;
            next_ = next_ + 1 == window_ ? 0 : next_ + 1;
            newest_ += value;
            if (++filled_ == chunk_) {
                completeChunk();
            }
            if (++dropped_ == chunk_) {
                dropOldestChunk();
            }
            return values_[next_] + middle_ + newest_;
        }

    private:
        friend class SlidingSum;
        void completeChunk();
        void dropOldestChunk();

        double* values_ = nullptr;  // a ring, `next_` the oldest
        double* chunkSums_ = nullptr;  // a ring of the complete chunks' totals
        size_t window_ = 0;
        size_t chunk_ = 0;
        size_t slots_ = 0;  // of chunkSums_
        size_t next_ = 0;
        size_t filled_ = 0;   // values in the newest chunk
        size_t dropped_ = 0;  // values of the oldest chunk that have left
        size_t oldestSlot_ = 0;
        size_t newestSlot_ = 0;  // where the next complete chunk goes
        double newest_ = 0.0;  // the newest chunk's values
        double middle_ = 0.0;  // the complete chunks after the oldest
    };

    Cursor cursor() const { return cursor_; }
    void store(const Cursor& cursor) { cursor_ = cursor; }

    size_t window() const { return cursor_.window_; }
    size_t chunk() const { return cursor_.chunk_; }

private:
    std::unique_ptr<double[]> values_;
    std::unique_ptr<double[]> chunkSums_;
    Cursor cursor_;
};

}  // namespace kovra
