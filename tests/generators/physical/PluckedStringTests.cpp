// The plucked strings: the loop read, filter and write worked by hand on small rings, the pluck and gate
// rules, the clamps of the delay, what construction refuses, recovery from unusable values, the pitch that
// aubiopitch hears, and the audio thread's allocations.

#include "QuenmoorSynth/generators/granular/GranularErrors.hpp"
#include "QuenmoorSynth/generators/physical/PhysicalModelErrors.hpp"
#include "QuenmoorSynth/generators/physical/PluckedStrings.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "tests/generators/granular/GranularTestSupport.hpp"
#include "tests/generators/reverbs/DynamicsReverbTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/AubioPitch.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"
#include "tests/support/SignalLevels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorGranularTest;
using QuenmoorTest::GeneratorHarness;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::vector<double> render(const ValidGeneratorInput& string, std::vector<int64_t> segments) {
    return GeneratorHarness().renderChannel(string, segments);
}

/// What the strings' output high-pass (20 Hz, y = p·y[−1] + x − x[−1]) makes of a loop signal worked by
/// hand: the figures below are the loop's, and the output is them without their constant.
std::vector<double> withoutConstant(std::vector<double> loop, double sampleRate) {
    const double pole = std::exp(-2.0 * std::numbers::pi * 20.0 / sampleRate);
    double x1 = 0.0, y1 = 0.0;
    for (double& sample : loop) {
        y1 = pole * y1 + (sample - x1);
        x1 = sample;
        sample = y1;
    }
    return loop;
}

/// Both strings refuse a loop of this feedback and coef as `kind`, their message naming them and saying
/// `says`.
void expectBothRefuse(double feedback, double coef, PhysicalModelError::Kind kind, const std::string& says) {
    const auto expectRefused = [&](const std::string& name, auto build) {
        try {
            build();
            ADD_FAILURE() << name << " took feedback " << feedback << " and coef " << coef;
        } catch (const PhysicalModelError& error) {
            EXPECT_EQ(error.kind(), kind) << name << " " << feedback << " " << coef;
            EXPECT_NE(std::string(error.what()).find(name + " " + says), std::string::npos) << error.what();
        }
    };
    expectRefused("KarplusStrong", [&] {
        make<KarplusStrong::Audio>(0.0, 1.0, 440.0, feedback, coef, 48000.0, 0.05, 1.0, 0.0);
    });
    expectRefused("GatedKarplusStrong", [&] {
        make<GatedKarplusStrong::Audio>(0.0, 1.0, 440.0, feedback, coef, 48000.0, 0.05, 1.0, 0.0);
    });
}

void expectNear(const std::vector<double>& out, const std::vector<double>& expected, const std::string& name,
                double tolerance = 1e-12) {
    ASSERT_EQ(out.size(), expected.size()) << name;
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_NEAR(out[i], expected[i], tolerance) << name << " sample " << i;
}

} // namespace

// A ring of 5 at 10 Hz, freq 5: a whole delay of 2 samples. The pluck writes the exciter 1 … 5 over the
// whole ring; the loop signal is the exciter heard 2 samples later, halved, and the output that signal
// through the high-pass (at a rate of 10 Hz its 20 Hz corner leaves little more than the differences).
TEST(KarplusStrong, WholeDelayWorkedByHand) {
    const auto string = make<KarplusStrong::Audio>(sequence({1, 2, 3, 4, 5, 6, 7, 8, 9}), 1.0, 5.0, 0.5, 0.0,
                                                   10.0, 0.5, 1.0, 0.0);
    EXPECT_EQ(string->_delayLine.size(), 5u);
    const std::vector<double> loop = {0, 0, 0.5, 1, 1.5, 2, 2.5, 1, 1.25};
    expectNear(render(string, {4, 5}), withoutConstant(loop, 10.0), "whole delay");
}

// freq 2.5: d = 4, a quarter period, where the filter's phase is atan(coef) and its phase delay atan(coef) /
// (π/2) samples; coef √2 − 1 = tan(π/8) makes it a quarter sample, which the ring gives back: it is read
// 3.75 samples back, three quarters of tap 4 and a quarter of tap 3. The pluck writes 1, 0, 0, 0, 0.
TEST(KarplusStrong, FractionalDelayAndLoopFilterWorkedByHand) {
    const double c = std::sqrt(2.0) - 1.0;
    const auto string = make<KarplusStrong::Audio>(sequence({1, 0, 0, 0, 0, 0, 0, 0, 0}), 1.0, 2.5, 1.0, c,
                                                   10.0, 0.5, 2.0, 1.0);
    std::vector<double> loop(9, 0.0);
    loop[3] = (1.0 - c) * 0.25;
    loop[4] = c * loop[3] + (1.0 - c) * 0.75;
    loop[5] = c * loop[4];
    loop[6] = c * loop[5];
    loop[7] = c * loop[6];
    loop[8] = c * loop[7] + (1.0 - c) * 0.25 * loop[5]; // the loop's first own sample, written at 5
    const auto out = render(string, {3, 6});
    const auto blocked = withoutConstant(loop, 10.0);
    ASSERT_EQ(out.size(), loop.size());
    for (size_t i = 0; i < loop.size(); ++i)
        EXPECT_NEAR(out[i], 2.0 * blocked[i] + 1.0, 1e-12) << i;
}

// With d = 1, coef 0 and feedback 1 the loop signal is the value written one sample before, and after a
// refill the ring holds its last exciter value: the loop signal shows which samples wrote the exciter (0, 1,
// 2, … by sample index) on a ring of 4.
TEST(KarplusStrong, PlucksOnRisesAndRefillsTheWholeRing) {
    struct Case {
        std::string name;
        std::vector<double> trigger;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"positive from the first sample plucks once",
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         {0, 0, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3}},
        {"falling to 0 rearms it",
         {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
         {0, 0, 1, 2, 3, 3, 3, 3, 3, 8, 9, 10, 11, 11}},
        {"a rise during a refill restarts the count",
         {1, 0, 1, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 1, 2, 3, 4, 5, 5, 5, 5}},
        {"a negative value counts as not raised",
         {-1, -1, 0.5, 0.5, 0, 0, 0, 0, 0},
         {0, 0, 0, 2, 3, 4, 5, 5, 5}},
    };
    for (const Case& c : cases) {
        auto trigger = c.trigger;
        trigger.resize(64, 0.0);
        const auto string = make<KarplusStrong::Audio>(sequence(counting(64)), sequence(trigger), 48000.0,
                                                       1.0, 0.0, 48000.0, 4.0 / 48000.0, 1.0, 0.0);
        ASSERT_EQ(string->_delayLine.size(), 4u);
        auto out = render(string, {3, 61});
        out.resize(c.expected.size());
        expectNear(out, withoutConstant(c.expected, 48000.0), c.name);
    }
}

// An open gate keeps writing the exciter: the loop signal is the exciter d samples late, times feedback. The
// delay is clamped to [1, N − 1]: freq 0 and NaN give the longest, a negative or infinite freq the shortest.
TEST(GatedKarplusStrong, OpenGateDelaysTheExciterByTheClampedDelay) {
    struct Case {
        double freq;
        int64_t delay;
    };
    const std::vector<Case> cases = {{16000.0, 3}, {0.0, 7}, {notANumber, 7}, {-5.0, 1}, {inf, 1}, {1.0, 7}};
    for (const Case& c : cases) {
        const auto string = make<GatedKarplusStrong::Audio>(sequence(counting(100)), 1.0, c.freq, 0.5, 0.0,
                                                            48000.0, 8.0 / 48000.0, 1.0, 0.0);
        std::vector<double> loop(100);
        for (int64_t i = 0; i < 100; ++i)
            loop[static_cast<size_t>(i)] = i < c.delay ? 0.0 : 0.5 * static_cast<double>(i - c.delay);
        expectNear(render(string, {50, 50}), withoutConstant(loop, 48000.0),
                   "freq " + std::to_string(c.freq));
    }
}

// When the gate closes the loop rings on from what the ring holds; while it is closed nothing is written
// but the loop.
TEST(GatedKarplusStrong, ClosedGateLetsTheLoopRing) {
    std::vector<double> gate(64, 0.0);
    gate[0] = gate[1] = gate[2] = 1.0;
    const auto string = make<GatedKarplusStrong::Audio>(sequence({5, 6, 7, 8, 9, 10, 11, 12}), sequence(gate),
                                                        24000.0, 1.0, 0.0, 48000.0, 3.0 / 48000.0, 1.0, 0.0);
    // d = 2 on a ring of 3: the exciter is heard 2 samples late, then the loop, 2 samples long, circulates
    // the last two values written (6, then 7).
    const std::vector<double> loop = {0, 0, 5, 6, 7, 6, 7, 6, 7, 6};
    expectNear(render(string, {10}), withoutConstant(loop, 48000.0), "closed gate");
}

TEST(KarplusStrong, CoefficientEdges) {
    // coef 1 holds the previous filter output, 0 from the start: silence whatever the ring holds.
    const auto held = make<KarplusStrong::Audio>(sequence(whiteNoise(256, 1.0)), 1.0, 440.0, 1.0, 1.0,
                                                 48000.0, 0.01, 1.0, 0.0);
    for (double value : render(held, {512, 512}))
        ASSERT_EQ(value, 0.0);
    // a negative coef mixes −|coef| of the previous output: y = −0.5·y1 + 0.5·s
    const auto negative = make<GatedKarplusStrong::Audio>(sequence({1, 0, 0, 0, 0, 0, 0, 0}), 1.0, 48000.0,
                                                          1.0, -0.5, 48000.0, 4.0 / 48000.0, 1.0, 0.0);
    const std::vector<double> loop = {0, 0.5, -0.25, 0.125, -0.0625, 0.03125, -0.015625, 0.0078125};
    expectNear(render(negative, {8}), withoutConstant(loop, 48000.0), "negative coef");
}

// The loop filter is stable from coef −1 to 1 only: a constant coef outside (or not a number) is refused by
// name, where coef 1.5 let the string overflow (94 199 of 96 000 samples non-finite in 2 s); a generator's
// coef is held inside the range, so 1.5 from a generator plays as 1 and −3 as −1.
TEST(KarplusStrong, CoefOutsideTheStableRangeIsRefusedOrHeldInside) {
    for (const double coef : {1.5, -1.5, 1.0000001, notANumber, inf})
        expectBothRefuse(0.99, coef, PhysicalModelError::Kind::loopCoefficient, "takes a coef from -1 to 1");
    for (const double coef : {-1.0, 0.0, 0.7, 1.0})
        EXPECT_NO_THROW(make<KarplusStrong::Audio>(0.0, 1.0, 440.0, 0.99, coef, 48000.0, 0.05, 1.0, 0.0));
    struct Held {
        double given, heldAt;
    };
    for (const Held h : {Held{1.5, 1.0}, Held{-3.0, -1.0}, Held{inf, 1.0}}) {
        const auto string = [&](double coef) {
            return make<KarplusStrong::Audio>(sequence(whiteNoise(480, 1.0)), 1.0, 440.0, 0.99,
                                              sequence({coef}), 48000.0, 0.01, 1.0, 0.0);
        };
        const auto out = render(string(h.given), blocksOf(96000));
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_TRUE(std::isfinite(out[i])) << h.given << " sample " << i;
        EXPECT_EQ(out, render(string(h.heldAt), blocksOf(96000))) << h.given;
    }
}

// A feedback given as a number beyond ±1 would make the loop gain on every trip: it is refused, by name.
TEST(KarplusStrong, FeedbackOutsideTheStableRangeIsRefused) {
    for (const double feedback : {1.01, -1.5, notANumber, inf})
        expectBothRefuse(feedback, 0.5, PhysicalModelError::Kind::loopFeedback,
                         "takes a feedback from -1 to 1");
    for (const double feedback : {-1.0, 0.0, 0.99, 1.0})
        EXPECT_NO_THROW(make<KarplusStrong::Audio>(0.0, 1.0, 440.0, feedback, 0.5, 48000.0, 0.05, 1.0, 0.0));
}

// A feedback from a generator that passes ±1 (an LFO or an envelope that overshoots) is held inside: the
// loop signal never exceeds the largest exciter sample, so the output stays within twice that (the 20 Hz
// high-pass at most doubles it), and a string plucked after the moment plays as one that never had it. An
// LFO between 0.89 and 1.09 peaked at 670, and a moment at 1.5 sent the output to infinity for good.
TEST(GatedKarplusStrong, FeedbackPastOneForAMomentKeepsTheStringBoundedAndPlaying) {
    constexpr double sr = 48000.0;
    constexpr size_t seconds = 20;
    constexpr size_t frames = seconds * 48000;
    // A 10 ms gate at the start of every second, a noise exciter of peak 0.5.
    std::vector<double> gate(frames, 0.0);
    for (size_t i = 0; i < frames; ++i)
        gate[i] = i % 48000 < 480 ? 1.0 : 0.0;
    const std::vector<double> exciter = whiteNoise(frames, 0.5, 3);
    struct Gesture {
        std::string name;
        std::function<double(double t)> feedback;
        bool momentary; // over by the last pluck, which then plays as the steady string's
    };
    const std::vector<Gesture> gestures = {
        {"an LFO from 0.89 to 1.09",
         [](double t) { return 0.99 + 0.1 * std::sin(2.0 * std::numbers::pi * 0.7 * t); }, false},
        {"1.5 for 0.1 s at 10 s", [](double t) { return t >= 10.0 && t < 10.1 ? 1.5 : 0.99; }, true},
        {"-3 for 0.1 s at 10 s", [](double t) { return t >= 10.0 && t < 10.1 ? -3.0 : 0.99; }, true},
    };
    const auto string = [&](const std::vector<double>& feedback) {
        return render(make<GatedKarplusStrong::Audio>(sequence(exciter), sequence(gate), 220.0,
                                                      sequence(feedback), 0.5, sr, 0.05, 1.0, 0.0),
                      blocksOf(static_cast<int64_t>(frames)));
    };
    const auto steady = string(std::vector<double>(frames, 0.99));
    const auto lastPluck = [](const std::vector<double>& out) {
        return std::vector<double>(out.end() - 48000, out.end());
    };
    for (const Gesture& gesture : gestures) {
        std::vector<double> feedback(frames);
        for (size_t i = 0; i < frames; ++i)
            feedback[i] = gesture.feedback(static_cast<double>(i) / sr);
        const auto out = string(feedback);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_TRUE(std::isfinite(out[i])) << gesture.name << " sample " << i;
        EXPECT_LE(QuenmoorTest::peakOf(out), 2.0 * 0.5) << gesture.name;
        const double played = QuenmoorTest::rmsAboutMean(lastPluck(out), 0);
        const double usual = QuenmoorTest::rmsAboutMean(lastPluck(steady), 0);
        if (gesture.momentary)
            EXPECT_NEAR(played / usual, 1.0, 0.25) << gesture.name;
        else
            EXPECT_GT(played, 0.25 * usual) << gesture.name;
    }
}

// The exciter's mean stays in the ring: a noise with an offset left the strings' output on a constant (the
// largest half-second mean of a pink-noise sweep was 0.11 to 0.28, above the tone's RMS of 0.06 to 0.08),
// and a briefly gated string was mostly constant once its tone had died. The output high-pass takes it off:
// over a sweep of plucks and after a short gate, no half-second has a mean above 0.005 while the strings
// still sound.
TEST(PluckedStrings, TheExcitersConstantIsTakenOff) {
    const auto offsetNoise = [](size_t count, uint32_t seed) {
        std::vector<double> noise = whiteNoise(count, 0.2, seed);
        for (double& sample : noise)
            sample += 0.3;
        return noise;
    };
    const auto largestHalfSecondMean = [](const std::vector<double>& out) {
        double largest = 0.0;
        for (size_t from = 0; from + 24000 <= out.size(); from += 4800) {
            double sum = 0.0;
            for (size_t i = from; i < from + 24000; ++i)
                sum += out[i];
            largest = std::max(largest, std::abs(sum / 24000.0));
        }
        return largest;
    };
    // A pluck every half second, E2 to E6 by fourths, at coef 0.5.
    std::vector<double> trigger(48000 * 5, 0.0), freq(48000 * 5, 0.0);
    for (size_t i = 0; i < trigger.size(); ++i) {
        const size_t note = i / 24000;
        trigger[i] = i % 24000 < 100 ? 1.0 : 0.0;
        freq[i] = 82.41 * std::pow(2.0, 5.0 * static_cast<double>(note) / 12.0);
    }
    const auto plucked =
        render(make<KarplusStrong::Audio>(sequence(offsetNoise(trigger.size(), 7)), sequence(trigger),
                                          sequence(freq), 0.995, 0.5, 48000.0, 0.05, 1.0, 0.0),
               blocksOf(static_cast<int64_t>(trigger.size())));
    EXPECT_LT(largestHalfSecondMean(plucked), 0.005);
    EXPECT_GT(QuenmoorTest::rmsAboutMean(plucked, 0), 0.02);
    // Gated for 10 ms, then left to ring for two seconds.
    std::vector<double> gate(96000, 0.0);
    std::fill(gate.begin(), gate.begin() + 480, 1.0);
    const auto gated = render(make<GatedKarplusStrong::Audio>(sequence(offsetNoise(480, 9)), sequence(gate),
                                                              220.0, 0.99, 0.5, 48000.0, 0.05, 1.0, 0.0),
                              blocksOf(96000));
    EXPECT_LT(largestHalfSecondMean(gated), 0.005);
    EXPECT_GT(QuenmoorTest::rmsAboutMean(std::vector<double>(gated.begin(), gated.begin() + 4800), 0), 0.01);
    EXPECT_LT(std::abs(gated.back()), 1e-3);
}

// feedback 0 keeps the output silent although the pluck fills the ring; a feedback that turns usable again
// brings nothing back.
TEST(KarplusStrong, FeedbackZeroIsSilent) {
    const auto string = make<KarplusStrong::Audio>(sequence(whiteNoise(4096, 1.0)), 1.0, 220.0, 0.0, 0.5,
                                                   48000.0, 0.05, 1.0, 0.0);
    const auto out = render(string, blocksOf(48000));
    for (double value : out)
        ASSERT_EQ(value, 0.0);
}

// A NaN or infinite feedback for one block must not poison the ring, the filter or the output high-pass:
// the ring keeps 0 for that block's samples, the high-pass takes them as 0, and once the feedback is usable
// again the string rings on from what the ring held. No sample is ever non-finite.
TEST(KarplusStrong, UnusableFeedbackDoesNotPoisonTheString) {
    std::vector<double> feedback(600, 0.99);
    feedback.resize(664, notANumber);
    feedback.resize(8192, 0.99);
    for (const double bad : {notANumber, inf}) {
        std::replace_if(
            feedback.begin(), feedback.end(), [](double f) { return f != 0.99; }, bad);
        const auto string = make<KarplusStrong::Audio>(sequence(whiteNoise(4096, 1.0)), 1.0, 440.0,
                                                       sequence(feedback), 0.5, 48000.0, 0.01, 1.0, 0.0);
        // the pluck fills the 480 samples of the ring; the unusable block comes after it
        const auto out = render(string, {512, 88, 64, 512, 512});
        double peak = 0.0;
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out[i])) << bad << " sample " << i;
            if (i >= 664) peak = std::max(peak, std::abs(out[i]));
        }
        EXPECT_GT(peak, 0.01) << bad;
    }
}

// Ring sizes from user input are bounded: refused with an exception before anything is allocated.
TEST(KarplusStrong, UnusableRingSizesAreRefused) {
    struct Case {
        double maxDelayTime, sampleRate;
    };
    const std::vector<Case> refused = {
        {0.0, 48000.0},   {1.0 / 48000.0, 48000.0}, {1.0, 1.0},     {-1.0, 48000.0}, {1e6, 48000.0},
        {61.0, 192000.0}, {notANumber, 48000.0},    {inf, 48000.0}, {0.05, inf},     {0.05, notANumber}};
    for (const Case& c : refused) {
        EXPECT_FALSE(stringLengthSamples(c.maxDelayTime, c.sampleRate))
            << c.maxDelayTime << " " << c.sampleRate;
        try {
            make<KarplusStrong::Audio>(0.0, 1.0, 440.0, 0.99, 0.5, c.sampleRate, c.maxDelayTime, 1.0, 0.0);
            ADD_FAILURE() << "took " << c.maxDelayTime << " s at " << c.sampleRate;
        } catch (const GranularError& error) {
            EXPECT_EQ(error.kind(), GranularError::Kind::delayLength);
        }
        EXPECT_THROW(make<GatedKarplusStrong::Audio>(0.0, 1.0, 440.0, 0.99, 0.5, c.sampleRate, c.maxDelayTime,
                                                     1.0, 0.0),
                     GranularError);
    }
    try {
        make<KarplusStrong::Audio>(0.0, 1.0, 440.0, 0.99, 0.5, 48000.0, 0.0, 1.0, 0.0);
        ADD_FAILURE() << "took an empty ring";
    } catch (const GranularError& error) {
        EXPECT_STREQ(error.what(),
                     "KarplusStrong cannot hold 0.0 s at 48000.0 samples per second: the memory must be 2 to "
                     "11520000 samples");
    }
    EXPECT_EQ(make<KarplusStrong::Audio>(0.0, 1.0, 440.0, 0.99, 0.5, 1.0, 1.5, 1.0, 0.0)->_delayLine.size(),
              2u);
    EXPECT_EQ(
        make<KarplusStrong::Audio>(0.0, 1.0, 440.0, 0.99, 0.5, 192000.0, 60.0, 1.0, 0.0)->_delayLine.size(),
        11'520'000u);
    EXPECT_EQ(stringLengthSamples(0.05, 48000.0), 2400);
}

// A negative rate and a negative time make a ring of usable length (2400 samples): the rate is refused on its
// own, as the other instruments refuse it, where the string was once built and played.
TEST(KarplusStrong, RatesAtOrBelowZeroAreRefused) {
    for (const double sampleRate : {-48000.0, -100.0}) {
        try {
            make<KarplusStrong::Audio>(0.0, 1.0, 440.0, 0.99, 0.5, sampleRate, -0.05, 1.0, 0.0);
            ADD_FAILURE() << "took " << sampleRate;
        } catch (const GranularError& error) {
            EXPECT_EQ(error.kind(), GranularError::Kind::parameter) << sampleRate;
            EXPECT_NE(std::string(error.what()).find("KarplusStrong takes a sampleRate above 0"),
                      std::string::npos)
                << error.what();
        }
        EXPECT_THROW(make<GatedKarplusStrong::Audio>(0.0, 1.0, 440.0, 0.99, 0.5, sampleRate, -0.05, 1.0, 0.0),
                     GranularError)
            << sampleRate;
    }
}

// The longest delay of a 0.05 s ring at 48 kHz is 2399 samples: 48000 / 2399 Hz and anything lower read the
// same taps.
TEST(GatedKarplusStrong, LowestPitchOfARing) {
    for (const double freq : {48000.0 / 2399.0, 10.0}) {
        const auto string = make<GatedKarplusStrong::Audio>(sequence(counting(4096)), 1.0, freq, 1.0, 0.0,
                                                            48000.0, 0.05, 1.0, 0.0);
        // The exciter 1, 2, 3, … comes back 2399 samples late.
        std::vector<double> loop(2600, 0.0);
        for (size_t i = 2400; i < loop.size(); ++i)
            loop[i] = static_cast<double>(i - 2399);
        expectNear(render(string, blocksOf(2600)), withoutConstant(loop, 48000.0),
                   "freq " + std::to_string(freq), 1e-9);
    }
}

// A generator trigger whose block is shorter than the computation counts as 0 past its end; an input
// without channels reads 0 throughout.
TEST(KarplusStrong, InputWithoutChannelsReadsAsZero) {
    const auto silentTrigger = make<SequenceSource>(std::vector<double>{1.0}, true);
    const auto string = make<KarplusStrong::Audio>(sequence(whiteNoise(512, 1.0)), silentTrigger, 440.0, 0.99,
                                                   0.5, 48000.0, 0.01, 1.0, 0.0);
    for (double value : render(string, {512, 512}))
        ASSERT_EQ(value, 0.0);
}

TEST(PluckedStringPeers, AubioHearsThePitch) {
    QuenmoorTest::TemporaryFolder folder;
    const auto string = make<KarplusStrong::Audio>(sequence(whiteNoise(96000, 0.5)), 1.0, 220.0, 0.995, 0.5,
                                                   48000.0, 0.05, 1.0, 0.0);
    const auto out = render(string, blocksOf(96000));
    EXPECT_NEAR(aubioMedianPitchOf(out, 48000.0, (folder / "string.wav").string()), 220.0, 1.5);
}

// Both strings sound the frequency asked, within 10 cents, on every semitone from E2 to E6 at 44.1, 48 and 96
// kHz, at any damping from none to coef 0.7: the ring gives back the loop filter's delay, which made the
// string flat in proportion to its pitch (at coef 0.5 A4 sounded 15 cents flat at 48 kHz and E6 49 at 44.1
// kHz; at 0.7 E6 a semitone). The strings take turns by semitone. Each is plucked once with noise filling a
// ring of 1.5 periods, so that it rings from its first few milliseconds: at coef 0.7 an E6 falls by 60 dB
// within 50 ms. aubiopitch listens over windows of three periods or more (its 2048 samples would hold little
// more than that E6).
TEST(PluckedStringPeers, BothStringsSoundTheirPitchFromE2ToE6AtAnyDamping) {
    QuenmoorTest::TemporaryFolder folder;
    const std::string path = (folder / "strings.wav").string();
    const auto windowFor = [](double period) {
        int window = 256;
        while (window < 3.0 * period)
            window *= 2;
        return window;
    };
    for (const double sampleRate : {44100.0, 48000.0, 96000.0})
        for (const double coef : {0.0, 0.5, 0.7}) {
            // One run of aubiopitch per window size: the notes that share one share a file.
            std::map<int, std::pair<QuenmoorTest::NoteSequence, std::vector<int>>> byWindow;
            for (int note = 40; note <= 88; ++note) {
                const double freq = 440.0 * std::pow(2.0, (note - 69) / 12.0);
                const double maxDelayTime = 1.5 / freq;
                const auto ringLength = static_cast<size_t>(std::ceil(maxDelayTime * sampleRate));
                const auto noise = sequence(whiteNoise(ringLength, 0.5, static_cast<uint32_t>(note)));
                std::shared_ptr<GeneratorBase> string;
                if (note % 2 != 0) {
                    const auto gate = make<SequenceSource>(
                        std::vector<std::vector<double>>{std::vector<double>(ringLength, 1.0)},
                        QuenmoorTest::SequenceEnd::zeros);
                    string = make<GatedKarplusStrong::Audio>(noise, gate, freq, 0.99, coef, sampleRate,
                                                             maxDelayTime, 1.0, 0.0);
                } else {
                    string = make<KarplusStrong::Audio>(noise, 1.0, freq, 0.99, coef, sampleRate,
                                                        maxDelayTime, 1.0, 0.0);
                }
                const auto out = render(string, blocksOf(static_cast<int64_t>(0.2 * sampleRate)));
                const int window = windowFor(sampleRate / freq);
                byWindow[window].first.add(out, window);
                byWindow[window].second.push_back(note);
            }
            for (const auto& [window, group] : byWindow) {
                const auto& [notes, numbers] = group;
                QuenmoorDynamicsTest::writeWav(notes.samples, sampleRate, path);
                const std::vector<double> heard =
                    QuenmoorTest::aubioMedianPitches(path, notes, sampleRate, window, window / 4);
                for (size_t k = 0; k < numbers.size(); ++k) {
                    const int note = numbers[k];
                    const double freq = 440.0 * std::pow(2.0, (note - 69) / 12.0);
                    const std::string name =
                        std::string(note % 2 != 0 ? "GatedKarplusStrong" : "KarplusStrong") + " at " +
                        std::to_string(static_cast<int>(sampleRate)) + " Hz, coef " + std::to_string(coef) +
                        ", note " + std::to_string(note);
                    ASSERT_GT(heard[k], 0.0) << name;
                    EXPECT_NEAR(1200.0 * std::log2(heard[k] / freq), 0.0, 10.0) << name;
                }
            }
        }
}

TEST(PluckedStrings, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    const auto noise = sequence(whiteNoise(4096, 1.0));
    std::vector<double> pulses(4096, 0.0);
    for (size_t i = 0; i < pulses.size(); i += 700)
        pulses[i] = 1.0;
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<KarplusStrong::Audio>(noise, sequence(pulses), sequence({220.0, 330.0, 0.0}), 0.99,
                                   sequence({0.5, -0.2}), 48000.0, 0.05, 0.5, 0.0),
        make<KarplusStrong::Audio>(noise, 1.0, 440.0, 0.995, 0.5, 48000.0, 0.05, 1.0, 0.0),
        make<GatedKarplusStrong::Audio>(noise, sequence(pulses), sequence({220.0, 110.5}),
                                        sequence({0.9, 1.0}), 0.3, 48000.0, 0.05, 1.0, noise),
    };
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
