/*
 * Pins down how a tempo clock turns the engine's sample counter into beats, and beats back into
 * sample times. Apart from the last test, the counter moves only when a test renders blocks by
 * hand, so the expected values can be worked out exactly. The tests follow one mapping, an anchor
 * sample with its beat and a tempo, through creation, tempo changes, rounding, an engine stop and
 * values out of range. The last one reads it while one thread renders and another changes the
 * tempo.
 */
#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;
using namespace EngineTest;

namespace {
/// A started engine at 48 kHz with 64-sample blocks, so 24000 samples (one beat at 120 bpm) are 375 blocks.
std::shared_ptr<SynthesisEngine> startedEngine(double sampleRate = 48000.0) {
    EngineShape shape;
    shape.sampleRate = sampleRate;
    auto engine = makeEngine(shape);
    engine->start();
    return engine;
}
} // namespace

TEST(QuenmoorClock, FollowsTheEngineCounterFromItsEpoch) {
    auto engine = startedEngine();
    // Ten blocks put the epoch at 640 rather than 0, so a clock that counted beats from the
    // engine's start would fail below.
    render(*engine, 10);
    QuenmoorClock clock(engine, 120);
    EXPECT_EQ(clock.epoch(), 640);
    EXPECT_EQ(clock.currentBeat(), 0.0);
    EXPECT_EQ(clock.sampleTime(1.0), 640 + 24000);
    render(*engine, 375);
    EXPECT_DOUBLE_EQ(clock.currentBeat(), 1.0);
    EXPECT_EQ(clock.epoch(), 640);
}

TEST(QuenmoorClock, TempoChangeKeepsTheSoundingBeatAndMovesLaterOnes) {
    auto engine = startedEngine();
    QuenmoorClock clock(engine, 120);
    render(*engine, 2 * 375);
    ASSERT_DOUBLE_EQ(clock.currentBeat(), 2.0);
    // At 48000 samples the clock is on beat 2. Reading those samples at 60 bpm from the old anchor
    // would give beat 1, so the change has to move the anchor to the present.
    clock.setBpm(60);
    EXPECT_DOUBLE_EQ(clock.currentBeat(), 2.0);
    EXPECT_EQ(clock.bpm(), 60.0);
    const auto anchor = clock.state().tempoChangeSample;
    EXPECT_EQ(anchor, 48000);
    EXPECT_EQ(clock.sampleTime(2.0), anchor);
    EXPECT_EQ(clock.sampleTime(3.0), anchor + 48000);
    // A beat before the anchor is placed with the current tempo, without clamping.
    EXPECT_EQ(clock.sampleTime(1.0), anchor - 48000);
    render(*engine, 750);
    EXPECT_DOUBLE_EQ(clock.currentBeat(), 3.0);
    // A read-modify-write goes through the same re-anchoring.
    clock.setBpm(clock.bpm() + 60);
    EXPECT_DOUBLE_EQ(clock.currentBeat(), 3.0);
    EXPECT_EQ(clock.sampleTime(4.0), 96000 + 24000);
}

TEST(QuenmoorClock, HalfSamplesRoundAwayFromZero) {
    // At 32768 Hz and 60 bpm a beat of 10.5 / 32768 is exactly 10.5 samples after the anchor.
    auto engine = startedEngine(32768.0);
    render(*engine, 3);
    QuenmoorClock clock(engine, 60);
    // At 60 bpm a beat is one second, and dividing by a power of two is exact in binary, so this
    // is a true tie; rounding to even would give 10 instead of 11.
    const double halfway = 10.5 / 32768.0;
    EXPECT_EQ(clock.sampleTime(halfway), clock.epoch() + 11);
    EXPECT_EQ(clock.sampleTime(-halfway), clock.epoch() - 11);
}

TEST(QuenmoorClock, NextBeatIsTheFirstWholeBeatStrictlyAfter) {
    auto engine = startedEngine();
    QuenmoorClock clock(engine, 120);
    struct Case {
        double after;
        double beat;
    };
    // The negative cases need a floor: cutting -0.25 to 0 and adding one would give beat 1, not 0.
    for (auto [after, beat] : std::vector<Case>{{3.0, 4}, {3.999, 4}, {-0.25, 0}, {4.0, 5}, {-1.0, 0}})
        EXPECT_EQ(clock.nextBeat(after), clock.sampleTime(beat)) << "after " << after;
    render(*engine, 375 + 10);
    // Without a beat: after the current one (1.03 here).
    EXPECT_EQ(clock.nextBeat(), 48000);
}

TEST(QuenmoorClock, StandsStillWhileTheEngineIsStoppedAndGoesOnAfterARestart) {
    auto engine = startedEngine();
    QuenmoorClock clock(engine, 120);
    render(*engine, 375);
    engine->stop();
    const double stopped = clock.currentBeat();
    EXPECT_DOUBLE_EQ(stopped, 1.0);
    // Real time passes here without a block being rendered, so the beat must stay exactly equal,
    // not just close.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(clock.currentBeat(), stopped);
    engine->start();
    EXPECT_EQ(clock.currentBeat(), stopped);
    render(*engine, 375);
    EXPECT_DOUBLE_EQ(clock.currentBeat(), 2.0);
}

TEST(QuenmoorClock, TimesThatAreNotFiniteOrDoNotFitAreErrors) {
    auto engine = startedEngine();
    QuenmoorClock clock(engine, 120);
    const double inf = std::numeric_limits<double>::infinity();
    for (double beat : {std::nan(""), inf, -inf, 1e300, -1e300}) {
        EXPECT_THROW(clock.sampleTime(beat), EngineTimeError) << beat;
        EXPECT_THROW(clock.nextBeat(beat), EngineTimeError) << beat;
    }
    // The counter's top is 2^63 - 1 samples, a little over 384307168202282 beats at 120 bpm and 48 kHz.
    EXPECT_THROW(clock.sampleTime(384307168202283.0), EngineTimeError);
    // The product is a multiple of 1024, the spacing of doubles just below 2^63, so it is exact
    // even in floating point.
    EXPECT_EQ(clock.sampleTime(384307168202000.0), int64_t{384307168202000} * 24000);
}

TEST(QuenmoorClockDeathTest, TempoMustBeGreaterThanZero) {
    auto engine = startedEngine();
    // NaN fails every ordered comparison, so a check written as bpm <= 0 would let it through.
    for (double bpm : {0.0, -1.0, std::nan("")}) {
        EXPECT_DEATH(QuenmoorClock(engine, bpm), "tempo must be greater than 0");
        QuenmoorClock clock(engine, 120);
        EXPECT_DEATH(clock.setBpm(bpm), "tempo must be greater than 0");
    }
}

TEST(QuenmoorClockConcurrency, ReadersSeeAConsistentMappingWhileTheTempoChangesAndTheEngineRenders) {
    auto engine = startedEngine();
    QuenmoorClock clock(engine, 120);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        AudioThreadScope scope;
        for (int block = 0; block < 3000; ++block)
            engine->processBlock();
        done = true;
    });
    std::thread tempo([&] {
        for (int change = 0; !done; ++change)
            clock.setBpm(change % 2 == 0 ? 60.0 : 240.0);
    });
    // The beat never runs backwards, and the next whole beat never lies before the present.
    double previous = 0.0;
    while (!done) {
        const double beat = clock.currentBeat();
        EXPECT_GE(beat, previous - 1e-9);
        previous = beat;
        const auto state = clock.state();
        EXPECT_TRUE(state.bpm == 60.0 || state.bpm == 240.0 || state.bpm == 120.0);
        // The counter is read before nextBeat() because it only grows; read afterwards, it could
        // already have passed the beat returned.
        const int64_t before = engine->currentTime();
        EXPECT_GE(clock.nextBeat(), before);
    }
    audio.join();
    tempo.join();
}
