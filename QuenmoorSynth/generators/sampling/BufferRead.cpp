/*
 * Reads samples at fractional positions from a buffer that can be replaced while it is playing.
 * Each computation first takes up the current buffer, then turns normalised positions into frame
 * positions, interpolates every channel there and applies the multiply-add. The audio version does
 * this for each sample; the control version does it once and ramps, carrying each channel's end
 * value over to the next segment. The channel count is fixed at construction, because the result
 * block is sized by it.
 */
#include "QuenmoorSynth/generators/sampling/BufferRead.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace QuenmoorSynth {

// The buffer's loop length must be at least 1 and channel must be one of its channels; neither is
// checked here.
double interpolatedSample(const QuenmoorBuffer& buffer, int64_t channel, double position,
                          TableInterpolation interpolation, bool loop) noexcept {
    if (!std::isfinite(position)) return 0.0;
    const int64_t length = buffer.loopLength();
    const auto lengthAsDouble = static_cast<double>(length);
    double x = position;
    // 2^62: the floor and the neighbours t - 1 ... t + 2 below stay far inside the 64-bit range.
    constexpr double indexLimit = 4611686018427387904.0;
    // fmod keeps the sign, so a looped x may still be negative and is wrapped in sample. Without
    // loop, -1 and the length lie just outside the frames and are clamped to the first and last.
    if (!(std::fabs(x) < indexLimit))
        x = loop ? std::fmod(x, lengthAsDouble) : (x < 0.0 ? -1.0 : lengthAsDouble);
    // floor, not truncation, keeps f in 0 to 1 for negative positions: -0.25 gives t = -1 and f =
    // 0.75.
    const double whole = std::floor(x);
    const auto t = static_cast<int64_t>(whole);
    const double f = x - whole;
    const int64_t channels = buffer.channelCount();
    const auto sample = [&](int64_t k) {
        if (loop) {
            // Most reads fall inside the loop; the division is left for those that do not.
            if (k < 0 || k >= length) {
                // The remainder takes the sign of k: with length 8, k = -1 stays -1 and becomes 7
                // after the addition.
                k %= length;
                if (k < 0) k += length;
            }
        } else {
            k = k < 0 ? 0 : (k >= length ? length - 1 : k);
        }
        // Frames are interleaved: frame 3 of channel 1 in a two-channel buffer is element 7.
        return buffer[k * channels + channel];
    };
    switch (interpolation) {
    case TableInterpolation::none:
        return sample(t);
    case TableInterpolation::linear: {
        const double a = sample(t);
        // Values 1 and 3 with f = 0.25 give 1.5. Past the last frame the neighbour is frame 0 with
        // loop, or the last frame again without.
        return a + (sample(t + 1) - a) * f;
    }
    case TableInterpolation::cubic:
        return catmullRomCubic(sample(t - 1), sample(t), sample(t + 1), sample(t + 2), f);
    }
    // Reached only by a value outside the three enumerators, which reads without interpolation.
    return sample(t);
}

BufferChannelCountError::BufferChannelCountError(int64_t expected, int64_t given)
    : Error("a replacement buffer must have " + std::to_string(expected) + " channel(s), not " +
            std::to_string(given))
    , expected_(expected)
    , given_(given) {}

namespace {

// The constructors call this while initialising GeneratorBase, so a null buffer is stopped before
// anything is sized by its channel count.
int64_t channelCountOf(const std::shared_ptr<QuenmoorBuffer>& buffer) {
    QM_PRECONDITION(buffer != nullptr, "a buffer reader needs a buffer");
    return buffer->channelCount();
}

/// p < 0: frame 0; 0 <= p < 1: p x (count - 1); p >= 1 and NaN: the last frame.
inline double normalisedFrame(double p, int64_t count) noexcept {
    const auto last = static_cast<double>(count - 1);
    // count must be at least 1. With 5 frames, 0.3 gives frame 1.2; with one frame every p gives
    // 0.
    if (p >= 0.0 && p < 1.0) return p * last;
    return p < 0.0 ? 0.0 : last;
}

} // namespace

// buffer is copied into the slot rather than moved, because the channel count is read from it
// afterwards.
BufferSlotReader::BufferSlotReader(std::shared_ptr<QuenmoorBuffer> buffer)
    : _slot(buffer)
    , _channelCount(channelCountOf(buffer)) {}

void BufferSlotReader::setBuffer(std::shared_ptr<QuenmoorBuffer> buffer, SynthesisEngine& engine) {
    // Thrown before the swap, so a rejected buffer leaves the slot as it was. A null buffer has no
    // channels to compare and passes.
    if (buffer && buffer->channelCount() != _channelCount)
        throw BufferChannelCountError(_channelCount, buffer->channelCount());
    _slot.swap(std::move(buffer), engine);
}

QuenmoorBuffer* BufferSlotReader::takeUpBuffer(const SynthGraph& graph) noexcept {
    QuenmoorBuffer* buffer = _slot.current(*graph.engine);
    // An empty buffer counts as none, which gives normalisedFrame the nonzero count it needs.
    return buffer != nullptr && buffer->isValid() && buffer->count() > 0 ? buffer : nullptr;
}

// Audio

BufferRead::Audio::Audio(std::shared_ptr<QuenmoorBuffer> buffer, ValidGeneratorInput position,
                         TableInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, channelCountOf(buffer))
    , BufferSlotReader(buffer)
    , _position(position._resolvedInput())
    , _interpolation(interpolation)
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView BufferRead::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    QuenmoorBuffer* buffer = takeUpBuffer(graph);
    // Returns before the position input is asked for samples, so it is not evaluated through this
    // reader while there is no buffer.
    if (buffer == nullptr) {
        _result.fill(0.0, count);
        return _result.view();
    }
    const ChannelView positions = _position.calculatedSamples(graph, count).firstChannel();
    const double* p = positions ? positions.data : zeroSamples();
    const int64_t frames = buffer->count();
    for (int64_t c = 0; c < _channelCount; ++c) {
        double* out = _result.channel(c);
        for (int64_t i = 0; i < count; ++i)
            out[i] = interpolatedSample(*buffer, c, normalisedFrame(p[i], frames), _interpolation, false);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

// Control

BufferRead::Control::Control(std::shared_ptr<QuenmoorBuffer> buffer, ValidGeneratorInput position,
                             TableInterpolation interpolation, ValidGeneratorInput mul,
                             ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, channelCountOf(buffer))
    , BufferSlotReader(buffer)
    , _position(position._resolvedInput())
    , _interpolation(interpolation)
    , _mulAdd(std::move(mul), std::move(add))
    , _rampTargets(static_cast<size_t>(_channelCount), 0.0) {}

BlockView BufferRead::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // The code below divides by count and reads element count - 1, so an empty segment leaves
    // here, before a queued buffer is taken up.
    if (count < 1) return _result.view();
    QuenmoorBuffer* buffer = takeUpBuffer(graph);
    if (buffer == nullptr) {
        _result.fill(0.0, count);
        previousOutputValue = 0.0;
        return _result.view();
    }
    const double frame = normalisedFrame(_position.floatValue(graph), buffer->count());
    const double* multipliers = rampMultipliers();
    for (int64_t c = 0; c < _channelCount; ++c) {
        const double v = interpolatedSample(*buffer, c, frame, _interpolation, false);
        const double from = _rampTargets[static_cast<size_t>(c)];
        const double step = (v - from) / static_cast<double>(count);
        double* out = _result.channel(c);
        for (int64_t i = 0; i < count; ++i)
            out[i] = multipliers[i] * step + from;
        // Kept before the multiply-add, which changes the result in place; the next ramp must
        // start from the unscaled value or mul and add would be applied twice.
        _rampTargets[static_cast<size_t>(c)] = v;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    // Unlike the ramp targets, this is channel 0 after the multiply-add.
    previousOutputValue = _result.channel(0)[count - 1];
    return _result.view();
}

} // namespace QuenmoorSynth
