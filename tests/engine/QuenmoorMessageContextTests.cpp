/*
 * Drives a message context against an engine and checks when its operations take effect: posted
 * ones wait for the main executor, immediate ones run inside the call. The fixture installs a
 * hand-driven executor as the current one, so posted work stands still until a test calls
 * runPending and the state before and after can be compared. Results are read from the voice's
 * engine binding and its gain. A refusal inside posted work arises after the call has returned, so
 * it is read from stdout or the shared message center.
 */
#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/engine/QuenmoorMessageContext.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"
#include "QuenmoorSynth/platform/QuenmoorMessageCenter.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace QuenmoorSynth;

namespace {

class Voice final : public SynthesizerBase {
public:
    void build() override { output(ValidBus(int64_t(0)), gain.projectedValue()); }
    // The label starts with an underscore, yet the tests reach it as "gain". Its 0.25 is the value
    // a failed set must leave in place.
    LiveParam gain{*this, "_gain", 0.25};
};

class MessageContextTests : public ::testing::Test {
protected:
    // The members below are built before SetUp runs, so the engine is made before this executor
    // becomes current. TearDown clears the setting again, or later tests would find an executor
    // left over from this one.
    void SetUp() override { setCurrentMainExecutor(executor); }
    void TearDown() override { setCurrentMainExecutor(nullptr); }

    std::shared_ptr<ManualMainExecutor> executor = std::make_shared<ManualMainExecutor>();
    std::shared_ptr<SynthesisEngine> engine = SynthesisEngine::make(64, std::nullopt, 48000.0, 2, 0, 8, 8, 16,
                                                                    16, std::make_shared<OfflineDriver>());
};

} // namespace

TEST_F(MessageContextTests, PostedOperationsRunOnTheMainThreadAfterTheHandlerInCallOrder) {
    auto voice = std::make_shared<Voice>();
    QuenmoorMessageContext context(engine);
    std::thread handler([&] {
        context.add(voice);
        context.set("gain", 0.75, voice);
    });
    // Joining first means both posts are complete, so the zero binding shows deferral and not a
    // thread still on its way.
    handler.join();
    EXPECT_EQ(voice->_engineBinding(), 0u); // nothing ran yet
    EXPECT_EQ(executor->runPending(), 2);
    EXPECT_EQ(voice->_engineBinding(), engine->identitySerial());
    EXPECT_EQ(voice->gain.get(), 0.75);

    context.remove(voice);
    EXPECT_EQ(voice->_engineBinding(), engine->identitySerial());
    executor->runPending();
    EXPECT_EQ(voice->_engineBinding(), 0u);
}

TEST_F(MessageContextTests, ASecondAddOfTheSameSynthesizerPrintsTheEnginesRefusal) {
    auto voice = std::make_shared<Voice>();
    QuenmoorMessageContext context(engine);
    context.add(voice);
    // Both calls return quietly because neither add has run yet. The second is refused inside
    // runPending, which is why the capture surrounds that call alone.
    context.add(voice);
    testing::internal::CaptureStdout();
    executor->runPending();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed,
              "[Quenmoor] MessageContext.add failed: Synthesizer is already active in engine " +
                  engine->identifier() +
                  ". Call engine.remove(synth) and allow at least one processBlock before re-adding the "
                  "same instance.\n");
    EXPECT_EQ(voice->_engineBinding(), engine->identitySerial());
}

TEST_F(MessageContextTests, FailedSchedulesPrintTheirOperation) {
    QuenmoorMessageContext context(engine);
    auto voice = std::make_shared<Voice>();
    context.scheduleAfter(voice, std::numeric_limits<double>::quiet_NaN());
    testing::internal::CaptureStdout();
    executor->runPending();
    // rfind with position 0 can match at the start alone, which makes it a prefix test and leaves
    // the wording of the reason open.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind(
                  "[Quenmoor] MessageContext.schedule(after:) failed: ", 0),
              0u);
    context.schedule(voice, 128);
    // The request for 128 has already bound the voice when this one runs, so it is refused
    // although no block was rendered in between.
    context.schedule(voice, 256);
    testing::internal::CaptureStdout();
    executor->runPending();
    EXPECT_EQ(
        testing::internal::GetCapturedStdout().rfind("[Quenmoor] MessageContext.schedule(at:) failed: ", 0),
        0u);
}

TEST_F(MessageContextTests, AnUnknownParameterPostsOneWarning) {
    auto voice = std::make_shared<Voice>();
    QuenmoorMessageContext context(engine);
    // The center is shared by the whole process; without the clear, earlier messages would spoil
    // the count of one.
    QuenmoorMessageCenter::shared().clear();
    context.set("cutoff", 1.0, voice);
    executor->runPending();
    const auto messages = QuenmoorMessageCenter::shared().messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].tier, QuenmoorMessageTier::warning);
    EXPECT_EQ(messages[0].source, "QuenmoorMessageContext.set");
    EXPECT_EQ(messages[0].text, "parameter 'cutoff' on Voice — keyNotFound(\"cutoff\")");
    EXPECT_EQ(voice->gain.get(), 0.25);
}

TEST_F(MessageContextTests, TheImmediateFormRunsAtOnceOnTheCallingThreadWithoutTheMainThread) {
    // The offline renderer's thread owns its engine; a trigger handler's add must take effect there before
    // the next block, not wait for a main thread that may be waiting for the render.
    auto voice = std::make_shared<Voice>();
    std::thread renderer([&] {
        QuenmoorMessageContext context = QuenmoorMessageContext::immediate(engine);
        context.add(voice);
        EXPECT_EQ(voice->_engineBinding(), engine->identitySerial());
        context.set("gain", 0.5, voice);
        EXPECT_EQ(voice->gain.get(), 0.5);
        context.remove(voice);
        EXPECT_EQ(voice->_engineBinding(), 0u);
    });
    renderer.join();
    // Zero here rules out that an immediate call also posted its work.
    EXPECT_EQ(executor->pendingCount(), 0);
}

TEST(MessageContextWithoutExecutor, ThePostedFormRefusesWithAClearErrorAndTheImmediateFormWorks) {
    // Written without the fixture, which would install an executor. The posted form then throws at
    // the call itself and leaves the binding at 0.
    setCurrentMainExecutor(nullptr);
    auto engine = SynthesisEngine::make(64, std::nullopt, 48000.0, 2, 0, 8, 8, 16, 16,
                                        std::make_shared<OfflineDriver>());
    auto voice = std::make_shared<Voice>();
    QuenmoorMessageContext posted(engine);
    EXPECT_THROW(posted.add(voice), MainExecutorMissingError);
    EXPECT_THROW(posted.remove(voice), MainExecutorMissingError);
    EXPECT_EQ(voice->_engineBinding(), 0u);
    QuenmoorMessageContext::immediate(engine).add(voice);
    EXPECT_EQ(voice->_engineBinding(), engine->identitySerial());
}
