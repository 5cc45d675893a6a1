// Chorus, flanger and phaser: fixed delays at depth 0, the dry and wet ends of mix, the ring's sizing and
// the delay clamp, the LFO's first phases and its survival of unusable rates, the feedback clamp, the
// phaser's all-pass magnitude and stage counts, recovery from unusable values, and allocations.

#include "QuenmoorSynth/generators/effects/ModulationEffects.hpp"
#include "QuenmoorSynth/generators/effects/ModulationErrors.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "EffectTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorEffectTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// Builds each effect with fixed arguments, pulls blocks through a GeneratorHarness and compares
// the samples, or the internal state left behind, with values worked out by hand or with a second
// render. Inputs are ramps where a delay must be read off exactly, and sines where level or
// survival matters. Effect state carries over from one block to the next, so tests that follow a
// phase keep one harness and one effect, while comparisons build a new effect for each render.
// Refusals are checked at construction, before any block is pulled.
const double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Counts from 1 rather than 0, so the first input sample can be told from the silence of an empty
// ring. Neighbours differ by 1, so an output value names the input sample it came from: 5 is the
// sample at index 4.
std::vector<double> ramp(size_t count) {
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i)
        values[i] = static_cast<double>(i + 1);
    return values;
}

// `from` skips the settling time at the start and must lie below samples.size(): at equality the
// division is 0 / 0 and gives NaN.
double rms(const std::vector<double>& samples, size_t from) {
    double sum = 0.0;
    for (size_t i = from; i < samples.size(); ++i)
        sum += samples[i] * samples[i];
    return std::sqrt(sum / static_cast<double>(samples.size() - from));
}

} // namespace

// 0.01 s at 48000 Hz is a delay of 480 whole samples, and depth 0 keeps the LFO from moving it, so
// exact comparison is possible on both channels.
TEST(Chorus, DepthZeroAndMixOneIsTheInputDelayedExactly) {
    const auto chorus =
        make<Chorus::Audio>(sequence(ramp(2048)), 0.01, 0.0, 1.5, 1.0, 48000.0, 0.1, 1.0, 0.0);
    const auto out = GeneratorHarness().render(chorus, {512, 512, 512, 512});
    ASSERT_EQ(out.size(), 2u);
    for (size_t i = 0; i < 2048; ++i) {
        // Output 479 is still 0 from the empty ring; output 480 is the ramp's first value, 1, and
        // output 481 is 2.
        const double expected = i < 480 ? 0.0 : static_cast<double>(i - 480 + 1);
        ASSERT_EQ(out[0][i], expected) << i;
        ASSERT_EQ(out[1][i], expected) << i;
    }
}

TEST(ModulationEffects, MixZeroIsTheDryInputExactly) {
    // A lambda rather than one shared sequence: each effect gets its own source, so no render
    // depends on how far another has read. The last effect in the list has mix −2, which must act
    // as 0.
    const auto signal = [] { return sequence(sine(1024, 440.0, 48000.0)); };
    const std::vector<std::shared_ptr<GeneratorBase>> effects = {
        make<Chorus::Audio>(signal(), 0.02, 0.5, 3.0, 0.0, 48000.0, 0.1, 1.0, 0.0),
        make<Flanger::Audio>(signal(), 0.005, 0.5, 0.5, 0.7, 0.0, 48000.0, 0.05, 1.0, 0.0),
        make<Phaser::Audio>(signal(), 0.5, 1.0, 800.0, 0.7, 4, 0.0, 48000.0, 1.0, 0.0),
        make<Chorus::Audio>(signal(), 0.02, 0.5, 3.0, -2.0, 48000.0, 0.1, 1.0, 0.0),
    };
    const auto dry = sine(1024, 440.0, 48000.0);
    for (const auto& effect : effects) {
        const auto out = GeneratorHarness().render(effect, {512, 512});
        for (const auto& channel : out)
            EXPECT_EQ(channel, dry);
    }
}

// The ring holds the smallest power of two at or above ⌈maxDelayTime × sampleRate⌉ + 2; a product of 0 (or
// between −1 and 0) gives 2 samples and a delay clamped to exactly 1: the previous input.
TEST(ModulationEffects, RingSizesAndTheShortestDelay) {
    struct Case {
        double maxDelayTime, sampleRate;
        size_t ring;
        double longest;
    };
    // Worked sizes: a product of −0.5 rounds up to 0, and 0 + 2 gives 2; 1 + 2 = 3 gives 4; 2400 +
    // 2 gives 4096; 11520000 + 2 gives 16777216, which is 2^24.
    for (const Case& c : std::vector<Case>{{0.0, 48000.0, 2, 0.0},
                                           {-0.5 / 48000.0, 48000.0, 2, 0.0},
                                           {1.0 / 48000.0, 48000.0, 4, 1.0},
                                           {0.05, 48000.0, 4096, 2400.0},
                                           {60.0, 192000.0, 16777216, 11520000.0}}) {
        const auto chorus =
            make<Chorus::Audio>(0.0, 0.01, 0.0, 1.0, 1.0, c.sampleRate, c.maxDelayTime, 1.0, 0.0);
        const auto flanger =
            make<Flanger::Audio>(0.0, 0.01, 0.0, 1.0, 0.0, 1.0, c.sampleRate, c.maxDelayTime, 1.0, 0.0);
        EXPECT_EQ(chorus->_delayLine.size(), c.ring) << c.maxDelayTime;
        EXPECT_EQ(flanger->_delayLine.size(), c.ring) << c.maxDelayTime;
        EXPECT_EQ(chorus->_maxDelayFrac, c.longest) << c.maxDelayTime;
    }
    // The two ends of the clamp: the chorus asks for 480 samples but its maximum delay is 0, and
    // the flanger has room for 480 but asks for 0. Both must read one sample back, so output i is
    // i.
    const auto chorus = make<Chorus::Audio>(sequence(ramp(64)), 0.01, 0.0, 1.0, 1.0, 48000.0, 0.0, 1.0, 0.0);
    const auto flanger =
        make<Flanger::Audio>(sequence(ramp(64)), 0.0, 0.5, 1.0, 0.0, 1.0, 48000.0, 0.01, 1.0, 0.0);
    const auto chorusOut = GeneratorHarness().render(chorus, {64});
    const auto flangerOut = GeneratorHarness().renderChannel(flanger, {64});
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(chorusOut[0][i], static_cast<double>(i)) << i;
        EXPECT_EQ(flangerOut[i], static_cast<double>(i)) << i;
    }
}

TEST(ModulationEffects, UnusableDelayMemoriesAndStageCountsAreRefused) {
    // The first row's product is −1, just past the −0.5 accepted above. The last row asks for 61 ×
    // 192000 = 11712000 samples, refused although it is below 2^24; 60 s at that rate is accepted.
    for (const auto& [maxDelayTime, sampleRate] :
         std::vector<std::pair<double, double>>{{-1.0 / 48000.0, 48000.0},
                                                {-1.0, 48000.0},
                                                {notANumber, 48000.0},
                                                {inf, 48000.0},
                                                {0.1, inf},
                                                {1e6, 48000.0},
                                                {61.0, 192000.0}}) {
        EXPECT_FALSE(modulationDelaySamples(maxDelayTime, sampleRate)) << maxDelayTime << " " << sampleRate;
        try {
            make<Chorus::Audio>(0.0, 0.01, 0.0, 1.0, 1.0, sampleRate, maxDelayTime, 1.0, 0.0);
            // Without this line a constructor that accepted the values would pass unnoticed,
            // because the kind is checked only inside the catch.
            ADD_FAILURE() << "took " << maxDelayTime << " s at " << sampleRate;
        } catch (const ModulationError& error) {
            EXPECT_EQ(error.kind(), ModulationError::Kind::delayLength);
        }
        EXPECT_THROW(make<Flanger::Audio>(0.0, 0.01, 0.0, 1.0, 0.0, 1.0, sampleRate, maxDelayTime, 1.0, 0.0),
                     ModulationError);
    }
    // Being even is not enough: 2 and 16 are refused along with the odd counts, zero and the
    // negative one.
    for (const int64_t stages : {0, 2, 3, 5, 7, 9, 16, -4}) {
        try {
            make<Phaser::Audio>(0.0, 0.5, 1.0, 800.0, 0.0, stages, 0.5, 48000.0, 1.0, 0.0);
            ADD_FAILURE() << "took " << stages << " stages";
        } catch (const ModulationError& error) {
            EXPECT_EQ(error.kind(), ModulationError::Kind::parameter);
        }
    }
    // The accepted counts, each with one `_apOut` entry per stage.
    for (const int64_t stages : {4, 6, 8})
        EXPECT_EQ(
            make<Phaser::Audio>(0.0, 0.5, 1.0, 800.0, 0.0, stages, 0.5, 48000.0, 1.0, 0.0)->_apOut.size(),
            static_cast<size_t>(stages));
}

TEST(Phaser, ASampleRateThatIsNotFiniteAndAboveZeroIsRefused) {
    // A negative rate with feedback 0.9 once gave infinite samples within seconds.
    for (const double sampleRate : {0.0, -48000.0, -0.5, notANumber, inf}) {
        try {
            make<Phaser::Audio>(0.0, 0.5, 1.0, 800.0, 0.9, 4, 0.5, sampleRate, 1.0, 0.0);
            ADD_FAILURE() << "took a rate of " << sampleRate;
        } catch (const ModulationError& error) {
            EXPECT_EQ(error.kind(), ModulationError::Kind::parameter);
            // A bad stage count is refused with the same kind, so the message has to show that the
            // sample rate was the cause.
            EXPECT_NE(std::string(error.what()).find("sampleRate"), std::string::npos) << error.what();
        }
    }
}

// The LFO advances before its first use; a NaN or infinite rate leaves the phase where it is.
TEST(ModulationEffects, LfoPhasesAdvanceFirstAndSurviveUnusableRates) {
    GeneratorHarness harness;
    // One rate is read per sample, so the renders of 1, 3 and 1 samples below line up with the
    // usable, the three unusable and the usable rates. 4800 / 48000 moves the phase by 0.1 per
    // sample; the second phase runs half a cycle ahead, hence 0.1 and 0.6, then 0.2 and 0.7.
    const auto chorus = make<Chorus::Audio>(0.0, 0.01, 0.5, sequence({4800.0, notANumber, inf, -inf, 4800.0}),
                                            1.0, 48000.0, 0.1, 1.0, 0.0);
    harness.render(chorus, {1});
    EXPECT_DOUBLE_EQ(chorus->_lfoPhase0, 0.1);
    EXPECT_DOUBLE_EQ(chorus->_lfoPhase1, 0.6);
    harness.render(chorus, {3});
    EXPECT_DOUBLE_EQ(chorus->_lfoPhase0, 0.1);
    harness.render(chorus, {1});
    EXPECT_DOUBLE_EQ(chorus->_lfoPhase0, 0.2);
    EXPECT_DOUBLE_EQ(chorus->_lfoPhase1, 0.7);
    // The phaser's rate here alternates between NaN and 1.0, so good steps are mixed with bad
    // ones.
    const auto phaser = make<Phaser::Audio>(sequence(sine(512, 300.0, 48000.0)), sequence({notANumber, 1.0}),
                                            1.0, 800.0, 0.5, 4, 1.0, 48000.0, 1.0, 0.0);
    for (double value : GeneratorHarness().renderChannel(phaser, {512}))
        ASSERT_TRUE(std::isfinite(value));
    EXPECT_TRUE(std::isfinite(phaser->_lfoPhase));
}

// Feedback is clamped to [0, 0.9]: 2 acts as 0.9, a negative value and NaN's opposite end as stated.
TEST(ModulationEffects, FeedbackIsClamped) {
    // Builds the input and the effect anew on each call, so two renders differ only in feedback
    // and can be compared sample for sample.
    const auto render = [](double feedback, bool phaser) {
        const auto input = sequence(sine(2048, 700.0, 48000.0));
        if (phaser)
            return GeneratorHarness().renderChannel(
                make<Phaser::Audio>(input, 0.5, 1.0, 800.0, feedback, 6, 0.7, 48000.0, 1.0, 0.0), {512, 512});
        return GeneratorHarness().renderChannel(
            make<Flanger::Audio>(input, 0.005, 0.5, 0.5, feedback, 0.7, 48000.0, 0.05, 1.0, 0.0), {512, 512});
    };
    for (const bool phaser : {false, true}) {
        EXPECT_EQ(render(2.0, phaser), render(0.9, phaser)) << phaser;
        // NaN lands on the upper limit, not on 0.
        EXPECT_EQ(render(notANumber, phaser), render(0.9, phaser)) << phaser;
        EXPECT_EQ(render(-1.0, phaser), render(0.0, phaser)) << phaser;
        // Guards the equalities above, which would also hold if feedback were ignored altogether.
        EXPECT_NE(render(0.5, phaser), render(0.0, phaser)) << phaser;
    }
}

// At depth 0 the phaser is a fixed all-pass chain: a sine keeps its level; a centre above the limit acts as
// the limit.
TEST(Phaser, AllPassChainKeepsTheLevelAndLimitsTheCorner) {
    const auto signal = sine(9216, 1000.0, 48000.0);
    // Mix 1 leaves only the chain's output. With dry signal mixed in, the phase shift would change
    // the level and the comparison would fail.
    const auto phaser =
        make<Phaser::Audio>(sequence(signal), 0.5, 0.0, 800.0, 0.0, 8, 1.0, 48000.0, 1.0, 0.0);
    const auto out = GeneratorHarness().renderChannel(phaser, blocksOf(9216));
    // The first 4096 samples are left out of both levels, so the chain's start from rest does not
    // count.
    EXPECT_NEAR(rms(out, 4096), rms(signal, 4096), 1e-3);
    // 1e6 Hz must give exactly the samples of 23999 Hz, which is 1 Hz below half the sample rate.
    const auto high = GeneratorHarness().renderChannel(
        make<Phaser::Audio>(sequence(signal), 0.5, 0.0, 1e6, 0.3, 4, 0.5, 48000.0, 1.0, 0.0), {512});
    const auto limit = GeneratorHarness().renderChannel(
        make<Phaser::Audio>(sequence(signal), 0.5, 0.0, 23999.0, 0.3, 4, 0.5, 48000.0, 1.0, 0.0), {512});
    EXPECT_EQ(high, limit);
}

// A NaN input circulating in the flanger's feedback or the phaser's stages must not stay there for good.
TEST(ModulationEffects, UnusableInputDoesNotPoisonTheRecursiveState) {
    auto input = sine(4096, 500.0, 48000.0);
    input[100] = notANumber;
    input[101] = inf;
    // The first two effects take the bad samples through their input at high feedback; the third
    // has a good input and gets NaN and infinity through its centre frequency, again and again.
    const std::vector<std::shared_ptr<GeneratorBase>> effects = {
        make<Flanger::Audio>(sequence(input), 0.005, 0.5, 0.5, 0.9, 0.5, 48000.0, 0.05, 1.0, 0.0),
        make<Phaser::Audio>(sequence(input), 0.5, 1.0, 800.0, 0.9, 8, 0.5, 48000.0, 1.0, 0.0),
        make<Phaser::Audio>(sequence(sine(4096, 500.0, 48000.0)), 0.5, 1.0,
                            sequence({800.0, notANumber, inf}), 0.5, 4, 0.5, 48000.0, 1.0, 0.0),
    };
    for (const auto& effect : effects) {
        const auto out = GeneratorHarness().renderChannel(effect, blocksOf(4096));
        double peak = 0.0;
        // Bad samples may still reach the output early on, so checking starts at 1024, well after
        // the input's last bad sample at 101 and the flanger's delay of about 240 samples.
        for (size_t i = 1024; i < out.size(); ++i) {
            // Must come before the peak: std::max(peak, NaN) returns peak, so a NaN would
            // otherwise go unseen.
            ASSERT_TRUE(std::isfinite(out[i])) << i;
            peak = std::max(peak, std::abs(out[i]));
        }
        // An effect that recovered only into silence would pass the finite check, so some level is
        // required too.
        EXPECT_GT(peak, 0.1);
    }
}

TEST(ModulationEffects, RenderingAThousandBlocksOfEveryEffectAllocatesNothing) {
    GeneratorHarness harness;
    const auto signal = sequence(sine(4096, 440.0, 48000.0));
    // Values below 0, above 1 and NaN, fed to depth, feedback, mix and rate inputs, take the
    // clamps and guards through the counted render as well.
    const auto wobble = sequence({0.0, 0.3, 1.5, -0.2, notANumber});
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<Chorus::Audio>(signal, 0.025, 0.002, 1.5, 0.5, 48000.0, 0.1, 1.0, 0.0),
        make<Chorus::Audio>(signal, sequence({0.01, 0.2}), wobble, sequence({3.0, -1.0}), wobble, 44100.0,
                            0.05, 0.5, signal),
        make<Flanger::Audio>(signal, 0.005, 0.5, 0.5, 0.6, 0.5, 48000.0, 0.05, 1.0, 0.0),
        make<Flanger::Audio>(signal, sequence({0.001, 0.1}), wobble, wobble, wobble, wobble, 48000.0, 0.02,
                             1.0, 0.0),
        make<Phaser::Audio>(signal, 0.5, 1.0, 800.0, 0.5, 8, 0.5, 48000.0, 1.0, 0.0),
        make<Phaser::Audio>(signal, wobble, wobble, sequence({200.0, 30000.0}), wobble, 4, wobble, 48000.0,
                            1.0, 0.0),
    };
    // The generators are built before this call, so their rings are not part of what it counts.
    // 1000 blocks of 512 are 512000 samples, enough to wrap the first chorus's ring of 8192 more
    // than 60 times.
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
