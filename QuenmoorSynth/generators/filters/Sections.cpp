/*
 * Runs a signal through first and second order recursive filters whose coefficients are used just
 * as they come. Each block reads the signal and the coefficients first, then takes one of two
 * loops: a per-sample one if at least one coefficient has a channel, otherwise one with plain
 * constants. Past inputs and outputs are copied to locals for the loop and stored back after it,
 * so blocks must be computed in order. Multiply and add act on the finished block, outside the
 * feedback.
 */
#include "QuenmoorSynth/generators/filters/Sections.hpp"

#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/services/FiniteState.hpp"

#include <utility>

namespace QuenmoorSynth {

namespace {

/// A coefficient for one block: per sample (0 past the end of its block) or one value.
struct Coefficient {
    // An empty view means the coefficient is the single value below; delivered counts only when
    // there is a view.
    ChannelView samples;
    int64_t delivered = 0;
    double value = 0.0;

    // With 16 delivered samples in a block of 64, index 15 is the last one read and 16 to 63 give
    // 0; a single value holds for all 64.
    double at(int64_t i) const noexcept {
        if (!samples) return value;
        return i < delivered ? samples.data[i] : 0.0;
    }
};

// A generator that delivers no channel is read through floatValue like a constant, so samples, not
// isGenerator, tells the loops which case holds.
Coefficient readCoefficient(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph,
                            int64_t count) {
    Coefficient c;
    if (isGenerator) c.samples = input.calculatedSamples(graph, count).firstChannel();
    if (c.samples)
        c.delivered = deliveredSamples(c.samples, count);
    else
        c.value = input.floatValue(graph);
    return c;
}

} // namespace

// The flags come from the resolved members, so each input has to be declared before its flag.
FirstOrderSection::FirstOrderSection(ValidGeneratorInput input, ValidGeneratorInput a0,
                                     ValidGeneratorInput a1, ValidGeneratorInput b1, ValidGeneratorInput mul,
                                     ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , inputSource(input._resolvedInput())
    , a0Input(a0._resolvedInput())
    , a1Input(a1._resolvedInput())
    , b1Input(b1._resolvedInput())
    , a0IsGenerator(a0Input.isGenerator())
    , a1IsGenerator(a1Input.isGenerator())
    , b1IsGenerator(b1Input.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView FirstOrderSection::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const int64_t delivered = deliveredSamples(signal, count);
    const Coefficient a0 = readCoefficient(a0Input, a0IsGenerator, graph, count);
    const Coefficient a1 = readCoefficient(a1Input, a1IsGenerator, graph, count);
    const Coefficient b1 = readCoefficient(b1Input, b1IsGenerator, graph, count);
    double* out = _result.channel(0);
    double xPrevious = x1;
    double yPrevious = y1;
    if (a0.samples || a1.samples || b1.samples) {
        for (int64_t i = 0; i < count; ++i) {
            const double x = i < delivered ? signal.data[i] : 0.0;
            // With a0 = 1, a1 = 0 and b1 = 0.5 an impulse gives 1, 0.5, 0.25.
            const double y = (a1.at(i) * xPrevious + a0.at(i) * x) + b1.at(i) * yPrevious;
            out[i] = y;
            xPrevious = x;
            yPrevious = y;
        }
    } else {
        // The formula and its grouping match the loop above, so a coefficient acts the same as a
        // number or as a constant signal; change both together.
        const double c0 = a0.value, c1 = a1.value, d1 = b1.value;
        for (int64_t i = 0; i < count; ++i) {
            const double x = i < delivered ? signal.data[i] : 0.0;
            const double y = (c1 * xPrevious + c0 * x) + d1 * yPrevious;
            out[i] = y;
            xPrevious = x;
            yPrevious = y;
        }
    }
    x1 = xPrevious;
    // Only the output memory feeds back and can fade into ever smaller numbers; x1 is just the
    // last input sample and is replaced on the next frame.
    y1 = denormalsToZero(yPrevious);
    restartIfNotFinite(x1, y1);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

SecondOrderSection::SecondOrderSection(ValidGeneratorInput input, ValidGeneratorInput a0,
                                       ValidGeneratorInput a1, ValidGeneratorInput a2, ValidGeneratorInput b1,
                                       ValidGeneratorInput b2, ValidGeneratorInput mul,
                                       ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , inputSource(input._resolvedInput())
    , a0Input(a0._resolvedInput())
    , a1Input(a1._resolvedInput())
    , a2Input(a2._resolvedInput())
    , b1Input(b1._resolvedInput())
    , b2Input(b2._resolvedInput())
    , a0IsGenerator(a0Input.isGenerator())
    , a1IsGenerator(a1Input.isGenerator())
    , a2IsGenerator(a2Input.isGenerator())
    , b1IsGenerator(b1Input.isGenerator())
    , b2IsGenerator(b2Input.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView SecondOrderSection::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const int64_t delivered = deliveredSamples(signal, count);
    const Coefficient a0 = readCoefficient(a0Input, a0IsGenerator, graph, count);
    const Coefficient a1 = readCoefficient(a1Input, a1IsGenerator, graph, count);
    const Coefficient a2 = readCoefficient(a2Input, a2IsGenerator, graph, count);
    const Coefficient b1 = readCoefficient(b1Input, b1IsGenerator, graph, count);
    const Coefficient b2 = readCoefficient(b2Input, b2IsGenerator, graph, count);
    double* out = _result.channel(0);
    double xa = x1, xb = x2, ya = y1, yb = y2;
    if (a0.samples || a1.samples || a2.samples || b1.samples || b2.samples) {
        for (int64_t i = 0; i < count; ++i) {
            const double x = i < delivered ? signal.data[i] : 0.0;
            // With a0 = 1, b2 = 0.81 and the rest 0, an impulse gives 1, 0, −0.81, 0, 0.6561.
            const double y =
                ((a2.at(i) * xb + (a1.at(i) * xa + a0.at(i) * x)) - b1.at(i) * ya) - b2.at(i) * yb;
            out[i] = y;
            // The older memory is filled first; the other way round both would hold the newest
            // sample.
            xb = xa;
            xa = x;
            yb = ya;
            ya = y;
        }
    } else {
        const double c0 = a0.value, c1 = a1.value, c2 = a2.value, d1 = b1.value, d2 = b2.value;
        for (int64_t i = 0; i < count; ++i) {
            const double x = i < delivered ? signal.data[i] : 0.0;
            const double y = ((c2 * xb + (c1 * xa + c0 * x)) - d1 * ya) - d2 * yb;
            out[i] = y;
            xb = xa;
            xa = x;
            yb = ya;
            ya = y;
        }
    }
    x1 = xa;
    x2 = xb;
    y1 = denormalsToZero(ya);
    y2 = denormalsToZero(yb);
    // Called once after the loop and not per frame, so the samples of this block stay as computed.
    restartIfNotFinite(x1, x2, y1, y2);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
