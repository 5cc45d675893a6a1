/*
 * Sums a bank of two-pole resonators that all receive the same input, one resonator per frame of a
 * three-channel spec buffer. Both generators end in _bankSamples, which first derives every
 * resonator's coefficients from the spec and then runs the sample loop. They differ in which
 * channels hold amplitude and decay, and in whether frequency and decay are scaled. The bank size
 * is fixed at construction, while the output histories last from block to block.
 */
#include "QuenmoorSynth/generators/filters/ResonatorBanks.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/FilterErrors.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/services/FiniteState.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace QuenmoorSynth {

namespace {

// The natural logarithm of 0.001, which makes a decay time the time a resonator takes to fall by
// 60 dB.
constexpr double logOneThousandth = -6.907755278982137;

std::shared_ptr<QuenmoorBuffer> checkedSpec(std::shared_ptr<QuenmoorBuffer> buffer) {
    constexpr const char* requirement = "a spec buffer of three channels";
    // A missing buffer is reported with -1 channels and 0 frames, as there is nothing to measure.
    if (buffer == nullptr) throw FilterError::specShape("a resonator bank", requirement, -1, 0);
    if (buffer->channelCount() != 3)
        throw FilterError::specShape("a resonator bank", requirement, buffer->channelCount(),
                                     buffer->count());
    return buffer;
}

} // namespace

ResonatorBankBase::ResonatorBankBase(ValidGeneratorInput input, std::shared_ptr<QuenmoorBuffer> buffer,
                                     ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , _inputSource(input._resolvedInput())
    , _slot(checkedSpec(buffer))
    , _bankSize(buffer->count())
    , _b0(static_cast<size_t>(_bankSize), 0.0)
    , _na1(static_cast<size_t>(_bankSize), 0.0)
    , _na2(static_cast<size_t>(_bankSize), 0.0)
    , _y1(static_cast<size_t>(_bankSize), 0.0)
    , _y2(static_cast<size_t>(_bankSize), 0.0)
    , _mulAdd(std::move(mul), std::move(add)) {}

void ResonatorBankBase::setBuffer(std::shared_ptr<QuenmoorBuffer> buffer, SynthesisEngine& engine) {
    if (buffer) {
        // The frame count must match because the coefficient and history vectors keep their size
        // and every block reads one frame per resonator. A null pointer skips this check and goes
        // to the slot as it is.
        if (buffer->channelCount() != 3 || buffer->count() != _bankSize)
            throw FilterError::specShape("a resonator bank",
                                         "a replacement spec of three channels and " +
                                             std::to_string(_bankSize) + " frames",
                                         buffer->channelCount(), buffer->count());
    }
    _slot.swap(std::move(buffer), engine);
}

BlockView ResonatorBankBase::_bankSamples(const SynthGraph& graph, int64_t count, int64_t ampChannel,
                                          int64_t decayChannel, double freqScale, double freqOffset,
                                          double decayScale) {
    // Read before the spec is tested, so the input is calculated even in a block that turns out
    // silent.
    const ChannelView input = _inputSource.calculatedSamples(graph, count).firstChannel();
    const QuenmoorBuffer* spec = _slot.current(*graph.engine);
    if (spec == nullptr || !spec->isValid()) {
        _result.fill(0.0, count);
        // The silent block still gets the multiply-add, so an added offset remains audible. The
        // histories are left alone, and ringing resumes from them once a valid spec is back.
        _mulAdd.applyIfNeeded(_result, graph, count);
        return _result.view();
    }

    const double sr = graph.engine->sampleRate();
    const size_t n = _y1.size();
    // Recomputed on every call, so changed spec values or scales take effect at the next block.
    for (size_t k = 0; k < n; ++k) {
        const auto frame = static_cast<int64_t>(k);
        const double f = (*spec)(frame, 0) * freqScale + freqOffset;
        const double t = (*spec)(frame, decayChannel) * decayScale;
        const double amplitude = (*spec)(frame, ampChannel);
        // A NaN fails this comparison and the next one, passes through unchanged and is caught by
        // the finite check below.
        const double fClamped = f <= 0.1 ? 0.1 : f;
        const double tClamped = t <= 1e-6 ? 1e-6 : t;
        // The pole radius, or decay per sample: a time of 1 s at 48000 Hz gives about 0.999856.
        const double r = std::exp(((1.0 / sr) * logOneThousandth) / tClamped);
        _b0[k] = amplitude * (1.0 - r);
        // Both feedback terms are stored with the sign the loop subtracts. At a quarter of the
        // sample rate the cosine is practically 0, so an impulse rings as b0, 0, -r * r * b0.
        _na1[k] = std::cos(fClamped * (2.0 * std::numbers::pi / sr)) * (r * -2.0);
        _na2[k] = r * r;
        // A frequency, decay or amplitude that is not finite silences its own resonator, not the bank.
        if (!allFinite(_b0[k], _na1[k], _na2[k])) {
            _b0[k] = _na1[k] = _na2[k] = 0.0;
            // Without clearing these, an infinite history times a zero coefficient would still
            // give NaN.
            _y1[k] = _y2[k] = 0.0;
        }
    }

    double* out = _result.channel(0);
    double* __restrict y1 = _y1.data();
    double* __restrict y2 = _y2.data();
    const double* __restrict b0 = _b0.data();
    const double* __restrict na1 = _na1.data();
    const double* __restrict na2 = _na2.data();
    for (int64_t i = 0; i < count; ++i) {
        // Frames beyond a short input read as 0; the last sample is not held.
        const double x = input && i < input.length ? input.data[i] : 0.0;
        double sum = 0.0;
        for (size_t k = 0; k < n; ++k) {
            const double y = (b0[k] * x - na1[k] * y1[k]) - na2[k] * y2[k];
            sum += y;
            // The older output must be saved before y1 is replaced.
            y2[k] = y1[k];
            // A NaN fails the comparison and is stored, but it also reaches sum, whose check below
            // clears the whole bank.
            y1[k] = std::fabs(y) < 1e-30 ? 0.0 : y;
        }
        out[i] = sum;
        // An input sample that is not finite (or a sum past the largest double) is silence, and the bank
        // starts again from rest at once.
        if (!std::isfinite(sum)) {
            out[i] = 0.0;
            std::fill(_y1.begin(), _y1.end(), 0.0);
            std::fill(_y2.begin(), _y2.end(), 0.0);
        }
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

Klank::Audio::Audio(ValidGeneratorInput input, std::shared_ptr<QuenmoorBuffer> buffer,
                    ValidGeneratorInput freqscale, ValidGeneratorInput freqoffset,
                    ValidGeneratorInput decayscale, ValidGeneratorInput mul, ValidGeneratorInput add)
    : ResonatorBankBase(std::move(input), std::move(buffer), std::move(mul), std::move(add))
    , _freqScaleInput(freqscale._resolvedInput())
    , _freqScaleIsGenerator(_freqScaleInput.isGenerator())
    , _freqOffsetInput(freqoffset._resolvedInput())
    , _freqOffsetIsGenerator(_freqOffsetInput.isGenerator())
    , _decayScaleInput(decayscale._resolvedInput())
    , _decayScaleIsGenerator(_decayScaleInput.isGenerator()) {}

BlockView Klank::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // Each scale is reduced to one number for the block before the bank runs, so modulation moves
    // in block-sized steps.
    const double freqScale = lastHeldSampleOrFloat(_freqScaleInput, _freqScaleIsGenerator, graph, count);
    const double freqOffset = lastHeldSampleOrFloat(_freqOffsetInput, _freqOffsetIsGenerator, graph, count);
    const double decayScale = lastHeldSampleOrFloat(_decayScaleInput, _decayScaleIsGenerator, graph, count);
    return _bankSamples(graph, count, klankAmpChannel, klankDecayChannel, freqScale, freqOffset, decayScale);
}

ResonatorBank::Audio::Audio(ValidGeneratorInput input, std::shared_ptr<QuenmoorBuffer> buffer,
                            ValidGeneratorInput mul, ValidGeneratorInput add)
    : ResonatorBankBase(std::move(input), std::move(buffer), std::move(mul), std::move(add)) {}

BlockView ResonatorBank::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // The scales 1, 0 and 1 leave the spec's frequencies and decay times as they are.
    return _bankSamples(graph, count, resonatorBankAmpChannel, resonatorBankDecayChannel, 1.0, 0.0, 1.0);
}

} // namespace QuenmoorSynth
