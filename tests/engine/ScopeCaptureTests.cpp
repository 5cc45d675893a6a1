/*
 * Feeds numbered samples into scope and spectrum captures and checks that snapshots show whole,
 * finished windows. RampBuses makes one unbroken ramp per bus, so a sample's value gives away its
 * bus and frame, and a torn, shifted or stale window shows up as a wrong number. Data goes from a
 * filled block through the capture's write to snapshot, which keeps returning the last complete
 * window until the next one is full. Later tests run the same path through an engine, where the
 * tap is taken up at start and reads the buses ahead of the master gain.
 */
#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/ScopeCapture.hpp"
#include "QuenmoorSynth/engine/SpectrumCapture.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;

namespace {

/// Audio buses whose bus b holds, at frame j of the block, b * 100000 + start + j: every sample tells where
/// it came from.
class RampBuses {
public:
    // Takes the bus pointers once. They stay valid because the sample vectors are not resized
    // after this.
    RampBuses(int64_t buses, int64_t length)
        : storage_(static_cast<size_t>(buses), std::vector<float>(static_cast<size_t>(length)))
        , length_(length) {
        for (auto& bus : storage_)
            pointers_.push_back(bus.data());
    }

    /// Fills the next `count` frames of every bus and returns the frame number the block started at.
    int64_t fill(int64_t count) {
        // next_ carries on from call to call, so blocks join without a gap: two fills of 512 start
        // at 0 and 512. The count must not exceed the length given at construction, since the loop
        // writes up to it without a check.
        const int64_t start = next_;
        for (size_t bus = 0; bus < storage_.size(); ++bus)
            for (int64_t frame = 0; frame < count; ++frame)
                storage_[bus][static_cast<size_t>(frame)] = value(static_cast<int64_t>(bus), start + frame);
        next_ += count;
        return start;
    }

    // Bus 1, frame 24 gives 100024. Buses stay distinguishable by value as long as frames remain
    // below 100000; a float holds whole numbers exactly up to 16777216.
    static float value(int64_t bus, int64_t frame) { return static_cast<float>(bus * 100000 + frame); }

    std::span<float* const> pointers() const { return pointers_; }
    int64_t length() const { return length_; }

private:
    std::vector<std::vector<float>> storage_;
    std::vector<float*> pointers_;
    int64_t length_;
    int64_t next_ = 0;
};

std::shared_ptr<SynthesisEngine> anyEngine() {
    return SynthesisEngine::make(512, std::nullopt, 48000.0, 2, 0, 8, 8, 16, 16,
                                 std::make_shared<OfflineDriver>());
}

void write(ScopeCapture& capture, RampBuses& buses, int64_t count) {
    buses.fill(count);
    capture.write(buses.pointers(), buses.length(), count);
}

} // namespace

TEST(ScopeCaptureTests, NewCaptureShowsZerosUntilTheFirstWindowIsComplete) {
    ScopeCapture capture({0, 1}, 1024);
    EXPECT_EQ(capture.channelCount(), 2);
    RampBuses buses(2, 512);
    auto zeros = std::vector<std::vector<float>>(2, std::vector<float>(1024, 0.0f));
    EXPECT_EQ(capture.snapshot(), zeros);
    write(capture, buses, 512);
    // Half a window is in, and the ramp is nonzero after its first sample, so a snapshot of zeros
    // proves that a partial window is not shown.
    EXPECT_EQ(capture.snapshot(), zeros);
    write(capture, buses, 512);
    auto window = capture.snapshot();
    for (int64_t frame = 0; frame < 1024; ++frame) {
        EXPECT_EQ(window[0][frame], RampBuses::value(0, frame));
        EXPECT_EQ(window[1][frame], RampBuses::value(1, frame));
    }
}

TEST(ScopeCaptureTests, WindowsOf1024ChangeEverySecondBlockOf512) {
    ScopeCapture capture({1}, 1024);
    RampBuses buses(2, 512);
    // Starts from the zeros of a new capture, so block 1 is compared too. The capture has one
    // channel, fed by bus 1, hence index 0. Windows complete at blocks 2, 4, 6 and 8.
    std::vector<float> previous = capture.snapshot()[0];
    for (int block = 1; block <= 8; ++block) {
        write(capture, buses, 512);
        const std::vector<float> now = capture.snapshot()[0];
        EXPECT_EQ(now != previous, block % 2 == 0) << "block " << block;
        previous = now;
    }
}

TEST(ScopeCaptureTests, AWindowThatIsNotAMultipleOfTheBlockCarriesTheRestIntoTheNext) {
    ScopeCapture capture({0}, 1000);
    RampBuses buses(1, 512);
    write(capture, buses, 512);
    write(capture, buses, 512); // 488 frames complete the first window, 24 start the second
    auto first = capture.snapshot()[0];
    for (int64_t frame = 0; frame < 1000; ++frame)
        ASSERT_EQ(first[frame], RampBuses::value(0, frame));
    // 24 + 512 + 464 = 1000: the third block's remainder completes the second window at frame 2000.
    write(capture, buses, 512);
    // 1536 frames are in, short of the 2000 at which the second window ends, so the first one
    // stays up.
    EXPECT_EQ(capture.snapshot()[0], first);
    write(capture, buses, 512);
    // With 2048 frames written, the second window holds 1000 to 1999 and the last 48 belong to the
    // third.
    auto second = capture.snapshot()[0];
    for (int64_t frame = 0; frame < 1000; ++frame)
        ASSERT_EQ(second[frame], RampBuses::value(0, 1000 + frame));
}

TEST(ScopeCaptureTests, BusesTheEngineDoesNotHaveOrThatAreTooShortKeepTheirChannel) {
    ScopeCapture capture({0, 5}, 4);
    // Two buses exist, so the request for bus 5 finds nothing. Its channel stays in second place
    // with zeros instead of being dropped, which would shift the channels after it.
    RampBuses buses(2, 4);
    write(capture, buses, 4);
    auto window = capture.snapshot();
    EXPECT_EQ(window[0], (std::vector<float>{0, 1, 2, 3}));
    EXPECT_EQ(window[1], (std::vector<float>(4, 0.0f)));

    // Arrays of 2 samples cannot give 4 frames: the channel keeps what the set held.
    ScopeCapture shortBuses({0}, 4);
    RampBuses two(1, 2);
    two.fill(2);
    shortBuses.write(two.pointers(), 2, 4);
    EXPECT_EQ(shortBuses.snapshot()[0], (std::vector<float>(4, 0.0f)));
}

TEST(ScopeCaptureTests, WritingAllocatesNothing) {
    ScopeCapture capture({0, 1}, 1000);
    RampBuses buses(2, 512);
    buses.fill(512);
    QuenmoorTest::AllocationTrapScope trap;
    {
        AudioThreadScope audio;
        // Ten blocks are 5120 frames, enough to finish five windows of 1000. The check therefore
        // covers the publishing of a window as well as the plain copying of samples.
        for (int block = 0; block < 10; ++block)
            capture.write(buses.pointers(), buses.length(), 512);
    }
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
}

TEST(ScopeCaptureConcurrencyTests, ReadersAlwaysSeeOneWholeWindowOfTheRamp) {
    // The writer runs as fast as it can with a window smaller than a block, so that it takes back the set a
    // reader is copying as often as possible; every snapshot must still be frames w .. w + 255 of the ramp
    // on both channels, for one w.
    constexpr int64_t window = 256;
    ScopeCapture capture({0, 1}, window);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        RampBuses buses(2, 64);
        AudioThreadScope audio;
        // Four blocks of 64 fill one window, so 40000 blocks publish 10000 windows. The highest
        // value is 100000 + 2559999 = 2659999, still exact as a float, which lets the reader
        // compare with equality.
        for (int block = 0; block < 40000; ++block) {
            buses.fill(64);
            capture.write(buses.pointers(), buses.length(), 64);
        }
        done.store(true);
    });
    int64_t checked = 0;
    int64_t lastStart = -1;
    // A fast writer may finish before the reader has checked much. The second condition keeps the
    // loop going to ten checks, and the last window stays readable after the writer is done.
    while (!done.load() || checked < 10) {
        auto snapshot = capture.snapshot();
        const int64_t start = static_cast<int64_t>(snapshot[0][0]);
        // The first real window also starts at 0 but ends in 255. A last sample of 0 therefore
        // marks the initial zeros and not a window of the ramp.
        if (snapshot[0][window - 1] == 0.0f && start == 0) continue; // not yet published
        ASSERT_EQ(start % window, 0);
        for (int64_t frame = 0; frame < window; ++frame) {
            ASSERT_EQ(snapshot[0][frame], RampBuses::value(0, start + frame)) << "frame " << frame;
            ASSERT_EQ(snapshot[1][frame], RampBuses::value(1, start + frame)) << "frame " << frame;
        }
        // Equality is allowed because two snapshots can catch the same window.
        EXPECT_GE(start, lastStart); // windows never go back in time
        lastStart = start;
        ++checked;
    }
    writer.join();
}

TEST(SpectrumCaptureTests, BinsTakeDCAndNyquistAsMagnitudesAndTheInteriorMagnitudes) {
    SpectralBuffer frame(1024);
    // Both end values are set negative so that the bins can show the sign being dropped: -3
    // becomes 3 and -2 becomes 2.
    frame.dcValue() = -3.0f;
    frame.nyquistValue() = -2.0f;
    for (int64_t k = 1; k < 512; ++k)
        frame.magnitudeBin(k) = static_cast<float>(k);
    SpectrumCapture capture(1024);
    // 1024 / 2 + 1 = 513: the interior bins 1 to 511 plus DC and Nyquist.
    EXPECT_EQ(capture.binCount(), 513);
    EXPECT_EQ(capture.snapshot(), std::vector<float>(513, 0.0f));
    auto engine = anyEngine();
    capture.process(frame, *engine);
    auto bins = capture.snapshot();
    ASSERT_EQ(bins.size(), 513u);
    EXPECT_EQ(bins[0], 3.0f);
    EXPECT_EQ(bins[512], 2.0f);
    for (int64_t k = 1; k < 512; ++k)
        ASSERT_EQ(bins[k], static_cast<float>(k));

    // A smaller capture takes the lowest bins; bin 4 is an interior bin of the larger frame.
    SpectrumCapture small(8);
    small.process(frame, *engine);
    EXPECT_EQ(small.snapshot(), (std::vector<float>{3, 1, 2, 3, 4}));
}

TEST(ScopeCaptureDeathTest, ProgrammingErrorsStopTheProgram) {
    // Death tests run their statement in a child process, so a stop there leaves this test
    // running. The text is matched against what the child prints to stderr.
    EXPECT_DEATH(ScopeCapture({}, 16), "at least one bus");
    EXPECT_DEATH(ScopeCapture({0}, 0), "bufferSize");
    EXPECT_DEATH(ScopeCapture({-1}, 16), "negative");
    EXPECT_DEATH(
        {
            ScopeCapture capture({0}, 16);
            RampBuses buses(1, 32);
            capture.write(buses.pointers(), 32, 32);
        },
        "exceeds the window");
    // 2 is a power of two and still refused with this text, so the lower limit lies above it; 8 is
    // accepted in the test above.
    EXPECT_DEATH(SpectrumCapture(2), "power of two");
    EXPECT_DEATH(SpectrumCapture(1000), "power of two");
    // The capture needs 513 bins and a frame of 512 has 257.
    EXPECT_DEATH(
        {
            SpectrumCapture capture(1024);
            SpectralBuffer frame(512);
            capture.process(frame, *anyEngine());
        },
        "at least its bins");
}

TEST(ScopeCaptureTests, TheEngineFeedsItsScopeTapEveryBlockBeforeTheMasterGain) {
    auto engine = SynthesisEngine::make(64, std::nullopt, 48000.0, 2, 0, 8, 8, 16, 16,
                                        std::make_shared<OfflineDriver>());
    auto capture = std::make_shared<ScopeCapture>(std::vector<int64_t>{0, 1, 20}, 128);
    engine->setScopeTap(capture);
    // A gain of zero tells the two points apart: the capture must still see 0.5 while the output
    // buses end up at 0.
    engine->setMasterGain(0.0);
    engine->add(
        std::make_shared<ClosureSynthesizer>(ValidBus(int64_t(0)), [] { return ValidGeneratorInput(0.5); }));
    engine->start();
    {
        // The two blocks take in the pending add and complete the window of 128, so both steps are
        // held to allocating nothing.
        QuenmoorTest::AllocationTrapScope trap;
        AudioThreadScope audio;
        engine->processBlock();
        engine->processBlock();
        EXPECT_EQ(trap.counts().allocations, 0);
    }
    auto window = capture->snapshot();
    EXPECT_EQ(window[0], std::vector<float>(128, 0.5f));
    EXPECT_EQ(window[1], std::vector<float>(128, 0.0f));
    EXPECT_EQ(window[2], std::vector<float>(128, 0.0f)); // a bus the engine does not have
    EXPECT_EQ(engine->audioBuses()[0][0], 0.0f);         // the outputs themselves are silenced

    // A capture set while the engine runs is fed only from the next start on.
    auto later = std::make_shared<ScopeCapture>(std::vector<int64_t>{0}, 64);
    engine->setScopeTap(later);
    {
        AudioThreadScope audio;
        engine->processBlock();
    }
    EXPECT_EQ(later->snapshot()[0], std::vector<float>(64, 0.0f));
    engine->stop();
    engine->start();
    // Expecting 0.25 also shows that the synthesizer of the first run no longer sounds after the
    // restart; the two together would give 0.75.
    engine->add(
        std::make_shared<ClosureSynthesizer>(ValidBus(int64_t(0)), [] { return ValidGeneratorInput(0.25); }));
    {
        AudioThreadScope audio;
        engine->processBlock();
    }
    EXPECT_EQ(later->snapshot()[0], std::vector<float>(64, 0.25f));
    engine->stop();
}

TEST(ScopeCaptureTests, AWindowShorterThanTheEngineBlockIsRefusedWhenSet) {
    auto engine = SynthesisEngine::make(64, std::nullopt, 48000.0, 2, 0, 8, 8, 16, 16,
                                        std::make_shared<OfflineDriver>());
    auto kept = std::make_shared<ScopeCapture>(std::vector<int64_t>{0}, 64); // exactly one block fits
    engine->setScopeTap(kept);
    // 63 is one frame short of a block. ScopeCapture stops the program when a block exceeds its
    // window, so the setter refuses such a capture beforehand with an error the caller can handle.
    for (int64_t window : {1, 32, 63}) {
        try {
            engine->setScopeTap(std::make_shared<ScopeCapture>(std::vector<int64_t>{0}, window));
            ADD_FAILURE() << "a window of " << window << " was accepted for 64-frame blocks";
        } catch (const SynthesisEngineConfigError& error) {
            EXPECT_EQ(error.kind(), SynthesisEngineConfigError::Kind::invalidValue);
            EXPECT_NE(std::string(error.what()).find("blockSize"), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(engine->scopeTap(), kept); // the refused ones changed nothing
    engine->add(
        std::make_shared<ClosureSynthesizer>(ValidBus(int64_t(0)), [] { return ValidGeneratorInput(0.5); }));
    engine->start();
    {
        AudioThreadScope audio;
        engine->processBlock();
    }
    EXPECT_EQ(kept->snapshot()[0], std::vector<float>(64, 0.5f));
    engine->setScopeTap(nullptr); // clearing is always allowed
    EXPECT_EQ(engine->scopeTap(), nullptr);
    engine->stop();
}
