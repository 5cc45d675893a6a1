/*
 * Follows a trigger from the audio thread to user handlers. A sender puts events into the engine's
 * trigger ring and signals; the listener drains the ring and calls the handlers that match each
 * event's id. In live use a doorbell wakes the listener, which must be started before the engine
 * for the engine to ring it. In an offline render the driver holds an unstarted listener and the
 * handlers run on the rendering thread itself. The tests cover order, removal during a drain,
 * detaching, and the ownership cycle between engine, driver and listener.
 */
#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/QuenmoorMessageContext.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/engine/TriggerListener.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Doorbell.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"

#include "tests/support/AllocationTrap.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sndfile.h>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;

namespace {

// A mono engine with a block of 64 at 48000, the numbers behind the sample positions in the
// offline tests.
std::shared_ptr<SynthesisEngine>
makeEngine(std::shared_ptr<AudioDriver> driver = std::make_shared<OfflineDriver>()) {
    return SynthesisEngine::make(64, std::nullopt, 48000.0, 1, 0, 8, 8, 64, 64, std::move(driver));
}

/// Sends `ids` from the audio thread at its first evaluation, one after another, as a trigger sender does:
/// push, then signal only when the push succeeded.
class TriggerSender final : public Synthesizer {
public:
    explicit TriggerSender(std::vector<int32_t> ids)
        : ids_(std::move(ids)) {}
    void build() override {}
    void evaluate(const SynthGraph& graph, int64_t) override {
        // The node stays in the engine and is evaluated in every later block, so this flag keeps
        // the ids from being sent again.
        if (sent_) return;
        sent_ = true;
        SynthesisEngine& engine = *graph.engine;
        for (int32_t id : ids_)
            if (engine.triggerQueue().enqueue(TriggerEvent(id, 0.5, engine.currentTime())))
                engine._rtTriggerSignal();
    }

private:
    std::vector<int32_t> ids_;
    bool sent_ = false;
};

// Fills the ring without signalling, for tests that call drain themselves.
void push(SynthesisEngine& engine, std::initializer_list<int32_t> ids) {
    for (int32_t id : ids)
        ASSERT_TRUE(engine.triggerQueue().enqueue(TriggerEvent(id, 1.0, 0)));
}

} // namespace

// One counter serves all handlers, whether they ask for an id or for every id, so a token alone
// identifies a handler.
TEST(TriggerListenerTests, TokensCountUpAcrossAllIds) {
    auto engine = makeEngine();
    auto listener = TriggerListener::make(engine);
    EXPECT_EQ(listener->addHandler(3, [](auto&, auto&) {}).id, 1u);
    EXPECT_EQ(listener->addHandler(std::nullopt, [](auto&, auto&) {}).id, 2u);
    EXPECT_EQ(listener->addHandler(4, [](auto&, auto&) {}).id, 3u);
}

TEST(TriggerListenerTests, HandlersOfTheEventsIdAndOfEveryIdRunInRegistrationOrder) {
    auto engine = makeEngine();
    auto listener = TriggerListener::make(engine);
    std::vector<std::string> calls;
    listener->addHandler(
        3, [&](const TriggerEvent& event, auto&) { calls.push_back("3a:" + std::to_string(event.id())); });
    listener->addHandler(std::nullopt, [&](const TriggerEvent& event, auto&) {
        calls.push_back("all:" + std::to_string(event.id()));
    });
    listener->addHandler(
        3, [&](const TriggerEvent& event, auto&) { calls.push_back("3b:" + std::to_string(event.id())); });
    push(*engine, {3, 4});
    listener->drain(QuenmoorMessageContext::immediate(engine));
    // Event 3 reaches all three handlers in the order they were added; the handler for every id is
    // not moved to the front or the end. Event 4 matches only that one.
    EXPECT_EQ(calls, (std::vector<std::string>{"3a:3", "all:3", "3b:3", "all:4"}));
    EXPECT_EQ(engine->triggerQueue().size(), 0); // consumed, matched or not
}

TEST(TriggerListenerTests, RemovingAHandlerInsideADrainTakesEffectFromTheNextDrain) {
    auto engine = makeEngine();
    auto listener = TriggerListener::make(engine);
    int removedCalls = 0;
    // Captured by reference because the token does not exist until the second handler is added,
    // after the handler that removes it.
    TriggerHandlerToken removed;
    listener->addHandler(std::nullopt, [&](auto&, auto&) { listener->removeHandler(removed); });
    removed = listener->addHandler(std::nullopt, [&](auto&, auto&) { ++removedCalls; });
    push(*engine, {1, 2});
    listener->drain(QuenmoorMessageContext::immediate(engine));
    // The removal happens during event 1, yet the removed handler still runs for events 1 and 2,
    // as the drain keeps the handlers it began with. The third event, in a new drain, no longer
    // reaches it.
    EXPECT_EQ(removedCalls, 2);
    push(*engine, {1});
    listener->drain(QuenmoorMessageContext::immediate(engine));
    EXPECT_EQ(removedCalls, 2);
}

TEST(TriggerListenerTests, StartingTwiceMakesOneDoorbellAndStopForgetsIt) {
    auto engine = makeEngine();
    auto listener = TriggerListener::make(engine);
    EXPECT_EQ(listener->_doorbell(), nullptr);
    listener->start();
    auto bell = listener->_doorbell();
    ASSERT_NE(bell, nullptr);
    listener->start();
    // A second start must keep the same doorbell, since an engine that already took the first one
    // would otherwise ring a bell nobody waits on.
    EXPECT_EQ(listener->_doorbell(), bell);
    listener->stop();
    EXPECT_FALSE(listener->isStarted());
    EXPECT_EQ(listener->_doorbell(), nullptr);
    EXPECT_EQ(listener->handlerQueue().label(), "quenmoor.trigger");
}

TEST(TriggerListenerTests, ADetachedListenerLeavesTheEngineFreeForANewOne) {
    auto engine = makeEngine();
    auto first = TriggerListener::make(engine);
    EXPECT_EQ(engine->_triggerListener(), first);
    first->detach();
    EXPECT_EQ(engine->_triggerListener(), nullptr);
    auto second = TriggerListener::make(engine);
    EXPECT_EQ(engine->_triggerListener(), second);
    first->detach(); // not the registered one: the second stays
    EXPECT_EQ(engine->_triggerListener(), second);
}

TEST(TriggerListenerConcurrencyTests, IdsSentFromTheAudioThreadReachTheHandlersInOrder) {
    auto executor = std::make_shared<ManualMainExecutor>();
    setCurrentMainExecutor(executor);
    auto engine = makeEngine();
    auto listener = TriggerListener::make(engine);
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<int32_t> received;
    // Runs on another thread than the test, hence the lock around the shared vector. The context
    // is not immediate, unlike in a direct drain.
    listener->addHandler(std::nullopt, [&](const TriggerEvent& event, const QuenmoorMessageContext& context) {
        EXPECT_FALSE(context.isImmediate());
        std::lock_guard guard(lock);
        received.push_back(event.id());
        arrived.notify_all();
    });
    listener->start(); // before the engine starts, so the engine rings this doorbell
    engine->start();

    std::vector<int32_t> sent;
    // Sends 20 batches of 10 ids, numbered 0 to 199, so a lost, doubled or reordered event shows
    // in the final comparison.
    for (int32_t batch = 0; batch < 20; ++batch) {
        std::vector<int32_t> ids;
        for (int32_t i = 0; i < 10; ++i)
            ids.push_back(batch * 10 + i);
        sent.insert(sent.end(), ids.begin(), ids.end());
        // Each sender fires once, so every batch needs a new one; it sends during the block
        // processed just below.
        engine->add(std::make_shared<TriggerSender>(ids));
        QuenmoorTest::AllocationTrapScope trap;
        std::thread audio([&] {
            // Marks this thread as the audio thread for the length of the block, in which no
            // allocation may be counted.
            AudioThreadScope mark;
            engine->processBlock();
        });
        audio.join();
        EXPECT_EQ(trap.counts().allocations, 0);
        // Pauses after every third batch, so the number of events waiting per drain varies between
        // runs of the loop.
        if (batch % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::unique_lock guard(lock);
        // Waits for the count, not for a single notification, since events may arrive in several
        // drains. The lock is held again afterwards, so the comparison reads a stable vector.
        ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(10),
                                     [&] { return received.size() == sent.size(); }));
        EXPECT_EQ(received, sent);
    }
    engine->stop();
    listener->stop();
    // The executor is set for the whole process, so it is cleared before later tests run.
    setCurrentMainExecutor(nullptr);
}

TEST(TriggerListenerConcurrencyTests, AListenerStartedAfterTheEngineStartsIsNotRungUntilTheNextStart) {
    auto engine = makeEngine();
    auto listener = TriggerListener::make(engine);
    engine->start();
    listener->start();
    engine->add(std::make_shared<TriggerSender>(std::vector<int32_t>{7}));
    // The sender pushes its event and signals, but with no bell attached the signal reaches
    // nobody.
    engine->processBlock();
    EXPECT_EQ(listener->_doorbell()->take(), 0u); // the engine holds no doorbell
    EXPECT_EQ(engine->triggerQueue().size(), 1);  // the event still waits in the ring
    engine->stop();
    listener->stop();
}

namespace {

/// A handler's synthesizer: a constant on bus 0.
std::shared_ptr<ClosureSynthesizer> constant(double value) {
    return std::make_shared<ClosureSynthesizer>(ValidBus(int64_t(0)),
                                                [value] { return ValidGeneratorInput(value); });
}

} // namespace

TEST(TriggerListenerTests, AnOfflineRenderRunsHandlerMutationsOnTheRenderingThreadBeforeTheNextBlock) {
    // No main executor is pumped (none is even installed): the handler's add must still take effect, on the
    // rendering thread that owns the engine, from the block after the trigger.
    QuenmoorTest::TemporaryFolder folder;
    const auto path = folder / "triggered.wav";
    // 0.02 seconds at 48000 are 960 samples, exactly 15 blocks of 64.
    auto driver = std::make_shared<NRTDriver>(path, 0.02, AudioFileFormat::wavFloat32, std::nullopt, 0.0);
    auto engine = makeEngine(driver);
    auto listener = TriggerListener::make(engine);
    // The listener is handed to the driver and never started, because the driver drains it itself
    // between blocks.
    driver->triggerListener = listener;
    std::thread::id handlerThread;
    listener->addHandler(5, [&](const TriggerEvent& event, const QuenmoorMessageContext& context) {
        handlerThread = std::this_thread::get_id();
        EXPECT_TRUE(context.isImmediate());
        EXPECT_EQ(event.sampleTime(), 128);
        // The context is immediate, so the add acts on the engine directly. The trigger's block,
        // samples 128 to 191, is already rendered, and the constant is first heard at 192.
        context.add(constant(0.25));
    });
    engine->schedule(std::make_shared<TriggerSender>(std::vector<int32_t>{5}), 128);
    // Renders the whole file before returning, so the handler has already run when the next line
    // compares thread ids.
    engine->start();
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    engine->stop();

    // Zeroed because libsndfile requires the format field to be 0 when a file is opened for
    // reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    // Frames equal samples here only because the engine has one output.
    std::vector<float> samples(static_cast<size_t>(info.frames));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    ASSERT_EQ(info.frames, 960);    // 15 blocks of 64
    EXPECT_EQ(samples[191], 0.0f);  // the trigger's block
    EXPECT_EQ(samples[192], 0.25f); // the next block
    EXPECT_EQ(samples[959], 0.25f);
}

// The refusal ends the process, so the body runs in a child process and its error output must
// contain "started". A started listener would drain the same ring through its doorbell while the
// driver drains it too.
TEST(TriggerListenerDeathTest, AnOfflineRenderRefusesAStartedListener) {
    EXPECT_DEATH(
        {
            QuenmoorTest::TemporaryFolder folder;
            auto driver = std::make_shared<NRTDriver>(folder / "x.wav", 0.01, AudioFileFormat::wavFloat32,
                                                      std::nullopt, 0.0);
            auto engine = makeEngine(driver);
            auto listener = TriggerListener::make(engine);
            listener->start();
            driver->triggerListener = listener;
            engine->start();
        },
        "started");
}

TEST(TriggerListenerTests, AnOfflineRenderWithAListenerLeavesNeitherEngineNorListenerBehind) {
    // The listener holds the engine, the engine its driver, the driver the listener: once the render is
    // over, dropping the caller's references must destroy all three (and the engine's worker threads).
    QuenmoorTest::TemporaryFolder folder;
    std::weak_ptr<SynthesisEngine> weakEngine;
    std::weak_ptr<TriggerListener> weakListener;
    std::weak_ptr<NRTDriver> weakDriver;
    // Covers each way a render can end, since the cycle has to be broken on the failure paths as
    // well.
    enum class Ending { rendered, renderedAndStopped, setupFailed, renderFailed };
    for (Ending ending :
         {Ending::rendered, Ending::renderedAndStopped, Ending::setupFailed, Ending::renderFailed}) {
        SCOPED_TRACE(static_cast<int>(ending));
        {
            std::optional<std::filesystem::path> input;
            // An input file that does not exist makes start throw before any block is rendered.
            if (ending == Ending::setupFailed) input = folder / "missing.wav";
            // A negative duration makes the render fail where the missing input does not, so both
            // failure cases stay separate.
            const double duration = ending == Ending::renderFailed ? -1.0 : 0.01;
            auto driver = std::make_shared<NRTDriver>(folder / "render.wav", duration,
                                                      AudioFileFormat::wavFloat32, input, 0.0);
            auto engine = makeEngine(driver);
            auto listener = TriggerListener::make(engine);
            driver->triggerListener = listener;
            weakEngine = engine;
            weakListener = listener;
            weakDriver = driver;
            if (ending == Ending::setupFailed || ending == Ending::renderFailed)
                EXPECT_THROW(engine->start(), NRTDriverError);
            else
                engine->start();
            // Only one ending calls stop. In the others the objects must be released without it.
            if (ending == Ending::renderedAndStopped) engine->stop();
        }
        // The block above has dropped the last local references, so a link still closing the cycle
        // would keep all three alive.
        EXPECT_TRUE(weakEngine.expired());
        EXPECT_TRUE(weakListener.expired());
        EXPECT_TRUE(weakDriver.expired());
    }
}

TEST(TriggerListenerTests, AListenerKeptByTheCallerServesTheNextRenderOfTheSameDriver) {
    QuenmoorTest::TemporaryFolder folder;
    auto driver = std::make_shared<NRTDriver>(folder / "again.wav", 0.01, AudioFileFormat::wavFloat32,
                                              std::nullopt, 0.0);
    auto engine = makeEngine(driver);
    auto listener = TriggerListener::make(engine);
    driver->triggerListener = listener;
    int heard = 0;
    listener->addHandler(std::nullopt, [&](const TriggerEvent&, const QuenmoorMessageContext&) { ++heard; });
    for (int render = 1; render <= 2; ++render) {
        // A fresh sender per render, since each sends only once.
        engine->add(std::make_shared<TriggerSender>(std::vector<int32_t>{render}));
        engine->start();
        engine->stop();
        // One more event heard per render: a second render that had lost the listener would leave
        // the count at 1.
        EXPECT_EQ(heard, render);
    }
}
