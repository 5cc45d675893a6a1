// The formant shift (envelope resampling, limits, DC's sign, ratio 1 and NaN) and the cepstral envelope
// estimator (no lifter gives the magnitudes back; a lifter smooths).

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/spectral/FormantShift.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"

#include "SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorSpectralTest;
using QuenmoorTest::GeneratorHarness;

// Drives SpectralFormantShift over frames that fillFrame writes from formulas, and
// CepstralEnvelopeEstimator over plain arrays of N/2 + 1 magnitudes. The shift works on the frame
// in place, so a test recomputes its expected values from the filling formula or measures the
// frame before the call, and refills it before a second run. Pass-through and radius 0 are checked
// bin by bin, while the cepstral shift is judged by where its energy lies and by whether partials
// still stand out.
TEST(SpectralFormantShift, RatioOneAndNaNLeaveTheFrameExactly) {
    GeneratorHarness harness;
    for (const double ratio : {1.0, std::nan("")}) {
        SpectralFormantShift shift(16, ratio, FormantShiftMethod::cepstral());
        SpectralBuffer frame(16);
        fillFrame(
            frame, [](int64_t k) { return 0.5 * double(k); }, [](int64_t k) { return 0.2 * double(k); },
            -1.0f, 2.0f);
        shift.process(frame, harness.engine());
        for (int64_t k = 1; k < 8; ++k)
            EXPECT_EQ(frame.magnitudeBin(k), float(0.5 * double(k)));
        EXPECT_EQ(frame.dcValue(), -1.0f);
    }
}

TEST(SpectralFormantShift, RatioIsLimitedToAQuarterAndFour) {
    // Both the constructor and the setter limit the ratio. 0.25 and 4 are exact in binary, so the
    // comparisons need no tolerance.
    EXPECT_EQ(SpectralFormantShift(16, 0.1, FormantShiftMethod::cepstral()).shiftRatio(), 0.25);
    EXPECT_EQ(SpectralFormantShift(16, 10, FormantShiftMethod::cepstral()).shiftRatio(), 4.0);
    SpectralFormantShift shift(16, 2, FormantShiftMethod::magnitudeSmoothing(1));
    shift.setShiftRatio(0.25);
    EXPECT_EQ(shift.shiftRatio(), 0.25);
    shift.setShiftRatio(4.5);
    EXPECT_EQ(shift.shiftRatio(), 4.0);
}

TEST(SpectralFormantShift, WithoutSmoothingTheMagnitudesThemselvesAreResampled) {
    GeneratorHarness harness;
    // Radius 0: E = M and R = M / (M + 1e-9) ≈ 1, so bin k takes the magnitude at k / r.
    const auto magnitude = [](int64_t k) { return 1.0 + double(k * k); };
    SpectralBuffer frame(16);
    // 65 is 1 + 8·8, so Nyquist continues the magnitude curve as bin 8, where the shift down will
    // read it.
    fillFrame(
        frame, magnitude, [](int64_t k) { return 0.1 * double(k); }, -1.0f, 65.0f);
    SpectralFormantShift up(16, 2.0, FormantShiftMethod::magnitudeSmoothing(0));
    up.process(frame, harness.engine());
    for (int64_t k = 1; k < 8; ++k) {
        const double x = double(k) / 2.0;
        const auto j = static_cast<int64_t>(x);
        // Bin 1 reads position 0.5, between DC and bin 1: DC counts by its absolute value 1,
        // giving 1 + (2 - 1)·0.5 = 1.5. Bin 3 reads 1.5, halfway from 2 to 5, so 3.5.
        const double a = j == 0 ? 1.0 : magnitude(j);
        const double b = magnitude(j + 1);
        EXPECT_NEAR(frame.magnitudeBin(k), a + (b - a) * (x - double(j)), 1e-4) << k;
        EXPECT_FLOAT_EQ(frame.phaseBin(k), float(0.1 * double(k)));
    }
    EXPECT_NEAR(frame.dcValue(), -1.0, 1e-6) << "DC keeps its sign and about its magnitude";

    // Ratio 0.5: bins with 2k >= N/2 + 1 get envelope 0 and fall silent.
    SpectralFormantShift down(16, 0.5, FormantShiftMethod::magnitudeSmoothing(0));
    fillFrame(
        frame, magnitude, [](int64_t) { return 0.0; }, 1.0f, 65.0f);
    down.process(frame, harness.engine());
    for (int64_t k = 5; k < 8; ++k)
        EXPECT_EQ(frame.magnitudeBin(k), 0.0f) << k;
    // Bin 4 reads position 8, the last envelope entry, and still sounds; bin 5 would read position
    // 10.
    EXPECT_GT(frame.magnitudeBin(4), 0.0f);
}

TEST(SpectralFormantShift, ShiftingTheEnvelopeKeepsThePartialsInTheirBins) {
    GeneratorHarness harness;
    // Partials every 8 bins (twice their neighbours) under an envelope that peaks at bin 64 and whose log
    // is one low quefrency: shifting by 1.5 moves the energy up while every partial stays louder than its
    // neighbours.
    SpectralBuffer frame(256);
    const auto envelope = [](double k) { return std::exp(-2.0 * std::cos(2.0 * M_PI * k / 128.0)); };
    fillFrame(
        frame, [&](int64_t k) { return envelope(double(k)) * (k % 8 == 0 ? 2.0 : 1.0); },
        [](int64_t) { return 0.0; }, static_cast<float>(2.0 * envelope(0.0)),
        static_cast<float>(2.0 * envelope(128.0)));
    // Mean bin number weighted by magnitude, without DC and Nyquist: 1 at bin 2 and 3 at bin 6
    // give (2 + 18) / 4 = 5.
    const auto centroid = [](const SpectralBuffer& f) {
        double weighted = 0.0;
        double total = 0.0;
        for (int64_t k = 1; k < 128; ++k) {
            weighted += double(k) * f.magnitudeBin(k);
            total += f.magnitudeBin(k);
        }
        return weighted / total;
    };
    const double before = centroid(frame);
    // The envelope's log is a cosine of period 128 bins, quefrency 256 / 128 = 2, while partials 8
    // bins apart start at quefrency 32. A cutoff of 16 lies between them, so the envelope moves
    // and the partials stay.
    SpectralFormantShift shift(256, 1.5, FormantShiftMethod::cepstral(), 16);
    shift.process(frame, harness.engine());
    // Envelope and partials are symmetric about bin 64, so the centroid starts at about 64 and has
    // to pass 76.8.
    EXPECT_GT(centroid(frame), 1.2 * before) << "the envelope moved up";
    // A partial starts at twice its surroundings; asking for 1.5 leaves room for the envelope's
    // slope from one bin to the next.
    for (int64_t k = 8; k < 120; k += 8) {
        EXPECT_GT(frame.magnitudeBin(k), 1.5f * frame.magnitudeBin(k - 1)) << "partial " << k;
        EXPECT_GT(frame.magnitudeBin(k), 1.5f * frame.magnitudeBin(k + 1)) << "partial " << k;
    }
}

TEST(CepstralEnvelopeEstimator, WithoutALifterTheEnvelopeIsTheMagnitudes) {
    CepstralEnvelopeEstimator estimator(32, 99);
    // 99 is limited to N/2 = 16, which keeps every quefrency, so log and exp have to cancel out.
    EXPECT_EQ(estimator.cutoffQuefrency(), 16);
    std::vector<float> magnitudes(17);
    for (size_t i = 0; i < magnitudes.size(); ++i)
        magnitudes[i] = 0.25f + float(i % 5);
    magnitudes[3] = 0.0f; // floored at 1e-12
    std::vector<float> envelope(17);
    estimator.estimateEnvelope(magnitudes.data(), envelope.data());
    for (size_t i = 0; i < magnitudes.size(); ++i)
        EXPECT_NEAR(envelope[i], std::max(magnitudes[i], 1e-12f), 1e-4 * std::max(1.0f, magnitudes[i])) << i;
    // The estimator raises a cutoff that is too low to 1 instead of throwing.
    EXPECT_EQ(CepstralEnvelopeEstimator(32, -4).cutoffQuefrency(), 1);
}

TEST(CepstralEnvelopeEstimator, ALowCutoffGivesASmoothEnvelopeThroughTheLogMean) {
    CepstralEnvelopeEstimator estimator(64, 1);
    std::vector<float> magnitudes(33);
    // The 33 entries hold 17 fours and 16 ones, but mirrored to the full 64 bins there are 32 of
    // each, which makes the mean exactly 2.
    for (size_t i = 0; i < magnitudes.size(); ++i)
        magnitudes[i] = i % 2 == 0 ? 4.0f : 1.0f;
    std::vector<float> envelope(33);
    estimator.estimateEnvelope(magnitudes.data(), envelope.data());
    // Quefrency 0 alone: the geometric mean of the full spectrum, sqrt(4 × 1) = 2, at every bin.
    for (const float e : envelope)
        EXPECT_NEAR(e, 2.0, 0.1);
}

TEST(SpectralFormantShift, ConstructionRefusesSizesCutoffsAndRadii) {
    EXPECT_THROW(SpectralFormantShift(12, 2, FormantShiftMethod::cepstral()), SpectralError);
    // A cutoff of 0 is refused for the cepstral method only: the last case passes the same 0 with
    // magnitude smoothing and constructs, as does its radius of 99.
    EXPECT_THROW(SpectralFormantShift(16, 2, FormantShiftMethod::cepstral(), 0), SpectralError);
    EXPECT_THROW(SpectralFormantShift(16, 2, FormantShiftMethod::magnitudeSmoothing(-1)), SpectralError);
    EXPECT_NO_THROW(SpectralFormantShift(16, 2, FormantShiftMethod::magnitudeSmoothing(99), 0));
}
