/*
 * Renders clouds of short sine or frequency-modulated tones by stepping phases through one shared
 * sine table. Both clouds begin a block with readToneBlock, which collects the values that hold
 * for the whole block, and then pass renderCloud one callback that starts due grains and one that
 * produces a grain's next sample. Phases and increments are kept in table points, not radians or
 * cycles, and live in the grain record between samples and blocks. The helpers rely on each other:
 * increments are never negative, so wrapping only has to deal with the upper end.
 */
#include "QuenmoorSynth/generators/granular/OscillatorGrains.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/SharedTables.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

constexpr int64_t tableSize = quenmoorDefaultTableSize;
// Masking replaces a modulo only because the table size is a power of two; another size would need
// different index arithmetic here.
constexpr int64_t tableMask = tableSize - 1;
constexpr auto tableSizeAsDouble = static_cast<double>(tableSize);
/// N / 2π: a modulation index in radians becomes table points.
constexpr double pointsPerRadian = 5215.189175235227;

/// The table at index y whose whole part is k (truncated or floored by the caller).
inline double tableRead(const double* table, double y, int64_t k) noexcept {
    // The mask also brings negative indices into the table: k = −1 reads point 32767 and then
    // point 0. The fraction comes from the unmasked k, so y and k must belong together.
    const double a = table[k & tableMask];
    return a + (table[(k + 1) & tableMask] - a) * (y - static_cast<double>(k));
}

/// A phase after an advance, back in [0, N).
inline double wrapped(double phase) noexcept {
    // One subtraction is enough while the increment is at most one table length: 32760 + 10
    // becomes 2. The remainder is needed only for larger increments, that is, frequencies above
    // the sample rate.
    if (phase >= tableSizeAsDouble) {
        phase -= tableSizeAsDouble;
        if (phase >= tableSizeAsDouble) phase = std::fmod(phase, tableSizeAsDouble);
    }
    return phase;
}

/// max(frequency, 0) × N / sr; 0 when that is not finite.
inline double tableIncrement(double frequency, double sampleRate) noexcept {
    // 440 Hz at 48000 Hz advances about 300.37 points per sample. A NaN frequency fails the
    // comparison and counts as 0.
    const double increment = (frequency > 0.0 ? frequency : 0.0) * tableSizeAsDouble / sampleRate;
    return std::isfinite(increment) ? increment : 0.0;
}

/// The block values every tone cloud reads once.
struct ToneBlock {
    double pan;
    double panSpread;
    double sampleRate;
    int64_t length;
    GrainWindow window;
    // Borrowed from the engine's shared table, not owned; it is fetched anew for each block.
    const double* sine;
};

// Called once at the start of a block, so a change of duration or pan reaches only grains that
// start in this block or later; running grains keep what they were started with.
ToneBlock readToneBlock(const SynthGraph& graph, const ValidGeneratorInput& durationInput,
                        const ValidGeneratorInput& panInput, const ParameterNode& panSpread,
                        RTBufferSlot& windowSlot) noexcept {
    const double durationRead = durationInput.floatValue(graph);
    const double duration = durationRead >= 0.001 ? durationRead : 0.001;
    const double pan = clampedOr(panInput.floatValue(graph), -1.0, 1.0, 1.0);
    const double sampleRate = graph.engine->sampleRate();
    return {pan,
            panSpread.value(),
            sampleRate,
            grainLengthSamples(duration, sampleRate),
            takeUpGrainWindow(windowSlot, graph),
            graph.engine->sharedTables()->sineTable()->_rawStorage()};
}

} // namespace

// SineGrain

SineGrain::SineGrain(ValidGeneratorInput freq, ValidGeneratorInput amp, ValidGeneratorInput duration,
                     ValidGeneratorInput pan, std::optional<ValidGeneratorInput> density,
                     std::shared_ptr<QuenmoorBuffer> window, std::optional<uint64_t> seed,
                     ValidGeneratorInput mul, ValidGeneratorInput add)
    : GrainCloud(std::move(density), std::move(window), seed, std::move(mul), std::move(add))
    , _freqInput(freq._resolvedInput())
    , _ampInput(amp._resolvedInput())
    , _durationInput(duration._resolvedInput())
    , _panInput(pan._resolvedInput()) {}

BlockView SineGrain::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const ToneBlock block = readToneBlock(graph, _durationInput, _panInput, *_panSpread, _windowSlot);
    const GrainWindow& window = block.window;
    const double* sine = block.sine;
    const auto startDue = [&](int64_t) noexcept {
        if (grainDue(graph, block.sampleRate)) {
            // The inputs are read at the trigger itself, even if the pool turns out to be full,
            // whereas the pan draw below is taken only for a grain that really starts.
            const double freq = _freqInput.floatValue(graph);
            const double amp = _ampInput.floatValue(graph);
            if (!_pool.isFull()) {
                const double panDraw = bipolarDraw();
                GrainState& grain =
                    startCloudGrain(_pool, block.length, amp, block.pan + panDraw * block.panSpread, window);
                grain.synthPhase = 0.0;
                grain.synthPhaseInc = tableIncrement(freq, block.sampleRate);
            }
        }
    };
    return renderCloud(graph, count, window, startDue, [&](GrainState& grain) noexcept {
        // The phase is never negative, so truncation equals floor here. The read comes before the
        // advance, which makes table point 0 the grain's first sample.
        const double s = tableRead(sine, grain.synthPhase, static_cast<int64_t>(grain.synthPhase));
        grain.synthPhase = wrapped(grain.synthPhase + grain.synthPhaseInc);
        return GrainRead{s};
    });
}

// FMGrain

FMGrain::FMGrain(ValidGeneratorInput carrierFreq, ValidGeneratorInput modFreq, ValidGeneratorInput modIndex,
                 ValidGeneratorInput amp, ValidGeneratorInput duration, ValidGeneratorInput pan,
                 std::optional<ValidGeneratorInput> density, std::shared_ptr<QuenmoorBuffer> window,
                 std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GrainCloud(std::move(density), std::move(window), seed, std::move(mul), std::move(add))
    , _durationInput(duration._resolvedInput())
    , _panInput(pan._resolvedInput())
    , _carrierFreqInput(carrierFreq._resolvedInput())
    , _modFreqInput(modFreq._resolvedInput())
    , _modIndexInput(modIndex._resolvedInput())
    , _ampInput(amp._resolvedInput()) {}

BlockView FMGrain::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const ToneBlock block = readToneBlock(graph, _durationInput, _panInput, *_panSpread, _windowSlot);
    const GrainWindow& window = block.window;
    const double* sine = block.sine;
    const auto startDue = [&](int64_t) noexcept {
        if (grainDue(graph, block.sampleRate)) {
            const double carrierFreq = _carrierFreqInput.floatValue(graph);
            const double modFreq = _modFreqInput.floatValue(graph);
            // A negative index counts by its size alone. NaN passes through fabs unchanged and is
            // caught when the grain is filled in.
            const double modIndex = std::fabs(_modIndexInput.floatValue(graph));
            const double amp = _ampInput.floatValue(graph);
            if (!_pool.isFull()) {
                const double panDraw = bipolarDraw();
                GrainState& grain =
                    startCloudGrain(_pool, block.length, amp, block.pan + panDraw * block.panSpread, window);
                grain.synthPhase = 0.0;
                grain.synthPhaseInc = tableIncrement(carrierFreq, block.sampleRate);
                grain.modPhase = 0.0;
                grain.modPhaseInc = tableIncrement(modFreq, block.sampleRate);
                // The self-comparison is true only for NaN. An infinite index fails the less-than
                // test and gets the cap, which keeps the carrier offset to a few million points,
                // well within the integer index.
                grain.modIndex = modIndex != modIndex
                                     ? 0.0
                                     : (modIndex < quenmoorMaxFMModIndex ? modIndex : quenmoorMaxFMModIndex);
            }
        }
    };
    return renderCloud(graph, count, window, startDue, [&](GrainState& grain) noexcept {
        const double m = tableRead(sine, grain.modPhase, static_cast<int64_t>(grain.modPhase));
        // An index of 2 and m = −0.5 shift the carrier by −1 radian, about −5215.19 points; from
        // phase 100 that gives c ≈ −5115.19.
        const double c = grain.synthPhase + grain.modIndex * m * pointsPerRadian;
        const double floored = std::floor(c);
        // Truncation would round a negative c toward zero and make the fraction negative. Floor
        // turns −5115.19 into −5116, which the mask maps to point 27652 with a fraction of about
        // 0.81.
        const double carrier = tableRead(sine, c, static_cast<int64_t>(floored));
        // The modulated position c is not stored: the carrier phase advances by its own increment
        // alone, so the modulation does not build up from sample to sample.
        grain.synthPhase = wrapped(grain.synthPhase + grain.synthPhaseInc);
        grain.modPhase = wrapped(grain.modPhase + grain.modPhaseInc);
        return GrainRead{carrier};
    });
}

} // namespace QuenmoorSynth
