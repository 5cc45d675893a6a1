// The coloured noises: their worked first values, the walk's bounds, the gray counter's flips, the pink
// sections' flush, the slopes numpy measures on rendered pink and brown noise, and no allocation on the
// audio thread.

#include "QuenmoorSynth/generators/noise/ColouredNoises.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

// Each call makes a new harness, while the state word, the walk and the counter live in the
// generator. A second render of the same generator therefore goes on where the first one stopped,
// and a test that wants the worked first values has to make a new generator.
std::vector<double> render(const ValidGeneratorInput& generator, const std::vector<int64_t>& segments) {
    GeneratorHarness harness;
    return harness.renderChannel(generator, segments);
}

// n must not exceed v.size(); the range is built without a check.
std::vector<double> prefix(const std::vector<double>& v, size_t n) {
    return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)};
}

} // namespace

TEST(ColouredNoise, WorkedFirstValuesBitForBit) {
    EXPECT_EQ(prefix(render(make<BrownNoise::Audio>(uint64_t{0}, 1.0, 0.0), {3}), 3),
              (std::vector<double>{0.01928710893168331, 0.02730948914910797, 0.027199922272814703}));
    EXPECT_EQ(render(make<BrownNoise::Audio>(uint64_t{1}, 1.0, 0.0), {2}),
              (std::vector<double>{0.051160958875680645, 0.05189935961731676}));
    // These are 2^21, 2^21 + 2^30 and 2^21 + 2^30 + 2^8, each divided by 2^31 - 1: one bit of the
    // counter flips per sample, here bit 21, then 30, then 8.
    EXPECT_EQ(render(make<GrayNoise::Audio>(uint64_t{0}, 1.0, 0.0), {3}),
              (std::vector<double>{0.0009765625004547474, 0.5009765627332854, 0.5009766819425749}));
    EXPECT_EQ(render(make<ClipNoise::Audio>(uint64_t{0}, 1.0, 0.0), {6}),
              (std::vector<double>{1, 1, -1, 1, 1, 1}));
    // Split in two segments so that the fourth value has to carry on from the state the first
    // segment left; a draw lost or repeated at the boundary would shift the rest.
    EXPECT_EQ(render(make<ClipNoise::Audio>(uint64_t{1}, 1.0, 0.0), {3, 5}),
              (std::vector<double>{1, 1, -1, 1, 1, 1, 1, -1}));
    EXPECT_EQ(render(make<PinkNoise::Audio>(uint64_t{0}, 1.0, 0.0), {3}),
              (std::vector<double>{-0.05040825295953544, -0.0522138734925731, -0.05554731113938066}));
}

// The four audio words differ in a single hex digit (A, D, C, B); two classes with the same
// constant would draw the same stream from equal seeds. Seed 0 must still give a non-zero word,
// since a xorshift state of zero stays at zero.
TEST(ColouredNoise, SeedConstantsGiveTheWorkedStartingStates) {
    EXPECT_EQ(make<BrownNoise::Audio>(uint64_t{0}, 1.0, 0.0)->rngState, 0x7FBDBEEA90A42F0BULL);
    EXPECT_EQ(make<BrownNoise::Control>(uint64_t{0}, 1.0, 0.0)->rngState, 0x6A190A5B81B5587CULL);
    EXPECT_EQ(make<PinkNoise::Audio>(uint64_t{0}, 1.0, 0.0)->rngState, 0x7FBDBEED90A42F0BULL);
    EXPECT_EQ(make<PinkNoise::Control>(uint64_t{0}, 1.0, 0.0)->rngState, 0x483B2879A3977A5EULL);
    EXPECT_EQ(make<GrayNoise::Audio>(uint64_t{0}, 1.0, 0.0)->rngState, 0x7FBDBEEC90A42F0BULL);
    EXPECT_EQ(make<GrayNoise::Control>(uint64_t{0}, 1.0, 0.0)->rngState, 0x1D6E7D2CF6C22F0BULL);
    EXPECT_EQ(make<ClipNoise::Audio>(uint64_t{0}, 1.0, 0.0)->rngState, 0x7FBDBEEB90A42F0BULL);
    EXPECT_EQ(make<ClipNoise::Control>(uint64_t{0}, 1.0, 0.0)->rngState, 0x0C7F6C3DE7D33E1AULL);
}

TEST(ColouredNoise, BrownControlRampsFromZeroToItsFirstTarget) {
    auto brown = make<BrownNoise::Control>(uint64_t{0}, 1.0, 0.0);
    GeneratorHarness harness;
    const auto block = harness.pull(brown, 64);
    // The ramp reaches its target on the last sample, not one after it: sample i holds target * (i
    // + 1) / 64, so sample 0 is already 1/64 of the way.
    EXPECT_EQ(block[0][63], 0.11617754811128805);
    EXPECT_EQ(block[0][0], 0.11617754811128805 / 64.0);
    // A count of 0 still moves the walk and the ramp.
    const double before = brown->prev;
    const SynthGraph graph = harness.beginSegment(1);
    brown->calculatedSamples(graph, 0);
    EXPECT_NE(brown->prev, before);
    EXPECT_EQ(brown->_rampTarget, brown->prev);
}

TEST(ColouredNoise, GrayCounterFlipsTheBitsTheStateNames) {
    auto gray = make<GrayNoise::Audio>(uint64_t{1}, 1.0, 0.0);
    GeneratorHarness harness;
    // Seed 1 names bits 5, 11 and 23 in its first three draws, giving 32, 2080 and 8390688. The
    // bits differ, so each flip shows as a sum; a bit named twice would be cleared again.
    const int32_t expected[] = {1 << 5, (1 << 5) + (1 << 11), (1 << 5) + (1 << 11) + (1 << 23)};
    for (int32_t counter : expected) {
        harness.pull(gray, 1);
        EXPECT_EQ(gray->counter, counter);
    }
    // A flip of bit 31 crosses from one sign to the other; the output never leaves [-1, 1].
    gray->counter = INT32_MIN;
    // Copied before the render, which advances the generator's own word. The copy is then stepped
    // once per sample to learn which bit that sample flipped.
    uint64_t state = gray->rngState;
    const auto samples = render(gray, {512, 512, 512, 512});
    int signFlips = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_TRUE(samples[i] >= -1.0 && samples[i] <= 1.0);
        const uint64_t k = xorshift64NextRaw(state) & 31;
        // The draw is taken for sample 0 too, or the copy would lag by one; only the comparison
        // needs an earlier sample. Bit 31 weighs 2^31 against a full scale of 2^31 - 1, so its
        // flip moves the output by almost exactly 1.
        if (k == 31 && i > 0) {
            EXPECT_NEAR(std::fabs(samples[i] - samples[i - 1]), 1.0, 1e-6);
            ++signFlips;
        }
    }
    // Keeps the loop from passing without a single flip of bit 31; about 2048 / 32 = 64 are to be
    // expected.
    EXPECT_GT(signFlips, 0);
}

TEST(ColouredNoise, BrownWalkSticksToItsBound) {
    auto brown = make<BrownNoise::Audio>(uint64_t{5}, 1.0, 0.0);
    brown->prev = 1.0;
    uint64_t state = brown->rngState;
    const auto samples = render(brown, {64});
    double prev = 1.0;
    for (double x : samples) {
        const double w = xorshift64Next(state);
        // At the bound an outward step is dropped, not reflected: from 1.0 a positive draw must
        // give exactly 1.0, where a mirrored step would land below it. The output can stand for
        // the walk because the scale is 1 and the offset 0.
        if (w >= 0.0 && prev == 1.0) {
            ASSERT_EQ(x, 1.0);
        }
        if (w < 0.0 && prev == 1.0) {
            ASSERT_LT(x, 1.0);
        }
        ASSERT_LE(std::fabs(x), 1.0);
        prev = x;
    }
}

TEST(ColouredNoise, PinkSectionsBelowTheFloorAreFlushedOncePerBlock) {
    auto pink = make<PinkNoise::Audio>(uint64_t{1}, 1.0, 0.0);
    // The values lie on both sides of the floor, which the expectations place between 5e-31 and
    // 2e-30, and b5 shows that negative sections are flushed too. Pulling 0 samples leaves the
    // filter unstepped, so b6 can be compared exactly.
    pink->b0 = 1e-31;
    pink->b5 = -5e-31;
    pink->b6 = 2e-30;
    GeneratorHarness harness;
    harness.pull(pink, 0);
    EXPECT_EQ(pink->b0, 0.0);
    EXPECT_EQ(pink->b5, 0.0);
    EXPECT_EQ(pink->b6, 2e-30);
}

TEST(ColouredNoise, PinkAndBrownFallTheirSlopesMeasuredByNumpy) {
    // 22 s at 48 kHz are 1,056,000 samples: 2062 blocks of 512 and a last one of 256.
    const int64_t n = 22 * 48000;
    std::vector<int64_t> segments(n / 512, 512);
    segments.push_back(n % 512);
    QuenmoorTest::TemporaryFolder folder;
    std::string script = "import numpy\nfrom scipy.signal import welch\n";
    for (const auto& [name, noise] : std::vector<std::pair<std::string, std::shared_ptr<GeneratorBase>>>{
             {"pink", make<PinkNoise::Audio>(uint64_t{21}, 1.0, 0.0)},
             {"brown", make<BrownNoise::Audio>(uint64_t{22}, 1.0, 0.0)}}) {
        const auto samples = render(noise, segments);
        const auto path = folder / (name + ".f64");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // Python opens it. The bytes are the host's own doubles, which '<f8' matches on a
        // little-endian machine.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(n * 8));
        // The least-squares slope of the level in dB against octaves from 100 Hz to 10 kHz.
        script += "x = numpy.fromfile('" + path.string() +
                  "', dtype='<f8')\n"
                  "f, p = welch(x, fs=48000, nperseg=65536)\n"
                  "m = (f >= 100) & (f <= 10000)\n"
                  "print('" +
                  name + "', -numpy.polyfit(numpy.log2(f[m]), 10 * numpy.log10(p[m]), 1)[0])\n";
    }
    const QuenmoorTest::ToolResult result = QuenmoorTest::runTool({"/usr/bin/python3", "-c", script});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::istringstream lines(result.output);
    std::string name;
    // NAN fails EXPECT_NEAR, so a noise whose line is missing from the output cannot pass.
    double pink = NAN, brown = NAN, slope = 0;
    while (lines >> name >> slope)
        (name == "pink" ? pink : brown) = slope;
    // Power falling as 1/f loses 10 * log10(2) = 3.01 dB per octave, and as 1/f^2 twice that, 6.02
    // dB. The script negates the fitted slope, so both are positive here.
    EXPECT_NEAR(pink, 3.0, 0.5) << result.output;
    EXPECT_NEAR(brown, 6.0, 0.7) << result.output;
}

TEST(ColouredNoise, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<BrownNoise::Audio>(uint64_t{1}, 1.0, 0.0), make<BrownNoise::Control>(uint64_t{1}, 2.0, 0.0),
        make<PinkNoise::Audio>(uint64_t{1}, 0.5, 0.1),  make<PinkNoise::Control>(uint64_t{1}, 1.0, 0.0),
        make<GrayNoise::Audio>(uint64_t{1}, 1.0, 0.0),  make<GrayNoise::Control>(uint64_t{1}, 1.0, 0.0),
        make<ClipNoise::Audio>(uint64_t{1}, 1.0, 0.0),  make<ClipNoise::Control>(uint64_t{1}, 1.0, 1.0),
    };
    // The generators and the segment list exist before the counted run starts, so building them
    // does not enter the counts.
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
