// The bin delay (echo times and feedback per bin, the ring's length limits, buffers swapped while
// running) and the freeze (capture, phase advance, release).

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/spectral/BinDelayFreeze.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"

#include "SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorSpectralTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// The rate and the hop are both powers of two, so 8 / 1024 is exact in a double and rounding
// cannot move an echo in the tests below by a hop.
constexpr double sampleRate = 1024.0;
constexpr int64_t hop = 8; // 128 hops per second: one hop is exactly 1/128 s

// One value per bin in a single-channel buffer, with the index equal to the bin number. A frame of
// 16 takes 8 entries, half the frame size. Each call makes a new buffer, so delay times and
// feedbacks are never shared between two arguments.
std::shared_ptr<QuenmoorBuffer> perBin(int64_t bins, double value) {
    auto buffer = std::make_shared<QuenmoorBuffer>(bins, 1);
    std::fill_n(buffer->_rawStorageMutable(), bins, value);
    return buffer;
}

/// A frame of 16 whose interior bins hold magnitude `level` at phase 0.5, DC 1 and Nyquist 2.
void filled(SpectralBuffer& frame, double level) {
    fillFrame(
        frame, [level](int64_t) { return level; }, [](int64_t) { return 0.5; }, 1.0f, 2.0f);
}

} // namespace

// The levels rise 1, 2, 3 so that a leak from an earlier hop would show. If feedback 0.9 reached
// the output, hop two would read 2 + 0.9 = 2.9 instead of 2.
TEST(SpectralBinDelay, ZeroDelayPassesTheFrameWhateverTheFeedback) {
    GeneratorHarness harness;
    SpectralBinDelay delay(16, hop, 0.1, sampleRate, perBin(8, 0.0), perBin(8, 0.9));
    for (int i = 0; i < 3; ++i) {
        SpectralBuffer frame(16);
        filled(frame, 1.0 + i);
        delay.process(frame, harness.engine());
        for (int64_t k = 1; k < 8; ++k) {
            EXPECT_NEAR(frame.magnitudeBin(k), 1.0 + i, 1e-5);
            EXPECT_NEAR(frame.phaseBin(k), 0.5, 1e-5);
        }
        EXPECT_EQ(frame.dcValue(), 1.0f);
    }
}

// Sends a single sounding frame and then silence, so whatever comes out later was read from the
// ring. With feedback 0.5 the frame returns after one hop at full level, and every further trip
// halves it: 1, 0.5, 0.25, 0.125, 0.0625. With feedback 0 it returns once.
TEST(SpectralBinDelay, OneHopDelayEchoesWithItsFeedback) {
    struct Case {
        double feedback;
        std::vector<double> levels; // magnitude out at hops 1 ... 6 after a single frame of 1 at hop 1
    };
    const std::vector<Case> cases = {
        {0.0, {0, 1, 0, 0, 0, 0}},
        {0.5, {0, 1, 0.5, 0.25, 0.125, 0.0625}},
    };
    for (const Case& c : cases) {
        GeneratorHarness harness;
        SpectralBinDelay delay(16, hop, 0.1, sampleRate, perBin(8, double(hop) / sampleRate),
                               perBin(8, c.feedback));
        for (size_t i = 0; i < c.levels.size(); ++i) {
            SpectralBuffer frame(16);
            // A level of 0 silences the interior bins only; the fill still writes DC 1 and Nyquist
            // 2, which is why the Nyquist check below holds at every hop.
            filled(frame, i == 0 ? 1.0 : 0.0);
            delay.process(frame, harness.engine());
            EXPECT_NEAR(frame.magnitudeBin(3), c.levels[i], 1e-6)
                << "feedback " << c.feedback << " hop " << i;
            // The phase is compared only where sound is expected, since the phase of a bin with no
            // magnitude carries no information.
            if (c.levels[i] > 0) {
                EXPECT_NEAR(frame.phaseBin(3), 0.5, 1e-5);
            }
            EXPECT_EQ(frame.nyquistValue(), 2.0f) << "Nyquist passes undelayed";
        }
    }
}

// The ring holds one frame more than the longest delay in hops, and 512 frames is the most it
// accepts. 511/512 s is 511 hops and gives 512 frames; 1 s is 512 hops, would need 513, and
// throws.
TEST(SpectralBinDelay, RingLengthLimitsAndDelaysBeyondThem) {
    // 1024 Hz and hop 2: 512 hops per second.
    EXPECT_EQ(SpectralBinDelay(4, 2, 511.0 / 512.0, 1024.0, perBin(2, 0), perBin(2, 0)).frameCount(), 512);
    EXPECT_THROW(SpectralBinDelay(4, 2, 1.0, 1024.0, perBin(2, 0), perBin(2, 0)), SpectralError);
    // A maximum far below one hop still counts as one hop, so the smallest ring has two frames.
    EXPECT_EQ(SpectralBinDelay(4, 2, 1e-9, 1024.0, perBin(2, 0), perBin(2, 0)).frameCount(), 2);

    // A delay beyond the maximum is limited to F - 1 hops; NaN and negative delays to 0.
    GeneratorHarness harness;
    const double hopSeconds = double(hop) / sampleRate;
    // 100 s is 12800 hops, far over the 3 hops this ring allows. Entries 2 and 3 are then
    // overwritten, so one delay object covers the three kinds of out-of-range time on separate
    // bins.
    auto times = perBin(8, 100.0);
    times->_rawStorageMutable()[2] = std::nan("");
    times->_rawStorageMutable()[3] = -1.0;
    SpectralBinDelay delay(16, hop, 3 * hopSeconds, sampleRate, times, perBin(8, 0.0));
    // An assert rather than an expect, because the positions checked below are only meaningful
    // with a ring of four.
    ASSERT_EQ(delay.frameCount(), 4);
    std::vector<double> bin1;
    for (int i = 0; i < 5; ++i) {
        SpectralBuffer frame(16);
        filled(frame, i == 0 ? 1.0 : 0.0);
        delay.process(frame, harness.engine());
        bin1.push_back(frame.magnitudeBin(1));
        // Bins 2 and 3 must sound on the very hop that feeds them, which is what a delay of 0
        // means.
        if (i == 0) {
            EXPECT_NEAR(frame.magnitudeBin(2), 1.0, 1e-6);
            EXPECT_NEAR(frame.magnitudeBin(3), 1.0, 1e-6);
        }
    }
    // The frame went in at index 0 and F - 1 = 3, so index 3 is the one place it may appear; the
    // next line checks that the other four hops stay silent.
    EXPECT_NEAR(bin1[3], 1.0, 1e-6);
    EXPECT_EQ(bin1[0] + bin1[1] + bin1[2] + bin1[4], 0.0);
}

// While there is no delay buffer the ring neither stores nor advances. Frame 1.0 goes in with a
// two-hop delay, then 3.0 passes during the pause. If the pause counted as a hop, 1.0 would come
// back on the first hop after it, where silence is expected; it comes on the second.
TEST(SpectralBinDelay, WithoutADelayBufferFramesPassAndTheHistoryWaits) {
    GeneratorHarness harness;
    const double hopSeconds = double(hop) / sampleRate;
    SpectralBinDelay delay(16, hop, 0.1, sampleRate, perBin(8, 2 * hopSeconds), perBin(8, 0.0));
    SpectralBuffer frame(16);
    filled(frame, 1.0);
    delay.process(frame, harness.engine()); // stored, outputs the silent history
    EXPECT_EQ(frame.magnitudeBin(1), 0.0f);
    // The setter accepts null as a way to pause the delay, whereas the constructor throws on a
    // null delay buffer.
    delay.setDelayTimes(nullptr, harness.engine());
    filled(frame, 3.0);
    delay.process(frame, harness.engine());
    EXPECT_EQ(frame.magnitudeBin(1), 3.0f);
    delay.setDelayTimes(perBin(8, 2 * hopSeconds), harness.engine());
    filled(frame, 0.0);
    delay.process(frame, harness.engine());
    EXPECT_EQ(frame.magnitudeBin(1), 0.0f);
    filled(frame, 0.0);
    delay.process(frame, harness.engine());
    EXPECT_NEAR(frame.magnitudeBin(1), 1.0, 1e-6)
        << "the frame stored before the pause comes back two hops on";
}

TEST(SpectralBinDelay, ConstructionAndSettersRefuseWhatTheRingCannotTake) {
    GeneratorHarness harness;
    // Each construction is wrapped in a lambda so that it runs inside EXPECT_THROW and not while
    // the list is built. Among the cases are a hop as long as the frame, a hop of 0, a maximum
    // delay or sample rate of 0, 7 entries where 8 are needed, and a buffer with two channels.
    const std::vector<std::function<void()>> refused = {
        [] { SpectralBinDelay(16, 16, 0.1, sampleRate, perBin(8, 0), perBin(8, 0)); },
        [] { SpectralBinDelay(16, 0, 0.1, sampleRate, perBin(8, 0), perBin(8, 0)); },
        [] { SpectralBinDelay(12, 4, 0.1, sampleRate, perBin(8, 0), perBin(8, 0)); },
        [] { SpectralBinDelay(16, 8, 0.0, sampleRate, perBin(8, 0), perBin(8, 0)); },
        [] { SpectralBinDelay(16, 8, 0.1, 0.0, perBin(8, 0), perBin(8, 0)); },
        [] { SpectralBinDelay(16, 8, 0.1, sampleRate, perBin(7, 0), perBin(8, 0)); },
        [] {
            SpectralBinDelay(16, 8, 0.1, sampleRate, perBin(8, 0), std::make_shared<QuenmoorBuffer>(8, 2));
        },
        [] { SpectralBinDelay(16, 8, 0.1, sampleRate, nullptr, perBin(8, 0)); },
    };
    for (size_t i = 0; i < refused.size(); ++i)
        EXPECT_THROW(refused[i](), SpectralError) << "case " << i;
    // A valid delay comes first, to show that swapping a buffer later applies the size check too:
    // 4 entries do not fit 8 bins.
    SpectralBinDelay delay(16, hop, 0.1, sampleRate, perBin(8, 0), perBin(8, 0));
    EXPECT_THROW(delay.setFeedbacks(perBin(4, 0), harness.engine()), SpectralError);
}

// Follows the whole cycle of track, request, capture, hold and release. For bin 3 the tracked
// phases are 0 and 0.3 and the captured one is 0.6, a step of 0.3 per hop, so the held hops give
// 0.9, 1.2 and 1.5.
TEST(SpectralFreeze, HoldsTheCapturedFrameAndAdvancesEachPhaseByItsStep) {
    GeneratorHarness harness;
    SpectralFreeze freeze(16);
    SpectralBuffer frame(16);
    // Track two hops whose phases step by 0.1·k.
    for (int hopIndex = 0; hopIndex < 2; ++hopIndex) {
        fillFrame(
            frame, [](int64_t k) { return double(k); },
            [hopIndex](int64_t k) { return 0.1 * double(k) * hopIndex; }, 1.0f, 2.0f);
        freeze.process(frame, harness.engine());
    }
    // The call only requests a freeze. The next processed frame is the one captured, so isFrozen
    // stays false until then.
    freeze.freeze();
    EXPECT_FALSE(freeze.isFrozen());
    fillFrame(
        frame, [](int64_t k) { return double(k); }, [](int64_t k) { return 0.2 * double(k); }, 1.0f, 2.0f);
    freeze.process(frame, harness.engine()); // the capture hop passes unchanged
    EXPECT_TRUE(freeze.isFrozen());
    EXPECT_FLOAT_EQ(frame.phaseBin(3), 0.6f);
    for (int held = 1; held <= 3; ++held) {
        // The live input is now zero in every part, so any value read afterwards, DC and Nyquist
        // included, must come from the capture.
        fillFrame(
            frame, [](int64_t) { return 0.0; }, [](int64_t) { return 0.0; }, 0.0f, 0.0f);
        freeze.process(frame, harness.engine());
        for (int64_t k = 1; k < 8; ++k) {
            EXPECT_EQ(frame.magnitudeBin(k), float(k));
            // Built by adding one step at a time and wrapping after each. Bin 7 needs it: 1.4 + 3
            // × 0.7 = 3.5, which is beyond π.
            float expected = 0.2f * float(k);
            for (int i = 0; i < held; ++i)
                expected = wrapPhaseOnce(expected + wrapPhaseOnce(0.1f * float(k)));
            EXPECT_NEAR(frame.phaseBin(k), expected, 1e-5) << k;
        }
        EXPECT_EQ(frame.dcValue(), 1.0f);
        EXPECT_EQ(frame.nyquistValue(), 2.0f);
    }
    freeze.freeze(); // ignored while frozen
    // Release takes effect in the call itself, unlike the freeze request, which waits for a frame.
    freeze.unfreeze();
    EXPECT_FALSE(freeze.isFrozen());
    filled(frame, 9.0);
    freeze.process(frame, harness.engine());
    EXPECT_EQ(frame.magnitudeBin(2), 9.0f) << "the live frame is back at once";
    EXPECT_THROW(SpectralFreeze(6), SpectralError);
}

// With no earlier hop there is no phase difference to measure, so the step is zero. The first
// frame is captured at phase 0.5 and the next hop returns exactly 0.5.
TEST(SpectralFreeze, FreezingBeforeAnyHopHoldsTheFirstFrameWithStillPhases) {
    GeneratorHarness harness;
    SpectralFreeze freeze(16);
    freeze.freeze();
    SpectralBuffer frame(16);
    filled(frame, 4.0);
    freeze.process(frame, harness.engine());
    filled(frame, 0.0);
    freeze.process(frame, harness.engine());
    EXPECT_EQ(frame.magnitudeBin(5), 4.0f);
    EXPECT_EQ(frame.phaseBin(5), 0.5f);
}
