#pragma once

// LookAheadLimiter and Normalizer: the signal is delayed by L frames through a ring, and a monotonic
// window-maximum deque tracks the peak magnitude p over the delayed frame and every frame after it up to the
// newest (positions pos − L … pos). Each frame gets a target gain from p; a lower target is taken at once,
// so a peak is already tamed when it leaves the delay, and a higher one is approached by a one-pole release.
//
//   LookAheadLimiter  t = ceiling/p when p > ceiling, else 1;  g = t when t < g, else (1 − c)·t + c·g,
//                     c = exp(−1/(sr·release)) per block from the engine's rate (0 for a release ≤ 0).
//                     The output never exceeds the ceiling: a sample the product x·g rounds past it is
//                     set to the ceiling itself.
//   Normalizer        t = level/p when p ≥ 1e-30, else the gain holds;  g = t when t < g, else rc·g + (1 −
//   rc)·t
//                     with rc = exp(−1/(dur·sampleRate)) fixed at construction: the delay and the release
//                     have the same length.
//
// Output frame n is input frame n − L (silence before the first) times a gain that already reflects frames
// n − L … n. With L = 0 there is no delay and each frame is scaled by its own magnitude. The ceiling and the
// level are read once per block (below 0 or NaN: 0; an infinite ceiling limits nothing, an infinite level,
// which would make every gain infinite, counts as 0), as is the limiter's release time. A signal without a
// channel reads as zeros (with L = 0 the gain drifts back to 1). A sample that is not a number counts as an
// infinite peak, which silences its window; both put out 0 for an infinite or NaN sample itself (its gain is
// 0), so their output stays finite (and the limiter's within its ceiling). A gain that stops being finite
// starts again from unity after the block; gains below 1e-30 are stored as 0. No multiply-add.
//
// L = ⌊lookAheadTime × sampleRate⌋ (or dur × sampleRate): the time must be 0 to dynamicsMaxDelaySeconds and
// the rate above 0 and at most quenmoorMaxSupportedSampleRate, and the normalizer's level, when it is a
// number, finite; anything else throws DynamicsError before memory is allocated. The ring holds L + 513
// samples and the deque L + 2 entries (at least 2). Each frame costs amortised constant time and one
// division.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"

#include <cstdint>
#include <vector>

namespace QuenmoorSynth {

/// The longest look-ahead or normalizer window, in seconds.
inline constexpr double dynamicsMaxDelaySeconds = 10.0;

/// One entry of the window-maximum deque.
struct LookAheadDequeEntry {
    /// |x| of the frame that was pushed.
    double peak = 0.0;
    /// The position after which the entry leaves the window: the pushing frame's position plus the delay.
    int64_t expireAtPos = 0;
};

/// The delay ring and the window-maximum deque that both generators share.
class LookAheadWindow {
public:
    /// `delay` frames; at least 0.
    explicit LookAheadWindow(int64_t delay);
    /// The bytes a window of `delay` frames allocates: its ring and its deque.
    static int64_t memoryBytes(int64_t delay) noexcept;

    int64_t delay() const noexcept { return _delay; }
    int64_t ringSize() const noexcept { return _ringSize; }
    int64_t dequeCapacity() const noexcept { return _dequeCapacity; }
    int64_t dequeCount() const noexcept { return _dequeCount; }

    /// Writes x, updates the deque for this frame's position and returns the window's peak; `delayed`
    /// receives the frame that leaves the delay now. Advances the position. Only for delay > 0.
    double push(double x, double& delayed) noexcept;

private:
    int64_t _delay;
    std::vector<double> _delayRing;
    int64_t _ringSize;
    int64_t _writeIdx = 0;
    int64_t _readIdx;
    std::vector<LookAheadDequeEntry> _deque;
    int64_t _dequeCapacity;
    int64_t _dequeHeadIdx = 0;
    int64_t _dequeTailIdx = 0;
    int64_t _dequeCount = 0;
    int64_t _writePos = 0;
};

/// The bytes a LookAheadLimiter or Normalizer delaying by `seconds` at `sampleRate` allocates, for values
/// their constructors accept: what a caller counts against a memory bound before building one.
int64_t lookAheadMemoryBytes(double seconds, double sampleRate) noexcept;

/// `LookAheadLimiter(in, maxAmplitude, lookAheadTime, releaseTime, sampleRate)`.
class LookAheadLimiter final : public GeneratorBase {
public:
    using DequeEntry = LookAheadDequeEntry;

    /// Throws DynamicsError for a look-ahead time or a sample rate it cannot take.
    LookAheadLimiter(ValidGeneratorInput in, ValidGeneratorInput maxAmplitude, double lookAheadTime,
                     ValidGeneratorInput releaseTime, double sampleRate);

    const ValidGeneratorInput _input;
    const ValidGeneratorInput _maxAmpInput;
    const ValidGeneratorInput _releaseTimeInput;
    /// L, the delay and look-ahead in frames.
    const int64_t _lookAheadSamples;
    LookAheadWindow _window;
    double _gain = 1.0;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// `Normalizer(in, level, dur, sampleRate)`.
class Normalizer final : public GeneratorBase {
public:
    using DequeEntry = LookAheadDequeEntry;

    /// Throws DynamicsError for a window or a sample rate it cannot take, or a level given as a number
    /// that is not finite.
    Normalizer(ValidGeneratorInput in, ValidGeneratorInput level, double dur, double sampleRate);

    const ValidGeneratorInput _input;
    const ValidGeneratorInput _levelInput;
    /// D, the delay in frames.
    const int64_t _delaySamples;
    LookAheadWindow _window;
    double _gain = 1.0;
    const double _releaseCoeff;
    const double _attackComp;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
