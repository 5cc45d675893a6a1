/*
 * Verifies the halfband filter behind the 2x and 4x oversampling converters, first as a bare set
 * of taps and then through the converter classes. The six stored coefficients are expanded to the
 * full 23-tap filter and its frequency response is measured directly. The converters are then
 * driven with impulses, steps, noise and sines: an upsampler turns one base-rate sample into two
 * or four, and a downsampler turns that many back into one. Each converter keeps a history between
 * calls, so the order of calls decides the results.
 */
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/services/HalfbandOversamplers.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

using namespace QuenmoorSynth;

namespace {

// Puts coefficient k at taps 2k and 22 - 2k, which fills the even places symmetrically: c[5] lands
// on taps 10 and 12. The odd places stay zero except for the centre, tap 11, whose 0.5 is not
// among the stored coefficients.
std::array<double, 23> halfbandTaps() {
    const auto& c = halfbandCoefficients();
    std::array<double, 23> taps{};
    for (size_t k = 0; k < 6; ++k) {
        taps[2 * k] = c[k];
        taps[22 - 2 * k] = c[k];
    }
    taps[11] = 0.5;
    return taps;
}

// Sums taps[n] * e^(-i * omega * n). Omega is in radians per sample at the higher rate, so pi is
// half that rate and pi / 2 is the band edge.
std::complex<double> frequencyResponse(const std::array<double, 23>& taps, double omega) {
    std::complex<double> sum = 0.0;
    for (size_t n = 0; n < taps.size(); ++n)
        sum += taps[n] * std::polar(1.0, -omega * static_cast<double>(n));
    return sum;
}

double magnitudeResponse(const std::array<double, 23>& taps, double omega) {
    return std::abs(frequencyResponse(taps, omega));
}

// The signed response once the linear phase of the 11-sample delay is taken out.
double zeroPhaseResponse(const std::array<double, 23>& taps, double omega) {
    // The taps are symmetric about index 11, so the turned response is real apart from rounding,
    // and dropping the imaginary part loses nothing.
    return (frequencyResponse(taps, omega) * std::polar(1.0, 11 * omega)).real();
}

std::vector<double> noise(size_t count) {
    // The fixed seed gives the same samples on every run. It also makes a shorter sequence the
    // beginning of a longer one.
    std::mt19937_64 engine(20240611);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> values(count);
    for (double& value : values)
        value = uniform(engine);
    return values;
}

// Base-rate samples through an upsampler and straight back down, as an oversampling generator does around
// its nonlinear kernel.
template <class Up, class Down>
std::vector<double> roundTrip(Up& up, Down& down, const std::vector<double>& input);

// The general template is only declared, so a mismatched pair, such as a 2x upsampler with a 4x
// downsampler, fails to build.
template <>
std::vector<double> roundTrip(HalfbandUpsampler2x& up, HalfbandDownsampler2x& down,
                              const std::vector<double>& input) {
    std::vector<double> output;
    for (double x : input) {
        // The earlier sample comes first, and the downsampler expects the same order.
        const auto [a, b] = up.process(x);
        output.push_back(down.process(a, b));
    }
    return output;
}

template <>
std::vector<double> roundTrip(HalfbandUpsampler4x& up, HalfbandDownsampler4x& down,
                              const std::vector<double>& input) {
    std::vector<double> output;
    for (double x : input) {
        const auto [a, b, c, d] = up.process(x);
        output.push_back(down.process(a, b, c, d));
    }
    return output;
}

} // namespace

TEST(HalfbandFilter, CoefficientsAreTheNormalisedDesign) {
    const std::array<double, 6> expected = {-0.0023252385, 0.0054360754,  -0.0159361884,
                                            0.0387158787,  -0.0896534011, 0.3137628739};
    const auto& c = halfbandCoefficients();
    double sum = 0.0;
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR(c[k], expected[k], 1e-10) << k;
        sum += c[k];
    }
    // Each coefficient occurs twice in the filter, so they add up to 0.5, and the centre tap
    // brings the gain for a constant signal to 1.
    EXPECT_DOUBLE_EQ(sum, 0.25);
    // The table is handed out by reference and is the same object on each call.
    EXPECT_EQ(&halfbandCoefficients(), &c);
}

TEST(HalfbandFilter, UnitGainAtDCAndHalfAtTheBandEdge) {
    const auto taps = halfbandTaps();
    EXPECT_NEAR(magnitudeResponse(taps, 0.0), 1.0, 1e-15);
    EXPECT_NEAR(magnitudeResponse(taps, std::numbers::pi / 2), 0.5, 1e-15);
    // A halfband filter's response is symmetric about the band edge: A(w) + A(pi - w) = 1.
    for (double omega : {0.1, 0.5, 1.0, 1.3})
        EXPECT_NEAR(zeroPhaseResponse(taps, omega) + zeroPhaseResponse(taps, std::numbers::pi - omega), 1.0,
                    1e-12);
    // Well inside the stopband, less than 0.005 of the signal may remain, about -46 dB.
    EXPECT_LT(magnitudeResponse(taps, 0.9 * std::numbers::pi), 0.005);
}

TEST(HalfbandUpsampler2x, ImpulseGivesTheTwoPolyphaseBranches) {
    const auto& c = halfbandCoefficients();
    HalfbandUpsampler2x up;
    std::vector<std::array<double, 2>> expected;
    for (size_t k = 0; k < 6; ++k)
        expected.push_back({2 * c[k], k == 5 ? 1.0 : 0.0});
    // The mirrored half. The test comes before the decrement, so k runs from 5 to 0 without
    // wrapping round.
    for (size_t k = 6; k-- > 0;)
        expected.push_back({2 * c[k], 0.0});
    // Further calls with no input have to be exactly zero, which shows that the impulse has left
    // the history.
    for (int i = 0; i < 12; ++i)
        expected.push_back({0.0, 0.0});
    for (size_t call = 0; call < expected.size(); ++call) {
        const auto output = up.process(call == 0 ? 1.0 : 0.0);
        EXPECT_EQ(output, expected[call]) << call;
    }
}

TEST(HalfbandDownsampler2x, ImpulseAsLaterSampleGivesTheEvenTaps) {
    const auto& c = halfbandCoefficients();
    // An impulse in the later sample is an even number of high-rate steps old at each output, so
    // it meets the even taps in turn: six coefficients, the same six mirrored, then nothing.
    // Unlike in the upsampler, they are not doubled.
    std::vector<double> expected(c.begin(), c.end());
    expected.insert(expected.end(), c.rbegin(), c.rend());
    expected.resize(30, 0.0);
    HalfbandDownsampler2x down;
    for (size_t call = 0; call < expected.size(); ++call)
        EXPECT_EQ(down.process(0.0, call == 0 ? 1.0 : 0.0), expected[call]) << call;
}

TEST(HalfbandDownsampler2x, ImpulseAsEarlierSampleMeetsOnlyTheCentreTap) {
    HalfbandDownsampler2x down;
    // The earlier sample is one step older, so on call n it meets tap 2n + 1. Of the odd taps only
    // tap 11 is nonzero, which gives 0.5 on call 5.
    for (int call = 0; call < 30; ++call)
        EXPECT_EQ(down.process(call == 0 ? 1.0 : 0.0, 0.0), call == 5 ? 0.5 : 0.0) << call;
}

TEST(HalfbandConverters, ConstantsSettleToThemselvesFromTheTwelfthCall) {
    HalfbandUpsampler2x up;
    HalfbandDownsampler2x down;
    for (int call = 0; call < 40; ++call) {
        const auto [first, second] = up.process(1.0);
        const double low = down.process(1.0, 1.0);
        // The even taps span twelve calls, so from index 11 on the history holds nothing but ones.
        if (call >= 11) {
            EXPECT_DOUBLE_EQ(first, 1.0) << call;
            EXPECT_DOUBLE_EQ(second, 1.0) << call;
            EXPECT_DOUBLE_EQ(low, 1.0) << call;
        } else {
            EXPECT_NE(low, 1.0) << call;
        }
    }
    HalfbandUpsampler4x up4;
    HalfbandDownsampler4x down4;
    for (int call = 0; call < 40; ++call) {
        const auto high = up4.process(1.0);
        const double low = down4.process(1.0, 1.0, 1.0, 1.0);
        // The second stage can settle only after the first has, so the 4x converters are checked
        // from a later call.
        if (call >= 20) {
            for (double value : high)
                EXPECT_DOUBLE_EQ(value, 1.0) << call;
            EXPECT_DOUBLE_EQ(low, 1.0) << call;
        }
    }
}

TEST(HalfbandConverters, StepUpThenDownCrossesHalfWayOnTheEleventhCall) {
    HalfbandUpsampler2x up;
    HalfbandDownsampler2x down;
    const std::vector<double> output = roundTrip(up, down, std::vector<double>(40, 1.0));
    for (size_t call = 0; call < 5; ++call)
        EXPECT_EQ(output[call], 0.0) << call;
    // Up and down together respond with twice the even taps, delayed by five calls. On call 10 the
    // first six have been summed, 2 * 0.25 = 0.5. Call 11 adds 2 * 0.3138 and reaches about 1.13,
    // and from call 16 on all twelve are in.
    EXPECT_EQ(output[10], 0.5);
    EXPECT_GT(output[11], 1.0); // the filter's ringing overshoots once
    for (size_t call = 16; call < output.size(); ++call)
        EXPECT_DOUBLE_EQ(output[call], 1.0) << call;
}

TEST(HalfbandConverters, FourTimesIsTwoTwiceStagesInOrder) {
    const std::vector<double> input = noise(200);
    HalfbandUpsampler4x up4;
    HalfbandUpsampler2x first, second;
    std::vector<double> high;
    for (double x : input) {
        const auto [p, q] = first.process(x);
        // One second-stage object handles both halves, p before q, because its history has to see
        // the samples in time order.
        const auto [y0, y1] = second.process(p);
        const auto [y2, y3] = second.process(q);
        EXPECT_EQ(up4.process(x), (std::array<double, 4>{y0, y1, y2, y3}));
        high.insert(high.end(), {y0, y1, y2, y3});
    }
    HalfbandDownsampler4x down4;
    // Downsampling runs the stages the other way round: outer works at the highest rate, twice per
    // result, and inner once on its two outputs.
    HalfbandDownsampler2x outer, inner;
    for (size_t i = 0; i < high.size(); i += 4) {
        const double y1 = outer.process(high[i], high[i + 1]);
        const double y2 = outer.process(high[i + 2], high[i + 3]);
        EXPECT_EQ(down4.process(high[i], high[i + 1], high[i + 2], high[i + 3]), inner.process(y1, y2)) << i;
    }
}

TEST(HalfbandConverters, ResetReturnsEachConverterToANewOne) {
    const std::vector<double> history = noise(37);
    const std::vector<double> after = noise(50);

    // The fresh twins see no input until after the reset, so any sample left over in a used
    // converter would show as a difference.
    HalfbandUpsampler2x up2, freshUp2;
    HalfbandDownsampler2x down2, freshDown2;
    HalfbandUpsampler4x up4, freshUp4;
    HalfbandDownsampler4x down4, freshDown4;
    for (double x : history) {
        up2.process(x);
        down2.process(x, -x);
        up4.process(x);
        down4.process(x, -x, x, 0.5);
    }
    up2.reset();
    down2.reset();
    up4.reset();
    down4.reset();
    for (double x : after) {
        EXPECT_EQ(up2.process(x), freshUp2.process(x));
        EXPECT_EQ(down2.process(x, -x), freshDown2.process(x, -x));
        EXPECT_EQ(up4.process(x), freshUp4.process(x));
        EXPECT_EQ(down4.process(x, 0.25, -x, x), freshDown4.process(x, 0.25, -x, x));
    }
}

TEST(HalfbandConverters, CopiesCarryTheirState) {
    HalfbandDownsampler2x original;
    for (double x : noise(9))
        original.process(x, x * 0.5);
    // Copied after nine samples, in mid-stream. Both are then fed in turn, so a history shared
    // between them would take each sample twice and the results would part.
    HalfbandDownsampler2x copy = original;
    for (double x : noise(20))
        EXPECT_EQ(copy.process(x, 1.0), original.process(x, 1.0));
}

TEST(HalfbandConverters, LowSinePassesUpAndDownWithTheDesignLatency) {
    struct Case {
        int factor;
        double cyclesPerSample;
        double latency; // base-rate samples
        double tolerance;
    };
    // The 2x round trip answers with twelve symmetric values on calls 5 to 16, whose middle is
    // 10.5. The 4x converters add an inner round trip at twice the rate, another 10.5 / 2 = 5.25
    // base-rate samples, which makes 15.75.
    const std::vector<Case> cases = {
        {2, 0.01, 10.5, 1e-3},
        {2, 0.05, 10.5, 1e-2},
        {4, 0.01, 15.75, 1e-3},
        {4, 0.05, 15.75, 1e-2},
    };
    for (const Case& c : cases) {
        const double omega = 2 * std::numbers::pi * c.cyclesPerSample;
        std::vector<double> input(600);
        for (size_t n = 0; n < input.size(); ++n)
            input[n] = std::sin(omega * static_cast<double>(n));
        std::vector<double> output;
        if (c.factor == 2) {
            HalfbandUpsampler2x up;
            HalfbandDownsampler2x down;
            output = roundTrip(up, down, input);
        } else {
            HalfbandUpsampler4x up;
            HalfbandDownsampler4x down;
            output = roundTrip(up, down, input);
        }
        double peak = 0.0;
        // The first outputs still contain the start-up of the filters and are left out.
        for (size_t n = 100; n < output.size(); ++n) {
            const double expected = std::sin(omega * (static_cast<double>(n) - c.latency));
            EXPECT_NEAR(output[n], expected, c.tolerance)
                << c.factor << "x " << c.cyclesPerSample << " at " << n;
            peak = std::max(peak, std::fabs(output[n]));
        }
        EXPECT_NEAR(peak, 1.0, c.tolerance) << c.factor << "x " << c.cyclesPerSample;
    }
}

TEST(HalfbandConverters, ProcessingNeverAllocates) {
    HalfbandUpsampler2x up2;
    HalfbandDownsampler2x down2;
    HalfbandUpsampler4x up4;
    HalfbandDownsampler4x down4;
    const std::vector<double> input = noise(512);
    // Adding up the outputs keeps the processing calls in use, and the finite check at the end
    // reads the sum.
    double sum = 0.0;
    // Begins after the input vector has been allocated; the resets below are counted as well.
    QuenmoorTest::AllocationTrapScope trap;
    {
        AudioThreadScope audioThread;
        for (double x : input) {
            const auto [a, b] = up2.process(x);
            sum += down2.process(a, b);
            const auto [c, d, e, f] = up4.process(x);
            sum += down4.process(c, d, e, f);
        }
        up2.reset();
        down2.reset();
        up4.reset();
        down4.reset();
    }
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
    EXPECT_TRUE(std::isfinite(sum));
}
