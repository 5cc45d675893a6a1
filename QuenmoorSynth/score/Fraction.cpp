/*
 * Carries out the exact arithmetic, rounding and ordering of fractions. Operators shrink their
 * factors by a common divisor where they can, send each product and sum through the checked
 * helpers, and let the constructor reduce the result. Rounding alone works in 128 bits and reports
 * a misfit by returning nothing.
 */
#include "QuenmoorSynth/score/Fraction.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/score/HashCombine.hpp"

namespace QuenmoorSynth {

namespace {

// The product is computed inside the condition itself, so result is valid only because the macro
// evaluates it.
int64_t checkedMultiply(int64_t a, int64_t b) {
    int64_t result = 0;
    QM_PRECONDITION(!__builtin_mul_overflow(a, b, &result), "Fraction arithmetic overflows 64 bits");
    return result;
}

int64_t checkedAdd(int64_t a, int64_t b) {
    int64_t result = 0;
    QM_PRECONDITION(!__builtin_add_overflow(a, b, &result), "Fraction arithmetic overflows 64 bits");
    return result;
}

} // namespace

std::optional<int64_t> Fraction::roundedTimes(int64_t scale) const {
    // The product fits 127 bits; the remainder is below the denominator, so twice it cannot overflow.
    const __int128 scaled = static_cast<__int128>(num_) * scale;
    __int128 rounded = scaled / den_;
    const __int128 remainder = scaled % den_;
    // Division truncates toward zero, so a remainder of half or more moves one step outward: -5/2
    // times 1 gives -2 remainder -1, then -3.
    if (2 * (remainder < 0 ? -remainder : remainder) >= den_) rounded += scaled < 0 ? -1 : 1;
    if (rounded > std::numeric_limits<int64_t>::max() || rounded < std::numeric_limits<int64_t>::min())
        return std::nullopt;
    return static_cast<int64_t>(rounded);
}

Fraction operator+(const Fraction& x, const Fraction& y) {
    // For 1/6 + 1/4, g is 2, the numerators become 2 and 3, and the result is 5/12.
    const int64_t g = Fraction::gcd(x.den_, y.den_);
    const int64_t left = checkedMultiply(x.num_, y.den_ / g);
    const int64_t right = checkedMultiply(y.num_, x.den_ / g);
    const int64_t num = checkedAdd(left, right);
    const int64_t den = checkedMultiply(x.den_, y.den_ / g);
    return Fraction(num, den);
}

Fraction operator-(const Fraction& x, const Fraction& y) {
    // Stored numerators are never -2^63, so the negation cannot overflow.
    return x + Fraction(-y.num_, y.den_);
}

Fraction operator*(const Fraction& x, const Fraction& y) {
    // For 2/3 × 3/4, g1 is 2 and g2 is 3, leaving 1/2 before anything is multiplied.
    int64_t g1 = Fraction::gcd(x.num_, y.den_);
    int64_t g2 = Fraction::gcd(y.num_, x.den_);
    if (g1 < 2) g1 = 1;
    if (g2 < 2) g2 = 1;
    const int64_t num = checkedMultiply(x.num_ / g1, y.num_ / g2);
    const int64_t den = checkedMultiply(x.den_ / g2, y.den_ / g1);
    return Fraction(num, den);
}

bool operator<(const Fraction& x, const Fraction& y) {
    // Denominators are positive, so cross-multiplying keeps the direction of the comparison.
    const int64_t ad = checkedMultiply(x.num_, y.den_);
    const int64_t cb = checkedMultiply(y.num_, x.den_);
    return ad < cb;
}

bool operator<=(const Fraction& x, const Fraction& y) {
    const int64_t ad = checkedMultiply(x.num_, y.den_);
    const int64_t cb = checkedMultiply(y.num_, x.den_);
    return ad <= cb;
}

} // namespace QuenmoorSynth

size_t std::hash<QuenmoorSynth::Fraction>::operator()(const QuenmoorSynth::Fraction& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, value.num());
    QuenmoorSynth::detail::hashInteger(seed, value.den());
    return seed;
}
