/*
 * Checks the generators that turn a trigger into a timed pulse: one holds the trigger's level, one
 * holds 1, and one puts out a single-sample pulse after a delay. They are given durations in
 * seconds, and `pulseDurationSamples` is checked for turning seconds into whole samples. Tables of
 * trigger and expected output cover the audio-rate edge cases, long pulses test the state carried
 * across segments, and the control-rate cases show what one value per segment keeps of a pulse.
 */
#include "QuenmoorSynth/generators/triggers/TimedTriggers.hpp"

#include "tests/generators/triggers/ControlTestSupport.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorControlTest;

// At 48000 Hz, 0.0000625 s is 3 samples.
constexpr double threeSamples = 0.0000625;

TEST(TimedTriggers, PulseDurationIsRoundedAndAtLeastOneSample) {
    struct Case {
        double seconds;
        int64_t samples;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Zero, negative and NaN durations still give one sample, and oversized ones the largest
    // integer. Converting a NaN or an out-of-range double to an integer is undefined in C++, so
    // these inputs need answers of their own.
    const std::vector<Case> cases = {
        {threeSamples, 3},
        {0.5 / 48000, 1}, // 0.5 rounds away from zero
        {2.5 / 48000, 3}, // so does 2.5
        {0, 1},
        {-1, 1},
        {std::numeric_limits<double>::quiet_NaN(), 1},
        {inf, std::numeric_limits<int64_t>::max()},
        {1e300, std::numeric_limits<int64_t>::max()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pulseDurationSamples(48000.0, c.seconds), c.samples) << c.seconds;
}

TEST(TimedTriggers, AudioEdgeTablesAcrossBlockBoundaries) {
    struct EdgeCase {
        std::string name;
        std::function<ValidGeneratorInput(const LeadIn&)> make;
        std::vector<double> expected;
    };
    const std::vector<EdgeCase> cases = {
        {"Trig restarts with the new level",
         [](const LeadIn& in) {
             // The second rise at sample 2 cuts the first pulse short, and the new one lasts three
             // samples from there, 2 to 4.
             return make<Trig::Audio>(in({0.7, 0, 0.4, 0, 0, 0}), threeSamples, 1.0, 0.0);
         },
         {0.7, 0.7, 0.4, 0.4, 0.4, 0}},
        {"Trig with dur 0 gives one-sample pulses",
         [](const LeadIn& in) {
             // The 0.5 at sample 3 follows a positive 0.4, so it is no rising edge and starts no
             // pulse.
             return make<Trig::Audio>(in({0.7, 0, 0.4, 0.5, 0}), 0.0, 1.0, 0.0);
         },
         {0.7, 0, 0.4, 0, 0}},
        {"Trig1 outputs 1 for d samples",
         [](const LeadIn& in) {
             // The trigger is still positive at sample 3 when the pulse ends, and that does not
             // start another.
             return make<Trig1::Audio>(in({0.2, 0.3, 0.4, 0.5, 0, 0}), threeSamples, 1.0, 0.0);
         },
         {1, 1, 1, 0, 0, 0}},
        {"TriggeredDelay ignores edges while pending",
         [](const LeadIn& in) {
             // The edge at sample 2 comes while the first pulse is still due at 3; had it counted,
             // a second pulse would follow at sample 5.
             return make<TriggeredDelay::Audio>(in({1, 0, 1, 0, 0, 0}), threeSamples, 1.0, 0.0);
         },
         {0, 0, 0, 1, 0, 0}},
        {"TriggeredDelay ignores an edge on the sample where its pulse comes out",
         [](const LeadIn& in) {
             // The edge at sample 3 coincides with the pulse; had it counted, another 1 would
             // appear at sample 6.
             return make<TriggeredDelay::Audio>(in({1, 0, 0, 1, 0, 0, 0, 0}), threeSamples, 1.0, 0.0);
         },
         {0, 0, 0, 1, 0, 0, 0, 0}},
        {"TriggeredDelay with mul and add",
         [](const LeadIn& in) {
             return make<TriggeredDelay::Audio>(in({1, 0, 0}), 1.0 / 48000, 2.0, 1.0);
         },
         {1, 3, 1}},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // At rest, the case with mul 2 and add 1 puts out 0 * 2 + 1 = 1 instead of 0. It is picked
        // out by its name, so a change to the name must be made here as well.
        expectTable(c.make, c.expected, c.name == "TriggeredDelay with mul and add" ? 1.0 : 0.0);
    }
}

TEST(TimedTriggers, PulsesCarryOverBlocksAndStartAtConstruction) {
    // A pulse of 100 samples started at the first sample (a trigger already positive) crosses every
    // segment boundary.
    std::vector<double> expected(150, 0.0);
    std::fill_n(expected.begin(), 100, 1.0);
    expectSamples([] { return make<Trig1::Audio>(sequence({1}), 100.0 / 48000, 1.0, 0.0); }, expected);
    std::vector<double> delayed(150, 0.0);
    // The delayed pulse is one sample long, unlike the 100-sample pulse above.
    delayed[100] = 1.0;
    expectSamples([] { return make<TriggeredDelay::Audio>(sequence({1}), 100.0 / 48000, 1.0, 0.0); },
                  delayed);
}

TEST(TimedTriggers, ControlClassesHoldTheLastSampleOrThePulse) {
    QuenmoorTest::GeneratorHarness harness;
    // A pulse that ends before the segment's last sample leaves no trace.
    auto trig1 = make<Trig1::Control>(sequence({1}), threeSamples, 1.0, 0.0);
    // The pulse covers samples 0 to 2 and the value is taken at sample 15, where it is over.
    EXPECT_EQ(harness.renderChannel(trig1, {16}), std::vector<double>(16, 0.0));
    // One that covers the last sample holds its level.
    auto trig = make<Trig::Control>(sequence({0, 0, 0, 0.25}), threeSamples, 2.0, 0.0);
    // The pulse starts on the segment's last sample, so its level fills the whole segment: 0.25 *
    // 2 = 0.5.
    EXPECT_EQ(harness.renderChannel(trig, {4}), std::vector<double>(4, 0.5));
    EXPECT_EQ(trig->previousOutputValue, 0.5);
    // TriggeredDelay.Control holds 1 in the segment where the pulse comes out, 0 in the others.
    auto delay = make<TriggeredDelay::Control>(sequence({1}), 20.0 / 48000, 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(delay, {16}), std::vector<double>(16, 0.0));
    // The pulse falls on sample 20, the fifth of this segment, and is not lost although the last
    // sample lies well past it.
    EXPECT_EQ(harness.renderChannel(delay, {16}), std::vector<double>(16, 1.0));
    EXPECT_EQ(harness.renderChannel(delay, {16}), std::vector<double>(16, 0.0));
}

TEST(TimedTriggers, NoAllocationOnTheAudioThread) {
    QuenmoorTest::GeneratorHarness harness;
    // 0.001 seconds are 48 samples, so pulses begin and end, and delayed ones come out, within the
    // first 512 samples pulled.
    const auto counts =
        harness.allocationsWhilePulling({make<Trig::Audio>(sequence({1, 0, 1}), 0.001, 1.0, 0.0),
                                         make<Trig::Control>(sequence({1, 0, 1}), 0.001, 1.0, 0.0),
                                         make<Trig1::Audio>(noChannel(), 0.001, 2.0, 0.0),
                                         make<Trig1::Control>(sequence({1}), 0.001, 1.0, 0.0),
                                         make<TriggeredDelay::Audio>(sequence({1}), 0.001, 1.0, 0.0),
                                         make<TriggeredDelay::Control>(sequence({1}), 0.001, 1.0, 0.0)},
                                        {512, 37, 64});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
