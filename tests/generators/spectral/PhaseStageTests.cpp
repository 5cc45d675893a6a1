// The phase stages: the shift's angles and wrap, the real-part flip of a half turn, the diffusers'
// random targets from their documented seeds, amount 0, and the stereo pair's decorrelation.

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/spectral/PhaseStages.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"

#include "SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorSpectralTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// Runs the phase stages on frames with magnitude k and phase -3 + 0.75·k, values exact in float,
// so most results can be compared without tolerance. For the diffusers, xorshift and target
// rebuild the random sequence independently: a test starts from the stage's expected state and
// draws one target per interior bin in ascending order, as the stage must. SpectralPhaseShift and
// SpectralDiffuse change the frame in place, whereas SpectralStereoDiffuse reads a source and
// writes one destination per channel.
void phases(SpectralBuffer& frame) {
    fillFrame(
        frame, [](int64_t k) { return double(k); }, [](int64_t k) { return -3.0 + 0.75 * double(k); }, 2.0f,
        -3.0f);
}

// Zero maps to zero, so a generator must not start from state 0.
uint64_t xorshift(uint64_t x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// Advances the caller's state, then scales it from 0 ... 2^64 to -π ... π: a state of 2^62 gives
// 0.25, then -0.5, then about -1.571. The order of calls therefore decides which bin gets which
// target.
float target(uint64_t& state) {
    state = xorshift(state);
    return static_cast<float>((2.0 * (static_cast<double>(state) * 0x1.0p-64) - 1.0) * 3.141592653589793);
}

} // namespace

TEST(SpectralPhaseShift, AddsTheWrappedAngleToEveryInteriorPhase) {
    struct Case {
        PhaseShiftAmount shift;
        float expectedShift;
        bool flips;
    };
    const std::vector<Case> cases = {
        {PhaseShiftAmount::deg90(), 1.5707964f, false},
        {PhaseShiftAmount::deg180(), 3.1415925f, true},
        {PhaseShiftAmount::deg270(), -1.5707964f, false},
        {PhaseShiftAmount::radians(3.141592653589793), 3.1415927f - 6.283185f,
         false}, // pi as Float lies above 3.1415925
        {PhaseShiftAmount::radians(-4.0), wrapPhaseOnce(std::fmod(-4.0f, spectralTwoPi)),
         false}, // about 2.283
        {PhaseShiftAmount::radians(4 * 3.141592653589793),
         wrapPhaseOnce(std::fmod(float(4 * M_PI), spectralTwoPi)), false},
    };
    GeneratorHarness harness;
    for (const Case& c : cases) {
        SpectralBuffer frame(16);
        phases(frame);
        SpectralPhaseShift stage(16, c.shift);
        stage.process(frame, harness.engine());
        // fmod brings the angle within one turn, so that a single wrap is enough: -4 stays -4 and
        // wraps to about 2.283.
        const float s = wrapPhaseOnce(std::fmod(static_cast<float>(stage.radians()), spectralTwoPi));
        EXPECT_NEAR(s, c.expectedShift, 1e-6);
        for (int64_t k = 1; k < 8; ++k) {
            // Repeats the float arithmetic expected of the stage, hence the exact comparison. For
            // a quarter turn, bin 7 goes from 2.25 to 3.821 and wraps to -2.462.
            EXPECT_EQ(frame.phaseBin(k), wrapPhaseOnce(static_cast<float>(-3.0 + 0.75 * double(k)) + s)) << k;
            EXPECT_EQ(frame.magnitudeBin(k), float(k));
        }
        // DC and Nyquist are real and can only change sign. The flip belongs to deg180() and not
        // to the angle: radians(π) leaves both as they were.
        EXPECT_EQ(frame.dcValue(), c.flips ? -2.0f : 2.0f);
        EXPECT_EQ(frame.nyquistValue(), c.flips ? 3.0f : -3.0f);
    }
    // radians() reports the angle as it was given, not wrapped.
    EXPECT_NEAR(SpectralPhaseShift(16, PhaseShiftAmount::radians(-4.0)).radians(), -4.0, 1e-6);
    // A multiple of a full turn leaves the phases as they were, up to rounding.
    SpectralBuffer frame(16);
    phases(frame);
    SpectralPhaseShift(16, PhaseShiftAmount::radians(4 * M_PI)).process(frame, harness.engine());
    for (int64_t k = 1; k < 8; ++k)
        EXPECT_NEAR(frame.phaseBin(k), -3.0 + 0.75 * double(k), 2e-6);
}

TEST(SpectralPhaseShift, AHalfTurnStageKeepsFlippingDCAfterItsAngleIsSetToZero) {
    GeneratorHarness harness;
    SpectralPhaseShift stage(16, PhaseShiftAmount::deg180());
    // Replaces the angle only; the flip was settled at construction, so the phases stay put while
    // DC 2 becomes -2.
    stage.setRadians(0.0);
    SpectralBuffer frame(16);
    phases(frame);
    stage.process(frame, harness.engine());
    EXPECT_EQ(frame.dcValue(), -2.0f);
    EXPECT_EQ(frame.phaseBin(3), static_cast<float>(-3.0 + 2.25));
}

TEST(SpectralDiffuse, AmountOneReplacesPhasesByTheSeededTargets) {
    GeneratorHarness harness;
    struct Case {
        uint64_t seed;
        uint64_t state;
    };
    // The state is the seed XOR a constant, with two exceptions: seed 0 has a start of its own,
    // and a seed equal to the constant, which would XOR to zero, takes the constant itself.
    const std::vector<Case> cases = {
        {1, 1 ^ 0x9e3779b97f4a7c15ull},
        {0, 0x409ac756b5b46f22ull},
        {0x9e3779b97f4a7c15ull, 0x9e3779b97f4a7c15ull},
    };
    for (const Case& c : cases) {
        SpectralDiffuse stage(16, 1.0, c.seed);
        EXPECT_EQ(stage.rngState(), c.state);
        SpectralBuffer frame(16);
        phases(frame);
        stage.process(frame, harness.engine());
        uint64_t state = c.state;
        for (int64_t k = 1; k < 8; ++k) {
            const float p = static_cast<float>(-3.0 + 0.75 * double(k));
            const float t = target(state);
            // Moves by the wrapped difference, the short way round. From p = -2.25 to t = 2.5 the
            // difference 4.75 wraps to -1.533, and the sum -3.783 wraps to 2.5. Comparing with t
            // directly would miss the rounding of these steps.
            const float expected = wrapPhaseOnce(p + wrapPhaseOnce(t - p) * 1.0f);
            EXPECT_EQ(frame.phaseBin(k), expected) << k;
            EXPECT_EQ(frame.magnitudeBin(k), float(k));
        }
        // Equal states show that seven numbers were drawn, none of them for DC or Nyquist.
        EXPECT_EQ(stage.rngState(), state);
        EXPECT_EQ(frame.dcValue(), 2.0f);
    }
}

TEST(SpectralDiffuse, AmountZeroChangesNothingAndKeepsTheSequenceForLater) {
    GeneratorHarness harness;
    SpectralDiffuse paused(16, 0.0, 5);
    SpectralDiffuse fresh(16, 0.5, 5);
    SpectralBuffer frame(16);
    phases(frame);
    // Had these three frames drawn numbers, paused would be 21 draws ahead of fresh and the phases
    // below would differ.
    for (int i = 0; i < 3; ++i)
        paused.process(frame, harness.engine());
    for (int64_t k = 1; k < 8; ++k)
        EXPECT_EQ(frame.phaseBin(k), static_cast<float>(-3.0 + 0.75 * double(k)));
    paused.setAmount(0.5);
    SpectralBuffer a(16), b(16);
    phases(a);
    phases(b);
    paused.process(a, harness.engine());
    fresh.process(b, harness.engine());
    for (int64_t k = 1; k < 8; ++k)
        EXPECT_EQ(a.phaseBin(k), b.phaseBin(k));
    // Amount limits: NaN is 1, above 1 is 1, below 0 is 0.
    paused.setAmount(std::nan(""));
    EXPECT_EQ(paused.amount(), 1.0);
    paused.setAmount(-2);
    EXPECT_EQ(paused.amount(), 0.0);
}

TEST(SpectralStereoDiffuse, TwoChannelsGetDifferentPhasesFromOneSourceAndTheSameSeedRepeats) {
    SpectralStereoDiffuse first(1.0, 7);
    SpectralStereoDiffuse second(1.0, 7);
    EXPECT_EQ(first.outputChannelCount(), 2);
    EXPECT_EQ(first.rngState(0), 7 ^ 0x243f6a8885a308d3ull);
    // Channel 1 starts from channel 0's state XOR a second constant, so one seed yields two
    // different sequences.
    EXPECT_EQ(first.rngState(1), first.rngState(0) ^ 0x5a82799abb55cd3full);
    EXPECT_EQ(SpectralStereoDiffuse(1.0, 0).rngState(0), 0xfa92d4674f5d1be4ull);
    SpectralBuffer source(16);
    phases(source);
    SpectralBuffer left(16), right(16), again(16);
    first.process(source, left, 0);
    first.process(source, right, 1);
    second.process(source, again, 0);
    int differing = 0;
    for (int64_t k = 1; k < 8; ++k) {
        EXPECT_EQ(left.magnitudeBin(k), float(k));
        EXPECT_EQ(right.magnitudeBin(k), float(k));
        // The comparison adds 1 for a differing bin; 7 in the end means that all interior bins
        // were decorrelated.
        differing += left.phaseBin(k) != right.phaseBin(k);
        EXPECT_EQ(again.phaseBin(k), left.phaseBin(k));
        EXPECT_EQ(source.phaseBin(k), static_cast<float>(-3.0 + 0.75 * double(k)))
            << "the source is not changed";
    }
    EXPECT_EQ(differing, 7);
    EXPECT_EQ(left.dcValue(), 2.0f);
    EXPECT_EQ(right.nyquistValue(), -3.0f);

    // Amount 0 copies the frame and leaves the generators alone.
    SpectralStereoDiffuse still(0.0, 7);
    SpectralBuffer copy(16);
    still.process(source, copy, 1);
    EXPECT_EQ(copy.phaseBin(4), source.phaseBin(4));
    EXPECT_EQ(still.rngState(1), (7 ^ 0x243f6a8885a308d3ull) ^ 0x5a82799abb55cd3full);
    // A destination of another size is left alone.
    SpectralBuffer larger(32);
    // A new buffer holds zeros, so bin 3 would show 3 if anything had been copied.
    first.process(source, larger, 0);
    EXPECT_EQ(larger.magnitudeBin(3), 0.0f);
}

TEST(PhaseStages, ConstructionRefusesSizes) {
    EXPECT_THROW(SpectralPhaseShift(12, PhaseShiftAmount::deg90()), SpectralError);
    // 2 is a power of two but leaves no interior bin between DC and Nyquist.
    EXPECT_THROW(SpectralDiffuse(2, 1.0, 1), SpectralError);
}
