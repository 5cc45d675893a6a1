// The Hilbert transformer: its impulse response, a quadrature pair of unit magnitude across the audio band
// measured on renders, and what it does with unusable inputs.

#include "QuenmoorSynth/generators/filters/FilterErrors.hpp"
#include "QuenmoorSynth/generators/filters/Hilbert.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

namespace {

/// The projection of samples [from, from + length) onto e^{-iωn}: the complex amplitude (times length / 2)
/// of the sine of that frequency.
std::complex<double> projection(const std::vector<double>& samples, size_t from, size_t length,
                                double frequency, double sampleRate) {
    std::complex<double> sum = 0.0;
    const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
    for (size_t n = from; n < from + length; ++n)
        sum += samples[n] * std::polar(1.0, -w * static_cast<double>(n));
    return sum;
}

/// The phase by which imag leads real at `frequency`, from the transfer functions of the two paths.
double analyticLeadDegrees(double frequency, double sampleRate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequency / sampleRate);
    std::complex<double> a = z1; // path A sees the input one sample late
    std::complex<double> b = 1.0;
    for (int k = 0; k < 4; ++k) {
        const double ca = Hilbert::hilbertCoeffA[k] * Hilbert::hilbertCoeffA[k];
        const double cb = Hilbert::hilbertCoeffB[k] * Hilbert::hilbertCoeffB[k];
        a *= (ca - z1 * z1) / (1.0 - ca * z1 * z1);
        b *= (cb - z1 * z1) / (1.0 - cb * z1 * z1);
    }
    return std::arg(b / a) * 180.0 / std::numbers::pi;
}

} // namespace

TEST(Hilbert, ImpulseResponseOfBothPaths) {
    GeneratorHarness harness;
    std::vector<double> impulse(8, 0.0);
    impulse[0] = 1.0;
    const auto hilbert = make<Hilbert::Audio>(sequence(impulse), 1.0, 0.0);
    const auto out = harness.render(hilbert, {3, 5});
    // imag[0] is the product of the squared path-B coefficients, real[1] that of path A.
    const std::vector<double> real = {0.0, 0.40920360966806757,  0.0, -0.7872909148526588,
                                      0.0, -0.21671362701919414, 0.0, 0.032945221712439285};
    const std::vector<double> imag = {0.11103976008347363, 0.0, -0.7531629832966324, 0.0,
                                      0.34579193511363276, 0.0, 0.36593322674090345, 0.0};
    for (size_t n = 0; n < 8; ++n) {
        EXPECT_NEAR(out[0][n], real[n], 1e-15) << n;
        EXPECT_NEAR(out[1][n], imag[n], 1e-15) << n;
    }
    EXPECT_EQ(out[0][0], 0.0);
    EXPECT_EQ(out[1][1], 0.0);
}

// Rendered sines at 48 kHz, measured over one second after the transient: both outputs keep the input's
// amplitude and imag leads real by 90° ± 1° (the figures the transfer functions give, to 0.01°).
TEST(Hilbert, OutputsAreInQuadratureFrom100HzTo15kHz) {
    constexpr double sampleRate = 48000.0;
    for (double frequency : {100.0, 1000.0, 5000.0, 15000.0}) {
        GeneratorHarness harness;
        const auto hilbert = make<Hilbert::Audio>(sequence(sine(52800, frequency, sampleRate)), 1.0, 0.0);
        std::vector<int64_t> segments(103, 512);
        segments.push_back(52800 - 103 * 512);
        const auto out = harness.render(hilbert, segments);
        const auto real = projection(out[0], 4800, 48000, frequency, sampleRate);
        const auto imag = projection(out[1], 4800, 48000, frequency, sampleRate);
        EXPECT_NEAR(std::abs(real), 24000.0, 24000.0 * 1e-6) << frequency;
        EXPECT_NEAR(std::abs(imag), 24000.0, 24000.0 * 1e-6) << frequency;
        const double lead = std::arg(imag / real) * 180.0 / std::numbers::pi;
        EXPECT_NEAR(lead, 90.0, 1.0) << frequency;
        EXPECT_NEAR(lead, analyticLeadDegrees(frequency, sampleRate), 0.01) << frequency;
    }
}

TEST(Hilbert, ConstantSettlesToItselfOnBothOutputs) {
    for (const bool asGenerator : {false, true}) {
        GeneratorHarness harness;
        const ValidGeneratorInput input =
            asGenerator ? ValidGeneratorInput(sequence({0.25})) : ValidGeneratorInput(0.25);
        // The slowest section's poles lie at radius 0.9975: after 20480 samples its transient is below 1e-11.
        const auto out = harness.render(make<Hilbert::Audio>(input, 2.0, 1.0), std::vector<int64_t>(40, 512));
        EXPECT_NEAR(out[0].back(), 1.5, 1e-9) << asGenerator;
        EXPECT_NEAR(out[1].back(), 1.5, 1e-9) << asGenerator;
    }
}

// An input whose block has no channel reads as zeros: the outputs ring out from the memory, no stale block
// is replayed.
TEST(Hilbert, InputWithoutChannelsReadsAsZeros) {
    GeneratorHarness harness, reference;
    const auto source = make<SequenceSource>(std::vector<double>{1.0}, true);
    const auto silent = harness.render(make<Hilbert::Audio>(source, 1.0, 0.0), {512, 512});
    const auto zeros = reference.render(
        make<Hilbert::Audio>(sequence(std::vector<double>(2048, 0.0)), 1.0, 0.0), {512, 512});
    EXPECT_EQ(silent, zeros);
    EXPECT_EQ(peakFrom(silent[0], 0), 0.0);
}

TEST(Hilbert, MultichannelInputIsRefused) {
    const auto pair = make<Hilbert::Audio>(sequence({1.0}), 1.0, 0.0);
    try {
        make<Hilbert::Audio>(pair, 1.0, 0.0);
        FAIL() << "a two-channel input was taken";
    } catch (const FilterError& error) {
        EXPECT_EQ(error.kind(), FilterError::Kind::inputChannelCount);
        EXPECT_STREQ(error.what(), "Hilbert takes a one-channel input, not one of 2 channels");
    }
    EXPECT_NO_THROW(make<Hilbert::Audio>(pair->imag(), 1.0, 0.0));
}

TEST(Hilbert, NamedOutputsAreViewsOfOneComputation) {
    GeneratorHarness harness;
    const auto hilbert = make<Hilbert::Audio>(sequence(whiteNoise(1024, 1.0)), 1.0, 0.0);
    const auto real = hilbert->real();
    const auto again = hilbert->real();
    EXPECT_NE(real, again);
    EXPECT_EQ(real->_channel(), 0);
    EXPECT_EQ(hilbert->imag()->_channel(), 1);
    const SynthGraph graph = harness.beginSegment(512);
    const BlockView a = real->calculatedSamples(graph, 512);
    const BlockView b = again->calculatedSamples(graph, 512);
    const BlockView whole = hilbert->calculatedSamples(graph, 512);
    for (int64_t i = 0; i < 512; ++i) {
        ASSERT_EQ(a.channel(0)[i], whole.channel(0)[i]);
        ASSERT_EQ(b.channel(0)[i], whole.channel(0)[i]);
    }
}

// A NaN or infinite input sample gives 0 on both outputs and restarts both paths from rest: from the next
// sample on the pair is exactly that of a new transformer fed the rest of the signal (path A, one sample
// late, restarts on the following sample and so reads the zero a new one starts with).
TEST(Hilbert, UnusableInputSampleRestartsFromRest) {
    for (const double unusable : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        std::vector<double> signal = sine(3000, 440.0, 48000.0);
        constexpr size_t at = 1000;
        signal[at] = unusable;
        GeneratorHarness harness, reference;
        const auto out =
            harness.render(make<Hilbert::Audio>(sequence(signal), 1.0, 0.0), {512, 512, 512, 512});
        const std::vector<double> tail(signal.begin() + at + 1, signal.end());
        const auto fresh = reference.render(make<Hilbert::Audio>(sequence(tail), 1.0, 0.0), {512, 512, 512});
        EXPECT_EQ(out[1][at], 0.0) << unusable;
        EXPECT_EQ(out[0][at + 1], 0.0) << unusable;
        for (size_t k = 0; at + 1 + k < 2048; ++k) {
            ASSERT_TRUE(std::isfinite(out[0][at + 1 + k]) && std::isfinite(out[1][at + 1 + k])) << k;
            ASSERT_EQ(out[0][at + 1 + k], fresh[0][k]) << unusable << " " << k;
            ASSERT_EQ(out[1][at + 1 + k], fresh[1][k]) << unusable << " " << k;
        }
        EXPECT_GT(peakFrom(out[0], 1500), 0.9) << unusable;
    }
}
