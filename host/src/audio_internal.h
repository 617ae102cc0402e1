// Between the audio chain (audio.cpp) and the built-in signal classes
// (audio_classes.cpp). Not part of the API.
#pragma once

#include "internal.h"

namespace kovra::host::audio {

// An object that keeps what it receives until the main thread writes it out.
// The chain calls both routines on the main thread while no block runs.
class Sink {
public:
    virtual ~Sink() = default;
    // Room for at least this many more frames before the next blocks run.
    virtual void prepare(long frames) = 0;
    // Writes out what the blocks since the last flush delivered.
    virtual void flush() = 0;
};

void addSink(Sink* sink);
// Returns once no block runs; the sink is not called afterwards.
void removeSink(Sink* sink);

// Stops the audio thread and takes the chain down (host shut-down).
void stop();
// The patch changed (a cord was made): the chain is rebuilt while audio is on.
void patchChanged();

}  // namespace kovra::host::audio
