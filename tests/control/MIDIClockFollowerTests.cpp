// The clock follower on an engine whose blocks the test renders: ticks land on exact sample times.

#include "QuenmoorSynth/control/MIDIClockFollower.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include <gtest/gtest.h>

using namespace QuenmoorSynth;

namespace {

/// A started engine of one-sample blocks at 48 kHz, so the test puts ticks on any sample it likes.
struct FollowerFixture {
    // Counts the samples rendered so far; its currentTime() is the time base of the test. The
    // clock built in the constructor shares ownership of it.
    std::shared_ptr<SynthesisEngine> engine;
    std::shared_ptr<QuenmoorClock> clock;
    // The default of 100 differs from the 120 that most tests feed, so a clock still at 100 shows
    // that no estimate has reached it.
    explicit FollowerFixture(double clockBPM = 100) {
        EngineTest::EngineShape shape;
        shape.blockSize = 1;
        engine = EngineTest::makeEngine(shape);
        engine->start();
        clock = std::make_shared<QuenmoorClock>(engine, clockBPM);
    }
    ~FollowerFixture() { engine->stop(); }
    /// Advances the engine to `sample` and feeds a tick there.
    void tickAt(MIDIClockFollower& follower, int64_t sample) {
        // Renders just the distance still missing, so `sample` must not lie before the current
        // time. From 1000, a call with 1500 renders 500 one-sample blocks.
        EngineTest::render(*engine, static_cast<int>(sample - engine->currentTime()));
        follower.handle(MIDIMessage::clock());
    }
};

// One tick gives no interval and so no estimate. The second closes an interval of 1000 samples:
// 1000 / 48000 s times 24 ticks is 0.5 s a beat, or 120 beats per minute.
TEST(MIDIClockFollower, TwoTicksAThousandSamplesApartAre120BeatsPerMinute) {
    FollowerFixture fixture;
    MIDIClockFollower follower(fixture.engine, fixture.clock, 24, 20, 300);
    EXPECT_TRUE(follower.isRunning());
    fixture.tickAt(follower, 0);
    EXPECT_EQ(follower.estimatedBPM(), 0.0);
    EXPECT_EQ(fixture.clock->bpm(), 100.0);
    fixture.tickAt(follower, 1000);
    EXPECT_DOUBLE_EQ(follower.estimatedBPM(), 120.0);
    EXPECT_DOUBLE_EQ(fixture.clock->bpm(), 120.0);
}

TEST(MIDIClockFollower, SmallChangesUpdateTheEstimateButLeaveTheClockAlone) {
    FollowerFixture fixture;
    MIDIClockFollower follower(fixture.engine, fixture.clock, 24, 20, 300);
    // 25 ticks make 24 intervals, which fill the window, so the next interval pushes an old one
    // out.
    for (int64_t tick = 0; tick <= 24; ++tick)
        fixture.tickAt(follower, tick * 1000);
    // The sample of the clock's last tempo change. Comparing it later reveals a push even if the
    // tempo value hardly moved.
    const int64_t anchor = fixture.clock->state().tempoChangeSample;
    ASSERT_DOUBLE_EQ(fixture.clock->bpm(), 120.0);
    // One interval a sample longer: the average moves by 1/24 sample, 0.005 beats per minute.
    fixture.tickAt(follower, 24 * 1000 + 1001);
    EXPECT_NEAR(follower.estimatedBPM(), 120.0 * 1000.0 / (1000.0 + 1.0 / 24.0), 1e-9);
    EXPECT_EQ(fixture.clock->state().tempoChangeSample, anchor);
    EXPECT_DOUBLE_EQ(fixture.clock->bpm(), 120.0);
    // Ten samples more: 0.05 beats per minute, and the clock follows.
    fixture.tickAt(follower, 24 * 1000 + 1001 + 1010);
    // The window now holds 22 intervals of 1000 and those of 1001 and 1010: a mean of 24011 / 24 =
    // 1000.458 samples, or about 119.945 beats per minute.
    EXPECT_LT(follower.estimatedBPM(), 119.95);
    EXPECT_DOUBLE_EQ(fixture.clock->bpm(), follower.estimatedBPM());
    EXPECT_GT(fixture.clock->state().tempoChangeSample, anchor);
}

TEST(MIDIClockFollower, ClampsToItsRange) {
    struct ClampCase {
        int64_t interval;
        double expected;
    };
    // Unclamped, 100 samples a tick would be 1200 beats per minute and 100000 would be 1.2, so
    // each case lands on one end of the range.
    for (const ClampCase c : {ClampCase{100, 300.0}, ClampCase{100000, 20.0}}) {
        FollowerFixture fixture;
        MIDIClockFollower follower(fixture.engine, fixture.clock, 24, 20, 300);
        fixture.tickAt(follower, 0);
        fixture.tickAt(follower, c.interval);
        EXPECT_EQ(follower.estimatedBPM(), c.expected) << c.interval;
        EXPECT_EQ(fixture.clock->bpm(), c.expected) << c.interval;
    }
}

TEST(MIDIClockFollower, StopEndsFollowingAndStartOrContinueResumeAfresh) {
    FollowerFixture fixture;
    MIDIClockFollower follower(fixture.engine, fixture.clock, 24, 20, 300);
    fixture.tickAt(follower, 0);
    fixture.tickAt(follower, 1000);
    follower.handle(MIDIMessage::stop());
    EXPECT_FALSE(follower.isRunning());
    EXPECT_EQ(follower.estimatedBPM(), 0.0);
    // These two ticks are 500 samples apart and would read as 240 if they were followed; the clock
    // keeps the 120 it had.
    fixture.tickAt(follower, 1500);
    fixture.tickAt(follower, 2000);
    EXPECT_EQ(follower.estimatedBPM(), 0.0);
    EXPECT_DOUBLE_EQ(fixture.clock->bpm(), 120.0);
    // Song position and other messages change nothing.
    follower.handle(MIDIMessage::other(0xF2, 0, 0));
    follower.handle(MIDIMessage::noteOn(0, 60, 1));
    EXPECT_FALSE(follower.isRunning());

    for (const MIDIMessage& resume : {MIDIMessage::start(), MIDIMessage::continue_()}) {
        follower.handle(resume);
        EXPECT_TRUE(follower.isRunning());
        const int64_t now = fixture.engine->currentTime();
        // The first tick after a resume gives no estimate; the second gives one from a single interval,
        // and it reaches the clock whatever was pushed before the resume.
        fixture.tickAt(follower, now + 10);
        EXPECT_EQ(follower.estimatedBPM(), 0.0);
        fixture.tickAt(follower, now + 10 + 2000);
        EXPECT_DOUBLE_EQ(follower.estimatedBPM(), 60.0);
        EXPECT_DOUBLE_EQ(fixture.clock->bpm(), 60.0);
        // Moves the clock off 60, so that the second pass, which also estimates 60, passes only if
        // the follower sets the clock again.
        fixture.clock->setBpm(99);
    }
}

TEST(MIDIClockFollower, ResetKeepsFollowingWithAFreshEstimate) {
    FollowerFixture fixture;
    MIDIClockFollower follower(fixture.engine, fixture.clock, 24, 20, 300);
    fixture.tickAt(follower, 0);
    fixture.tickAt(follower, 1000);
    follower.reset();
    EXPECT_TRUE(follower.isRunning());
    EXPECT_EQ(follower.estimatedBPM(), 0.0);
    // Measured from the tick at 1000 this would be an interval of 4000 samples. An estimate of 0
    // shows that the reset forgot that tick.
    fixture.tickAt(follower, 5000);
    EXPECT_EQ(follower.estimatedBPM(), 0.0);
    fixture.tickAt(follower, 6000);
    EXPECT_DOUBLE_EQ(follower.estimatedBPM(), 120.0);
}

TEST(MIDIClockFollower, AveragesOverItsWindowOnly) {
    FollowerFixture fixture;
    MIDIClockFollower follower(fixture.engine, fixture.clock, 2, 20, 300);
    // Intervals 4000, 1000, 1000: a window of two intervals has forgotten the slow one.
    fixture.tickAt(follower, 0);
    fixture.tickAt(follower, 4000);
    EXPECT_DOUBLE_EQ(follower.estimatedBPM(), 30.0);
    fixture.tickAt(follower, 5000);
    // The mean of 4000 and 1000 is 2500 samples, 1.25 s a beat, or 48. At the next tick all three
    // intervals would average 2000 and give 60; the last two alone give 120.
    EXPECT_DOUBLE_EQ(follower.estimatedBPM(), 60.0 / (2500.0 / 48000.0 * 24.0));
    fixture.tickAt(follower, 6000);
    EXPECT_DOUBLE_EQ(follower.estimatedBPM(), 120.0);
}

TEST(MIDIClockFollower, TicksWhileTheEngineStandsStillChangeNothing) {
    FollowerFixture fixture;
    MIDIClockFollower follower(fixture.engine, fixture.clock, 24, 20, 300);
    // The two ticks after this one arrive at the same sample. Their intervals are zero and have no
    // tempo, so neither estimate nor clock may move.
    fixture.tickAt(follower, 100);
    follower.handle(MIDIMessage::clock());
    follower.handle(MIDIMessage::clock());
    EXPECT_EQ(follower.estimatedBPM(), 0.0);
    EXPECT_EQ(fixture.clock->bpm(), 100.0);
}

using MIDIClockFollowerDeathTest = ::testing::Test;

TEST(MIDIClockFollowerDeathTest, RefusesAMeaninglessConfiguration) {
    // This style runs the death test in a freshly executed process instead of a bare fork, which
    // matters once other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto engine = EngineTest::makeEngine();
    auto clock = std::make_shared<QuenmoorClock>(engine, 120);
    // The second argument is a pattern looked for in what the dying process writes to stderr, so
    // each refusal must name the parameter at fault.
    EXPECT_DEATH(MIDIClockFollower(engine, clock, 1, 20, 300), "smoothingWindowTicks");
    EXPECT_DEATH(MIDIClockFollower(engine, clock, 24, 0, 300), "minBPM");
    // Both bounds are positive here; it is their order, 200 above 100, that is refused.
    EXPECT_DEATH(MIDIClockFollower(engine, clock, 24, 200, 100), "minBPM");
}

} // namespace
