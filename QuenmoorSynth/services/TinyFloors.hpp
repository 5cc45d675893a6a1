#pragma once

// Floors at the smallest positive double that hold on a thread that flushes denormals.
//
// Many draws guard a logarithm or a quotient with max(x, tiny), tiny = 2^-1074 (a denormal). The audio
// threads flush denormal results to zero and read denormal operands as zero, so there the guard itself
// reads as 0 and ln 0 or 0 / 0 follows. These helpers decide with comparisons and on the bits instead, and
// give the values the guarded formulas give on a thread that does not flush: exactly wherever that value
// is a normal number, an infinity or not a number, and flushed to 0 where it is itself a denormal. Operands
// that are denormal are read as their bits say, so a denormal density or bound keeps its value. Where no
// rearrangement is exact, the rare branch that meets a denormal computes the formula with the thread's
// flush-to-zero switched off for those few operations (a change of the SSE control word, no system call).

#include <cstdint>

namespace QuenmoorSynth {

/// 2^-1074, the smallest positive double (bit pattern 1).
inline constexpr double smallestPositiveDouble = 4.9406564584124654e-324;

/// ln max(v, tiny) for v >= 0 (a unit draw or a quotient of one); a value that is not a number passes.
double logAtLeastTiny(double v) noexcept;
/// ln(2 max(v, tiny)) for v >= 0; a value that is not a number passes.
double logTwiceAtLeastTiny(double v) noexcept;

/// max(x, tiny) decided on the bits: x when it is above 0 (a positive denormal included) or not a number,
/// tiny otherwise.
double atLeastTinyByBits(double x) noexcept;

/// x / d for a divisor already raised to tiny (atLeastTinyByBits), exact also when d is denormal.
double quotientByDenormalSafe(double x, double d) noexcept;

/// x / max(x + y, tiny) for x, y >= 0 (two gamma draws), exact also when the sum is denormal: the ratio of
/// the draws' integer significands. 0 when both are 0.
double betaFraction(double x, double y) noexcept;

/// lo' (hi' / lo')^max(u, tiny) with lo' = atLeastTinyByBits(lo), hi' = atLeastTinyByBits(hi): evenly on a
/// logarithmic scale between the two bounds, computed as pow(hi' / lo', u) * lo'.
double exponentialRangeValue(double lo, double hi, double u) noexcept;

/// max(|p|, tiny) * x: a scale at the floor times a large x (a tangent near its pole) can be a normal number.
double timesMagnitudeAtLeastTiny(double p, double x) noexcept;

} // namespace QuenmoorSynth
