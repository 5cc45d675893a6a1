// The impulse train, the phasor and the Gaussian pulse train: their worked sample tables, trigger edges,
// wrap rules and the control-rate ramps.

#include "QuenmoorSynth/generators/oscillators/Impulse.hpp"
#include "QuenmoorSynth/generators/oscillators/LFGauss.hpp"
#include "QuenmoorSynth/generators/oscillators/Phasor.hpp"

#include "OscillatorTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorOscillatorTest;
using QuenmoorTest::GeneratorHarness;

namespace {

using Make = std::function<ValidGeneratorInput()>;

struct SampleCase {
    std::string name;
    Make make;
    std::vector<double> expected;
    // Empty means one segment as long as expected. Where lengths are given they add up to its
    // size, such as 1 + 2 + 6 = 9.
    std::vector<int64_t> segments = {};
};

void expectSamples(const std::vector<SampleCase>& cases) {
    for (const SampleCase& c : cases) {
        GeneratorHarness harness;
        const std::vector<int64_t> segments =
            c.segments.empty() ? std::vector<int64_t>{static_cast<int64_t>(c.expected.size())} : c.segments;
        const auto samples = harness.renderChannel(c.make(), segments);
        EXPECT_TRUE(sameSamples(samples, c.expected)) << c.name;
    }
}

Make impulse(ValidGeneratorInput freq, double initPhase, double mul = 1.0, double add = 0.0) {
    return [=] { return ValidGeneratorInput(make<Impulse::Audio>(freq, initPhase, mul, add)); };
}

Make phasor(ValidGeneratorInput trig, ValidGeneratorInput rate, ValidGeneratorInput start,
            ValidGeneratorInput end, ValidGeneratorInput resetPos) {
    return
        [=] { return ValidGeneratorInput(make<Phasor::Audio>(trig, rate, start, end, resetPos, 1.0, 0.0)); };
}

/// The last sample of each segment of a control-rate render.
std::vector<double> segmentEnds(const std::vector<double>& samples, int64_t segment) {
    std::vector<double> ends;
    for (size_t i = static_cast<size_t>(segment) - 1; i < samples.size(); i += static_cast<size_t>(segment))
        ends.push_back(samples[i]);
    return ends;
}

} // namespace

TEST(ImpulseOscillator, WorkedSampleTables) {
    // The tables fit a counter that fires at 1 or more, drops by 1 and then adds the increment.
    // initPhase 0 has an impulse due at once. initPhase -1 has two due: after sample 0 a whole
    // cycle is left over, sample 1 reads 1.25 and fires, and the remaining 0.25 reaches 1 at
    // sample 4. While the frequency is not finite the counter stands still: in the resumed train
    // it is 0.25 after the first sample, still 0.25 at sample 4, and reaches 1 at sample 7.
    expectSamples({
        {"increment 0.25", impulse(12000.0, 0.0), {1, 0, 0, 0, 1, 0, 0, 0}},
        {"initPhase 0.5", impulse(12000.0, 0.5), {0, 0, 1, 0, 0, 0, 1}},
        {"initPhase -1 fires twice at the start", impulse(12000.0, -1.0), {1, 1, 0, 0, 1, 0, 0, 0, 1}},
        {"frequency 0 fires once", impulse(0.0, 0.0), {1, 0, 0, 0, 0, 0}},
        {"increment 1.5 fires on every sample", impulse(72000.0, 0.0), {1, 1, 1, 1, 1}},
        {"negative frequency", impulse(-12000.0, 0.0), {1, 0, 0, 0, 0, 0, 0, 0}},
        {"mul 0.5 add 0.5", impulse(12000.0, 0.0, 0.5, 0.5), {1, 0.5, 0.5, 0.5, 1, 0.5}},
        {"per-sample frequency", impulse(sequence({12000.0, 24000.0, 24000.0}), 0.0), {1, 0, 0, 1, 0, 1, 0}},
        {"frequency without channel", impulse(withoutChannels(), 0.0), {1, 0, 0, 0}},
        // A frequency that is not finite holds the train, silent, even with an impulse due: restarted at
        // every block it once fired a 93.75 Hz trigger.
        {"NaN frequency is silent",
         impulse(notANumber, 0.0),
         std::vector<double>(1536, 0.0),
         {512, 512, 512}},
        {"infinite frequency is silent", impulse(inf, 0.0), std::vector<double>(1536, 0.0), {512, 512, 512}},
        {"a train resumes where a NaN frequency held it",
         impulse(sequence({12000.0, notANumber, notANumber, -inf, 12000.0, 12000.0, 12000.0, 12000.0}), 0.0),
         {1, 0, 0, 0, 0, 0, 0, 1}},
        {"an impulse due waits for a finite frequency",
         impulse(sequence({notANumber, inf, 12000.0, 12000.0, 12000.0, 12000.0, 12000.0}), 0.0),
         {0, 0, 1, 0, 0, 0, 1}},
        {"carries across segments", impulse(12000.0, 0.0), {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 2, 6}},
    });
}

TEST(ImpulseOscillator, ControlRateStepsOncePerCompletedCycle) {
    GeneratorHarness harness;
    const auto samples =
        harness.renderChannel(make<Impulse::Control>(46.875, 0.0, 1.0, 0.0), {512, 512, 512, 512, 512});
    // 46.875 Hz is half a cycle per 512 frames. The impulse due at the start makes the first
    // segment end at 1, and the half cycle left over completes in the second; from then on every
    // other segment completes a cycle.
    EXPECT_EQ(segmentEnds(samples, 512), (std::vector<double>{1, 1, 0, 1, 0}));
    EXPECT_DOUBLE_EQ(samples[0], 1.0 / 512.0);
    // The third segment ramps from 1 down to 0, and its sample 255 has taken 256 of the 512 steps,
    // so it is 0.5.
    EXPECT_DOUBLE_EQ(samples[1024 + 255], 1.0 - 256.0 / 512.0);
}

// At control rate too a frequency that is not finite is silent, whatever impulse is due.
TEST(ImpulseOscillator, ControlRateIsSilentWhileTheFrequencyIsNotFinite) {
    for (const double bad : {notANumber, inf, -inf}) {
        GeneratorHarness harness;
        const auto samples =
            harness.renderChannel(make<Impulse::Control>(bad, 0.0, 1.0, 0.0), {512, 512, 512});
        for (size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(samples[i], 0.0) << bad << " sample " << i;
    }
}

TEST(Phasor, WorkedSampleTables) {
    // An edge needs a value of 0 or less followed by one above 0, so a NaN also hides the edge of
    // the 1 after it. The reset value is output as it is and only the next step is wrapped: 7 +
    // 0.25 gives 0.25. A step is wrapped with the start and end of the sample it leaves: 0 + 1
    // stays 1 under 0 to 5, then 1 + 1 = 2 wraps to 10 under 10 to 12. With start equal to end
    // nothing wraps.
    expectSamples({
        {"quarter steps", phasor(0.0, 0.25, 0.0, 1.0, 0.0), {0, 0.25, 0.5, 0.75, 0, 0.25}},
        {"0.3 steps wrap with fmod",
         phasor(0.0, 0.3, 0.0, 1.0, 0.0),
         {0, 0.3, 0.6, 0.3 + 0.3 + 0.3, std::fmod(0.3 + 0.3 + 0.3 + 0.3, 1.0)}},
        {"falling", phasor(0.0, -0.25, 0.0, 1.0, 0.0), {0, 0.75, 0.5, 0.25, 0}},
        {"trigger edges",
         phasor(sequence({0, 0, 1, 1, 0, 1}), 0.25, 0.0, 1.0, 0.5),
         {0, 0.25, 0.5, 0.75, 0, 0.5}},
        {"positive first trigger resets", phasor(sequence({1, 1, 1}), 0.25, 0.0, 1.0, 0.5), {0.5, 0.75, 0}},
        {"reset outside the range is not wrapped",
         phasor(sequence({1, 1, 1, 1}), 0.25, 0.0, 1.0, 7.0),
         {7, 0.25, 0.5, 0.75}},
        {"empty range grows", phasor(0.0, 0.5, 2.0, 2.0, 0.0), {2, 2.5, 3, 3.5, 4}},
        {"NaN trigger is no edge",
         phasor(sequence({notANumber, 1, 0, 1}), 0.25, 0.0, 1.0, 0.5),
         {0, 0.25, 0.5, 0.5}},
        {"trigger without channel", phasor(withoutChannels(), 0.25, 0.0, 1.0, 0.5), {0, 0.25, 0.5, 0.75}},
        {"per-sample start and end",
         phasor(0.0, 1.0, sequence({0, 10, 10, 10}), sequence({5, 12, 12, 12}), 0.0),
         {0, 1, 10, 11}},
    });
}

TEST(Phasor, ControlRateRampsToTheEndOfEachSegment) {
    GeneratorHarness harness;
    const auto samples =
        harness.renderChannel(make<Phasor::Control>(0.0, 0.001, 0.0, 1.0, 0.0, 1.0, 0.0), {64, 64});
    ASSERT_EQ(samples.size(), 128u);
    for (size_t i = 0; i < 128; ++i)
        EXPECT_NEAR(samples[i], 0.001 * static_cast<double>(i + 1), 1e-12) << i;
}

TEST(Phasor, ControlRateResetsOnceForAnEdgeAnywhereInTheSegment) {
    GeneratorHarness harness;
    std::vector<double> trigger(64, 0.0);
    trigger[40] = 1.0;
    // The sequence starts over at its end, so without these 64 zeros the second segment would hold
    // another edge at frame 40.
    std::vector<double> twoSegments = trigger;
    twoSegments.insert(twoSegments.end(), 64, 0.0);
    const auto samples = harness.renderChannel(
        make<Phasor::Control>(sequence(twoSegments), 0.001, 0.0, 1.0, 0.25, 1.0, 0.0), {64, 64});
    // The reset counts for the whole segment: it ends at 0.25 plus 64 steps, not at 0.25 plus the
    // steps after frame 40.
    EXPECT_NEAR(samples[63], 0.25 + 0.064, 1e-12);
    EXPECT_NEAR(samples[127], 0.25 + 0.128, 1e-12);
}

TEST(LFGauss, BellOverOnePeriod) {
    GeneratorHarness harness;
    const auto samples =
        harness.renderChannel(make<LFGauss::Audio>(1.0, 0.25, 0.0, 1.0, 0.0), std::vector<int64_t>(94, 512));
    ASSERT_GE(samples.size(), 48001u);
    // The values fit exp(-0.5 * ((2 * phase - 1) / width)^2): phase 0 with width 0.25 gives
    // exp(-0.5 * 16) = exp(-8), and with width 1 it gives exp(-0.5).
    EXPECT_TRUE(sameDouble(samples[0], std::exp(-8.0)));
    EXPECT_NEAR(samples[24000], 1.0, 1e-9);
    // One period on, the accumulated phase may lie just below 1 or close to 0; the bell has the
    // same height at both ends, so the wrap does not matter here.
    EXPECT_NEAR(samples[48000], std::exp(-8.0), 1e-6);
    for (size_t i = 1; i <= 24000; ++i)
        ASSERT_GE(samples[i], samples[i - 1]) << i;
}

TEST(LFGauss, StartPhasesWidthsAndPeriods) {
    const auto first = [](double period, double width, double phase) {
        GeneratorHarness harness;
        return harness.renderChannel(make<LFGauss::Audio>(period, width, phase, 1.0, 0.0), {2});
    };
    EXPECT_TRUE(sameDouble(first(1.0, 0.1, 0.5)[0], 1.0));
    EXPECT_TRUE(sameDouble(first(1.0, 1.0, 0.0)[0], std::exp(-0.5)));
    EXPECT_TRUE(sameDouble(first(1.0, 0.5, -0.25)[0], first(1.0, 0.5, 0.75)[0]));
    EXPECT_TRUE(sameDouble(first(1.0, 0.5, 3.0)[0], first(1.0, 0.5, 0.0)[0]));
    // Away from the centre a width of 0 reads 0 and not NaN; at the centre the value is 1 even for
    // a negative width.
    EXPECT_TRUE(sameDouble(first(1.0, 0.0, 0.4)[0], 0.0));
    EXPECT_TRUE(sameDouble(first(1.0, -3.0, 0.5)[0], 1.0));
    // A period of 0 takes 1e-6 s: the phase moves by 1 / (1e-6 * 48000) cycles, wrapped, every frame.
    const double jumped = LFGauss::Base::wrappedPhase(0.25 + 1.0 / (1e-6 * 48000.0));
    EXPECT_TRUE(sameDouble(first(0.0, 1.0, 0.25)[1], LFGauss::Base::waveform(jumped, 1.0)));
    EXPECT_TRUE(sameDouble(first(-5.0, 1.0, 0.25)[1], LFGauss::Base::waveform(jumped, 1.0)));
}

TEST(LFGauss, GeneratorInputsPastTheirEnd) {
    GeneratorHarness harness;
    // A period block without a channel holds the phase; a width without one reads as the narrowest bell.
    const auto held =
        harness.renderChannel(make<LFGauss::Audio>(withoutChannels(), 1.0, 0.25, 1.0, 0.0), {3});
    EXPECT_EQ(held, std::vector<double>(3, LFGauss::Base::waveform(0.25, 1.0)));
    GeneratorHarness other;
    const auto narrow = other.renderChannel(make<LFGauss::Audio>(1.0, withoutChannels(), 0.5, 1.0, 0.0), {2});
    // Phase 0.5 is the centre and reads 1; one frame later the phase is only 1/48000 further on
    // and the bell is already 0.
    EXPECT_TRUE(sameDouble(narrow[0], 1.0));
    EXPECT_TRUE(sameDouble(narrow[1], 0.0));
}

TEST(LFGauss, ControlRateRampsToTheBellAtTheSegmentEnd) {
    GeneratorHarness harness;
    const auto samples = harness.renderChannel(make<LFGauss::Control>(1.0, 0.25, 0.0, 1.0, 0.0), {64, 64});
    const double y1 = LFGauss::Base::waveform(64.0 / 48000.0, 0.25);
    const double y2 = LFGauss::Base::waveform(64.0 / 48000.0 + 64.0 / 48000.0, 0.25);
    EXPECT_NEAR(samples[63], y1, 1e-15);
    // The first segment ramps from 0, so sample 0 is one 64th of the bell's value at the segment
    // end.
    EXPECT_NEAR(samples[0], y1 / 64.0, 1e-18);
    EXPECT_NEAR(samples[127], y2, 1e-15);
}
