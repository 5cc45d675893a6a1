#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/services/TinyFloors.hpp"

#include <cmath>
#include <limits>
#include <time.h>

namespace QuenmoorSynth {

namespace {

/// The smallest positive double: the floor that keeps logarithms and quotients finite for a zero draw. A
/// thread that flushes denormals reads it as 0, so the floors on logarithms and quotients are taken with
/// the helpers of TinyFloors.hpp; it is only compared with, or multiplies finite values (where the exact
/// product is a denormal that such a thread flushes anyway).
constexpr double tiny = smallestPositiveDouble;
constexpr double pi = 3.141592653589793;
constexpr double halfPi = 1.5707963267948966;
constexpr double twoPi = 6.283185307179586;
/// 1 - 0.7 as doubles compute it (0.30000000000000004), which is what the upper branch of the asymmetric
/// Laplace law divides by; the literal 0.3 would be a different double.
constexpr double asymmetricLaplaceUpperShare = 1.0 - 0.7;
/// A healthy state rejects a gamma attempt with probability below 5 %, so 256 rejections in a row never
/// happen; only a zero state word (which repeats one rejected attempt for ever) or an infinite shape reaches
/// the limit.
constexpr int gammaAttemptLimit = 256;

/// x raised to the floor when smaller; a value that is not a number passes unchanged.
inline double atLeast(double x, double floor) {
    return x < floor ? floor : x;
}

/// A scale max(|x|, tiny): only ever multiplies finite values.
inline double magnitudeAtLeastTiny(double x) {
    return atLeast(std::fabs(x), tiny);
}

inline double unitInterval(double u) {
    return u < tiny ? tiny : (u > 1.0 ? 1.0 : u);
}

uint64_t seedOrDefault(uint64_t seed) {
    return seed == 0 ? quenmoorGranularDefaultSeed : seed;
}

double laplaceDraw(double scale, uint64_t& state) {
    const double s = magnitudeAtLeastTiny(scale);
    const double u = QuenmoorRandom::unit(state);
    if (u < 0.5) return s * logTwiceAtLeastTiny(u);
    return -s * logTwiceAtLeastTiny(1.0 - u);
}

double asymmetricLaplaceDraw(double scale, uint64_t& state) {
    const double s = magnitudeAtLeastTiny(scale);
    const double u = QuenmoorRandom::unit(state);
    if (u < 0.7) return (s / 0.7) * logAtLeastTiny(u / 0.7);
    return (s / -asymmetricLaplaceUpperShare) * logAtLeastTiny((1.0 - u) / asymmetricLaplaceUpperShare);
}

double betaDraw(double low, double high, std::optional<double> alpha, std::optional<double> beta,
                uint64_t& state) {
    const double x = QuenmoorRandom::gamma(atLeast(alpha.value_or(2.0), 1e-6), state);
    const double y = QuenmoorRandom::gamma(atLeast(beta.value_or(2.0), 1e-6), state);
    return (high - low) * betaFraction(x, y) + low;
}

double gaussDraw(double deviation, double mean, uint64_t& state) {
    const double u1 = QuenmoorRandom::unit(state);
    const double u2 = QuenmoorRandom::unit(state);
    return mean +
           magnitudeAtLeastTiny(deviation) * std::sqrt(-2.0 * logAtLeastTiny(u1)) * std::cos(twoPi * u2);
}

} // namespace

double sample(DistributionKind kind, double parX, double parY, std::optional<double> parA,
              std::optional<double> parB, uint64_t& state) noexcept {
    switch (kind) {
    case DistributionKind::uniform:
        return (parY - parX) * QuenmoorRandom::unit(state) + parX;
    case DistributionKind::lpRand: {
        const double u = QuenmoorRandom::unit(state);
        return (parY - parX) * (u * u) + parX;
    }
    case DistributionKind::hpRand: {
        const double u = QuenmoorRandom::unit(state);
        return parY - (parY - parX) * (u * u);
    }
    case DistributionKind::meanRand: {
        const double u1 = QuenmoorRandom::unit(state);
        const double u2 = QuenmoorRandom::unit(state);
        return (parY - parX) * ((u1 + u2) * 0.5) + parX;
    }
    case DistributionKind::expRand:
        return exponentialRangeValue(parX, parY, QuenmoorRandom::unit(state));
    case DistributionKind::exponential:
        return quotientByDenormalSafe(-logAtLeastTiny(QuenmoorRandom::unit(state)), atLeastTinyByBits(parX));
    case DistributionKind::gamma:
        return QuenmoorRandom::gamma(parX, state);
    case DistributionKind::laplace:
        return laplaceDraw(parX, state);
    case DistributionKind::alaplace:
        return asymmetricLaplaceDraw(parX, state);
    case DistributionKind::hcos: {
        const double s = magnitudeAtLeastTiny(parX);
        return (s / pi) * std::asin(2.0 * QuenmoorRandom::unit(state) - 1.0);
    }
    case DistributionKind::logistic: {
        const double s = magnitudeAtLeastTiny(parX);
        const double u = QuenmoorRandom::unit(state);
        // t = u limited to [tiny, 1]: infinite at 1, ln tiny at 0 (a zero state), and s may stand for tiny.
        if (u >= 1.0) return s == s ? HUGE_VAL : s;
        return s * (u > 0.0 ? std::log(u / (1.0 - u)) : logAtLeastTiny(u));
    }
    case DistributionKind::poisson:
        return QuenmoorRandom::poisson(parX, state);
    case DistributionKind::arcsin: {
        const double s = magnitudeAtLeastTiny(parX);
        return s * std::sin(pi * QuenmoorRandom::unit(state) - halfPi);
    }
    case DistributionKind::betaRand:
        return betaDraw(parX, parY, parA, parB, state);
    case DistributionKind::cauchy: {
        const double t = unitInterval(QuenmoorRandom::unit(state));
        const double r = parX + timesMagnitudeAtLeastTiny(parY, std::tan(pi * (t - 0.5)));
        return parA && *parA > 0 ? std::fabs(r) : r;
    }
    case DistributionKind::gauss:
        return gaussDraw(parX, parY, state);
    }
    return 0.0;
}

QuenmoorRandom::QuenmoorRandom(uint64_t seed) noexcept
    : state(seedOrDefault(seed)) {}

QuenmoorRandom::QuenmoorRandom() noexcept
    : state(clockSeed()) {}

namespace {
/// The reading a FixedClockSeed of this thread fixes, if any.
thread_local std::optional<uint64_t> fixedClockReading;
} // namespace

uint64_t QuenmoorRandom::clockReading() noexcept {
    if (fixedClockReading) return *fixedClockReading;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t QuenmoorRandom::clockSeed() noexcept {
    return seedOrDefault(clockReading());
}

QuenmoorRandom::FixedClockSeed::FixedClockSeed(uint64_t reading) noexcept
    : previous_(fixedClockReading) {
    fixedClockReading = reading;
}

QuenmoorRandom::FixedClockSeed::~FixedClockSeed() {
    fixedClockReading = previous_;
}

double QuenmoorRandom::gamma(double shape, uint64_t& state) noexcept {
    if (std::isnan(shape)) return shape;
    double a = shape <= tiny ? tiny : shape;
    if (a < 1.0) {
        // Boost: a draw of shape a + 1 scaled by u^(1/a); u comes after every draw of the inner draw.
        const double g = gamma(a + 1.0, state);
        const double u = unit(state);
        // max(u, tiny)^(1/a) with 1/a > 1: a zero draw (a zero state) gives 0 or a denormal either way.
        return g * (u > 0.0 ? std::pow(u, 1.0 / a) : 0.0);
    }
    const double d = a - 0.3333333333333333;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (int attempt = 0; attempt < gammaAttemptLimit; ++attempt) {
        const double u1 = unit(state);
        const double u2 = unit(state);
        const double x = std::cos(twoPi * u2) * std::sqrt(-2.0 * logAtLeastTiny(u1));
        const double v = c * x + 1.0;
        if (v <= 0.0) continue;
        const double w = v * v * v;
        const double u3 = unit(state);
        const double x2 = x * x;
        if ((x2 * -0.0331) * x2 + 1.0 > atLeast(u3, tiny)) return d * w;
        if (logAtLeastTiny(u3) < 0.5 * x2 + d * (std::log(w) + (1.0 - w))) return d * w;
    }
    // Only a zero state word or an infinite shape gets here: d is the value an attempt at the centre of
    // the normal draw (v = 1) would give.
    return d;
}

double QuenmoorRandom::poisson(double mean, uint64_t& state) noexcept {
    // Holding the mean to [0.001, 30] bounds the expected draws per value at 31. The loop always ends: a
    // zero state draws 0, a mean that is not a number makes the limit NaN (no product exceeds it), and a
    // non-zero state runs through draws below 1.
    const double limit = mean > 30.0 ? std::exp(-30.0) : (mean <= 0.001 ? std::exp(-0.001) : std::exp(-mean));
    int64_t k = 1;
    double p = 1.0;
    for (;;) {
        p = unit(state) * p;
        if (!(p > limit)) break;
        ++k;
    }
    return static_cast<double>(k - 1);
}

double QuenmoorRandom::uniform(double low, double high) noexcept {
    return sample(DistributionKind::uniform, low, high, std::nullopt, std::nullopt, state);
}
double QuenmoorRandom::lowBiased(double low, double high) noexcept {
    return sample(DistributionKind::lpRand, low, high, std::nullopt, std::nullopt, state);
}
double QuenmoorRandom::highBiased(double low, double high) noexcept {
    return sample(DistributionKind::hpRand, low, high, std::nullopt, std::nullopt, state);
}
double QuenmoorRandom::meanBiased(double low, double high) noexcept {
    return sample(DistributionKind::meanRand, low, high, std::nullopt, std::nullopt, state);
}
double QuenmoorRandom::exponentialRange(double low, double high) noexcept {
    return sample(DistributionKind::expRand, low, high, std::nullopt, std::nullopt, state);
}
double QuenmoorRandom::exponential(double density) noexcept {
    return sample(DistributionKind::exponential, density, 0.0, std::nullopt, std::nullopt, state);
}
double QuenmoorRandom::laplace(double scale) noexcept {
    return laplaceDraw(scale, state);
}
double QuenmoorRandom::asymmetricLaplace(double scale) noexcept {
    return asymmetricLaplaceDraw(scale, state);
}
double QuenmoorRandom::halfCosine(double dispersion) noexcept {
    return sample(DistributionKind::hcos, dispersion, 0.0, std::nullopt, std::nullopt, state);
}
double QuenmoorRandom::logistic(double scale) noexcept {
    return sample(DistributionKind::logistic, scale, 0.0, std::nullopt, std::nullopt, state);
}
double QuenmoorRandom::arcsin(double dispersion) noexcept {
    return sample(DistributionKind::arcsin, dispersion, 0.0, std::nullopt, std::nullopt, state);
}
double QuenmoorRandom::beta(double low, double high, double alpha, double beta) noexcept {
    return betaDraw(low, high, alpha, beta, state);
}
double QuenmoorRandom::cauchy(double mean, double spread, bool positiveOnly) noexcept {
    return sample(DistributionKind::cauchy, mean, spread, positiveOnly ? 1.0 : 0.0, std::nullopt, state);
}
double QuenmoorRandom::gauss(double mean, double dev) noexcept {
    return gaussDraw(dev, mean, state);
}
double QuenmoorRandom::value(DistributionKind kind, double parX, double parY, std::optional<double> parA,
                             std::optional<double> parB) noexcept {
    return sample(kind, parX, parY, parA, parB, state);
}

SharedRandom& QuenmoorRandom::shared() {
    // Never destroyed, so threads still drawing while the process exits never see a destroyed lock.
    static auto* instance = new SharedRandom();
    return *instance;
}

SharedRandom& Random = QuenmoorRandom::shared();

SharedRandom::SharedRandom() = default;

void SharedRandom::reseed(uint64_t seed) {
    std::lock_guard guard(lock_);
    gen_.state = seedOrDefault(seed);
}

double SharedRandom::unit() {
    std::lock_guard guard(lock_);
    return gen_.unit();
}
double SharedRandom::uniform(double low, double high) {
    std::lock_guard guard(lock_);
    return gen_.uniform(low, high);
}
double SharedRandom::lowBiased(double low, double high) {
    std::lock_guard guard(lock_);
    return gen_.lowBiased(low, high);
}
double SharedRandom::highBiased(double low, double high) {
    std::lock_guard guard(lock_);
    return gen_.highBiased(low, high);
}
double SharedRandom::meanBiased(double low, double high) {
    std::lock_guard guard(lock_);
    return gen_.meanBiased(low, high);
}
double SharedRandom::exponentialRange(double low, double high) {
    std::lock_guard guard(lock_);
    return gen_.exponentialRange(low, high);
}
double SharedRandom::exponential(double density) {
    std::lock_guard guard(lock_);
    return gen_.exponential(density);
}
double SharedRandom::gamma(double shape) {
    std::lock_guard guard(lock_);
    return gen_.gamma(shape);
}
double SharedRandom::laplace(double scale) {
    std::lock_guard guard(lock_);
    return gen_.laplace(scale);
}
double SharedRandom::asymmetricLaplace(double scale) {
    std::lock_guard guard(lock_);
    return gen_.asymmetricLaplace(scale);
}
double SharedRandom::halfCosine(double dispersion) {
    std::lock_guard guard(lock_);
    return gen_.halfCosine(dispersion);
}
double SharedRandom::logistic(double scale) {
    std::lock_guard guard(lock_);
    return gen_.logistic(scale);
}
double SharedRandom::poisson(double mean) {
    std::lock_guard guard(lock_);
    return gen_.poisson(mean);
}
double SharedRandom::arcsin(double dispersion) {
    std::lock_guard guard(lock_);
    return gen_.arcsin(dispersion);
}
double SharedRandom::beta(double low, double high, double alpha, double beta) {
    std::lock_guard guard(lock_);
    return gen_.beta(low, high, alpha, beta);
}
double SharedRandom::cauchy(double mean, double spread, bool positiveOnly) {
    std::lock_guard guard(lock_);
    return gen_.cauchy(mean, spread, positiveOnly);
}
double SharedRandom::gauss(double mean, double dev) {
    std::lock_guard guard(lock_);
    return gen_.gauss(mean, dev);
}
double SharedRandom::value(DistributionKind kind, double parX, double parY, std::optional<double> parA,
                           std::optional<double> parB) {
    std::lock_guard guard(lock_);
    return gen_.value(kind, parX, parY, parA, parB);
}

} // namespace QuenmoorSynth
