// Event patterns on a live engine, rendered in step with the wall clock: each voice writes a constant into a
// bus of its own, so its add and its removal show as the first and last sounding samples of that bus. A play
// keeps its time on the engine's counter and runs ahead of it by the look-ahead, so its voices are made up
// to that much before they sound.

#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/MachineTimeScale.hpp"

#include "QuenmoorSynth/sequencing/EventPattern.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <vector>

using namespace QuenmoorSynth;
using namespace SequencingTest;
using Clock = std::chrono::steady_clock;

namespace {
class Voice : public ClosureSynthesizer {
public:
    explicit Voice(int64_t bus)
        : ClosureSynthesizer(ValidBus(bus), [] { return ValidGeneratorInput(1.0); })
        , bus(bus) {}
    const int64_t bus;
    double level = 0;
    double pitch = 0;
};

class GatedVoice final : public Voice, public EventGated {
public:
    using Voice::Voice;
    std::shared_ptr<ParameterNode> gate() const override { return gate_; }
    std::shared_ptr<ParameterNode> gate_ = std::make_shared<ParameterNode>(1.0);
    int retriggers = 0;
};

class AwareVoice final : public Voice, public EventSustainAware {
public:
    using Voice::Voice;
    void setSustain(double seconds) override { sustains.push_back(seconds); }
    std::vector<double> sustains;
};

class RetriggeredVoice final : public Voice, public EventGated, public EventRetriggerable {
public:
    using Voice::Voice;
    std::shared_ptr<ParameterNode> gate() const override { return gate_; }
    void retrigger() override { ++retriggers; }
    std::shared_ptr<ParameterNode> gate_ = std::make_shared<ParameterNode>(1.0);
    int retriggers = 0;
};

/// An engine with 512-sample blocks at 48 kHz, rendered in step with the wall clock, and a manual executor
/// served by the test's thread.
struct LiveRun {
    InstalledExecutor main;
    std::shared_ptr<SynthesisEngine> engine;
    std::unique_ptr<PacedRenderer> renderer;
    std::atomic<int64_t> nextBus{2};
    std::vector<std::shared_ptr<Voice>> made; // touched on the main thread only
    std::vector<Clock::time_point> madeAt;

    LiveRun() {
        EngineTest::EngineShape shape;
        shape.blockSize = 512;
        engine = EngineTest::makeEngine(shape);
        engine->start();
        renderer = std::make_unique<PacedRenderer>(engine);
    }
    ~LiveRun() {
        if (renderer) renderer->stop();
    }

    template <class V>
    std::function<std::shared_ptr<V>()> factory() {
        return [this] {
            auto voice = std::make_shared<V>(nextBus++ % 14 + 2);
            made.push_back(voice);
            madeAt.push_back(Clock::now());
            return voice;
        };
    }

    /// Serves the main thread for `seconds`.
    void serve(double seconds) {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        main.executor->runUntil([&] { return Clock::now() >= until; }, std::chrono::seconds(60));
    }

    /// Seconds from `start` to when voice `n` was made.
    double madeAfter(size_t n, Clock::time_point start) const {
        return std::chrono::duration<double>(madeAt[n] - start).count();
    }
};
} // namespace

TEST(EventPattern, ThreeDurationsRepeatedTwicePlaySixVoicesHalfASecondApartEachRemovedAfterItsLegato) {
    LiveRun run;
    auto pattern = std::make_shared<EventPattern<Voice>>(run.factory<Voice>());
    pattern->dur(Pattern<double>::sequence({1, 1, 1}, 1, 0)).repeats(2);
    const auto began = Clock::now();
    auto handle = pattern->play(run.engine);
    EXPECT_TRUE(handle->isPlaying());
    handle->waitUntilComplete(0.6);
    EXPECT_FALSE(handle->isPlaying());
    run.renderer->stop();
    ASSERT_EQ(run.made.size(), 6u);
    for (size_t n = 0; n < run.made.size(); ++n) {
        const auto bus = static_cast<size_t>(run.made[n]->bus);
        const int64_t start = run.renderer->firstSounding[bus];
        const int64_t length = run.renderer->lastSounding[bus] + 1 - start;
        ASSERT_GE(start, 0) << "voice " << n << " never sounded";
        // Removed on its own sample, 0.9 beat (21600 samples at 120 bpm) after its scheduled onset: it sounds
        // no longer than that, and shorter only when a loaded machine made its add late.
        EXPECT_LE(length, 21600) << "voice " << n;
        // Half a second apart on the pattern's timeline, which starts at the play: each voice no earlier than
        // its own time less the look-ahead (and the hop by which the task runs ahead), measured from the play
        // and not from the first voice, whom a busy machine may make late while the later ones keep their
        // times.
        const double due = 0.5 * static_cast<double>(n);
        EXPECT_GE(run.madeAfter(n, began), due - lookAhead(*run.engine) - 0.05) << "voice " << n;
        EXPECT_LT(run.madeAfter(n, began), due + QuenmoorTest::lateBy(1.0)) << "voice " << n;
        if (n > 0) {
            EXPECT_LE(run.madeAt[n - 1], run.madeAt[n]) << "voice " << n;
        }
    }
}

TEST(EventPattern, PassesResetEveryPatternAndAPassWithoutEventsEndsThePlay) {
    struct Case {
        const char* name;
        Pattern<double> dur;
        std::vector<double> levels;
        int64_t repeats;
        std::vector<double> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"three durations, four levels, two passes",
                     Pattern<double>::sequence({1, 1, 1}, 1, 0),
                     {10, 20, 30, 40},
                     2,
                     {10, 20, 30, 10, 20, 30}});
    cases.push_back({"two levels, endless durations, three passes",
                     Pattern<double>::sequence({1}, -1, 0),
                     {5, 6},
                     3,
                     {5, 6, 5, 6, 5, 6}});
    cases.push_back({"no passes", Pattern<double>::sequence({1}, -1, 0), {1, 2}, 0, {}});
    for (auto& c : cases) {
        LiveRun run;
        auto pattern = std::make_shared<EventPattern<Voice>>(run.factory<Voice>());
        pattern->dur(c.dur).bind(&Voice::level, Pattern<double>::sequence(c.levels, 1, 0)).repeats(c.repeats);
        pattern->tempo(6000); // 10 ms per beat
        pattern->play(run.engine)->waitUntilComplete();
        std::vector<double> levels;
        for (const auto& voice : run.made)
            levels.push_back(voice->level);
        EXPECT_EQ(levels, c.expected) << c.name;
    }
}

TEST(EventPattern, LaterBindingsOfOnePropertyWinAndEveryBindingDrawsPerEvent) {
    LiveRun run;
    auto first = Pattern<double>::sequence({1, 2}, 1, 0);
    auto second = Pattern<double>::sequence({7, 8}, 1, 0);
    auto pattern = std::make_shared<EventPattern<Voice>>(run.factory<Voice>());
    pattern->bind(&Voice::level, first).bind([](Voice& voice, double value) { voice.level = value; }, second);
    pattern->tempo(6000).play(run.engine)->waitUntilComplete();
    ASSERT_EQ(run.made.size(), 2u);
    EXPECT_EQ(run.made[0]->level, 7);
    EXPECT_EQ(run.made[1]->level, 8);
    EXPECT_TRUE(first.isExhausted());
    // Played again without a reset: nothing left to draw, so no voice.
    pattern->play(run.engine)->waitUntilComplete();
    EXPECT_EQ(run.made.size(), 2u);
}

TEST(EventPattern, AZeroDurationStartsTheNextVoiceAtOnce) {
    LiveRun run;
    auto pattern = std::make_shared<EventPattern<Voice>>(run.factory<Voice>());
    pattern->dur(Pattern<double>::sequence({0, 1, 1}, 1, 0));
    const auto began = Clock::now();
    pattern->play(run.engine)->waitUntilComplete();
    ASSERT_EQ(run.made.size(), 3u);
    // Each voice no earlier than its own scheduled time (0, 0 and 0.5 s at 120 bpm, less the hop by which the
    // task runs ahead), measured from the play's start: never a gap between two observed times, which a late
    // first voice on a busy machine shrinks, and never an upper bound that load can break.
    EXPECT_LE(run.madeAt[0], run.madeAt[1]);
    EXPECT_GE(std::chrono::duration<double>(run.madeAt[2] - began).count(), 0.45 - lookAhead(*run.engine));
}

TEST(EventPattern, AGatedVoiceHasItsGateClosedAfterItsSustainAndIsNotRemoved) {
    LiveRun run;
    auto pattern = std::make_shared<EventPattern<GatedVoice>>(run.factory<GatedVoice>());
    pattern->dur(Pattern<double>::sequence({2}, 1, 0)).legato(0.5);
    auto handle = pattern->play(run.engine);
    ASSERT_TRUE(run.main.executor->runUntil([&] { return !run.made.empty(); }, std::chrono::seconds(20)));
    auto voice = std::static_pointer_cast<GatedVoice>(run.made[0]);
    ASSERT_TRUE(
        run.main.executor->runUntil([&] { return voice->gate_->value() == 0.0; }, std::chrono::seconds(20)));
    const double closedAfter = std::chrono::duration<double>(Clock::now() - run.madeAt[0]).count();
    // 0.5 beat of sustain at 120 bpm: 0.5 s after the event, on the engine's counter, which the voice was
    // made up to the look-ahead before; within a wait slice and what a busy machine adds. A renderer that
    // fell behind catches its counter up faster than the wall clock, so the wall time from a late hop to the
    // close can be short of the sustain by what the hop's wake-up ahead of the counter allowed.
    EXPECT_GE(closedAfter, 0.5 - lookAhead(*run.engine));
    EXPECT_LT(closedAfter, 0.5 + lookAhead(*run.engine) + QuenmoorTest::lateBy(1.0));
    handle->waitUntilComplete(0.2);
    // Never removed: still sounding when the play ended.
    EXPECT_EQ(run.engine->synthesizerCount(), 1);
}

TEST(EventPattern, StoppingAPlayClosesItsOpenGatesAtOnce) {
    LiveRun run;
    auto pattern = std::make_shared<EventPattern<GatedVoice>>(run.factory<GatedVoice>());
    // Ten seconds of sustain at 120 bpm: a play that ends well before then had its gate closed by the stop,
    // however late a busy machine runs it.
    pattern->dur(Pattern<double>::sequence({40}, -1, 0)).legato(0.5);
    const auto began = Clock::now();
    auto handle = pattern->play(run.engine);
    ASSERT_TRUE(run.main.executor->runUntil([&] { return !run.made.empty(); }, std::chrono::seconds(20)));
    handle->stop();
    handle->waitUntilComplete();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - began).count(), 10.0);
    EXPECT_EQ(std::static_pointer_cast<GatedVoice>(run.made[0])->gate_->value(), 0.0);
    EXPECT_FALSE(handle->isPlaying());
}

TEST(EventPattern, ASustainAwareVoiceIsToldItsSustainAndIsNotRemoved) {
    LiveRun run;
    auto pattern = std::make_shared<EventPattern<AwareVoice>>(run.factory<AwareVoice>());
    pattern->dur(Pattern<double>::sequence({1}, 1, 0));
    pattern->play(run.engine)->waitUntilComplete(0.3);
    ASSERT_EQ(run.made.size(), 1u);
    auto voice = std::static_pointer_cast<AwareVoice>(run.made[0]);
    EXPECT_EQ(voice->sustains, std::vector<double>{0.45});
    EXPECT_EQ(run.engine->synthesizerCount(), 1);
}

TEST(EventPattern, AMonoPatternAddsOneVoiceRetriggersItAndClosesItsGateAtTheEnd) {
    LiveRun run;
    auto pattern = std::make_shared<MonoEventPattern<RetriggeredVoice>>(run.factory<RetriggeredVoice>());
    pattern->dur(Pattern<double>::sequence({1, 1, 1}, 1, 0))
        .bind(&Voice::pitch, Pattern<double>::sequence({60, 62, 64}, 1, 0));
    pattern->tempo(600);
    pattern->play(run.engine)->waitUntilComplete();
    run.main.executor->runPending();
    run.renderer->stop();
    ASSERT_EQ(run.made.size(), 1u);
    auto voice = std::static_pointer_cast<RetriggeredVoice>(run.made[0]);
    EXPECT_EQ(voice->retriggers, 2);
    EXPECT_EQ(voice->pitch, 64);
    EXPECT_EQ(voice->gate_->value(), 0.0);
    EngineTest::render(*run.engine);
    EXPECT_EQ(run.engine->synthesizerCount(), 1);
}

TEST(EventPattern, AMonoVoiceWithoutAGateIsRemovedAfterTheReleaseTail) {
    LiveRun run;
    auto pattern = std::make_shared<MonoEventPattern<Voice>>(run.factory<Voice>());
    pattern->dur(Pattern<double>::sequence({1, 1}, 1, 0)).releaseTail(0.5);
    const int64_t frameAtPlay = run.engine->currentTime();
    pattern->play(run.engine)->waitUntilComplete(0.6);
    run.renderer->stop();
    ASSERT_EQ(run.made.size(), 1u);
    const auto bus = static_cast<size_t>(run.made[0]->bus);
    // Two beats of events and half a beat of tail at 120 bpm: removed no earlier than 1.25 s (60000 frames)
    // after the play began. Counted from the engine's time when the play began, not from the first sounding
    // frame, which a late add on a busy machine moves while the removal keeps its time.
    EXPECT_GE(run.renderer->lastSounding[bus] + 1 - frameAtPlay, 60000 - 1024);
    EXPECT_EQ(run.engine->synthesizerCount(), 0);
}

TEST(EventPattern, AParallelPatternStartsEachChildAfterItsOffset) {
    LiveRun run;
    auto a = std::make_shared<EventPattern<Voice>>(run.factory<Voice>());
    a->dur(Pattern<double>::sequence({1}, 1, 0)).tempo(240);
    auto b = std::make_shared<EventPattern<Voice>>(run.factory<Voice>());
    b->dur(Pattern<double>::sequence({1}, 1, 0)).tempo(240);
    ParallelEventPattern parallel;
    parallel.add(a).addAfter(4, b);
    const auto began = Clock::now();
    auto handle = parallel.play(run.engine, 1);
    EXPECT_EQ(handle->tasks().size(), 2u);
    run.serve(0.6);
    EXPECT_TRUE(handle->isPlaying());
    handle->waitUntilComplete();
    ASSERT_EQ(run.made.size(), 2u);
    // 1 and 5 beats at 240 bpm, each made up to the look-ahead before.
    const double first = std::chrono::duration<double>(run.madeAt[0] - began).count();
    const double second = std::chrono::duration<double>(run.madeAt[1] - began).count();
    EXPECT_GE(first, 0.25 - lookAhead(*run.engine));
    EXPECT_LT(first, 0.25 + QuenmoorTest::lateBy(1.0));
    EXPECT_GE(second, 1.25 - lookAhead(*run.engine));
    EXPECT_LT(second, 1.25 + QuenmoorTest::lateBy(1.0));
}

TEST(EventPattern, WaitUntilCompletePadsAfterTheLastTaskEnded) {
    LiveRun run;
    auto pattern = std::make_shared<EventPattern<Voice>>(run.factory<Voice>());
    pattern->dur(Pattern<double>::sequence({1}, 1, 0)).tempo(600); // ends after 0.1 s less the look-ahead
    const auto began = Clock::now();
    pattern->play(run.engine)->waitUntilComplete(2.0);
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 2.1 + QuenmoorTest::lateBy(1.5));
}

TEST(EventPattern, ADurationThatIsNotFiniteEndsThePlayWithAnErrorAfterClosingItsGates) {
    LiveRun run;
    testing::internal::CaptureStdout();
    auto pattern = std::make_shared<EventPattern<GatedVoice>>(run.factory<GatedVoice>());
    pattern->dur(Pattern<double>::sequence({std::nan("")}, 1, 0));
    auto handle = pattern->play(run.engine);
    handle->waitUntilComplete();
    const auto printed = testing::internal::GetCapturedStdout();
    // On a loaded machine a line about a voice that reached the engine late may come first.
    const size_t error = printed.find("[QuenmoorTask] body threw unexpected error: ");
    ASSERT_NE(error, std::string::npos) << printed;
    EXPECT_TRUE(error == 0 || printed[error - 1] == '\n') << printed;
    ASSERT_EQ(run.made.size(), 1u);
    EXPECT_EQ(std::static_pointer_cast<GatedVoice>(run.made[0])->gate_->value(), 0.0);
}

TEST(EventPatternDeathTest, ProgrammingErrorsStopTheProgram) {
    auto make = [] { return std::make_shared<Voice>(2); };
    EXPECT_DEATH(EventPattern<Voice>(make).legato(-1), "legato");
    EXPECT_DEATH(EventPattern<Voice>(make).legato(std::nan("")), "legato");
    EXPECT_DEATH(EventPattern<Voice>(make).tempo(0), "tempo");
    EXPECT_DEATH(ParallelEventPattern().addAfter(-1, std::make_shared<EventPattern<Voice>>(make)), "offset");
    EXPECT_DEATH(ParallelEventPattern().addAfter(INFINITY, std::make_shared<EventPattern<Voice>>(make)),
                 "offset");
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    EXPECT_DEATH(ParallelEventPattern().play(engine), "without children");
}
