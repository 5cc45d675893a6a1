/*
 * Builds the Butterworth low-pass, high-pass, band-pass and band-reject audio generators on top of
 * section engines. For each block a generator fetches its signal, reduces each cutoff to a start
 * and an end value, runs its engine or engines into the result, and applies mul and add last. The
 * single-cutoff filters differ only in the design functions they hand to a common base, and the
 * two band filters only in how they connect a low-pass and a high-pass engine. The engines live as
 * long as their generator and are used again for each block.
 */
#include "QuenmoorSynth/generators/filters/ButterworthFilters.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

constexpr double pi = 3.141592653589793;

/// K = tan(π f′/sr) with f′ = min(0.4995·sr, max(1, f)); a NaN cutoff stays NaN.
double prewarped(double freq, double sampleRate) noexcept {
    // The same upper limit as the second-order designs, but a cutoff beyond it is clamped here,
    // where those return the silent set.
    const double limit = (0.5 * sampleRate) * 0.999;
    // Both comparisons are false for a NaN, which therefore passes through unclamped.
    double f = freq < 1.0 ? 1.0 : freq;
    if (f > limit) f = limit;
    // The clamp keeps the argument below π/2, so K stays positive and finite, about 637 at most.
    // The tangent makes up for the way the bilinear transform compresses high frequencies, so the
    // corner lands on f.
    return std::tan(pi * f / sampleRate);
}

using CutoffReading = ButterworthCutoffReading;

// A generator's block is reduced to its first and last samples; what the cutoff does between them
// is not looked at. The flag in the result selects the engine's modulated or constant path.
CutoffReading readCutoff(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph,
                         int64_t count) {
    if (isGenerator) {
        const ChannelView samples = input.calculatedSamples(graph, count).firstChannel();
        if (samples.data != nullptr && samples.length > 0) {
            // Bounded by what was delivered: a single sample for a count of 512 gives index 0, so
            // start and end are equal.
            const int64_t last = count - 1 < samples.length - 1 ? count - 1 : samples.length - 1;
            return {samples.data[0], samples.data[last], true};
        }
        // A generator that delivered no samples still counts as modulated, with its plain value at
        // both ends.
        const double value = input.floatValue(graph);
        return {value, value, true};
    }
    const double value = input.floatValue(graph);
    return {value, value, false};
}

// The constant path receives only cutoff.start, which readCutoff has made equal to cutoff.end in
// that case.
void runEngine(ButterworthSectionEngine& engine, ChannelView input, int64_t count, double* output,
               const CutoffReading& cutoff, double sampleRate) noexcept {
    if (cutoff.modulated)
        engine.processModulated(input, count, output, cutoff.start, cutoff.end, sampleRate);
    else
        engine.processConstant(input, count, output, cutoff.start, sampleRate);
}

} // namespace

namespace ButterworthDesign {

// At a quarter of the sample rate K is 1, which gives 0.5, 0.5 and 0: the average of the current
// and the previous input.
FirstOrderCoeffs lowPassFirstOrder(double freq, double sampleRate) noexcept {
    const double K = prewarped(freq, sampleRate);
    const double b = K / (1.0 + K);
    return {b, b, (K - 1.0) / (1.0 + K)};
}

// The third coefficient matches the low-pass at the same cutoff. The first two are opposite, so a
// constant input cancels.
FirstOrderCoeffs highPassFirstOrder(double freq, double sampleRate) noexcept {
    const double K = prewarped(freq, sampleRate);
    const double b = 1.0 / (1.0 + K);
    return {b, -b, (K - 1.0) / (1.0 + K)};
}

} // namespace ButterworthDesign

// The generator flag is asked of the resolved freqInput, not of the parameter, so freqInput has to
// be declared ahead of it in the class. The two design functions are what make the cascade a
// low-pass or a high-pass.
ButterworthCascadeBase::ButterworthCascadeBase(ValidGeneratorInput input, ValidGeneratorInput freq,
                                               int64_t order, ValidGeneratorInput mul,
                                               ValidGeneratorInput add,
                                               ButterworthSectionEngine::FirstOrderDesign foCoeffs,
                                               ButterworthSectionEngine::SecondOrderDesign biquadCoeffsFunc,
                                               const char* threadName)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , inputSource(input._resolvedInput())
    , freqInput(freq._resolvedInput())
    , freqIsGenerator(freqInput.isGenerator())
    , _mulAdd(std::move(mul), std::move(add))
    , engine(order, foCoeffs, biquadCoeffsFunc, threadName) {}

BlockView ButterworthCascadeBase::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // Returns before the inputs are read and the engine is touched, so an empty block leaves the
    // filter where it was. It also keeps count − 1 in readCutoff from becoming negative.
    if (count < 1) return _result.view(count);
    // A signal without a channel is read as silence: the filter rings out rather than replaying its last
    // block.
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const double sampleRate = graph.engine->sampleRate();
    const CutoffReading cutoff = readCutoff(freqInput, freqIsGenerator, graph, count);
    runEngine(engine, signal, count, _result.channel(0), cutoff, sampleRate);
    // Scaling comes after the engine has run, so mul and add shape the output without passing
    // through the filter.
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view(count);
}

ButterworthLowPass::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput freq, int64_t order,
                                 ValidGeneratorInput mul, ValidGeneratorInput add)
    : ButterworthCascadeBase(std::move(input), std::move(freq), order, std::move(mul), std::move(add),
                             &ButterworthDesign::lowPassFirstOrder, &BiquadDesign::lowPass, "qm.butter.LP") {}

ButterworthHighPass::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput freq, int64_t order,
                                  ValidGeneratorInput mul, ValidGeneratorInput add)
    : ButterworthCascadeBase(std::move(input), std::move(freq), order, std::move(mul), std::move(add),
                             &ButterworthDesign::highPassFirstOrder, &BiquadDesign::highPass,
                             "qm.butter.HP") {}

// The parameter order hides the member of the same name, which is why later initialisers say
// this->order: both engines and the Q list must be built from the clamped value. That member
// therefore has to be declared before them.
ButterworthBandBase::ButterworthBandBase(ValidGeneratorInput input, ValidGeneratorInput lowFreq,
                                         ValidGeneratorInput highFreq, int64_t order, ValidGeneratorInput mul,
                                         ValidGeneratorInput add, const char* lowPassThreadName,
                                         const char* highPassThreadName)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , inputSource(input._resolvedInput())
    , lowFreqInput(lowFreq._resolvedInput())
    , highFreqInput(highFreq._resolvedInput())
    , lowFreqIsGenerator(lowFreqInput.isGenerator())
    , highFreqIsGenerator(highFreqInput.isGenerator())
    , order(ButterworthSectionEngine::clampedOrder(order))
    , butterworthQs(ButterworthSectionEngine::butterworthQs(this->order))
    , lpEngine(this->order, &ButterworthDesign::lowPassFirstOrder, &BiquadDesign::lowPass, lowPassThreadName)
    , hpEngine(this->order, &ButterworthDesign::highPassFirstOrder, &BiquadDesign::highPass,
               highPassThreadName)
    , _scratch(1)
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView ButterworthBandBase::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view(count);
    // A signal without a channel is read as silence: the filter rings out rather than replaying its last
    // block.
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const double sampleRate = graph.engine->sampleRate();
    // The two cutoffs are read independently, so one may be modulated while the other is constant.
    // They are neither compared nor swapped.
    const CutoffReading low = readCutoff(lowFreqInput, lowFreqIsGenerator, graph, count);
    const CutoffReading high = readCutoff(highFreqInput, highFreqIsGenerator, graph, count);
    _filter(signal, count, _result.channel(0), low, high, sampleRate);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view(count);
}

ButterworthBandPass::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput lowFreq,
                                  ValidGeneratorInput highFreq, int64_t order, ValidGeneratorInput mul,
                                  ValidGeneratorInput add)
    : ButterworthBandBase(std::move(input), std::move(lowFreq), std::move(highFreq), order, std::move(mul),
                          std::move(add), "qm.butter.BP-LP", "qm.butter.BP-HP") {}

// The engines run in series: the high-pass removes what lies below low, then the low-pass removes
// what lies above high. With 200 and 2000 Hz, the range between them remains.
void ButterworthBandPass::Audio::_filter(ChannelView signal, int64_t count, double* output,
                                         const CutoffReading& low, const CutoffReading& high,
                                         double sampleRate) noexcept {
    // An intermediate buffer keeps the second engine's input apart from its output.
    double* inter = _scratch.channel(0);
    runEngine(hpEngine, signal, count, inter, low, sampleRate);
    runEngine(lpEngine, {inter, count}, count, output, high, sampleRate);
}

ButterworthBandReject::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput lowFreq,
                                    ValidGeneratorInput highFreq, int64_t order, ValidGeneratorInput mul,
                                    ValidGeneratorInput add)
    : ButterworthBandBase(std::move(input), std::move(lowFreq), std::move(highFreq), order, std::move(mul),
                          std::move(add), "qm.butter.BR-LP", "qm.butter.BR-HP") {}

// The engines run in parallel on the same signal, with the cutoffs the other way round from the
// band-pass: low-pass at low, high-pass at high. With 200 and 2000 Hz, the range between them is
// what both attenuate.
void ButterworthBandReject::Audio::_filter(ChannelView signal, int64_t count, double* output,
                                           const CutoffReading& low, const CutoffReading& high,
                                           double sampleRate) noexcept {
    double* lpOut = _scratch.channel(0);
    runEngine(lpEngine, signal, count, lpOut, low, sampleRate);
    runEngine(hpEngine, signal, count, output, high, sampleRate);
    // The high-pass result is already in output, so the low-pass part waits in the scratch channel
    // and is added here. Running the engines in series instead would leave almost nothing.
    for (int64_t i = 0; i < count; ++i)
        output[i] += lpOut[i];
}

} // namespace QuenmoorSynth
