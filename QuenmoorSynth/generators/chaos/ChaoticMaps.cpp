/*
 * Plays iterated chaotic maps as audio or control signals by stepping a kernel at a chosen rate
 * and interpolating between the values it returned. A block reads its parameters, fills the
 * history if that has not been done, then reads and advances; the phase reaching 1 is what calls
 * the virtual _step, which runs the kernel on the map's state. History, phase and state carry over
 * from block to block.
 */
#include "QuenmoorSynth/generators/chaos/ChaoticMaps.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"

#include <cmath>

namespace QuenmoorSynth {

namespace {

constexpr double twoPi = 6.283185307179586;

/// v - 2 pi floor(v / 2 pi), in [0, 2 pi): a small negative v whose sum rounds up to 2 pi gives 0.
double wrapTwoPi(double v) noexcept {
    const double wrapped = v - twoPi * std::floor(v / twoPi);
    // An infinite or NaN v makes wrapped NaN, which fails this test too and gives 0.
    return wrapped < twoPi ? wrapped : 0.0;
}

} // namespace

// MARK: - The map engine

ChaoticBase::ChaoticBase(GeneratorConformance conformance, ValidGeneratorInput freq,
                         TableInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _freqInput(freq._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add))
    , _interpolation(interpolation) {}

// 22050 Hz at a rate of 44100 gives 0.5, one map step for two samples. The finite ceiling also
// bounds the loop in advance.
double ChaoticBase::increment(double freq, double sampleRate) noexcept {
    const double inc = freq / sampleRate;
    if (!(inc > 0.0) || !std::isfinite(inc)) return 0.0; // NaN, 0, below 0 or infinite: the output holds
    return inc > 64.0 ? 64.0 : inc;
}

// Has to follow _readParameters, or the kernel would step with parameters still at 0. The base
// constructor could not do this: there the virtual call would reach the base's own _step, which
// returns 0.
void ChaoticBase::seedIfNeeded() {
    if (_seeded) return;
    _hM1 = _step();
    _h0 = _step();
    _h1 = _step();
    _h2 = _step();
    _phase = 0.0;
    _seeded = true;
}

double ChaoticBase::valueAtPhase() const noexcept {
    return interpolate(_interpolation, _hM1, _h0, _h1, _h2, _phase);
}

void ChaoticBase::advance(double phaseIncrement) {
    _phase += phaseIncrement;
    // A phase of 0.75 advanced by 0.5 shifts once and leaves 0.25; keeping the remainder makes the
    // average step rate follow freq.
    while (_phase >= 1.0) {
        _phase -= 1.0;
        _hM1 = _h0;
        _h0 = _h1;
        _h1 = _h2;
        _h2 = _step();
    }
}

BlockView ChaoticBase::_computeAudioSamples(const SynthGraph& graph, int64_t count) {
    if (count < 1) return _result.view();
    _readParameters(graph);
    seedIfNeeded();
    const double inc = increment(_freqInput.floatValue(graph), graph.engine->sampleRate());
    double* __restrict out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        out[i] = valueAtPhase();
        advance(inc);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

BlockView ChaoticBase::_computeControlSamples(const SynthGraph& graph, int64_t count) {
    if (count < 1) return _result.view();
    _readParameters(graph);
    seedIfNeeded();
    const double inc = increment(_freqInput.floatValue(graph), graph.engine->sampleRate());
    // At inc 0.5 a block of 64 runs 32 steps. Advancing before reading makes y the value at the
    // block's end, where the ramp is to arrive.
    advance(inc * static_cast<double>(count));
    const double y = valueAtPhase();
    rampFromLastTarget(_result, _rampTarget, y, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

// MARK: - The maps

double CuspKernel::step(State& state, const Parameters& parameters) noexcept {
    auto& [x] = state;
    const auto [a, b] = parameters;
    x = a - b * std::sqrt(std::fabs(x));
    return x;
}

double FBSineKernel::step(State& state, const Parameters& parameters) noexcept {
    auto& [x, y] = state;
    const auto [im, fb, a, c] = parameters;
    const double newX = std::sin(im * y + fb * x);
    y = wrapTwoPi(a * y + c);
    x = newX;
    return x;
}

double GbmanKernel::step(State& state, const Parameters& /*parameters*/) noexcept {
    auto& [x, y] = state;
    // Kept because x is overwritten before y takes its old value: x = 1.2, y = 2.1 becomes x =
    // 0.1, y = 1.2.
    const double oldX = x;
    x = 1.0 - y + std::fabs(x);
    y = oldX;
    return x;
}

double HenonKernel::step(State& state, const Parameters& parameters) noexcept {
    auto& [xnm1, xn] = state;
    const auto [a, b] = parameters;
    // With a = 1.4, b = 0.3 and both values 0, successive calls return 1, -0.4 and 1.076.
    const double value = 1.0 - a * (xn * xn) + b * xnm1;
    xnm1 = xn;
    xn = value;
    return value;
}

double LatoocarfianKernel::step(State& state, const Parameters& parameters) noexcept {
    auto& [x, y] = state;
    const auto [a, b, c, d] = parameters;
    const double newX = std::sin(b * y) + c * std::sin(b * x);
    y = std::sin(a * x) + d * std::sin(a * y);
    x = newX;
    return x;
}

double LinCongKernel::step(State& state, const Parameters& parameters) noexcept {
    auto& [x] = state;
    const auto [a, c, m] = parameters;
    double v = a * x + c;
    // Subtracting the floor brings negative values up as well: v = -0.25 with m = 1 gives 0.75,
    // where fmod would keep -0.25.
    if (m > 0.0) v = v - m * std::floor(v / m);
    x = v;
    return v;
}

double LorenzKernel::step(State& state, const Parameters& parameters) noexcept {
    auto& [x, y, z] = state;
    const auto [s, r, b, h] = parameters;
    // The three results wait in locals because each equation needs the old point; storing newX at
    // once would change newY and newZ.
    const double newX = x + h * s * (y - x);
    const double newY = y + h * (x * (r - z) - y);
    const double newZ = z + h * (x * y - b * z);
    x = newX;
    y = newY;
    z = newZ;
    return x;
}

double QuadKernel::step(State& state, const Parameters& parameters) noexcept {
    auto& [x] = state;
    const auto [a, b, c] = parameters;
    x = a * (x * x) + b * x + c;
    return x;
}

double StandardKernel::step(State& state, const Parameters& parameters) noexcept {
    auto& [x, y] = state;
    const auto [k] = parameters;
    // The new y feeds the x line below, so the two cannot be swapped.
    y = wrapTwoPi(y + k * std::sin(x));
    x = wrapTwoPi(x + y);
    return x;
}

// The header declares these extern, which requires a matching definition in the program; a map
// added to one list belongs in the other too.
template class ChaoticAudio<CuspStepped::Base>;
template class ChaoticControl<CuspStepped::Base>;
template class ChaoticAudio<FBSineStepped::Base>;
template class ChaoticControl<FBSineStepped::Base>;
template class ChaoticAudio<GbmanStepped::Base>;
template class ChaoticControl<GbmanStepped::Base>;
template class ChaoticAudio<HenonStepped::Base>;
template class ChaoticControl<HenonStepped::Base>;
template class ChaoticAudio<LatoocarfianStepped::Base>;
template class ChaoticControl<LatoocarfianStepped::Base>;
template class ChaoticAudio<LinCongStepped::Base>;
template class ChaoticControl<LinCongStepped::Base>;
template class ChaoticAudio<LorenzLinear::Base>;
template class ChaoticControl<LorenzLinear::Base>;
template class ChaoticAudio<QuadStepped::Base>;
template class ChaoticControl<QuadStepped::Base>;
template class ChaoticAudio<StandardStepped::Base>;
template class ChaoticControl<StandardStepped::Base>;

// The instantiations the header declares extern.
template struct ChaoticMap<CuspKernel>;
template struct ChaoticMap<FBSineKernel>;
template struct ChaoticMap<GbmanKernel>;
template struct ChaoticMap<HenonKernel>;
template struct ChaoticMap<LatoocarfianKernel>;
template struct ChaoticMap<LinCongKernel>;
template struct ChaoticMap<LorenzKernel>;
template struct ChaoticMap<QuadKernel>;
template struct ChaoticMap<StandardKernel>;

} // namespace QuenmoorSynth
