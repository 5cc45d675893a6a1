#pragma once

// Euclidean rhythms: `pulses` onsets spread as evenly as possible over `steps` steps, as an endless pattern
// of booleans (true an onset, false a rest) that user code reads step by step, for example to gate the events
// of a pattern or the steps of a sequencer.
//
// Step i is an onset when (i x k) mod steps < k, with k the pulses clamped to 0 ... steps, so the first step
// is an onset whenever k > 0. The rhythm is then rotated left by `rotation` (taken modulo steps; negative
// rotates right): rotation 1 makes step 1 the first. Steps of 0 or less give a pattern that yields nothing.

#include "QuenmoorSynth/generators/demand/patterns/Pattern.hpp"

#include <cstdint>
#include <vector>

namespace QuenmoorSynth {

/// The rhythm as a list, one entry per step.
std::vector<bool> euclideanSteps(int64_t pulses, int64_t steps, int64_t rotation);

/// The rhythm as a sequence pattern repeated without end, starting at its first step.
Pattern<bool> euclideanRhythm(int64_t pulses, int64_t steps, int64_t rotation = 0);

} // namespace QuenmoorSynth
