// The compressor and expander: the static curves on steady levels (with sox reading one render back), the
// knee boundary, the one-pole smoothing, the block-rate ramp, a signal without channels, and recovery from a
// gain that stops being finite.

#include "QuenmoorSynth/generators/dynamics/CompressorExpander.hpp"

#include "tests/generators/reverbs/DynamicsReverbTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorDynamicsTest;

namespace {

double dbToAmp(double db) {
    return std::pow(10.0, db / 20.0);
}

/// The steady output of a level held for two blocks, attack and release 0 (the gain reaches its target at
/// once).
template <class Dynamics, class... Rest>
double steadyOutput(double level, Rest... rest) {
    const auto generator = make<Dynamics>(looping({level}), rest...);
    const auto out = renderSamples(generator, 1024);
    return out.back();
}

} // namespace

// DC at 0, -10, -30 and -50 dBFS through a compressor (threshold -20, ratio 4, make-up 3 dB) and an expander
// (threshold -40, ratios 0.5 and 0): the output is the level times the static gain of the curve.
TEST(Compressor, StaticGainsOnSteadyLevels) {
    struct Case {
        double levelDb;
        double compressedDb; // threshold -20, ratio 4, hard knee, make-up 3 dB
        double expandedDb;   // threshold -40, ratio 0.5
        double gatedDb;      // threshold -40, ratio 0
    };
    const std::vector<Case> cases = {
        {0.0, -15.0 + 3.0, 0.0, 0.0},
        {-10.0, -10.0 - 7.5 + 3.0, -10.0, -10.0},
        {-30.0, -30.0 + 3.0, -30.0, -30.0},
        {-50.0, -50.0 + 3.0, -60.0, -170.0},
    };
    for (const Case& c : cases) {
        const double x = dbToAmp(c.levelDb);
        EXPECT_NEAR(steadyOutput<Compressor::Audio>(x, -20.0, 4.0, 0.0, 0.0, 0.0, 3.0),
                    dbToAmp(c.compressedDb), 1e-6 * dbToAmp(c.compressedDb))
            << c.levelDb;
        EXPECT_NEAR(steadyOutput<Expander::Audio>(x, -40.0, 0.5, 0.0, 0.0, 0.0), dbToAmp(c.expandedDb),
                    1e-6 * dbToAmp(c.expandedDb))
            << c.levelDb;
        EXPECT_NEAR(steadyOutput<Expander::Audio>(x, -40.0, 0.0, 0.0, 0.0, 0.0), dbToAmp(c.gatedDb),
                    1e-6 * dbToAmp(c.gatedDb))
            << c.levelDb;
        // At control rate the level is the block's peak: the same static gain once the ramp has settled.
        EXPECT_NEAR(steadyOutput<Compressor::Control>(x, -20.0, 4.0, 0.0, 0.0, 0.0, 3.0),
                    dbToAmp(c.compressedDb), 1e-6 * dbToAmp(c.compressedDb))
            << c.levelDb;
        EXPECT_NEAR(steadyOutput<Expander::Control>(x, -40.0, 0.5, 0.0, 0.0, 0.0), dbToAmp(c.expandedDb),
                    1e-6 * dbToAmp(c.expandedDb))
            << c.levelDb;
    }
}

TEST(CompressorPeers, SoxReadsTheCompressedLevel) {
    QuenmoorTest::TemporaryFolder folder;
    const auto compressor =
        make<Compressor::Audio>(looping({dbToAmp(-10.0)}), -20.0, 4.0, 0.0, 0.0, 0.0, 0.0);
    const auto out = renderSamples(compressor, 48000);
    const std::string path = (folder / "compressed.wav").string();
    writeWav(out, 48000.0, path);
    EXPECT_NEAR(soxStat({path}, "Max level", {"trim", "0.9", "0.1"}), dbToAmp(-17.5), 1e-6);
}

// The knee's parabola meets the outer line where |d| = h; the boundary itself takes the outer formula.
TEST(Compressor, SoftKneeCurve) {
    const double s = 1.0 / 4.0 - 1.0;
    EXPECT_EQ(compressorGainDb(6.0, s, 6.0), s * 6.0);
    EXPECT_NEAR(compressorGainDb(5.999999, s, 6.0), s * 6.0, 1e-5);
    EXPECT_EQ(compressorGainDb(-6.0, s, 6.0), 0.0);
    EXPECT_EQ(compressorGainDb(0.0, s, 6.0), s * 36.0 / 24.0);
    EXPECT_EQ(compressorGainDb(3.0, s, 0.0), s * 3.0);
    // Expander at ratio 0 with a 1 dB knee: the scale inside the knee is 120, so the lower edge gives -60 dB
    // and just below the knee -120 dB.
    EXPECT_NEAR(expanderGainDb(-0.4999999, 0.0, 0.5), -60.0, 1e-4);
    EXPECT_EQ(expanderGainDb(-0.5, 0.0, 0.5), -120.0);
    EXPECT_EQ(expanderGainDb(-10.0, 0.5, 0.0), -10.0);
    EXPECT_EQ(expanderGainDb(3.0, 0.5, 0.0), 0.0);
}

// Ratios out of range are clamped: a compressor ratio below 1 (or NaN) is 1, an expander ratio above 1 (or
// NaN) is 1 and below 0 is 0.
TEST(Expander, RatiosOutOfRangeAreClamped) {
    const double x = dbToAmp(-60.0);
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    for (const double ratio : {0.5, -3.0, notANumber})
        EXPECT_NEAR(steadyOutput<Compressor::Audio>(1.0, -20.0, ratio, 0.0, 0.0, 0.0, 0.0), 1.0, 1e-12)
            << ratio;
    for (const double ratio : {1.0, 7.0, notANumber})
        EXPECT_NEAR(steadyOutput<Expander::Audio>(x, -40.0, ratio, 0.0, 0.0, 0.0), x, 1e-15) << ratio;
    EXPECT_NEAR(steadyOutput<Expander::Audio>(x, -40.0, -2.0, 0.0, 0.0, 0.0), x * dbToAmp(-120.0), 1e-20);
}

// With attack 0.01 s at 48 kHz a falling gain takes one step of c = exp(-1/480) per frame (audio) or per
// block (control); the control class ramps from unity to that step over the block.
TEST(Compressor, AttackSmoothsOneStepPerFrameOrBlock) {
    const double c = std::exp(-1.0 / 480.0);
    const double target = dbToAmp(-15.0);
    const auto audio = make<Compressor::Audio>(looping({1.0}), -20.0, 4.0, 0.01, 0.1, 0.0, 0.0);
    const auto out = renderSamples(audio, 3);
    double g = 1.0;
    for (double value : out) {
        g = (1.0 - c) * target + c * g;
        EXPECT_DOUBLE_EQ(value, g);
    }
    const auto control = make<Compressor::Control>(looping({1.0}), -20.0, 4.0, 0.01, 0.1, 0.0, 0.0);
    const auto ramp = renderSamples(control, 1024);
    const double g1 = (1.0 - c) * target + c;
    EXPECT_DOUBLE_EQ(ramp[0], 1.0 + (g1 - 1.0) / 512.0);
    EXPECT_DOUBLE_EQ(ramp[511], g1);
    const double g2 = (1.0 - c) * target + c * g1;
    EXPECT_DOUBLE_EQ(ramp[1023], g2);
    EXPECT_DOUBLE_EQ(control->previousOutputValue, g2);
}

// Release governs a rising gain: after a loud block the gain climbs back towards unity at the release rate.
TEST(Expander, ReleaseGovernsTheRisingGain) {
    std::vector<double> quietThenLoud(512, dbToAmp(-60.0));
    quietThenLoud.resize(1024, 1.0);
    const auto expander = make<Expander::Audio>(sequence(quietThenLoud), -40.0, 0.5, 0.0, 0.01, 0.0);
    const auto out = renderSamples(expander, 1024);
    EXPECT_NEAR(out[511], dbToAmp(-60.0) * dbToAmp(-20.0), 1e-12);
    const double c = std::exp(-1.0 / 480.0);
    EXPECT_DOUBLE_EQ(out[512], (1.0 - c) * 1.0 + c * dbToAmp(-20.0));
}

// A signal without channels: silence, and at control rate the next block fades in from 0.
TEST(Compressor, SignalWithoutChannelsIsSilentAndTheControlRampRestartsFromZero) {
    const auto audio = make<Compressor::Audio>(withoutChannels(), -20.0, 4.0, 0.0, 0.0, 0.0, 0.0);
    for (double value : renderSamples(audio, 1024))
        ASSERT_EQ(value, 0.0);

    // A source whose first block has no channel, then a steady level.
    class SilentThenSteady final : public GeneratorBase {
    public:
        SilentThenSteady()
            : GeneratorBase(GeneratorConformance::audioGenerator, 1) {}

    protected:
        BlockView _computeSamples(const SynthGraph&, int64_t count) override {
            if (calls_++ == 0) return {};
            for (int64_t i = 0; i < count; ++i)
                _result.channel(0)[i] = 0.5;
            return _result.view(count);
        }

    private:
        int calls_ = 0;
    };
    const auto control = make<Compressor::Control>(make<SilentThenSteady>(), 0.0, 4.0, 0.0, 0.0, 0.0, 0.0);
    const auto out = renderSamples(control, 1024);
    EXPECT_EQ(out[511], 0.0);
    EXPECT_DOUBLE_EQ(out[512], 0.5 * (1.0 / 512.0));
    EXPECT_DOUBLE_EQ(out[1023], 0.5);
}

// A make-up gain that is not finite makes the gain non-finite for that block only: it starts again from
// unity, and the next usable block is normal again.
TEST(Compressor, GainThatStopsBeingFiniteStartsAgainFromUnity) {
    std::vector<double> makeup(512, std::numeric_limits<double>::infinity());
    makeup.resize(1536, 0.0);
    const auto compressor =
        make<Compressor::Audio>(looping({0.5}), 0.0, 4.0, 0.0, 0.01, 0.0, sequence(makeup));
    const auto out = renderSamples(compressor, 1536);
    EXPECT_FALSE(std::isfinite(out[100]));
    for (size_t i = 512; i < out.size(); ++i)
        ASSERT_TRUE(std::isfinite(out[i])) << i;
    EXPECT_DOUBLE_EQ(out[1535], 0.5);
}

// A generator parameter is read once per block, at its last frame: a threshold of +100 dB with -20 dB on the
// block's last frame compresses the whole block as -20 dB does.
TEST(Compressor, GeneratorParametersTakeTheBlocksLastFrame) {
    std::vector<double> threshold(512, 100.0);
    threshold[511] = -20.0;
    const auto compressor =
        make<Compressor::Audio>(looping({1.0}), looping(threshold), 4.0, 0.0, 0.0, 0.0, 0.0);
    const auto out = renderSamples(compressor, 512);
    for (double value : out)
        ASSERT_NEAR(value, dbToAmp(-15.0), 1e-12);
}
