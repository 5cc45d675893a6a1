/*
 * Turns filter parameters into second-order coefficients and runs them over blocks of samples. The
 * designs reject an unusable frequency first, derive the angle and the width term, and pass the
 * quotients through a finiteness check, so a caller gets either five finite numbers or the silent
 * set. The runners evaluate one recursion in a fixed order of additions: one section alone,
 * several side by side in vector lanes, or one with moving coefficients. Each runner copies the
 * caller's state into locals, advances them sample by sample and writes them back through
 * keptState, so blocks must be run in order with the same state.
 */
#include "QuenmoorSynth/generators/filters/Biquad.hpp"
#include "QuenmoorSynth/generators/filters/BiquadKernels.hpp"

#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/ProcessorFeatures.hpp"
#include "QuenmoorSynth/services/FiniteState.hpp"

#include <algorithm>
#include <cmath>

namespace QuenmoorSynth {

namespace {

constexpr double twoPi = 6.283185307179586;
/// ln 2 / 2: the factor of the cookbook's bandwidth relation.
constexpr double halfLogTwo = 0.34657359027997264;
// Widths sit in denominators, so a Q of 0 or below is raised to this instead of dividing by 0 or
// turning α negative.
constexpr double widthFloor = 1e-6;
// Keeps the division by the sine in bandwidthAlpha away from 0 at very low frequencies.
constexpr double sineFloor = 1e-10;

/// Frequency range every design accepts: above 0 and at most 0.4995·sr. NaN fails.
inline bool frequencyInRange(double freq, double sampleRate) noexcept {
    // At 48000 Hz the highest accepted frequency is 23976. Staying below half the rate keeps ω
    // under π, where the sine is positive.
    return freq > 0.0 && freq <= (0.5 * sampleRate) * 0.999;
}

/// A floor that lets NaN through, so that a NaN width reaches the finiteness check.
inline double floorWidth(double width) noexcept {
    return width < widthFloor ? widthFloor : width;
}

struct Angle {
    double omega;
    double s;
    double c;
};

// A quarter of the sample rate gives ω = π/2, so s = 1 and c is 0 but for rounding.
inline Angle angle(double freq, double sampleRate) noexcept {
    const double omega = freq * twoPi / sampleRate;
    return {omega, std::sin(omega), std::cos(omega)};
}

/// The silent set stands in for any design that did not come out finite.
inline BiquadCoeffs finiteOrSilent(const BiquadCoeffs& k) noexcept {
    // One bad coefficient discards all five, since a partly replaced set would be a different
    // filter.
    if (std::isfinite(k.nb0) && std::isfinite(k.nb1) && std::isfinite(k.nb2) && std::isfinite(k.na1) &&
        std::isfinite(k.na2))
        return k;
    return {};
}

/// The shared denominator of the Q-designed members: a0 = 1 + α, a1 = −2c, a2 = 1 − α.
inline BiquadCoeffs withDenominator(double b0, double b1, double b2, double c, double alpha) noexcept {
    // The numerator arrives undivided and is scaled here with the denominator, so callers must not
    // divide by a0 themselves. An infinite α makes k 0 and the last product NaN, which ends as the
    // silent set.
    const double k = 1.0 / (1.0 + alpha);
    return finiteOrSilent({b0 * k, b1 * k, b2 * k, -2.0 * c * k, (1.0 - alpha) * k});
}

/// α of the band-passes in bandwidth mode, with the floored sine.
inline double bandwidthAlpha(const Angle& a, double width) noexcept {
    const double sFloored = std::max(std::fabs(a.s), sineFloor);
    // At a quarter of the sample rate and one octave this is sinh(1.5708 · 0.3466) ≈ 0.572, the α
    // that a Q of about 0.87 would give.
    return sFloored * std::sinh(a.omega * (floorWidth(width) * halfLogTwo) / sFloored);
}

/// A and α of a shelf; false for a frequency or slope out of range.
struct ShelfTerms {
    double A;
    double c;
    // Equal to 2·√A·α, the only form in which the two shelves use α.
    double beta;
};

inline bool shelfTerms(double freq, double gainDB, double slope, double sampleRate,
                       ShelfTerms& terms) noexcept {
    // Written as a negated comparison so that a NaN slope is refused along with 0 and negative
    // ones.
    if (!frequencyInRange(freq, sampleRate) || !(slope > 0.0)) return false;
    // Dividing by 40 rather than 20 makes A the square root of the linear gain: +12 dB gives A ≈
    // 1.995 and A² ≈ 3.98.
    const double A = std::pow(10.0, gainDB / 40.0);
    const Angle a = angle(freq, sampleRate);
    const double slopeFloored = floorWidth(slope);
    // A slope of 1 gives R = 2 whatever the gain. At +12 dB, A + 1/A ≈ 2.496, so a slope of 10
    // gives about −0.25, whose square root would be NaN without the floor below.
    double R = (A + 1.0 / A) * (1.0 / slopeFloored - 1.0) + 2.0;
    if (R < BiquadDesign::shelfMinimumR) R = BiquadDesign::shelfMinimumR; // NaN stays NaN
    const double alpha = (a.s / 2.0) * std::sqrt(R);
    terms = {A, a.c, 2.0 * std::sqrt(A) * alpha};
    return true;
}

} // namespace

namespace BiquadDesign {

// The numerator weights 1, 2, 1 cancel a signal at half the sample rate, and the factor (1 − c)/2
// brings the gain at 0 Hz to 1. At a quarter of the sample rate with Q 0.5, α is 1 and the
// feed-forward set is 0.25, 0.5, 0.25 with both feedback terms practically 0.
BiquadCoeffs lowPass(double freq, double q, double sampleRate) noexcept {
    if (!frequencyInRange(freq, sampleRate)) return {};
    const Angle a = angle(freq, sampleRate);
    const double alpha = a.s / (2.0 * floorWidth(q));
    const double oneMinusC = 1.0 - a.c;
    return withDenominator(0.5 * oneMinusC, oneMinusC, 0.5 * oneMinusC, a.c, alpha);
}

// The mirror of lowPass: the weights 1, −2, 1 sum to 0 and so remove a constant input, while the
// gain at half the sample rate is 1.
BiquadCoeffs highPass(double freq, double q, double sampleRate) noexcept {
    if (!frequencyInRange(freq, sampleRate)) return {};
    const Angle a = angle(freq, sampleRate);
    const double alpha = a.s / (2.0 * floorWidth(q));
    const double onePlusC = 1.0 + a.c;
    return withDenominator(0.5 * onePlusC, -onePlusC, 0.5 * onePlusC, a.c, alpha);
}

BiquadCoeffs notch(double freq, double q, double sampleRate) noexcept {
    if (!frequencyInRange(freq, sampleRate)) return {};
    const Angle a = angle(freq, sampleRate);
    const double alpha = a.s / (2.0 * floorWidth(q));
    // The numerator is the denominator with α taken out, which puts its zeros on the unit circle
    // exactly at ω. Q therefore sets only how narrow the gap is, not its depth.
    return withDenominator(1.0, -2.0 * a.c, 1.0, a.c, alpha);
}

BiquadCoeffs allPass(double freq, double q, double sampleRate) noexcept {
    if (!frequencyInRange(freq, sampleRate)) return {};
    const Angle a = angle(freq, sampleRate);
    const double alpha = a.s / (2.0 * floorWidth(q));
    // The numerator is the denominator's terms in reverse order, which is what holds the magnitude
    // at 1 for every frequency. Changing one side alone would break that.
    return withDenominator(1.0 - alpha, -2.0 * a.c, 1.0 + alpha, a.c, alpha);
}

BiquadCoeffs bandPass(double freq, double width, bool widthIsBandwidth, double sampleRate) noexcept {
    if (!frequencyInRange(freq, sampleRate)) return {};
    const Angle a = angle(freq, sampleRate);
    const double alpha = widthIsBandwidth ? bandwidthAlpha(a, width)
                                          : std::max(std::fabs(a.s), sineFloor) / (2.0 * floorWidth(width));
    // α in the numerator cancels the α left in the denominator at the centre, hence the peak of 1.
    // The 0 in the middle with opposite ends blocks both 0 Hz and half the sample rate.
    return withDenominator(alpha, 0.0, -alpha, a.c, alpha);
}

BiquadCoeffs bandPassSkirt(double freq, double width, bool widthIsBandwidth, double sampleRate) noexcept {
    if (!frequencyInRange(freq, sampleRate)) return {};
    const Angle a = angle(freq, sampleRate);
    const double alpha = widthIsBandwidth ? bandwidthAlpha(a, width) : a.s / (2.0 * floorWidth(width));
    // The numerator does not depend on the width, so narrowing the band raises the peak and leaves
    // the skirts alone: in Q mode the peak is (s/2)/α = Q.
    return withDenominator(0.5 * a.s, 0.0, -0.5 * a.s, a.c, alpha);
}

BiquadCoeffs peakingEQ(double freq, double gainDB, double q, double sampleRate) noexcept {
    if (!frequencyInRange(freq, sampleRate)) return {};
    const double A = std::pow(10.0, gainDB / 40.0);
    const Angle a = angle(freq, sampleRate);
    const double alpha = a.s / (2.0 * floorWidth(q));
    // Here a0 is 1 + α/A rather than 1 + α, so withDenominator cannot be used. At the centre the
    // gain is αA divided by α/A, which is A²; at 0 dB both sides are equal and the signal passes
    // unchanged.
    const double k = 1.0 / (1.0 + alpha / A);
    // Numerator and denominator share the middle term −2c, so one value serves as both nb1 and
    // na1.
    const double b1 = -2.0 * a.c * k;
    return finiteOrSilent({(1.0 + alpha * A) * k, b1, (1.0 - alpha * A) * k, b1, (1.0 - alpha / A) * k});
}

BiquadCoeffs lowShelf(double freq, double gainDB, double slope, double sampleRate) noexcept {
    ShelfTerms t{};
    if (!shelfTerms(freq, gainDB, slope, sampleRate, t)) return {};
    const double A = t.A, c = t.c, beta = t.beta;
    // The reciprocal of a0, applied to all five terms. At 0 dB A is 1 and the numerator equals the
    // denominator, so the shelf passes the signal unchanged.
    const double k = 1.0 / ((A + 1.0) + (A - 1.0) * c + beta);
    return finiteOrSilent({A * ((A + 1.0) - (A - 1.0) * c + beta) * k,
                           2.0 * A * ((A - 1.0) - (A + 1.0) * c) * k,
                           A * ((A + 1.0) - (A - 1.0) * c - beta) * k, -2.0 * ((A - 1.0) + (A + 1.0) * c) * k,
                           ((A + 1.0) + (A - 1.0) * c - beta) * k});
}

BiquadCoeffs highShelf(double freq, double gainDB, double slope, double sampleRate) noexcept {
    ShelfTerms t{};
    if (!shelfTerms(freq, gainDB, slope, sampleRate, t)) return {};
    const double A = t.A, c = t.c, beta = t.beta;
    // These are lowShelf's formulas with the sign of c reversed and the signs of nb1 and na1
    // flipped, which mirrors the response in frequency. A change to one shelf needs its
    // counterpart in the other.
    const double k = 1.0 / ((A + 1.0) - (A - 1.0) * c + beta);
    return finiteOrSilent({A * ((A + 1.0) + (A - 1.0) * c + beta) * k,
                           -2.0 * A * ((A - 1.0) + (A + 1.0) * c) * k,
                           A * ((A + 1.0) + (A - 1.0) * c - beta) * k, 2.0 * ((A - 1.0) - (A + 1.0) * c) * k,
                           ((A + 1.0) - (A - 1.0) * c - beta) * k});
}

} // namespace BiquadDesign

BiquadState keptState(double x1, double x2, double y1, double y2) noexcept {
    // All four start again together, because a finite value next to a NaN was computed from the
    // same damaged history.
    if (!allFinite(x1, x2, y1, y2)) return {};
    return {x1, x2, denormalsToZero(y1), denormalsToZero(y2)};
}

FirstOrderState keptState(double x1, double y1) noexcept {
    if (!allFinite(x1, y1)) return {};
    return {x1, denormalsToZero(y1)};
}

void runBiquad(const BiquadCoeffs& coeffs, BiquadState& state, ChannelView input, double* out,
               int64_t count) noexcept {
    const double b0 = coeffs.nb0, b1 = coeffs.nb1, b2 = coeffs.nb2, a1 = coeffs.na1, a2 = coeffs.na2;
    double x1 = state.x1, x2 = state.x2, y1 = state.y1, y2 = state.y2;
    // A null input delivers nothing and a short one only its length: with 300 samples for a count
    // of 512, the last 212 read as 0.
    const int64_t delivered = input.data == nullptr ? 0 : (input.length < count ? input.length : count);
    const double* in = input.data;
    for (int64_t i = 0; i < delivered; ++i) {
        const double x = in[i];
        // The vector and ramped forms repeat this grouping term for term. Regrouping it here alone
        // would change the rounding and end the bit-for-bit match.
        const double y = ((b1 * x1 + b0 * x) + b2 * x2) - a1 * y1 - a2 * y2;
        out[i] = y;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
    }
    for (int64_t i = delivered; i < count; ++i) {
        // The product with 0 stays in the sum so that the arithmetic is the same as for a
        // delivered sample of 0.
        const double y = ((b1 * x1 + b0 * 0.0) + b2 * x2) - a1 * y1 - a2 * y2;
        out[i] = y;
        x2 = x1;
        x1 = 0.0;
        y2 = y1;
        y1 = y;
    }
    state = keptState(x1, x2, y1, y2);
}

namespace {

/// Two doubles side by side in one SSE2 register: each lane is computed as the scalar code computes it.
typedef double Lanes __attribute__((vector_size(16)));

/// Two sections advanced together, one per lane.
class SectionPair {
public:
    // Leaves the lanes unset. It exists so that runPairs can declare an array, and each element is
    // assigned before its first step.
    SectionPair() noexcept = default;
    SectionPair(const BiquadCoeffs& k, const BiquadCoeffs& l, BiquadState& s, BiquadState& t,
                const double* inK, const double* inL, double* outK, double* outL) noexcept
        : b0_{k.nb0, l.nb0}
        , b1_{k.nb1, l.nb1}
        , b2_{k.nb2, l.nb2}
        , a1_{k.na1, l.na1}
        , a2_{k.na2, l.na2}
        , x1_{s.x1, t.x1}
        , x2_{s.x2, t.x2}
        , y1_{s.y1, t.y1}
        , y2_{s.y2, t.y2}
        , inK_(inK)
        , inL_(inL)
        , outK_(outK)
        , outL_(outL) {}

    // Advances the memories by one sample, so i must rise one at a time from the start of the
    // block.
    void step(int64_t i) noexcept {
        const Lanes x = {inK_[i], inL_[i]};
        const Lanes y = ((b1_ * x1_ + b0_ * x) + b2_ * x2_) - a1_ * y1_ - a2_ * y2_;
        outK_[i] = y[0];
        outL_[i] = y[1];
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = y;
    }

    // The caller's states are stale until this runs, since the constructor copied them into lanes.
    void store(BiquadState& s, BiquadState& t) const noexcept {
        s = keptState(x1_[0], x2_[0], y1_[0], y2_[0]);
        t = keptState(x1_[1], x2_[1], y1_[1], y2_[1]);
    }

private:
    Lanes b0_, b1_, b2_, a1_, a2_;
    Lanes x1_, x2_, y1_, y2_;
    const double* inK_ = nullptr;
    const double* inL_ = nullptr;
    double* outK_ = nullptr;
    double* outL_ = nullptr;
};

/// One section, as runBiquad computes it.
class Section {
public:
    Section(const BiquadCoeffs& k, const BiquadState& s, const double* in, double* out) noexcept
        : k_(k)
        , x1_(s.x1)
        , x2_(s.x2)
        , y1_(s.y1)
        , y2_(s.y2)
        , in_(in)
        , out_(out) {}

    void step(int64_t i) noexcept {
        const double x = in_[i];
        const double y = ((k_.nb1 * x1_ + k_.nb0 * x) + k_.nb2 * x2_) - k_.na1 * y1_ - k_.na2 * y2_;
        out_[i] = y;
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = y;
    }

    void store(BiquadState& s) const noexcept { s = keptState(x1_, x2_, y1_, y2_); }

private:
    // A copy, so that writing samples through out_ cannot alter the coefficients.
    const BiquadCoeffs k_;
    double x1_, x2_, y1_, y2_;
    const double* in_;
    double* out_;
};

/// `pairs` pairs and, when `odd`, one more section after them, all in one loop: the recursions of the
/// registers overlap instead of waiting for one another.
template <int pairs, bool odd>
void runPairs(const BiquadCoeffs* const* coeffs, BiquadState* const* states, const double* const* inputs,
              double* const* outputs, int64_t count) noexcept {
    SectionPair pair[pairs];
    for (int p = 0; p < pairs; ++p) {
        const int j = 2 * p;
        pair[p] = SectionPair(*coeffs[j], *coeffs[j + 1], *states[j], *states[j + 1], inputs[j],
                              inputs[j + 1], outputs[j], outputs[j + 1]);
    }
    constexpr int last = 2 * pairs;
    // This object is built even when odd is false. It then uses index 0, because index last would
    // lie past the end of the arrays: with two sections, last is 2. Such a spare is neither
    // stepped nor stored.
    Section single(*coeffs[odd ? last : 0], *states[odd ? last : 0], inputs[odd ? last : 0],
                   outputs[odd ? last : 0]);
    // Every section takes sample i before one takes i + 1, so no section may read another's
    // output. Each also needs a state of its own, as states are copied before this loop and
    // written after it.
    for (int64_t i = 0; i < count; ++i) {
#pragma GCC unroll 4
        for (int p = 0; p < pairs; ++p)
            pair[p].step(i);
        if constexpr (odd) single.step(i);
    }
    for (int p = 0; p < pairs; ++p)
        pair[p].store(*states[2 * p], *states[2 * p + 1]);
    if constexpr (odd) single.store(*states[last]);
}

} // namespace

void BiquadKernels::interleavedSse2(int64_t sections, const BiquadCoeffs* const* coeffs,
                                    BiquadState* const* states, const double* const* inputs,
                                    double* const* outputs, int64_t count) noexcept {
    // Raising the limit without new cases would send larger counts to the default branch, which
    // runs sections one after another.
    static_assert(maxSections == 8, "the cases below run up to eight sections");
    switch (sections) {
    case 2:
        runPairs<1, false>(coeffs, states, inputs, outputs, count);
        break;
    case 3:
        runPairs<1, true>(coeffs, states, inputs, outputs, count);
        break;
    case 4:
        runPairs<2, false>(coeffs, states, inputs, outputs, count);
        break;
    case 5:
    case 6:
    case 7:
    case 8:
        // Sixteen SSE2 registers hold two pairs' coefficients and memories, not four: four at a time.
        runPairs<2, false>(coeffs, states, inputs, outputs, count);
        // The remaining one to four sections go through the switch again: 7 runs as 4 and then 3,
        // and 5 as 4 and then a single runBiquad.
        interleavedSse2(sections - 4, coeffs + 4, states + 4, inputs + 4, outputs + 4, count);
        break;
    default:
        for (int64_t j = 0; j < sections; ++j)
            runBiquad(*coeffs[j], *states[j], {inputs[j], count}, outputs[j], count);
        break;
    }
}

void runBiquadsInterleaved(int64_t sections, const BiquadCoeffs* const* coeffs, BiquadState* const* states,
                           const double* const* inputs, double* const* outputs, int64_t count) noexcept {
    // Eight sections at most per call; more run in turns.
    while (sections > 0) {
        // Nineteen sections run as 8, 8 and 3.
        const int64_t now = sections < BiquadKernels::maxSections ? sections : BiquadKernels::maxSections;
        // A lone section would fill one lane of four, so it goes to the other kernel, whose
        // default branch calls runBiquad.
        if (now >= 2 && processorHasAvx2())
            BiquadKernels::interleavedAvx2(now, coeffs, states, inputs, outputs, count);
        else
            BiquadKernels::interleavedSse2(now, coeffs, states, inputs, outputs, count);
        sections -= now;
        coeffs += now;
        states += now;
        inputs += now;
        outputs += now;
    }
}

void runBiquadRamped(const BiquadCoeffs& start, const BiquadCoeffs& end, BiquadState& state,
                     ChannelView input, double* out, int64_t count) noexcept {
    // A block of one sample has no distance to cover, so the step is 0 and only start is used.
    // With five samples the step is a quarter and the fifth sample reaches end.
    const double step = count >= 2 ? 1.0 / static_cast<double>(count - 1) : 0.0;
    double b0 = start.nb0, b1 = start.nb1, b2 = start.nb2, a1 = start.na1, a2 = start.na2;
    const double db0 = step * (end.nb0 - start.nb0), db1 = step * (end.nb1 - start.nb1),
                 db2 = step * (end.nb2 - start.nb2), da1 = step * (end.na1 - start.na1),
                 da2 = step * (end.na2 - start.na2);
    double x1 = state.x1, x2 = state.x2, y1 = state.y1, y2 = state.y2;
    const int64_t delivered = input.data == nullptr ? 0 : (input.length < count ? input.length : count);
    for (int64_t i = 0; i < count; ++i) {
        const double x = i < delivered ? input.data[i] : 0.0;
        const double y = ((b1 * x1 + b0 * x) + b2 * x2) - a1 * y1 - a2 * y2;
        out[i] = y;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        // Added after use, so sample 0 runs on exactly start. The sums accumulate rounding, so the
        // last sample may differ from end in its final bits.
        b0 += db0;
        b1 += db1;
        b2 += db2;
        a1 += da1;
        a2 += da2;
    }
    state = keptState(x1, x2, y1, y2);
}

} // namespace QuenmoorSynth
