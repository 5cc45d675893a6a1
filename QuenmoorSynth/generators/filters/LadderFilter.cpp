/*
 * Runs the ladder over one block. Cutoff and resonance are turned into a stage coefficient and a
 * feedback gain, each input sample passes through the up-sampler, two ladder steps and the
 * down-sampler, and the multiply-add is applied last to the finished block. The four stage values
 * and both converters carry over from block to block, so samples must be processed in order.
 */
#include "QuenmoorSynth/generators/filters/LadderFilter.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/services/FiniteState.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace QuenmoorSynth {

double moogLadderStageCoefficient(double cutoff, double sampleRate) noexcept {
    // With the factor of 2 this is pi / sampleRate: 1000 Hz at 48000 Hz gives an exponent of about
    // 0.0654 and g of about 0.063.
    const double w = 2.0 * std::numbers::pi / (static_cast<double>(moogLadderOversampleFactor) * sampleRate);
    // Written so that a NaN cutoff fails the comparison and becomes the minimum.
    const double fc = cutoff >= moogLadderMinCutoffHz ? cutoff : moogLadderMinCutoffHz;
    const double g = 1.0 - std::exp(-w * fc);
    return g < moogLadderMaxCutoffCoeff ? g : moogLadderMaxCutoffCoeff;
}

double moogLadderFeedback(double resonance) noexcept {
    double r = resonance > 0.0 ? resonance : 0.0;
    if (r > moogLadderMaxResonance) r = moogLadderMaxResonance;
    return moogLadderResonanceGain * r;
}

namespace {

// Needs a length of at least 1, since an empty view would index -1; the caller replaces empty
// views with {} first.
double heldSample(const ChannelView& c, int64_t i) noexcept {
    return c.data[i < c.length ? i : c.length - 1];
}

} // namespace

MoogLadder::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput freq, ValidGeneratorInput resonance,
                         ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , inputSource(input._resolvedInput())
    , cutoffInput(freq._resolvedInput())
    , resonanceInput(resonance._resolvedInput())
    , cutoffIsGenerator(cutoffInput.isGenerator())
    , resonanceIsGenerator(resonanceInput.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView MoogLadder::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const double sr = graph.engine->sampleRate();
    double* out = _result.channel(0);
    if (sr < 1.0) {
        for (int64_t i = 0; i < count; ++i)
            out[i] = 0.0;
        return _result.view();
    }
    ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    if (signal && signal.length < 1) signal = {};
    ChannelView cutoffs, resonances;
    if (cutoffIsGenerator) cutoffs = cutoffInput.calculatedSamples(graph, count).firstChannel();
    if (cutoffs && cutoffs.length < 1) cutoffs = {};
    const double cutoff = cutoffs ? 0.0 : cutoffInput.floatValue(graph);
    if (resonanceIsGenerator) resonances = resonanceInput.calculatedSamples(graph, count).firstChannel();
    if (resonances && resonances.length < 1) resonances = {};
    const double resonance = resonances ? 0.0 : resonanceInput.floatValue(graph);
    const bool perFrame = cutoffs || resonances;
    // The 0.0 standing in for a per-frame cutoff or resonance never reaches a step, because
    // perFrame is then true and both g and k are recomputed before the first one.
    double g = moogLadderStageCoefficient(cutoff, sr);
    double k = moogLadderFeedback(resonance);

    double s1 = y1, s2 = y2, s3 = y3, s4 = y4;
    const auto step = [&](double u) {
        // s4 still holds the previous step's output here. With k = 2, u = 0.2 and s4 = 0.1 the
        // feedback term cancels and drive is tanh(0.2).
        const double drive = std::tanh(u - k * (s4 - moogLadderHalfSampleComp * u));
        // Taken before any stage moves, because each update subtracts the tanh of its own old
        // value.
        const double t1 = std::tanh(s1), t2 = std::tanh(s2), t3 = std::tanh(s3), t4 = std::tanh(s4);
        s1 = s1 + g * (drive - t1);
        const double n1 = std::tanh(s1);
        s2 = s2 + g * (n1 - t2);
        const double n2 = std::tanh(s2);
        s3 = s3 + g * (n2 - t3);
        const double n3 = std::tanh(s3);
        s4 = s4 + g * (n3 - t4);
        s1 = denormalsToZero(s1);
        s2 = denormalsToZero(s2);
        s3 = denormalsToZero(s3);
        s4 = denormalsToZero(s4);
        return s4;
    };
    for (int64_t i = 0; i < count; ++i) {
        if (perFrame) {
            g = moogLadderStageCoefficient(cutoffs ? heldSample(cutoffs, i) : cutoff, sr);
            k = moogLadderFeedback(resonances ? heldSample(resonances, i) : resonance);
        }
        const double x = signal ? heldSample(signal, i) : 0.0;
        const auto up = upsampler.process(x);
        // Two separate statements fix the order; as arguments of one call the steps could be
        // evaluated in either order, and each depends on the state left by the other.
        const double first = step(up[0]);
        const double second = step(up[1]);
        out[i] = downsampler.process(first, second);
    }
    y1 = s1;
    y2 = s2;
    y3 = s3;
    y4 = s4;
    // One bad value in either converter or the ladder resets both converters, so neither keeps
    // history from the failed block.
    if (!allFinite(y1, y2, y3, y4) || !allFinite(upsampler.delayLine) || !allFinite(downsampler.delayLine)) {
        restartIfNotFinite(y1, y2, y3, y4);
        upsampler.reset();
        downsampler.reset();
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
