// The look-ahead limiter and the normalizer: the delay and its length, the ceiling on a square wave and on
// loud noise (sox reads the peaks back), the release, the normalizer's settling, its subnormal window peaks,
// the window-maximum deque against a brute-force maximum, and what construction refuses.

#include "QuenmoorSynth/generators/dynamics/DynamicsErrors.hpp"
#include "QuenmoorSynth/generators/dynamics/LookAheadLimiter.hpp"

#include "tests/generators/reverbs/DynamicsReverbTestSupport.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorDynamicsTest;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

std::vector<double> square(size_t count, size_t halfPeriod) {
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i)
        values[i] = (i / halfPeriod) % 2 == 0 ? 1.0 : -1.0;
    return values;
}

} // namespace

TEST(LookAheadLimiter, DelaysByTheLookAheadFrames) {
    struct Case {
        double sampleRate;
        int64_t frames;
    };
    for (const Case& c : std::vector<Case>{{48000.0, 240}, {44100.0, 220}}) {
        const auto limiter = make<LookAheadLimiter>(sequence(impulse(1)), 2.0, 0.005, 0.05, c.sampleRate);
        EXPECT_EQ(limiter->_lookAheadSamples, c.frames);
        EXPECT_EQ(limiter->_window.ringSize(), c.frames + 513);
        EXPECT_EQ(limiter->_window.dequeCapacity(), c.frames + 2);
        const auto out = renderSamples(limiter, 1024, 300);
        for (int64_t i = 0; i < 1024; ++i)
            ASSERT_EQ(out[static_cast<size_t>(i)], i == c.frames ? 1.0 : 0.0)
                << c.sampleRate << " frame " << i;
    }
}

// A full-scale square through ceiling 0.5 comes out, after L silent frames, at exactly ±0.5.
TEST(LookAheadLimiter, SquareWaveMeetsTheCeilingExactly) {
    const auto limiter = make<LookAheadLimiter>(looping(square(200, 50)), 0.5, 0.005, 0.05, 48000.0);
    const auto out = renderSamples(limiter, 48000);
    for (size_t i = 0; i < 240; ++i)
        ASSERT_EQ(out[i], 0.0) << i;
    for (size_t i = 240; i < out.size(); ++i)
        ASSERT_EQ(std::abs(out[i]), 0.5) << i;

    QuenmoorTest::TemporaryFolder folder;
    const std::string path = (folder / "limited.wav").string();
    writeWav(out, 48000.0, path);
    EXPECT_EQ(soxStat({path}, "Max level"), 0.5);
    EXPECT_EQ(soxStat({path}, "Min level"), -0.5);
}

// Noise 12 dB over the ceiling never passes it, whatever the release; a ceiling above every sample passes the
// input delayed by L frames at unity gain.
TEST(LookAheadLimiter, OutputNeverExceedsTheCeiling) {
    const auto noise = whiteNoise(20000, 2.0);
    for (const double release : {0.0, 0.001, 0.05, 1.0}) {
        const auto limiter = make<LookAheadLimiter>(sequence(noise), 0.5, 0.002, release, 48000.0);
        for (double value : renderSamples(limiter, 20000, 300))
            ASSERT_LE(std::abs(value), 0.5) << release;
    }
    const auto transparent = make<LookAheadLimiter>(sequence(noise), 2.5, 0.001, 0.05, 48000.0);
    const auto out = renderSamples(transparent, 20000);
    for (size_t i = 48; i < out.size(); ++i)
        ASSERT_EQ(out[i], noise[i - 48]) << i;
    for (const double ceiling : {0.0, -1.0, notANumber}) {
        const auto silent = make<LookAheadLimiter>(sequence(noise), ceiling, 0.001, 0.05, 48000.0);
        for (double value : renderSamples(silent, 2048))
            ASSERT_EQ(value, 0.0) << ceiling;
    }
}

// The ceiling holds in the output's own precision: x·(ceiling/|x|) rounds one unit in the last place above
// ceilings such as 0.1, 0.3 and 1/3 for some x, with and without look-ahead; the loudest samples reach the
// ceiling.
TEST(LookAheadLimiter, RoundingNeverPassesTheCeiling) {
    const auto noise = whiteNoise(20000, 4.0, 11);
    for (const double ceiling : {0.1, 0.3, 1.0 / 3.0, 0.7})
        for (const double lookAhead : {0.0, 0.002})
            for (const double release : {0.0, 0.05}) {
                const auto limiter =
                    make<LookAheadLimiter>(sequence(noise), ceiling, lookAhead, release, 48000.0);
                const auto out = renderSamples(limiter, 20000, 300);
                double loudest = 0.0;
                for (double value : out) {
                    ASSERT_LE(std::abs(value), ceiling) << ceiling << " " << lookAhead << " " << release;
                    loudest = std::max(loudest, std::abs(value));
                }
                EXPECT_DOUBLE_EQ(loudest, ceiling) << ceiling << " " << lookAhead << " " << release;
            }
}

// A sample that is infinite (or not a number) is its own window's peak, so its gain is 0: it once came out as
// inf · 0 = NaN. Its frame comes out silent, with and without look-ahead, and the samples around it keep to
// the ceiling; the window passes and the gain recovers.
TEST(LookAheadLimiter, InfiniteAndNaNSamplesComeOutSilent) {
    for (const double bad : {inf, -inf, notANumber})
        for (const double lookAhead : {0.0, 0.001}) {
            std::vector<double> in(2000, 0.3);
            in[700] = bad;
            const auto limiter = make<LookAheadLimiter>(sequence(in), 0.5, lookAhead, 0.001, 48000.0);
            const auto out = renderSamples(limiter, 2000, 300);
            const size_t delay = lookAhead > 0.0 ? 48 : 0;
            for (size_t i = 0; i < out.size(); ++i) {
                ASSERT_TRUE(std::isfinite(out[i])) << bad << " " << lookAhead << " frame " << i;
                ASSERT_LE(std::abs(out[i]), 0.5) << bad << " " << lookAhead << " frame " << i;
            }
            EXPECT_EQ(out[700 + delay], 0.0) << bad << " " << lookAhead;
            EXPECT_NEAR(out[1999], 0.3, 1e-9) << bad << " " << lookAhead;
        }
}

// Release 0: the gain is back at 1 in the first frame whose window peak is at or below the ceiling. With L =
// 0 each frame is scaled to at most the ceiling, no delay.
TEST(LookAheadLimiter, ReleaseZeroAndNoLookAhead) {
    std::vector<double> burst = {0.2, 0.2, 2.0, 0.2, 0.2, 0.2, 0.2};
    const auto limiter = make<LookAheadLimiter>(sequence(burst), 1.0, 2.0 / 1024.0, 0.0, 1024.0);
    const auto out = renderSamples(limiter, 10);
    const std::vector<double> expected = {0.0, 0.0, 0.1, 0.1, 1.0, 0.2, 0.2, 0.2, 0.2, 0.0};
    EXPECT_EQ(out, expected);
    const auto instant =
        make<LookAheadLimiter>(sequence({0.2, -3.0, 0.7, notANumber}), 0.5, 0.0, 0.0, 48000.0);
    const auto now = renderSamples(instant, 4);
    EXPECT_EQ(now[0], 0.2);
    EXPECT_DOUBLE_EQ(now[1], -0.5);
    EXPECT_DOUBLE_EQ(now[2], 0.5);
}

// The window peak the deque gives is the largest |x| over the last L + 1 frames, checked against a
// brute-force maximum on noise with ties and plateaus (release 0 exposes the target of every frame).
TEST(LookAheadLimiter, WindowPeakIsTheMaximumOfTheWindow) {
    std::vector<double> values = whiteNoise(5000, 1.0, 7);
    for (double& v : values)
        v = std::round(v * 8.0) / 8.0; // many ties
    const int64_t L = 37;
    const auto limiter =
        make<LookAheadLimiter>(sequence(values), 1e-3, static_cast<double>(L) / 1024.0, 0.0, 1024.0);
    const auto out = renderSamples(limiter, 5000, 300);
    for (int64_t n = L; n < 5000; ++n) {
        double peak = 0.0;
        for (int64_t k = n - L; k <= n; ++k)
            peak = std::max(peak, std::abs(values[static_cast<size_t>(k)]));
        const double delayed = values[static_cast<size_t>(n - L)];
        const double expected = peak > 1e-3 ? delayed * (1e-3 / peak) : delayed;
        ASSERT_DOUBLE_EQ(out[static_cast<size_t>(n)], expected) << n;
    }
    EXPECT_LE(limiter->_window.dequeCount(), L + 2);
}

// A steady peak of 0.25 with level 1 rises from gain 1 towards 4 with the time constant dur; a louder peak
// lowers the gain at once, before it reaches the output.
TEST(Normalizer, SettlesOnTheLevelAndAttacksAtOnce) {
    const double dur = 0.001; // 48 frames
    const auto normalizer = make<Normalizer>(looping({0.25, -0.25}), 1.0, dur, 48000.0);
    EXPECT_EQ(normalizer->_delaySamples, 48);
    const auto out = renderSamples(normalizer, 4800);
    const double rc = std::exp(-1.0 / 48.0);
    double g = 1.0;
    for (size_t n = 0; n < 4800; ++n) {
        g = rc * g + (1.0 - rc) * 4.0;
        if (n >= 48) {
            ASSERT_NEAR(std::abs(out[n]), 0.25 * g, 1e-12) << n;
        }
    }
    EXPECT_NEAR(std::abs(out.back()), 1.0, 1e-9);

    std::vector<double> jump(200, 0.25);
    jump[150] = 2.0;
    const auto attack = make<Normalizer>(sequence(jump), 1.0, dur, 48000.0);
    const auto tamed = renderSamples(attack, 400);
    EXPECT_DOUBLE_EQ(tamed[150 + 48], 1.0);
    for (double value : tamed)
        ASSERT_LE(std::abs(value), 1.0 + 1e-12);
}

// dur 0: no delay, every non-zero frame at exactly ±level, zeros stay zeros.
TEST(Normalizer, ZeroWindowGivesTheLevelOnEveryFrame) {
    const auto normalizer = make<Normalizer>(sequence({0.3, -0.01, 0.0, 5.0}), 0.5, 0.0, 48000.0);
    const auto out = renderSamples(normalizer, 4);
    EXPECT_EQ(out, (std::vector<double>{0.5, -0.5, 0.0, 0.5}));
}

// A window peak below the flush threshold (a subnormal, possible where denormals are not flushed) is silence:
// the gain holds instead of becoming infinite, and the zeros after it stay zeros rather than NaN.
TEST(Normalizer, SubnormalPeaksHoldTheGain) {
    const double tiny = 4.9406564584124654e-324;
    for (const double dur : {0.0, 0.001}) {
        const auto normalizer =
            make<Normalizer>(sequence({1e-310, tiny, 0.0, 0.0, 1e-31, 0.0}), 1.0, dur, 48000.0);
        for (double value : renderSamples(normalizer, 1024))
            ASSERT_TRUE(std::isfinite(value)) << dur;
        EXPECT_EQ(normalizer->_gain, 1.0) << dur;
    }
}

// As the limiter's: an infinite or NaN sample gets a gain of 0 and comes out silent instead of NaN, and the
// level returns once its window has passed.
TEST(Normalizer, InfiniteAndNaNSamplesComeOutSilent) {
    for (const double bad : {inf, -inf, notANumber})
        for (const double dur : {0.0, 0.001}) {
            std::vector<double> in(4000, 0.25);
            in[700] = bad;
            const auto out = renderSamples(make<Normalizer>(sequence(in), 1.0, dur, 48000.0), 4000, 300);
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_TRUE(std::isfinite(out[i])) << bad << " " << dur << " frame " << i;
            EXPECT_EQ(out[700 + (dur > 0.0 ? 48 : 0)], 0.0) << bad << " " << dur;
            EXPECT_NEAR(out[3999], 1.0, 1e-6) << bad << " " << dur;
        }
}

// A level of +inf put out inf after the delay (every gain level / peak infinite). A level given as a number
// that is not finite is refused by name; one from a generator that stops being finite counts as 0, as a NaN
// or negative one does, so the output stays finite and the level returns with the generator.
TEST(Normalizer, LevelsThatAreNotFiniteAreRefusedOrSilent) {
    for (const double bad : {inf, -inf, notANumber}) {
        try {
            make<Normalizer>(0.0, bad, 0.01, 48000.0);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const DynamicsError& error) {
            EXPECT_EQ(error.kind(), DynamicsError::Kind::parameter) << bad;
            EXPECT_NE(std::string(error.what()).find("level that is finite"), std::string::npos)
                << error.what();
        }
        std::vector<double> level(512 * 16, 0.5);
        std::fill(level.begin() + 512 * 2, level.begin() + 512 * 4, bad);
        for (const double dur : {0.0, 0.01}) {
            const auto out = renderSamples(
                make<Normalizer>(looping({0.25, -0.25}), sequence(level), dur, 48000.0), 512 * 16);
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_TRUE(std::isfinite(out[i])) << bad << " " << dur << " frame " << i;
            EXPECT_NEAR(std::abs(out.back()), 0.5, 1e-4) << bad << " " << dur;
        }
    }
}

// A signal without channels: with a delay it reads as zeros (the gain holds); without one the gain drifts
// back towards 1.
TEST(Normalizer, SignalWithoutChannels) {
    const auto delayed = make<Normalizer>(withoutChannels(), 1.0, 0.001, 48000.0);
    delayed->_gain = 3.0;
    for (double value : renderSamples(delayed, 1024))
        ASSERT_EQ(value, 0.0);
    EXPECT_EQ(delayed->_gain, 3.0);
    const auto direct = make<Normalizer>(withoutChannels(), 1.0, 0.0, 48000.0);
    direct->_gain = 3.0;
    renderSamples(direct, 512);
    EXPECT_EQ(direct->_gain, 1.0);
}

// Look-ahead and window times come from user numbers: refused before the ring is allocated.
TEST(LookAheadLimiter, UnusableTimesAndRatesAreRefused) {
    struct Case {
        double seconds, sampleRate;
        DynamicsError::Kind kind;
    };
    const auto delay = DynamicsError::Kind::delayTime;
    const auto rate = DynamicsError::Kind::sampleRate;
    const std::vector<Case> cases = {
        {-0.001, 48000.0, delay}, {notANumber, 48000.0, delay}, {10.001, 48000.0, delay},
        {inf, 48000.0, delay},    {1e300, 48000.0, delay},      {0.005, 0.0, rate},
        {0.005, -48000.0, rate},  {0.005, 192001.0, rate},      {0.005, notANumber, rate}};
    for (const Case& c : cases) {
        try {
            make<LookAheadLimiter>(0.0, 1.0, c.seconds, 0.05, c.sampleRate);
            ADD_FAILURE() << "limiter took " << c.seconds << " s at " << c.sampleRate;
        } catch (const DynamicsError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.seconds << " " << c.sampleRate;
        }
        EXPECT_THROW(make<Normalizer>(0.0, 1.0, c.seconds, c.sampleRate), DynamicsError);
    }
    EXPECT_EQ(make<LookAheadLimiter>(0.0, 1.0, 10.0, 0.05, 192000.0)->_lookAheadSamples, 1'920'000);
    EXPECT_EQ(make<Normalizer>(0.0, 1.0, 0.0, 1.0)->_delaySamples, 0);
}
