/*
 * Turns unit draws into values of the named laws, then compiles the noise classes built on them. A
 * block's raw parameters pass once through prepare, which limits or rescales them where the law
 * needs it; draw then makes one value from that result. Nothing is kept between draws except the
 * random state, advanced through the reference, so the number and order of unit draws in a law fix
 * the sequence a seed gives.
 */
#include "QuenmoorSynth/generators/noise/DistributionNoises.hpp"

#include <bit>
#include <cfloat>
#include <cmath>

namespace QuenmoorSynth::DistributionLaws {

namespace {

constexpr double tiny = 4.9406564584124654e-324;
constexpr double pi = 3.141592653589793;
constexpr double halfPi = 1.5707963267948966;
constexpr double twoPi = 6.283185307179586;
/// 1 - 0.7 as computed in double precision.
constexpr double upperShare = 0.30000000000000004;
/// |x| raised to tiny; a value that is not a number passes.
double magnitudeAtLeastTiny(double x) noexcept {
    const double a = std::fabs(x);
    // Both zeros become tiny and -2 becomes 2. The a != a test is needed because a NaN fails a > 0
    // and would otherwise be replaced by tiny.
    return a > 0.0 || a != a ? a : tiny;
}

} // namespace

Gauss::Prepared Gauss::prepare(const double* p) const noexcept {
    return {magnitudeAtLeastTiny(p[0]), p[1]};
}

double Gauss::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u1 = QuenmoorRandom::unit(state);
    const double u2 = QuenmoorRandom::unit(state);
    return (std::sqrt(-2.0 * logAtLeastTiny(u1)) * q.d) * std::cos(u2 * twoPi) + q.mean;
}

Cauchy::Prepared Cauchy::prepare(const double* p) const noexcept {
    // posOnly is copied along because draw is static and cannot read the law's member.
    return {p[0], magnitudeAtLeastTiny(p[1]), posOnly};
}

double Cauchy::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    const double v = u > 1.0 ? 1.0 : u;
    const double x = q.mean + q.s * std::tan(pi * (v - 0.5));
    // The fold is about 0, not about the mean: mean 2, s 1 and u = 0.25 give x = 1, which stays
    // below the mean.
    return q.posOnly ? std::fabs(x) : x;
}

Scale Laplace::prepare(const double* p) const noexcept {
    return {magnitudeAtLeastTiny(p[0])};
}

double Laplace::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    if (u < 0.5) return q.d * logTwiceAtLeastTiny(u);
    // Mirrors the lower branch: u = 0.25 gives -0.693 d and u = 0.75 gives +0.693 d.
    return -q.d * logTwiceAtLeastTiny(1.0 - u);
}

Scale ALaplace::prepare(const double* p) const noexcept {
    return {magnitudeAtLeastTiny(p[0])};
}

double ALaplace::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    if (u < 0.7) return (q.d / 0.7) * logAtLeastTiny(u / 0.7);
    // Dividing by upperShare rather than 0.3 makes the ratio exactly 1 at u = 0.7, so the branch
    // starts at 0. At u = 0.85 the ratio is 0.5 and the value about 2.31 d.
    return (q.d / -upperShare) * logAtLeastTiny((1.0 - u) / upperShare);
}

Scale Logistic::prepare(const double* p) const noexcept {
    return {magnitudeAtLeastTiny(p[0])};
}

double Logistic::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    // At u = 1 the logarithm is infinite: d is at least tiny, which a flushing thread would read as 0.
    if (u >= 1.0) return q.d == q.d ? HUGE_VAL : q.d;
    return std::log(u / (1.0 - u)) * q.d;
}

Scale Hcos::prepare(const double* p) const noexcept {
    // For dispersion 0 the quotient tiny / pi rounds to 0, so the draws are 0.
    return {magnitudeAtLeastTiny(p[0]) / pi};
}

double Hcos::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    return std::asin((u + u) - 1.0) * q.d;
}

Scale Arcsin::prepare(const double* p) const noexcept {
    return {magnitudeAtLeastTiny(p[0])};
}

double Arcsin::draw(const Prepared& q, uint64_t& state) noexcept {
    return std::sin(QuenmoorRandom::unit(state) * pi - halfPi) * q.d;
}

Scale Exponential::prepare(const double* p) const noexcept {
    // max(tiny, density) decided on the bits, so a denormal density survives flush-to-zero.
    return {atLeastTinyByBits(p[0])};
}

double Exponential::draw(const Prepared& q, uint64_t& state) noexcept {
    return exponentialValue(-logAtLeastTiny(QuenmoorRandom::unit(state)), q.d);
}

Scale Gamma::prepare(const double* p) const noexcept {
    // The shape goes on unchanged, with no floor here, unlike the shapes of BetaRand.
    return {p[0]};
}

double Gamma::draw(const Prepared& q, uint64_t& state) noexcept {
    return QuenmoorRandom::gamma(q.d, state);
}

Scale Poisson::prepare(const double* p) const noexcept {
    return {p[0]};
}

double Poisson::draw(const Prepared& q, uint64_t& state) noexcept {
    return QuenmoorRandom::poisson(q.d, state);
}

BetaRand::Prepared BetaRand::prepare(const double* p) const noexcept {
    return {p[0], p[1] - p[0], atLeast(p[2], 1e-6), atLeast(p[3], 1e-6)};
}

double BetaRand::draw(const Prepared& q, uint64_t& state) noexcept {
    // Separate statements fix the order of the two gamma draws; as call arguments their order
    // would be unspecified. X = 3 and Y = 1 give 0.75, so bounds 10 and 20 yield 17.5.
    const double x = QuenmoorRandom::gamma(q.a, state);
    const double y = QuenmoorRandom::gamma(q.b, state);
    return q.lo + q.width * betaFraction(x, y);
}

double ExpRand::draw(const Prepared& q, uint64_t& state) noexcept {
    return exponentialRangeValue(q.lo, q.hi, QuenmoorRandom::unit(state));
}

double HpRand::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    // Half of the unit draws, those below 0.5, land in the quarter of the range next to hi.
    return q.hi - u * u * (q.hi - q.lo);
}

double LpRand::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    return u * u * (q.hi - q.lo) + q.lo;
}

double MeanRand::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u1 = QuenmoorRandom::unit(state);
    const double u2 = QuenmoorRandom::unit(state);
    // Bounds 10 and 20 with draws 0.2 and 0.6 give 14; values near the middle are the likeliest.
    return ((u1 + u2) * 0.5) * (q.hi - q.lo) + q.lo;
}

} // namespace QuenmoorSynth::DistributionLaws

namespace QuenmoorSynth {

// The instantiations the header declares extern.
template struct DistributionNoise<DistributionLaws::Uniform>;
// Keep this list in step with the header's extern lines: one without its partner here can leave
// symbols unresolved at link time.
template struct DistributionNoise<DistributionLaws::Gauss>;
template struct DistributionNoise<DistributionLaws::Cauchy>;
template struct DistributionNoise<DistributionLaws::Laplace>;
template struct DistributionNoise<DistributionLaws::ALaplace>;
template struct DistributionNoise<DistributionLaws::Logistic>;
template struct DistributionNoise<DistributionLaws::Hcos>;
template struct DistributionNoise<DistributionLaws::Arcsin>;
template struct DistributionNoise<DistributionLaws::Exponential>;
template struct DistributionNoise<DistributionLaws::Gamma>;
template struct DistributionNoise<DistributionLaws::BetaRand>;
template struct DistributionNoise<DistributionLaws::ExpRand>;
template struct DistributionNoise<DistributionLaws::HpRand>;
template struct DistributionNoise<DistributionLaws::LpRand>;
template struct DistributionNoise<DistributionLaws::MeanRand>;
template struct DistributionNoise<DistributionLaws::Poisson>;

} // namespace QuenmoorSynth
