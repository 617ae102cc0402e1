// The statistics of kovra.stat: mean, population deviation, extremes and count
// of every value received, or of the most recent ones when a window size is set.
//
// An input costs amortised constant time, whatever the order of the values.
// The sums are kept incrementally, but they never go wrong for good: they are
// compensated sums of the values minus a shift taken from the window (so
// 1e9 + 1, 1e9 + 2, 1e9 + 3 keep their spread), scaled by a power of two
// chosen from the largest magnitude in the window (so no square overflows, as
// those of 1e200 would, nor vanishes, as those of 1e-200 would), the
// non-finite values are counted apart (so an inf spoils the results only
// while it is in the window), and the sums are recomputed from the window
// whenever the scale must change, the shift falls outside the window's
// extremes, a value that has left lay far further from the shift than any
// value still in the window (its rounding would swamp theirs), or as many
// values have left as the window holds. An extreme that leaves is found again from a monotonic queue of the
// window's candidates instead of a scan of the window.
#pragma once

#include <deque>

namespace kovra::stat {

struct Results {
    double mean = 0;
    double deviation = 0;
    double minimum = 0;
    double maximum = 0;
    long count = 0;
};

class StatWindow {
public:
    explicit StatWindow(long windowSize = 0);

    // Stores v, letting the oldest value leave when the window is full. On
    // failure (out of memory) nothing changes.
    void addValue(double v);
    // Positive: keep at most n values (the newest); otherwise unlimited.
    void setSize(long n);
    // Forgets every value; the window size stays.
    void clear();

    Results results() const;
    long windowSize() const { return windowSize_; }

private:
    // A sum with its running compensation (Neumaier).
    struct CompensatedSum {
        double sum = 0;
        double compensation = 0;
        void add(double x);
        double value() const { return sum + compensation; }
    };

    // Where the largest finite magnitude in the window lies; each range has
    // its scale.
    enum class Range { Small, Middle, Large };

    Range neededRange() const;
    void count(double v, long step);
    void include(double v);
    void exclude(double v);
    void recomputeSums();
    bool sumsDrifted() const;
    void rescanExtremes();
    void enqueueCandidates(double v);
    void dequeueCandidates(double m);
    void updateStatistics();

    long windowSize_ = 0;
    std::deque<double> values_;  // newest first
    // Oldest first, the values that a scan of the window from the newest to
    // the oldest would end on: each is below (above) every value that came
    // after it, up to a NaN, which ends a run (a scan that meets a NaN takes
    // the next older value whatever it is). The front is what such a scan
    // gives. Kept only while the window has a size.
    std::deque<double> minimumCandidates_;
    std::deque<double> maximumCandidates_;
    Range range_ = Range::Small; // the range the sums are scaled for
    double scale_ = 1;           // a power of two, by which finite values are multiplied
    double shift_ = 0;           // a scaled value, subtracted from every scaled finite value
    CompensatedSum sum_;         // of the scaled and shifted finite values
    CompensatedSum sumOfSquares_;
    double farthest_ = 0;        // the largest |scaled value - shift| summed since the recompute
    long nanCount_ = 0;
    long positiveInfinities_ = 0;
    long negativeInfinities_ = 0;
    long middleCount_ = 0;  // finite values of the middle range
    long largeCount_ = 0;   // finite values of the large range
    unsigned long departuresSinceRecompute_ = 0;
    double mean_ = 0;
    double deviation_ = 0;
    double minimum_ = 0;  // +inf also marks a minimum to be found by a scan
    double maximum_ = 0;  // -inf likewise for the maximum
};

}  // namespace kovra::stat
