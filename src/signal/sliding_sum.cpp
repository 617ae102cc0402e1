#include "sliding_sum.h"

#include <algorithm>

namespace kovra {

SlidingSum::SlidingSum(size_t window) {
    const size_t chunk = std::min(kChunk, window);
    // At most window / chunk + 1 complete chunks hold a value of the window
    // at once, counting the one that has just completed.
    const size_t slots = window / chunk + 2;
    values_ = std::make_unique<double[]>(window);
    chunkSums_ = std::make_unique<double[]>(slots);
    cursor_.values_ = values_.get();
    cursor_.chunkSums_ = chunkSums_.get();
    cursor_.window_ = window;
    cursor_.chunk_ = chunk;
    cursor_.slots_ = slots;
    clear();
}

void SlidingSum::clear() {
    Cursor& c = cursor_;
    std::fill(c.values_, c.values_ + c.window_, 0.0);
    std::fill(c.chunkSums_, c.chunkSums_ + c.slots_, 0.0);
    // The zeros are complete chunks from the oldest on and, when the chunk
    // does not divide the window, the start of an unfinished one.
    c.next_ = 0;
    c.filled_ = c.window_ % c.chunk_;
    c.dropped_ = 0;
    c.oldestSlot_ = 0;
    c.newestSlot_ = c.window_ / c.chunk_;
    c.newest_ = 0.0;
    c.middle_ = 0.0;
}

// The chunk is the `chunk_` positions before `next_`, all in the window.
void SlidingSum::Cursor::completeChunk() {
    double sum = 0.0;
    const auto suffixes = [this, &sum](size_t from, size_t to) {
        for (size_t i = to; i-- > from;) {
            sum += values_[i];
            values_[i] = sum;
        }
    };
    if (next_ >= chunk_) {
        suffixes(next_ - chunk_, next_);
    } else {
        suffixes(0, next_);
        suffixes(window_ - (chunk_ - next_), window_);
    }
    chunkSums_[newestSlot_] = sum;
    newestSlot_ = newestSlot_ + 1 == slots_ ? 0 : newestSlot_ + 1;
    middle_ += sum;
    newest_ = 0.0;
    filled_ = 0;
}

// The next chunk, complete by now, becomes the oldest and leaves the middle.
void SlidingSum::Cursor::dropOldestChunk() {
    oldestSlot_ = oldestSlot_ + 1 == slots_ ? 0 : oldestSlot_ + 1;
    double sum = 0.0;
    for (size_t i = oldestSlot_ + 1 == slots_ ? 0 : oldestSlot_ + 1; i != newestSlot_;
         i = i + 1 == slots_ ? 0 : i + 1) {
        sum += chunkSums_[i];
    }
    middle_ = sum;
    dropped_ = 0;
}

}  // namespace kovra
