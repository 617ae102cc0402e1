// Control of the stand-in host's audio chain for the runner and the tests
// (docs/host-audio.md). Call these on the main thread. Externals never use it.
#pragma once

#include "kovra/host_control.h"

#include <chrono>

namespace kovra::host {

// Builds the chain at this sample rate and block size, calling every signal
// object's dsp64; called again (with other values) it rebuilds the chain, as a
// change of the sample rate does. False for a rate that is not a positive
// finite number or a block size outside 1 .. 65536 (nothing changes then).
KOVRA_CONTROL_API bool dspStart(double sampleRate = 44100.0, long blockSize = 64);
// Processes exactly `blocks` blocks on the audio thread and returns when they
// are done. A play in progress is first let run to its end. False while audio is off.
KOVRA_CONTROL_API bool dspRun(long blocks);
// Lets the audio thread run blocks in real time for the duration and returns
// at once; messages keep arriving meanwhile. False while audio is off.
KOVRA_CONTROL_API bool dspPlay(std::chrono::milliseconds duration);
// True while a play runs.
KOVRA_CONTROL_API bool dspPlaying();
// Waits for a play in progress to end.
KOVRA_CONTROL_API void dspWaitPlay();
// Stops the audio thread at once and takes the chain down.
KOVRA_CONTROL_API void dspStop();
// Blocks processed since the host started.
KOVRA_CONTROL_API long long dspBlocksDone();
// Sets the header's disabled flag between two blocks. False when x is not a
// signal object.
KOVRA_CONTROL_API bool setDisabled(t_object* x, bool disabled);
// Test mode: each input vector is the same memory as the output vector of the
// same index (from the next build of the chain on).
KOVRA_CONTROL_API void setAliasedVectors(bool aliased);
// Whether the outlet was made as a signal outlet (outlet_new with "signal").
KOVRA_CONTROL_API bool isSignalOutlet(t_object* x, long outlet);
// How many inlets, from the left, take a signal: the count a signal object
// gave z_dsp_setup; 0 for every other object. Only these inlets are fed by
// signal cords; the chain leaves a signal cord into any other inlet unused.
KOVRA_CONTROL_API long signalInletCount(t_object* x);
// Registers the built-in signal classes sig~, readsig~ and writesig~.
KOVRA_CONTROL_API void registerAudioClasses();

}  // namespace kovra::host
