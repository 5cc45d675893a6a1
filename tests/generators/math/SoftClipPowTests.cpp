/*
 * Checks SoftClip and Pow as generators, at audio rate and at control rate, against worked values
 * and against the kernels' single-value functions. The tests also fix behaviour that depends on
 * blocks: when a parameter is read, how a control value ramps and which level it keeps, and that
 * segment lengths do not alter the result. The last two require rendering without heap traffic and
 * a set order for reading the inputs.
 */
#include "QuenmoorSynth/generators/math/SoftClipPow.hpp"

#include "MathTestSupport.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorMathTest;
using QuenmoorTest::GeneratorHarness;

namespace {

using Maker = std::shared_ptr<GeneratorBase> (*)(ValidGeneratorInput, ValidGeneratorInput,
                                                 ValidGeneratorInput, ValidGeneratorInput);

// Gives each generator class the same function type, so that one table of cases can build any of
// them.
template <class G>
std::shared_ptr<GeneratorBase> makeAs(ValidGeneratorInput input, ValidGeneratorInput parameter,
                                      ValidGeneratorInput mul, ValidGeneratorInput add) {
    return make<G>(std::move(input), std::move(parameter), std::move(mul), std::move(add));
}

// Both rates of one shaper together with the kernel function that tells what they should produce
// before multiply and add.
struct Family {
    const char* name;
    Maker audio;
    Maker control;
    double (*shape)(double, double);
};

const Family softClip = {"SoftClip", &makeAs<SoftClip::Audio>, &makeAs<SoftClip::Control>,
                         &SoftClipKernel::value};
const Family power = {"Pow", &makeAs<Pow::Audio>, &makeAs<Pow::Control>, &PowKernel::value};

const double nan = notANumber;

// inputs and expected are matched by index, so expected needs an entry for each input. One
// parameter applies to the whole list.
struct Case {
    Family family;
    double parameter;
    std::vector<double> inputs;
    std::vector<double> expected;
};

const std::vector<Case> cases = {
    {softClip, 0, {0.37, -2.5, -0.0}, {0.37, -2.5, -0.0}}, // drive 0 switches the curve off
    {softClip, 1, {1, -1, 0.5, 0, -0.0}, {1, -1, std::tanh(0.5) / std::tanh(1.0), 0, -0.0}},
    {softClip, 2, {0.5, 1}, {std::tanh(1.0) / std::tanh(2.0), 1}},
    {softClip, -2, {0.5, 1}, {std::tanh(1.0) / std::tanh(2.0), 1}}, // the curve of the drive's magnitude
    {softClip, nan, {0.5, 0}, {nan, nan}},
    {softClip, 1, {nan}, {nan}},
    {power, 1.0 / 3.0, {-8}, {nan}},
    {power, 3, {-2, 2}, {-8, 8}},
    {power, 0.5, {4}, {2}},
    {power, 0, {nan, 0, -7}, {1, 1, 1}},
    {power, -1, {0, -0.0, 4}, {inf, -inf, 0.25}},
    {power, nan, {2}, {nan}},
};

std::shared_ptr<SequenceSource> sequence(std::vector<double> values) {
    return make<SequenceSource>(std::vector<std::vector<double>>{std::move(values)});
}

} // namespace

TEST(SoftClipPow, AudioRateWorkedValues) {
    GeneratorHarness harness;
    for (const Case& c : cases) {
        const auto generator = c.family.audio(sequence(c.inputs), c.parameter, 1.0, 0.0);
        // Rendering exactly as many frames as there are inputs puts the whole list in one call,
        // with each input used once.
        const std::vector<double> out =
            harness.renderChannel(generator, {static_cast<int64_t>(c.inputs.size())});
        ASSERT_EQ(out.size(), c.inputs.size());
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_TRUE(sameDouble(out[i], c.expected[i]))
                << c.family.name << " of " << c.inputs[i] << " with " << c.parameter;
    }
    // About 0.7900 with drive 2.
    EXPECT_NEAR(harness.renderChannel(make<SoftClip::Audio>(0.5, 2.0, 1.0, 0.0), {1})[0], 0.7900, 5e-5);
}

TEST(SoftClipPow, ControlRateWorkedValues) {
    GeneratorHarness harness({.controlBlockSize = 64});
    for (const Case& c : cases) {
        // A control generator makes one value per block, so each input gets its own generator,
        // which then ramps from its starting level.
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            const auto generator = c.family.control(c.inputs[i], c.parameter, 1.0, 0.0);
            const SynthGraph graph = harness.beginSegment(64);
            const BlockView block = generator->calculatedSamples(graph, 64);
            const std::string label = std::string(c.family.name) + " of " + std::to_string(c.inputs[i]) +
                                      " with " + std::to_string(c.parameter);
            EXPECT_TRUE(sameDouble(generator->floatValue(graph), c.expected[i])) << label;
            // This holds for -0.0 as well, since the two zeros compare equal. The final sample may
            // therefore have either sign of zero, while floatValue above is still held to the
            // exact one.
            if (c.expected[i] == 0.0)
                EXPECT_EQ(block.channel(0)[63], 0.0) << label;
            else
                EXPECT_TRUE(sameDouble(block.channel(0)[63], c.expected[i])) << label;
        }
    }
}

// Missing frames read as 0: SoftClip gives 0, Pow gives 0^e (1 for exponent 0, +inf for a negative one).
TEST(SoftClipPow, AnInputWithoutChannelsReadsZeros) {
    GeneratorHarness harness;
    const auto silent = make<SequenceSource>(std::vector<std::vector<double>>{});
    EXPECT_EQ(harness.renderChannel(make<SoftClip::Audio>(silent, 0.0, 1.0, 0.0), {3}),
              (std::vector<double>(3, 0)));
    EXPECT_EQ(harness.renderChannel(make<SoftClip::Audio>(silent, 2.0, 1.0, 0.0), {3}),
              (std::vector<double>(3, 0)));
    EXPECT_EQ(harness.renderChannel(make<Pow::Audio>(silent, 0.0, 1.0, 0.0), {3}),
              (std::vector<double>(3, 1)));
    EXPECT_EQ(harness.renderChannel(make<Pow::Audio>(silent, -1.0, 1.0, 0.0), {3}),
              (std::vector<double>(3, inf)));
}

// Drive and exponent given as audio-rate generators are read once per call.
TEST(SoftClipPow, AudioRateParametersChangeOnlyAtCallBoundaries) {
    GeneratorHarness harness;
    // Only the first exponent is 2. Applying the list frame by frame would give 1, 8, 27, 64
    // instead of the squares.
    std::vector<double> exponents(512, 3.0);
    exponents[0] = 2.0;
    const auto squared = make<Pow::Audio>(sequence({1, 2, 3, 4}), sequence(exponents), 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(squared, {4}), (std::vector<double>{1, 4, 9, 16}));

    // Drive 0 comes first and switches the curve off for the whole call, so the input passes
    // through unchanged; a drive of 5 on the later frames would bend 0.7 and -3.
    std::vector<double> drives(512, 5.0);
    drives[0] = 0.0;
    const auto unchanged = make<SoftClip::Audio>(sequence({0.1, 0.7, -3}), sequence(drives), 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(unchanged, {3}), (std::vector<double>{0.1, 0.7, -3}));
}

TEST(SoftClipPow, MultiplyAddAtBothRates) {
    GeneratorHarness harness({.controlBlockSize = 64});
    EXPECT_EQ(harness.renderChannel(make<Pow::Audio>(sequence({2, 3}), 2.0, 2.0, 1.0), {2}),
              (std::vector<double>{9, 19}));
    // The target is (-2)^3 * 2 + 1 = -15, reached from 0 in 64 steps of -15/64. These fractions
    // are exact in binary, so the ramp can be compared without a tolerance.
    const auto cubed = make<Pow::Control>(-2.0, 3.0, 2.0, 1.0);
    const std::vector<double> out = harness.renderChannel(cubed, {64});
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(out[i], (i + 1) * (-15.0 / 64.0)) << i;
    EXPECT_EQ(cubed->previousOutputValue, -15.0);

    // A block of no frames must leave the stored level alone, or the next ramp would start from
    // the wrong place.
    const SynthGraph graph = harness.beginSegment(0);
    cubed->calculatedSamples(graph, 0);
    EXPECT_EQ(cubed->previousOutputValue, -15.0);
}

TEST(SoftClipPow, AudioRateIsTheSameOverOddSegmentLengths) {
    // The lengths add up to 1223, one frame per value, so any value skipped or repeated at a
    // segment boundary shows as a mismatch.
    const std::vector<int64_t> segments = {1, 7, 63, 64, 65, 511, 512};
    std::vector<double> values(1223);
    for (size_t n = 0; n < values.size(); ++n)
        values[n] = 2.0 * std::sin(0.017 * static_cast<double>(n));
    for (const Family& f : {softClip, power}) {
        GeneratorHarness harness;
        const std::vector<double> out =
            harness.renderChannel(f.audio(sequence(values), 3.0, 0.5, 0.125), segments);
        ASSERT_EQ(out.size(), values.size());
        for (size_t n = 0; n < values.size(); ++n) {
            // The values run from about -2 to 2, so SoftClip also works beyond full scale. The
            // exponent 3 is a whole number, which keeps Pow defined for the negative half.
            ASSERT_TRUE(sameDouble(out[n], f.shape(values[n], 3.0) * 0.5 + 0.125))
                << f.name << " frame " << n;
        }
    }
}

TEST(SoftClipPow, ControlRateIsTheSameOverOddSegmentLengths) {
    // SoftClip of 1 is 1 whatever the drive; 2 to the power 3 is 8. Both scaled by 0.5.
    const struct {
        Family family;
        double input, parameter, target;
    } cases[] = {{softClip, 1.0, 3.0, 0.5}, {power, 2.0, 3.0, 4.0}};
    for (const auto& c : cases) {
        for (int64_t first : {1, 7, 63, 64, 65, 511, 512}) {
            GeneratorHarness harness({.controlBlockSize = 64});
            const auto generator = c.family.control(c.input, c.parameter, 0.5, 0.0);
            const std::vector<double> out =
                harness.renderChannel(generator, {first, 1, 7, 63, 64, 65, 511, 512});
            // The ramp takes the first segment or 64 frames, whichever is shorter. With a first
            // segment of 7, Pow climbs by 4/7 per frame; with 511 it arrives after 64 frames and
            // holds for the rest.
            const int64_t ramp = first < 64 ? first : 64;
            for (int64_t i = 0; i < ramp; ++i)
                EXPECT_EQ(out[i], static_cast<double>(i + 1) * (c.target / static_cast<double>(ramp)))
                    << c.family.name << " " << first << ": " << i;
            // This covers the remainder of the first segment and all the later ones: with constant
            // inputs no new ramp may move the value.
            for (size_t i = static_cast<size_t>(ramp); i < out.size(); ++i)
                ASSERT_EQ(out[i], c.target) << c.family.name << " first segment " << first << ", frame " << i;
        }
    }
}

TEST(SoftClipPow, RenderingAllocatesNothing) {
    GeneratorHarness harness({.controlBlockSize = 64});
    std::vector<double> values(512);
    // Negative signal values can meet fractional exponents in Pow and give NaN, which does not
    // matter because only the heap counts are tested.
    for (size_t n = 0; n < values.size(); ++n)
        values[n] = 1.5 * std::sin(0.05 * static_cast<double>(n));
    std::vector<std::shared_ptr<GeneratorBase>> generators;
    for (const Family& f : {softClip, power}) {
        generators.push_back(f.audio(sequence(values), sequence(values), sequence(values), 0.5));
        generators.push_back(f.audio(0.25, 2.0, 1.0, 0.0));
        generators.push_back(f.control(sequence(values), 2.0, sequence(values), 1.0));
    }
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, {1, 7, 63, 64, 65, 511, 512});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}

// At audio rate the signal's block comes before the parameter; at control rate SoftClip reads its drive first
// and Pow its signal first.
TEST(SoftClipPow, InputsAreReadInOrder) {
    GeneratorHarness harness({.controlBlockSize = 64});
    std::string reads;
    // Each read appends a letter to the shared string, which turns the order of evaluation into
    // something the test can compare. Closures can have side effects, so changing that order could
    // change what a listener hears. name and value are copied because the closure outlives this
    // call, while reads must outlive the generators.
    auto recorder = [&reads](char name, double value) {
        return Closure([&reads, name, value](const SynthGraph&, int64_t) {
            reads += name;
            return value;
        });
    };
    harness.renderChannel(make<SoftClip::Audio>(recorder('x', 0.5), recorder('d', 2), 1.0, 0.0), {2});
    // Two frames call the signal's closure twice, and the parameter's closure follows once for the
    // whole block.
    EXPECT_EQ(reads, "xxd");
    reads.clear();
    harness.renderChannel(make<Pow::Audio>(recorder('x', 0.5), recorder('e', 2), 1.0, 0.0), {2});
    EXPECT_EQ(reads, "xxe");
    reads.clear();
    harness.renderChannel(make<SoftClip::Control>(recorder('x', 0.5), recorder('d', 2), 1.0, 0.0), {64});
    // At control rate each closure is called once for all 64 frames.
    EXPECT_EQ(reads, "dx");
    reads.clear();
    harness.renderChannel(make<Pow::Control>(recorder('x', 0.5), recorder('e', 2), 1.0, 0.0), {64});
    EXPECT_EQ(reads, "xe");
}
