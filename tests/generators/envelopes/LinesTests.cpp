// Envelope reading and the lines: lookup times, per-sample and per-block time inputs, the line's worked
// timing, done actions, the exponential line's sign, and the rate ramp's triggers.

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/generators/envelopes/EnvelopePoll.hpp"
#include "QuenmoorSynth/generators/envelopes/Lines.hpp"

#include "tests/generators/sampling/SourceTestSupport.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorSourceTest;
using QuenmoorTest::GeneratorHarness;

namespace {

using Curves = std::vector<EnvelopeCurve>;

// Sets neither a loop node nor a release node, so these envelopes are a function of time alone.
Envelope env(std::vector<double> levels, std::vector<double> durations, Curves curves = {}) {
    return Envelope(std::move(levels), std::move(durations), std::move(curves), std::nullopt, std::nullopt);
}

} // namespace

TEST(EnvelopePoll, LookupTimes) {
    // 0 -> 1 over 1 s, a jump to 0.5 in no time, 0.5 -> 0 over 2 s.
    auto poll = make<EnvelopePoll::Audio>(env({0, 1, 0.5, 0}, {1, 0, 2}), 0.0, 1.0, 0.0);
    struct Case {
        double time;
        double value;
    };
    // Times before 0 give the first level and times past 3 the last. At time 1 the zero-length
    // segment is already over, so the value is 0.5 and not the peak of 1. From there the fall runs
    // over 2 s: time 2.5 is 1.5 s into it, giving 0.5 - 0.5 * 0.75 = 0.125.
    const std::vector<Case> cases = {{-1, 0},   {0, 0}, {0.25, 0.25}, {0.999, 0.999}, {1, 0.5},
                                     {2, 0.25}, {3, 0}, {10, 0},      {2.5, 0.125}};
    for (const Case& c : cases)
        EXPECT_EQ(poll->_valueAtTime(c.time), c.value) << c.time;

    // With no segments there is nothing to interpolate, and the single level holds at any time.
    auto single = make<EnvelopePoll::Audio>(env({0.7}, {}), 0.0, 1.0, 0.0);
    for (double t : {-1.0, 0.0, 5.0})
        EXPECT_EQ(single->_valueAtTime(t), 0.7);

    // Time 1 of a 2 s segment is position 0.5, so the lookup has to agree exactly with the segment
    // curve's own interpolation there.
    auto curved = make<EnvelopePoll::Audio>(env({0, 1}, {2}, {EnvelopeCurve::sine()}), 0.0, 1.0, 0.0);
    EXPECT_EQ(curved->_valueAtTime(1.0), EnvelopeSegmentCurve(EnvelopeCurve::sine()).interpolate(0, 1, 0.5));
}

TEST(EnvelopePoll, AudioRateFollowsAnAudioTimeInputSampleBySample) {
    // Each looked-up level is scaled by 2 and then raised by 1: time 0.25 gives 0.25 * 2 + 1 =
    // 1.5. Time 1.5 lies past the end and holds the last level, giving 3.
    auto poll = make<EnvelopePoll::Audio>(env({0, 1}, {1}), sequence({0.25, 0.5, 0.75, 1.5}), 2.0, 1.0);
    EXPECT_EQ(GeneratorHarness().renderChannel(poll, {4}), (std::vector<double>{1.5, 2, 2.5, 3}));

    // A control-rate time gives one value per block.
    auto time = make<ParameterNode>(0.25);
    auto held = make<EnvelopePoll::Audio>(env({0, 1}, {1}), time, 1.0, 0.0);
    GeneratorHarness harness;
    EXPECT_EQ(harness.renderChannel(held, {3}), (std::vector<double>{0.25, 0.25, 0.25}));
    time->setValue(0.5);
    EXPECT_EQ(harness.renderChannel(held, {2}), (std::vector<double>{0.5, 0.5}));
}

TEST(EnvelopePoll, ControlRateRampsAndEnvelopesAreReplaced) {
    // The control-rate output ramps from the previous block's value to the new one. The first
    // block climbs from 0 to 0.5 in four steps of 0.125; in the second the target equals the
    // previous value, so it stays flat.
    auto poll = make<EnvelopePoll::Control>(env({0, 1}, {1}), 0.5, 1.0, 0.0);
    GeneratorHarness harness({.controlBlockSize = 4});
    EXPECT_EQ(harness.renderChannel(poll, {4, 4}),
              (std::vector<double>{0.125, 0.25, 0.375, 0.5, 0.5, 0.5, 0.5, 0.5}));
    // At time 0.5 the new envelope reads 2, and the ramp starts from the old output of 0.5 without
    // a jump, in steps of (2 - 0.5) / 4 = 0.375.
    EXPECT_TRUE(poll->setEnvelope(env({1, 3}, {1})));
    EXPECT_EQ(harness.renderChannel(poll, {4}), (std::vector<double>{0.875, 1.25, 1.625, 2}));
    EXPECT_EQ(poll->previousOutputValue, 2.0);
    // With no block rendered in between, four envelopes can wait and a fifth is refused, so the
    // result of `setEnvelope` tells whether the envelope was taken.
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(poll->setEnvelope(env({0, 0}, {1})));
    EXPECT_FALSE(poll->setEnvelope(env({0, 0}, {1})));
}

TEST(Line, ZeroToOneOverOneSecondInBlocksOf512) {
    auto line = make<Line::Control>(0.0, 1.0, 1.0, DoneAction::freeNode, 1.0, 0.0);
    GeneratorHarness harness;
    const auto first = harness.renderChannel(line, {512});
    EXPECT_EQ(first[511], 512.0 / 48000.0);
    // Renders blocks 2 to 93, which makes 93 * 512 = 47616 samples: still short of 48000, so the
    // line must not have finished yet.
    for (int block = 2; block < 94; ++block)
        harness.renderChannel(line, {512});
    EXPECT_FALSE(line->needsFree());
    const auto last = harness.renderChannel(line, {512}); // 94 x 512 >= 48000
    EXPECT_EQ(last[511], 1.0);
    EXPECT_TRUE(line->needsFree());
    // A finished line keeps giving its end value for as long as it is pulled.
    EXPECT_EQ(harness.renderChannel(line, {512}), std::vector<double>(512, 1.0));
    EXPECT_EQ(line->previousOutputValue, 1.0);
}

TEST(Line, ZeroDurationEndsInTheFirstBlockAndLoopRestarts) {
    // Even with no duration the first block ramps, from 2 to 4 in steps of 0.5, and the done
    // action takes effect in that same block.
    auto instant = make<Line::Control>(2.0, 4.0, 0.0, DoneAction::freeNode, 1.0, 0.0);
    EXPECT_EQ(GeneratorHarness().renderChannel(instant, {4}), (std::vector<double>{2.5, 3, 3.5, 4}));
    EXPECT_TRUE(instant->needsFree());

    // 8 samples (an exact duration at 65536 Hz): two blocks of 4 reach the end, then the line starts again
    // from `start`.
    auto looping = make<Line::Control>(0.0, 8.0, 8.0 / 65536.0, DoneAction::loop, 0.5, 1.0);
    // The scale of 0.5 and bias of 1 map 0..8 onto 1..5. The third block repeats the first rather
    // than ramping down from 5, so the restart also resets the value the ramp begins from.
    const auto out = GeneratorHarness({.sampleRate = 65536.0}).renderChannel(looping, {4, 4, 4});
    EXPECT_EQ(out, (std::vector<double>{1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 1.5, 2, 2.5, 3}));
    EXPECT_FALSE(looping->needsFree());
}

TEST(ExponentialLine, KeepsTheSignOfItsEnds) {
    auto line = make<ExponentialLine::Control>(-1.0, -0.001, 0.01, DoneAction::nothing, 1.0, 0.0);
    const auto out = GeneratorHarness().renderChannel(line, blocksOf(1024));
    for (double x : out)
        ASSERT_LT(x, 0.0);
    EXPECT_NEAR(out.back(), -0.001, 1e-15);
    EXPECT_TRUE(line->_isDone);
    // Halfway in time is the geometric mean.
    auto mid = make<ExponentialLine::Control>(1.0, 100.0, 1024.0 / 48000.0, DoneAction::nothing, 1.0, 0.0);
    EXPECT_NEAR(GeneratorHarness().renderChannel(mid, {512})[511], 10.0, 1e-12);
}

// A curve of constant ratio can neither start at zero nor cross it, so such ends stop the program
// at construction. The plain line refuses a negative duration in the same way, while a duration of
// zero is allowed.
TEST(ExponentialLineDeathTest, EndsMustBeNonZeroAndOfOneSign) {
    EXPECT_DEATH(make<ExponentialLine::Control>(1.0, -1.0, 1.0, DoneAction::nothing, 1.0, 0.0), "");
    EXPECT_DEATH(make<ExponentialLine::Control>(0.0, 1.0, 1.0, DoneAction::nothing, 1.0, 0.0), "");
    EXPECT_DEATH(make<Line::Control>(0.0, 1.0, -1.0, DoneAction::nothing, 1.0, 0.0), "");
}

TEST(RateRamp, RisesByRatePerSecondAndResetsOnRisingTriggers) {
    auto ramp = make<RateRamp::Control>(0.0, 1.0, 0.0, 1.0, 0.0);
    GeneratorHarness harness;
    EXPECT_EQ(harness.renderChannel(ramp, {512})[511], 512.0 / 48000.0);
    EXPECT_EQ(harness.renderChannel(ramp, {512})[511], 2.0 * 512.0 / 48000.0);

    // 0 -> 1 -> 0 -> 1 inside one block resets once (to the start input's value then); held above 0, only
    // the first block resets.
    auto start = make<ParameterNode>(5.0);
    // A rate of 48000 per second is 1 per sample at 48000 Hz, so the first block counts up from
    // the start value 5 to 9. The second block finds the trigger still high, ignores the new start
    // of 100 and goes on to 9 + 4 = 13.
    auto triggered = make<RateRamp::Control>(sequence({0, 1, 0, 1, 1, 1, 1, 1}), 48000.0, start, 1.0, 0.0);
    GeneratorHarness h2;
    EXPECT_EQ(h2.renderChannel(triggered, {4}), (std::vector<double>{6, 7, 8, 9}));
    start->setValue(100.0);
    EXPECT_EQ(h2.renderChannel(triggered, {4})[3], 13.0);
}

// A trigger that is already 1 in the first block counts as rising. The rate is 0, so the output
// shows the start value and nothing else: it stays at 2 after the input moves to 7, because the
// trigger never falls and rises again.
TEST(RateRamp, AConstantTriggerOfOneResetsOnTheFirstBlockOnly) {
    auto start = make<ParameterNode>(2.0);
    auto ramp = make<RateRamp::Control>(1.0, 0.0, start, 1.0, 0.0);
    GeneratorHarness harness;
    EXPECT_EQ(harness.renderChannel(ramp, {4})[3], 2.0);
    start->setValue(7.0);
    EXPECT_EQ(harness.renderChannel(ramp, {4})[3], 2.0);
}
