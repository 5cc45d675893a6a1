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
/// ln(2^-1074) and ln(2^-1073), the logarithms the guards stand for.
const double logTiny = -1074.0 * std::log(2.0);
const double logTwoTiny = -1073.0 * std::log(2.0);

/// |x| raised to tiny; a value that is not a number passes.
double magnitudeAtLeastTiny(double x) noexcept {
    const double a = std::fabs(x);
    return a > 0.0 || a != a ? a : tiny;
}

} // namespace

double logAtLeastTiny(double v) noexcept {
    // Unit draws are never denormal: v is 0, NaN or at least 2^-64 / 0.7 here.
    return v > 0.0 ? std::log(v) : (v == v ? logTiny : v);
}

double logTwiceAtLeastTiny(double v) noexcept {
    return v > 0.0 ? std::log(2.0 * v) : (v == v ? logTwoTiny : v);
}

double exponentialValue(double minusLogU, double lambda) noexcept {
    if (!(lambda < DBL_MIN)) return minusLogU / lambda;
    // A denormal lambda is m * 2^-1074 for its integer significand m; the quotient scales exactly.
    const auto m = static_cast<double>(std::bit_cast<uint64_t>(lambda) & ((uint64_t{1} << 52) - 1));
    return std::ldexp(minusLogU / m, 1074);
}

double betaFraction(double x, double y) noexcept {
    const double sum = x + y;
    if (!(sum < DBL_MIN)) return x / sum;
    // Both draws are denormal or 0 (x <= sum): their ratio is that of their integer significands.
    const uint64_t mask = (uint64_t{1} << 52) - 1;
    const uint64_t mx = std::bit_cast<uint64_t>(x) & mask;
    const uint64_t my = std::bit_cast<uint64_t>(y) & mask;
    if (mx + my == 0) return 0.0;
    return static_cast<double>(mx) / static_cast<double>(mx + my);
}

Gauss::Prepared Gauss::prepare(const double* p) const noexcept {
    return {magnitudeAtLeastTiny(p[0]), p[1]};
}

double Gauss::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u1 = QuenmoorRandom::unit(state);
    const double u2 = QuenmoorRandom::unit(state);
    return (std::sqrt(-2.0 * logAtLeastTiny(u1)) * q.d) * std::cos(u2 * twoPi) + q.mean;
}

Cauchy::Prepared Cauchy::prepare(const double* p) const noexcept {
    return {p[0], magnitudeAtLeastTiny(p[1]), posOnly};
}

double Cauchy::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    const double v = u > 1.0 ? 1.0 : u;
    const double x = q.mean + q.s * std::tan(pi * (v - 0.5));
    return q.posOnly ? std::fabs(x) : x;
}

Scale Laplace::prepare(const double* p) const noexcept {
    return {magnitudeAtLeastTiny(p[0])};
}

double Laplace::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    if (u < 0.5) return q.d * logTwiceAtLeastTiny(u);
    return -q.d * logTwiceAtLeastTiny(1.0 - u);
}

Scale ALaplace::prepare(const double* p) const noexcept {
    return {magnitudeAtLeastTiny(p[0])};
}

double ALaplace::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    if (u < 0.7) return (q.d / 0.7) * logAtLeastTiny(u / 0.7);
    return (q.d / -upperShare) * logAtLeastTiny((1.0 - u) / upperShare);
}

Scale Logistic::prepare(const double* p) const noexcept {
    return {magnitudeAtLeastTiny(p[0])};
}

double Logistic::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    const double v = u > 1.0 ? 1.0 : u;
    return std::log(v / (1.0 - v)) * q.d;
}

Scale Hcos::prepare(const double* p) const noexcept {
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
    const double density = p[0];
    if (!(density < DBL_MIN)) return {density};
    const uint64_t bits = std::bit_cast<uint64_t>(density);
    return {bits >= 1 && bits < (uint64_t{1} << 52) ? density : tiny};
}

double Exponential::draw(const Prepared& q, uint64_t& state) noexcept {
    return exponentialValue(-logAtLeastTiny(QuenmoorRandom::unit(state)), q.d);
}

Scale Gamma::prepare(const double* p) const noexcept {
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
    const double x = QuenmoorRandom::gamma(q.a, state);
    const double y = QuenmoorRandom::gamma(q.b, state);
    return q.lo + q.width * betaFraction(x, y);
}

namespace {

/// max(x, tiny) decided on the bits: a positive denormal stays, anything else not above 0 becomes tiny.
double atLeastTinyByBits(double x) noexcept {
    if (!(x < DBL_MIN)) return x;
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    return bits >= 1 && bits < (uint64_t{1} << 52) ? x : tiny;
}

/// The significand of a denormal, as a double.
double denormalSignificand(double x) noexcept {
    return static_cast<double>(std::bit_cast<uint64_t>(x) & ((uint64_t{1} << 52) - 1));
}

} // namespace

double ExpRand::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    const double lo = atLeastTinyByBits(q.lo);
    const double hi = atLeastTinyByBits(q.hi);
    if (!(lo < DBL_MIN)) return std::pow(hi / lo, u) * lo;
    // A denormal low bound is m * 2^-1074: scale exactly instead of reading it, which flush-to-zero would
    // turn into 0 / 0 and infinity times 0.
    const double m = denormalSignificand(lo);
    const double ratio = hi < DBL_MIN ? denormalSignificand(hi) / m : std::ldexp(hi / m, 1074);
    return std::ldexp(std::pow(ratio, u) * m, -1074);
}

double HpRand::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    return q.hi - u * u * (q.hi - q.lo);
}

double LpRand::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    return u * u * (q.hi - q.lo) + q.lo;
}

double MeanRand::draw(const Prepared& q, uint64_t& state) noexcept {
    const double u1 = QuenmoorRandom::unit(state);
    const double u2 = QuenmoorRandom::unit(state);
    return ((u1 + u2) * 0.5) * (q.hi - q.lo) + q.lo;
}

} // namespace QuenmoorSynth::DistributionLaws
