// Patterns, routines and the conductor rendered into files by the offline driver: every voice writes 1 into
// an output channel of its own while it sounds, so the file read back through libsndfile shows each onset
// and each end on its sample, and the tests compare them with exact arithmetic.

#include "tests/sequencing/OfflineRenderSupport.hpp"
#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/OutsideTools.hpp"

#include "QuenmoorSynth/drivers/EngineHost.hpp"
#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/engine/ScheduleHorizon.hpp"
#include "QuenmoorSynth/sequencing/EventConductor.hpp"
#include "QuenmoorSynth/sequencing/EventPattern.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutine.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace QuenmoorSynth;
using namespace SequencingTest;

namespace {

/// A factory of voices that write 1 into output `channel`.
std::function<std::shared_ptr<ClosureSynthesizer>()> voicesOn(int64_t channel) {
    return [channel] { return EngineTest::constant(1.0, channel); };
}

} // namespace

TEST(OfflineSequencing, APatternRendersOneVoicePerBeatOnItsExactSamplesOnEitherThread) {
    for (const bool onWorker : {false, true}) {
        OfflineRender render(8.0, 1);
        auto pattern = std::make_shared<EventPattern<ClosureSynthesizer>>(voicesOn(0));
        // Every default: one beat apart at 120 bpm, each voice removed after 0.9 beat.
        auto handle = pattern->play(render.engine);
        if (onWorker)
            render.renderOnWorker();
        else
            render.renderHere();
        handle->stop();
        handle->waitUntilComplete();
        const auto runs = render.runs(0);
        EXPECT_EQ(runs.onsets, evenlySpaced(0, 24000, 16)) << (onWorker ? "worker" : "calling thread");
        EXPECT_EQ(runs.ends, evenlySpaced(21600, 24000, 16)) << (onWorker ? "worker" : "calling thread");
    }
}

// Ten minutes at 8 kHz: a pattern at 120 bpm (channel 0), voices a routine schedules at the sample times of a
// QuenmoorClock at 120 bpm (channel 1), and a routine waiting in beats whose tempo changes in the middle of
// every bar between 97 and 200 bpm (channel 2). Nothing drifts: the pattern and the clock agree on every
// beat, and the routine's onsets are the exact sums of its beats.
TEST(OfflineSequencing, APatternARoutineAcrossTempoChangesAndClockVoicesKeepTheirSamplesForTenMinutes) {
    constexpr double rate = 8000.0;
    constexpr int64_t beats = 1200;
    OfflineRender render(600.0, 3, rate, 128);
    auto pattern = std::make_shared<EventPattern<ClosureSynthesizer>>(voicesOn(0));
    auto playing = pattern->play(render.engine);

    auto clock = std::make_shared<QuenmoorClock>(render.engine, 120.0);
    QuenmoorRoutine clocked([clock](QuenmoorRoutineContext& ctx) {
        for (int64_t beat = 0;; ++beat) {
            auto voice = EngineTest::constant(1.0, 1);
            ctx.schedule(voice, clock->sampleTime(static_cast<double>(beat)));
            ctx.remove(voice, clock->sampleTime(static_cast<double>(beat) + 0.45));
            ctx.waitUntilSampleTime(clock->sampleTime(static_cast<double>(beat + 1)));
        }
    });
    QuenmoorRoutine tempoChanges([](QuenmoorRoutineContext& ctx) {
        for (int64_t beat = 0;; ++beat) {
            if (beat % 4 == 0) ctx.setTempo(97.0);
            if (beat % 4 == 2) ctx.setTempo(200.0);
            auto voice = EngineTest::constant(1.0, 2);
            ctx.add(voice);
            ctx.removeAfterBeats(voice, 0.5);
            ctx.waitBeats(1.0);
        }
    });
    clocked.start(render.engine);
    tempoChanges.start(render.engine);
    render.renderHere();
    playing->stop();
    clocked.stop();
    tempoChanges.stop();
    playing->waitUntilComplete();
    render.main.executor->runUntil(
        [&] {
            return clocked.state() != QuenmoorRoutine::State::running &&
                   tempoChanges.state() != QuenmoorRoutine::State::running;
        },
        std::chrono::seconds(20));

    const auto patternRuns = render.runs(0);
    EXPECT_EQ(patternRuns.onsets, evenlySpaced(0, 4000, beats));
    EXPECT_EQ(patternRuns.ends, evenlySpaced(3600, 4000, beats));
    // The clock's voices start with the pattern's, beat for beat.
    const auto clockRuns = render.runs(1);
    EXPECT_EQ(clockRuns.onsets, patternRuns.onsets);
    EXPECT_EQ(clockRuns.ends, evenlySpaced(1800, 4000, beats));

    // Exact sums in units of 1 / 19400 sample (97 x 200): a beat at 97 bpm is 480000 / 97 samples at 8 kHz,
    // one at 200 bpm 2400.
    std::vector<int64_t> expected, expectedEnds;
    __int128 position = 0;
    constexpr __int128 unit = 19400;
    const auto rounded = [](__int128 value) { return static_cast<int64_t>((2 * value + unit) / (2 * unit)); };
    for (int64_t beat = 0;; ++beat) {
        const __int128 length = beat % 4 < 2 ? __int128(480000) * 200 : __int128(2400) * unit;
        if (rounded(position) >= static_cast<int64_t>(600 * rate)) break;
        expected.push_back(rounded(position));
        // Half a beat, truncated to a sample, after the onset's own sample.
        expectedEnds.push_back(rounded(position) + static_cast<int64_t>(length / 2 / unit));
        position += length;
    }
    const auto routineRuns = render.runs(2);
    EXPECT_EQ(routineRuns.onsets, expected);
    // Every voice's end, but that of a last voice still sounding when the file ends.
    if (!expectedEnds.empty() && expectedEnds.back() >= static_cast<int64_t>(600 * rate))
        expectedEnds.pop_back();
    EXPECT_EQ(routineRuns.ends, expectedEnds);
}

TEST(OfflineSequencing, AConductorAtNinetyBpmPlaysAPatternWithoutATempoOfItsOwnAtNinety) {
    OfflineRender render(6.0, 1);
    auto conductor = EventConductor::make(90.0);
    auto pattern = std::make_shared<EventPattern<ClosureSynthesizer>>(voicesOn(0));
    pattern->dur(Pattern<double>::sequence({1.0}, 6, 0));
    conductor->add(pattern, EventQuantum::nextBeat());
    conductor->start(render.engine);
    render.renderHere();
    conductor->stop();
    conductor->waitUntilIdle();
    // Beat 1 of the conductor at 90 bpm is 32000 samples after its start; the pattern's beats are 0.6667 s
    // (32000 samples) apart, each voice sounding 0.9 of one.
    const auto runs = render.runs(0);
    EXPECT_EQ(runs.onsets, evenlySpaced(32000, 32000, 6));
    EXPECT_EQ(runs.ends, evenlySpaced(32000 + 28800, 32000, 6));
}

TEST(OfflineSequencing, ARoutineThatEndedWasStoppedOrIsPausedHoldsNoRender) {
    OfflineRender render(2.0, 1);
    auto endless = std::make_shared<QuenmoorTask>([](QuenmoorRoutineContext& ctx) {
        for (;;)
            ctx.waitSeconds(0.01);
    });
    auto paused = std::make_shared<QuenmoorTask>([](QuenmoorRoutineContext& ctx) {
        for (;;)
            ctx.waitSeconds(0.01);
    });
    // Adds a voice at 0.25 s, then stops the endless task and pauses the other one, and ends at 0.5 s.
    QuenmoorRoutine ending([endless, paused](QuenmoorRoutineContext& ctx) {
        ctx.waitSeconds(0.25);
        ctx.add(EngineTest::constant(1.0, 0));
        endless->stop();
        paused->pause();
        ctx.waitSeconds(0.25);
    });
    endless->start(render.engine);
    paused->start(render.engine);
    ending.start(render.engine);
    render.renderHere();
    paused->stop();
    paused->waitUntilComplete();
    endless->waitUntilComplete();
    const auto runs = render.runs(0);
    EXPECT_EQ(runs.onsets, std::vector<int64_t>{12000});
    EXPECT_EQ(ScheduleHorizon::of(*render.engine)->keeperCount(), 0);
}

// Two render jobs of the engine host, each on a thread of its own, each playing a pattern its build started
// (at 120 and at 90 bpm); the main thread serves the patterns' hops while another thread takes the results.
TEST(OfflineSequencing, RenderJobsOfTheEngineHostWaitForTheirPatterns) {
    InstalledExecutor main;
    QuenmoorTest::TemporaryFolder folder;
    std::mutex lock;
    std::vector<std::shared_ptr<EventPatternHandle>> plays;
    std::vector<NRTJob> jobs;
    for (const double tempo : {120.0, 90.0})
        jobs.emplace_back(folder / ("job" + std::to_string(static_cast<int>(tempo)) + ".wav"), 4.0,
                          AudioFileFormat::wavFloat32, 128, 48000.0, 1, 0, std::nullopt, 0.0,
                          [&, tempo](SynthesisEngine& engine) {
                              auto pattern = std::make_shared<EventPattern<ClosureSynthesizer>>(voicesOn(0));
                              pattern->tempo(tempo);
                              auto handle = pattern->play(engine.weakSelf().lock());
                              std::lock_guard guard(lock);
                              plays.push_back(handle);
                          });
    std::atomic<int> finished{0};
    std::thread consumer([&] {
        NRTResultStream stream = EngineHost::renderConcurrent(jobs, 2);
        while (stream.next())
            ++finished;
        finished += 10;
    });
    ASSERT_TRUE(main.executor->runUntil([&] { return finished >= 10; }, std::chrono::seconds(120)));
    consumer.join();
    EXPECT_EQ(finished, 12);
    for (const auto& play : plays) {
        play->stop();
        play->waitUntilComplete();
    }
    EXPECT_EQ(runsOf(folder / "job120.wav", 0).onsets, evenlySpaced(0, 24000, 8));
    EXPECT_EQ(runsOf(folder / "job90.wav", 0).onsets, evenlySpaced(0, 32000, 6));
}
