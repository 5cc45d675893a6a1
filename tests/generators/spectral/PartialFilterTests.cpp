// The noise and partial filters: warm-up, a steady bin against an erratic one in both modes, the
// two-frame mean, and complementary removal.

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/spectral/PartialFilters.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"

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

// Feeds hop after hop of synthetic frames to a noise filter and a partial filter and checks which
// bins each one silences. A bin's phase advance from one hop to the next decides its fate, so
// frames must arrive in order and each filter instance carries its own history. hopFrame supplies
// steady bins next to one erratic bin; the two-frame test writes its own phases to place the
// deviation just beside the threshold.
constexpr int64_t n = 16;
constexpr int64_t hop = 4;
// Phase that bin 1 gains per hop: 2π·4/16 = π/2, and k times that for bin k.
const double w = 2 * M_PI * hop / n;
// Indexed by hop number, so hopFrame can take h from 0 to 8; a longer run needs more entries.
const std::vector<double> erratic = {0.3, -2.1, 1.7, -0.4, 2.9, -1.3, 0.8, -2.8, 1.1};

/// Hop h of a signal whose bins are steady sinusoids (each phase advancing by k·w + 0.3, clear of the
/// wrap at ±π) except bin 5, which jumps erratically; every magnitude 1.
void hopFrame(SpectralBuffer& frame, int h) {
    fillFrame(
        frame, [](int64_t) { return 1.0; },
        [h](int64_t k) {
            if (k == 5) return erratic[static_cast<size_t>(h)];
            // Wraps into ±π. Bin 2 at hop 1 has π + 0.3 = 3.44, which becomes -2.84.
            return std::remainder((w * double(k) + 0.3) * h, 2 * M_PI);
        });
}

} // namespace

TEST(PartialFilters, SteadyBinsAreNoiseFilteredAndErraticOnesPartialFiltered) {
    for (const ClassifierMode mode : {ClassifierMode::frequency, ClassifierMode::phase}) {
        GeneratorHarness harness;
        // Each mode measures deviation on its own scale, so each needs its own threshold between
        // the steady bins, which deviate by rounding alone, and bin 5.
        const double threshold = mode == ClassifierMode::frequency ? 5.0 : 0.05;
        SpectralNoiseFilter noise(n, 3, mode, hop, 1600.0, threshold);
        SpectralPartialFilter partial(n, 3, mode, hop, 1600.0, threshold);
        for (int h = 1; h <= 8; ++h) {
            // Each filter gets its own copy, since removal zeroes magnitudes in place.
            SpectralBuffer a(n), b(n);
            hopFrame(a, h);
            hopFrame(b, h);
            noise.process(a, harness.engine());
            partial.process(b, harness.engine());
            // Three phase advances take four hops to collect, so a history of 3 first judges at
            // hop 4.
            if (h <= 3) {
                EXPECT_EQ(a.magnitudeBin(2), 1.0f) << "warm-up passes";
                EXPECT_EQ(b.magnitudeBin(5), 1.0f);
                continue;
            }
            EXPECT_EQ(a.magnitudeBin(2), 0.0f) << "hop " << h;
            EXPECT_EQ(b.magnitudeBin(2), 1.0f) << "hop " << h;
            EXPECT_EQ(a.magnitudeBin(5), 1.0f) << "hop " << h;
            EXPECT_EQ(b.magnitudeBin(5), 0.0f) << "hop " << h;
            for (int64_t k = 1; k < n / 2; ++k) {
                // Comparing the two zero tests for inequality demands that exactly one filter
                // removed the bin.
                EXPECT_NE(a.magnitudeBin(k) == 0.0f, b.magnitudeBin(k) == 0.0f)
                    << "complementary at bin " << k;
                EXPECT_EQ(a.phaseBin(k), b.phaseBin(k));
            }
        }
    }
}

TEST(PartialFilters, TwoFramesDeviateByHalfTheirDifference) {
    GeneratorHarness harness;
    // Phase mode, history of 2: bin 1 advances by 0.2 then by 0.6: dev = 0.2 at the third hop.
    const std::vector<double> phases = {0.0, 0.2, 0.8};
    // Advances of 0.2 and 0.6 have mean 0.4 and each lies 0.2 from it. Below 0.21 the bin counts
    // as steady and the noise filter removes it; above 0.19 it stays.
    for (const auto& [threshold, kept] : std::vector<std::pair<double, bool>>{{0.21, false}, {0.19, true}}) {
        // A new filter for each threshold starts with an empty history.
        SpectralNoiseFilter filter(n, 2, ClassifierMode::phase, hop, 1600.0, threshold);
        SpectralBuffer frame(n);
        for (size_t h = 0; h < phases.size(); ++h) {
            fillFrame(
                frame, [](int64_t) { return 1.0; }, [&](int64_t) { return phases[h]; });
            filter.process(frame, harness.engine());
        }
        EXPECT_EQ(frame.magnitudeBin(1) != 0.0f, kept) << threshold;
    }
}

TEST(PartialFilters, ANaNThresholdRemovesNothingAndConstructionRefusesSizes) {
    GeneratorHarness harness;
    SpectralPartialFilter filter(n, 2, ClassifierMode::phase, hop, 1600.0, std::nan(""));
    SpectralBuffer frame(n);
    for (int h = 1; h <= 4; ++h) {
        hopFrame(frame, h);
        filter.process(frame, harness.engine());
    }
    // Bin 5 is the erratic one that a partial filter with a finite threshold removes, so its
    // survival shows the effect of NaN.
    EXPECT_EQ(frame.magnitudeBin(5), 1.0f);
    // A history of 1 and a hop as long as the frame are refused, as are size 12 and a rate of 0.
    EXPECT_THROW(SpectralNoiseFilter(n, 1, ClassifierMode::phase, hop, 1600.0, 1), SpectralError);
    EXPECT_THROW(SpectralNoiseFilter(n, 2, ClassifierMode::phase, n, 1600.0, 1), SpectralError);
    EXPECT_THROW(SpectralPartialFilter(12, 2, ClassifierMode::phase, 4, 1600.0, 1), SpectralError);
    EXPECT_THROW(SpectralPartialFilter(n, 2, ClassifierMode::phase, 4, 0.0, 1), SpectralError);
}
