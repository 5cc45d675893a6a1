/*
 * Uses one session from two threads, with the test's own thread as the main thread. First a worker
 * starts runs while the main thread pumps the executor that evaluates them. Then the main thread
 * runs programs and renders while a reader polls the counts.
 */
#include "tests/QuenmoorLiveCompile/LiveSessionTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <thread>

using namespace QuenmoorLiveCompile;
using namespace LiveSessionTest;

namespace {

/// Knows no buffers, and notes whether it was asked on the main thread.
class ThreadNotingResources final : public DSLResourceResolver {
public:
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> buffer(std::string_view) const override {
        askedOnMainThread = QuenmoorSynth::isOnMainThread();
        asked = true;
        return nullptr;
    }
    // Mutable because the const lookup records into them.
    mutable std::atomic<bool> asked{false};
    mutable std::atomic<bool> askedOnMainThread{false};
};

} // namespace

using LiveSessionConcurrency = SessionTest;

TEST_F(LiveSessionConcurrency, RunsFromAnotherThreadAreEvaluatedOnTheMainThread) {
    start();
    ThreadNotingResources resources;
    std::atomic<bool> done{false};
    std::string failure;
    int64_t trackedAfterRun = -1;
    std::thread worker([&] {
        session->runGraphDSL("0.25", false, DSLEmptyResources());
        trackedAfterRun = session->trackedSynthCount();
        try {
            session->runGraphDSL("PlayBuffer.Audio(buffer: drums)", true, resources);
        } catch (const LiveSessionError& error) {
            failure = error.description();
        }
        done = true;
    });
    // The worker's runs need this thread to pump the executor, so joining first would deadlock.
    const bool finished = executor->runUntil([&] { return done.load(); }, std::chrono::seconds(60));
    // Joining makes the worker's plain locals readable here, and must precede an ASSERT that could
    // return with the thread still joinable.
    worker.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(trackedAfterRun, 1);
    EXPECT_TRUE(resources.asked);
    EXPECT_TRUE(resources.askedOnMainThread);
    // Column 26 is where "drums" starts.
    EXPECT_EQ(failure.rfind("graph DSL failed:\n1:26 error: ", 0), 0u) << failure;
    // The failed additive run leaves the first voice playing.
    EXPECT_EQ(steadyLevel(), 0.25f);
}

TEST_F(LiveSessionConcurrency, CountsMayBeReadFromAnyThreadWhileRunsChangeThem) {
    start();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            EXPECT_GE(session->trackedSynthCount(), 0);
            EXPECT_LE(session->slotCount(), 1);
            (void)session->pendingSwapBeat();
        }
    });
    for (int i = 0; i < 200; ++i) {
        run(i % 2 ? "a = 0.25\n0.125" : "0.5");
        EngineTest::render(*engine);
    }
    stop = true;
    reader.join();
    // The last pass, i = 199, is odd: 0.125 is the tracked voice and "a" the slot.
    EXPECT_EQ(session->trackedSynthCount(), 1);
    EXPECT_EQ(session->slotCount(), 1);
}
