// The cross-map (modes, floor, normalisations, freeze, frames it must not touch) and the convolution
// with a fixed spectrum.

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/spectral/CrossSynthesis.hpp"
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

/// Main frame: magnitude 10 everywhere. Side chain: 8 at bin 1 (its loudest), 2 at bin 2, 0.4 at bin 3,
/// 0 elsewhere.
void mainFrame(SpectralBuffer& frame) {
    // The phases differ per bin so that a changed or misplaced phase can be seen; the map should
    // alter magnitudes only.
    fillFrame(
        frame, [](int64_t) { return 10.0; }, [](int64_t k) { return 0.1 * double(k); }, 1.0f, 2.0f);
}
void sideFrame(SpectralBuffer& frame) {
    fillFrame(
        frame, [](int64_t k) { return k == 1   ? 8.0
                                      : k == 2 ? 2.0
                                      : k == 3 ? 0.4
                                               : 0.0; },
        [](int64_t) { return 0.0; });
}

// Runs one hop through a new map and returns the magnitudes of bins 1 to 4. As the map is made on
// each call, no template carries over between cases. DC and the phase of bin 2 are checked here,
// so every mode is also tested for leaving them unchanged.
std::vector<float> mapped(double mode, double floor, SpectralBuffer& side) {
    GeneratorHarness harness;
    SpectralCrossMap map(16, CrossMapNormalization::maxMagnitude, WindowKind::hann(), floor, mode);
    SpectralBuffer frame(16);
    mainFrame(frame);
    map.process(frame, side, harness.engine());
    std::vector<float> out;
    for (int64_t k = 1; k < 5; ++k)
        out.push_back(frame.magnitudeBin(k));
    EXPECT_EQ(frame.dcValue(), 1.0f);
    EXPECT_FLOAT_EQ(frame.phaseBin(2), 0.2f);
    return out;
}

} // namespace

TEST(SpectralCrossMap, ModesScaleByTheTemplateOrItsInverse) {
    SpectralBuffer side(16);
    sideFrame(side);
    struct Case {
        double mode, floor;
        std::vector<float> expected; // bins 1 ... 4; templates 1, 0.25, 0.05, 0
    };
    // For a mode m from 0 to 1 the gain is 1 - m + m × template: at 0.5 and template 0.25 it is
    // 0.5 + 0.125, so 10 becomes 6.25. Mode -1 uses 1 - template, giving 7.5 there, but a template
    // at or below the floor yields 0 and not the full 10, as bin 4 shows. Modes 3 and -3 act as 1
    // and -1, and NaN acts as 0.
    const std::vector<Case> cases = {
        {0, 0, {10, 10, 10, 10}},
        {1, 0, {10, 2.5f, 0.5f, 0}},
        {3, 0, {10, 2.5f, 0.5f, 0}},
        {-1, 0, {0, 7.5f, 9.5f, 0}},
        {-3, 0, {0, 7.5f, 9.5f, 0}},
        {0.5, 0, {10, 6.25f, 5.25f, 5}},
        {1, 0.1, {10, 2.5f, 0, 0}}, // 0.05 is at or below the floor
        {std::nan(""), 0, {10, 10, 10, 10}},
    };
    for (const Case& c : cases) {
        const auto out = mapped(c.mode, c.floor, side);
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(out[i], c.expected[i], 1e-5) << "mode " << c.mode << " bin " << i + 1;
    }
    // A silent side chain gives an all-zero template: mode 1 silences everything.
    SpectralBuffer silent(16);
    for (const float x : mapped(1, 0, silent))
        EXPECT_EQ(x, 0.0f);
}

// Magnitudes 16 and 8 are divided by the rectangular window's gain of 16, so the templates are 1
// and 0.5 and the main level of 10 becomes 10 and 5.
TEST(SpectralCrossMap, FreezeHoldsTheTemplateAndWindowScaleDividesByTheWindowsGain) {
    GeneratorHarness harness;
    SpectralCrossMap map(16, CrossMapNormalization::windowScale, WindowKind::rectangular(), 0, 1);
    SpectralBuffer side(16);
    fillFrame(
        side, [](int64_t k) { return k == 2 ? 16.0 : 8.0; }, [](int64_t) { return 0.0; });
    SpectralBuffer frame(16);
    mainFrame(frame);
    map.process(frame, side, harness.engine());
    EXPECT_FLOAT_EQ(frame.magnitudeBin(2), 10.0f) << "magnitude N over a rectangular window is template 1";
    EXPECT_FLOAT_EQ(frame.magnitudeBin(3), 5.0f);
    map.setFreeze(true);
    fillFrame(
        side, [](int64_t) { return 0.0; }, [](int64_t) { return 0.0; });
    // The map writes its result into the main frame, so the frame is filled again before the next
    // hop; otherwise the gains would multiply up.
    mainFrame(frame);
    map.process(frame, side, harness.engine());
    EXPECT_FLOAT_EQ(frame.magnitudeBin(3), 5.0f) << "a frozen template ignores the side chain";
    // After the release the next hop takes its template from the side chain again, which is now
    // silent, so the output drops to 0 at once.
    map.setFreeze(false);
    mainFrame(frame);
    map.process(frame, side, harness.engine());
    EXPECT_EQ(frame.magnitudeBin(3), 0.0f);

    // Frames of another size or invalid ones leave the main frame alone.
    SpectralBuffer larger(32);
    mainFrame(frame);
    map.process(frame, larger, harness.engine());
    EXPECT_EQ(frame.magnitudeBin(3), 10.0f);
    side.invalidate();
    // The frame needs no refill here, because the hop with the larger side chain left it at 10.
    map.process(frame, side, harness.engine());
    EXPECT_EQ(frame.magnitudeBin(3), 10.0f);

    // The refusal belongs to the combination: the same Kaiser window is accepted below when the
    // template is scaled by its largest magnitude.
    EXPECT_THROW(SpectralCrossMap(16, CrossMapNormalization::windowScale, WindowKind::kaiser(4), 0, 1),
                 SpectralError);
    EXPECT_NO_THROW(SpectralCrossMap(16, CrossMapNormalization::maxMagnitude, WindowKind::kaiser(4), 0, 1));
    EXPECT_THROW(SpectralCrossMap(20, CrossMapNormalization::maxMagnitude, WindowKind::hann(), 0, 1),
                 SpectralError);
}

// Processes one frame three times in place, so each step starts from the result of the one before.
TEST(SpectralConvolve, MultipliesMagnitudesAndAddsPhases) {
    GeneratorHarness harness;
    SpectralBuffer frame(16);
    fillFrame(
        frame, [](int64_t k) { return double(k); }, [](int64_t k) { return 0.5 * double(k) - 1.0; }, 3.0f,
        -2.0f);
    auto unit = std::make_shared<SpectralBuffer>(16);
    fillFrame(
        *unit, [](int64_t) { return 1.0; }, [](int64_t) { return 0.0; }, 1.0f, 1.0f);
    SpectralConvolve identity(frame, unit);
    identity.process(frame, harness.engine());
    // Exact comparison is possible because multiplying by 1 and adding 0 do not round.
    for (int64_t k = 1; k < 8; ++k) {
        EXPECT_EQ(frame.magnitudeBin(k), float(k));
        EXPECT_EQ(frame.phaseBin(k), wrapPhaseOnce(float(0.5 * double(k) - 1.0)));
    }
    // The stage reads `other` at every hop.
    fillFrame(
        *unit, [](int64_t) { return 2.0; }, [](int64_t) { return 3.0; }, -1.0f, 0.5f);
    identity.process(frame, harness.engine());
    // Bin 3 goes from 3 to 3 × 2 = 6 and its phase from 0.5 to 3.5 before wrapping. DC and Nyquist
    // are signed values and are simply multiplied: 3 × -1 = -3 and -2 × 0.5 = -1.
    EXPECT_EQ(frame.magnitudeBin(3), 6.0f);
    EXPECT_EQ(frame.phaseBin(3), wrapPhaseOnce(0.5f + 3.0f));
    EXPECT_EQ(frame.dcValue(), -3.0f);
    EXPECT_EQ(frame.nyquistValue(), -1.0f);
    // An invalid other frame silences the output.
    unit->invalidate();
    // This differs from the cross-map, where an invalid side chain leaves the main frame as it
    // was.
    identity.process(frame, harness.engine());
    EXPECT_EQ(frame.magnitudeBin(3), 0.0f);
    EXPECT_EQ(frame.dcValue(), 0.0f);
    // Both frames must have the same size; 16 against 32 is refused at construction, before any
    // hop.
    EXPECT_THROW(SpectralConvolve(frame, std::make_shared<SpectralBuffer>(32)), SpectralError);
}
