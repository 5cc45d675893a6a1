// Low-frequency noise: the construction draws and worked sequences at both rates, frequencies that are not
// positive, a jump of the frequency, frequencies too high to take period by period, and no allocation on
// the audio thread.

#include "QuenmoorSynth/generators/noise/LFNoises.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

// Checks stepped, straight-line and parabolic random generators against fixed numbers, then under
// frequencies that are hard to handle. Each generator gets an explicit seed, so its construction
// draws and later draws repeat from run to run, and a harness pulls it segment by segment. Audio
// variants are compared sample by sample; control variants by the value a block's ramp ends on,
// read from _rampTarget or from the block's last sample. Pulling advances a generator, so each
// expected sequence starts from a newly made one.
std::vector<double> render(const ValidGeneratorInput& generator, const std::vector<int64_t>& segments) {
    GeneratorHarness harness;
    return harness.renderChannel(generator, segments);
}

/// The targets of `n` control blocks of 64 samples.
template <class Generator>
std::vector<double> targets(double freq, int n) {
    auto noise = make<Generator>(freq, uint64_t{0}, 1.0, 0.0);
    GeneratorHarness harness;
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        // The samples are dropped because the ramp's end is read from the field, free of rounding
        // along the ramp. One pull must be one control block, or targets would be missed.
        harness.pull(noise, 64);
        out.push_back(noise->_rampTarget);
    }
    return out;
}

} // namespace

TEST(LFNoise, ConstructionDrawsFromTheSeededState) {
    EXPECT_EQ(make<LFStepNoise::Audio>(1.0, uint64_t{0}, 1.0, 0.0)->currentValue, 0.6981348141649864);
    EXPECT_EQ(make<LFLineNoise::Audio>(1.0, uint64_t{0}, 1.0, 0.0)->endValue, 0.6466679941458731);
    // Audio output starts at y1 and reaches y2 one period later; y0 only bends the path between
    // them.
    auto curve = make<LFCurveNoise::Audio>(1.0, uint64_t{0}, 1.0, 0.0);
    EXPECT_EQ(curve->y0, -0.47165908681344226);
    EXPECT_EQ(curve->y1, -0.9793118036674314);
    EXPECT_EQ(curve->y2, 0.46521662169185873);
    // The seeded state is advanced once by hand and must equal rngState, so construction takes
    // exactly one draw. One more draw there would shift every later value.
    uint64_t state = 0xCC99E8975042CDC7ULL;
    xorshift64Next(state);
    EXPECT_EQ(make<LFStepNoise::Audio>(1.0, uint64_t{0}, 1.0, 0.0)->rngState, state);
}

// At 48 kHz, 12000 Hz makes a period of 4 samples, so six samples cross one boundary. The step
// noise draws on its first sample and again on sample 4; the value it was constructed with never
// reaches the output.
TEST(LFNoise, AudioRateWorkedSequences) {
    const double a = -0.8432292346210232, b = 0.29629400674536077;
    EXPECT_EQ(render(make<LFStepNoise::Audio>(12000.0, uint64_t{0}, 1.0, 0.0), {6}),
              (std::vector<double>{a, a, a, a, b, b}));
    // The line climbs from 0 to endValue in quarters of 0.16167, so sample 4 is the end itself and
    // sample 5 the first step towards the next end.
    EXPECT_EQ(render(make<LFLineNoise::Audio>(12000.0, uint64_t{0}, 1.0, 0.0), {6}),
              (std::vector<double>{0, 0.16166699853646826, 0.32333399707293653, 0.4850009956094048,
                                   0.6466679941458731, 0.6770561000409135}));
    // The path is the parabola through y0, y1 and y2 at times -1, 0 and 1: y1 + t * (y2 - y0) / 2
    // + t * t * ((y0 + y2) / 2 - y1). At t = 0.25 that is -0.9793 + 0.1171 + 0.0610 = -0.8012, the
    // second sample.
    EXPECT_EQ(render(make<LFCurveNoise::Audio>(12000.0, uint64_t{0}, 1.0, 0.0), {6}),
              (std::vector<double>{-0.9793118036674314, -0.8011966794101038, -0.5010702337644463,
                                   -0.07893246673045862, 0.46521662169185873, 0.5213519966529978}));
    // A step noise answers its single value without computing.
    auto step = make<LFStepNoise::Audio>(12000.0, uint64_t{0}, 1.0, 0.0);
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(64);
    EXPECT_EQ(step->floatValue(graph), 0.6981348141649864);
}

// A 100 Hz period is 480 samples, or 7.5 blocks of 64. The boundary falls inside the eighth block,
// samples 448 to 511, so index 7 is the first target with the new step value.
TEST(LFNoise, ControlRateWorkedTargets) {
    const auto step = targets<LFStepNoise::Control>(100.0, 10);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(step[i], 0.13307961517826739) << i;
    for (int i = 7; i < 10; ++i)
        EXPECT_EQ(step[i], -0.6851073228468507) << i;
    // The first period would end at 7.5 * -0.11982 = -0.8986. The eighth block spends its last 32
    // samples on the next line, which rises 0.1387 per block, so line[7] is -0.8986 + 0.0694 =
    // -0.8293.
    const auto line = targets<LFLineNoise::Control>(100.0, 10);
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(line[i], -0.11981834312615904 * (i + 1), 1e-15) << i;
    EXPECT_DOUBLE_EQ(line[0], -0.11981834312615904);
    EXPECT_DOUBLE_EQ(line[1], -0.23963668625231807);
    EXPECT_DOUBLE_EQ(line[7], -0.829268916106155);
    EXPECT_DOUBLE_EQ(line[8], -0.6905316014260796);
    EXPECT_DOUBLE_EQ(line[9], -0.5517942867460041);
    const auto curve = targets<LFCurveNoise::Control>(100.0, 3);
    EXPECT_DOUBLE_EQ(curve[0], 0.25225510442777765);
    EXPECT_DOUBLE_EQ(curve[1], 0.22744241733473453);
    EXPECT_DOUBLE_EQ(curve[2], 0.20043121651208146);
}

TEST(LFNoise, ControlRateTakesOneTargetPerControlBlockOfAWholeEngineBlock) {
    // Pulled as one 512-frame block, as the engine pulls it, the targets still come once per 64-frame control
    // block: each control block's ramp ends on its own target.
    GeneratorHarness harness({.controlBlockSize = 64});
    // The single pull holds eight ramps, and their last samples must match the targets that
    // separate 64-sample pulls give.
    const auto step = harness.renderChannel(make<LFStepNoise::Control>(100.0, uint64_t{0}, 1.0, 0.0), {512});
    ASSERT_EQ(step.size(), 512u);
    for (size_t block = 0; block < 7; ++block)
        EXPECT_EQ(step[64 * block + 63], 0.13307961517826739) << block;
    EXPECT_NEAR(step[511], -0.6851073228468507, 1e-15);
    // The first ramp starts from 0 and has covered 1/64 of its way by its first sample.
    EXPECT_EQ(step[0], 0.13307961517826739 / 64.0);
    GeneratorHarness lineHarness({.controlBlockSize = 64});
    const auto line =
        lineHarness.renderChannel(make<LFLineNoise::Control>(100.0, uint64_t{0}, 1.0, 0.0), {512});
    EXPECT_NEAR(line[63], -0.11981834312615904, 1e-15);
    EXPECT_NEAR(line[127], -0.23963668625231807, 1e-15);
    EXPECT_NEAR(line[511], -0.829268916106155, 1e-14);
}

TEST(LFNoise, FrequenciesThatAreNotPositive) {
    for (double freq : {0.0, -3.0, std::nan("")}) {
        SCOPED_TRACE(freq);
        auto step = make<LFStepNoise::Audio>(freq, uint64_t{2}, 1.0, 0.0);
        // Copied before rendering, because the same object is pulled next.
        const double constructed = step->currentValue;
        const auto held = render(step, {512, 512});
        EXPECT_NE(held[0], constructed);
        // NaN is unequal to itself, so this comparison also fails if the held value is NaN.
        for (double x : held)
            ASSERT_EQ(x, held[0]);
        const auto control = render(make<LFStepNoise::Control>(freq, uint64_t{2}, 1.0, 0.0), {64, 64});
        // The twin is never pulled, so it still holds its construction draw. Unlike the audio
        // form, the control form keeps that draw when the frequency is not positive.
        auto twin = make<LFStepNoise::Control>(1.0, uint64_t{2}, 1.0, 0.0);
        EXPECT_EQ(control[63], twin->currentValue);
        EXPECT_EQ(control[127], twin->currentValue);
        // The line starts at 0 and without a positive frequency never leaves it.
        for (double x : render(make<LFLineNoise::Audio>(freq, uint64_t{2}, 1.0, 0.0), {512}))
            ASSERT_EQ(x, 0.0);
    }
}

TEST(LFNoise, AFrequencyJumpStaysWithinTheShapesBounds) {
    // 100 Hz for the first 300 samples, then 10 kHz, read per sample.
    const auto jump = [] {
        return ValidGeneratorInput(
            Closure([](const SynthGraph&, int64_t i) { return i < 300 ? 100.0 : 10000.0; }));
    };
    for (double x : render(make<LFLineNoise::Audio>(jump(), uint64_t{3}, 1.0, 0.0), {512, 512}))
        ASSERT_LE(std::fabs(x), 1.0);
    // The parabola may pass its end points: with y0 = -1 and y1 = y2 = 1 it is 1 + t - t * t,
    // which peaks at 1.25 for t = 0.5.
    for (double x : render(make<LFCurveNoise::Audio>(jump(), uint64_t{3}, 1.0, 0.0), {512, 512}))
        ASSERT_LE(std::fabs(x), 1.25);
}

TEST(LFNoise, HugeAndInfiniteFrequenciesNeitherHangNorAllocate) {
    GeneratorHarness harness;
    std::vector<std::shared_ptr<GeneratorBase>> generators;
    // Stepping through the periods one at a time would never finish a block at these frequencies.
    for (double freq : {1e300, std::numeric_limits<double>::infinity()}) {
        generators.push_back(make<LFStepNoise::Control>(freq, uint64_t{1}, 1.0, 0.0));
        generators.push_back(make<LFLineNoise::Control>(freq, uint64_t{1}, 1.0, 0.0));
        generators.push_back(make<LFCurveNoise::Control>(freq, uint64_t{1}, 1.0, 0.0));
        generators.push_back(make<LFStepNoise::Audio>(freq, uint64_t{1}, 1.0, 0.0));
        generators.push_back(make<LFLineNoise::Audio>(freq, uint64_t{1}, 1.0, 0.0));
        generators.push_back(make<LFCurveNoise::Audio>(freq, uint64_t{1}, 1.0, 0.0));
    }
    // Draws in [-1, 1] times 100 plus 200 give a frequency that moves between 100 and 300 Hz.
    generators.push_back(
        make<LFLineNoise::Audio>(make<WhiteNoise::Audio>(uint64_t{1}, 100.0, 200.0), uint64_t{1}, 1.0, 0.0));
    // Here the frequency wanders between 0 and 10 Hz, down to the edge of the values that are not
    // positive.
    generators.push_back(
        make<LFCurveNoise::Control>(make<WhiteNoise::Control>(uint64_t{1}, 5.0, 5.0), uint64_t{1}, 1.0, 0.0));
    // The trap opens after the generators and their vector are built, since building them
    // allocates.
    QuenmoorTest::AllocationTrapScope trap;
    {
        AudioThreadScope audioThread;
        for (int block = 0; block < 1000; ++block) {
            const SynthGraph graph = harness.beginSegment(512);
            for (const auto& generator : generators) {
                const BlockView out = generator->calculatedSamples(graph, 512);
                // Infinity or NaN that got into a generator's running state would still show at
                // the end of a block.
                ASSERT_TRUE(std::isfinite(out.channel(0)[511]));
            }
        }
    }
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
}
