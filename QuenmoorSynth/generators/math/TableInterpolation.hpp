#pragma once

// How every reader of stored samples reads between points: table and wavetable oscillators, buffer players
// and readers, granular generators, pitch shifters, the scanned string and the stepped chaotic maps all take
// a TableInterpolation, so that they interpolate alike.
//
// For a position p >= 0, i = floor(p) and f = p - i in [0, 1):
//   none    s(i), held until the next point                        1 point, no arithmetic
//   linear  (s(i + 1) - s(i)) * f + s(i)                           2 points
//   cubic   catmullRomCubic(s(i - 1), s(i), s(i + 1), s(i + 2), f)   4 points
// Every case gives s(i) exactly at f = 0. Neighbours outside the stored points are brought back by the
// reader's own rule: periodic tables and looping buffers wrap them (-1 is the last point), non-looping
// buffers clamp them to the first and last point.

#include "QuenmoorSynth/platform/Defaults.hpp"

#include <cstdint>
#include <span>

namespace QuenmoorSynth {

/// The three ways of reading between stored points, in case order 0, 1, 2; equality and std::hash are
/// those of the case.
enum class TableInterpolation : int64_t { none, linear, cubic };

/// How a reader brings neighbour indices outside its points back.
enum class TableEdge : int64_t {
    /// Modulo the length, always to a non-negative index: periodic tables and looping buffers.
    wrap,
    /// Held to [0, length - 1]: non-looping buffers.
    clamp,
};

/// The reading at fraction f between `current` (f = 0) and `next` (f = 1), with `previous` and `afterNext`
/// the outer neighbours that only the cubic case reads. Readers that keep their own recent values (the
/// stepped chaotic maps) call this directly.
inline double interpolate(TableInterpolation interpolation, double previous, double current, double next,
                          double afterNext, double fraction) noexcept {
    switch (interpolation) {
    case TableInterpolation::none:
        return current;
    case TableInterpolation::linear:
        return (next - current) * fraction + current;
    case TableInterpolation::cubic:
        return catmullRomCubic(previous, current, next, afterNext, fraction);
    }
    return current;
}

/// Reads the points at a fractional position. With `wrap` the position itself is taken modulo the length
/// (reading past the end continues from the start); with `clamp` it is held to [0, length - 1], so a position
/// beyond either end reads that end's point. No points, a position that is not a number, or an infinite
/// position on a wrapping table (which has no phase) read 0.
double readTable(std::span<const double> points, double position, TableInterpolation interpolation,
                 TableEdge edge) noexcept;

} // namespace QuenmoorSynth
