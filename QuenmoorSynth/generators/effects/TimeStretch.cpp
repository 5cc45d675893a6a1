/*
 * Renders a source buffer as overlapping grains, one output channel per buffer channel. The
 * constructor sizes the pools and schedulers from the channel count that the base class took from
 * the buffer. Each block then reads the inputs, takes up window and source from their slots, and
 * runs channel after channel: the scheduler decides when a grain starts, the pool sums the active
 * ones. Pools, schedulers and the random state outlive the block, so grains carry on across block
 * borders.
 */
#include "QuenmoorSynth/generators/effects/TimeStretch.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

// Called from the base-class initialiser, so the null check comes ahead of the first use of the
// buffer.
int64_t sourceChannelCount(const std::shared_ptr<QuenmoorBuffer>& buffer) {
    QM_PRECONDITION(buffer != nullptr, "TimeStretch needs a buffer");
    return buffer->channelCount();
}

/// max(windowSize, 0.001), NaN giving 0.001.
double flooredWindowSize(double windowSize) noexcept {
    return windowSize > 0.001 ? windowSize : 0.001;
}

/// Channel c of frame position `phase` (finite), read linearly: with loop the frames wrap on F, without
/// they are held at the ends.
inline double linearSample(const QuenmoorBuffer& buffer, int64_t frames, int64_t channels, int64_t channel,
                           double phase, bool loop) noexcept {
    // floor, unlike truncation, keeps the fraction from going negative: phase -0.25 gives whole -1
    // and fraction 0.75, so a looping read blends the last frame with frame 0.
    double whole = std::floor(phase);
    const double fraction = phase - whole;
    // 2^62: k + 1 below stays inside the 64-bit range.
    constexpr double indexLimit = 4611686018427387904.0;
    // Converting a double outside the int64_t range is undefined, so a huge phase is first brought
    // near the buffer. Without loop, -1 and F both make the two indices clamp to the same end
    // frame.
    if (!(std::fabs(whole) < indexLimit))
        whole = loop ? std::fmod(whole, static_cast<double>(frames))
                     : (whole < 0.0 ? -1.0 : static_cast<double>(frames));
    const auto k = static_cast<int64_t>(whole);
    int64_t i0 = k;
    int64_t i1 = k + 1;
    if (loop) {
        i0 %= frames;
        // The remainder takes the sign of k: with 100 frames, k = -1 leaves -1, which becomes 99.
        if (i0 < 0) i0 += frames;
        i1 %= frames;
        if (i1 < 0) i1 += frames;
    } else {
        i0 = i0 < 0 ? 0 : (i0 > frames - 1 ? frames - 1 : i0);
        i1 = i1 < 0 ? 0 : (i1 > frames - 1 ? frames - 1 : i1);
    }
    const double a = buffer[i0 * channels + channel];
    return a + (buffer[i1 * channels + channel] - a) * fraction;
}

} // namespace

TimeStretch::Audio::Audio(std::shared_ptr<QuenmoorBuffer> buffer, ValidGeneratorInput pos,
                          ValidGeneratorInput pitchRatio, double windowSize, int64_t overlap,
                          ValidGeneratorInput posDispersion, ValidGeneratorInput pitchDispersion,
                          ValidGeneratorInput timeDispersion, ValidGeneratorInput grainDurationJitter,
                          std::shared_ptr<QuenmoorBuffer> window, bool loop, TableInterpolation interpolation,
                          std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GranularBase(GeneratorConformance::audioGenerator, sourceChannelCount(buffer), seed)
    , BufferSlotReader(buffer)
    , _amp(make<ParameterNode>(1.0))
    , _posInput(pos._resolvedInput())
    , _pitchRatioInput(pitchRatio._resolvedInput())
    , _posDispersionInput(posDispersion._resolvedInput())
    , _pitchDispersionInput(pitchDispersion._resolvedInput())
    , _timeDispersionInput(timeDispersion._resolvedInput())
    , _grainDurationJitterInput(grainDurationJitter._resolvedInput())
    , _windowSlot(std::move(window))
    , _windowSize(flooredWindowSize(windowSize))
    , _overlap(overlap > 1 ? overlap : 1)
    , _loop(loop)
    , _interpolation(interpolation)
    , _pools(static_cast<size_t>(_channelCount))
    , _schedulers(static_cast<size_t>(_channelCount))
    , _mulAdd(std::move(mul), std::move(add)) {}

void TimeStretch::Audio::setWindow(std::shared_ptr<QuenmoorBuffer> window, SynthesisEngine& engine) {
    _windowSlot.swap(std::move(window), engine);
}

BlockView TimeStretch::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    // The sample rate comes with the graph, so W is computed here; later blocks keep it even if
    // the rate changes.
    if (!_schedulingReady) {
        _windowSizeSamples = grainLengthSamples(_windowSize, sr);
        _schedulingReady = true;
    }
    const double pos = clampedOr(_posInput.floatValue(graph), 0.0, 1.0, 1.0);
    const double pitchRatio = _pitchRatioInput.floatValue(graph);
    const double posDispersion = _posDispersionInput.floatValue(graph);
    const double pitchDispersion = _pitchDispersionInput.floatValue(graph);
    const double timeDispersion = _timeDispersionInput.floatValue(graph);
    const double jitter = clampedOr(_grainDurationJitterInput.floatValue(graph), 0.0, 1.0, 0.0);
    const double amp = _amp->value();

    const GrainWindow window = takeUpGrainWindow(_windowSlot, graph);
    const QuenmoorBuffer* source = takeUpBuffer(graph);
    if (source == nullptr) { // silence; every grain and scheduler stays as it is
        for (int64_t c = 0; c < _channelCount; ++c) {
            double* out = _result.channel(c);
            for (int64_t i = 0; i < count; ++i)
                out[i] = 0.0;
        }
        return _result.view();
    }
    const QuenmoorBuffer& buffer = *source;
    const int64_t frames = buffer.count();
    const double framesF = static_cast<double>(frames);
    const int64_t channels = buffer.channelCount();
    const double w = static_cast<double>(_windowSizeSamples);
    // W = 4410 with overlap 4 gives 1102.5, kept as a fraction; an overlap above W is held to a
    // hop of one sample.
    const double overlapHop = w / static_cast<double>(_overlap);
    const double hop = overlapHop > 1.0 ? overlapHop : 1.0;
    double timeDispersionSamples = sr * std::fabs(timeDispersion);
    if (!std::isfinite(timeDispersionSamples)) timeDispersionSamples = 0.0;
    const double windowLength = static_cast<double>(window.n);
    const bool linear = _interpolation == TableInterpolation::linear;

    for (int64_t c = 0; c < _channelCount; ++c) {
        GrainPool& pool = _pools[static_cast<size_t>(c)];
        GrainScheduler& scheduler = _schedulers[static_cast<size_t>(c)];
        double* __restrict out = _result.channel(c);
        for (int64_t i = 0; i < count; ++i)
            out[i] = 0.0;
        for (int64_t i = 0; i < count; ++i) {
            if (scheduler.tick()) {
                // A given seed plays the same only while the order and number of draws stay the
                // same. With several channels the block size matters too, since one channel
                // finishes its block before the next one draws.
                const double r1 = bipolarDraw();
                const double r2 = bipolarDraw();
                auto length = static_cast<int64_t>(w * (1.0 + r2 * jitter));
                // W = 1000, J = 0.5 and r2 = -0.4 give 800 samples. The minimum also keeps the
                // divisor of windowInc above zero.
                if (length <= 3) length = 4;
                const double next = hop + r1 * timeDispersionSamples;
                // Set before the pool is tested, so a full pool skips a grain without stopping the
                // triggers. A hop of 250 with r1 = -0.9 and 480 samples of dispersion gives -182,
                // raised to 1.
                scheduler.setNextHop(next > 1.0 ? next : 1.0);
                if (!pool.isFull()) {
                    const double r3 = bipolarDraw();
                    const double r4 = bipolarDraw();
                    double rate = pitchRatio + r4 * pitchDispersion;
                    // An infinite or NaN rate would end the grain after one sample through the
                    // phase test below.
                    if (!std::isfinite(rate)) rate = 0.0;
                    GrainState& grain = pool.startGrain();
                    // Scaling by F - 1 puts pos = 1 on the last frame: with 101 frames, 0.5 starts
                    // at frame 50.
                    grain.phase = clampedOr(pos + r3 * posDispersion, 0.0, 1.0, 1.0) * (framesF - 1.0);
                    grain.phaseInc = rate;
                    grain.remaining = length;
                    grain.amp = amp;
                    grain.windowPhase = 0.0;
                    grain.windowInc = windowLength / static_cast<double>(length);
                }
            }
            double sum = out[i];
            pool.renderActive([&](GrainState& grain) noexcept {
                const double envelope = window.valueAt(grain.windowPhase);
                const double s = linear ? linearSample(buffer, frames, channels, c, grain.phase, _loop)
                                        : interpolatedSample(buffer, c, grain.phase, _interpolation, _loop);
                sum += envelope * s * grain.amp;
                grain.remaining -= 1;
                grain.phase += grain.phaseInc;
                grain.windowPhase += grain.windowInc;
                // Returning true ends the grain. linearSample needs a finite phase; with loop the
                // phase runs on unwrapped and is wrapped at each read.
                if (grain.remaining <= 0 || !std::isfinite(grain.phase)) return true;
                return !_loop && (grain.phase >= framesF || grain.phase < 0.0);
            });
            out[i] = sum;
            scheduler.endSample();
        }
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
