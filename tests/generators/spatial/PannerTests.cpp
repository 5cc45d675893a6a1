// Pan2 and PanN: the worked positions, equal power everywhere on the field, per-sample positions, named
// outputs and the refusal of channel counts a graph may ask for.

#include "QuenmoorSynth/generators/spatial/Panners.hpp"

#include "tests/generators/oscillators/OscillatorTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorOscillatorTest;
using QuenmoorTest::Channels;
using QuenmoorTest::GeneratorHarness;

namespace {

// The square root of one half: the gain of both neighbours when a source sits exactly midway
// between them.
constexpr double half = 0.7071067811865476;

/// Frame 0 of every channel of a panner of the constant signal 1.
std::vector<double> gains(const ValidGeneratorInput& panner) {
    GeneratorHarness harness;
    std::vector<double> frame;
    // Signal and position are constant here, so the first of the eight frames stands for all of
    // them.
    for (const auto& channel : harness.render(panner, {8}))
        frame.push_back(channel[0]);
    return frame;
}

void expectGains(const std::vector<double>& actual, const std::vector<double>& expected, const char* label) {
    // The sizes are asserted first because the loop indexes both vectors. A failure returns from
    // this helper only; the calling test goes on with its next case.
    ASSERT_EQ(actual.size(), expected.size()) << label;
    for (size_t c = 0; c < expected.size(); ++c)
        EXPECT_NEAR(actual[c], expected[c], 2e-16) << label << " channel " << c;
}

} // namespace

TEST(Pan2, WorkedPositions) {
    struct Case {
        double pan;
        double left;
        double right;
    };
    // The gains are the cosine and sine of (pan + 1) · π/4. Pan 1 gives an angle of π/2, whose
    // cosine in doubles is 6.1e-17 and not 0, so that residue is expected exactly. Pans beyond the
    // range act as the nearer end, and NaN acts as 1.
    for (const Case& c : std::vector<Case>{{-1.0, 1.0, 0.0},
                                           {0.0, std::cos(0.7853981633974483), std::sin(0.7853981633974483)},
                                           {1.0, 6.123233995736766e-17, 1.0},
                                           {-3.0, 1.0, 0.0},
                                           {7.0, 6.123233995736766e-17, 1.0},
                                           {notANumber, 6.123233995736766e-17, 1.0}}) {
        const auto frame = gains(make<Pan2>(1.0, c.pan, 1.0, 0.0));
        EXPECT_TRUE(sameDouble(frame[0], c.left)) << c.pan;
        EXPECT_TRUE(sameDouble(frame[1], c.right)) << c.pan;
    }
}

TEST(Pan2, KeepsEqualPowerForEveryPanAndSignal) {
    const auto signal = uniformNoise(2048, -1.0, 1.0, 3);
    // The pans reach past ±1 so that clamped positions are covered too. Their 1021 values are
    // shorter than the 2048 of the signal, so the repeating sequence pairs them with other samples
    // the second time round.
    const auto pans = uniformNoise(1021, -1.5, 1.5, 4);
    for (bool perSample : {true, false}) {
        GeneratorHarness harness;
        const ValidGeneratorInput pan =
            perSample ? ValidGeneratorInput(sequence(pans)) : ValidGeneratorInput(0.3);
        auto panner = make<Pan2>(sequence(signal), pan, 1.0, 0.0);
        const Channels out = harness.render(panner, {512, 512, 512, 512});
        for (size_t i = 0; i < signal.size(); ++i) {
            // Squared cosine and sine add up to 1, so the two channels together must carry the
            // square of the input sample.
            const double power = out[0][i] * out[0][i] + out[1][i] * out[1][i];
            ASSERT_NEAR(power, signal[i] * signal[i], 1e-15) << i;
        }
    }
}

TEST(Pan2, NamedOutputsAreItsChannelsAfterTheMultiplyAdd) {
    GeneratorHarness harness;
    // Pan -1 puts everything on the left. There 0.5 · 2 + 0.125 gives 1.125 and -0.25 · 2 + 0.125
    // gives -0.375, while the right channel holds only the added 0.125.
    auto panner = make<Pan2>(sequence({0.5, -0.25}), -1.0, 2.0, 0.125);
    auto left = panner->left();
    auto right = panner->right();
    const SynthGraph graph = harness.beginSegment(4);
    const BlockView l = left->calculatedSamples(graph, 4);
    // The left view is read after this pull, so pulling the second output must not disturb the
    // block already handed out for the first.
    const BlockView r = right->calculatedSamples(graph, 4);
    EXPECT_EQ(l.channel(0)[0], 1.125);
    EXPECT_EQ(l.channel(0)[1], -0.375);
    EXPECT_EQ(r.channel(0)[0], 0.125);
    EXPECT_NE(panner->left(), left) << "a new view on every read";
}

TEST(Pan2, InputWithoutChannelLeavesTheOutputAsItWas) {
    GeneratorHarness harness;
    // The added 1.0 makes the difference visible: a silent input sent through the multiply-add
    // would give 1, whereas skipping it leaves 0.
    const Channels out = harness.render(make<Pan2>(withoutChannels(), 0.0, 2.0, 1.0), {16});
    for (const auto& channel : out)
        for (double s : channel)
            ASSERT_EQ(s, 0.0);
}

TEST(PanN, WorkedPositions) {
    // Cosine and sine of π/8, the gains a quarter of the way from one channel to the next:
    // position 1.25 gives channel 1 the cosine and channel 2 the sine.
    const double c8 = std::cos(0.7853981633974483 / 2);
    const double s8 = std::sin(0.7853981633974483 / 2);
    struct Case {
        int64_t channels;
        double position;
        std::vector<double> expected;
    };
    // Positions wrap around the ring: 3.5 and -0.5 both lie between channels 3 and 0, and 9.25 is
    // two turns past 1.25. Adding 4 to -1e-17 rounds to exactly 4, which must come out as channel
    // 0 and not as an index past the end. NaN and infinity have no place on the ring and silence
    // every channel.
    for (const Case& c : std::vector<Case>{{4, 0.0, {1, 0, 0, 0}},
                                           {4, 1.5, {0, half, half, 0}},
                                           {4, 3.5, {half, 0, 0, half}},
                                           {4, -0.5, {half, 0, 0, half}},
                                           {4, 4.0, {1, 0, 0, 0}},
                                           {4, 9.25, gains(make<PanN>(1.0, 4, 1.25, 1.0, 0.0))},
                                           {4, -1e-17, {1, 0, 0, 0}},
                                           {2, 0.5, {half, half}},
                                           {2, 1.25, {s8, c8}},
                                           {3, notANumber, {0, 0, 0}},
                                           {3, inf, {0, 0, 0}}}) {
        expectGains(gains(make<PanN>(1.0, c.channels, c.position, 1.0, 0.0)), c.expected, "position");
    }
    // The 9.25 case above takes its expectation from the panner itself, so 1.25 is pinned here to
    // independent numbers.
    expectGains(gains(make<PanN>(1.0, 4, 1.25, 1.0, 0.0)), {0, c8, s8, 0}, "1.25");
}

TEST(PanN, KeepsEqualPowerAroundTheRing) {
    const auto signal = uniformNoise(1024, -1.0, 1.0, 5);
    // Positions from -20 to 20 go round even the ring of eight more than once in both directions.
    const auto positions = uniformNoise(509, -20.0, 20.0, 6);
    for (int64_t channels : {2, 3, 5, 8}) {
        GeneratorHarness harness;
        auto panner = make<PanN>(sequence(signal), channels, sequence(positions), 1.0, 0.0);
        const Channels out = harness.render(panner, {512, 512});
        ASSERT_EQ(out.size(), static_cast<size_t>(channels));
        for (size_t i = 0; i < signal.size(); ++i) {
            double power = 0.0;
            int sounding = 0;
            for (const auto& channel : out) {
                power += channel[i] * channel[i];
                // Counts the channels that are not zero. A source lies between two neighbours, so
                // at most two may sound, and only one when it sits on a channel.
                sounding += channel[i] != 0.0;
            }
            ASSERT_NEAR(power, signal[i] * signal[i], 1e-15) << channels << " frame " << i;
            ASSERT_LE(sounding, 2);
        }
    }
}

TEST(PanN, RefusesChannelCountsOutsideItsRange) {
    // The counts just outside each end of the range, zero, a negative one and 2^40. The last would
    // need a huge buffer, so it has to be refused before anything is sized by it, and the error
    // must report it without narrowing.
    for (int64_t channels : {int64_t{1}, int64_t{0}, int64_t{-4}, panNMaxChannels + 1, int64_t{1} << 40}) {
        try {
            make<PanN>(1.0, channels, 0.0, 1.0, 0.0);
            ADD_FAILURE() << channels << " channels were accepted";
        } catch (const PannerError& error) {
            EXPECT_EQ(error.kind(), PannerError::Kind::invalidChannelCount);
            EXPECT_EQ(error.channels(), channels);
            EXPECT_NE(std::string(error.what()).find("2 to 4096"), std::string::npos) << error.what();
        }
    }
    // The upper bound itself is still accepted.
    EXPECT_EQ(make<PanN>(1.0, panNMaxChannels, 0.0, 1.0, 0.0)->outputChannelCount(), panNMaxChannels);
}

TEST(PanN, APositionThatIsNoGeneratorIsReadAnewEachBlock) {
    int64_t block = 0;
    // The closure refers to block, so the loop below must advance this same variable; a loop
    // variable of its own would leave the position at 0.
    const Closure position([&block](const SynthGraph&, int64_t) { return static_cast<double>(block); });
    GeneratorHarness harness;
    auto panner = make<PanN>(1.0, 3, position, 1.0, 0.0);
    for (block = 0; block < 4; ++block) {
        const auto out = harness.pull(panner, 16);
        // The last frame of the block is checked, which shows that the position holds for the
        // whole block. Block 3 wraps round the ring of three to channel 0.
        for (int64_t c = 0; c < 3; ++c)
            EXPECT_EQ(out[static_cast<size_t>(c)][15], c == block % 3 ? 1.0 : 0.0) << block << " " << c;
    }
}
