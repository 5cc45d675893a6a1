// The tone stack: worked coefficients and gains, knob mapping, the coefficient cache, and every model at 27
// knob settings against scipy's bilinear transform of the analogue prototype (tools/tonestack_check.py).

#include "QuenmoorSynth/generators/filters/ToneStack.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// Without a precision argument to_chars writes the shortest text that parses back to the same
// double, so the numbers reach the Python script with no rounding. That text fits well within 64
// characters, and as no terminator is written, result.ptr marks its end.
std::string exact(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Evaluates the transfer function on the unit circle, with z1 as the one-sample delay and both
// polynomials nested. The denominator's leading 1 is not stored, so a[0] belongs to z1. At 0 Hz z1
// is 1 and the gain is the sum of b over 1 plus the sum of a.
double gainAt(const ToneStackCoefficients& c, double frequency, double sampleRate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequency / sampleRate);
    const std::complex<double> num = c.b[0] + z1 * (c.b[1] + z1 * (c.b[2] + z1 * c.b[3]));
    const std::complex<double> den = 1.0 + z1 * (c.a[0] + z1 * (c.a[1] + z1 * c.a[2]));
    return std::abs(num / den);
}

} // namespace

TEST(ToneStack, FenderAtNoonWorkedCoefficientsAndGains) {
    const double l = toneStackBassTaper(0.5);
    EXPECT_EQ(l, 0.18268352405273466);
    const ToneStackCoefficients c = toneStackCoefficients(ToneStackModel::fender, l, 0.5, 0.5, 48000.0);
    const std::vector<double> b = {0.5533209691726149, -1.5815562259056328, 1.5078990842731455,
                                   -0.4796638275401279};
    const std::vector<double> a = {-2.693467398714324, 2.3941216457330587, -0.7006321939213347};
    for (size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(c.b[k], b[k], 1e-13) << k;
    for (size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(c.a[k], a[k], 1e-13) << k;
    EXPECT_NEAR(gainAt(c, 100.0, 48000.0), 0.647, 0.001);
    EXPECT_NEAR(gainAt(c, 1000.0, 48000.0), 0.264, 0.001);
    EXPECT_NEAR(gainAt(c, 10000.0, 48000.0), 0.594, 0.001);
    // The expected b values cancel to about 3e-16 while 1 plus the a values leaves only about
    // 2.2e-5, so rounding alone gives a gain near 1e-11. An exact zero would be too strict here.
    EXPECT_LT(gainAt(c, 0.0, 48000.0), 1e-9); // 0 but for the rounding of the coefficients
    EXPECT_LT(gainAt(c, 0.1, 48000.0), gainAt(c, 1.0, 48000.0));
}

TEST(ToneStack, KnobMapping) {
    // The taper stays above zero with the knob fully down, and knob values outside 0 to 1 take the
    // value of the nearer end.
    EXPECT_EQ(toneStackBassTaper(0.0), 0.03337326996032608);
    EXPECT_EQ(toneStackBassTaper(2.0), 1.0);
    EXPECT_EQ(toneStackBassTaper(-1.0), toneStackBassTaper(0.0));
    EXPECT_EQ(toneStackBassTaper(notANumber), toneStackBassTaper(0.0));
    GeneratorHarness h1, h2;
    // The out-of-range knobs 2 and 7 must act as 1 and the NaN as 0. The outputs are compared
    // exactly, and a NaN in either would fail too, since NaN never equals itself.
    const auto wild =
        make<ToneStack>(sequence(whiteNoise(256, 1.0)), 2.0, notANumber, 7.0, ToneStackModel::vox);
    const auto tame = make<ToneStack>(sequence(whiteNoise(256, 1.0)), 1.0, 0.0, 1.0, ToneStackModel::vox);
    EXPECT_EQ(h1.renderChannel(wild, {256}), h2.renderChannel(tame, {256}));
}

// Knob generators count with their last sample of the block; a constant input decays away.
TEST(ToneStack, KnobsAreReadAtTheBlockEndAndDCDecays) {
    GeneratorHarness harness;
    const auto stack = make<ToneStack>(1.0, sequence({0.0, 0.9, 0.3}), 0.5, 0.5, ToneStackModel::marshall);
    harness.renderChannel(stack, {3});
    // The cache holds the tapered bass, not the raw knob, and 0.3 is the last of the block's three
    // samples.
    EXPECT_EQ(stack->_lastL, toneStackBassTaper(0.3));
    std::vector<double> out;
    // The same stack and harness go on through all 512000 samples, so the filter's history carries
    // over; only the last block is kept.
    for (int block = 0; block < 1000; ++block)
        out = harness.renderChannel(stack, {512});
    EXPECT_LT(std::fabs(out.back()), 1e-9); // the rounding of the coefficients leaves about 1e-11
}

TEST(ToneStack, InputWithoutChannelsIsSilentAndKeepsTheHistory) {
    GeneratorHarness harness;
    const auto stack = make<ToneStack>(make<SequenceSource>(std::vector<double>{1.0}, true), 0.5, 0.5, 0.5,
                                       ToneStackModel::mesa);
    EXPECT_EQ(peakFrom(harness.renderChannel(stack, {128}), 0), 0.0);
    EXPECT_EQ(stack->_y[0], 0.0);
}

TEST(ToneStackAgainstScipy, FiveModelsAt27KnobSettingsMatchBilinear) {
    std::string lines;
    const double knobs[] = {0.0, 0.5, 1.0};
    for (ToneStackModel model : allToneStackModels)
        for (double bass : knobs)
            for (double mid : knobs)
                for (double treble : knobs) {
                    const ToneStackCoefficients c =
                        toneStackCoefficients(model, toneStackBassTaper(bass), mid, treble, 48000.0);
                    // Twelve fields a line: model, three knobs, sample rate, four b and three a.
                    // Bass is written as the raw knob although the coefficients come from its
                    // taper.
                    lines += std::string(rawValue(model)) + " " + exact(bass) + " " + exact(mid) + " " +
                             exact(treble) + " 48000";
                    for (double v : c.b)
                        lines += " " + exact(v);
                    for (double v : c.a)
                        lines += " " + exact(v);
                    lines += "\n";
                }
    QuenmoorTest::TemporaryFolder folder;
    QuenmoorTest::writeFileBytes(folder / "cases.txt",
                                 std::vector<unsigned char>(lines.begin(), lines.end()));
    const auto result = QuenmoorTest::runTool({"/usr/bin/python3",
                                               std::string(QUENMOOR_SOURCE_DIR) + "/tools/tonestack_check.py",
                                               (folder / "cases.txt").string()});
    // Exit code 3 skips the test and returns at once, so the checks below do not run.
    if (result.exitCode == 3) GTEST_SKIP() << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // Five models times 27 settings make 135; the count also catches a run that succeeds on too
    // few cases, and must change with the models or knobs.
    EXPECT_NE(result.output.find("135 cases, 0 failed"), std::string::npos) << result.output;
}
