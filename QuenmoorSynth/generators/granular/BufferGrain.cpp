/*
 * Plays a cloud of short windowed grains read from a source buffer, each with its own start
 * position, rate and pan. _computeSamples reads the parameters once per segment and hands
 * renderCloud two callbacks: one starts a grain when it is due, the other reads a grain's sample
 * and advances its phase. Phases count source frames and live in the grain, so a grain can
 * continue across segments.
 */
#include "QuenmoorSynth/generators/granular/BufferGrain.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/sampling/BufferRead.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

// Blends the two frames around phase on the first channel: at phase 2.25, values 0.4 and 0.8 in
// frames 2 and 3 give 0.5. The buffer must hold at least one frame, since the count serves as a
// modulus and the count less one as the last index.
double grainLinearRead(const QuenmoorBuffer& buffer, double phase, bool loop) noexcept {
    const int64_t frames = buffer.count();
    const auto framesAsDouble = static_cast<double>(frames);
    // Converting NaN or infinity to an integer is undefined, so such phases leave before the cast.
    if (!std::isfinite(phase)) return 0.0;
    // 2^62: ⌊phase⌋ + 1 stays inside the 64-bit range.
    if (!(std::fabs(phase) < 4611686018427387904.0))
        phase = loop ? std::fmod(phase, framesAsDouble) : (phase < 0.0 ? 0.0 : framesAsDouble);
    // Floor, unlike truncation, keeps the fraction between 0 and 1 below zero: −0.25 gives frame
    // −1 and fraction 0.75.
    const double whole = std::floor(phase);
    const auto f = static_cast<int64_t>(whole);
    int64_t i0 = f;
    int64_t i1 = f + 1;
    if (loop) {
        // Most reads fall inside the buffer; the division is left for those that do not.
        if (i0 < 0 || i0 >= frames) {
            // The remainder takes the sign of i0, so with 100 frames −1 stays −1 and the next line
            // lifts it to 99.
            i0 %= frames;
            if (i0 < 0) i0 += frames;
        }
        i1 = i0 + 1 == frames ? 0 : i0 + 1;
    } else {
        // Clamping both indices holds the edge sample: with 100 frames, phase 99.5 reads frame 99
        // twice.
        i0 = i0 < 0 ? 0 : (i0 >= frames ? frames - 1 : i0);
        i1 = i1 < 0 ? 0 : (i1 >= frames ? frames - 1 : i1);
    }
    const int64_t channels = buffer.channelCount();
    const double a = buffer[i0 * channels];
    return a + (buffer[i1 * channels] - a) * (phase - whole);
}

BufferGrain::BufferGrain(std::shared_ptr<QuenmoorBuffer> buffer, ValidGeneratorInput position,
                         ValidGeneratorInput positionSpread, ValidGeneratorInput duration,
                         ValidGeneratorInput amp, ValidGeneratorInput pan, ValidGeneratorInput pitchRatio,
                         ValidGeneratorInput pitchDispersion, std::optional<ValidGeneratorInput> density,
                         std::shared_ptr<QuenmoorBuffer> window, bool loop, TableInterpolation interpolation,
                         std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GrainCloud(std::move(density), std::move(window), seed, std::move(mul), std::move(add))
    , _rateSpread(make<ParameterNode>(0.0))
    , _positionInput(position._resolvedInput())
    , _positionSpreadInput(positionSpread._resolvedInput())
    , _durationInput(duration._resolvedInput())
    , _ampInput(amp._resolvedInput())
    , _panInput(pan._resolvedInput())
    , _pitchRatioInput(pitchRatio._resolvedInput())
    , _pitchDispersionInput(pitchDispersion._resolvedInput())
    , _sourceSlot(std::move(buffer))
    , _loop(loop)
    , _interpolation(interpolation) {}

// Running grains store a position and no buffer, so they go on in the new buffer from their
// current phase once the slot delivers it.
void BufferGrain::setBuffer(std::shared_ptr<QuenmoorBuffer> buffer, SynthesisEngine& engine) {
    _sourceSlot.swap(std::move(buffer), engine);
}

BlockView BufferGrain::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double position = clampedOr(_positionInput.floatValue(graph), 0.0, 1.0, 1.0);
    const double positionSpread = _positionSpreadInput.floatValue(graph);
    const double durationRead = _durationInput.floatValue(graph);
    // Written so that NaN also falls to the minimum of one millisecond.
    const double duration = durationRead >= 0.001 ? durationRead : 0.001;
    const double pitchRatio = _pitchRatioInput.floatValue(graph);
    const double pitchDispersion = _pitchDispersionInput.floatValue(graph);
    const double amp = _ampInput.floatValue(graph);
    const double pan = clampedOr(_panInput.floatValue(graph), -1.0, 1.0, 1.0);
    const double rateSpread = _rateSpread->value();
    const double panSpread = _panSpread->value();
    const double sampleRate = graph.engine->sampleRate();
    const int64_t length = grainLengthSamples(duration, sampleRate);

    const GrainWindow window = takeUpGrainWindow(_windowSlot, graph);
    const QuenmoorBuffer* source = _sourceSlot.current(*graph.engine);
    // Returns before either callback can run, so no grain starts and no phase advances while there
    // is no valid source.
    if (source == nullptr || !source->isValid()) {
        clearOutput(count);
        return _result.view();
    }
    const QuenmoorBuffer& buffer = *source;
    const auto frames = static_cast<double>(buffer.count());
    const double centre = position * frames;
    const bool loop = _loop;
    const bool linear = _interpolation == TableInterpolation::linear;
    const auto startDue = [&](int64_t) noexcept {
        // grainDue comes first so that it runs even when the pool is full; a grain due at that
        // moment is dropped and uses no draws.
        if (grainDue(graph, sampleRate) && !_pool.isFull()) {
            // Separate statements fix the order of the draws, and all four are taken even when a
            // spread is 0, so changing a spread does not shift the random sequence for later
            // grains.
            const double r1 = bipolarDraw();
            const double r2 = bipolarDraw();
            const double r3 = bipolarDraw();
            const double r4 = bipolarDraw();
            GrainState& grain = startCloudGrain(_pool, length, amp, pan + r4 * panSpread, window);
            double phase = centre + r1 * positionSpread * frames;
            // The negated tests also catch NaN, which starts at the last frame. With 1000 frames,
            // position 0.98, spread 0.1 and r1 = 0.5, the start of 1030 becomes 999.
            if (!(phase <= frames - 1.0)) phase = frames - 1.0;
            if (!(phase >= 0.0)) phase = 0.0;
            grain.phase = phase;
            // The deviations add to the ratio and do not scale it: ratio 1, dispersion 0.2 and r2
            // = −0.5 give 0.9 when the rate spread is 0. A negative sum plays backwards.
            const double rate = pitchRatio + r2 * pitchDispersion + r3 * rateSpread;
            // A rate of 0 keeps the grain on its starting position, whereas a non-finite one would
            // end it after one sample.
            grain.phaseInc = std::isfinite(rate) ? rate : 0.0;
        }
    };
    return renderCloud(graph, count, window, startDue, [&](GrainState& grain) noexcept {
        const double s = linear ? grainLinearRead(buffer, grain.phase, loop)
                                : interpolatedSample(buffer, 0, grain.phase, _interpolation, loop);
        // Advancing after the read makes the first sample fall exactly on the start phase. The end
        // test then judges the next position: with 100 unlooped frames and rate 1, frame 99 is
        // still delivered and the grain ends at 100.
        grain.phase += grain.phaseInc;
        // Past either end of an unlooped buffer, or at a position that is no longer a number, the grain ends.
        return GrainRead{s, !std::isfinite(grain.phase) ||
                                (!loop && (grain.phase >= frames || grain.phase < 0.0))};
    });
}

} // namespace QuenmoorSynth
