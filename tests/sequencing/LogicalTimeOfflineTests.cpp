// Whatever a routine body does acts at the routine's logical time, and an offline render waits only for
// routines that can still make progress. Each test renders into a file through the offline driver; voices
// write 1 into an output channel of their own while they sound, so every onset is read back on its sample
// and compared with exact arithmetic.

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
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace QuenmoorSynth;
using namespace SequencingTest;

namespace {

/// An engine at 48 kHz with blocks of `blockSize`.
struct Render : OfflineRender {
    Render(double seconds, int64_t channels, int64_t blockSize)
        : OfflineRender(seconds, channels, 48000.0, blockSize) {}
};

std::vector<int64_t> joined(std::vector<int64_t> first, const std::vector<int64_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

/// A pattern of `events` voices on `channel`, `beats` apart at 120 bpm.
std::shared_ptr<EventPattern<ClosureSynthesizer>> patternOn(int64_t channel, int64_t events, double beats) {
    auto pattern = std::make_shared<EventPattern<ClosureSynthesizer>>(
        [channel] { return EngineTest::constant(1.0, channel); });
    pattern->dur(Pattern<double>::sequence({beats}, events, 0));
    return pattern;
}

} // namespace

// "Play this section, then the next": a routine plays A, waits for it to complete (through the pattern's
// handle, through its task, or for the conductor to fall idle), then plays B. The render returns, and B
// starts where A's last beat ends.
TEST(LogicalTimeOffline, APieceThatWaitsForASectionBeforeTheNextRendersBothOnTheirSamples) {
    enum class Wait { handle, task, conductor };
    for (const Wait wait : {Wait::handle, Wait::task, Wait::conductor}) {
        Render render(4.0, 2, 512);
        auto conductor = EventConductor::make(120.0);
        QuenmoorRoutine piece([&, wait](QuenmoorRoutineContext& ctx) {
            auto first = patternOn(0, 4, 1.0);
            if (wait == Wait::conductor) {
                conductor->add(first, EventQuantum::now());
                conductor->waitUntilIdle();
            } else {
                auto handle = first->play(ctx.engine());
                if (wait == Wait::handle)
                    handle->waitUntilComplete();
                else
                    handle->tasks().front()->waitUntilComplete();
            }
            patternOn(1, 3, 1.0)->play(ctx.engine());
        });
        if (wait == Wait::conductor) conductor->start(render.engine);
        piece.start(render.engine);
        render.renderHere();
        conductor->stop();
        const char* name = wait == Wait::handle ? "handle" : wait == Wait::task ? "task" : "conductor";
        const auto first = render.runs(0);
        const auto second = render.runs(1);
        if (wait == Wait::conductor) {
            // The conductor starts A on its first tick; B follows A's four beats from there.
            ASSERT_EQ(first.onsets.size(), 4u) << name;
            EXPECT_EQ(first.onsets, evenlySpaced(first.onsets.front(), 24000, 4)) << name;
            EXPECT_EQ(second.onsets, evenlySpaced(first.onsets.front() + 96000, 24000, 3)) << name;
        } else {
            EXPECT_EQ(first.onsets, evenlySpaced(0, 24000, 4)) << name;
            EXPECT_EQ(second.onsets, evenlySpaced(96000, 24000, 3)) << name;
        }
    }
}

// A routine waits, then starts a pattern: the pattern's beats lie on the routine's grid at any block size,
// and the routine's elapsed beats read what it waited.
TEST(LogicalTimeOffline, APatternStartedAfterAWaitStartsOnTheRoutinesSample) {
    for (const int64_t block : {64, 512}) {
        Render render(2.0, 1, block);
        std::atomic<double> elapsedBeats{-1};
        QuenmoorRoutine routine([&](QuenmoorRoutineContext& ctx) {
            ctx.waitBeats(0.5);
            elapsedBeats = ctx.elapsedBeats();
            patternOn(0, 4, 0.5)->play(ctx.engine());
        });
        routine.start(render.engine);
        render.renderHere();
        EXPECT_EQ(render.runs(0).onsets, evenlySpaced(12000, 12000, 4)) << "block " << block;
        EXPECT_EQ(elapsedBeats.load(), 0.5) << "block " << block;
    }
}

// A tempo change made at a bar line by a routine that waited for it anchors there: every later beat of the
// clock moves from that sample, whatever the block.
TEST(LogicalTimeOffline, ATempoChangeAtABarLineAnchorsOnIt) {
    for (const int64_t block : {64, 512}) {
        Render render(5.0, 1, block);
        auto clock = std::make_shared<QuenmoorClock>(render.engine, 120.0);
        QuenmoorRoutine routine([clock](QuenmoorRoutineContext& ctx) {
            ctx.waitUntilSampleTime(clock->sampleTime(4.0));
            EXPECT_EQ(clock->currentBeat(), 4.0);
            clock->setBpm(60.0);
            for (double beat = 4.0; beat < 7.0; beat += 1.0) {
                auto voice = EngineTest::constant(1.0, 0);
                ctx.schedule(voice, clock->sampleTime(beat));
                ctx.remove(voice, clock->sampleTime(beat + 0.5));
            }
        });
        routine.start(render.engine);
        render.renderHere();
        EXPECT_EQ(clock->state().tempoChangeSample, 96000) << "block " << block;
        EXPECT_EQ(render.runs(0).onsets, evenlySpaced(96000, 48000, 3)) << "block " << block;
    }
}

// A routine pauses a task and a pattern and resumes them 1.25 s later, twenty times over: every render is the
// same, the pause lasts exactly what the routine waited, and nothing after the resume is lost.
TEST(LogicalTimeOffline, PausingAndResumingFromARoutineRendersTheSameFileEveryTime) {
    // 3 s in blocks of 512 are 144384 frames: the voices at 144000 have begun, not ended.
    const Runs expectedPattern{joined(evenlySpaced(0, 6000, 5), evenlySpaced(90000, 6000, 10)),
                               joined(evenlySpaced(5400, 6000, 5), evenlySpaced(95400, 6000, 9)), 144384};
    const Runs expectedTask{joined(evenlySpaced(0, 12000, 3), evenlySpaced(96000, 12000, 5)),
                            joined(evenlySpaced(6000, 12000, 3), evenlySpaced(102000, 12000, 4)), 144384};
    for (int run = 0; run < 20; ++run) {
        Render render(3.0, 2, 512);
        // A voice every quarter beat (0.125 s), each sounding 0.9 of it.
        auto pattern = patternOn(0, -1, 0.25);
        std::shared_ptr<EventPatternHandle> playing;
        auto task = std::make_shared<QuenmoorTask>([](QuenmoorRoutineContext& ctx) {
            for (;;) {
                auto voice = EngineTest::constant(1.0, 1);
                ctx.add(voice);
                ctx.removeAfterBeats(voice, 0.25);
                ctx.waitSeconds(0.25);
            }
        });
        QuenmoorRoutine controller([&](QuenmoorRoutineContext& ctx) {
            ctx.waitSeconds(0.6);
            playing->tasks().front()->pause();
            task->pause();
            ctx.waitSeconds(1.25);
            playing->tasks().front()->resume();
            task->resume();
        });
        playing = pattern->play(render.engine);
        task->start(render.engine);
        controller.start(render.engine);
        render.renderHere();
        playing->stop();
        task->stop();
        playing->waitUntilComplete();
        task->waitUntilComplete();
        ASSERT_EQ(render.runs(0), expectedPattern) << "render " << run;
        ASSERT_EQ(render.runs(1), expectedTask) << "render " << run;
    }
}

// A routine paced by sleeping never waits on the engine's clock: after a few seconds the render names it and
// goes on without it, and stopping the engine's sequencing ends it.
TEST(LogicalTimeOffline, ARenderHeldByASleepingRoutineNamesItAndReturns) {
    Render render(1.0, 1, 256);
    QuenmoorRoutine sleeper([](QuenmoorRoutineContext& ctx) {
        for (;;) {
            ctx.add(EngineTest::constant(0.0, 0));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    sleeper.start(render.engine);
    const auto began = std::chrono::steady_clock::now();
    render.renderHere();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    render.driver->stopSequencing();
    EXPECT_GE(took, ScheduleHorizon::stallSeconds);
    const auto reports = render.driver->stallReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("held at sample 0"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("QuenmoorRoutine #"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("has not waited on the engine's clock"), std::string::npos) << reports[0];
    EXPECT_EQ(render.runs(0).frames, 48128);
    // The routine that never waits ends at its next add once asked to stop.
    ASSERT_TRUE(render.main.executor->runUntil(
        [&] { return sleeper.state() == QuenmoorRoutine::State::stopped; }, std::chrono::seconds(20)));
}

// A render held by a routine that cannot go on is cancelled from another thread before it names the
// routine: start() throws the cancel, and the file holds what was rendered (here nothing).
TEST(LogicalTimeOffline, CancellingARenderEndsItAndKeepsTheFile) {
    Render render(10.0, 1, 256);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    QuenmoorRoutine stuck([&, released](QuenmoorRoutineContext& ctx) {
        ctx.waitSeconds(0.5);
        released.wait();
    });
    stuck.start(render.engine);
    std::thread canceller([&] {
        // The routine holds the render at block 93 (23808 + 256 reaches its deadline at 24000).
        while (render.engine->currentTime() < 23808)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        render.driver->cancel();
    });
    const auto began = std::chrono::steady_clock::now();
    try {
        render.renderHere();
        ADD_FAILURE() << "the render was not cancelled";
    } catch (const NRTDriverError& error) {
        EXPECT_EQ(error.kind(), NRTDriverError::Kind::cancelled);
        EXPECT_EQ(error.duration(), 23808.0 / 48000.0);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    canceller.join();
    release.set_value();
    render.driver->stopSequencing();
    EXPECT_LT(took, ScheduleHorizon::stallSeconds);
    EXPECT_EQ(render.runs(0).frames, 23808);
    EXPECT_TRUE(render.driver->stallReports().empty());
}

// The engine host's results read on the main thread, the natural loop, while each job's build starts a
// pattern: the wait serves the patterns' hops. A stream let go unread waits for its jobs the same way.
TEST(LogicalTimeOffline, EngineHostResultsReadOnTheMainThreadServeTheJobsPatterns) {
    InstalledExecutor main;
    QuenmoorTest::TemporaryFolder folder;
    std::mutex lock;
    std::vector<std::shared_ptr<EventPatternHandle>> plays;
    const auto jobsIn = [&](const std::string& prefix) {
        std::vector<NRTJob> jobs;
        for (const double tempo : {120.0, 90.0})
            jobs.emplace_back(folder / (prefix + std::to_string(static_cast<int>(tempo)) + ".wav"), 2.0,
                              AudioFileFormat::wavFloat32, 128, 48000.0, 1, 0, std::nullopt, 0.0,
                              [&lock, &plays, tempo](SynthesisEngine& engine) {
                                  auto pattern = patternOn(0, -1, 1.0);
                                  pattern->tempo(tempo);
                                  auto handle = pattern->play(engine.weakSelf().lock());
                                  std::lock_guard guard(lock);
                                  plays.push_back(handle);
                              });
        return jobs;
    };
    int finished = 0;
    {
        NRTResultStream stream = EngineHost::renderConcurrent(jobsIn("read"), 2);
        while (stream.next())
            ++finished;
    }
    EXPECT_EQ(finished, 2);
    { NRTResultStream unread = EngineHost::renderConcurrent(jobsIn("unread"), 1); }
    EXPECT_EQ(runsOf(folder / "read120.wav", 0).onsets, evenlySpaced(0, 24000, 4));
    EXPECT_EQ(runsOf(folder / "read90.wav", 0).onsets, evenlySpaced(0, 32000, 3));
    // A job the unread stream started before it was let go finished its file; none started later.
    if (std::filesystem::exists(folder / "unread120.wav")) {
        EXPECT_EQ(runsOf(folder / "unread120.wav", 0).onsets, evenlySpaced(0, 24000, 4));
    }
    for (const auto& play : plays)
        play->waitUntilComplete();
}

// The scope an offline driver renders in: while it lives the engine's routines wake a block ahead, a
// block is awaited until they have issued what falls inside it, and a cancel releases the wait.
TEST(LogicalTimeOffline, AnOfflineRenderScopeAwaitsItsRoutinesAndCanBeCancelled) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    std::atomic<int> hopsRun{0};
    auto task = std::make_shared<QuenmoorTask>([&](QuenmoorRoutineContext& ctx) {
        ctx.onMain([&] { ++hopsRun; });
        ctx.waitSeconds(1.0);
        ctx.onMain([&] { ++hopsRun; });
        ctx.waitSeconds(1.0);
    });
    auto horizon = ScheduleHorizon::of(*engine);
    EXPECT_FALSE(horizon->isRenderedOffline());
    {
        OfflineRenderScope scope(*engine);
        EXPECT_TRUE(horizon->isRenderedOffline());
        task->start(engine);
        // Sample 0: the task holds it until it has run its first hop and waits for its first second.
        scope.awaitBlock(0);
        EXPECT_EQ(hopsRun, 1);
        // A block that ends at or past one second waits for what the task does then; the counter stands
        // still, so the wait only ends by the cancel.
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            horizon->cancelOfflineRender();
        });
        scope.awaitBlock(static_cast<int64_t>(engine->sampleRate()));
        canceller.join();
        EXPECT_TRUE(scope.isCancelled());
        EXPECT_EQ(hopsRun, 1);
        scope.stopKeepers();
        task->waitUntilComplete();
    }
    EXPECT_FALSE(horizon->isRenderedOffline());
    EXPECT_EQ(horizon->keeperCount(), 0);
}

namespace {

/// A voice that sounds the value of its parameter `level` on channel 0, read sample by sample.
class LevelVoice final : public ClosureSynthesizer, public EventRetriggerable {
public:
    LevelVoice()
        : ClosureSynthesizer(ValidBus(0), [this] {
            return ValidGeneratorInput(
                Closure([level = level](const SynthGraph&, int64_t) { return level->value(); }));
        }) {}
    void retrigger() override { level->setValue(level->value() + 0.5); }
    std::shared_ptr<ParameterNode> level = std::make_shared<ParameterNode>(0.0);
};

/// The first block start at or after `sample`.
int64_t blockAtOrAfter(int64_t sample, int64_t block) {
    return (sample + block - 1) / block * block;
}

} // namespace

// A mono pattern writes each event's values, and retriggers its voice, on the event's beat: exactly there
// when the beat starts a block, else at the start of the block after it, never before.
TEST(LogicalTimeOffline, AMonoPatternsValuesChangeOnTheirBeat) {
    for (const int64_t block : {64, 512}) {
        Render render(2.0, 1, block);
        auto pattern =
            std::make_shared<MonoEventPattern<LevelVoice>>([] { return std::make_shared<LevelVoice>(); });
        pattern->bind([](LevelVoice& voice, double value) { voice.level->setValue(value); },
                      Pattern<double>::sequence({1.0, 2.0, 3.0}, 1, 0));
        // Long enough that the last value sounds before the release tail removes the voice.
        pattern->dur(Pattern<double>::sequence({1.0}, -1, 0)).releaseTail(0.5);
        auto playing = pattern->play(render.engine);
        render.renderHere();
        playing->stop();
        playing->waitUntilComplete();
        // Retriggered from the second event on: each value then sounds 0.5 higher.
        const std::vector<std::pair<int64_t, float>> expected{
            {0, 1.0f}, {blockAtOrAfter(24000, block), 2.5f}, {blockAtOrAfter(48000, block), 3.5f}};
        auto changes = changesOf(render.path, 0);
        // The voice is removed half a beat after the last event's beat.
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back().first, 84000) << "block " << block;
        changes.pop_back();
        EXPECT_EQ(changes, expected) << "block " << block;
    }
}

// A routine's set() after a wait takes effect on the beat it waited for, also the last one before the body
// ends.
TEST(LogicalTimeOffline, ARoutinesSetAfterAWaitTakesEffectOnItsBeat) {
    for (const int64_t block : {64, 512}) {
        Render render(2.0, 1, block);
        auto voice = std::make_shared<LevelVoice>();
        QuenmoorRoutine routine([voice](QuenmoorRoutineContext& ctx) {
            ctx.set(voice->level, 1.0);
            ctx.add(voice);
            ctx.waitBeats(1.0);
            ctx.set(voice->level, 2.0);
            ctx.waitBeats(1.0);
            ctx.set(voice->level, 3.0);
        });
        routine.start(render.engine);
        render.renderHere();
        const std::vector<std::pair<int64_t, float>> expected{
            {0, 1.0f}, {blockAtOrAfter(24000, block), 2.0f}, {blockAtOrAfter(48000, block), 3.0f}};
        EXPECT_EQ(changesOf(render.path, 0), expected) << "block " << block;
    }
}

// A gated voice's gate closes on the sample its sustain ends, on the engine's counter.
TEST(LogicalTimeOffline, AGatedVoicesGateClosesOnTheSampleItsSustainEnds) {
    class GatedLevel final : public ClosureSynthesizer, public EventGated {
    public:
        GatedLevel()
            : ClosureSynthesizer(ValidBus(0), [this] {
                return ValidGeneratorInput(
                    Closure([gate = gate_](const SynthGraph&, int64_t) { return gate->value(); }));
            }) {}
        std::shared_ptr<ParameterNode> gate() const override { return gate_; }
        std::shared_ptr<ParameterNode> gate_ = std::make_shared<ParameterNode>(1.0);
    };
    Render render(2.0, 1, 64);
    auto pattern = std::make_shared<EventPattern<GatedLevel>>([] { return std::make_shared<GatedLevel>(); });
    // Two beats apart, each gate open for one of them (0.5 s, 24000 samples).
    pattern->dur(Pattern<double>::sequence({2.0}, 2, 0)).legato(0.5);
    auto playing = pattern->play(render.engine);
    render.renderHere();
    playing->waitUntilComplete();
    const auto runs = render.runs(0);
    EXPECT_EQ(runs.onsets, (std::vector<int64_t>{0, 48000}));
    EXPECT_EQ(runs.ends, (std::vector<int64_t>{24000, 72000}));
}

// Two routines act on one beat: the first started changes the clock's tempo, the second schedules on the
// clock. They act in the order they started, every render alike; started the other way round, the second
// reads the tempo before the change.
TEST(LogicalTimeOffline, RoutinesThatWakeForOneBeatActInTheOrderTheyStarted) {
    for (const bool tempoFirst : {true, false}) {
        for (int run = 0; run < 6; ++run) {
            Render render(4.0, 1, 512);
            auto clock = std::make_shared<QuenmoorClock>(render.engine, 120.0);
            QuenmoorRoutine changer([clock](QuenmoorRoutineContext& ctx) {
                ctx.waitUntilSampleTime(clock->sampleTime(2.0));
                clock->setBpm(60.0);
            });
            QuenmoorRoutine scheduler([clock](QuenmoorRoutineContext& ctx) {
                ctx.waitUntilSampleTime(clock->sampleTime(2.0));
                auto voice = EngineTest::constant(1.0, 0);
                ctx.schedule(voice, clock->sampleTime(3.0));
                ctx.remove(voice, clock->sampleTime(3.5));
            });
            if (tempoFirst) {
                changer.start(render.engine);
                scheduler.start(render.engine);
            } else {
                scheduler.start(render.engine);
                changer.start(render.engine);
            }
            render.renderHere();
            // Beat 2 is sample 48000; beat 3 one second later at 60 bpm, half a second at 120.
            const int64_t expected = tempoFirst ? 96000 : 72000;
            ASSERT_EQ(render.runs(0).onsets, std::vector<int64_t>{expected})
                << (tempoFirst ? "tempo first" : "schedule first") << ", render " << run;
        }
    }
}

// A voice whose hop reaches a live engine after its sample has passed is counted late, with how late.
TEST(LogicalTimeOffline, AVoiceThatReachesTheEngineAfterItsSampleIsCountedLate) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    auto horizon = ScheduleHorizon::of(*engine);
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    auto task = std::make_shared<QuenmoorTask>([going](QuenmoorRoutineContext& ctx) {
        going.wait();
        // Its logical time is the sample it started at; the engine has rendered past it meanwhile.
        ctx.add(EngineTest::constant(1.0, 0));
    });
    task->start(engine);
    EngineTest::render(*engine, 4);
    const int64_t late = engine->currentTime();
    ASSERT_GT(late, 0);
    go.set_value();
    task->waitUntilComplete();
    main.executor->runPending();
    EXPECT_EQ(horizon->lateVoiceCount(), 1);
    EXPECT_EQ(horizon->mostSamplesLate(), late);
}
