/*
 * Checks how an engine starts, stops and gets rid of what is removed from it, across the audio
 * thread, a release worker and the owner thread. Some tests render by hand with `render`, while
 * others let a `LoopDriver` render on its own thread and poll with a deadline. Removal runs as a
 * chain: a request goes to the audio thread, a rendered block takes the node out, and the release
 * worker drops the last owner. Tests therefore give up their own references before they wait for
 * destruction. Work meant for the main thread waits in a `ManualMainExecutor` until the test runs
 * it, so a test decides when that step happens.
 */
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/LoopDriver.hpp"
#include "tests/support/MachineTimeScale.hpp"

#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <thread>

using namespace QuenmoorSynth;
using namespace EngineTest;
using namespace std::chrono_literals;

namespace {
/// Polls `done` every millisecond until it holds or `timeout` has passed.
template <class Done>
bool waitUntil(Done&& done, std::chrono::milliseconds timeout) {
    // `done` is asked before the clock, so a condition that already holds succeeds even with a
    // zero timeout. Nothing here runs the main executor: a condition that depends on a main-thread
    // turn needs the executor's own `runUntil` instead.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A constant signal that reports itself finished when a test sets `finished`. It registers itself
// as the free probe of the synthesizer being built, so the engine polls `needsFree()` and frees
// the node once that answers true.
class Finisher final : public GeneratorBase, public DoneActionWatchable {
public:
    Finisher()
        : GeneratorBase(GeneratorConformance::audioGenerator, 1) {}
    bool needsFree() const override {
        // Counted before the flag is read. If a test sets `finished` and then reads `asked`, a
        // question counted after that read is sure to see the flag set.
        asked.fetch_add(1);
        return finished.load();
    }
    void _didMake() override {
        // Registration needs a shared pointer to this object, and `shared_from_this()` throws
        // while the constructor runs, so it has to happen in this later hook.
        SynthesizerBase::_autoRegisterFreeProbe(
            std::dynamic_pointer_cast<DoneActionWatchable>(shared_from_this()), DoneAction::freeNode);
    }
    std::atomic<bool> finished{false};
    // Mutable because the const `needsFree()` counts its calls, and atomic because the test reads
    // it while the engine is polling.
    mutable std::atomic<int64_t> asked{0};

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _result.fill(1.0, count);
        return _result.view(count);
    }
};

// A voice that ends on demand. `finisher` is null until `build()` has run, so the tests touch it
// only after the engine has counted the synthesizer.
class OneShot : public SynthesizerBase {
public:
    void build() override {
        finisher = make<Finisher>();
        output(ValidBus(0), finisher);
    }
    std::shared_ptr<Finisher> finisher;
};

// Only notes that it was released and does not leave the engine, standing in for a voice with a
// long release tail. A test ends that tail itself by removing the node.
class Gated : public SynthesizerBase {
public:
    void release(SynthesisEngine&) override { released = true; }
    bool released = false;
};

/// Takes hold of a device in setup(), then fails there or in start().
class FailingDriver final : public AudioDriver {
public:
    explicit FailingDriver(bool failsInStart = false)
        : failsInStart_(failsInStart) {}
    void setup(SynthesisEngine&) override {
        // Set before the throw, so that after a failed setup the flag can only be cleared by a
        // call to `stop()`.
        holdsDevice = true;
        if (!failsInStart_) throw Error("no device");
    }
    void start() override {
        // Records the attempt, not the success: it is true even when this call goes on to throw.
        started = true;
        if (failsInStart_) throw Error("refused");
    }
    void stop() override { holdsDevice = false; }
    bool started = false;
    bool holdsDevice = false;

private:
    bool failsInStart_;
};

// Keeps one entry per notification in two parallel vectors: `reasons[i]` belongs to `kinds[i]`. No
// lock guards them, so a test must not read them while a notification may be arriving.
class Recorder final : public SynthesisEngineListener {
public:
    void engine(SynthesisEngine&, const SynthesisEngineState& state) override {
        kinds.push_back(state.kind());
        reasons.push_back(state.error() ? messageOf(state.error()) : "");
    }
    // An exception pointer can only be looked into by rethrowing it. It must not be null, which
    // the caller checks, and an exception not derived from `std::exception` would pass through.
    // The text is copied into the returned string before the exception goes away.
    static std::string messageOf(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& thrown) {
            return thrown.what();
        }
    }
    std::vector<SynthesisEngineState::Kind> kinds;
    /// The message of each state's error, empty for none.
    std::vector<std::string> reasons;
};

// Shared between a `Witness` and its test, so it outlives the witness. `threadName` is a plain
// string: read it only after an acquire load of `done` has returned true.
struct Destruction {
    std::string threadName;
    std::atomic<bool> done{false};
};

/// Records the name of the thread that destroys it.
class Witness : public SynthesizerBase {
public:
    explicit Witness(std::shared_ptr<Destruction> destruction)
        : destruction_(std::move(destruction)) {}
    ~Witness() override {
        // Room for 15 characters and the terminator; "quenmoor.free" takes 13. Zeroed, so the name
        // reads as empty if the call writes nothing.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        destruction_->threadName = name;
        // Comes last: the release store publishes the name written above to the thread that sees
        // `done` set.
        destruction_->done.store(true, std::memory_order_release);
    }

private:
    std::shared_ptr<Destruction> destruction_;
};

// Installs a main executor for its scope and uninstalls it afterwards, so the next test starts
// without one. The member initializer runs before the constructor body, so `executor` is already
// set there. Declared ahead of the engine, it outlives it, and the engine is still destroyed with
// an executor installed.
struct MainThread {
    MainThread() { setCurrentMainExecutor(executor); }
    ~MainThread() { setCurrentMainExecutor(nullptr); }
    std::shared_ptr<ManualMainExecutor> executor = std::make_shared<ManualMainExecutor>();
};

/// An engine that renders on its own thread, with a short pause between blocks.
std::shared_ptr<SynthesisEngine> threadEngine(std::shared_ptr<LoopDriver> driver) {
    // The pause comes from the driver that is passed in; only the bus counts are chosen here.
    return makeLoopEngine(std::move(driver), {.audioBuses = 8, .controlBuses = 8});
}
} // namespace

// Follows one voice through the whole chain: the poll sees it finished, the removal takes a
// main-thread turn, a block takes out the node, and the worker destroys it.
TEST(EngineLifecycle, AutoFreeRemovesAFinishedSynthesizerWithinItsInterval) {
    MainThread main;
    auto driver = std::make_shared<LoopDriver>(100us);
    auto engine = threadEngine(driver);
    engine->start();
    auto synth = std::make_shared<OneShot>();
    std::weak_ptr<OneShot> weak = synth;
    engine->add(synth);
    EXPECT_TRUE(main.executor->runUntil([&] { return engine->synthesizerCount() == 1; }, 10000ms));
    synth->finisher->finished = true;
    // Gives up the test's own reference; otherwise `weak` could not expire.
    synth.reset();
    // A 10 ms poll plus one main-thread turn and a block; the deadline is for a loaded machine.
    EXPECT_TRUE(main.executor->runUntil([&] { return engine->synthesizerCount() == 0; }, 10000ms));
    EXPECT_TRUE(
        main.executor->runUntil([&] { return weak.expired(); }, 10000ms)); // released on "quenmoor.free"
    // The root's first child is the main group, which must be empty in the mirror as well as in
    // the engine's count.
    EXPECT_TRUE(engine->nodeTreeMirror().snapshot().root.children.front().children.empty());
    engine->stop();
}

// More voices finishing together than the engine takes requests in a block, or holds: all of them go.
TEST(EngineLifecycle, AutoFreeRemovesEveryVoiceOfManyThatFinishTogether) {
    MainThread main;
    auto driver = std::make_shared<LoopDriver>(100us);
    // With 8 requests a block, 100 removals need at least 13 blocks, and the queue of 16 cannot
    // hold them all at once.
    auto engine = makeLoopEngine(
        driver, {.audioBuses = 8, .controlBuses = 8, .eventQueueCapacity = 16, .maxEventsPerBlock = 8});
    engine->start();
    std::vector<std::shared_ptr<OneShot>> voices;
    for (int i = 0; i < 100; ++i) {
        voices.push_back(std::make_shared<OneShot>());
        engine->add(voices.back());
        // Waiting after each 8 adds keeps the test's own requests within the queue of 16. The last
        // 4 of the 100 are covered by the wait after the loop.
        if (voices.size() % 8 == 0)
            ASSERT_TRUE(main.executor->runUntil(
                [&] { return engine->synthesizerCount() == static_cast<int64_t>(voices.size()); }, 10000ms));
    }
    ASSERT_TRUE(main.executor->runUntil([&] { return engine->synthesizerCount() == 100; }, 10000ms));
    for (const auto& voice : voices)
        voice->finisher->finished = true;
    EXPECT_TRUE(main.executor->runUntil([&] { return engine->synthesizerCount() == 0; }, 10000ms));
    // Reaching zero voices is not enough: none of the removals may have been dropped on the way.
    EXPECT_EQ(engine->pendingQueueDroppedCount(), 0u);
    EXPECT_EQ(engine->perBlockEventDropCount(), 0u);
    engine->stop();
}

// A released group has to stay while a child is still sounding. The constant leaves on release,
// taking the count from 2 to 1, while `gated` holds the group open until it is removed.
TEST(EngineLifecycle, ReleasedGroupWithChildrenIsFreedOnceTheyAreGone) {
    MainThread main;
    auto driver = std::make_shared<LoopDriver>(100us);
    auto engine = threadEngine(driver);
    engine->start();
    auto group = std::make_shared<Group>("voices");
    auto gated = std::make_shared<Gated>();
    std::weak_ptr<Group> weakGroup = group;
    engine->add(group);
    engine->add(gated, NodePosition::head(group));
    engine->add(constant(1.0, 3), NodePosition::tail(group));
    EXPECT_TRUE(main.executor->runUntil([&] { return group->count() == 2; }, 10000ms));
    group->release(*engine);
    group->release(*engine); // a second release does nothing
    // No wait is needed: `release` reaches the children during the call, on the calling thread.
    EXPECT_TRUE(gated->released);
    EXPECT_TRUE(main.executor->runUntil([&] { return group->count() == 1; }, 10000ms));
    // Only "voices" is counted. The main group is not, which is why the count can reach 0 below.
    EXPECT_EQ(engine->groupCount(), 1);
    engine->remove(gated); // its release "ended"
    EXPECT_TRUE(main.executor->runUntil([&] { return engine->groupCount() == 0; }, 10000ms));
    group.reset();
    EXPECT_TRUE(main.executor->runUntil([&] { return weakGroup.expired(); }, 10000ms));
    engine->stop();
}

// Releasing the main group empties it but must not treat it like an ordinary group: it stays under
// the root, and its release flag stays clear.
TEST(EngineLifecycle, ReleasingTheMainGroupLeavesItInPlace) {
    auto engine = makeEngine();
    engine->start();
    engine->add(constant(1.0));
    // Requests take effect in a rendered block, so the constant must be in the tree before the
    // release and needs another block to leave it.
    render(*engine);
    engine->mainGroup()->release(*engine);
    render(*engine);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_FALSE(engine->mainGroup()->_releaseStarted.load());
    EXPECT_EQ(engine->rootGroup()->count(), 1);
}

TEST(EngineLifecycle, StartAndStopNotifyOnceAndTearTheTreeDown) {
    auto engine = makeEngine();
    auto recorder = std::make_shared<Recorder>();
    engine->addSynthesisEngineListener(recorder);
    engine->start();
    engine->start();
    auto bound = constant(1.0);
    auto waiting = constant(1.0);
    engine->add(bound);
    render(*engine, 2);
    // Due 10,000 samples ahead, so it is still waiting when the engine stops. Stopping has to
    // unbind it just like `bound`, which is already in the tree.
    engine->schedule(waiting, engine->currentTime() + 10'000);
    const int64_t time = engine->currentTime();
    engine->stop();
    engine->stop();
    using K = SynthesisEngineState::Kind;
    // Four entries for two starts and two stops: the repeated calls notify nobody.
    EXPECT_EQ(recorder->kinds, (std::vector<K>{K::starting, K::started, K::tearingDown, K::stopped}));
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_EQ(engine->mainGroup()->count(), 0);
    EXPECT_EQ(engine->rootGroup()->count(), 1);
    EXPECT_EQ(bound->_engineBinding(), 0u);
    EXPECT_EQ(waiting->_engineBinding(), 0u);
    engine->start();
    // The engine's clock carries on from where it stopped, while the count of elapsed samples
    // begins again at 0 with each run.
    EXPECT_EQ(engine->currentTime(), time);
    EXPECT_EQ(engine->elapsedSamples(), 0);
    // Works only because the stop cleared the binding of a synthesizer that never got to play.
    EXPECT_NO_THROW(engine->add(waiting));
}

// A driver that fails in setup() is never started; one that fails in setup() or start() is stopped, so
// that it lets go of what it took (a client on an audio server) before the engine says the start failed.
TEST(EngineLifecycle, AFailedStartNeverStartsTheDriverStopsItAndEndsIdle) {
    for (const bool failsInStart : {false, true}) {
        SCOPED_TRACE(failsInStart ? "fails in start" : "fails in setup");
        auto driver = std::make_shared<FailingDriver>(failsInStart);
        auto engine = SynthesisEngine::make(64, std::nullopt, 48000.0, 2, 0, 8, 8, 16, 16, driver);
        auto recorder = std::make_shared<Recorder>();
        engine->addSynthesisEngineListener(recorder);
        EXPECT_THROW(engine->start(), Error);
        // Start is reached only in the case that fails there; a throw from setup must keep the
        // engine from calling it.
        EXPECT_EQ(driver->started, failsInStart);
        EXPECT_FALSE(driver->holdsDevice) << "the failed start left the driver holding its device";
        EXPECT_FALSE(engine->isRunning());
        using K = SynthesisEngineState::Kind;
        EXPECT_EQ(recorder->kinds, (std::vector<K>{K::starting, K::startFailed, K::idle}));
    }
}

TEST(EngineLifecycle, DestroyingARunningEngineStopsItsDriverFirst) {
    auto driver = std::make_shared<LoopDriver>(100us);
    {
        auto engine = threadEngine(driver);
        engine->start();
        engine->add(constant(1.0));
        // Makes sure the driver is rendering when the engine goes out of scope.
        while (driver->blocks.load() < 3)
            std::this_thread::sleep_for(1ms);
    }
    // The test's own share keeps the driver readable after the engine is gone. With a pause of 100
    // µs a loop still running could render up to about 50 blocks in the next 5 ms, so an unchanged
    // count shows that it stopped.
    const int64_t blocks = driver->blocks.load();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(driver->blocks.load(), blocks);
}

TEST(EngineLifecycle, OverflowedRetireRingIsReportedOnce) {
    auto engine = makeEngine();
    // Marks the overflow directly instead of filling a ring. The first drain prints the warning
    // and the second must stay silent.
    engine->noteRetireOverflow();
    testing::internal::CaptureStdout();
    engine->drainFreeQueue();
    engine->drainFreeQueue();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.find("[Quenmoor] Warning: a retire ring of the engine overflowed"), 0u);
    // The first line break is also the last character, so exactly one line was printed.
    EXPECT_EQ(output.find('\n'), output.size() - 1);
}

namespace {
/// Counts its destructions in a shared counter.
class Counted : public SynthesizerBase {
public:
    // The counter is shared so that it can still be read after the last synthesizer is gone.
    explicit Counted(std::shared_ptr<std::atomic<int64_t>> destroyed)
        : destroyed_(std::move(destroyed)) {}
    ~Counted() override { destroyed_->fetch_add(1, std::memory_order_acq_rel); }

private:
    std::shared_ptr<std::atomic<int64_t>> destroyed_;
};
} // namespace

TEST(EngineLifecycle, SynthesizersRemovedFasterThanTheReleaseRingTakesThemAreAllDestroyed) {
    // A release ring of 16 on an engine rendering as fast as it can, with removals queued in a tight loop:
    // every block hands the ring two owners per removal, far more than the worker drains every 5 ms. Every
    // removed synthesizer must still be destroyed, and never on the audio thread.
    auto driver = std::make_shared<LoopDriver>();
    auto engine = makeLoopEngine(driver, {.eventQueueCapacity = 16});
    engine->start();
    constexpr int64_t count = 1000;
    auto destroyed = std::make_shared<std::atomic<int64_t>>(0);
    std::vector<std::shared_ptr<Counted>> synths;
    for (int64_t i = 0; i < count; ++i) {
        synths.push_back(std::make_shared<Counted>(destroyed));
        // The small queue refuses adds while it is full, so each one is repeated until the audio
        // thread has made room.
        for (;;) {
            try {
                engine->add(synths.back());
                break;
            } catch (const EngineAddError&) {
                std::this_thread::yield();
            }
        }
    }
    const auto deadline = QuenmoorTest::scaled(std::chrono::seconds(60));
    ASSERT_TRUE(waitUntil([&] { return engine->synthesizerCount() == count; }, deadline));

    // Set up after the adds have settled, so the counts cover the removal phase only.
    QuenmoorTest::AllocationTrapScope trap;
    testing::internal::CaptureStdout();
    for (auto& synth : synths) {
        // `remove` returns false when the request was not taken. Moving on then would leave that
        // synthesizer in the engine.
        while (!engine->remove(synth))
            std::this_thread::yield();
        // Leaves the engine's owners as the last ones, so the engine decides on which thread the
        // destructor runs.
        synth.reset();
    }
    const bool allDestroyed = waitUntil([&] { return destroyed->load() == count; }, deadline);
    // Taken before `stop()`, so that tearing the engine down does not add to the counts.
    const QuenmoorTest::AllocationCounts counts = trap.counts();
    engine->stop();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(allDestroyed) << destroyed->load() << " of " << count << " destroyed";
    EXPECT_EQ(destroyed->load(), count);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
    EXPECT_EQ(output.find("released on the audio thread"), std::string::npos) << output;
}

TEST(EngineLifecycle, AFreedGroupWithMoreMembersThanTheReleaseRingHoldsIsDestroyedWhole) {
    // One group free hands its 200 member nodes to a release ring of 16 in one block: those that do not
    // fit wait for later blocks, and every one is destroyed without the block loop allocating or freeing.
    auto engine = makeEngine({.eventQueueCapacity = 16});
    engine->start();
    auto destroyed = std::make_shared<std::atomic<int64_t>>(0);
    constexpr int64_t members = 200;
    {
        // The inner scope ends the test's reference to the group, so that it does not keep the
        // members alive.
        auto group = std::make_shared<Group>();
        engine->add(group);
        render(*engine);
        for (int64_t i = 0; i < members; ++i) {
            // The adds' owners pass through the same small ring: a full pending ring waits for the worker.
            auto member = std::make_shared<Counted>(destroyed);
            ASSERT_TRUE(waitUntil(
                [&] {
                    // Nothing renders unless the test does it. A block takes pending requests, and
                    // the 1 ms sleep after a refusal gives the worker time to empty the ring
                    // before the next try.
                    render(*engine);
                    try {
                        engine->add(member, NodePosition::tail(group));
                        return true;
                    } catch (const EngineAddError&) {
                        return false;
                    }
                },
                QuenmoorTest::scaled(std::chrono::seconds(20))));
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                render(*engine);
                return engine->synthesizerCount() == members;
            },
            QuenmoorTest::scaled(std::chrono::seconds(20))));
        // Only requests the free; the blocks rendered under the trap below carry it out.
        group->free(*engine);
    }
    QuenmoorTest::AllocationTrapScope trap;
    const bool allDestroyed = waitUntil(
        [&] {
            // Nodes that did not fit are handed over by later blocks, so rendering has to
            // continue: 200 nodes through 16 places take at least 13 fillings.
            render(*engine);
            return destroyed->load() == members;
        },
        QuenmoorTest::scaled(std::chrono::seconds(20)));
    const QuenmoorTest::AllocationCounts counts = trap.counts();
    engine->stop();
    EXPECT_TRUE(allDestroyed) << destroyed->load() << " of " << members << " destroyed";
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}

TEST(EngineLifecycle, RemovedSynthesizersAreDestroyedOnTheReleaseWorker) {
    auto driver = std::make_shared<LoopDriver>(100us);
    auto engine = threadEngine(driver);
    engine->start();
    auto destruction = std::make_shared<Destruction>();
    {
        auto witness = std::make_shared<Witness>(destruction);
        engine->add(witness);
        // Dated 64 samples ahead, and the scope then drops the test's reference, so the engine
        // holds the last one when the removal falls due.
        engine->remove(witness, engine->currentTime() + 64);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!destruction->done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    engine->stop();
    // Must come before the name is read: if the witness was not destroyed in time the test ends
    // here, and otherwise the acquire load makes the name visible.
    ASSERT_TRUE(destruction->done.load(std::memory_order_acquire));
    EXPECT_EQ(destruction->threadName, "quenmoor.free");
}

namespace {
/// A live driver that renders nothing: what matters is that it says it renders live.
class LiveDriver final : public AudioDriver {
public:
    // Noted so that a test can tell whether a refused start got as far as the driver.
    void setup(SynthesisEngine&) override { setUp = true; }
    void start() override {}
    void stop() override {}
    bool rendersLive() const noexcept override { return true; }
    bool setUp = false;
};
} // namespace

namespace {
/// A live driver whose device can go away: takeStopReason() then hands over why, once.
class VanishingDriver final : public AudioDriver {
public:
    void setup(SynthesisEngine&) override {}
    void start() override {}
    void stop() override { ++stops; }
    bool rendersLive() const noexcept override { return true; }
    std::exception_ptr takeStopReason() noexcept override {
        // The exchange reads and clears the flag in one step, so one loss gives one reason and
        // later polls get null. It also lets the test set the flag while the release worker is
        // asking.
        if (!gone.exchange(false)) return nullptr;
        return std::make_exception_ptr(Error("the device went away"));
    }
    std::atomic<bool> gone{false};
    int stops = 0;
};

} // namespace

// A driver that stops on its own is noticed by the release worker, and the engine stops itself on the main
// thread: its listeners hear tearingDown and stopped with the driver's reason. A report that reaches the
// main thread only after the engine was stopped and started again by hand leaves the new run playing.
TEST(EngineLifecycle, ADriverThatStopsOnItsOwnStopsTheEngineWithItsReasonButNoLaterRun) {
    MainThread main;
    auto driver = std::make_shared<VanishingDriver>();
    auto engine = SynthesisEngine::make(64, std::nullopt, 48000.0, 2, 0, 8, 8, 1024, 256, driver);
    auto recorder = std::make_shared<Recorder>();
    engine->addSynthesisEngineListener(recorder);
    engine->start();
    driver->gone = true;
    ASSERT_TRUE(main.executor->runUntil([&] { return !engine->isRunning(); },
                                        QuenmoorTest::scaled(std::chrono::seconds(5))));
    using K = SynthesisEngineState::Kind;
    EXPECT_EQ(recorder->kinds, (std::vector<K>{K::starting, K::started, K::tearingDown, K::stopped}));
    // One entry per state: starting and started carry no error, and both states of the stop carry
    // the driver's.
    EXPECT_EQ(recorder->reasons,
              (std::vector<std::string>{"", "", "the device went away", "the device went away"}));
    EXPECT_EQ(driver->stops, 1);

    engine->start();
    driver->gone = true;
    // Waits without running the executor, so the report of this loss stays queued while the engine
    // is stopped and started again.
    ASSERT_TRUE(waitUntil([&] { return main.executor->pendingCount() > 0; },
                          QuenmoorTest::scaled(std::chrono::seconds(5))))
        << "the loss was not noticed";
    engine->stop();
    engine->start();
    // Delivers the report of the earlier run now that a new one is playing; it must be recognised
    // as out of date.
    main.executor->runPending();
    EXPECT_TRUE(engine->isRunning()) << "the earlier run's loss stopped the new run";
    EXPECT_EQ(recorder->kinds.back(), K::started);
    engine->stop();
    EXPECT_EQ(recorder->reasons.back(), "") << "a stop that was asked for has no reason";
}

TEST(EngineLifecycle, ALiveEngineDoesNotStartWithoutAMainExecutor) {
    setCurrentMainExecutor(nullptr);
    auto driver = std::make_shared<LiveDriver>();
    auto engine = SynthesisEngine::make(64, std::nullopt, 48000.0, 2, 0, 8, 8, 1024, 256, driver);
    auto recorder = std::make_shared<Recorder>();
    engine->addSynthesisEngineListener(recorder);
    try {
        engine->start();
        ADD_FAILURE() << "a live engine started without a main executor";
    } catch (const MainExecutorMissingError& error) {
        EXPECT_NE(std::string(error.what()).find("setCurrentMainExecutor"), std::string::npos);
    }
    EXPECT_FALSE(engine->isRunning());
    // The refusal comes before the driver is touched, so there is no device to let go of.
    EXPECT_FALSE(driver->setUp);
    using K = SynthesisEngineState::Kind;
    EXPECT_EQ(recorder->kinds, (std::vector<K>{K::starting, K::startFailed, K::idle}));

    // The same engine starts once an executor is there: a failed start leaves it usable.
    MainThread main;
    EXPECT_NO_THROW(engine->start());
    EXPECT_TRUE(engine->isRunning());
    EXPECT_TRUE(driver->setUp);
    engine->stop();
}

TEST(EngineLifecycle, AutoFreeWithoutAMainExecutorSaysSoAndFreesOnceOneIsInstalled) {
    setCurrentMainExecutor(nullptr);
    auto driver = std::make_shared<LoopDriver>(100us);
    auto engine = threadEngine(driver);
    engine->start();
    auto synth = std::make_shared<OneShot>();
    engine->add(synth);
    // Uses the plain poll, since there is no executor whose turns could be run.
    ASSERT_TRUE(waitUntil([&] { return engine->synthesizerCount() == 1; }, 10s));
    testing::internal::CaptureStdout();
    synth->finisher->finished = true;
    // Wait for two polls that saw it finished (the probe counts the questions).
    const int64_t asked = synth->finisher->asked.load();
    const bool polled = waitUntil([&] { return synth->finisher->asked.load() >= asked + 2; }, 10s);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(polled);
    // Compares the whole output: at least two polls found the voice finished, yet the warning may
    // appear only once.
    EXPECT_EQ(printed,
              "[Quenmoor] Warning: finished synthesizers cannot be freed: no main executor is installed "
              "(setCurrentMainExecutor); they keep playing until one is.\n");
    // The voice is still in the engine, so the later removal is owed to the executor installed
    // next.
    EXPECT_EQ(engine->synthesizerCount(), 1);

    MainThread main; // from now on the worker's removal reaches the owner thread
    EXPECT_TRUE(main.executor->runUntil([&] { return engine->synthesizerCount() == 0; }, 10000ms));
    engine->stop();
}
