/*
 * Combines two signals into one output channel by a small selection or arithmetic rule. Each rule
 * is one inline function that its kernel offers in two shapes, a single-value call and a block
 * loop, so audio and control rate evaluate the same expression. The audio and control classes hand
 * the matching shape as a function pointer to the shared base, which reads a, then b, runs the
 * rule and applies the multiply-add. The audio path writes into the result channel directly, while
 * the control path computes one target and ramps to it.
 */
#include "QuenmoorSynth/generators/math/MinMaxRing.hpp"

#include <utility>

namespace QuenmoorSynth {

namespace {

// A comparison with NaN is false, so both maxRule(2, NaN) and maxRule(NaN, 2) return their first
// argument. Rewriting it as a > b ? a : b would return the second one instead.
inline double maxRule(double a, double b) noexcept {
    return a <= b ? b : a;
}

// The strict compare keeps a on a tie, so minRule(+0, -0) is +0.
inline double minRule(double a, double b) noexcept {
    return b < a ? b : a;
}

// Once a has run out and reads 0, b passes unchanged; once b has run out the result is 0.
inline double ring1Rule(double a, double b) noexcept {
    return (a + 1.0) * b;
}

// Either signal passes unchanged while the other reads 0. With a = 0.5 and b = 0.4 the result is
// 1.5 * 0.4 + 0.5 = 1.1.
inline double ring2Rule(double a, double b) noexcept {
    return ((a + 1.0) * b) + a;
}

// Squaring drops the sign of a: with b = 0.4, both a = 0.5 and a = -0.5 give 0.1.
inline double ring3Rule(double a, double b) noexcept {
    return (a * a) * b;
}

// The subtracted product brings the sign of a back in: with b = 0.4, a = 0.5 gives 0.1 - 0.2 =
// -0.1 and a = -0.5 gives 0.1 + 0.2 = 0.3.
inline double ring4Rule(double a, double b) noexcept {
    return ((a * a) * b) - (a * b);
}

/// How many samples a signal delivers towards a request of count.
inline int64_t deliveredSamples(ChannelView signal, int64_t count) noexcept {
    // A null block counts as empty, which keeps both loops below from ever indexing it.
    if (signal.data == nullptr) return 0;
    return signal.length < count ? signal.length : count;
}

/// count frames of f(a[i], b[i]), each signal reading 0 past its own length. The frames both signals
/// deliver run in one plain loop that vectorises; every frame evaluates the same expression, so the result
/// does not depend on where a frame falls.
template <class F>
inline void combineSignals(double* __restrict out, ChannelView a, ChannelView b, int64_t count,
                           F f) noexcept {
    const int64_t availableA = deliveredSamples(a, count);
    const int64_t availableB = deliveredSamples(b, count);
    // With count 64, a full a and a b of 16 samples, the first loop covers frames 0 to 15 and the
    // second covers 16 to 63 with b read as 0.
    const int64_t both = availableA < availableB ? availableA : availableB;
    const double* __restrict pa = a.data;
    const double* __restrict pb = b.data;
    for (int64_t i = 0; i < both; ++i)
        out[i] = f(pa[i], pb[i]);
    // Each signal has its own bound check, because the longer one must go on being read after the
    // shorter one ends.
    for (int64_t i = both; i < count; ++i)
        out[i] = f(i < availableA ? pa[i] : 0.0, i < availableB ? pb[i] : 0.0);
}

} // namespace

double MaxKernel::value(double a, double b) noexcept {
    return maxRule(a, b);
}

void MaxKernel::samples(double* out, ChannelView a, ChannelView b, int64_t count) noexcept {
    // A lambda has its own type, so the loop is instantiated per rule and the rule can be inlined;
    // a function pointer would share one instantiation among all rules.
    combineSignals(out, a, b, count, [](double x, double y) { return maxRule(x, y); });
}

double MinKernel::value(double a, double b) noexcept {
    return minRule(a, b);
}

void MinKernel::samples(double* out, ChannelView a, ChannelView b, int64_t count) noexcept {
    combineSignals(out, a, b, count, [](double x, double y) { return minRule(x, y); });
}

double Ring1Kernel::value(double a, double b) noexcept {
    return ring1Rule(a, b);
}

void Ring1Kernel::samples(double* out, ChannelView a, ChannelView b, int64_t count) noexcept {
    combineSignals(out, a, b, count, [](double x, double y) { return ring1Rule(x, y); });
}

double Ring2Kernel::value(double a, double b) noexcept {
    return ring2Rule(a, b);
}

void Ring2Kernel::samples(double* out, ChannelView a, ChannelView b, int64_t count) noexcept {
    combineSignals(out, a, b, count, [](double x, double y) { return ring2Rule(x, y); });
}

double Ring3Kernel::value(double a, double b) noexcept {
    return ring3Rule(a, b);
}

void Ring3Kernel::samples(double* out, ChannelView a, ChannelView b, int64_t count) noexcept {
    combineSignals(out, a, b, count, [](double x, double y) { return ring3Rule(x, y); });
}

double Ring4Kernel::value(double a, double b) noexcept {
    return ring4Rule(a, b);
}

void Ring4Kernel::samples(double* out, ChannelView a, ChannelView b, int64_t count) noexcept {
    combineSignals(out, a, b, count, [](double x, double y) { return ring4Rule(x, y); });
}

SignalPairBase::SignalPairBase(GeneratorConformance conformance, ValidGeneratorInput a, ValidGeneratorInput b,
                               ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , inputA(a._resolvedInput())
    , inputB(b._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView SignalPairBase::_audioSamples(const SynthGraph& graph, int64_t count,
                                        void (*samples)(double*, ChannelView, ChannelView,
                                                        int64_t) noexcept) {
    _checkCount(count);
    const BlockView a = inputA.calculatedSamples(graph, count);
    const BlockView b = inputB.calculatedSamples(graph, count);
    // The rule fills the whole channel before the multiply-add works on it in place.
    samples(_result.channel(0), a.firstChannel(), b.firstChannel(), count);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

BlockView SignalPairBase::_controlSamples(const SynthGraph& graph, int64_t count,
                                          double (*value)(double, double) noexcept) {
    _checkCount(count);
    const double a = inputA.floatValue(graph);
    const double b = inputB.floatValue(graph);
    double target = value(a, b);
    // Scaling comes before the ramp, so mul and add contribute one value per block and the ramp
    // ends on the scaled target.
    if (!_mulAdd.isIdentity) target = _mulAdd.applyScalar(target, graph);
    fillScalarRampedResult(_result, previousOutputValue, target, count);
    return _result.view();
}

// The instantiations the header declares extern.
template struct SignalPairFamily<MaxKernel>;
template struct SignalPairFamily<MinKernel>;
template struct SignalPairFamily<Ring1Kernel>;
template struct SignalPairFamily<Ring2Kernel>;
template struct SignalPairFamily<Ring3Kernel>;
template struct SignalPairFamily<Ring4Kernel>;

} // namespace QuenmoorSynth
