#pragma once

// The exact rational number of the score model. Note values, positions, bar lengths, anacruses and tuplet
// ratios are Fractions of quarter notes, so that sums of thirds, fifths and dotted values never drift.
//
// Every value is kept in lowest terms with a positive denominator (zero is 0/1, and no field is ever the most
// negative 64-bit value), so two fractions are equal exactly when their fields are. Arithmetic is exact; a
// zero denominator, a field of -2^63 or any 64-bit overflow in +, -, * or a comparison is a programming error
// and stops the program. Addition scales by the denominators' greatest common divisor and multiplication
// cancels crosswise first, so the values of notation (denominators built from small primes) stay far from
// the limit. Comparisons cross-multiply without reducing, so 2^62/1 against 1/3 already overflows.
//
// Code that builds fractions from a file or a packet checks its numbers before constructing one.

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace QuenmoorSynth {

class Fraction {
public:
    /// 0/1.
    constexpr Fraction() noexcept = default;
    /// num/den in lowest terms with the sign on the numerator. Stops the program for a zero denominator or a
    /// field of -2^63, even when the value could be represented after reduction.
    constexpr Fraction(int64_t num, int64_t den) {
        QM_PRECONDITION(den != 0, "Fraction denominator is zero");
        QM_PRECONDITION(num != smallest && den != smallest,
                        "Fraction field is the most negative 64-bit value");
        if (den < 0) {
            num = -num;
            den = -den;
        }
        // For a zero numerator g is the denominator, so every zero becomes 0/1.
        const int64_t g = gcd(num, den);
        num_ = num / g;
        den_ = den / g;
    }

    static const Fraction zero;
    static const Fraction one;

    constexpr int64_t num() const noexcept { return num_; }
    constexpr int64_t den() const noexcept { return den_; }
    /// num ÷ den, each converted to double first.
    double toDouble() const noexcept { return static_cast<double>(num_) / static_cast<double>(den_); }
    bool isZero() const noexcept { return num_ == 0; }

    /// The greatest common divisor of |a| and |b|; gcd(a, 0) = |a|, so gcd(0, 0) = 0. Stops the program for
    /// an argument of -2^63.
    static constexpr int64_t gcd(int64_t a, int64_t b) {
        QM_PRECONDITION(a != smallest && b != smallest, "gcd of the most negative 64-bit value");
        a = a < 0 ? -a : a;
        b = b < 0 ? -b : b;
        while (b != 0) {
            const int64_t r = a % b;
            a = b;
            b = r;
        }
        return a;
    }
    /// The least common multiple of a and b (both positive) when it is at most `bound`; none above it, and
    /// none where it would overflow 64 bits.
    static constexpr std::optional<int64_t> lcmWithin(int64_t a, int64_t b, int64_t bound) {
        const int64_t g = gcd(a, b);
        int64_t lcm = 0;
        if (g == 0 || __builtin_mul_overflow(a / g, b, &lcm) || lcm > bound) return std::nullopt;
        return lcm;
    }
    /// This value × `scale` rounded to the nearest whole number, halves away from zero, exactly; none where
    /// that does not fit 64 bits.
    std::optional<int64_t> roundedTimes(int64_t scale) const;

    friend Fraction operator+(const Fraction& x, const Fraction& y);
    friend Fraction operator-(const Fraction& x, const Fraction& y);
    friend Fraction operator*(const Fraction& x, const Fraction& y);
    Fraction& operator+=(const Fraction& y) { return *this = *this + y; }
    Fraction& operator-=(const Fraction& y) { return *this = *this - y; }

    friend bool operator==(const Fraction&, const Fraction&) noexcept = default;
    friend bool operator<(const Fraction& x, const Fraction& y);
    friend bool operator<=(const Fraction& x, const Fraction& y);
    friend bool operator>(const Fraction& x, const Fraction& y) { return y < x; }
    friend bool operator>=(const Fraction& x, const Fraction& y) { return y <= x; }

private:
    static constexpr int64_t smallest = std::numeric_limits<int64_t>::min();

    struct Normalised {};
    constexpr Fraction(Normalised, int64_t num, int64_t den) noexcept
        : num_(num)
        , den_(den) {}

    int64_t num_ = 0;
    int64_t den_ = 1;
};

inline const Fraction Fraction::zero{Normalised{}, 0, 1};
inline const Fraction Fraction::one{Normalised{}, 1, 1};

} // namespace QuenmoorSynth

/// Combines the numerator, then the denominator.
template <>
struct std::hash<QuenmoorSynth::Fraction> {
    size_t operator()(const QuenmoorSynth::Fraction& value) const noexcept;
};
