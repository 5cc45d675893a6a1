/*
 * Runs iterated maps as signal sources: a shared engine decides when a new point is due, and each
 * map supplies only _step, plus _readParameters where it has parameters. The engine keeps a window
 * of four successive points and a phase, interpolates the output from them, and slides the window
 * by one point whenever the phase passes 1. Parameters have to be read before seeding, since
 * seeding already runs the map. A map keeps its own state between calls and goes back to its
 * initial values when that state stops being finite.
 */
#include "QuenmoorSynth/generators/sources/ChaoticMaps.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"

#include <cmath>

namespace QuenmoorSynth {

namespace {

constexpr double twoPi = 6.283185307179586;

/// v - 2 pi floor(v / 2 pi), in [0, 2 pi): a small negative v whose sum rounds up to 2 pi gives 0.
double wrapTwoPi(double v) noexcept {
    const double wrapped = v - twoPi * std::floor(v / twoPi);
    // The comparison is also false for NaN, so a NaN or infinite v comes out as 0.
    return wrapped < twoPi ? wrapped : 0.0;
}

bool finite(double a) noexcept {
    return std::isfinite(a);
}

} // namespace

// MARK: - The map engine

ChaoticBase::ChaoticBase(GeneratorConformance conformance, ValidGeneratorInput freq,
                         TableInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _freqInput(freq._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add))
    , _interpolation(interpolation) {}

// Gives the map points due per output sample: 11025 Hz at a rate of 44100 gives 0.25, a new point
// every fourth sample. The cap of 64 bounds the work, because each whole unit of phase costs one
// _step in advance().
double ChaoticBase::increment(double freq, double sampleRate) noexcept {
    const double inc = freq / sampleRate;
    if (!(inc > 0.0) || !std::isfinite(inc)) return 0.0; // NaN, 0, below 0 or infinite: the output holds
    return inc > 64.0 ? 64.0 : inc;
}

// Fills the window from oldest to newest with the first four points of the map. The initial values
// themselves are not part of it, since _step returns the point after them. It runs once, on the
// first block that is not empty, and needs the parameters already read.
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

// Moves the phase on and draws one new point for each whole unit passed. From phase 0.75 an
// increment of 0.5 gives 1.25, so the window slides once and the phase ends at 0.25. An increment
// above 1 slides it several times in one call, so no point of the map is skipped. The shifts must
// run from oldest to newest, or a point would be overwritten before it is copied.
void ChaoticBase::advance(double phaseIncrement) {
    _phase += phaseIncrement;
    while (_phase >= 1.0) {
        _phase -= 1.0;
        _hM1 = _h0;
        _h0 = _h1;
        _h1 = _h2;
        _h2 = _step();
    }
}

BlockView ChaoticBase::_computeAudioSamples(const SynthGraph& graph, int64_t count) {
    // An empty block returns before anything is read or seeded, so it leaves the map's state
    // alone.
    if (count < 1) return _result.view();
    _readParameters(graph);
    seedIfNeeded();
    // Frequency is read once and holds for the block, like the map's parameters.
    const double inc = increment(_freqInput.floatValue(graph), graph.engine->sampleRate());
    double* __restrict out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        // Reading before advancing makes the first sample after seeding fall at phase 0.
        out[i] = valueAtPhase();
        advance(inc);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

// Makes one step for the whole block: the phase moves by count increments at once, then the output
// ramps from the last block's value to the new one. With an increment of 0.01 and 64 samples the
// phase moves by 0.64. The points passed on the way still run through the map, so it advances at
// the same rate as in the audio version.
BlockView ChaoticBase::_computeControlSamples(const SynthGraph& graph, int64_t count) {
    if (count < 1) return _result.view();
    _readParameters(graph);
    seedIfNeeded();
    const double inc = increment(_freqInput.floatValue(graph), graph.engine->sampleRate());
    advance(inc * static_cast<double>(count));
    const double y = valueAtPhase();
    const double start = _rampTarget;
    // The target is stored before mul and add, which fillRampedResult receives separately; storing
    // the scaled value would apply them twice to the start of the next ramp.
    _rampTarget = y;
    previousOutputValue = fillRampedResult(_result, start, y, _mulAdd, graph, count);
    return _result.view();
}

// MARK: - The maps

CuspStepped::Base::Base(GeneratorConformance conformance, ValidGeneratorInput freq, ValidGeneratorInput a,
                        ValidGeneratorInput b, double xi, TableInterpolation interpolation,
                        ValidGeneratorInput mul, ValidGeneratorInput add)
    : ChaoticBase(conformance, std::move(freq), interpolation, std::move(mul), std::move(add))
    , aInput(a._resolvedInput())
    , bInput(b._resolvedInput())
    , x(xi)
    , initialX(xi) {}

// Copies the inputs into plain numbers, because _step has no graph to read them from. A change
// acts on points drawn from then on, while those already in the window stay as they were.
void CuspStepped::Base::_readParameters(const SynthGraph& graph) {
    _a = aInput.floatValue(graph);
    _b = bInput.floatValue(graph);
}

// The absolute value keeps the root real when x is negative. With a = 1, b = 1.9 and x = 0.25 the
// next point is 1 - 1.9 * 0.5 = 0.05.
double CuspStepped::Base::_step() {
    x = _a - _b * std::sqrt(std::fabs(x));
    const double value = x;
    // Only the state is reset here; the following step then starts again from the initial value.
    if (!finite(x)) x = initialX;
    return value;
}

FBSineStepped::Base::Base(GeneratorConformance conformance, ValidGeneratorInput freq, ValidGeneratorInput im,
                          ValidGeneratorInput fb, ValidGeneratorInput a, ValidGeneratorInput c, double xi,
                          double yi, TableInterpolation interpolation, ValidGeneratorInput mul,
                          ValidGeneratorInput add)
    : ChaoticBase(conformance, std::move(freq), interpolation, std::move(mul), std::move(add))
    , imInput(im._resolvedInput())
    , fbInput(fb._resolvedInput())
    , aInput(a._resolvedInput())
    , cInput(c._resolvedInput())
    , x(xi)
    , y(yi)
    , initialX(xi)
    , initialY(yi) {}

void FBSineStepped::Base::_readParameters(const SynthGraph& graph) {
    _im = imInput.floatValue(graph);
    _fb = fbInput.floatValue(graph);
    _a = aInput.floatValue(graph);
    _c = cInput.floatValue(graph);
}

double FBSineStepped::Base::_step() {
    // Computed before y changes, because the sine needs the old y as well as the old x.
    const double newX = std::sin(_im * y + _fb * x);
    // y works as a phase that a scales and c shifts. Wrapping it keeps the argument of the sine
    // small however long the generator runs.
    y = wrapTwoPi(_a * y + _c);
    x = newX;
    const double value = x;
    if (!finite(x) || !finite(y)) {
        x = initialX;
        y = initialY;
    }
    return value;
}

GbmanStepped::Base::Base(GeneratorConformance conformance, ValidGeneratorInput freq, double xi, double yi,
                         TableInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add)
    : ChaoticBase(conformance, std::move(freq), interpolation, std::move(mul), std::move(add))
    , x(xi)
    , y(yi)
    , initialX(xi)
    , initialY(yi) {}

// Needs no parameters, only the two state values. From x = 0.1 and y = 0 the points are 1.1 and
// then 1 - 0.1 + 1.1 = 2. The old x is saved first because it becomes the next y.
double GbmanStepped::Base::_step() {
    const double oldX = x;
    x = 1.0 - y + std::fabs(x);
    y = oldX;
    const double value = x;
    if (!finite(x) || !finite(y)) {
        x = initialX;
        y = initialY;
    }
    return value;
}

HenonStepped::Base::Base(GeneratorConformance conformance, ValidGeneratorInput freq, ValidGeneratorInput a,
                         ValidGeneratorInput b, double x0, double x1, TableInterpolation interpolation,
                         ValidGeneratorInput mul, ValidGeneratorInput add)
    : ChaoticBase(conformance, std::move(freq), interpolation, std::move(mul), std::move(add))
    , aInput(a._resolvedInput())
    , bInput(b._resolvedInput())
    , xn(x1)
    , xnm1(x0)
    , initialXn(x1)
    , initialXnm1(x0) {}

void HenonStepped::Base::_readParameters(const SynthGraph& graph) {
    _a = aInput.floatValue(graph);
    _b = bInput.floatValue(graph);
}

// Each point depends on the two before it, with xnm1 the older. From two zeros with a = 1.4 and b
// = 0.3 the points are 1, -0.4 and 1.076. xnm1 has to take the old xn before xn is replaced.
double HenonStepped::Base::_step() {
    const double value = 1.0 - _a * (xn * xn) + _b * xnm1;
    xnm1 = xn;
    xn = value;
    if (!finite(xn) || !finite(xnm1)) {
        xn = initialXn;
        xnm1 = initialXnm1;
    }
    return value;
}

LatoocarfianStepped::Base::Base(GeneratorConformance conformance, ValidGeneratorInput freq,
                                ValidGeneratorInput a, ValidGeneratorInput b, ValidGeneratorInput c,
                                ValidGeneratorInput d, double xi, double yi, TableInterpolation interpolation,
                                ValidGeneratorInput mul, ValidGeneratorInput add)
    : ChaoticBase(conformance, std::move(freq), interpolation, std::move(mul), std::move(add))
    , aInput(a._resolvedInput())
    , bInput(b._resolvedInput())
    , cInput(c._resolvedInput())
    , dInput(d._resolvedInput())
    , x(xi)
    , y(yi)
    , initialX(xi)
    , initialY(yi) {}

void LatoocarfianStepped::Base::_readParameters(const SynthGraph& graph) {
    _a = aInput.floatValue(graph);
    _b = bInput.floatValue(graph);
    _c = cInput.floatValue(graph);
    _d = dInput.floatValue(graph);
}

// Both new values come from the old pair, so x is assigned only after y has been computed from it.
// The sines keep x within 1 + |c| and y within 1 + |d| for finite sine arguments.
double LatoocarfianStepped::Base::_step() {
    const double newX = std::sin(_b * y) + _c * std::sin(_b * x);
    y = std::sin(_a * x) + _d * std::sin(_a * y);
    x = newX;
    const double value = x;
    if (!finite(x) || !finite(y)) {
        x = initialX;
        y = initialY;
    }
    return value;
}

LinCongStepped::Base::Base(GeneratorConformance conformance, ValidGeneratorInput freq, ValidGeneratorInput a,
                           ValidGeneratorInput c, ValidGeneratorInput m, double xi,
                           TableInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add)
    : ChaoticBase(conformance, std::move(freq), interpolation, std::move(mul), std::move(add))
    , aInput(a._resolvedInput())
    , cInput(c._resolvedInput())
    , mInput(m._resolvedInput())
    , x(xi)
    , initialX(xi) {}

void LinCongStepped::Base::_readParameters(const SynthGraph& graph) {
    _a = aInput.floatValue(graph);
    _c = cInput.floatValue(graph);
    _m = mInput.floatValue(graph);
}

double LinCongStepped::Base::_step() {
    double v = _a * x + _c;
    // Flooring brings negative values up into the range as well: with m = 10, -3 becomes 7, where
    // a truncating remainder would leave it at -3. An m of 0, below 0 or NaN skips the wrap, so
    // the line a x + c can then grow without bound until the state is reset.
    if (_m > 0.0) v = v - _m * std::floor(v / _m);
    x = v;
    if (!finite(x)) x = initialX;
    return v;
}

LorenzLinear::Base::Base(GeneratorConformance conformance, ValidGeneratorInput freq, ValidGeneratorInput s,
                         ValidGeneratorInput r, ValidGeneratorInput b, ValidGeneratorInput h, double xi,
                         double yi, double zi, TableInterpolation interpolation, ValidGeneratorInput mul,
                         ValidGeneratorInput add)
    : ChaoticBase(conformance, std::move(freq), interpolation, std::move(mul), std::move(add))
    , sInput(s._resolvedInput())
    , rInput(r._resolvedInput())
    , bInput(b._resolvedInput())
    , hInput(h._resolvedInput())
    , x(xi)
    , y(yi)
    , z(zi)
    , initialX(xi)
    , initialY(yi)
    , initialZ(zi) {}

void LorenzLinear::Base::_readParameters(const SynthGraph& graph) {
    _s = sInput.floatValue(graph);
    _r = rInput.floatValue(graph);
    _b = bInput.floatValue(graph);
    _h = hInput.floatValue(graph);
}

// One Euler step of length h through the three Lorenz equations. The new values are held apart
// until all three are known, since each equation must see the same old point. From (0.1, 0, 0)
// with s = 10, r = 28 and h = 0.05 the step gives (0.05, 0.14, 0). Only x is heard, and it is not
// scaled here. A larger h moves the system further per point and can make it diverge, which ends
// in the reset below.
double LorenzLinear::Base::_step() {
    const double newX = x + _h * _s * (y - x);
    const double newY = y + _h * (x * (_r - z) - y);
    const double newZ = z + _h * (x * y - _b * z);
    x = newX;
    y = newY;
    z = newZ;
    const double value = x;
    if (!finite(x) || !finite(y) || !finite(z)) {
        x = initialX;
        y = initialY;
        z = initialZ;
    }
    return value;
}

QuadStepped::Base::Base(GeneratorConformance conformance, ValidGeneratorInput freq, ValidGeneratorInput a,
                        ValidGeneratorInput b, ValidGeneratorInput c, double xi,
                        TableInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add)
    : ChaoticBase(conformance, std::move(freq), interpolation, std::move(mul), std::move(add))
    , aInput(a._resolvedInput())
    , bInput(b._resolvedInput())
    , cInput(c._resolvedInput())
    , x(xi)
    , initialX(xi) {}

void QuadStepped::Base::_readParameters(const SynthGraph& graph) {
    _a = aInput.floatValue(graph);
    _b = bInput.floatValue(graph);
    _c = cInput.floatValue(graph);
}

// With a = 1, b = -1, c = -0.75 and x = 0 the points are -0.75 and then 0.5625. Parameters that
// let the square dominate drive x to overflow, and the map restarts from its initial value.
double QuadStepped::Base::_step() {
    x = _a * (x * x) + _b * x + _c;
    const double value = x;
    if (!finite(x)) x = initialX;
    return value;
}

StandardStepped::Base::Base(GeneratorConformance conformance, ValidGeneratorInput freq, ValidGeneratorInput k,
                            double xi, double yi, TableInterpolation interpolation, ValidGeneratorInput mul,
                            ValidGeneratorInput add)
    : ChaoticBase(conformance, std::move(freq), interpolation, std::move(mul), std::move(add))
    , kInput(k._resolvedInput())
    , x(xi)
    , y(yi)
    , initialX(xi)
    , initialY(yi) {}

void StandardStepped::Base::_readParameters(const SynthGraph& graph) {
    _k = kInput.floatValue(graph);
}

// The order matters: x moves by the new y, not by the old one. With k = 1, x = 0.5 and y = 0, y
// becomes about 0.479 and x about 0.979. The output is the angle x itself, from 0 up to 2 pi, so
// it is not centred on 0.
double StandardStepped::Base::_step() {
    y = wrapTwoPi(y + _k * std::sin(x));
    x = wrapTwoPi(x + y);
    const double value = x;
    if (!finite(x) || !finite(y)) {
        x = initialX;
        y = initialY;
    }
    return value;
}

// Compiles the audio and the control wrapper here for each of the nine maps.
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

} // namespace QuenmoorSynth
