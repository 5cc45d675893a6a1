// FormantGrain: the shape of one grain (sin² attack, exponential decay) against its formula, the glottal
// schedule and its bounds, octaviation, stealing the oldest grain from a full pool, unusable values, and the
// audio thread's allocations.

#include "QuenmoorSynth/generators/granular/FormantGrain.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "GranularTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorGranularTest;
using QuenmoorTest::GeneratorHarness;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::shared_ptr<FormantGrain::Audio> formant(double glottal, double formantFreq, double bandwidth,
                                             double octaviation = 0.0, double amp = 1.0) {
    return make<FormantGrain::Audio>(glottal, formantFreq, bandwidth, octaviation, amp, 1.0, 0.0);
}

std::vector<double> render(const std::shared_ptr<FormantGrain::Audio>& generator, int64_t n) {
    return GeneratorHarness().renderChannel(generator, blocksOf(n));
}

} // namespace

// Glottal 100 Hz, formant 1000 Hz, bandwidth 100 Hz at 48 kHz: a period of 480 samples, a rise of 24
// samples, a decay of exp(−π/480) per sample; the first grain alone sounds for the first period.
TEST(FormantGrain, OneGrainRisesThenDecays) {
    const auto generator = formant(100.0, 1000.0, 100.0, 0.0, 0.5);
    const auto out = GeneratorHarness().renderChannel(generator, {1, 7, 63, 64, 65, 511, 512});
    const double decay = std::exp(-M_PI / 480.0);
    EXPECT_NEAR(decay, 0.99348, 1e-5);
    // The rise lasts until its phase, advanced by π f / sr every sample, reaches π/2: 24 increments in exact
    // arithmetic, one more when their rounded sum falls just short.
    size_t riseSamples = 0;
    for (double phase = 0.0; phase < M_PI / 2.0; phase += M_PI * 1000.0 / 48000.0)
        ++riseSamples;
    EXPECT_TRUE(riseSamples == 24 || riseSamples == 25) << riseSamples;
    for (size_t i = 0; i < 480; ++i) {
        const double t = static_cast<double>(i);
        const double sine = std::sin(2.0 * M_PI * 1000.0 * t / 48000.0);
        const double rise = std::sin(M_PI * 1000.0 * t / 48000.0);
        const double envelope =
            i < riseSamples ? rise * rise : std::pow(decay, t - static_cast<double>(riseSamples));
        ASSERT_NEAR(out[i], 0.5 * sine * envelope, 1e-9) << i;
    }
    // Each grain lasts about 24 + 1407 samples: three overlap right after a pulse.
    GeneratorHarness harness;
    const auto steady = formant(100.0, 1000.0, 100.0);
    harness.render(steady, blocksOf(47521)); // up to the 100th pulse, at sample 47520
    EXPECT_EQ(steady->_pool._activeCount, 3);
    EXPECT_EQ(steady->_glottalCount, 100u);
}

// Octaviation rounds half away from zero: 0.4 (and NaN) leave every pulse positive; 0.5 inverts every
// other pulse, the first positive.
TEST(FormantGrain, OctaviationInvertsAlternatePulses) {
    // Short grains (bandwidth 10 kHz) that end well within a period of 480 samples.
    const auto plain = render(formant(100.0, 1000.0, 10000.0, 0.0), 2048);
    EXPECT_EQ(render(formant(100.0, 1000.0, 10000.0, 0.4), 2048), plain);
    EXPECT_EQ(render(formant(100.0, 1000.0, 10000.0, notANumber), 2048), plain);
    EXPECT_EQ(render(formant(100.0, 1000.0, 10000.0, -3.0), 2048), plain);
    const auto alternating = render(formant(100.0, 1000.0, 10000.0, 0.5), 2048);
    double peak = 0.0;
    for (size_t i = 0; i < 2048; ++i) {
        const bool odd = (i / 480) % 2 == 1;
        ASSERT_EQ(alternating[i], odd ? -plain[i] : plain[i]) << i;
        peak = std::max(peak, std::abs(plain[i]));
    }
    EXPECT_GT(peak, 0.5);
}

// The glottal frequency is held to [0.1 Hz, the sample rate]: at or below 0.1 Hz (and NaN) one pulse per
// 10 s, above the sample rate one pulse per sample.
TEST(FormantGrain, GlottalFrequencyBounds) {
    for (const double glottal : {0.0, -5.0, 0.1, notANumber}) {
        GeneratorHarness harness;
        const auto generator = formant(glottal, 1000.0, 100.0);
        harness.render(generator, blocksOf(48000 * 9));
        EXPECT_EQ(generator->_glottalCount, 1u) << glottal;
        harness.render(generator, blocksOf(48000 + 512));
        EXPECT_EQ(generator->_glottalCount, 2u) << glottal;
    }
    for (const double glottal : {48000.0, 1e9, inf}) {
        GeneratorHarness harness;
        const auto generator = formant(glottal, 1000.0, 100.0);
        harness.render(generator, {10});
        EXPECT_EQ(generator->_glottalCount, 10u) << glottal;
    }
}

// A pulse that finds all 64 records sounding restarts the oldest grain in place at once.
TEST(FormantGrain, AFullPoolGivesItsOldestGrainToTheNewPulse) {
    GeneratorHarness harness;
    const auto generator = formant(48000.0, 1.0, 1.0); // a pulse every sample, grains of many seconds
    harness.render(generator, {64});
    EXPECT_EQ(generator->_pool._activeCount, 64);
    const size_t firstSlot = static_cast<size_t>(generator->_pool._activeIndices[0]);
    EXPECT_EQ(generator->_pool._grains[firstSlot].spawnTick, 1u);
    harness.render(generator, {1});
    EXPECT_EQ(generator->_pool._grains[firstSlot].spawnTick, 65u);
    EXPECT_EQ(generator->_pool._grains[firstSlot].windowPhase,
              M_PI * 1.0 / 48000.0); // restarted, one sample in
    harness.render(generator, {35});
    uint64_t oldest = UINT64_MAX, newest = 0;
    for (const auto& grain : generator->_pool._grains) {
        ASSERT_TRUE(grain.isActive);
        oldest = std::min(oldest, grain.spawnTick);
        newest = std::max(newest, grain.spawnTick);
    }
    EXPECT_EQ(oldest, 37u);
    EXPECT_EQ(newest, 100u);
    EXPECT_EQ(generator->_glottalCount, 100u);
}

// A negative formant frequency rings as its magnitude, and a NaN one or one below 1 Hz (0 included) starts
// no grain (silence): all once counted as 1 Hz, a sub-audio swell peaking at 7.96 where the default peaks at
// 0.41. A NaN bandwidth
// counts as 1 Hz; an infinite formant frequency (either sign) gives no sine increment (silence) and an
// infinite bandwidth ends each grain at once, never leaving NaN behind.
TEST(FormantGrain, UnusableValues) {
    EXPECT_EQ(render(formant(100.0, -1000.0, 100.0), 4096), render(formant(100.0, 1000.0, 100.0), 4096));
    for (const double silent : {notANumber, inf, -inf, 0.0, 0.5, -0.5, 0.999})
        for (double value : render(formant(100.0, silent, 100.0), 4096))
            ASSERT_EQ(value, 0.0) << silent;
    EXPECT_EQ(render(formant(100.0, 1000.0, notANumber), 4096), render(formant(100.0, 1000.0, 1.0), 4096));
    GeneratorHarness harness;
    const auto abrupt = formant(100.0, 1000.0, inf);
    for (double value : harness.renderChannel(abrupt, blocksOf(4096)))
        ASSERT_TRUE(std::isfinite(value));
    EXPECT_EQ(abrupt->_pool._activeCount, 0); // each grain ends one sample after its rise
}

TEST(FormantGrain, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<FormantGrain::Audio>(sequence({100.0, 5000.0}), sequence({700.0, 1200.0}), 80.0, 1.0, 0.5, 1.0,
                                  0.0),
        make<FormantGrain::Audio>(48000.0, 300.0, 1.0, 0.0, sequence({0.5, -0.5}), sequence({0.5}), 0.1),
    };
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
