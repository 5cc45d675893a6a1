#pragma once

// The ramp from the last target, which most control kernels end on. A control kernel computes one raw value
// per segment (its target); the segment's samples ramp linearly from the previous segment's target to it, so
// a control signal has no step at a block boundary, and the multiply-add stage scales the ramp. The target
// moves even for a segment of no samples, so the next segment ramps from the newest value the kernel has
// computed. Kernels whose state behaves otherwise (a filter that holds its last output, an envelope with
// no stage) keep their own form.

#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// Ramps channel 0 of `into` from `lastTarget` to `target` over count samples (sample i is
/// (i + 1) * ((target - lastTarget) / count) + lastTarget), applies the stage unless it is the identity, and
/// stores the last output sample in previousOutputValue; `target` becomes the last target. With count 0
/// nothing is written and previousOutputValue stays as it is, but the last target still moves.
inline void rampFromLastTarget(SampleBlock& into, double& lastTarget, double target,
                               double& previousOutputValue, const MulAddSpec& mulAdd, const SynthGraph& graph,
                               int64_t count) {
    const double from = lastTarget;
    lastTarget = target;
    if (count < 1) return;
    previousOutputValue = fillRampedResult(into, from, target, mulAdd, graph, count);
}

} // namespace QuenmoorSynth
