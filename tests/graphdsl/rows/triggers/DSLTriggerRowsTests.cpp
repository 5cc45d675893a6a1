/*
 * Checks the trigger and running-measure rows by rendering typed programs and comparing them with
 * graphs built in code. Nearly all rows appear at both audio and control rate, since each rate is
 * a separate class behind one name. A square wave serves as the trigger and a sawtooth as the
 * signal being measured, and the lambdas give all the constructor arguments so that defaults are
 * compared too. The last test covers limits and a missing argument through the errors they give.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "QuenmoorSynth/generators/triggers/RunningMeasures.hpp"
#include "QuenmoorSynth/generators/triggers/TimedTriggers.hpp"
#include "QuenmoorSynth/generators/triggers/TriggerGenerators.hpp"

#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::failureOf;

namespace {

/// A pulse train and a slow sawtooth: triggers and signals that move within the rendered blocks.
ValidGeneratorInput pulses() {
    // The wave swings to both sides of zero, so it gives a rising edge in each cycle, about 300 a
    // second.
    return make<LFSquare::Audio>(300.0, 0.0, 1.0, 0.0);
}
ValidGeneratorInput saw() {
    return make<LFSawtooth::Audio>(110.0, 0.0, 1.0, 0.0);
}

} // namespace

TEST(DSLTriggerRows, RowsRenderTheSamplesOfTheSameGraphBuiltInCode) {
    // The short programs pin the defaults: 0.1 for the duration of Trig and Trig1, 0 for both
    // Schmidt thresholds, and 0, 7, 1 and 0 for Stepper's min, max, step and resetval. The 0.0
    // after the trigger in Stepper and PulseCount is a further input that the programs leave out.
    // One Stepper case counts downwards from other limits, with a resetval of 9 that lies outside
    // min and max and must still be accepted.
    const std::vector<QuenmoorDSLTest::SameGraph> cases = {
        {"Gate(LFSawtooth(110), LFSquare(300))", [] { return make<Gate::Audio>(saw(), pulses(), 1.0, 0.0); }},
        {"Gate.Control(LFSawtooth(110), LFSquare(300), mul: 2)",
         [] { return make<Gate::Control>(saw(), pulses(), 2.0, 0.0); }},
        {"SampleAndHold(LFSawtooth(110), LFSquare(300))",
         [] { return make<SampleAndHold::Audio>(saw(), pulses(), 1.0, 0.0); }},
        {"SampleAndHold.Control(LFSawtooth(110), trig: LFSquare(300))",
         [] { return make<SampleAndHold::Control>(saw(), pulses(), 1.0, 0.0); }},
        {"PulseCount(LFSquare(300))", [] { return make<PulseCount::Audio>(pulses(), 0.0, 1.0, 0.0); }},
        {"PulseCount.Control(LFSquare(300), add: 1)",
         [] { return make<PulseCount::Control>(pulses(), 0.0, 1.0, 1.0); }},
        {"Stepper(LFSquare(300))", [] { return make<Stepper::Audio>(pulses(), 0.0, 0, 7, 1, 0, 1.0, 0.0); }},
        {"Stepper(LFSquare(300), min: -2, max: 2, step: -1, resetval: 9)",
         [] { return make<Stepper::Audio>(pulses(), 0.0, -2, 2, -1, 9, 1.0, 0.0); }},
        {"Stepper.Control(LFSquare(300), max: 3)",
         [] { return make<Stepper::Control>(pulses(), 0.0, 0, 3, 1, 0, 1.0, 0.0); }},
        {"Schmidt(LFSawtooth(110))", [] { return make<Schmidt::Audio>(saw(), 0.0, 0.0, 1.0, 0.0); }},
        {"Schmidt.Control(LFSawtooth(110), lo: -0.5, hi: 0.5)",
         [] { return make<Schmidt::Control>(saw(), -0.5, 0.5, 1.0, 0.0); }},
        {"SignalChanged(LFSquare(300))", [] { return make<SignalChanged::Audio>(pulses(), 0.0, 1.0, 0.0); }},
        {"SignalChanged.Control(LFSawtooth(110), 0.01)",
         [] { return make<SignalChanged::Control>(saw(), 0.01, 1.0, 0.0); }},
        {"Trig(LFSquare(300))", [] { return make<Trig::Audio>(pulses(), 0.1, 1.0, 0.0); }},
        {"Trig.Control(LFSquare(300), dur: 0.001)",
         [] { return make<Trig::Control>(pulses(), 0.001, 1.0, 0.0); }},
        {"Trig1(LFSquare(300), 0.0005)", [] { return make<Trig1::Audio>(pulses(), 0.0005, 1.0, 0.0); }},
        {"Trig1.Control(LFSquare(300))", [] { return make<Trig1::Control>(pulses(), 0.1, 1.0, 0.0); }},
        {"TriggeredDelay(LFSquare(300), 0.001)",
         [] { return make<TriggeredDelay::Audio>(pulses(), 0.001, 1.0, 0.0); }},
        {"TriggeredDelay.Control(LFSquare(300), 0.001)",
         [] { return make<TriggeredDelay::Control>(pulses(), 0.001, 1.0, 0.0); }},
        {"RunningMax(LFSawtooth(110))", [] { return make<RunningMax::Audio>(saw(), 0.0, 1.0, 0.0); }},
        {"RunningMax.Control(LFSawtooth(110), LFSquare(300))",
         [] { return make<RunningMax::Control>(saw(), pulses(), 1.0, 0.0); }},
        {"RunningMin(LFSawtooth(110), LFSquare(300))",
         [] { return make<RunningMin::Audio>(saw(), pulses(), 1.0, 0.0); }},
        {"RunningMin.Control(LFSawtooth(110))",
         [] { return make<RunningMin::Control>(saw(), 0.0, 1.0, 0.0); }},
        {"Slope(LFSawtooth(110))", [] { return make<Slope::Audio>(saw(), 1.0, 0.0); }},
        {"Slope.Control(LFSawtooth(110))", [] { return make<Slope::Control>(saw(), 1.0, 0.0); }},
        {"ZeroCrossing(LFSawtooth(110))", [] { return make<ZeroCrossing::Audio>(saw(), 1.0, 0.0); }},
        {"ZeroCrossing.Control(LFSawtooth(110), mul: 0.5)",
         [] { return make<ZeroCrossing::Control>(saw(), 0.5, 0.0); }},
    };
    // The programs use no buffers, so an empty resolver is enough. Both sides are rendered for the
    // same two blocks.
    QuenmoorDSLTest::expectSameSamples(cases, DSLEmptyResources(), 2);
}

TEST(DSLTriggerRows, LimitsAreBuildErrorsNamingTheRowAndLabel) {
    // Shortens the expected errors to the row and the label at fault.
    const auto outOfRange = [](const char* row, const char* label) {
        return DSLBuildError::numberOutOfRange(row, label);
    };
    // When the limits are the wrong way round, max is the label blamed, not min.
    EXPECT_EQ(failureOf("Stepper(1, min: 5, max: 4)"), outOfRange("Stepper", "max"));
    // These are the ends of the signed 64-bit range. The number of steps between them, max - min +
    // 1, is 2 to the power 64 and fits no 64-bit integer, so the pair is refused although each
    // number is valid alone.
    EXPECT_EQ(failureOf("Stepper.Control(1, min: -9223372036854775808, max: 9223372036854775807)"),
              outOfRange("Stepper", "max"));
    // Equal limits are allowed and leave a range of one value, 4.
    EXPECT_FALSE(failureOf("Stepper(1, min: 4, max: 4)"));
    // The one argument fills the signal input, and the trigger has no default to fall back on.
    EXPECT_EQ(failureOf("Gate(1)"), DSLBuildError::missingArgument("Gate", "trig"));
}
