/*
 * Covers a host that registers engines under roles, starts and stops them as a group, and renders
 * offline jobs concurrently. The registry tests give each engine an offline or recording driver,
 * then look engines and roles up in both directions. The concurrency tests get their jobs from
 * sineJobs, whose build closures report to a JobWatch shared by the job threads, and drain the
 * result stream until it ends or throws. The watch must be declared before the stream, because
 * running jobs refer to it until the stream has been destroyed.
 */
#include "QuenmoorSynth/drivers/EngineHost.hpp"
#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesisEngineConfig.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

using namespace QuenmoorSynth;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

namespace {

/// A driver that records its calls and can be told to fail in setup.
class RecordingDriver final : public AudioDriver {
public:
    explicit RecordingDriver(bool fails = false)
        : fails_(fails) {}
    void setup(SynthesisEngine&) override {
        // This text must reappear at the end of the error that startAll() throws, so the start
        // test compares it word for word.
        if (fails_) throw std::runtime_error("instantiationFailed(-10)");
    }
    void start() override { ++starts; }
    void stop() override { ++stops; }
    int starts = 0;
    int stops = 0;

private:
    bool fails_;
};

// The engines made here differ in nothing but their driver. A test that wants to read the driver's
// counters keeps its own shared pointer, since this one is moved into the configuration.
SynthesisEngineConfig configWith(std::shared_ptr<AudioDriver> driver) {
    return SynthesisEngineConfig(64, std::nullopt, 48000.0, 2, 0, 8, 8, 16, 16, std::move(driver));
}

} // namespace

TEST(EngineHostTests, RolesDescribeThemselvesWithTheirPayload) {
    EXPECT_EQ(EngineHostRole::nrtRender(2).description(), "nrtRender(slot: 2)");
    EXPECT_EQ(EngineHostRole::rtOutput(7).description(), "rtOutput(deviceID: 7)");
    EXPECT_EQ(EngineHostRole::auxiliary("fx").description(), "auxiliary(name: \"fx\")");
    EXPECT_EQ(EngineHostRole::custom("x").description(), "custom(\"x\")");
    // Roles with the same text but different kinds are distinct, as are roles of one kind with
    // different payloads.
    EXPECT_NE(EngineHostRole::auxiliary("x"), EngineHostRole::custom("x"));
    EXPECT_NE(EngineHostRole::nrtRender(1), EngineHostRole::nrtRender(2));
}

TEST(EngineHostTests, ARoleTakenTwiceIsRefusedAndTheHostKeepsOneEngine) {
    EngineHost host;
    auto first = host.makeEngine(EngineHostRole::nrtRender(2), configWith(std::make_shared<OfflineDriver>()));
    try {
        // The second configuration has a fresh driver, so the role is the only thing the two
        // requests have in common.
        host.makeEngine(EngineHostRole::nrtRender(2), configWith(std::make_shared<OfflineDriver>()));
        ADD_FAILURE() << "made";
    } catch (const EngineHostError& error) {
        EXPECT_EQ(error.kind(), EngineHostError::Kind::duplicateRole);
        EXPECT_STREQ(error.what(), "EngineHost: duplicate registration for role nrtRender(slot: 2). Use a "
                                   "distinct role identifier.");
    }
    // The refused request must leave the registry as it was: one engine, still found from its role
    // and the role from it.
    EXPECT_EQ(host.engineCount(), 1);
    EXPECT_EQ(host.engine(EngineHostRole::nrtRender(2)), first);
    EXPECT_EQ(host.role(*first), EngineHostRole::nrtRender(2));
    EXPECT_EQ(host.engine(EngineHostRole::nrtRender(3)), nullptr);
}

TEST(EngineHostTests, AFailedStartStopsTheEnginesStartedBeforeItAndStartsNoneAfter) {
    EngineHost host;
    std::vector<std::shared_ptr<RecordingDriver>> drivers;
    for (int index = 0; index < 3; ++index) {
        // Only the driver at index 1 throws in setup. The role's name is the same index, which
        // later leads from an engine back to its driver.
        drivers.push_back(std::make_shared<RecordingDriver>(index == 1));
        host.makeEngine(EngineHostRole::custom(std::to_string(index)), configWith(drivers.back()));
    }
    // The host's own listing gives the order to judge by, so the test does not assume that engines
    // are listed in the order they were made.
    const auto order = host.engines();
    auto failing = host.engine(EngineHostRole::custom("1"));
    try {
        host.startAll();
        ADD_FAILURE() << "started";
    } catch (const EngineHostError& error) {
        EXPECT_EQ(error.kind(), EngineHostError::Kind::startFailed);
        EXPECT_EQ(error.engine(), failing->identifier());
        EXPECT_EQ(std::string(error.what()), "EngineHost: startAll() failed at engine " +
                                                 failing->identifier() + ": instantiationFailed(-10)");
    }
    // If the listing is 0, 1, 2, the failing position is 1: engine 0 must have been started and
    // stopped once, while engines 1 and 2 must show no start. If the failing engine is listed
    // first, no driver may have been started.
    const auto failingAt = std::find(order.begin(), order.end(), failing) - order.begin();
    for (size_t index = 0; index < order.size(); ++index) {
        auto role = host.role(*order[index]);
        ASSERT_TRUE(role);
        const auto& driver = drivers[static_cast<size_t>(std::stoi(role->name()))];
        SCOPED_TRACE(role->description());
        EXPECT_FALSE(order[index]->isRunning());
        if (static_cast<int64_t>(index) < failingAt) {
            EXPECT_EQ(driver->starts, 1);
            EXPECT_EQ(driver->stops, 1); // started, then stopped again
        } else {
            // The failing engine falls in this branch too, because its setup throws before its
            // driver's start is reached.
            EXPECT_EQ(driver->starts, 0);
        }
    }
    EXPECT_EQ(host.engineCount(), 3);
}

TEST(EngineHostTests, StartAllAndStopAllRunEveryEngine) {
    EngineHost host;
    host.makeEngine(EngineHostRole::auxiliary("a"), configWith(std::make_shared<OfflineDriver>()));
    host.makeEngine(EngineHostRole::auxiliary("b"), configWith(std::make_shared<OfflineDriver>()));
    host.startAll();
    for (const auto& engine : host.engines())
        EXPECT_TRUE(engine->isRunning());
    host.stopAll();
    for (const auto& engine : host.engines())
        EXPECT_FALSE(engine->isRunning());
}

TEST(EngineHostTests, AdoptingRecordsALiveEngineUnderEveryRoleGiven) {
    EngineHost host;
    auto engine = SynthesisEngine::make(configWith(std::make_shared<OfflineDriver>()));
    host.adopt(engine, EngineHostRole::auxiliary("first"));
    host.adopt(engine, EngineHostRole::auxiliary("second"));
    // The count follows roles, not distinct engines: one engine under two roles counts as 2.
    EXPECT_EQ(host.engineCount(), 2);
    EXPECT_EQ(host.engine(EngineHostRole::auxiliary("first")), engine);
    // Both roles lead to the engine, but the way back gives the role adopted last.
    EXPECT_EQ(host.role(*engine), EngineHostRole::auxiliary("second"));
    // A taken role is refused even when the same engine asks for it again.
    EXPECT_THROW(host.adopt(engine, EngineHostRole::auxiliary("first")), EngineHostError);
}

namespace {

/// A synthesizer that remembers the thread it was first evaluated on (the render thread).
class ThreadWitness final : public Synthesizer {
public:
    void build() override { buildThread = std::this_thread::get_id(); }
    void evaluate(const SynthGraph&, int64_t) override {
        // The exchange lets only the first call store the id. The flag turns true before the id is
        // written, so it does not publish renderThread by itself; the id is read after the stream
        // has ended.
        if (!evaluated.exchange(true)) renderThread = std::this_thread::get_id();
    }
    std::thread::id buildThread;
    std::thread::id renderThread;
    std::atomic<bool> evaluated{false};
};

// Shared by all jobs of one test. The counters are atomic because job threads update them
// concurrently, and the two vectors are guarded by the lock. Holding the witnesses here lets a
// test inspect them after the jobs are done.
struct JobWatch {
    std::atomic<int> active{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> started{0};
    std::mutex lock;
    std::vector<std::shared_ptr<ThreadWitness>> witnesses;
    std::vector<std::shared_ptr<SynthesisEngineListener>> watchers;
};

/// Marks a job active from its build until its engine stops.
class StopWatcher final : public SynthesisEngineListener {
public:
    explicit StopWatcher(JobWatch& watch)
        : watch_(watch) {}
    void engine(SynthesisEngine&, const SynthesisEngineState& state) override {
        // Balances the increment made in the job's build closure; other states leave the count
        // alone.
        if (state.kind() == SynthesisEngineState::Kind::stopped) watch_.active.fetch_sub(1);
    }

private:
    JobWatch& watch_;
};

/// With `waitForOverlap`, each job waits (with a generous deadline) until a second job is active or every
/// job has started, so that a limit of two is seen running two jobs however slowly threads start.
std::vector<NRTJob> sineJobs(const TemporaryFolder& folder, JobWatch& watch, int count,
                             bool failThird = false, bool waitForOverlap = false) {
    std::vector<NRTJob> jobs;
    for (int index = 0; index < count; ++index) {
        jobs.emplace_back(
            folder / ("job" + std::to_string(index) + ".wav"), 0.25, AudioFileFormat::wavFloat32, 256,
            48000.0, 1, 0, std::nullopt, 0.0,
            [&watch, index, count, failThird, waitForOverlap](SynthesisEngine& engine) {
                // Counted before anything can throw, so a job whose build fails still counts as
                // started.
                watch.started.fetch_add(1);
                const int now = watch.active.fetch_add(1) + 1;
                int most = watch.mostAtOnce.load();
                // Raises the maximum without losing a concurrent update: a failed exchange reloads
                // most, and the loop ends once the stored value is at least now. A job holding 1
                // gives up as soon as it sees another's 2.
                while (now > most && !watch.mostAtOnce.compare_exchange_weak(most, now)) {
                }
                auto watcher = std::make_shared<StopWatcher>(watch);
                engine.addSynthesisEngineListener(watcher);
                {
                    std::lock_guard guard(watch.lock);
                    watch.watchers.push_back(watcher);
                }
                if (failThird && index == 2) {
                    // A job that fails in its build does not count on its engine reporting a stop,
                    // so it takes back its own increment here.
                    watch.active.fetch_sub(1);
                    throw std::runtime_error("job 2 cannot be built");
                }
                // Adding from the job's thread: that thread owns the job's engine.
                engine.add(std::make_shared<ClosureSynthesizer>(ValidBus(int64_t(0)),
                                                                [] { return ValidGeneratorInput(0.5); }));
                auto witness = std::make_shared<ThreadWitness>();
                engine.add(witness);
                {
                    std::lock_guard guard(watch.lock);
                    watch.witnesses.push_back(witness);
                }
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // With five jobs two at a time, the first job waits here until a second is active.
                // The fifth may find itself alone, but started is then 5 and it goes straight on.
                // The deadline keeps a missing overlap from hanging the test.
                while (waitForOverlap && watch.active.load() < 2 && watch.started.load() < count &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
    }
    return jobs;
}

} // namespace

TEST(EngineHostConcurrencyTests, FiveJobsTwoAtATimeAllFinishEachOnItsOwnThread) {
    // A main thread exists and is not the jobs' thread: jobs must neither need it nor wait for it.
    auto executor = std::make_shared<ManualMainExecutor>();
    setCurrentMainExecutor(executor);
    TemporaryFolder folder;
    JobWatch watch;
    NRTResultStream stream = EngineHost::renderConcurrent(sineJobs(folder, watch, 5, false, true), 2);
    // Jobs may finish in any order, so the indices are gathered in a set.
    std::set<int64_t> indices;
    while (auto result = stream.next()) {
        indices.insert(result->jobIndex);
        EXPECT_EQ(result->outputURL, folder / ("job" + std::to_string(result->jobIndex) + ".wav"));
        EXPECT_GE(result->elapsed, 0.0);
        // The synthesizer the job added is what the file holds.
        const auto stat = runTool({"sox", result->outputURL.string(), "-n", "stat"}).output;
        const auto at = stat.find("Maximum amplitude:");
        ASSERT_NE(at, std::string::npos) << stat;
        // The label is 18 characters long, and stod skips the blanks after it. The job's constant
        // 0.5 must come back as the peak.
        EXPECT_NEAR(std::stod(stat.substr(at + 18)), 0.5, 1e-6);
    }
    EXPECT_EQ(indices, (std::set<int64_t>{0, 1, 2, 3, 4}));
    // Exactly two proves both halves: the limit was never exceeded, and jobs really did overlap.
    EXPECT_EQ(watch.mostAtOnce.load(), 2);
    ASSERT_EQ(watch.witnesses.size(), 5u);
    for (const auto& witness : watch.witnesses) {
        EXPECT_TRUE(witness->evaluated.load());
        EXPECT_EQ(witness->buildThread, witness->renderThread);
        EXPECT_NE(witness->renderThread, std::this_thread::get_id());
    }
    // Nothing pumps this executor, so work that a job had posted to the main thread would still be
    // pending here.
    EXPECT_EQ(executor->pendingCount(), 0);
    setCurrentMainExecutor(nullptr);
}

TEST(EngineHostConcurrencyTests, ALimitBelowOneRendersOneJobAtATime) {
    TemporaryFolder folder;
    JobWatch watch;
    // A limit of 0 acts as 1. Waiting for overlap stays off, since with one job at a time the
    // first would sit out its whole deadline.
    NRTResultStream stream = EngineHost::renderConcurrent(sineJobs(folder, watch, 3), 0);
    int results = 0;
    while (stream.next())
        ++results;
    EXPECT_EQ(results, 3);
    EXPECT_EQ(watch.mostAtOnce.load(), 1);
}

TEST(EngineHostTests, AnEmptyJobListFinishesAtOnce) {
    NRTResultStream stream = EngineHost::renderConcurrent({}, 4);
    EXPECT_FALSE(stream.next());
}

TEST(EngineHostConcurrencyTests, AFailingJobEndsTheStreamWithItsErrorAfterTheRunningJobsFinish) {
    TemporaryFolder folder;
    JobWatch watch;
    // One job at a time fixes the order: jobs 0 and 1 are delivered, then job 2 throws from
    // next().
    NRTResultStream stream = EngineHost::renderConcurrent(sineJobs(folder, watch, 5, true), 1);
    std::vector<int64_t> delivered;
    try {
        while (auto result = stream.next())
            delivered.push_back(result->jobIndex);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "job 2 cannot be built");
    }
    EXPECT_EQ(delivered, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(watch.started.load(), 3); // nothing starts after the failure
    // The error is thrown once; after that the stream reads as ended.
    EXPECT_FALSE(stream.next());
}

TEST(EngineHostConcurrencyTests, ACancelledStreamStartsNoFurtherJob) {
    TemporaryFolder folder;
    JobWatch watch;
    {
        NRTResultStream stream = EngineHost::renderConcurrent(sineJobs(folder, watch, 5), 1);
        ASSERT_TRUE(stream.next());
        stream.cancel();
        EXPECT_FALSE(stream.next());
    } // waits for the job that was rendering
    // One job has been delivered, and a second may have begun before the cancel took effect, so
    // either 1 or 2 is correct.
    EXPECT_LE(watch.started.load(), 2);
    // Zero shows that each job begun has also seen its engine stop.
    EXPECT_EQ(watch.active.load(), 0);
}
