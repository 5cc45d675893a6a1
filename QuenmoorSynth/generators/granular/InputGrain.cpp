/*
 * Records a live input into a ring and plays overlapping grains from it. A block first reads the
 * grain settings and lays the input out as one array of samples, then hands two callbacks to
 * renderCloud: one records a sample and starts a grain when the scheduler asks for it, the other
 * reads and advances a grain. Both share the ring storage, and the write head and grain pool carry
 * over between blocks. Recording has to come before starting, since start positions are counted
 * back from the advanced write head.
 */
#include "QuenmoorSynth/generators/granular/InputGrain.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/granular/GranularErrors.hpp"
#include "QuenmoorSynth/generators/sampling/BufferRead.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

int64_t checkedCaptureSize(int64_t captureSize) {
    if (captureSize < inputGrainMinCaptureSize || captureSize > granularMaxCaptureSize)
        throw GranularError::captureSize("InputGrain", captureSize, inputGrainMinCaptureSize,
                                         granularMaxCaptureSize);
    return captureSize;
}

} // namespace

// The comma expression in the base-class argument runs the size check first and then yields
// density, so a bad size throws before the ring in the last initializer is built.
// _inputIsGenerator reads _inputSource, which must therefore stay declared ahead of it in the
// class.
InputGrain::InputGrain(ValidGeneratorInput input, ValidGeneratorInput position,
                       ValidGeneratorInput positionSpread, ValidGeneratorInput duration,
                       ValidGeneratorInput amp, ValidGeneratorInput pan, ValidGeneratorInput pitchRatio,
                       ValidGeneratorInput pitchDispersion, std::optional<ValidGeneratorInput> density,
                       std::shared_ptr<QuenmoorBuffer> window, int64_t captureSize,
                       TableInterpolation interpolation, std::optional<uint64_t> seed,
                       ValidGeneratorInput mul, ValidGeneratorInput add)
    : GrainCloud((checkedCaptureSize(captureSize), std::move(density)), std::move(window), seed,
                 std::move(mul), std::move(add))
    , _rateSpread(make<ParameterNode>(0.0))
    , _positionInput(position._resolvedInput())
    , _positionSpreadInput(positionSpread._resolvedInput())
    , _durationInput(duration._resolvedInput())
    , _ampInput(amp._resolvedInput())
    , _panInput(pan._resolvedInput())
    , _pitchRatioInput(pitchRatio._resolvedInput())
    , _pitchDispersionInput(pitchDispersion._resolvedInput())
    , _inputSource(input._resolvedInput())
    , _inputIsGenerator(_inputSource.isGenerator())
    , _interpolation(interpolation)
    , _captureSize(captureSize)
    , _captureSizeF(static_cast<double>(captureSize))
    , _captureBuf(std::make_shared<QuenmoorBuffer>(captureSize, 1)) {}

BlockView InputGrain::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double position = clampedOr(_positionInput.floatValue(graph), 0.0, 1.0, 1.0);
    const double positionSpread = _positionSpreadInput.floatValue(graph);
    const double pitchRatio = _pitchRatioInput.floatValue(graph);
    const double pitchDispersion = _pitchDispersionInput.floatValue(graph);
    const double amp = _ampInput.floatValue(graph);
    const double rateSpread = _rateSpread->value();
    const double panSpread = _panSpread->value();
    const double durationRead = _durationInput.floatValue(graph);
    // The comparison is false for NaN, so NaN also ends up at 0.001.
    const double duration = durationRead >= 0.001 ? durationRead : 0.001;
    const double pan = clampedOr(_panInput.floatValue(graph), -1.0, 1.0, 1.0);
    const double sampleRate = graph.engine->sampleRate();
    const int64_t length = grainLengthSamples(duration, sampleRate);
    const GrainWindow window = takeUpGrainWindow(_windowSlot, graph);

    // In this method only the constant branch writes _zeroFallback, so a generator that delivers
    // no channel still finds zeros here.
    const double* x = _zeroFallback.data();
    if (_inputIsGenerator) {
        const ChannelView samples = _inputSource.calculatedSamples(graph, count).firstChannel();
        if (samples) x = samples.data;
    } else {
        const double value = _inputSource.floatValue(graph);
        for (int64_t i = 0; i < count; ++i)
            _zeroFallback[static_cast<size_t>(i)] = value;
    }

    QuenmoorBuffer& ring = *_captureBuf;
    double* __restrict storage = ring._rawStorageMutable();
    const int64_t size = _captureSize;
    const double sizeF = _captureSizeF;
    const bool linear = _interpolation == TableInterpolation::linear;
    const auto captureAndStartDue = [&](int64_t i) noexcept {
        storage[_writeHead] = x[i];
        _writeHead = _writeHead + 1 == size ? 0 : _writeHead + 1;
        if (grainDue(graph, sampleRate)) {
            const double r1 = bipolarDraw();
            const double r2 = bipolarDraw();
            const double r3 = bipolarDraw();
            if (!_pool.isFull()) {
                const double r4 = bipolarDraw();
                GrainState& grain = startCloudGrain(_pool, length, amp, pan + r4 * panSpread, window);
                const double q = clampedOr(position + r1 * positionSpread, 0.0, 1.0, 1.0);
                // In a ring of 8 frames, q = 0.5 gives a delay of 3.5; with the write head at 2
                // the phase is −1.5, then 6.5 after the correction, halfway between frames 6 and
                // 7.
                const double scaled = q * (sizeF - 1.0);
                // The write head already points at the oldest frame, so a delay of 0 would read
                // that one instead of the newest sample.
                const double delay = scaled > 1.0 ? scaled : 1.0;
                double phase = static_cast<double>(_writeHead) - delay;
                if (phase < 0.0) phase += sizeF;
                if (phase >= sizeF) phase -= sizeF; // a start a hair behind the ring's first frame
                grain.phase = phase;
                const double rate = pitchRatio + r2 * pitchDispersion + r3 * rateSpread;
                // A phase that is not finite could not be turned into a frame index; with a rate
                // of 0 the grain stays on its start frame.
                grain.phaseInc = std::isfinite(rate) ? rate : 0.0;
            }
        }
    };
    return renderCloud(graph, count, window, captureAndStartDue, [&](GrainState& grain) noexcept {
        double s = 0.0;
        if (linear) {
            const double whole = std::floor(grain.phase);
            // The phase stays in [0, captureSize] (the end only by rounding): no division.
            auto i0 = static_cast<int64_t>(whole);
            if (i0 >= size) i0 -= size;
            // At phase 7.25 in a ring of 8, frame 7 blends with frame 0: three quarters of the
            // first, one quarter of the second.
            const int64_t i1 = i0 + 1 == size ? 0 : i0 + 1;
            const double a = storage[i0];
            s = a + (storage[i1] - a) * (grain.phase - whole);
        } else {
            s = interpolatedSample(ring, 0, grain.phase, _interpolation, true);
        }
        double phase = grain.phase + grain.phaseInc;
        if (phase >= sizeF) phase -= sizeF;
        if (phase < 0.0) phase += sizeF;
        // A rate beyond one ring per sample: the remainder keeps the phase inside the ring.
        if (!(phase >= 0.0 && phase < sizeF)) {
            // fmod keeps the sign of its argument, hence the correction after it: in a ring of 8,
            // phase 1 at rate −20 gives −19, then −11, then a remainder of −3, and finally 5.
            phase = std::fmod(phase, sizeF);
            if (phase < 0.0) phase += sizeF;
        }
        grain.phase = phase;
        return GrainRead{s};
    });
}

} // namespace QuenmoorSynth
