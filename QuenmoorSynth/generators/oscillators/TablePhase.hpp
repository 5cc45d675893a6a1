#pragma once

// The phase of the table oscillators that read a table of n frames at a phase in [0, n) (OscTable, Klang,
// VectorOscillator, WavetableMorph). A phase that is not finite stays so: each oscillator catches it where
// it would be read.
//
// Internal: the table oscillators' sources.

#include <cmath>

namespace QuenmoorSynth {

/// fmod(p, n), plus n when negative: p brought into [0, n).
inline double tablePhaseRemainder(double p, double n) noexcept {
    double r = std::fmod(p, n);
    if (r < 0.0) r += n;
    return r;
}

/// The remainder, out of line: the wrap's rare path.
[[gnu::noinline, gnu::cold]] inline double tablePhaseRemainderRarely(double p, double n) noexcept {
    return tablePhaseRemainder(p, n);
}

/// p after one increment has been added to it, back in [0, n): one subtraction, and the remainder only for
/// an increment beyond one table or a phase below 0.
inline double wrapTable(double p, double n) noexcept {
    if (p >= n) p -= n;
    if (p >= 0.0 && p < n) [[likely]]
        return p;
    return tablePhaseRemainderRarely(p, n);
}

} // namespace QuenmoorSynth
