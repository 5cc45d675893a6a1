/*
 * Synthesises sound from a ring of control points whose amplitudes take a random step each time
 * the playback passes them. readBlock turns the inputs into constants for one block, value reads
 * the curve between the current point and the next, and passControlPoint changes the point being
 * left and moves on. GendyWalk also lets each point's duration wander between two limits, while
 * Gendy3 gives its points one common length derived from a frequency. The audio classes go sample
 * by sample; the control classes jump across the whole block and ramp to the value found there.
 * Draws share rngState, so their order decides what a given seed produces.
 */
#include "QuenmoorSynth/generators/chaos/Gendy.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/granular/GranularErrors.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"
#include "QuenmoorSynth/services/TinyFloors.hpp"

#include <cfloat>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

namespace QuenmoorSynth {

namespace {

constexpr double tiny = smallestPositiveDouble;
constexpr double pi = 3.141592653589793;
constexpr double halfPi = pi / 2;
constexpr double twoPi = 2 * pi;
/// 1 - 0.7 as computed in double precision.
constexpr double upperShare = 1.0 - 0.7;

/// A step of the state; true when the new state's top bit is set (the step's sign is then negative).
bool signDraw(uint64_t& state) noexcept {
    return (xorshift64NextRaw(state) >> 63) != 0;
}

double negatedIf(bool negative, double value) noexcept {
    return negative ? -value : value;
}

/// The amplitude after a step: clipped to [-1, 1]; a step that is not a number leaves it where it is.
double walkedAmplitude(double amplitude, double step) noexcept {
    // The walk sticks at the limits and does not fold back: 0.9 with a step of 0.3 gives 1. An
    // infinite step likewise ends at 1 or -1.
    const double moved = step + amplitude;
    if (moved != moved) return amplitude;
    return moved > 1.0 ? 1.0 : (moved < -1.0 ? -1.0 : moved);
}

/// The duration after a step, held to [minLen, maxLen]; a step that is not a number counts as none.
double walkedDuration(double duration, double step, double minLen, double maxLen) noexcept {
    double moved = step + duration;
    if (moved != moved) moved = duration;
    if (moved <= minLen) moved = minLen;
    return moved > maxLen ? maxLen : moved;
}

// Also turns NaN into 1, as the comparison is then false. With segments of one sample or more, the
// audio loops pass at most one control point per sample.
double atLeastOne(double value) noexcept {
    return value > 1.0 ? value : 1.0;
}

/// sr / max(f, tiny): unbounded for a frequency that is not above 0 (or not a number).
double samplesPerCycle(double sampleRate, double frequency) noexcept {
    return frequency > 0.0 ? sampleRate / frequency : HUGE_VAL;
}

/// Refuses a table size outside 2 ... gendyMaxControlPoints.
void checkControlPoints(const char* generator, int64_t initCPs) {
    // Called from the comma expression in the constructors' base initialiser, so it throws before
    // the tables are sized with initCPs and before their second element is read.
    if (initCPs < gendyMinControlPoints || initCPs > gendyMaxControlPoints)
        throw GranularError::parameter(generator, "control-point count (initCPs)",
                                       static_cast<double>(initCPs),
                                       "from 2 to " + std::to_string(gendyMaxControlPoints));
}

} // namespace

// MARK: - The sampler

GendyDistribution GendyDistribution::prepare(DistributionKind kind, double p) noexcept {
    // Works out once per block what draw would otherwise compute for each control point. The sign
    // of p has no effect, since the fields derive from its absolute value.
    GendyDistribution d;
    d.kind = kind;
    d.magnitude = std::fabs(p);
    d.h = atLeastTinyByBits(d.magnitude);
    d.twoH = 2.0 * d.h;
    // 1 / tiny overflows to infinity whether or not the thread reads tiny as 0.
    const double inverse = 1.0 / d.h;
    // Orders h and its reciprocal so that the low end comes first: h = 4 and h = 0.25 both give a
    // range of 0.25 to 4.
    d.rangeLow = atLeastTinyByBits(d.h < inverse ? d.h : inverse);
    d.rangeHigh = atLeastTinyByBits(d.h > inverse ? d.h : inverse);
    d.exponentialRate = atLeastTinyByBits(inverse);
    // The asymmetric Laplace draw puts 0.7 of its probability below zero. The minus sign in
    // upperScale turns the negative logarithm of the upper branch into a positive step.
    d.lowerScale = d.h / 0.7;
    d.upperScale = d.h / -upperShare;
    d.halfCosineScale = d.magnitude / pi;
    // Scaling by h stops at 1 so that a small h does not enlarge the counts: at h = 0.5 a count of
    // 1 stays 1, while at h = 4 a count of 6 becomes 1.5.
    d.poissonDivisor = d.h > 1.0 ? d.h : 1.0;
    d.betaShape = d.h > 1e-6 ? d.h : 1e-6;
    return d;
}

// Returns one unscaled step; the caller multiplies it by its scale and limits the result. Draws
// are stored in locals where a case needs several, because C++ leaves the evaluation order of
// operands and arguments open, and another order would give a seed different output.
double GendyDistribution::draw(uint64_t& state) const noexcept {
    switch (kind) {
    case DistributionKind::uniform:
        return twoH * QuenmoorRandom::unit(state) - h;
    case DistributionKind::lpRand: {
        const double u = QuenmoorRandom::unit(state);
        // Squaring pulls u towards 0 and so favours -h: u = 0.5 with h = 1 gives -0.5. The next
        // case is the mirror image and gives 0.5.
        return twoH * (u * u) - h;
    }
    case DistributionKind::hpRand: {
        const double u = QuenmoorRandom::unit(state);
        return h - twoH * (u * u);
    }
    case DistributionKind::meanRand: {
        const double u1 = QuenmoorRandom::unit(state);
        const double u2 = QuenmoorRandom::unit(state);
        // The mean of two uniform draws has a triangular density, so steps near 0 are the
        // likeliest.
        return twoH * ((u1 + u2) * 0.5) - h;
    }
    case DistributionKind::expRand: {
        // The sign takes a draw of its own, before the magnitude's, because the range covers
        // positive values alone.
        const bool negative = signDraw(state);
        return negatedIf(negative, exponentialRangeValue(rangeLow, rangeHigh, QuenmoorRandom::unit(state)));
    }
    case DistributionKind::exponential: {
        const bool negative = signDraw(state);
        const double minusLog = -logAtLeastTiny(QuenmoorRandom::unit(state));
        return negatedIf(negative, quotientByDenormalSafe(minusLog, exponentialRate));
    }
    case DistributionKind::gamma: {
        const bool negative = signDraw(state);
        return negatedIf(negative, QuenmoorRandom::gamma(h, state));
    }
    case DistributionKind::laplace: {
        const double u = QuenmoorRandom::unit(state);
        // The two halves meet at 0 when u = 0.5: with h = 1, u = 0.25 gives about -0.69 and u =
        // 0.75 about 0.69.
        if (u < 0.5) return h * logTwiceAtLeastTiny(u);
        return -h * logTwiceAtLeastTiny(1.0 - u);
    }
    case DistributionKind::alaplace: {
        const double u = QuenmoorRandom::unit(state);
        // Both branches approach 0 at u = 0.7, where each logarithm's argument reaches 1, so the
        // density has no gap there.
        if (u < 0.7) return lowerScale * logAtLeastTiny(u / 0.7);
        return upperScale * logAtLeastTiny((1.0 - u) / upperShare);
    }
    case DistributionKind::hcos:
        // The arcsine spans half a turn and the scale divides by pi, so the step stays within half
        // the parameter's magnitude on either side of 0.
        return halfCosineScale * std::asin(2.0 * QuenmoorRandom::unit(state) - 1.0);
    case DistributionKind::logistic: {
        const double u = QuenmoorRandom::unit(state);
        // ln(c / (1 - c)) is infinite at c = 1, where h (perhaps tiny, read as 0 by a flushing thread) only
        // keeps its sign.
        if (u >= 1.0) return h == h ? HUGE_VAL : h;
        // u = 0.75 gives h ln 3, about 1.1 h. A u of 0 takes the other branch, as the logarithm of
        // 0 would be minus infinity.
        return h * (u > 0.0 ? std::log(u / (1.0 - u)) : logAtLeastTiny(u));
    }
    case DistributionKind::poisson: {
        const bool negative = signDraw(state);
        return negatedIf(negative, QuenmoorRandom::poisson(h, state) / poissonDivisor);
    }
    case DistributionKind::arcsin:
        // A sine over half a turn is flattest at its ends, so steps gather near -h and h, with u =
        // 0.5 giving 0.
        return h * std::sin(pi * QuenmoorRandom::unit(state) - halfPi);
    case DistributionKind::betaRand: {
        const double g1 = QuenmoorRandom::gamma(betaShape, state);
        const double g2 = QuenmoorRandom::gamma(betaShape, state);
        const double sum = g1 + g2;
        // 2 g1 / max(g1 + g2, tiny): two draws that underflow give 0, never 0 / 0.
        const double fraction = sum < DBL_MIN ? 2.0 * betaFraction(g1, g2) : (2.0 * g1) / sum;
        // The fraction is twice the first draw's share, from 0 to 2, and is centred here: g1 = 3
        // and g2 = 1 give 1.5, hence a step of 0.5 h.
        return (fraction - 1.0) * h;
    }
    case DistributionKind::cauchy: {
        const double u = QuenmoorRandom::unit(state);
        // u = 0.75 gives the tangent of a quarter of pi, a step of one magnitude. Values of u near
        // 0 or 1 give very large steps, which the callers' limits absorb.
        return timesMagnitudeAtLeastTiny(magnitude, std::tan(((u > 0.0 ? u : tiny) - 0.5) * pi));
    }
    case DistributionKind::gauss: {
        const double u1 = QuenmoorRandom::unit(state);
        const double u2 = QuenmoorRandom::unit(state);
        // The Box-Muller transform: u1 sets the radius and u2 the angle. Just the cosine half is
        // used, so no second value has to be remembered between draws.
        return h * std::sqrt(-2.0 * logAtLeastTiny(u1)) * std::cos(twoPi * u2);
    }
    }
    // Reached for a kind outside the listed ones: no step, and the random state does not move.
    return 0.0;
}

double gendySample(DistributionKind kind, double param, uint64_t& state) noexcept {
    // Prepares the distribution anew on each call; the generators below keep a prepared one for
    // the block instead.
    return GendyDistribution::prepare(kind, param).draw(state);
}

// With initCPs = 12, a knum of 5.4 gives 5, 2.5 gives 3 because halves round away from zero, 20
// gives 12 and 1.4 gives 1. Both limits are tested in floating point, so the final cast sees just
// values that fit.
int64_t gendyActiveCount(double knum, int64_t initCPs) noexcept {
    const double rounded = std::round(knum);
    if (rounded >= static_cast<double>(initCPs)) return initCPs;
    if (!(rounded >= 2.0)) return 1; // below 2, or not a number
    return static_cast<int64_t>(rounded);
}

// MARK: - Gendy1 and Gendy2

template <class Curve>
GendyWalk<Curve>::Base::Base(GeneratorConformance conformance, uint64_t classConstant,
                             DistributionKind ampdist, DistributionKind durdist, ValidGeneratorInput adparam,
                             ValidGeneratorInput ddparam, ValidGeneratorInput minfreq,
                             ValidGeneratorInput maxfreq, ValidGeneratorInput ampscale,
                             ValidGeneratorInput durscale, int64_t initCPs, ValidGeneratorInput knum,
                             ValidGeneratorInput mul, ValidGeneratorInput add, std::optional<uint64_t> seed)
    : NoiseBase(conformance, (checkControlPoints(Curve::name, initCPs), noiseSeedState(seed, classConstant)),
                std::move(mul), std::move(add))
    , adparamInput(adparam._resolvedInput())
    , ddparamInput(ddparam._resolvedInput())
    , minfreqInput(minfreq._resolvedInput())
    , maxfreqInput(maxfreq._resolvedInput())
    , ampscaleInput(ampscale._resolvedInput())
    , durscaleInput(durscale._resolvedInput())
    , knumInput(knum._resolvedInput())
    , ampdist(ampdist)
    , durdist(durdist)
    , initCPs(initCPs)
    , _amps(static_cast<size_t>(initCPs))
    , _durs(static_cast<size_t>(initCPs)) {
    // Amplitude and duration are drawn in turn for each point, giving -1 to 1 and 50 to 150
    // samples. The duration limits are not applied here; a point first meets them when it is
    // passed.
    for (size_t i = 0; i < _amps.size(); ++i) {
        _amps[i] = 2.0 * QuenmoorRandom::unit(rngState) - 1.0;
        _durs[i] = 50.0 * (2.0 * QuenmoorRandom::unit(rngState) - 1.0) + 100.0;
    }
    _curAmp = _amps[0];
    _nextAmp = _amps[1];
    _segLen = atLeastOne(_durs[0]);
}

template <class Curve>
typename GendyWalk<Curve>::Block GendyWalk<Curve>::Base::readBlock(const SynthGraph& graph) {
    const double a = adparamInput.floatValue(graph);
    const double d = ddparamInput.floatValue(graph);
    const double minfreq = minfreqInput.floatValue(graph);
    const double maxfreq = maxfreqInput.floatValue(graph);
    Block block;
    block.ampscale = ampscaleInput.floatValue(graph);
    block.durscale = durscaleInput.floatValue(graph);
    block.k = gendyActiveCount(knumInput.floatValue(graph), initCPs);
    // Stored as well as returned because value has no access to the block, yet the spline must
    // wrap its neighbours at the same count.
    _activeCount = block.k;
    // If the count falls from 8 to 5 while the index is 7, the walk returns to point 0. _curAmp,
    // _nextAmp and _segLen are left alone, so a straight line under way still runs to its end.
    if (_cpIndex >= block.k) _cpIndex = 0;
    block.amplitude = GendyDistribution::prepare(ampdist, a);
    block.duration = GendyDistribution::prepare(durdist, d);
    const double sr = graph.engine->sampleRate();
    // minf = max(minfreq, tiny); maxf = maxfreq when it is above minf, else minf.
    block.maxLen = samplesPerCycle(sr, minfreq);
    // The limits bound a single segment, not the whole ring: 441 and 882 Hz at 44100 give 50 to
    // 100 samples and a range of 50. A maxfreq not above minfreq makes both limits equal. With
    // neither above 0 both lengths are infinite and the range is NaN, which walkedDuration treats
    // as no step before raising the duration to the limit.
    const bool maxAboveMin = minfreq > 0.0 ? maxfreq > minfreq : maxfreq > 0.0;
    block.minLen = maxAboveMin ? sr / maxfreq : block.maxLen;
    block.range = block.maxLen - block.minLen;
    return block;
}

template <class Curve>
void GendyWalk<Curve>::Base::passControlPoint(const Block& block) {
    // The point being left is the one that changes, so its new duration is used when the ring next
    // comes round to it.
    const auto cp = static_cast<size_t>(_cpIndex);
    _segPos = 0.0;
    // Must precede the reads of _curAmp and _nextAmp: with two active points the next target is
    // the amplitude just changed, and with one it is both ends.
    _amps[cp] = walkedAmplitude(_amps[cp], block.amplitude.draw(rngState) * block.ampscale);
    const double v = block.duration.draw(rngState);
    // The draw is a share of the permitted range: 0.2 with durscale 0.5 and a range of 50 moves
    // the duration by 5 samples.
    _durs[cp] = walkedDuration(_durs[cp], v * block.durscale * block.range, block.minLen, block.maxLen);
    _cpIndex = (_cpIndex + 1) % block.k;
    _curAmp = _amps[static_cast<size_t>(_cpIndex)];
    _nextAmp = _amps[static_cast<size_t>((_cpIndex + 1) % block.k)];
    _segLen = atLeastOne(_durs[static_cast<size_t>(_cpIndex)]);
}

template <class Curve>
double GendyWalk<Curve>::Base::value() const noexcept {
    // An infinite segment length gives t = 0, which holds the output at the current point.
    const double t = _segPos / atLeastOne(_segLen);
    if constexpr (std::is_same_v<Curve, GendyCurves::Lines>) {
        return (_nextAmp - _curAmp) * t + _curAmp;
    } else {
        const int64_t k = _activeCount;
        const int64_t cp = _cpIndex;
        // Adding k before subtracting 1 keeps the remainder from going negative: at point 0 of 5
        // the neighbours are 4, 0, 1 and 2. With fewer than four active points some of them
        // coincide.
        return gendyCurve(_amps[static_cast<size_t>((cp + k - 1) % k)], _amps[static_cast<size_t>(cp)],
                          _amps[static_cast<size_t>((cp + 1) % k)], _amps[static_cast<size_t>((cp + 2) % k)],
                          t);
    }
}

template <class Curve>
GendyWalk<Curve>::Audio::Audio(DistributionKind ampdist, DistributionKind durdist,
                               ValidGeneratorInput adparam, ValidGeneratorInput ddparam,
                               ValidGeneratorInput minfreq, ValidGeneratorInput maxfreq,
                               ValidGeneratorInput ampscale, ValidGeneratorInput durscale, int64_t initCPs,
                               ValidGeneratorInput knum, ValidGeneratorInput mul, ValidGeneratorInput add,
                               std::optional<uint64_t> seed)
    : Base(GeneratorConformance::audioGenerator, seedConstant, ampdist, durdist, std::move(adparam),
           std::move(ddparam), std::move(minfreq), std::move(maxfreq), std::move(ampscale),
           std::move(durscale), initCPs, std::move(knum), std::move(mul), std::move(add), seed) {}

template <class Curve>
BlockView GendyWalk<Curve>::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    this->_checkCount(count);
    const Block block = this->readBlock(graph);
    double* __restrict out = this->_result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        out[i] = this->value();
        this->_segPos += 1.0;
        // The position moves in whole samples and restarts at 0, so a segment of 66.8 samples
        // plays for 67 here.
        if (this->_segPos >= this->_segLen) this->passControlPoint(block);
    }
    this->_mulAdd.applyIfNeeded(this->_result, graph, count);
    return this->_result.view();
}

template <class Curve>
GendyWalk<Curve>::Control::Control(DistributionKind ampdist, DistributionKind durdist,
                                   ValidGeneratorInput adparam, ValidGeneratorInput ddparam,
                                   ValidGeneratorInput minfreq, ValidGeneratorInput maxfreq,
                                   ValidGeneratorInput ampscale, ValidGeneratorInput durscale,
                                   int64_t initCPs, ValidGeneratorInput knum, ValidGeneratorInput mul,
                                   ValidGeneratorInput add, std::optional<uint64_t> seed)
    : Base(GeneratorConformance::blockRateControlGenerator, seedConstant, ampdist, durdist,
           std::move(adparam), std::move(ddparam), std::move(minfreq), std::move(maxfreq),
           std::move(ampscale), std::move(durscale), initCPs, std::move(knum), std::move(mul), std::move(add),
           seed) {}

template <class Curve>
BlockView GendyWalk<Curve>::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    this->_checkCount(count);
    const Block block = this->readBlock(graph);
    // The whole block at once; fractions of a sample carry into the next segment and block.
    for (double m = static_cast<double>(count); m > 0.0;) {
        // Samples left in the current segment. A block of 64 that starts 20 into a segment of 50
        // uses 30, passes the point and takes 34 on to the next. After a pass the position is 0
        // and the length at least 1, so the loop is sure to end.
        const double r = this->_segLen - this->_segPos;
        if (m < r) {
            this->_segPos += m;
            break;
        }
        this->passControlPoint(block);
        m -= r;
    }
    // Read after the jump, so it is the curve's value at the end of the block.
    const double target = this->value();
    rampFromLastTarget(this->_result, _rampTarget, target, this->previousOutputValue, this->_mulAdd, graph,
                       count);
    return this->_result.view();
}

// The member bodies live in this source file, so each curve that is used needs its instantiation
// here.
template struct GendyWalk<GendyCurves::Lines>;
template struct GendyWalk<GendyCurves::Spline>;

// MARK: - Gendy3

Gendy3::Base::Base(GeneratorConformance conformance, uint64_t classConstant, DistributionKind ampdist,
                   ValidGeneratorInput adparam, ValidGeneratorInput freq, ValidGeneratorInput ampscale,
                   int64_t initCPs, ValidGeneratorInput knum, ValidGeneratorInput mul,
                   ValidGeneratorInput add, std::optional<uint64_t> seed)
    : NoiseBase(conformance, (checkControlPoints("Gendy3", initCPs), noiseSeedState(seed, classConstant)),
                std::move(mul), std::move(add))
    , adparamInput(adparam._resolvedInput())
    , freqInput(freq._resolvedInput())
    , ampscaleInput(ampscale._resolvedInput())
    , knumInput(knum._resolvedInput())
    , ampdist(ampdist)
    , initCPs(initCPs)
    , _amps(static_cast<size_t>(initCPs)) {
    // One draw per point, as there are no durations to fill; segment lengths come from freq.
    for (double& amplitude : _amps)
        amplitude = 2.0 * QuenmoorRandom::unit(rngState) - 1.0;
    _curAmp = _amps[0];
    _nextAmp = _amps[1];
}

Gendy3::Block Gendy3::Base::readBlock(const SynthGraph& graph) {
    const double a = adparamInput.floatValue(graph);
    const double freq = freqInput.floatValue(graph);
    Block block;
    block.ampscale = ampscaleInput.floatValue(graph);
    block.k = gendyActiveCount(knumInput.floatValue(graph), initCPs);
    if (_cpIndex >= block.k) _cpIndex = 0;
    block.amplitude = GendyDistribution::prepare(ampdist, a);
    // A cycle of k segments lasts one period: 441 Hz at 44100 with 5 points gives 20 samples each.
    // The floor of one sample limits the pitch: 12 points cannot cycle faster than 3675 Hz at that
    // rate.
    block.segLen =
        atLeastOne(samplesPerCycle(graph.engine->sampleRate(), freq) / static_cast<double>(block.k));
    return block;
}

// Uses a single draw, for the amplitude, which again has to change before the new segment's ends
// are read.
void Gendy3::Base::passControlPoint(const Block& block) {
    const auto cp = static_cast<size_t>(_cpIndex);
    _segPos = 0.0;
    _amps[cp] = walkedAmplitude(_amps[cp], block.amplitude.draw(rngState) * block.ampscale);
    _cpIndex = (_cpIndex + 1) % block.k;
    _curAmp = _amps[static_cast<size_t>(_cpIndex)];
    _nextAmp = _amps[static_cast<size_t>((_cpIndex + 1) % block.k)];
    // For the audio class this is where a changed frequency or point count alters the length; the
    // segment under way keeps its old one.
    _segLen = block.segLen;
}

Gendy3::Audio::Audio(DistributionKind ampdist, ValidGeneratorInput adparam, ValidGeneratorInput freq,
                     ValidGeneratorInput ampscale, int64_t initCPs, ValidGeneratorInput knum,
                     ValidGeneratorInput mul, ValidGeneratorInput add, std::optional<uint64_t> seed)
    : Base(GeneratorConformance::audioGenerator, seedConstant, ampdist, std::move(adparam), std::move(freq),
           std::move(ampscale), initCPs, std::move(knum), std::move(mul), std::move(add), seed) {}

BlockView Gendy3::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const Block block = readBlock(graph);
    double* __restrict out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        out[i] = value();
        _segPos += 1.0;
        if (_segPos >= _segLen) passControlPoint(block);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

Gendy3::Control::Control(DistributionKind ampdist, ValidGeneratorInput adparam, ValidGeneratorInput freq,
                         ValidGeneratorInput ampscale, int64_t initCPs, ValidGeneratorInput knum,
                         ValidGeneratorInput mul, ValidGeneratorInput add, std::optional<uint64_t> seed)
    : Base(GeneratorConformance::blockRateControlGenerator, seedConstant, ampdist, std::move(adparam),
           std::move(freq), std::move(ampscale), initCPs, std::move(knum), std::move(mul), std::move(add),
           seed) {}

BlockView Gendy3::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const Block block = readBlock(graph);
    // The segment under way takes this block's length; one already past it starts again from its start.
    _segLen = block.segLen;
    // Keeps r below positive. A position of 30 against a new length of 20 would give r = -10, and
    // subtracting that would lengthen the remaining block.
    if (_segPos >= _segLen) _segPos = 0.0;
    // Each segment has the same length within a block: 64 samples from position 0 at length 20
    // pass three points and stop 4 samples into the fourth segment.
    for (double m = static_cast<double>(count); m > 0.0;) {
        const double r = _segLen - _segPos;
        if (m < r) {
            _segPos += m;
            break;
        }
        passControlPoint(block);
        m -= r;
    }
    const double target = value();
    rampFromLastTarget(_result, _rampTarget, target, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
