// The naive and band-limited phase oscillators: the worked sample tables, the phase rules, the control-rate
// ramp and the recovery from a frequency that is not finite.

#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"

#include "OscillatorTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorOscillatorTest;
using QuenmoorTest::GeneratorHarness;

namespace {

using Make = std::function<ValidGeneratorInput()>;

// Each case holds a factory, so its generator is built only when the case runs. The length of
// expected decides how many frames are rendered.
struct SampleCase {
    std::string name;
    Make make;
    std::vector<double> expected;
};

void expectSamples(const std::vector<SampleCase>& cases) {
    for (const SampleCase& c : cases) {
        GeneratorHarness harness;
        const auto samples = harness.renderChannel(c.make(), {static_cast<int64_t>(c.expected.size())});
        EXPECT_TRUE(sameSamples(samples, c.expected)) << c.name;
    }
}

// Captures by value because the returned factory runs after the arguments are gone.
template <class G>
Make audio(ValidGeneratorInput freq, double phase) {
    return [=] { return ValidGeneratorInput(make<G>(freq, phase, 1.0, 0.0)); };
}

template <class G>
Make pulse(ValidGeneratorInput freq, ValidGeneratorInput duty, double phase) {
    return [=] { return ValidGeneratorInput(make<G>(freq, duty, phase, 1.0, 0.0)); };
}

} // namespace

TEST(LowFrequencyOscillators, WorkedSampleTables) {
    // At 48 kHz, 12000 Hz moves the phase by 0.25 per sample and the sawtooth is 2 * phase - 1, so
    // phases 0, 0.25, 0.5, 0.75 give -1, -0.5, 0, 0.5. A sample is taken before its increment is
    // added: with 12000 and 24000 Hz alternating, the phases run 0, 0.25, 0.75, 0, 0.5. A pulse is
    // high while the phase is below the duty, so a duty of 0 is low even at phase 0.
    expectSamples({
        {"sawtooth", audio<LFSawtooth::Audio>(12000.0, 0.0), {-1, -0.5, 0, 0.5, -1, -0.5}},
        {"square", audio<LFSquare::Audio>(12000.0, 0.0), {1, 1, -1, -1, 1, 1}},
        {"triangle", audio<LFTriangle::Audio>(12000.0, 0.0), {-1, 0, 1, 0, -1, 0}},
        {"pulse 0.25", pulse<LFDutyCycle::Audio>(12000.0, 0.25, 0.0), {1, -1, -1, -1, 1, -1}},
        {"falling sawtooth", audio<LFSawtooth::Audio>(-12000.0, 0.0), {-1, 0.5, 0, -0.5, -1}},
        {"frequency = rate holds the phase", audio<LFSawtooth::Audio>(48000.0, 0.25), {-0.5, -0.5, -0.5}},
        {"frequency 1.5 rate", audio<LFSawtooth::Audio>(72000.0, 0.0), {-1, 0, -1, 0, -1}},
        {"frequency 0", audio<LFTriangle::Audio>(0.0, 0.25), {0, 0, 0, 0}},
        {"phase 1.25 starts like 0.25", audio<LFSawtooth::Audio>(12000.0, 1.25), {-0.5, 0, 0.5, -1}},
        {"phase -0.25 starts like 0.75", audio<LFSawtooth::Audio>(12000.0, -0.25), {0.5, -1, -0.5}},
        {"phase 3 starts like 0", audio<LFSawtooth::Audio>(12000.0, 3.0), {-1, -0.5}},
        {"phase -1e-20 is stored as 1", audio<LFSawtooth::Audio>(12000.0, -1e-20), {1, -0.5, 0}},
        {"duty -0.3 is always low", pulse<LFDutyCycle::Audio>(12000.0, -0.3, 0.0), {-1, -1, -1, -1, -1}},
        {"duty 1.7 is always high", pulse<LFDutyCycle::Audio>(12000.0, 1.7, 0.0), {1, 1, 1, 1, 1}},
        {"duty 0.5 is the square", pulse<LFDutyCycle::Audio>(12000.0, 0.5, 0.0), {1, 1, -1, -1, 1, 1}},
        {"per-sample duty, clamped",
         pulse<LFDutyCycle::Audio>(12000.0, sequence({0.0, 0.3, 2.0, 0.9}), 0.0),
         {-1, 1, 1, 1}},
        {"per-sample frequency",
         audio<LFSawtooth::Audio>(sequence({12000.0, 24000.0}), 0.0),
         {-1, -0.5, 0.5, -1, 0}},
        {"frequency without channel", audio<LFSawtooth::Audio>(withoutChannels(), 0.25), {-0.5, -0.5, -0.5}},
    });
}

TEST(LowFrequencyOscillators, StartPhaseReduction) {
    EXPECT_TRUE(sameDouble(OscillatorBase::startPhase(0.25), 0.25));
    EXPECT_TRUE(sameDouble(OscillatorBase::startPhase(-0.25), 0.75));
    EXPECT_TRUE(sameDouble(OscillatorBase::startPhase(1.25), 0.25));
    EXPECT_TRUE(sameDouble(OscillatorBase::startPhase(-3.0), 0.0));
    // 1 - 1e-20 rounds to 1.0, so a reduced phase can be exactly 1. The sample table shows the
    // effect: a first sawtooth sample of 1, then 1.25 wraps to 0.25 and gives -0.5.
    EXPECT_EQ(OscillatorBase::startPhase(-1e-20), 1.0);
    EXPECT_EQ(OscillatorBase::startPhase(notANumber), 0.0);
    EXPECT_EQ(OscillatorBase::startPhase(-inf), 0.0);
}

TEST(LowFrequencyOscillators, ControlRateRampsToTheWaveformAtTheEndOfEachSegment) {
    // 93.75 Hz at 48 kHz is one whole cycle per 512 frames.
    GeneratorHarness harness;
    auto saw = make<LFSawtooth::Control>(93.75, 0.0, 1.0, 0.0);
    const auto first = harness.pull(saw, 512)[0];
    // The ramp starts from 0 and takes its first step on the first sample, hence k + 1: sample 0
    // is -1/512 and sample 511 lands on the target -1, the sawtooth at the wrapped phase 0.
    for (int k = 0; k < 512; ++k)
        ASSERT_TRUE(sameDouble(first[k], -(k + 1) / 512.0)) << k;
    for (int segment = 0; segment < 3; ++segment) {
        const auto later = harness.pull(saw, 512)[0];
        for (double s : later)
            ASSERT_EQ(s, -1.0);
    }
    EXPECT_EQ(saw->previousOutputValue, -1.0);
}

TEST(LowFrequencyOscillators, ControlRateComputesOncePerSegment) {
    GeneratorHarness harness;
    auto saw = make<LFSawtooth::Control>(120.0, 0.0, 2.0, 1.0);
    const auto samples = harness.renderChannel(saw, {100, 412});
    ASSERT_EQ(samples.size(), 512u);
    // 100 increments reach a quarter cycle, 412 more pass the cycle start.
    const double first = (120.0 / 48000.0) * 100.0 + 0.0;
    // In numbers: the phase goes from 0.25 to 0.25 + 1.03 - 1 = 0.28, so y1 = -0.5 and y2 = -0.44.
    // Phase and target are compared without tolerance, so regrouping these sums could change the
    // last bit and fail the test.
    const double second = (120.0 / 48000.0) * 412.0 + first - 1.0;
    const double y1 = (first + first) - 1.0;
    const double y2 = (second + second) - 1.0;
    EXPECT_EQ(saw->_phase, second);
    EXPECT_EQ(saw->_rampTarget, y2);
    // The ramp runs on the raw waveform and is scaled afterwards: 2 * (-0.5 / 100) + 1 = 0.99 on
    // the first sample, 0 at the end of the first segment, 0.12 at the end of the second.
    EXPECT_DOUBLE_EQ(samples[0], 2.0 * (y1 / 100.0) + 1.0);
    EXPECT_DOUBLE_EQ(samples[99], 2.0 * y1 + 1.0);
    EXPECT_DOUBLE_EQ(samples[100], 2.0 * ((y2 - y1) / 412.0 + y1) + 1.0);
    EXPECT_DOUBLE_EQ(samples[511], 2.0 * y2 + 1.0);
    // previousOutputValue keeps the scaled 0.12, whereas _rampTarget keeps the raw -0.44.
    EXPECT_EQ(saw->previousOutputValue, samples[511]);
}

TEST(LowFrequencyOscillators, ControlRateWithoutFrequencyChannelRampsToTheStartValue) {
    GeneratorHarness harness;
    auto square = make<LFSquare::Control>(withoutChannels(), 0.75, 1.0, 0.0);
    const auto samples = harness.pull(square, 4)[0];
    EXPECT_TRUE(sameSamples(samples, {-0.25, -0.5, -0.75, -1.0}));
    // Four frames at 12000 Hz are one whole cycle, so the segment ends at phase 0, where a duty
    // above 0 would read high.
    auto pulseOsc = make<LFDutyCycle::Control>(12000.0, withoutChannels(), 0.0, 1.0, 0.0);
    EXPECT_EQ(harness.pull(pulseOsc, 4)[0][3], -1.0) << "no duty-cycle channel reads 0: always low";
}

TEST(BandLimitedOscillators, WorkedSampleTables) {
    // 6000 Hz at 48 kHz: an exact increment of 0.125.
    const double a = 1.0 / 48;
    // b is the triangle's correction on a corner, 8 * 0.125 / 6; a is the one half an increment
    // away, an eighth of b.
    const double b = 1.0 / 6;
    // A sample on a jump takes the midpoint 0. Half an increment from it the correction is 0.25:
    // the naive sawtooth value -0.875 becomes -0.625 and the square's 1 becomes 0.75. Samples a
    // full increment or more away keep their naive value.
    expectSamples({
        {"sawtooth", audio<OscSawtooth::Audio>(6000.0, 0.0), {0, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 0}},
        {"sawtooth 1/16 in",
         audio<OscSawtooth::Audio>(6000.0, 0.0625),
         {-0.625, -0.625, -0.375, -0.125, 0.125, 0.375, 0.625, 0.625, -0.625}},
        {"square", audio<OscSquare::Audio>(6000.0, 0.0), {0, 1, 1, 1, 0, -1, -1, -1, 0}},
        {"square 1/16 in",
         audio<OscSquare::Audio>(6000.0, 0.0625),
         {0.75, 1, 1, 0.75, -0.75, -1, -1, -0.75, 0.75}},
        {"pulse 0.25, 1/16 in",
         pulse<OscDutyCycle::Audio>(6000.0, 0.25, 0.0625),
         {0.75, 0.75, -0.75, -1, -1, -1, -1, -0.75, 0.75}},
        // The corners are rounded inwards by 4 dt / 3 when a sample falls on them.
        {"triangle",
         audio<OscTriangle::Audio>(6000.0, 0.0),
         {-1 + b, -0.5, 0, 0.5, 1 - b, 0.5, 0, -0.5, -1 + b}},
        {"triangle 1/16 in",
         audio<OscTriangle::Audio>(6000.0, 0.0625),
         {-0.75 + a, -0.25, 0.25, 0.75 - a, 0.75 - a, 0.25, -0.25, -0.75 + a, -0.75 + a}},
        {"falling sawtooth is not corrected",
         audio<OscSawtooth::Audio>(-6000.0, 0.0625),
         {-0.875, 0.875, 0.625, 0.375}},
        {"frequency 0 is the naive start value", audio<OscSquare::Audio>(0.0, 0.0), {1, 1, 1}},
    });
}

TEST(BandLimitedOscillators, TriangleAtASmallIncrementOnlyTouchesTheCorner) {
    GeneratorHarness harness;
    const auto samples = harness.renderChannel(make<OscTriangle::Audio>(480.0, 0.0, 1.0, 0.0), {3});
    EXPECT_EQ(samples[0], -1.0 + 0.01 * (1.0 / 6.0) * 8.0);
    EXPECT_DOUBLE_EQ(samples[1], -0.96);
    EXPECT_DOUBLE_EQ(samples[2], -0.92);
}

TEST(BandLimitedOscillators, OverlappingRegionsLetTheFirstTestWin) {
    GeneratorHarness harness;
    // 36000 Hz gives an increment of 0.75, so the region after the jump and the one before it
    // overlap. The phases run 0, 0.75, 0.5, 0.25, 0. At 0.5 both apply: the region after the jump
    // is tested first and gives 1/9, while the other would give -1/9.
    const auto samples = harness.renderChannel(make<OscSawtooth::Audio>(36000.0, 0.0, 1.0, 0.0), {5});
    const std::vector<double> expected = {0, 1.0 / 18, 1.0 / 9, -1.0 / 18, 0};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(samples[i], expected[i], 1e-15) << i;
}

TEST(BandLimitedOscillators, PulseAtDutyZeroOrOneIsConstant) {
    for (double duty : {0.0, 1.0}) {
        GeneratorHarness harness;
        // The rising and falling edges fall on the same phase at these duties, so their
        // corrections have to cancel; the tolerance leaves about one rounding step at 1.
        const auto samples =
            harness.renderChannel(make<OscDutyCycle::Audio>(5123.4, duty, 0.3, 1.0, 0.0), {512, 512});
        for (double s : samples)
            ASSERT_NEAR(s, duty == 0.0 ? -1.0 : 1.0, 2.3e-16) << duty;
    }
}

TEST(BandLimitedOscillators, ControlRateIsTheNaiveOscillator) {
    // Each call builds a separate sequence, so the two sides of a pair share no input generator.
    const auto freqs = [] { return sequence(uniformNoise(97, -300.0, 3000.0, 7)); };
    const auto duties = [] { return sequence(uniformNoise(89, -0.2, 1.2, 8)); };
    const std::vector<int64_t> segments = {64, 1, 100, 412, 7, 512, 33};
    const std::vector<std::pair<ValidGeneratorInput, ValidGeneratorInput>> pairs = {
        {make<OscSawtooth::Control>(freqs(), 0.1, 1.5, -0.25),
         make<LFSawtooth::Control>(freqs(), 0.1, 1.5, -0.25)},
        {make<OscSquare::Control>(freqs(), 0.2, 1.0, 0.0), make<LFSquare::Control>(freqs(), 0.2, 1.0, 0.0)},
        {make<OscTriangle::Control>(freqs(), 0.3, 1.0, 0.0),
         make<LFTriangle::Control>(freqs(), 0.3, 1.0, 0.0)},
        {make<OscDutyCycle::Control>(freqs(), duties(), 0.4, 1.0, 0.0),
         make<LFDutyCycle::Control>(freqs(), duties(), 0.4, 1.0, 0.0)},
    };
    for (const auto& [bandLimited, naive] : pairs) {
        GeneratorHarness h1, h2;
        EXPECT_TRUE(sameSamples(h1.renderChannel(bandLimited, segments), h2.renderChannel(naive, segments)));
    }
}

TEST(PhaseOscillators, NonFiniteFrequencyResetsThePhaseAndTheNextFiniteOnePlaysOn) {
    const std::vector<double> freqs = {12000.0, notANumber, 12000.0, 12000.0, inf, 12000.0, -inf, 12000.0};
    // Each sample is read before its increment: the bad increment sends the phase back to 0.
    const std::vector<double> sawtooth = {-1, -0.5, -1, -0.5, 0, -1, -0.5, -1};
    GeneratorHarness harness;
    EXPECT_TRUE(sameSamples(
        harness.renderChannel(make<LFSawtooth::Audio>(sequence(freqs), 0.0, 1.0, 0.0), {8}), sawtooth));
    // The corner correction scales with the increment, so a bad frequency could spoil the sample
    // itself as well as the phase; hence each sample is checked.
    auto bandLimited = make<OscTriangle::Audio>(sequence(freqs), 0.0, 1.0, 0.0);
    for (double s : harness.renderChannel(bandLimited, {8, 512}))
        ASSERT_TRUE(std::isfinite(s));
    EXPECT_TRUE(std::isfinite(bandLimited->_phase));

    auto control = make<LFSawtooth::Control>(sequence({notANumber, 12000.0}), 0.5, 1.0, 0.0);
    // Control rate advances the phase before it computes its value, so the bad frequency shows in
    // the same segment: -1 for phase 0, not the 0 of the start phase 0.5. A one-frame segment
    // reaches its target at once.
    harness.pull(control, 1);
    EXPECT_EQ(control->_phase, 0.0);
    EXPECT_EQ(control->previousOutputValue, -1.0);
    harness.pull(control, 1);
    EXPECT_EQ(control->_phase, 0.25);

    auto startedBadly = make<LFSawtooth::Audio>(12000.0, notANumber, 1.0, 0.0);
    EXPECT_TRUE(sameSamples(harness.renderChannel(startedBadly, {3}), {-1, -0.5, 0}));
}
