// Four-channel and distance panners, first-order ambisonic encoders, decoders and A-format conversion: the
// worked positions and gains, constant power, refused arguments, and what a source without channels gives.

#include "QuenmoorSynth/generators/filters/Hilbert.hpp"
#include "QuenmoorSynth/generators/spatial/AmbisonicAFormat.hpp"
#include "QuenmoorSynth/generators/spatial/AmbisonicDecoders.hpp"
#include "QuenmoorSynth/generators/spatial/AmbisonicEncoders.hpp"
#include "QuenmoorSynth/generators/spatial/AmbisonicUHJ.hpp"
#include "QuenmoorSynth/generators/spatial/DistancePanners.hpp"
#include "QuenmoorSynth/generators/spatial/FourChannelPanners.hpp"
#include "QuenmoorSynth/generators/spatial/SpatialError.hpp"

#include "tests/generators/oscillators/OscillatorTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/SignalLevels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorOscillatorTest;
using QuenmoorTest::Channels;
using QuenmoorTest::GeneratorHarness;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double halfPi = 1.5707963267948966;
constexpr double quarterPi = 0.7853981633974483;
constexpr double sqrtHalf = 0.7071067811865476;

/// The frame `frame` of every channel of one pull of `count` frames.
std::vector<double> frameOf(const ValidGeneratorInput& generator, int64_t count = 64, int64_t frame = 63) {
    // A new harness for each call keeps cases apart. With the defaults the last frame of a single
    // 64-frame block is returned, and at() throws if the frame asked for lies beyond the block.
    GeneratorHarness harness;
    const Channels channels = harness.pull(generator, count);
    std::vector<double> values;
    for (const auto& channel : channels)
        values.push_back(channel.at(static_cast<size_t>(frame)));
    return values;
}

/// A PanXY with its node values primed, so the first block is flat at (x, y).
std::shared_ptr<PanXY> panXY(double x, double y, ValidGeneratorInput input = 1.0) {
    // Setting the nodes' values with prime, not through a setter, is what keeps the first block
    // from gliding in from another position; tests that read a single frame depend on it.
    auto panner = make<PanXY>(std::move(input), 1.0, 0.0);
    panner->xNode()->prime(x);
    panner->yNode()->prime(y);
    return panner;
}

/// Constant channels: one value each; `deliverChannels` of them in each block.
class ConstantChannels final : public GeneratorBase {
public:
    // The initialisers run as base, deliverChannels, values_, the order of declaration. Both sizes
    // are thus read before the vector is moved away; declaring values_ ahead of deliverChannels
    // would make that count 0.
    explicit ConstantChannels(std::vector<double> values)
        : GeneratorBase(GeneratorConformance::audioGenerator, static_cast<int64_t>(values.size()))
        , deliverChannels(static_cast<int64_t>(values.size()))
        , values_(std::move(values)) {}
    int64_t outputChannelCount() const override { return static_cast<int64_t>(values_.size()); }
    // Public so a test can change it between blocks. The declared channel count stays as it was,
    // which imitates a source whose blocks stop matching what it promised at construction.
    int64_t deliverChannels;

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        // All channels are filled whatever deliverChannels says; only the view's count is altered
        // below. A value above the number of values would describe channels that were never
        // written.
        for (size_t c = 0; c < values_.size(); ++c)
            std::fill_n(_result.channel(static_cast<int64_t>(c)), count, values_[c]);
        BlockView view = _result.view(count);
        view.channelCount = deliverChannels;
        return view;
    }

private:
    std::vector<double> values_;
};

/// Two channels that both play one sequence, carrying on from segment to segment.
class ConstantChannelsFromSequence final : public GeneratorBase {
public:
    explicit ConstantChannelsFromSequence(std::vector<double> values)
        : GeneratorBase(GeneratorConformance::audioGenerator, 2)
        , values_(std::move(values)) {}
    int64_t outputChannelCount() const override { return 2; }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        for (int64_t i = 0; i < count; ++i) {
            // The read index wraps by the modulo, so the sequence repeats for as long as it is
            // pulled. An empty vector would divide by zero, so at least one value is required.
            const double value = values_[(position_ + static_cast<size_t>(i)) % values_.size()];
            _result.channel(0)[i] = value;
            _result.channel(1)[i] = value;
        }
        // The position advances by the length of the segment, so the split into segments does not
        // show: segments of 100, 412 and 7 read positions 0 to 99, 100 to 511 and 512 to 518, each
        // modulo the length.
        position_ += static_cast<size_t>(count);
        return _result.view(count);
    }

private:
    std::vector<double> values_;
    size_t position_ = 0;
};

// Primed like panXY, so the first block already stands at the azimuth and does not glide towards
// it.
std::shared_ptr<PanAz> panAz(double azimuth, ValidGeneratorInput input = 1.0) {
    auto panner = make<PanAz>(std::move(input), 1.0, 0.0);
    panner->azimuthNode()->prime(azimuth);
    return panner;
}

} // namespace

TEST(PanXY, WorkedPositions) {
    struct Case {
        double x, y;
        std::vector<double> expected; // frontLeft, frontRight, rearRight, rearLeft
        double tolerance;
    };
    // In the centre all four channels get 0.5, whose squares add up to 1. The tolerance of 6.2e-17
    // leaves room for the cosine of π/2, which is 6.1e-17 in doubles, and 1.2e-16 for one rounding
    // step just above 0.5.
    const std::vector<Case> cases = {
        {0.0, 0.0, {0.5, 0.5, 0.5, 0.5}, 1.2e-16},
        {1.0, 1.0, {0.0, 1.0, 0.0, 0.0}, 6.2e-17},
        {-1.0, -1.0, {0.0, 0.0, 0.0, 1.0}, 0.0},
        {-1.0, 1.0, {1.0, 0.0, 0.0, 0.0}, 6.2e-17},
        {1.0, -1.0, {0.0, 0.0, 1.0, 0.0}, 6.2e-17},
        {5.0, -7.0, {0.0, 0.0, 1.0, 0.0}, 6.2e-17}, // clamped to (1, -1)
    };
    for (const Case& c : cases) {
        const std::vector<double> frame = frameOf(panXY(c.x, c.y));
        for (size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(frame[k], c.expected[k], c.tolerance)
                << "(" << c.x << ", " << c.y << ") channel " << k;
    }
    // The rear-left corner is exact, and a NaN coordinate counts as 1.
    EXPECT_EQ(frameOf(panXY(-1.0, -1.0))[3], 1.0);
    EXPECT_TRUE(sameSamples(frameOf(panXY(notANumber, 0.3)), frameOf(panXY(1.0, 0.3))));
}

TEST(PanAz, WorkedAzimuths) {
    // Azimuth 0 is the middle of the front edge, so front left and front right share the power
    // equally. The angle grows towards the right: π/2 lies midway between front right and rear
    // right, and π/4 is the front right corner.
    const auto zero = frameOf(panAz(0.0));
    EXPECT_NEAR(zero[0], sqrtHalf, 1e-15);
    EXPECT_NEAR(zero[1], sqrtHalf, 1e-15);
    EXPECT_NEAR(zero[2], 0.0, 1e-16);
    EXPECT_NEAR(zero[3], 0.0, 1e-16);
    const auto right = frameOf(panAz(halfPi));
    EXPECT_NEAR(right[1], sqrtHalf, 1e-15);
    EXPECT_NEAR(right[2], sqrtHalf, 1e-15);
    const auto behind = frameOf(panAz(pi));
    // Behind the listener the front channels must be exactly zero, with no rounding residue
    // allowed.
    EXPECT_EQ(behind[0], 0.0);
    EXPECT_EQ(behind[1], 0.0);
    const auto corner = frameOf(panAz(quarterPi));
    EXPECT_NEAR(corner[1], 1.0, 1e-15);
    // A turn further is the same place.
    const auto turned = frameOf(panAz(0.3 + 2 * pi));
    // The comparison is looser than the others because adding a full turn to 0.3 already rounds
    // the angle before the panner sees it.
    const auto plain = frameOf(panAz(0.3));
    for (size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(turned[k], plain[k], 1e-12);
}

TEST(FourChannelPanners, KeepConstantPowerEverywhere) {
    // The fixed seed makes a failing frame repeatable. Coordinates up to ±1.5 pass the edge of the
    // square and angles up to ±10 make more than one turn, so clamping and wrapping are covered
    // along with ordinary places.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> coordinate(-1.5, 1.5), angle(-10.0, 10.0);
    std::vector<double> xs, ys, azimuths;
    for (int i = 0; i < 10000; ++i) {
        xs.push_back(coordinate(random));
        ys.push_back(coordinate(random));
        azimuths.push_back(angle(random));
    }
    // Positions driven per sample through the nodes' sources.
    auto xy = make<PanXY>(1.0, 1.0, 0.0);
    xy->xNode()->setSource(sequence(xs));
    xy->yNode()->setSource(sequence(ys));
    auto az = make<PanAz>(1.0, 1.0, 0.0);
    az->azimuthNode()->setSource(sequence(azimuths));
    GeneratorHarness harness;
    // Twenty segments of 500 frames use each of the 10000 positions once.
    const std::vector<int64_t> segments(20, 500);
    // The casts give both elements one type, without which the braced list could not be deduced.
    for (const auto& panner : {std::shared_ptr<GeneratorBase>(xy), std::shared_ptr<GeneratorBase>(az)}) {
        const Channels out = harness.render(panner, segments);
        ASSERT_EQ(out.size(), 4u);
        for (size_t i = 0; i < out[0].size(); ++i) {
            const double power =
                out[0][i] * out[0][i] + out[1][i] * out[1][i] + out[2][i] * out[2][i] + out[3][i] * out[3][i];
            // The input is the constant 1, so the squares of the four gains must add up to 1 in
            // every frame.
            ASSERT_NEAR(power, 1.0, 1e-12) << "frame " << i;
        }
    }
}

TEST(FourChannelPanners, BareBaseAndSourcesWithoutChannelsAreSilent) {
    // Pan4 is built with 3 and 2, yet silence is expected: a multiply-add applied to its empty
    // output would show up as 2.
    for (const auto& generator : {std::shared_ptr<GeneratorBase>(make<Pan4>(3.0, 2.0)),
                                  std::shared_ptr<GeneratorBase>(panXY(0.2, 0.3, withoutChannels())),
                                  std::shared_ptr<GeneratorBase>(panAz(0.2, withoutChannels()))}) {
        GeneratorHarness harness;
        // A block of signal first, so a replay of an earlier block would show.
        harness.pull(generator, 64);
        // Only this second block is checked, since the first could be silent merely because the
        // buffers start that way.
        const Channels out = harness.pull(generator, 64);
        ASSERT_EQ(out.size(), 4u);
        for (const auto& channel : out)
            for (double value : channel)
                ASSERT_EQ(value, 0.0);
    }
}

TEST(FourChannelPanners, ANewPositionGlidesInOverTheNextBlock) {
    auto panner = panAz(0.0);
    GeneratorHarness harness;
    harness.pull(panner, 64);
    // The setter changes the value that azimuth() reports at once, while the sound follows over
    // the next block. That is why the glide and the settled position are taken from two separate
    // pulls.
    panner->setAzimuth(halfPi);
    EXPECT_EQ(panner->azimuth(), halfPi);
    const Channels glide = harness.pull(panner, 64);
    const Channels settled = harness.pull(panner, 64);
    EXPECT_GT(glide[0][0], 0.5); // still at the front
    // By the third block the source stands at π/2, with equal gains on front right and rear right.
    EXPECT_NEAR(settled[1][10], sqrtHalf, 1e-15);
    EXPECT_NEAR(settled[2][10], sqrtHalf, 1e-15);
}

namespace {

/// The reference of a distance panner at a fixed place with velocity 0: one-pole low-pass of the input at
/// the cutoff for the distance gain, panned by the square law.
std::vector<std::vector<double>> stillSourceReference(const std::vector<double>& input, double x, double y,
                                                      double r, double cutoff, double rate) {
    // Within distance 1 the gain stays 1; beyond it, it falls as 1/r. At r = 2 it is 0.5.
    const double gain = 1.0 / std::max(1.0, r);
    // The corner falls with the square of the gain, so a cutoff of 1000 Hz becomes 250 Hz at r =
    // 2. It is held between 1 Hz and 0.499 of the sample rate.
    double fc = std::max(1.0, std::min(gain * gain * cutoff, 0.499 * rate));
    const double b = std::exp(-6.283185307179586 * fc / rate);
    std::vector<std::vector<double>> out(4, std::vector<double>(input.size()));
    double z = 0.0;
    for (size_t i = 0; i < input.size(); ++i) {
        // The weights b and 1 - b add up to 1, so a constant input settles at its own value and
        // the loss of level comes from gain alone.
        const double lowPassed = b * z + (1.0 - b) * input[i];
        z = lowPassed;
        double* channels[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
        // The gain is applied after the filter, so the state z carries the unattenuated signal,
        // and writeSquareLaw spreads the product over the four channels at frame i.
        writeSquareLaw(channels, static_cast<int64_t>(i), x, y, gain * lowPassed);
    }
    return out;
}

} // namespace

TEST(DistancePanners, AStillSourceIsLowPassedAttenuatedAndPanned) {
    // 700 samples match the segments 1 + 63 + 64 + 65 + 507 below. Their uneven lengths would
    // reveal filter state that is lost or restarted at a block boundary.
    const std::vector<double> input = uniformNoise(700, -1.0, 1.0, 3);
    struct Case {
        double distance;
        double azimuth;
    };
    // Distance 0 puts the source in the centre, 0.5 between centre and edge, and -2 must act
    // exactly like 2, since the reference is built from the magnitude.
    for (const Case c : {Case{1.0, 0.0}, Case{0.0, 1.1}, Case{2.0, -0.7}, Case{-2.0, -0.7}, Case{0.5, 2.5}}) {
        auto panner = make<PanAzDistance>(sequence(input), c.azimuth, c.distance, 0.0, 1000.0, 343.0, 48000.0,
                                          0.1, 1.0, 0.0);
        GeneratorHarness harness;
        const Channels out = harness.render(panner, {1, 63, 64, 65, 507});
        const double r = std::fabs(c.distance);
        double xd, yd;
        azimuthToSquareEdge(c.azimuth, xd, yd);
        // Inside distance 1 the pan point moves towards the centre in proportion: 0.5 places it
        // halfway to the edge. Further out it stays on the edge, and only gain and corner go on
        // changing.
        const double reach = std::min(r, 1.0);
        const auto expected = stillSourceReference(input, xd * reach, yd * reach, r, 1000.0, 48000.0);
        for (size_t k = 0; k < 4; ++k)
            for (size_t i = 0; i < input.size(); ++i)
                ASSERT_NEAR(out[k][i], expected[k][i], 1e-12)
                    << "distance " << c.distance << " channel " << k;
    }
    // The worked coefficient: 1000 Hz at 48 kHz.
    EXPECT_EQ(std::exp(-6.283185307179586 * 1000.0 * (1.0 / 48000.0)), 0.8773057690983457);
}

namespace {

/// Each channel's share of a render's power: where the panner puts the source, whatever its level.
std::vector<double> channelShares(const Channels& out) {
    // Dividing by the total removes the level, so renders at different distances can be compared
    // by direction alone. The render must contain some signal: a silent one would divide zero by
    // zero and give NaN.
    std::vector<double> power(out.size(), 0.0);
    double total = 0.0;
    for (size_t k = 0; k < out.size(); ++k) {
        for (double v : out[k])
            power[k] += v * v;
        total += power[k];
    }
    for (double& p : power)
        p /= total;
    return power;
}

} // namespace

// Beyond the square's edge a source keeps its direction and only fades (its gain and air absorption follow
// the distance): at distances 1, 2 and 4 one direction shares its power among the channels alike, and
// directions off the axes stay apart. Scaled out and clamped, every pan point slid into a corner (at distance
// 2 the azimuths 30, 45 and 60 degrees all gave the front right channel only).
TEST(DistancePanners, BeyondTheEdgeASourceKeepsItsDirection) {
    const std::vector<double> input = uniformNoise(2048, -1.0, 1.0, 5);
    const double degree = std::numbers::pi / 180.0;
    const std::vector<double> azimuths = {30 * degree, 45 * degree, 60 * degree, 100 * degree, -150 * degree};
    // Filled once per azimuth, in the order of azimuths, so the pairwise comparison at the end can
    // use the same index for both.
    std::vector<std::vector<double>> sharesAtTwo;
    for (const double azimuth : azimuths) {
        double xd, yd;
        azimuthToSquareEdge(azimuth, xd, yd);
        // Stays empty until the first distance has been rendered. The list of distances must
        // therefore begin with 1, because its shares become the reference for the others.
        std::vector<double> atEdge;
        // Starting from infinity lets the first distance pass the comparison without a special
        // case.
        double previousLevel = std::numeric_limits<double>::infinity();
        for (const double r : {1.0, 2.0, 4.0}) {
            GeneratorHarness harness;
            const Channels az = harness.render(
                make<PanAzDistance>(sequence(input), azimuth, r, 0.0, 5000.0, 343.0, 48000.0, 0.05, 1.0, 0.0),
                {512, 512, 512, 512});
            // The point form receives coordinates scaled past the square's edge, for example four
            // times the edge point at r = 4, and must still give the same shares as the azimuth
            // form.
            const Channels xy = harness.render(make<PanXYDistance>(sequence(input), xd * r, yd * r, 0.0,
                                                                   5000.0, 343.0, 48000.0, 0.05, 1.0, 0.0),
                                               {512, 512, 512, 512});
            const std::vector<double> shares = channelShares(az);
            if (atEdge.empty()) atEdge = shares;
            for (size_t k = 0; k < 4; ++k) {
                EXPECT_NEAR(shares[k], atEdge[k], 1e-12) << "azimuth " << azimuth / degree << " r " << r;
                EXPECT_NEAR(channelShares(xy)[k], atEdge[k], 1e-12)
                    << "azimuth " << azimuth / degree << " r " << r;
            }
            // Fainter the farther.
            double level = 0.0;
            // The levels of all four channels are added up, so the check concerns the source's
            // loudness as a whole, not one speaker's.
            for (const auto& channel : az)
                level += QuenmoorTest::rmsAboutMean(channel, 0);
            EXPECT_LT(level, previousLevel) << "azimuth " << azimuth / degree << " r " << r;
            previousLevel = level;
            if (r == 2.0) sharesAtTwo.push_back(shares);
        }
    }
    // Each pair of directions is compared once, ten pairs for five azimuths. The summed
    // differences run from 0 for identical shares to 2 for shares with no channel in common, so
    // 0.05 demands a real separation.
    for (size_t a = 0; a < azimuths.size(); ++a)
        for (size_t b = a + 1; b < azimuths.size(); ++b) {
            double difference = 0.0;
            for (size_t k = 0; k < 4; ++k)
                difference += std::abs(sharesAtTwo[a][k] - sharesAtTwo[b][k]);
            EXPECT_GT(difference, 0.05) << azimuths[a] / degree << " and " << azimuths[b] / degree;
        }
}

TEST(DistancePanners, PointAndAzimuthFormsAgree) {
    const std::vector<double> input = uniformNoise(512, -1.0, 1.0, 4);
    const double azimuth = 0.9, r = 1.7;
    double xd, yd;
    azimuthToSquareEdge(azimuth, xd, yd);
    // Unlike the tests above, the velocity of 20 keeps the read head moving, so the two forms must
    // also agree in their delay lines and not just in gain and panning.
    auto az = make<PanAzDistance>(sequence(input), azimuth, r, 20.0, 3000.0, 343.0, 48000.0, 0.05, 1.0, 0.0);
    auto xy =
        make<PanXYDistance>(sequence(input), xd * r, yd * r, 20.0, 3000.0, 343.0, 48000.0, 0.05, 1.0, 0.0);
    GeneratorHarness harness;
    const Channels a = harness.render(az, {512, 512});
    const Channels b = harness.render(xy, {512, 512});
    for (size_t k = 0; k < 4; ++k)
        for (size_t i = 0; i < a[k].size(); ++i)
            ASSERT_NEAR(a[k][i], b[k][i], 1e-12);
}

TEST(DistancePanners, RingSizeAndDopplerRate) {
    // A tenth of a second at 48 kHz is 4800 samples; the ring holds four more than that.
    auto panner = make<PanAzDistance>(1.0, 0.0, 1.0, 0.0, 1000.0, 343.0, 48000.0, 0.1, 1.0, 0.0);
    EXPECT_EQ(panner->ringLength(), 4804);

    // A velocity of -3 c or less reads at 4x, but a source that starts at rest (no delay built) is held at
    // the newest sample: it sounds as a still source does, never as a jump to the far end of the ring.
    auto receding = make<PanXYDistance>(sequence(std::vector<double>(1000, 1.0)), 0.0, 1.0, 171.5, 20000.0,
                                        343.0, 48000.0, 0.01, 1.0, 0.0);
    // -2000 lies beyond -3 · 343 = -1029, so this source asks for the fastest reading there is.
    auto approaching = make<PanXYDistance>(sequence(std::vector<double>(1000, 1.0)), 0.0, 1.0, -2000.0,
                                           20000.0, 343.0, 48000.0, 0.01, 1.0, 0.0);
    auto still = make<PanXYDistance>(sequence(std::vector<double>(1000, 1.0)), 0.0, 1.0, 0.0, 20000.0, 343.0,
                                     48000.0, 0.01, 1.0, 0.0);
    GeneratorHarness harness;
    const auto a = harness.renderChannel(approaching, {512});
    const auto s = harness.renderChannel(still, {512});
    // Equality is exact here, with no tolerance: with no delay built up, the approaching source
    // may not differ from the still one in a single sample.
    EXPECT_TRUE(sameSamples(a, s));
    // The receding source's output of a constant input rises more slowly at first (the ring starts empty and
    // the read head lags behind the written ones).
    const auto r = harness.renderChannel(receding, {512});
    // Frame 3 is early enough to catch the lag while the low-pass is still rising.
    EXPECT_LT(r[3], s[3]);
}

TEST(DistancePanners, RefusesArgumentsItCannotUse) {
    struct Case {
        double cutoff, speed, rate, maxDelay;
        const char* argument;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Each case spoils one argument and names the one the error must report. 24000 is exactly half
    // the rate and already refused. In the last case rate times delay is 11,523,840 samples, just
    // over the bound of 60 · 192000 = 11,520,000, although the delay of 30.01 s would pass at a
    // lower rate.
    for (const Case c :
         {Case{1000, 343, 48000, 0.0005, "maxDelayTime"}, Case{1000, 343, 48000, 61, "maxDelayTime"},
          Case{1000, 343, 48000, notANumber, "maxDelayTime"}, Case{1000, 0, 48000, 1, "speedOfSound"},
          Case{1000, inf, 48000, 1, "speedOfSound"}, Case{1000, 343, 0, 1, "sampleRate"},
          Case{1000, 343, notANumber, 1, "sampleRate"}, Case{1000, 343, 1e300, 1, "sampleRate"},
          Case{0, 343, 48000, 1, "airAbsorptionCutoff"}, Case{24000, 343, 48000, 1, "airAbsorptionCutoff"},
          // 60 s at 768 kHz once took a ring of 369 MB; the delay lines' bound, 60 s at 192 kHz, holds.
          Case{1000, 343, 768000, 60, "maxDelayTime"}, Case{1000, 343, 384000, 30.01, "maxDelayTime"}}) {
        try {
            make<PanAzDistance>(1.0, 0.0, 1.0, 0.0, c.cutoff, c.speed, c.rate, c.maxDelay, 1.0, 0.0);
            ADD_FAILURE() << c.argument << " accepted";
        } catch (const SpatialError& error) {
            EXPECT_EQ(error.kind(), SpatialError::Kind::invalidArgument);
            EXPECT_EQ(error.argument(), c.argument) << error.what();
        }
    }
    // Exactly at the bound of 11,520,000 samples construction still succeeds, so the limit is
    // inclusive.
    EXPECT_NO_THROW(make<PanAzDistance>(1.0, 0.0, 1.0, 0.0, 1000.0, 343.0, 192000.0, 60.0, 1.0, 0.0));
    // Just below half the rate is accepted and used as 0.499 of it.
    EXPECT_NO_THROW(make<PanXYDistance>(1.0, 0.0, 0.0, 0.0, 23990.0, 343.0, 48000.0, 1.0, 1.0, 0.0));
}

TEST(DistancePanners, ANaNPositionIsSilentAndDoesNotPoisonTheFilter) {
    std::vector<double> distances(64, 1.0);
    // The sequence repeats every 64 values, so the two blocks rendered below meet the NaN twice,
    // at frames 10 and 74.
    distances[10] = notANumber;
    auto panner =
        make<PanAzDistance>(1.0, 0.0, sequence(distances), 0.0, 1000.0, 343.0, 48000.0, 0.1, 1.0, 0.0);
    GeneratorHarness harness;
    const Channels out = harness.render(panner, {64, 64});
    for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(out[k][10], 0.0);
    // Only the front pair is held to a positive value, because at azimuth 0 the rear channels
    // carry no more than rounding residue. Frames that are 10 modulo 64 are left out, since they
    // are meant to be silent. A filter that had taken up the NaN would fail at frame 11.
    for (size_t k = 0; k < 2; ++k)
        for (size_t i = 11; i < out[k].size(); ++i)
            if (i % 64 != 10) {
                ASSERT_TRUE(std::isfinite(out[k][i]) && out[k][i] > 0.0) << "channel " << k << " frame " << i;
            }
}

TEST(AmbiEncoder1, WorkedDirections) {
    struct Case {
        double azimuth, elevation;
        std::vector<double> expected; // W, X, Y, Z
    };
    // W is the input times a fixed gain, and X, Y and Z are the parts of the direction:
    // cos(az)·cos(el), sin(az)·cos(el) and sin(el). At azimuth π the sine is 1.2e-16 in doubles,
    // so the expected Y carries that residue.
    const double w = ambisonicWGain;
    for (const Case& c : {Case{0, 0, {w, 1, 0, 0}}, Case{halfPi, 0, {w, 6.123233995736766e-17, 1, 0}},
                          Case{pi, 0, {w, -1, 1.2246467991473532e-16, 0}}}) {
        EXPECT_TRUE(
            sameSamples(frameOf(make<AmbiEncoder1>(1.0, c.azimuth, c.elevation, 1.0, 0.0)), c.expected))
            << c.azimuth;
    }
    // Straight up, the input 2 goes entirely to Z. X and Y keep 2 · cos(π/2), about 1.2e-16, split
    // by azimuth 0.4; together their magnitudes come to about 1.6e-16, inside the limit.
    const auto up = frameOf(make<AmbiEncoder1>(2.0, 0.4, halfPi, 1.0, 0.0));
    EXPECT_EQ(up[0], 2 * w);
    EXPECT_EQ(up[3], 2.0);
    EXPECT_LT(std::fabs(up[1]) + std::fabs(up[2]), 2e-16);
    // The added 5.0 must not appear: a source without channels gives silence before the
    // multiply-add.
    EXPECT_TRUE(
        sameSamples(frameOf(make<AmbiEncoder1>(withoutChannels(), 0.1, 0.2, 1.0, 5.0)), {0, 0, 0, 0}));
}

TEST(AmbiEncoderStereo, SpreadPlacesThePair) {
    // W and X carry the sum of the pair, 0.75, and Y carries the difference, 0.25 - 0.5, times the
    // sine of the spread. At spread 0 that product is a negative zero, hence the -0.0.
    const double w = ambisonicWGain;
    EXPECT_TRUE(
        sameSamples(frameOf(make<AmbiEncoderStereo>(0.25, 0.5, 0.0, 1.0, 0.0)), {w * 0.75, 0.75, -0.0, 0}));
    const auto wide = frameOf(make<AmbiEncoderStereo>(0.25, 0.5, halfPi, 1.0, 0.0));
    EXPECT_NEAR(wide[1], 0.0, 1e-16);
    // At a spread of π/2 the sine is 1, so Y is the whole difference, while the sum has left X.
    EXPECT_EQ(wide[2], -0.25);
    // Equal inputs have no difference, so Y stays 0 however the spread moves.
    const auto same = frameOf(make<AmbiEncoderStereo>(0.5, 0.5, sequence({0.3, 1.2, 2.5}), 1.0, 0.0));
    EXPECT_EQ(same[2], 0.0);
    EXPECT_EQ(same[3], 0.0);
    // The integer 1 is one radian; a spread generator without channels acts as spread 0.
    EXPECT_TRUE(sameSamples(frameOf(make<AmbiEncoderStereo>(0.25, 0.5, 1, 1.0, 0.0)),
                            frameOf(make<AmbiEncoderStereo>(0.25, 0.5, 1.0, 1.0, 0.0))));
    EXPECT_TRUE(sameSamples(frameOf(make<AmbiEncoderStereo>(0.25, 0.5, withoutChannels(), 1.0, 0.0)),
                            frameOf(make<AmbiEncoderStereo>(0.25, 0.5, 0.0, 1.0, 0.0))));
}

// An angle that is not finite (a control passing through NaN or infinity) keeps the source where it was:
// every channel stays finite and equal to the last finite direction's, and the next finite angle moves the
// source again. Before, every speaker of a decoder after it went NaN for as long as it lasted.
TEST(AmbiEncoders, AnAngleThatIsNotFiniteKeepsTheSourceWhereItWas) {
    // Frames 0 to 63 hold 0.7, 64 to 95 NaN, 96 to 127 infinity and 128 to 191 the new angle -0.3.
    // Frame 63 is therefore the last direction that must be held.
    std::vector<double> angle(64, 0.7);
    angle.resize(96, std::numeric_limits<double>::quiet_NaN());
    angle.resize(128, std::numeric_limits<double>::infinity());
    angle.resize(192, -0.3);
    // Pass only channels that depend on the angle under test, because the last check demands a
    // change at frame 128. W would fail it in every case, and so would Z when only the azimuth
    // moves.
    const auto expectHeld = [](const Channels& out, const std::string& name) {
        for (size_t c = 0; c < out.size(); ++c) {
            for (size_t i = 0; i < 192; ++i)
                ASSERT_TRUE(std::isfinite(out[c][i])) << name << " channel " << c << " frame " << i;
            for (size_t i = 64; i < 128; ++i)
                EXPECT_EQ(out[c][i], out[c][63]) << name << " channel " << c << " frame " << i;
            EXPECT_NE(out[c][128], out[c][63]) << name << " channel " << c;
        }
    };
    GeneratorHarness harness;
    const Channels turned = harness.pull(make<AmbiEncoder1>(1.0, sequence(angle), 0.2, 1.0, 0.0), 192);
    expectHeld({turned[1], turned[2]}, "azimuth");
    const Channels elevated = harness.pull(make<AmbiEncoder1>(1.0, 0.4, sequence(angle), 1.0, 0.0), 192);
    expectHeld({elevated[1], elevated[2], elevated[3]}, "elevation");
    const Channels spread = harness.pull(make<AmbiEncoderStereo>(0.25, 0.5, sequence(angle), 1.0, 0.0), 192);
    expectHeld({spread[1], spread[2]}, "spread");
    // A spread given as a number that is not finite acts as spread 0.
    for (const double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_TRUE(sameSamples(frameOf(make<AmbiEncoderStereo>(0.25, 0.5, bad, 1.0, 0.0)),
                                frameOf(make<AmbiEncoderStereo>(0.25, 0.5, 0.0, 1.0, 0.0))));
}

TEST(AmbiDecoders, DecodeAFrontSourceToTheWorkedFeeds) {
    // Each call builds a fresh encoder of the constant 1, so no decoder shares a source with
    // another.
    auto encoder = [](double azimuth) { return make<AmbiEncoder1>(1.0, azimuth, 0.0, 1.0, 0.0); };
    const auto quad = frameOf(make<AmbiDecoder1>(encoder(0.0), AmbiSpeakerLayout::quad(0.0), 1.0, 0.0));
    // The four values fit 0.5 plus the cosine of the angle between source and speaker: 1.5 in
    // front, 0.5 at either side and -0.5 behind. The odd last digits are the rounding of the
    // speakers' sines and cosines.
    EXPECT_TRUE(sameSamples(quad, {1.5, 0.49999999999999994, -0.5000000000000001, 0.4999999999999997}));

    const auto stereo = [&](double azimuth) {
        return frameOf(make<AmbiDecoderStereo>(encoder(azimuth), 1.0, 0.0));
    };
    // The expected feeds fit W + 0.35·X ± 0.61·Y with W = 0.7071. A source at π/2 has X = 0 and Y
    // = 1, giving 1.3171 and 0.0971; a front source has Y = 0, so both sides get 1.0571.
    EXPECT_TRUE(sameSamples(stereo(halfPi), {1.3171067811865473, 0.09710678118654748}));
    EXPECT_TRUE(sameSamples(stereo(0.0), {1.0571067811865476, 1.0571067811865476}));
    EXPECT_NEAR(stereo(pi)[0], 0.3571067811865475, 1e-15);
    EXPECT_NEAR(stereo(pi)[1], 0.3571067811865475, 1e-15);

    // With 0 as the fourth argument the decoder hears every direction alike, so aiming at 0.3
    // while the source is at 1.2 still gives 1. With 1 it gives full level towards the source and
    // nothing when turned away from it.
    EXPECT_EQ(frameOf(make<AmbiDecoderMono>(encoder(1.2), 0.3, 0.0, 0.0, 1.0, 0.0))[0], 1.0);
    EXPECT_NEAR(frameOf(make<AmbiDecoderMono>(encoder(1.2), 1.2, 0.0, 1.0, 1.0, 0.0))[0], 1.0, 1e-15);
    EXPECT_NEAR(frameOf(make<AmbiDecoderMono>(encoder(1.2), 1.2 + pi, 0.0, 1.0, 1.0, 0.0))[0], 0.0, 1e-15);
}

TEST(AmbiDecoders, RefuseSourcesOfTheWrongShapeAndEmptyLayouts) {
    // A stereo decoder has two outputs, which makes it a source of the wrong width for the
    // decoders and converters below that need four channels.
    auto stereo = make<AmbiDecoderStereo>(make<AmbiEncoder1>(1.0, 0.0, 0.0, 1.0, 0.0), 1.0, 0.0);
    // The construction is passed in as a callable so it runs inside the try. The kind of error is
    // checked as well, so another SpatialError does not pass for this refusal.
    const auto refusesSource = [](auto build) {
        try {
            build();
            ADD_FAILURE() << "accepted";
        } catch (const SpatialError& error) {
            EXPECT_EQ(error.kind(), SpatialError::Kind::wrongSourceChannelCount) << error.what();
        }
    };
    refusesSource([&] { make<AmbiDecoder1>(stereo, AmbiSpeakerLayout::quad(0), 1.0, 0.0); });
    refusesSource([&] { make<AmbiDecoderMono>(stereo, 0, 0, 1, 1.0, 0.0); });
    refusesSource([&] { make<AmbiDecoderStereo>(stereo, 1.0, 0.0); });
    refusesSource([&] { make<AmbiAToB>(stereo, 1.0, 0.0); });
    // A null source is refused in the same way as one with the wrong channel count.
    refusesSource([&] { make<AmbiBToA>(nullptr, 1.0, 0.0); });
    EXPECT_THROW(
        make<AmbiDecoder1>(make<AmbiEncoder1>(1.0, 0.0, 0.0, 1.0, 0.0), std::vector<AmbiSpeaker>{}, 1.0, 0.0),
        SpatialError);
    EXPECT_THROW(AmbiSpeakerLayout::stackedRings(2, 1, 0.0, 0.0), SpatialError);
    EXPECT_THROW(AmbiSpeakerLayout::stackedRings(4, 0, 0.0, 0.0), SpatialError);
    // 2^20 rings of 2^20 speakers would be 2^40 entries, so the product has to be checked before
    // the layout is filled.
    EXPECT_THROW(AmbiSpeakerLayout::stackedRings(1 << 20, 1 << 20, 0.0, 0.0), SpatialError);
}

TEST(AmbiSpeakerLayout, RingsAndOffsets) {
    const auto offset = AmbiSpeakerLayout::quad(quarterPi);
    ASSERT_EQ(offset.size(), 4u);
    // The speakers of a quad are a quarter turn apart and the offset is added to each, so the
    // second stands at π/2 plus the offset.
    EXPECT_EQ(offset[1].az, 1.5707963267948966 + quarterPi);
    // A single ring has no upper or lower neighbour, so it lies flat whatever elevation is asked
    // for.
    const auto flat = AmbiSpeakerLayout::stackedRings(4, 1, 0.5, 0.0);
    for (const auto& speaker : flat)
        EXPECT_EQ(speaker.el, 0.0);
    // The speakers are stored ring by ring from the top down: indices 0 to 3 at 0.5, 4 to 7 at 0
    // and 8 to 11 at -0.5. Code that picks a speaker by index relies on this order.
    const auto three = AmbiSpeakerLayout::stackedRings(4, 3, 0.5, 0.0);
    ASSERT_EQ(three.size(), 12u);
    EXPECT_EQ(three[0].el, 0.5);
    EXPECT_EQ(three[4].el, 0.0);
    EXPECT_EQ(three[8].el, -0.5);
    EXPECT_EQ(AmbiSpeakerLayout::cube(0.3, 0.2), AmbiSpeakerLayout::stackedRings(4, 2, 0.3, 0.2));
    EXPECT_EQ(AmbiSpeakerLayout::hexagon(0.0)[2].az, 2.0943951023931953);
    EXPECT_EQ(AmbiSpeakerLayout::doubleOctagon(0.1, 0.0).size(), 16u);
    // Six speakers fill the upper ring, so index 6 is the first of the lower one and has the
    // negated elevation.
    EXPECT_EQ(AmbiSpeakerLayout::doubleHexagon(0.1, 0.0)[6].el, -0.1);
}

TEST(AmbiAFormat, ConversionsInvertEachOther) {
    // Four random channels, through A to B and back, and through B to A and back.
    auto channel = [](uint32_t seed) { return sequence(uniformNoise(509, -1.0, 1.0, seed)); };
    // The encoder serves only as a source of four differing channels: the first sequence is its
    // input, the next two drive azimuth and elevation.
    auto fourChannels = [&](uint32_t seed) {
        return make<AmbiEncoder1>(channel(seed), channel(seed + 1), channel(seed + 2), 1.0, 0.0);
    };
    GeneratorHarness harness;
    auto source = fourChannels(40);
    // The twin has the same seeds but its own sequences. Rendering the source itself for
    // comparison would move it on, and the round trip would then start from later samples.
    auto twin = fourChannels(40);
    const Channels original = harness.render(twin, {300});
    for (const auto& roundTrip :
         {std::shared_ptr<GeneratorBase>(make<AmbiBToA>(make<AmbiAToB>(source, 1.0, 0.0), 1.0, 0.0))}) {
        const Channels back = harness.render(roundTrip, {300});
        for (size_t k = 0; k < 4; ++k)
            for (size_t i = 0; i < 300; ++i)
                ASSERT_NEAR(back[k][i], original[k][i], 1e-15);
    }
    auto source2 = fourChannels(50);
    auto twin2 = fourChannels(50);
    const Channels original2 = harness.render(twin2, {300});
    const Channels back2 = harness.render(make<AmbiAToB>(make<AmbiBToA>(source2, 1.0, 0.0), 1.0, 0.0), {300});
    for (size_t k = 0; k < 4; ++k)
        for (size_t i = 0; i < 300; ++i)
            ASSERT_NEAR(back2[k][i], original2[k][i], 1e-15);
}

TEST(AmbiAFormat, WorkedCapsules) {
    const auto aToB = [](std::vector<double> capsules) {
        return frameOf(make<AmbiAToB>(make<ConstantChannels>(std::move(capsules)), 1.0, 0.0));
    };
    // One capsule alone reaches all four outputs with 0.5. Four equal capsules add up to 2 in the
    // first output and cancel in the other three.
    EXPECT_TRUE(sameSamples(aToB({1, 0, 0, 0}), {0.5, 0.5, 0.5, 0.5}));
    EXPECT_TRUE(sameSamples(aToB({1, 1, 1, 1}), {2, 0, 0, 0}));
    const auto bToA = [](std::vector<double> bformat) {
        return frameOf(make<AmbiBToA>(make<ConstantChannels>(std::move(bformat)), 1.0, 0.0));
    };
    EXPECT_TRUE(sameSamples(bToA({1, 0, 0, 0}), {0.5, 0.5, 0.5, 0.5}));
    // The second channel counts positively for the first two capsules and negatively for the last
    // two, which together with the case above fixes the signs of the conversion.
    EXPECT_TRUE(sameSamples(bToA({0, 1, 0, 0}), {0.5, 0.5, -0.5, -0.5}));
    // A block of another shape at run time is silence, without the multiply-add.
    auto shrinking = make<ConstantChannels>(std::vector<double>{1, 2, 3, 4});
    // The added 9.0 would appear in every sample if the multiply-add were still applied to the
    // mismatched block.
    auto converter = make<AmbiAToB>(shrinking, 1.0, 9.0);
    GeneratorHarness harness;
    harness.pull(converter, 16);
    // Changed only after construction and one good block, so the check made when the converter was
    // built cannot catch it; the width has to be looked at again in each block.
    shrinking->deliverChannels = 3;
    for (const auto& channel : harness.pull(converter, 16))
        for (double value : channel)
            ASSERT_EQ(value, 0.0);

    EXPECT_EQ(ambiAFormatCapsule(0), AmbiAFormatCapsule::leftFrontUp);
    EXPECT_EQ(ambiAFormatCapsule(3), AmbiAFormatCapsule::rightBackUp);
    EXPECT_FALSE(ambiAFormatCapsule(4).has_value());
    EXPECT_FALSE(ambiAFormatCapsule(-1).has_value());
}

TEST(AmbisonicUHJ, AYOnlyInputGivesOppositeChannels) {
    // W and X are 0 and only Y should count. The 0.3 on the fourth channel must leave no trace in
    // the stereo output.
    auto onlyY = make<AmbiEncoderUHJ>(make<ConstantChannels>(std::vector<double>{0, 0, 0.8, 0.3}), 1.0, 0.0);
    GeneratorHarness harness;
    const Channels out = harness.render(onlyY, {1, 63, 64, 65, 511, 512});
    // The reference passes the same 0.8 through a separate Hilbert pair with the same segments, so
    // both filters have the same state at every frame.
    auto reference = make<Hilbert::Audio>(make<ConstantChannels>(std::vector<double>{0.8}), 1.0, 0.0);
    const Channels pair = harness.render(reference, {1, 63, 64, 65, 511, 512});
    for (size_t i = 0; i < out[0].size(); ++i) {
        ASSERT_EQ(out[0][i], -out[1][i]) << i;
        // 0.3275 is half of 0.655, the weight of Y, and appears with opposite signs on the left
        // and the right.
        ASSERT_NEAR(out[0][i], 0.3275 * pair[0][i], 1e-15) << i;
    }
}

TEST(AmbisonicUHJ, AConstantFieldSettlesToTheStaticGains) {
    const double w = 0.4, x = -0.3, y = 0.2;
    auto encoder = make<AmbiEncoderUHJ>(make<ConstantChannels>(std::vector<double>{w, x, y, 0.9}), 1.0, 0.0);
    GeneratorHarness harness;
    // 40 blocks of 512, or 20480 frames, give the filters time to settle; only the last frame is
    // compared.
    const Channels out = harness.render(encoder, std::vector<int64_t>(40, 512));
    // With these inputs the left side is 0.5 · (0.23908 - 0.20865 + 0.131) = 0.080715 and the
    // right side 0.239485. The fourth channel, 0.9, appears in neither.
    const double left = 0.5 * (0.5977 * w + 0.6955 * x + 0.655 * y);
    const double right = 0.5 * (1.2817 * w - 0.3243 * x - 0.655 * y);
    EXPECT_NEAR(out[0].back(), left, 1e-6);
    EXPECT_NEAR(out[1].back(), right, 1e-6);
}

TEST(AmbisonicUHJ, DecoderOfAnEqualPairAndItsSilentZ) {
    auto pairSource = [] {
        const auto signal = uniformNoise(401, -1.0, 1.0, 61);
        // Each call returns a source with its own position, starting at the first of the 401
        // values, in step with the reference built from the same seed.
        return make<ConstantChannelsFromSequence>(signal);
    };
    auto decoder = make<AmbiDecoderUHJ>(pairSource(), 1.0, 0.0);
    auto reference = make<Hilbert::Audio>(sequence(uniformNoise(401, -1.0, 1.0, 61)), 1.0, 0.0);
    GeneratorHarness harness;
    // 519 frames run past the 401 values, so the comparison includes the point where the sequence
    // starts over in both sources.
    const Channels out = harness.render(decoder, {100, 412, 7});
    const Channels pair = harness.render(reference, {100, 412, 7});
    for (size_t i = 0; i < out[0].size(); ++i) {
        // With left and right equal their difference vanishes and only the sum is left. The first
        // two outputs follow the first output of the Hilbert pair and the third follows its second
        // output, so swapping the two would fail here.
        ASSERT_NEAR(out[0][i], 0.982 * pair[0][i], 1e-15) << i;
        ASSERT_NEAR(out[1][i], 0.419 * pair[0][i], 1e-15) << i;
        ASSERT_NEAR(out[2][i], 0.385 * pair[1][i], 1e-15) << i;
        ASSERT_EQ(out[3][i], 0.0);
    }
}

TEST(AmbisonicUHJ, RefusesSourcesOfTheWrongWidth) {
    // The encoder needs four channels and gets two; the decoder below needs two and gets four.
    EXPECT_THROW(make<AmbiEncoderUHJ>(make<ConstantChannels>(std::vector<double>{1, 2}), 1.0, 0.0),
                 SpatialError);
    EXPECT_THROW(make<AmbiDecoderUHJ>(make<AmbiEncoder1>(1.0, 0.0, 0.0, 1.0, 0.0), 1.0, 0.0), SpatialError);
}
