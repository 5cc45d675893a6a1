/*
 * Renders two mono pitch shifters block by block: the input is written into a ring and read back
 * at another speed under overlapping triangular envelopes. The constructors check window and ring
 * sizes first, because the sample loops index the ring without bounds checks. A block call
 * refreshes the frame or grain length when the engine's sample rate has changed, limits the
 * control values, fetches the signal through inputBlock and then runs the sample loop. Ring, write
 * position, taps or grains and random state carry over, so blocks must be rendered in order.
 */
#include "QuenmoorSynth/generators/effects/PitchShifters.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/granular/GranularErrors.hpp"
#include "QuenmoorSynth/generators/sampling/BufferRead.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <bit>
#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// 4 × windowSize × the highest supported rate: the samples four frames span at 192 kHz.
double fourFramesAtHighestRate(double windowSize) noexcept {
    return 4.0 * windowSize * quenmoorMaxSupportedSampleRate;
}

/// The input's first channel for this block: the generator's own samples when it delivers them all, else
/// `fallback` filled with what it delivers and zeros (or with the plain input's value).
const double* inputBlock(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph,
                         int64_t count, std::array<double, 512>& fallback) {
    // A generator's own pointer is passed on without a copy when it covers the block; otherwise
    // `fallback` is filled, so count may not exceed 512. With 40 of 64 samples delivered, 24 zeros
    // follow.
    if (isGenerator) {
        const ChannelView channel = input.calculatedSamples(graph, count).firstChannel();
        if (channel.data != nullptr && channel.length >= count) return channel.data;
        const int64_t delivered = channel.data != nullptr ? channel.length : 0;
        for (int64_t i = 0; i < count; ++i)
            fallback[static_cast<size_t>(i)] = i < delivered ? channel.data[i] : 0.0;
        return fallback.data();
    }
    const double value = input.floatValue(graph);
    for (int64_t i = 0; i < count; ++i)
        fallback[static_cast<size_t>(i)] = value;
    return fallback.data();
}

/// A pitch ratio limited to [0.25, 4], NaN counting as 4.
inline double limitedRatio(double ratio) noexcept {
    return clampedOr(ratio, 0.25, 4.0, 4.0);
}

} // namespace

// PitchShift

bool PitchShift::acceptsWindowSize(double windowSize) noexcept {
    return std::isfinite(windowSize) && windowSize > 0.0 &&
           std::ceil(fourFramesAtHighestRate(windowSize)) + 4.0 < static_cast<double>(granularMaxCaptureSize);
}

bool PitchShift::acceptsCaptureSize(double windowSize, int64_t captureSize) noexcept {
    // Ratio 4 sets the longest delay: d = 3 starts a tap 3F + 2 samples back, and a time
    // dispersion of up to one window adds about another F, hence four frames and a few samples.
    return acceptsWindowSize(windowSize) && captureSize >= 4 && captureSize <= granularMaxCaptureSize &&
           std::ceil(fourFramesAtHighestRate(windowSize)) + 4.0 < static_cast<double>(captureSize);
}

namespace {

double checkedPitchShiftWindow(double windowSize) {
    if (!PitchShift::acceptsWindowSize(windowSize))
        throw GranularError::parameter("PitchShift", "windowSize", windowSize,
                                       "that is finite, above 0 and fits a ring of " +
                                           std::to_string(granularMaxCaptureSize) + " samples");
    return windowSize;
}

/// The ring length: the smallest power of two that is at least captureSize.
int64_t pitchShiftRingLength(double windowSize, int64_t captureSize) {
    // The cast in the message is defined because _windowSize is declared before _captureBuf, so
    // its check has already refused infinite and oversized windows. A 0.25 s window spans 192000
    // samples in four frames, making 192005 the smallest size accepted.
    if (!PitchShift::acceptsCaptureSize(windowSize, captureSize))
        throw GranularError::captureSize(
            "PitchShift", captureSize, windowSize,
            static_cast<int64_t>(std::ceil(fourFramesAtHighestRate(windowSize))) + 5, granularMaxCaptureSize);
    // A power of two lets renderRun wrap indices with a bit mask: 192005 becomes 262144, mask
    // 262143.
    return static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(captureSize)));
}

} // namespace

// Members are initialised in the header's declaration order: window check, ring, then _captureSize
// and _captureMask from the finished ring. Reordering the declarations could make one read another
// before it is set.
PitchShift::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput pitchRatio, double windowSize,
                         ValidGeneratorInput pitchDispersion, ValidGeneratorInput timeDispersion,
                         int64_t captureSize, std::optional<uint64_t> seed, ValidGeneratorInput mul,
                         ValidGeneratorInput add)
    : GranularBase(GeneratorConformance::audioGenerator, 1, seed)
    , _input(input._resolvedInput())
    , _inputIsGenerator(_input.isGenerator())
    , _pitchRatioSource(pitchRatio._resolvedInput())
    , _pitchDispersionSource(pitchDispersion._resolvedInput())
    , _timeDispersionSource(timeDispersion._resolvedInput())
    , _windowSize(checkedPitchShiftWindow(windowSize))
    , _captureBuf(static_cast<size_t>(pitchShiftRingLength(windowSize, captureSize)), 0.0)
    , _captureSize(static_cast<int64_t>(_captureBuf.size()))
    , _captureMask(_captureSize - 1)
    , _mulAdd(std::move(mul), std::move(add)) {}

// A tap restarts on every fourth call and so plays for one whole frame. The ratio is applied only
// here, so a change reaches a sounding tap at its next restart.
void PitchShift::Audio::quarterFrameStep(double ratio, double pitchDispersion,
                                         double timeDispersionSamples) noexcept {
    _stage = (_stage + 1) % 4;
    double r = ratio;
    if (pitchDispersion != 0.0) r = ratio + bipolarDraw() * pitchDispersion;
    const double d = limitedRatio(r) - 1.0;
    // With r = 1.5 and F = 4412, d is 0.5: the tap starts 2208 samples back and closes in by 0.5
    // per sample, ending its frame at 2. Below ratio 1 the delay grows, so it can start at 2.
    // Staying at about 2 or more keeps both interpolation points on samples already written.
    double start = d < 0.0 ? 2.0 : d * _framesizeF + 2.0;
    if (timeDispersionSamples > 0.0) start = start + (bipolarDraw() + 1.0) / 2.0 * timeDispersionSamples;
    const auto tap = static_cast<size_t>(_stage);
    _dsamp[tap] = start;
    _dsampSlope[tap] = -d;
    // In steady running this tap has just faded to about 0, which hides the jump in delay, while
    // the tap two places on has reached its peak of 1 and turns downward.
    _ramp[tap] = 0.0;
    _rampSlope[tap] = _slope;
    _rampSlope[static_cast<size_t>((_stage + 2) % 4)] = -_slope;
}

// The slopes are constant in here, so no quarter boundary may fall inside the n samples;
// _computeSamples cuts the block accordingly.
void PitchShift::Audio::renderRun(const double* x, double* out, int64_t n) noexcept {
    double* __restrict ring = _captureBuf.data();
    const int64_t mask = _captureMask;
    int64_t head = _writeHead;
    for (int64_t i = 0; i < n; ++i) {
        head = (head + 1) & mask;
        double sum = 0.0;
        for (size_t k = 0; k < 4; ++k) {
            const double delay = _dsamp[k] + _dsampSlope[k];
            _dsamp[k] = delay;
            // A delay of 2.25 gives j = 2: the sample two behind the head weighs 0.75, the one
            // three behind 0.25. The mask also folds a negative index back, −1 becoming the last
            // slot.
            const auto j = static_cast<int64_t>(delay);
            const int64_t i0 = (head - j) & mask;
            const int64_t i1 = (i0 - 1) & mask;
            const double a = ring[i0];
            sum += (a + (ring[i1] - a) * (delay - static_cast<double>(j))) * _ramp[k];
        }
        out[i] = _outputGain * sum;
        // Stored only after the taps have read, so during the reads this slot still holds the
        // ring's oldest sample and the newest is at delay 1.
        ring[head] = x[i];
        for (size_t k = 0; k < 4; ++k)
            _ramp[k] += _rampSlope[k];
    }
    _writeHead = head;
}

BlockView PitchShift::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    if (sr != _cachedSampleRate) {
        _cachedSampleRate = sr;
        // At most the ring's length, so that the conversion below is defined for any rate.
        double s = std::round(_windowSize * sr);
        if (!(s <= static_cast<double>(_captureSize))) s = static_cast<double>(_captureSize);
        // A multiple of 4 makes four quarters add up to exactly one frame: 4410 becomes 4412 with
        // quarters of 1103, and 4409 becomes 4408.
        const int64_t rounded = (static_cast<int64_t>(s) + 2) & ~int64_t{3};
        _framesize = rounded > 4 ? rounded : 4;
        _framesizeF = static_cast<double>(_framesize);
        _quarterFrame = _framesize / 4;
        _slope = 2.0 / _framesizeF;
        // _counter starts at 0, which would restart a tap before the initial envelopes had played.
        // On the first block the slopes below fit those envelopes: 0.5 and 1 fall, 0.5 and 0 rise.
        _counter = _quarterFrame;
        _rampSlope = {-_slope, -_slope, _slope, _slope};
    }
    const double ratio = limitedRatio(_pitchRatioSource.floatValue(graph));
    const double pitchDispersion = _pitchDispersionSource.floatValue(graph);
    double timeDispersion = _timeDispersionSource.floatValue(graph);
    if (timeDispersion > _windowSize) timeDispersion = _windowSize;
    if (!(timeDispersion > 0.0)) timeDispersion = 0.0; // also NaN
    // At most the ring's length, so that every delay stays finite whatever the rate.
    double timeDispersionSamples = sr * timeDispersion;
    if (!(timeDispersionSamples <= static_cast<double>(_captureSize)))
        timeDispersionSamples = static_cast<double>(_captureSize);

    const double* x = inputBlock(_input, _inputIsGenerator, graph, count, _zeroFallback);
    double* out = _result.channel(0);
    int64_t done = 0;
    while (done < count) {
        // Stepping at the start of a quarter means that a boundary on the block's end uses the
        // next block's ratio and dispersions. With 200 samples left in the quarter, a block of 512
        // renders 200, steps, then goes on. _quarterFrame is at least 1, so the loop advances.
        if (_counter <= 0) {
            quarterFrameStep(ratio, pitchDispersion, timeDispersionSamples);
            _counter = _quarterFrame;
        }
        const int64_t n = _counter < count - done ? _counter : count - done;
        renderRun(x + done, out + done, n);
        _counter -= n;
        done += n;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

// TuneablePitchShift

bool TuneablePitchShift::acceptsWindowSize(double windowSize) noexcept {
    return std::isfinite(windowSize) && windowSize > 0.0 &&
           fourFramesAtHighestRate(windowSize) <= static_cast<double>(granularMaxCaptureSize);
}

bool TuneablePitchShift::acceptsCaptureSize(double windowSize, int64_t captureSize) noexcept {
    // A grain at ratio 4 starts four windows behind the write head, which is why the ring must
    // span four of them.
    return acceptsWindowSize(windowSize) && captureSize >= 4 && captureSize <= granularMaxCaptureSize &&
           static_cast<double>(captureSize) >= fourFramesAtHighestRate(windowSize);
}

namespace {

double checkedTuneableWindow(double windowSize) {
    if (!TuneablePitchShift::acceptsWindowSize(windowSize))
        throw GranularError::parameter("TuneablePitchShift", "windowSize", windowSize,
                                       "that is finite, above 0 and fits a ring of " +
                                           std::to_string(granularMaxCaptureSize) + " samples");
    return windowSize;
}

int64_t checkedOverlap(int64_t overlap) {
    if (!TuneablePitchShift::acceptsOverlap(overlap))
        throw GranularError::parameter("TuneablePitchShift", "overlap", static_cast<double>(overlap),
                                       "of at least 1");
    return overlap;
}

int64_t checkedTuneableCapture(double windowSize, int64_t captureSize) {
    if (!TuneablePitchShift::acceptsCaptureSize(windowSize, captureSize)) {
        // The lower bound of 4 repeats the acceptance test's own: a tiny window would otherwise be
        // told a size that is refused again.
        const auto needed = static_cast<int64_t>(std::ceil(fourFramesAtHighestRate(windowSize)));
        throw GranularError::captureSize("TuneablePitchShift", captureSize, windowSize,
                                         needed > 4 ? needed : 4, granularMaxCaptureSize);
    }
    return captureSize;
}

} // namespace

// _windowSize, _overlap and _captureSize are declared ahead of _captureBuf, so all three checks
// have passed before the ring is allocated.
TuneablePitchShift::Base::Base(ValidGeneratorInput input, ValidGeneratorInput pitchRatio, double windowSize,
                               int64_t overlap, ValidGeneratorInput pitchDispersion,
                               ValidGeneratorInput timeDispersion, int64_t captureSize,
                               TableInterpolation interpolation, std::optional<uint64_t> seed,
                               ValidGeneratorInput mul, ValidGeneratorInput add)
    : GranularBase(GeneratorConformance::audioGenerator, 1, seed)
    , _inputSource(input._resolvedInput())
    , _inputIsGenerator(_inputSource.isGenerator())
    , _pitchRatioSource(pitchRatio._resolvedInput())
    , _pitchDispersionSource(pitchDispersion._resolvedInput())
    , _timeDispersionSource(timeDispersion._resolvedInput())
    , _interpolation(interpolation)
    , _windowSize(checkedTuneableWindow(windowSize))
    , _overlap(checkedOverlap(overlap))
    , _captureSize(checkedTuneableCapture(windowSize, captureSize))
    , _captureSizeF(static_cast<double>(captureSize))
    , _captureBuf(std::make_shared<QuenmoorBuffer>(captureSize, 1))
    , _mulAdd(std::move(mul), std::move(add)) {}

void TuneablePitchShift::Base::computeBlock(const SynthGraph& graph, int64_t count) noexcept {
    double* out = _result.channel(0);
    const double sr = graph.engine->sampleRate();
    if (sr != _cachedSampleRate) {
        const double w = std::round(_windowSize * sr);
        // _cachedSampleRate keeps its old value, so this test runs again on the next block, and a
        // return to the earlier rate carries on with the W and hop still stored.
        if (!(w <= _captureSizeF)) { // the ring cannot hold a grain at this rate: silence, nothing changes
            for (int64_t i = 0; i < count; ++i)
                out[i] = 0.0;
            return;
        }
        _cachedSampleRate = sr;
        _windowSamples = w > 1.0 ? static_cast<int64_t>(w) : 1;
        _hopSamples = static_cast<double>(_windowSamples) / static_cast<double>(_overlap);
    }
    const double ratio = limitedRatio(_pitchRatioSource.floatValue(graph));
    const double pitchDispersion = _pitchDispersionSource.floatValue(graph);
    double timeDispersionSamples = sr * std::fabs(_timeDispersionSource.floatValue(graph));
    if (!std::isfinite(timeDispersionSamples)) timeDispersionSamples = 0.0;
    const double* x = inputBlock(_inputSource, _inputIsGenerator, graph, count, _zeroFallback);

    double* __restrict ring = _captureBuf->_rawStorageMutable();
    const QuenmoorBuffer& ringBuffer = *_captureBuf;
    const int64_t size = _captureSize;
    const double sizeF = _captureSizeF;
    const int64_t w = _windowSamples;
    const double wF = static_cast<double>(w);
    const bool linear = _interpolation == TableInterpolation::linear;
    for (int64_t i = 0; i < count; ++i) {
        ring[_writeHead] = x[i];
        _writeHead = _writeHead + 1 == size ? 0 : _writeHead + 1;
        if (_scheduler.tick()) {
            // Both draws happen on every trigger, even with zero dispersion or a full pool, so the
            // random sequence does not depend on how many grains are sounding.
            const double b1 = bipolarDraw();
            const double hop = _hopSamples + b1 * timeDispersionSamples;
            // With W = 4800, overlap 4 and 480 samples of dispersion, b1 = −0.5 gives 1200 − 240 =
            // 960. A NaN hop fails the comparison and becomes 1.
            _scheduler.setNextHop(hop > 1.0 ? hop : 1.0);
            const double b2 = bipolarDraw();
            if (!_pool.isFull()) {
                const double r = limitedRatio(ratio + b2 * pitchDispersion);
                // _writeHead is already one past the newest sample here. With W = 4 and r = 2 the
                // grain starts 8 back and reads at −8, −6, −4 and −2 while the head moves from 0
                // to 3. At r = 0.5 it starts 4 back and falls further behind.
                double phase = static_cast<double>(_writeHead) - wF * (r > 1.0 ? r : 1.0);
                if (phase < 0.0) phase += sizeF;
                GrainState& grain = _pool.startGrain();
                grain.phase = phase;
                grain.phaseInc = r;
                grain.remaining = w;
                grain.amp = 1.0;
                grain.windowPhase = 0.0;
                grain.windowInc = 2.0 / wF;
            }
        }
        double sum = 0.0;
        _pool.renderActive([&](GrainState& grain) noexcept {
            double s = 0.0;
            if (linear) {
                // floor keeps the fraction in [0, 1) for a negative phase too. The modulus is
                // needed because adding sizeF to a tiny negative phase can round to sizeF itself,
                // one past the last slot.
                const double f = std::floor(grain.phase);
                auto i0 = static_cast<int64_t>(f) % size;
                if (i0 < 0) i0 += size;
                const int64_t i1 = i0 + 1 == size ? 0 : i0 + 1;
                s = ring[i0] + (ring[i1] - ring[i0]) * (grain.phase - f);
            } else {
                s = interpolatedSample(ringBuffer, 0, grain.phase, _interpolation, true);
            }
            // windowPhase runs from 0 towards 2; W = 4 gives weights 0, 0.5, 1, 0.5.
            const double window = 1.0 - std::fabs(grain.windowPhase - 1.0);
            sum += window * s * grain.amp;
            double phase = grain.phase + grain.phaseInc;
            // One wrap per sample is enough: the increment is at most 4 and the ring holds at
            // least 4 samples.
            if (phase >= sizeF) phase -= sizeF;
            if (phase < 0.0) phase += sizeF;
            grain.phase = phase;
            grain.remaining -= 1;
            grain.windowPhase += grain.windowInc;
            return grain.remaining <= 0;
        });
        out[i] = sum;
        _scheduler.endSample();
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
}

TuneablePitchShift::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput pitchRatio, double windowSize,
                                 int64_t overlap, ValidGeneratorInput pitchDispersion,
                                 ValidGeneratorInput timeDispersion, int64_t captureSize,
                                 TableInterpolation interpolation, std::optional<uint64_t> seed,
                                 ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(std::move(input), std::move(pitchRatio), windowSize, overlap, std::move(pitchDispersion),
           std::move(timeDispersion), captureSize, interpolation, seed, std::move(mul), std::move(add)) {}

BlockView TuneablePitchShift::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    // Checked before computeBlock, which fills count samples and is noexcept, so an exception
    // escaping from it would end the program.
    _checkCount(count);
    computeBlock(graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
