#pragma once

// The granular frame: what every grain generator shares.
//
// - GranularBase: the generator's own 64-bit xorshift state (`_rngState`), filled once by the seed rule of
//   the noise frame with the class constant 0: the seed, or the host's monotonic clock read once when there
//   is none, with 0 replaced by 0xDEADBEEFCAFE1337. Every draw is one bipolar draw, (u + u) − 1 of one step.
// - GrainState: the record of one sounding grain, stored by value. A grain type sets only the fields its
//   start procedure names and leaves the others as they were.
// - GrainPool: 64 records (quenmoorGrainPoolSize) and a list of their slot numbers whose first
//   `_activeCount` entries are the active grains, the rest the free ones. Starting a grain takes the slot
//   at position `_activeCount`; a grain that ends swaps its entry with the last active one, and the same
//   position is visited again, so every active grain renders exactly once per sample. Nothing is allocated
//   after construction.
// - GrainScheduler: a per-sample hop counter. The first processed sample always triggers; after that a
//   trigger comes when the count reaches the hop set at the last trigger, the fraction carrying over, so a
//   hop of 6857.14 samples gives exactly 7 grains per 48000 samples in the long run. The caller sets the
//   next hop at every trigger (for a density d: sr / d, or sr / 0.001 for d below 0.001 or NaN); a trigger
//   that finds the pool full starts nothing, and the next one still comes a hop later.
// - GrainWindow: the grain envelope, read linearly at a fractional index x of a table of n values: a caller's
//   window buffer (its values read as one sequence), or the engine's shared periodic Hann table of 32768
//   points when there is none. k = ⌊x⌋ toward zero; for a power of two n the neighbours k and k + 1 wrap
//   with the mask n − 1, otherwise k wraps modulo n and k + 1 is held at n − 1. An index that is not finite
//   or beyond ±2^62 reads 0.
// - equalPowerPan: θ = (max(p, −1) + 1) π/4 for p < 1, else π/2 (also for NaN); left cos θ, right sin θ.
// - grainLengthSamples: a duration × sample rate rounded half away from zero, at least 1 and at most
//   maxGrainLengthSamples (an infinite duration gives the longest grain instead of an undefined integer).
//
// All of it runs on the audio thread without allocation, lock or call beyond a floor and a modulo.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace QuenmoorSynth {

class RTBufferSlot;
struct SynthGraph;

/// The longest capture ring of the generators that capture their input (InputGrain, the pitch shifters), in
/// frames: 2^24 (87 s at 192 kHz, 128 MiB).
inline constexpr int64_t granularMaxCaptureSize = int64_t{1} << 24;

/// The starting state of a grain generator: the seed rule with the class constant 0.
uint64_t granularSeedState(std::optional<uint64_t> seed) noexcept;

class GranularBase : public GeneratorBase {
public:
    /// The xorshift state: set once by the seed rule, advanced by every draw.
    uint64_t _rngState;

    /// One xorshift step of `_rngState`, returned as the bipolar value (u + u) − 1 in [−1, 1].
    double bipolarDraw() noexcept;

protected:
    /// `channels` output channels; the state follows the seed rule (an absent seed reads the clock).
    GranularBase(GeneratorConformance conformance, int64_t channels, std::optional<uint64_t> seed);
};

/// One grain. Values are those of a fresh pool.
struct GrainState {
    bool isActive = false;
    /// Read position in frames (buffer and capture grains).
    double phase = 0.0;
    /// Read-position increment per output sample.
    double phaseInc = 1.0;
    /// Output samples left before the grain ends.
    int64_t remaining = 0;
    /// Amplitude, fixed at the start.
    double amp = 1.0;
    double panGainL = 0.0;
    double panGainR = 0.0;
    /// Fractional index into the window table, and its increment per sample.
    double windowPhase = 0.0;
    double windowInc = 0.0;
    /// Oscillator index into the sine table (sine and FM grains), and its increment per sample.
    double synthPhase = 0.0;
    double synthPhaseInc = 0.0;
    /// Modulator index into the sine table (FM grains), and its increment per sample.
    double modPhase = 0.0;
    double modPhaseInc = 0.0;
    /// FM modulation index in radians.
    double modIndex = 0.0;
};

/// The pool of a grain record type with an `isActive` field (GrainState; the formant grains have their own).
template <class Record>
class BasicGrainPool {
public:
    static constexpr int64_t capacity = quenmoorGrainPoolSize;

    /// 64 fresh records, slot list 0 … 63, nothing active.
    BasicGrainPool() noexcept {
        for (int64_t slot = 0; slot < capacity; ++slot)
            _activeIndices[static_cast<size_t>(slot)] = slot;
    }

    bool isFull() const noexcept { return _activeCount >= capacity; }

    /// The record of the next free slot, marked active and counted. The pool must not be full. The caller
    /// sets the fields its grain type names; the others keep what the slot's last grain left.
    Record& startGrain() noexcept {
        Record& grain = _grains[static_cast<size_t>(_activeIndices[static_cast<size_t>(_activeCount)])];
        grain.isActive = true;
        ++_activeCount;
        return grain;
    }

    /// The record of the active grain at position j of the slot list.
    Record& activeGrain(int64_t j) noexcept {
        return _grains[static_cast<size_t>(_activeIndices[static_cast<size_t>(j)])];
    }

    /// Calls `render(grain)` once for every active grain; it returns true when the grain has ended, which
    /// frees the grain by the swap removal.
    template <class Render>
    void renderActive(Render&& render) noexcept {
        int64_t j = 0;
        while (j < _activeCount) {
            Record& grain = activeGrain(j);
            if (!render(grain)) {
                ++j;
                continue;
            }
            grain.isActive = false;
            const int64_t last = _activeCount - 1;
            if (j < last)
                std::swap(_activeIndices[static_cast<size_t>(j)], _activeIndices[static_cast<size_t>(last)]);
            _activeCount = last;
        }
    }

    std::array<Record, capacity> _grains{};
    std::array<int64_t, capacity> _activeIndices;
    int64_t _activeCount = 0;
};

using GrainPool = BasicGrainPool<GrainState>;

class GrainScheduler {
public:
    /// Counts one sample: true when a grain is due now. The caller then sets the next hop.
    bool tick() noexcept {
        const double h = _hopCounter + 1.0;
        if (!_hasTriggeredFirstGrain) {
            _hopCounter = 0.0;
            return true;
        }
        if (h < _nextHopSize) {
            _hopCounter = h;
            return false;
        }
        _hopCounter = h - _nextHopSize;
        return true;
    }
    /// Samples from this trigger to the next; a finite value.
    void setNextHop(double samples) noexcept { _nextHopSize = samples; }
    /// After every processed sample.
    void endSample() noexcept { _hasTriggeredFirstGrain = true; }

    double _hopCounter = 0.0;
    double _nextHopSize = 0.0;
    bool _hasTriggeredFirstGrain = false;
};

/// The hop of a density of d grains per second: sr / d for d ≥ 0.001, else sr / 0.001 (also for NaN).
inline double densityHopSamples(double sampleRate, double density) noexcept {
    return density >= 0.001 ? sampleRate / density : sampleRate / 0.001;
}

/// The grain envelope of one block.
struct GrainWindow {
    const QuenmoorBuffer* table = nullptr;
    /// The table's value count.
    int64_t n = 0;
    bool nIsPowerOfTwo = false;

    /// The window value at fractional index x (see the banner).
    double valueAt(double x) const noexcept {
        // 2^62: k + 1 and the modulo below stay inside the 64-bit range.
        if (!(std::fabs(x) < 4611686018427387904.0) || n <= 0) return 0.0;
        const auto k = static_cast<int64_t>(x);
        int64_t i0 = 0;
        int64_t i1 = 0;
        if (nIsPowerOfTwo) {
            i0 = k & (n - 1);
            i1 = (k + 1) & (n - 1);
        } else {
            i0 = k % n;
            if (i0 < 0) i0 += n;
            i1 = k + 1 < n - 1 ? k + 1 : n - 1;
            if (i1 < 0) i1 = 0;
        }
        const double a = (*table)[i0];
        return a + ((*table)[i1] - a) * (x - static_cast<double>(k));
    }
};

/// Audio thread, at the start of a block: takes up the slot's pending windows and returns the envelope to
/// read: the slot's buffer when it holds a valid one, else the engine's shared Hann table.
GrainWindow takeUpGrainWindow(RTBufferSlot& slot, const SynthGraph& graph) noexcept;

struct PanGains {
    double left;
    double right;
};

/// Equal-power gains of pan position p: −1 gives 1 and 0, 0 gives 0.7071 both, +1 and beyond (and NaN)
/// 0 and 1.
PanGains equalPowerPan(double p) noexcept;

/// The longest grain, in samples: 2^53, so that the count and every index stay exact doubles.
inline constexpr int64_t maxGrainLengthSamples = int64_t{1} << 53;

/// max(1, seconds × sampleRate rounded half away from zero), at most maxGrainLengthSamples; NaN gives 1.
int64_t grainLengthSamples(double seconds, double sampleRate) noexcept;

/// x limited to [lo, hi], NaN giving `ifNaN`.
inline double clampedOr(double x, double lo, double hi, double ifNaN) noexcept {
    if (x != x) return ifNaN;
    return x < lo ? lo : (x > hi ? hi : x);
}

} // namespace QuenmoorSynth
