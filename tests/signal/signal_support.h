// Signal objects for tests, built into the test program: source~ plays given
// samples (then zeros), capture~ keeps every sample it receives, probe~ passes
// two signals through and records what the chain tells it. And an audio
// session that takes the chain down at its end.
#pragma once

#include "patch.h"

#include "kovra/host_audio.h"

#include <string>
#include <vector>

namespace kovra::test {

void registerTestSignalClasses();

// Set on the main thread between runs.
void setSamples(t_object* source, std::vector<double> samples);
// What a capture~ received so far (main thread, between runs).
std::vector<double> captured(t_object* capture);
void clearCaptured(t_object* capture);

struct ProbeRecord {
    std::vector<std::vector<short>> counts;  // per dsp64 call
    std::vector<double> rates;
    std::vector<long> inlets;                // proxy_getinlet of each number received
    std::vector<double> numbers;
    bool aliased = false;                    // the last block's inputs were its outputs
    long blocks = 0;
};
ProbeRecord probeRecord(t_object* probe);

// Starts the chain; stops it (and the audio thread) when destroyed, before
// the patch frees its objects.
class AudioSession {
public:
    explicit AudioSession(double sampleRate = 44100.0, long blockSize = 64);
    ~AudioSession();
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;
    void run(long blocks);
};

// Renders `frames` samples of a capture~ created with room for them: starts
// the chain at the rate and block size, runs whole blocks, stops it.
std::vector<double> renderFrames(t_object* capture, long frames, double sampleRate,
                                 long blockSize);

// A text file in the patch's folder, one value per line.
std::string writeLines(const Patch& patch, const std::string& name, const std::vector<std::string>& lines);
std::vector<std::string> readLines(const std::string& path);

}  // namespace kovra::test
