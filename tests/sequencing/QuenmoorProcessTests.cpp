/*
 * Plays processes on a test engine and checks their life from play through release or kill back to
 * idle, including the bus and the nodes they must give back. The test thread acts as the main
 * thread: the installed executor runs the coroutine bodies and callbacks only while a test drives
 * it, and audio time moves only when blocks are rendered. The tests therefore alternate between
 * rendering and serving the executor until a state is reached. Baselines for the first free bus
 * pair and the node count are taken before play and compared after teardown.
 */
#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/engine/BusAllocator.hpp"
#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorProcess.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorProcessError.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace QuenmoorSynth;
using namespace SequencingTest;
using namespace std::chrono_literals;

namespace {
// Adds one constant source of 0.5 per channel at the head of the process, on consecutive buses
// starting at its route bus. With a null wakes the body ends there; otherwise it records the time
// after each wait. The context is passed by value so that the coroutine frame keeps it alive
// across suspensions.
QuenmoorProcessBody sourceAtHead(std::shared_ptr<QuenmoorProcessContext> ctx, std::vector<double>* wakes) {
    for (int64_t k = 0; k < ctx->numChannels(); ++k)
        ctx->add(EngineTest::constant(0.5, ctx->routeBus().index + k),
                 QuenmoorProcessContext::Position::head());
    if (!wakes) co_return;
    for (double step : {0.05, 0.05, 0.1}) {
        co_await ctx->wait(step);
        wakes->push_back(ctx->now());
    }
}
} // namespace

TEST(QuenmoorProcess, AReleasedProcessEndsWithinItsReleaseAndGivesEverythingBack) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    // The first free pair serves as a leak check: it differs while the process holds its bus and
    // must be the same again after teardown.
    const int64_t baselineBus = firstFreePair(*engine);
    const int64_t baselineNodes = engine->mainGroup()->count();
    int finished = 0;
    QuenmoorProcess::Settings settings(asr());
    settings.amp = 0.5;
    settings.procOut = AudioBus(0, 2);
    settings.body = [](auto ctx) { return sourceAtHead(std::move(ctx), nullptr); };
    settings.onFinished = [&] { ++finished; };
    auto process = QuenmoorProcess::make("pad", settings);

    process->play(engine);
    EXPECT_EQ(process->state(), QuenmoorProcess::State::running);
    EXPECT_NE(firstFreePair(*engine), baselineBus);
    // The body starts on the main thread and posts its add from there.
    ASSERT_TRUE(main.executor->runUntil([&] { return main.executor->pendingCount() == 0; }, 20s));
    EngineTest::render(*engine, 30); // 40 ms: past the attack
    const auto out = EngineTest::busSamples(*engine, 0);
    // The source of 0.5 times the amplitude of 0.5 gives 0.25 once the envelope has reached 1.
    EXPECT_NEAR(out.back(), 0.25, 0.02) << "source x envelope x amplitude";
    EXPECT_EQ(engine->mainGroup()->count(), baselineNodes + 1);

    process->release();
    EXPECT_TRUE(process->isReleasing());
    // Engine time is read after release() and before any further block, so the difference below
    // covers the whole release.
    const int64_t releasedAt = engine->currentTime();
    ASSERT_TRUE(renderUntil(*engine, *main.executor,
                            [&] { return process->state() == QuenmoorProcess::State::idle; }));
    // Gone no earlier than the envelope's release; the engine has rendered at least the 50 ms.
    EXPECT_GE(engine->currentTime() - releasedAt, int64_t(0.05 * 48000) - 64);
    EngineTest::render(*engine, 2);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(engine->mainGroup()->count(), baselineNodes);
    EXPECT_EQ(firstFreePair(*engine), baselineBus);
    EXPECT_EQ(EngineTest::busSamples(*engine, 0).back(), 0.0f);

    // A torn-down process starts again; kill ends it at once, onFinished once more.
    process->play(engine);
    EXPECT_TRUE(process->isRunning());
    process->kill();
    // The second kill must not report the end again. The pending work is run after the count
    // reaches 2, so that a surplus callback would show up as 3.
    process->kill();
    ASSERT_TRUE(renderUntil(*engine, *main.executor, [&] { return finished == 2; }));
    main.executor->runPending();
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(firstFreePair(*engine), baselineBus);
}

TEST(QuenmoorProcess, IdleKillAndReleaseDoNothingAndAReleaseWithoutReleaseNodeIsIgnored) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    int finished = 0, released = 0;
    // The first nullopt leaves the envelope without a release node, so it holds its last level and
    // the process can end only through kill.
    QuenmoorProcess::Settings settings(Envelope(
        {0.0, 1.0}, {0.01}, std::vector<EnvelopeCurve>{EnvelopeCurve::lin()}, std::nullopt, std::nullopt));
    settings.onFinished = [&] { ++finished; };
    settings.onRelease = [&](QuenmoorProcessContext&) { ++released; };
    auto process = QuenmoorProcess::make("drone", settings);
    process->kill();
    process->release();
    // Runs whatever the idle calls might have posted, so that the zero counts below also cover
    // callbacks that would arrive late.
    main.executor->runPending();
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(released, 0);

    // Writing amp while idle sets the next start's amplitude.
    process->setAmp(0.3);
    process->play(engine);
    EXPECT_DOUBLE_EQ(process->amp(), 0.3);
    // The ignored release is reported on standard output, so the capture has to begin before the
    // call.
    testing::internal::CaptureStdout();
    process->release(1.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[QuenmoorProcess 'drone'] release() ignored: envelope has no releaseNode.\n");
    EXPECT_EQ(process->state(), QuenmoorProcess::State::running);
    // A second start while running is ignored.
    process->play(engine);
    process->kill();
    ASSERT_TRUE(renderUntil(*engine, *main.executor, [&] { return finished == 1; }));
    // The ignored release must not have called onRelease, and neither may the kill that ended the
    // process.
    EXPECT_EQ(released, 0);
}

TEST(QuenmoorProcess, ATargetInAnotherListFailsAndGivesBackItsBus) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    const int64_t baselineBus = firstFreePair(*engine);
    QuenmoorProcess::Settings settings(asr());
    auto other = QuenmoorProcess::make("other", settings);
    // Only the addresses of these two integers matter: they stand for two different owning lists,
    // and their values are not used.
    int listA = 0, listB = 0;
    other->_ownerIdentity = &listA;
    settings.target = QuenmoorProcessTarget::before(other);
    auto process = QuenmoorProcess::make("mine", settings);
    process->_ownerIdentity = &listB;
    try {
        // The target is refused with an exception out of _play. The process must then be idle and
        // the first free bus pair the same as before the call, so a failed start keeps nothing.
        process->_play(engine, engine->mainGroup(), std::nullopt);
        FAIL() << "expected crossEventListTarget";
    } catch (const QuenmoorProcessError& error) {
        EXPECT_EQ(error.kind(), QuenmoorProcessError::Kind::crossEventListTarget);
    }
    EXPECT_EQ(process->state(), QuenmoorProcess::State::idle);
    EXPECT_EQ(firstFreePair(*engine), baselineBus);
    // Two processes without a list may target each other; a target that does not play means the tail.
    other->_ownerIdentity = nullptr;
    process->_ownerIdentity = nullptr;
    process->_play(engine, engine->mainGroup(), std::nullopt);
    EXPECT_TRUE(process->isRunning());
    process->kill();
    ASSERT_TRUE(renderUntil(*engine, *main.executor, [&] { return !process->isRunning(); }));
}

namespace {
// The coroutine takes its shared pointers by value, because it goes on running after the call that
// created it has returned. The flag is set after the loop and so shows that the body ran to its
// end and was not just dropped while suspended.
QuenmoorProcessBody timedBody(std::shared_ptr<QuenmoorProcessContext> ctx,
                              std::shared_ptr<std::vector<double>> wakes, std::shared_ptr<bool> ended) {
    for (double step : {0.05, 0.05, 0.1}) {
        co_await ctx->wait(step);
        wakes->push_back(ctx->now());
    }
    // A long wait that the teardown cuts short; the loop ends by testing isRunning.
    while (ctx->isRunning())
        co_await ctx->wait(10);
    *ended = true;
}
} // namespace

TEST(QuenmoorProcessContext, WaitsFollowOneScheduleAndTheBodyEndsAfterTeardown) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    auto wakes = std::make_shared<std::vector<double>>();
    auto ended = std::make_shared<bool>(false);
    QuenmoorProcess::Settings settings(asr());
    // This lambda is not a coroutine itself. It hands copies to timedBody, so the coroutine frame
    // does not refer to the captures of a lambda that may be gone by the time it resumes.
    settings.body = [wakes, ended](std::shared_ptr<QuenmoorProcessContext> ctx) {
        EXPECT_FALSE(ctx->eventListNow()) << "no list";
        return timedBody(std::move(ctx), wakes, ended);
    };
    auto process = QuenmoorProcess::make("timed", settings);
    process->play(engine);
    // The engine is not rendered here, so serving the executor alone has to be enough for the
    // waits to end.
    ASSERT_TRUE(main.executor->runUntil([&] { return wakes->size() == 3; }, 20s));
    // Each wake comes no earlier than the start plus the sum of the waits so far.
    const double due[] = {0.05, 0.1, 0.2};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_GE((*wakes)[i], due[i] - 1e-3) << i;
    EXPECT_FALSE(*ended);
    process->kill();
    // The process may count as ended before its body does, so the executor is served until the
    // coroutine has left its loop.
    ASSERT_TRUE(main.executor->runUntil([&] { return *ended; }, 20s));
    EXPECT_FALSE(process->isRunning());
}
