/*
 * Drives an AUv3Driver the way a plug-in host does and checks what reaches the host's buffers, the
 * rings and the engine clock. A render call pulls input one block at a time, lets the engine
 * render whole blocks into one ring per output bus, and copies the requested frames out of the
 * ring of the bus asked for. Frames left over stay in the ring for the next call. The tests set
 * the bus map before starting the engine, and rendering is refused while the engine is not
 * running.
 */
#include "QuenmoorSynth/control/AUv3Driver.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <vector>

using namespace QuenmoorSynth;

namespace {

// Pairs one driver with the engine that renders through it. Tests call render() here to act as the
// host, and reach into both members for ring levels and engine time.
struct DriverRun {
    explicit DriverRun(int64_t blockSize = 256, int64_t outputs = 2, int64_t inputs = 0,
                       int64_t maxFrames = auv3DriverDefaultMaxFramesToRender)
        : driver(std::make_shared<AUv3Driver>(maxFrames)) {
        // The engine receives the same driver object that the test keeps, so bus maps and ring
        // levels seen through `driver` are those the engine works with.
        engine = SynthesisEngine::make(blockSize, std::nullopt, 48000.0, outputs, inputs, 16, 16, 1024, 256,
                                       driver);
    }
    /// One host render call. The driver marks the calling thread as the audio thread for good, as a host's
    /// render thread is; the test's thread drops the mark again afterwards.
    int32_t render(int64_t frames, int64_t bus, std::span<float* const> out,
                   const AUv3Driver::PullInput* pull) {
        const int32_t status = driver->render(frames, bus, out, pull);
        setOnAudioThread(false);
        return status;
    }
    std::shared_ptr<AUv3Driver> driver;
    std::shared_ptr<SynthesisEngine> engine;
};

/// Copies engine audio bus `from` into output bus `to`.
std::shared_ptr<ClosureSynthesizer> through(int64_t from, int64_t to) {
    // The outer closure needs a synthesizer on which to call input(), and cannot name the one
    // being constructed around it. This inner one serves for that and is kept alive by the
    // capture; its own closure returns 0 and it is not what the caller adds to the engine.
    auto synth = std::make_shared<ClosureSynthesizer>(ValidBus(to), [] { return ValidGeneratorInput(0.0); });
    return std::make_shared<ClosureSynthesizer>(
        ValidBus(to), [synth, from] { return ValidGeneratorInput(synth->input(ValidBus(from))); });
}

} // namespace

TEST(AUv3Driver, HostCallsOfAnyLengthAreServedFromWholeBlocks) {
    DriverRun run(256);
    run.engine->start();
    run.engine->add(EngineTest::constant(0.5, 0));
    std::vector<float> left(100), right(100);
    const std::array<float*, 2> out = {left.data(), right.data()};
    struct Step {
        int64_t engineTime, leftInRing;
    };
    // The first call renders 256 frames and leaves 156. The second is served from those, leaving
    // 56 without moving the clock. The third finds 56 too few, renders another block and leaves 56
    // + 256 - 100 = 212.
    for (Step step : {Step{256, 156}, Step{256, 56}, Step{512, 212}}) {
        ASSERT_EQ(run.render(100, 0, out, nullptr), quenmoorAUNoErr);
        EXPECT_EQ(run.engine->currentTime(), step.engineTime);
        EXPECT_EQ(run.driver->outputRings()[0]->availableToRead(), step.leftInRing);
    }
    EXPECT_EQ(left.back(), 0.5f);
    EXPECT_EQ(right.back(), 0.0f);

    // A call of 0 frames renders nothing.
    EXPECT_EQ(run.render(0, 0, out, nullptr), quenmoorAUNoErr);
    EXPECT_EQ(run.engine->currentTime(), 512);
    run.engine->stop();
}

TEST(AUv3Driver, RingsHoldTwiceTheLargerOfBlockAndHostFrames) {
    struct Case {
        int64_t maxFrames, blockSize, capacity;
    };
    // The host limit decides the first two cases and the block size the third: 2 * max(100, 256) =
    // 512.
    for (Case c : {Case{1024, 256, 2048}, Case{4096, 512, 8192}, Case{100, 256, 512}}) {
        DriverRun run(c.blockSize, 2, 0, c.maxFrames);
        run.engine->start();
        EXPECT_EQ(run.driver->outputRings()[0]->capacity(), c.capacity);
        run.engine->stop();
    }
}

TEST(AUv3Driver, RefusedCallsAnswerTheirStatusAndKeepTheRing) {
    DriverRun run(64, 2, 0, 128);
    std::vector<float> left(200), right(200);
    const std::array<float*, 2> out = {left.data(), right.data()};
    EXPECT_EQ(run.render(32, 0, out, nullptr), quenmoorAUErrUninitialized);
    run.engine->start();
    // The limit given to the driver is 128 frames, so 129 is the smallest length refused for its
    // size.
    EXPECT_EQ(run.render(129, 0, out, nullptr), quenmoorAUErrTooManyFramesToProcess);
    EXPECT_EQ(run.render(32, 1, out, nullptr), quenmoorAUErrInvalidParameterValue);
    EXPECT_EQ(run.render(32, -1, out, nullptr), quenmoorAUErrInvalidParameterValue);
    const std::array<float*, 2> missing = {left.data(), nullptr};
    EXPECT_EQ(run.render(32, 0, missing, nullptr), quenmoorAUErrInvalidParameterValue);
    // One whole block of 64 is waiting, so the refused calls took no frames from the ring. The
    // valid call below takes 32 of them and leaves 32.
    EXPECT_EQ(run.driver->outputRings()[0]->availableToRead(), 64);
    // Fewer buffers than channels: only those are written.
    const std::array<float*, 1> one = {left.data()};
    EXPECT_EQ(run.render(32, 0, one, nullptr), quenmoorAUNoErr);
    EXPECT_EQ(run.driver->outputRings()[0]->availableToRead(), 32);
    run.engine->stop();
    EXPECT_EQ(run.render(32, 0, out, nullptr), quenmoorAUErrUninitialized);
}

TEST(AUv3Driver, ABusTheHostNeverReadsIsResetWhenItFills) {
    DriverRun run(64, 4, 0, 64);
    run.driver->configureBusMap({2, 2}, {});
    run.engine->start();
    std::vector<float> left(64), right(64);
    const std::array<float*, 2> out = {left.data(), right.data()};
    // Only bus 0 is read, while bus 1 gains 64 frames with each block. With room for 2 * 64 = 128
    // frames its ring would be full after two blocks, and a write past the free frames stops the
    // program, so surviving fifty calls depends on the reset.
    for (int call = 0; call < 50; ++call)
        ASSERT_EQ(run.render(64, 0, out, nullptr), quenmoorAUNoErr);
    EXPECT_LE(run.driver->outputRings()[1]->availableToRead(), run.driver->outputRings()[1]->capacity());
    EXPECT_GT(run.driver->outputRings()[1]->availableToRead(), 0);
    run.engine->stop();
}

TEST(AUv3Driver, HostInputIsPulledOneBlockPerBusIntoTheInputBuses) {
    DriverRun run(64, 2, 2, 256);
    run.driver->configureBusMap({2}, {1, 1});
    // Output 0 plays input bus 1 (engine bus 3), output 1 input bus 0 (engine bus 2).
    std::vector<int64_t> pulledFrames;
    auto pull = [&](int64_t frames, int64_t bus, std::span<float*> buffers) -> int32_t {
        pulledFrames.push_back(frames);
        std::fill_n(buffers[0], frames, bus == 0 ? 0.25f : 0.75f);
        return 0;
    };
    AUv3Driver::PullInput pullInput(pull);
    // Starting twice must not move the input buses.
    for (int start = 0; start < 2; ++start) {
        run.engine->start();
        // Input buses follow the two output channels on the engine's buses: input bus 0 starts at
        // 2 and, being one channel wide, puts input bus 1 at 3.
        EXPECT_EQ(run.driver->inputBusEngineOffsets(), (std::vector<int64_t>{2, 3}));
        run.engine->stop();
    }
    run.engine->start();
    run.engine->add(through(3, 0));
    run.engine->add(through(2, 1));
    std::vector<float> left(100), right(100);
    const std::array<float*, 2> out = {left.data(), right.data()};
    ASSERT_EQ(run.render(100, 0, out, &pullInput), quenmoorAUNoErr);
    // 100 frames need two blocks of 64, and each block pulls both input buses, which makes four
    // pulls of 64 frames whatever length the host asked for.
    EXPECT_EQ(pulledFrames, (std::vector<int64_t>{64, 64, 64, 64}));
    // The routing is crossed and the two levels differ, so swapped input buses would show up here.
    EXPECT_EQ(left.back(), 0.75f);
    EXPECT_EQ(right.back(), 0.25f);

    auto failing = [](int64_t, int64_t, std::span<float*>) -> int32_t { return -1; };
    AUv3Driver::PullInput failingInput(failing);
    const int64_t before = run.engine->currentTime();
    // The ring holds fewer than 100 frames, so this call has to pull. The pull's status is
    // returned unchanged and the engine clock stays where it was.
    EXPECT_EQ(run.render(100, 0, out, &failingInput), -1);
    EXPECT_EQ(run.engine->currentTime(), before);

    // Without a pull function the inputs are silent.
    std::vector<float> more(256), moreRight(256);
    const std::array<float*, 2> moreOut = {more.data(), moreRight.data()};
    ASSERT_EQ(run.render(256, 0, moreOut, nullptr), quenmoorAUNoErr);
    // Only the last frame is checked, because the buffer may begin with frames rendered earlier
    // while input was still present.
    EXPECT_EQ(more.back(), 0.0f);
    run.engine->stop();
}

TEST(AUv3Driver, RenderAllocatesNothing) {
    // Calls of 100 frames do not divide into blocks of 64, so the measured calls vary between
    // rendering one block and two.
    DriverRun run(64, 2, 2, 100);
    run.driver->configureBusMap({2}, {2});
    run.engine->start();
    run.engine->add(through(2, 0));
    auto pull = [](int64_t frames, int64_t, std::span<float*> buffers) -> int32_t {
        for (float* buffer : buffers)
            std::fill_n(buffer, frames, 0.1f);
        return 0;
    };
    AUv3Driver::PullInput pullInput(pull);
    std::vector<float> left(100), right(100);
    const std::array<float*, 2> out = {left.data(), right.data()};
    run.render(100, 0, out, &pullInput); // the graph's first segment
    QuenmoorTest::AllocationTrapScope trap;
    // The driver is called directly here, so the thread keeps its audio mark through all fifty
    // calls and drops it once afterwards.
    for (int call = 0; call < 50; ++call)
        ASSERT_EQ(run.driver->render(100, 0, out, &pullInput), quenmoorAUNoErr);
    setOnAudioThread(false);
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
    run.engine->stop();
}
