/*
 * Checks the trigger generators Gate, SampleAndHold, PulseCount, Stepper, Schmidt and
 * SignalChanged against expected samples worked out by hand. The audio forms are mostly given as
 * factories rather than finished generators, which lets a helper build a fresh one, with untouched
 * trigger state, for each rendering. The Control forms are pulled through a harness, where a whole
 * segment yields a single value that is ramped to or held. The remaining tests cover the value
 * before any computation, the ranges Stepper rejects and heap use while pulling.
 */
#include "QuenmoorSynth/generators/triggers/TriggerGenerators.hpp"

#include "tests/generators/triggers/ControlTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorControlTest;

namespace {

// Ordered comparisons with NaN are false, so a test such as "trigger above zero" fails for it
// without any special branch.
const double notANumber = std::numeric_limits<double>::quiet_NaN();

struct EdgeCase {
    std::string name;
    // Every sequence of a row goes through the same LeadIn, which keeps input and trigger aligned
    // with each other.
    std::function<ValidGeneratorInput(const LeadIn&)> make;
    std::vector<double> expected;
    // The value expected ahead of the row's own samples. It is not 0 where the resting state
    // already shows: 5 for a Stepper resting on its clamped reset value, 1 for a count of 0 with
    // add 1.
    double leadOutput = 0.0;
};

} // namespace

TEST(TriggerGenerators, AudioEdgeTablesAcrossBlockBoundaries) {
    const std::vector<EdgeCase> cases = {
        {"Gate follows while open, holds while closed",
         [](const LeadIn& in) {
             // Closed at sample 0 with nothing held yet gives 0; sample 1 passes 2, sample 2
             // repeats it, sample 3 passes 4.
             return make<Gate::Audio>(in({1, 2, 3, 4}), in({0, 1, 0, 1}), 1.0, 0.0);
         },
         {0, 2, 2, 4}},
        {"Gate: NaN does not open",
         [](const LeadIn& in) {
             return make<Gate::Audio>(in({1, 2, 3}), in({1, notANumber, 1}), 1.0, 0.0);
         },
         {1, 1, 3}},
        {"Gate holds a NaN it passed",
         [](const LeadIn& in) {
             // The held value is whatever passed last, so a NaN stays until the gate opens again.
             return make<Gate::Audio>(in({notANumber, 2}), in({1, 0}), 1.0, 0.0);
         },
         {notANumber, notANumber}},
        {"SampleAndHold takes each rising edge",
         [](const LeadIn& in) {
             // Edges fall on samples 0 and 3 only: the second 1 continues the first, and the 0 at
             // sample 2 is needed before 8 can be taken.
             return make<SampleAndHold::Audio>(in({5, 6, 7, 8, 9}), in({1, 1, 0, 1, 1}), 1.0, 0.0);
         },
         {5, 5, 5, 8, 8}},
        {"SampleAndHold: NaN trigger makes no edge and arms none",
         [](const LeadIn& in) {
             // An edge needs a previous trigger at or below zero. NaN is neither that nor
             // positive, so the 1 after it is no edge and the output stays 0.
             return make<SampleAndHold::Audio>(in({5, 6, 7}), in({notANumber, 1, 1}), 1.0, 0.0);
         },
         {0, 0, 0}},
        {"PulseCount: reset then count on one sample",
         [](const LeadIn& in) {
             // At sample 2 the count of 1 is first cleared and then raised to 1. The other order
             // would end on 0.
             return make<PulseCount::Audio>(in({1, 0, 1, 0}), in({0, 0, 1, 0}), 1.0, 0.0);
         },
         {1, 1, 1, 1}},
        {"Stepper up wraps",
         [](const LeadIn& in) {
             // The maximum is part of the range: 0 to 3 holds four values, and the step after 3
             // lands on 0. The first edge already moves away from the reset value 0.
             return make<Stepper::Audio>(in({1, 0, 1, 0, 1, 0, 1, 0, 1}), 0.0, 0, 3, 1, 0, 1.0, 0.0);
         },
         {1, 1, 2, 2, 3, 3, 0, 0, 1}},
        {"Stepper down wraps",
         [](const LeadIn& in) {
             return make<Stepper::Audio>(in({1, 0, 1, 0, 1, 0, 1, 0, 1}), 0.0, 0, 3, -1, 0, 1.0, 0.0);
         },
         {3, 3, 2, 2, 1, 1, 0, 0, 3}},
        {"Stepper step above the span",
         [](const LeadIn& in) {
             // The range holds four values and 5 leaves remainder 1 when divided by 4, so this
             // moves as a step of 1 would.
             return make<Stepper::Audio>(in({1, 0, 1, 0, 1, 0, 1}), 0.0, 0, 3, 5, 0, 1.0, 0.0);
         },
         {1, 1, 2, 2, 3, 3, 0}},
        {"Stepper reset value clamped to max",
         [](const LeadIn& in) {
             // The reset value 9 is clamped to 5, which is also the starting value. The edge at
             // sample 1 steps past 5 and wraps to 2; the reset at sample 3 returns to 5.
             return make<Stepper::Audio>(in({0, 1, 0, 0}), in({0, 0, 0, 1}), 2, 5, 1, 9, 1.0, 0.0);
         },
         {5, 2, 2, 5},
         5.0},
        {"Schmidt switches on above hi and off below lo, strictly",
         [](const LeadIn& in) {
             // 0.5 lies between the thresholds and keeps whichever state came before: on after
             // 0.9, off after 0.1. An input of exactly 0.8 does not switch on.
             return make<Schmidt::Audio>(in({0.5, 0.9, 0.5, 0.1, 0.5, 0.8, notANumber}), 0.2, 0.8, 1.0, 0.0);
         },
         {0, 1, 1, 0, 0, 0, 0}},
        {"SignalChanged flags changes beyond the threshold",
         [](const LeadIn& in) {
             // Each sample is compared with the one before it: 1.2 to 2 moves by 0.8 and is
             // flagged, 2 to 2.5 moves by exactly 0.5 and is not.
             return make<SignalChanged::Audio>(in({1, 1.2, 2, 2.5, notANumber, 3}), 0.5, 1.0, 0.0);
         },
         {1, 0, 1, 0, 0, 0}},
        {"multiply-add on the audio output",
         [](const LeadIn& in) {
             // Counts 1, 1, 2 become 3, 3, 5 through mul 2 and add 1.
             return make<PulseCount::Audio>(in({1, 0, 1}), 0.0, 2.0, 1.0);
         },
         {3, 3, 5},
         1.0},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectTable(c.make, c.expected, c.leadOutput);
    }
}

TEST(TriggerGenerators, FirstSampleAfterConstructionIsAnEdgeWhenPositive) {
    // The trigger before the first sample counts as not positive, so a constant 1 gives one edge
    // at sample 0 and none later.
    expectSamples([] { return make<SampleAndHold::Audio>(sequence({5, 6, 7}), 1.0, 1.0, 0.0); }, {5, 5, 5});
    expectSamples([] { return make<PulseCount::Audio>(1.0, 0.0, 1.0, 0.0); }, {1, 1, 1, 1});
    // A trigger held positive across any number of blocks counts once.
    EXPECT_EQ(renderInSegments([] { return make<PulseCount::Audio>(1.0, 0.0, 1.0, 0.0); }, 2000, 37).back(),
              1.0);
}

TEST(TriggerGenerators, ControlClassesHoldOrRampOneValuePerSegment) {
    QuenmoorTest::GeneratorHarness harness;
    // SampleAndHold.Control: edges at samples 3 and 10 of one segment take the input of sample 3, ramped.
    std::vector<double> trig(64, 0.0), input(64, 0.0);
    // Adding 100 makes each value name its own sample, so the result shows which one was taken.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<double>(i) + 100;
    trig[3] = 1;
    trig[10] = 1;
    auto hold = make<SampleAndHold::Control>(sequence(input), sequence(trig), 1.0, 0.0);
    const std::vector<double> held = harness.renderChannel(hold, {64});
    // The ramp starts from 0 and its first sample is already one of 64 steps along, which lets the
    // last sample land exactly on 103.
    EXPECT_DOUBLE_EQ(held[0], 103.0 / 64);
    EXPECT_DOUBLE_EQ(held[63], 103.0);
    EXPECT_EQ(hold->previousOutputValue, 103.0);

    // Gate.Control ramps to the value passed at the segment's last open sample.
    auto gate = make<Gate::Control>(sequence({4, 5, 6, 7}), sequence({1, 1, 0, 0}), 1.0, 0.0);
    const std::vector<double> gated = harness.renderChannel(gate, {4});
    // Sample 1 is the last open one, so the target is 5 and the first of four steps is 1.25.
    EXPECT_DOUBLE_EQ(gated[0], 5.0 / 4);
    EXPECT_DOUBLE_EQ(gated[3], 5.0);

    // SignalChanged.Control: 1 held when any sample changed; Stepper.Control its final value; both with
    // mul 2 and add 1 applied to the held value.
    auto changed = make<SignalChanged::Control>(sequence({0, 0, 3, 3, 3, 3, 3, 3}), 0.5, 2.0, 1.0);
    // The jump from 0 to 3 falls inside this segment, giving 1 * 2 + 1 = 3 on all four samples,
    // those before the jump included.
    EXPECT_EQ(harness.renderChannel(changed, {4}), std::vector<double>(4, 3.0));
    EXPECT_EQ(changed->previousOutputValue, 3.0);
    // The second segment is all 3, as was the end of the first. The last input must carry over
    // between segments, or its first sample would count as a change.
    EXPECT_EQ(harness.renderChannel(changed, {4}), std::vector<double>(4, 1.0));
    auto stepper = make<Stepper::Control>(sequence({1, 0, 1, 0}), 0.0, 0, 7, 1, 0, 2.0, 1.0);
    // Two edges bring the final value to 2, and 2 * 2 + 1 = 5 fills the segment without a ramp.
    EXPECT_EQ(harness.renderChannel(stepper, {4}), std::vector<double>(4, 5.0));
}

TEST(TriggerGenerators, ControlValueBeforeTheFirstComputationIsZero) {
    QuenmoorTest::GeneratorHarness harness;
    // The input is above the upper threshold from the start, yet construction computes nothing, so
    // the output stays 0 until the first pull.
    auto schmidt = make<Schmidt::Control>(1.0, 0.2, 0.8, 1.0, 0.0);
    EXPECT_EQ(schmidt->previousOutputValue, 0.0);
    EXPECT_EQ(harness.renderChannel(schmidt, {16}).back(), 1.0);
}

TEST(TriggerGenerators, StepperRefusesRangesItCannotHold) {
    EXPECT_THROW(make<Stepper::Audio>(0.0, 0.0, 5, 4, 1, 0, 1.0, 0.0), TriggerError);
    // The full range has 2^64 values, one more than an unsigned 64-bit count can hold.
    EXPECT_THROW(make<Stepper::Audio>(0.0, 0.0, std::numeric_limits<int64_t>::min(),
                                      std::numeric_limits<int64_t>::max(), 1, 0, 1.0, 0.0),
                 TriggerError);
    // Steps near the ends of the 64-bit range wrap without overflowing.
    const int64_t big = std::numeric_limits<int64_t>::max();
    expectSamples(
        [&] {
            // The range holds three values and big leaves remainder 1 when divided by 3, so the
            // step acts as 1: from the reset value big to big - 2, then to big - 1.
            return make<Stepper::Audio>(sequence({1, 0, 1}), 0.0, big - 2, big, big, big, 1.0, 0.0);
        },
        {static_cast<double>(big - 2), static_cast<double>(big - 2), static_cast<double>(big - 1)});
}

TEST(TriggerGenerators, NoAllocationOnTheAudioThread) {
    QuenmoorTest::GeneratorHarness harness;
    // Built before the counting starts, since construction allocates. Each class appears in both
    // forms, with signals, constants and noChannel() among the inputs.
    std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<Gate::Audio>(sequence({1, 2}), sequence({1, 0}), 2.0, 1.0),
        make<Gate::Control>(sequence({1, 2}), sequence({1, 0}), 1.0, 0.0),
        make<SampleAndHold::Audio>(sequence({1}), noChannel(), 1.0, 0.0),
        make<SampleAndHold::Control>(sequence({1}), sequence({1}), 1.0, 0.0),
        make<PulseCount::Audio>(sequence({1}), noChannel(), 1.0, 0.0),
        make<PulseCount::Control>(sequence({1}), 0.0, 1.0, 0.0),
        make<Stepper::Audio>(sequence({1}), 0.0, 0, 3, 1, 0, 1.0, 0.0),
        make<Stepper::Control>(sequence({1}), 0.0, 0, 3, 1, 0, 1.0, 0.0),
        make<Schmidt::Audio>(sequence({1}), sequence({0.1}), noChannel(), 1.0, 0.0),
        make<Schmidt::Control>(sequence({1}), 0.2, 0.8, 1.0, 0.0),
        make<SignalChanged::Audio>(sequence({1}), sequence({0.1}), 1.0, 0.0),
        make<SignalChanged::Control>(sequence({1}), 0.1, 1.0, 0.0),
    };
    const auto counts = harness.allocationsWhilePulling(generators, {512, 37, 64});
    // Frees count as much as allocations, because returning memory to the heap can also block the
    // audio thread.
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
