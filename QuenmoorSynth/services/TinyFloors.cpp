#include "QuenmoorSynth/services/TinyFloors.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <xmmintrin.h>

namespace QuenmoorSynth {

namespace {

constexpr double tiny = smallestPositiveDouble;
/// ln(2^-1074) and ln(2^-1073), the logarithms the floors stand for (as glibc's log gives them).
constexpr double logTiny = -1074.0 * 0.6931471805599453;
constexpr double logTwoTiny = -1073.0 * 0.6931471805599453;
constexpr uint64_t significandMask = (uint64_t{1} << 52) - 1;

/// The integer significand of a denormal (or of 0), as a double.
double denormalSignificand(double x) noexcept {
    return static_cast<double>(std::bit_cast<uint64_t>(x) & significandMask);
}

/// r^max(u, tiny) for r >= 0: pow for a positive exponent; for u = 0 the exponent tiny, which leaves every
/// finite positive base at 1.
double powAtLeastTiny(double r, double u) noexcept {
    if (u > 0.0 || u != u) return std::pow(r, u);
    return r == std::numeric_limits<double>::infinity() || r == 0.0 || r != r ? r : 1.0;
}

/// The MXCSR bits of flush-to-zero (results) and denormals-are-zero (operands).
constexpr unsigned flushBits = 0x8000 | 0x0040;

// The formulas below run with denormals kept. They are separate functions that the optimiser may not look
// into, so no arithmetic moves across the switches of the floating-point mode around their calls.
[[gnu::noipa]] double exponentialRangeKeepingDenormals(double low, double high, double u) noexcept {
    return powAtLeastTiny(high / low, u) * low;
}

[[gnu::noipa]] double productKeepingDenormals(double a, double b) noexcept {
    return a * b;
}

/// Calls `formula(arguments...)` with flush-to-zero and denormals-are-zero off, then restores the mode.
template <class... Arguments>
double keepingDenormals(double (*formula)(Arguments...) noexcept, Arguments... arguments) noexcept {
    const unsigned mode = _mm_getcsr();
    if ((mode & flushBits) == 0) return formula(arguments...);
    _mm_setcsr(mode & ~flushBits);
    const double value = formula(arguments...);
    _mm_setcsr(mode);
    return value;
}

} // namespace

double logAtLeastTiny(double v) noexcept {
    // Unit draws and their quotients are never denormal: v is 0, NaN or at least 2^-64 / 0.7 here.
    return v > 0.0 ? std::log(v) : (v == v ? logTiny : v);
}

double logTwiceAtLeastTiny(double v) noexcept {
    return v > 0.0 ? std::log(2.0 * v) : (v == v ? logTwoTiny : v);
}

double atLeastTinyByBits(double x) noexcept {
    if (!(x < DBL_MIN)) return x;
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    return bits >= 1 && bits <= significandMask ? x : tiny;
}

double quotientByDenormalSafe(double x, double d) noexcept {
    if (!(d < DBL_MIN)) return x / d;
    // A denormal d is m * 2^-1074 for its integer significand m; the quotient scales exactly.
    return std::ldexp(x / denormalSignificand(d), 1074);
}

double betaFraction(double x, double y) noexcept {
    const double sum = x + y;
    if (!(sum < DBL_MIN)) return x / sum;
    // Both draws are denormal or 0 (x <= sum): their ratio is that of their integer significands.
    const uint64_t mx = std::bit_cast<uint64_t>(x) & significandMask;
    const uint64_t my = std::bit_cast<uint64_t>(y) & significandMask;
    if (mx + my == 0) return 0.0;
    return static_cast<double>(mx) / static_cast<double>(mx + my);
}

double exponentialRangeValue(double lo, double hi, double u) noexcept {
    const double low = atLeastTinyByBits(lo);
    const double high = atLeastTinyByBits(hi);
    if (low >= DBL_MIN && high >= DBL_MIN) {
        const double ratio = high / low;
        if (!(ratio < DBL_MIN)) return powAtLeastTiny(ratio, u) * low;
    }
    // A denormal bound (tiny standing for a bound at or below 0) or ratio: a flushing thread would read it
    // as 0 and give 0 / 0, infinity times 0 or 0 where the formula gives a normal number.
    return keepingDenormals(exponentialRangeKeepingDenormals, low, high, u);
}

double timesMagnitudeAtLeastTiny(double p, double x) noexcept {
    const double s = std::fabs(p);
    if (s >= DBL_MIN || s != s) return s * x;
    return keepingDenormals(productKeepingDenormals, atLeastTinyByBits(s), x);
}

} // namespace QuenmoorSynth
