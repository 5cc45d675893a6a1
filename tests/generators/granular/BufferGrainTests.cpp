// BufferGrain: grains read from a counting buffer under a flat window, so that every output sample shows the
// frame a grain read; the start, rate and pan rules with their draws; the Hann envelope; the scheduler's
// trigger samples and saturation; the window and source slots; unusable values; a buffer written by sox;
// and the audio thread's allocations.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/granular/BufferGrain.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include "GranularTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorGranularTest;
using QuenmoorTest::Channels;
using QuenmoorTest::GeneratorHarness;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::shared_ptr<QuenmoorBuffer> bufferOf(const std::vector<double>& values) {
    auto buffer = std::make_shared<QuenmoorBuffer>(static_cast<int64_t>(values.size()), 1);
    buffer->setRangeValues(values, 0);
    return buffer;
}

/// A window of ones: grains sound at their full amplitude from the first sample to the last.
std::shared_ptr<QuenmoorBuffer> flatWindow() {
    return bufferOf({1.0, 1.0, 1.0, 1.0});
}

struct Cloud {
    std::shared_ptr<QuenmoorBuffer> buffer = bufferOf(counting(1000));
    ValidGeneratorInput position = 0.25;
    ValidGeneratorInput positionSpread = 0.0;
    /// The shortest grain: 48 samples at 48 kHz.
    ValidGeneratorInput duration = 0.001;
    ValidGeneratorInput amp = 1.0;
    /// All to the left: gains exactly 1 and 0.
    ValidGeneratorInput pan = -1.0;
    ValidGeneratorInput pitchRatio = 1.0;
    ValidGeneratorInput pitchDispersion = 0.0;
    /// One grain a second.
    std::optional<ValidGeneratorInput> density = ValidGeneratorInput(1.0);
    std::shared_ptr<QuenmoorBuffer> window = flatWindow();
    bool loop = false;
    TableInterpolation interpolation = TableInterpolation::linear;
    std::optional<uint64_t> seed = 7;
    ValidGeneratorInput mul = 1.0;
    ValidGeneratorInput add = 0.0;

    std::shared_ptr<BufferGrain> make() const {
        return QuenmoorSynth::make<BufferGrain>(buffer, position, positionSpread, duration, amp, pan,
                                                pitchRatio, pitchDispersion, density, window, loop,
                                                interpolation, seed, mul, add);
    }
};

std::vector<double> head(const std::vector<double>& values, size_t n) {
    return std::vector<double>(values.begin(), values.begin() + static_cast<long>(n));
}

} // namespace

TEST(BufferGrain, FirstGrainReadsTheBufferFromItsStart) {
    struct Case {
        std::string name;
        Cloud cloud;
        std::vector<double> expected;
    };
    // A 48-sample grain: start + step × i, then silence.
    const auto grain48 = [](double start, double step) {
        std::vector<double> values;
        for (int i = 0; i < 48; ++i)
            values.push_back(start + step * i);
        values.resize(50, 0.0);
        return values;
    };
    std::vector<double> wrapped = grain48(-1.0, 1.0);
    wrapped[0] = 999.0;
    std::vector<Case> cases;
    cases.push_back({"rate 1 from position 0.25", Cloud{}, grain48(250, 1)});
    cases.push_back({"rate 0.5 reads between frames", Cloud{.pitchRatio = 0.5}, grain48(250, 0.5)});
    cases.push_back({"a negative rate plays backwards", Cloud{.pitchRatio = -1.0}, grain48(250, -1)});
    cases.push_back({"rate 0 holds one frame", Cloud{.pitchRatio = 0.0}, grain48(250, 0)});
    cases.push_back({"position 1 starts on the last frame and stops after crossing the end",
                     Cloud{.position = 1.0},
                     {999, 0, 0, 0}});
    cases.push_back(
        {"with loop it wraps and plays its full length", Cloud{.position = 1.0, .loop = true}, wrapped});
    cases.push_back({"backwards without loop stops after frame 0",
                     Cloud{.position = 0.002, .pitchRatio = -1.0},
                     {2, 1, 0, 0, 0}});
    cases.push_back({"backwards with loop wraps to the last frame",
                     Cloud{.position = 0.002, .pitchRatio = -1.0, .loop = true},
                     {2, 1, 0, 999, 998, 997}});
    cases.push_back({"position -0.5 counts as 0", Cloud{.position = -0.5}, {0, 1, 2, 3}});
    cases.push_back({"a NaN position counts as 1", Cloud{.position = notANumber}, {999, 0, 0}});
    cases.push_back({"amp and mul-add", Cloud{.amp = 2.0, .mul = 0.5, .add = 1.0}, {251, 252, 253}});
    cases.push_back({"no interpolation holds frames",
                     Cloud{.pitchRatio = 0.5, .interpolation = TableInterpolation::none},
                     {250, 250, 251, 251, 252, 252}});
    for (Case& c : cases) {
        const auto grain = c.cloud.make();
        const Channels out = GeneratorHarness().render(grain, {5, 507, 512});
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(head(out[0], c.expected.size()), c.expected) << c.name;
        for (size_t i = 0; i < out[1].size(); ++i)
            ASSERT_EQ(out[1][i], c.name == "amp and mul-add" ? 1.0 : 0.0) << c.name << " right " << i;
    }
    // A duration of 0.0001 s counts as 1 ms: 48 samples, seen on a buffer of ones.
    const auto ones = Cloud{.buffer = bufferOf(std::vector<double>(100, 1.0)), .duration = 0.0001}.make();
    const auto out = GeneratorHarness().renderChannel(ones, {512});
    for (size_t i = 0; i < 100; ++i)
        ASSERT_EQ(out[i], i < 48 ? 1.0 : 0.0) << i;
}

// With loop, a buffer whose loop length is shorter than its frame count wraps on the frame count when the
// read is linear, and on the loop length through the shared frame read otherwise.
TEST(BufferGrain, LoopLengthMattersOnlyToTheSharedFrameRead) {
    auto linear = Cloud{.position = 0.5, .pitchRatio = 1.0, .loop = true};
    linear.buffer->setLoopLength(500);
    EXPECT_EQ(head(GeneratorHarness().renderChannel(linear.make(), {512}), 4),
              (std::vector<double>{500, 501, 502, 503}));
    auto cubic = linear;
    cubic.interpolation = TableInterpolation::cubic;
    EXPECT_EQ(head(GeneratorHarness().renderChannel(cubic.make(), {512}), 4),
              (std::vector<double>{0, 1, 2, 3}));
}

// The draws: r1 moves the start by r1 × spread × F, r2 and r3 the rate by r2 × dispersion + r3 × rateSpread,
// r4 the pan by r4 × panSpread. Worked with an oracle of the seed rule over several grains.
TEST(BufferGrain, DrawsSpreadStartRateAndPanInOrder) {
    Cloud cloud{.buffer = bufferOf(counting(100000)),
                .position = 0.5,
                .positionSpread = 0.1,
                .pan = 0.0,
                .pitchDispersion = 0.25,
                .density = ValidGeneratorInput(480.0)};
    const auto grain = cloud.make();
    grain->setRateSpread(0.125);
    grain->setPanSpread(0.5);
    const Channels out = GeneratorHarness().render(grain, {512, 512, 76}); // 11 grains
    uint64_t state = 7;
    const auto draw = [&] {
        const double u = QuenmoorRandom::unit(state);
        return (u + u) - 1.0;
    };
    for (int k = 0; k < 11; ++k) {
        const double r1 = draw(), r2 = draw(), r3 = draw(), r4 = draw();
        const double phase = 50000.0 + r1 * 0.1 * 100000.0;
        const double rate = 1.0 + r2 * 0.25 + r3 * 0.125;
        const PanGains gains = equalPowerPan(0.0 + r4 * 0.5);
        const size_t start = static_cast<size_t>(k) * 100; // a hop of 100 samples, grains of 48
        for (size_t i = 0; i < 48; ++i) {
            const double frame = phase + rate * static_cast<double>(i);
            ASSERT_NEAR(out[0][start + i], gains.left * frame, 1e-7) << k << " " << i;
            ASSERT_NEAR(out[1][start + i], gains.right * frame, 1e-7) << k << " " << i;
        }
        ASSERT_EQ(out[0][start + 48], 0.0);
    }
    EXPECT_EQ(grain->_rngState, state);
}

// Without a window buffer the envelope is the engine's periodic Hann table crossed in L samples.
TEST(BufferGrain, HannEnvelopeByDefault) {
    const auto grain =
        Cloud{.buffer = bufferOf(std::vector<double>(1000, 1.0)), .duration = 0.001, .window = nullptr}
            .make();
    const auto out = GeneratorHarness().renderChannel(grain, {512});
    for (size_t i = 0; i < 48; ++i)
        ASSERT_NEAR(out[i], 0.5 * (1.0 - std::cos(2.0 * M_PI * static_cast<double>(i) / 48.0)), 1e-8) << i;
    EXPECT_NEAR(out[24], 1.0, 1e-12);
    EXPECT_EQ(out[48], 0.0);
}

// Grains start at the first sample, then every sr / density samples; over odd segment lengths alike.
TEST(BufferGrain, GrainsStartAtSampleZeroThenEveryHop) {
    std::vector<int64_t> segments = {1, 7, 63, 64, 65, 511};
    segments.resize(segments.size() + 19, 512);
    const auto build = [] {
        return Cloud{.buffer = bufferOf(std::vector<double>(1000, 1.0)),
                     .duration = 0.001,
                     .density = ValidGeneratorInput(10.0)}
            .make();
    };
    const auto odd = GeneratorHarness().renderChannel(build(), segments);
    const auto whole = GeneratorHarness().renderChannel(build(), blocksOf(static_cast<int64_t>(odd.size())));
    ASSERT_EQ(odd, whole);
    std::vector<size_t> starts;
    for (size_t i = 0; i < odd.size(); ++i)
        if (odd[i] != 0.0 && (i == 0 || odd[i - 1] == 0.0)) starts.push_back(i);
    EXPECT_EQ(starts, (std::vector<size_t>{0, 4800, 9600}));
}

// The density parameter drives the scheduler only without a density input; it is read at each trigger.
TEST(BufferGrain, DensityParameterAndDensityInput) {
    GeneratorHarness harness;
    auto parameterDriven =
        Cloud{.buffer = bufferOf(std::vector<double>(1000, 1.0)), .duration = 0.001, .density = std::nullopt}
            .make();
    EXPECT_EQ(parameterDriven->density(), 10.0);
    EXPECT_EQ(parameterDriven->_resolvedDensitySource.generator(),
              static_cast<GeneratorBase*>(&parameterDriven->densityNode()));
    harness.render(parameterDriven, {512}); // a grain at 0, the next due at 4800
    parameterDriven->setDensity(100.0);     // read at the next trigger: the hop after 4800 is 480
    const auto out = harness.renderChannel(parameterDriven, blocksOf(6000));
    EXPECT_NE(out[4800 - 512], 0.0);
    EXPECT_NE(out[5280 - 512], 0.0);
    EXPECT_EQ(out[5279 - 512], 0.0);

    auto driven = Cloud{.buffer = bufferOf(std::vector<double>(1000, 1.0)),
                        .duration = 0.001,
                        .density = ValidGeneratorInput(10.0)}
                      .make();
    driven->setDensity(1000.0);
    const auto steady = GeneratorHarness().renderChannel(driven, blocksOf(4900));
    EXPECT_EQ(steady[480], 0.0);
    EXPECT_NE(steady[4800], 0.0);
}

// At density 1000 with 100 ms grains 64 overlap; further triggers start nothing until grains end.
TEST(BufferGrain, SixtyFourGrainsSaturate) {
    const auto grain = Cloud{.buffer = bufferOf(std::vector<double>(100000, 1.0)),
                             .position = 0.0,
                             .duration = 0.1,
                             .density = ValidGeneratorInput(1000.0)}
                           .make();
    const auto out = GeneratorHarness().renderChannel(grain, blocksOf(48000));
    for (size_t i = 0; i < 4800; ++i)
        ASSERT_EQ(out[i], static_cast<double>(std::min<size_t>(i / 48 + 1, 64))) << i;
    // Every sample from the 64th start on renders all 64 (a grain that ends still sounds in its last sample).
    for (size_t i = 63 * 48; i < out.size(); ++i)
        ASSERT_EQ(out[i], 64.0) << i;
}

// A window buffer of 1000 values wraps its first index by modulo and clamps its second to 999; setWindow
// and setBuffer take effect at the start of a later block; no buffer silences the generator without the
// multiply-add and freezes it, and a valid buffer resumes exactly where it stopped.
TEST(BufferGrain, WindowAndSourceReplacementsAndTheFrozenCloud) {
    GeneratorHarness harness;
    auto grain = Cloud{.buffer = bufferOf(std::vector<double>(10000, 1.0)),
                       .position = 0.0,
                       .duration = 0.1,
                       .window = bufferOf(counting(1000)),
                       .add = 0.0}
                     .make();
    // L = 4800 crosses 1000 values: windowInc 1000 / 4800.
    auto out = harness.renderChannel(grain, {512});
    EXPECT_NEAR(out[480], 100.0, 1e-9);
    grain->setWindow(flatWindow(), harness.engine());
    EXPECT_NEAR(harness.renderChannel(grain, {512})[0], 1.0, 1e-12);
    grain->setWindow(nullptr, harness.engine());
    // The grain keeps the increment it started with: 1000 / 4800 of an index per sample.
    const double index = 1024.0 * 1000.0 / 4800.0;
    EXPECT_NEAR(harness.renderChannel(grain, {512})[0], 0.5 * (1.0 - std::cos(2.0 * M_PI * index / 32768.0)),
                1e-8);

    // Freeze: the same grains with and without a gap of two silent blocks.
    const auto build = [] {
        return Cloud{.buffer = bufferOf(whiteNoise(20000, 1.0)),
                     .positionSpread = 0.3,
                     .duration = 0.02,
                     .pan = 0.3,
                     .pitchDispersion = 0.2,
                     .density = ValidGeneratorInput(150.0),
                     .window = nullptr,
                     .add = 0.25}
            .make();
    };
    const auto reference = GeneratorHarness().render(build(), blocksOf(4096));
    GeneratorHarness gapped;
    const auto paused = build();
    const auto source = bufferOf(whiteNoise(20000, 1.0));
    Channels joined = gapped.render(paused, {512, 512});
    paused->setBuffer(nullptr, gapped.engine());
    const Channels silent = gapped.render(paused, {512, 512});
    for (const auto& channel : silent)
        for (double value : channel)
            ASSERT_EQ(value, 0.0); // no add either
    paused->setBuffer(source, gapped.engine());
    const Channels rest = gapped.render(paused, blocksOf(4096 - 1024));
    for (size_t c = 0; c < 2; ++c) {
        joined[c].insert(joined[c].end(), rest[c].begin(), rest[c].end());
        EXPECT_EQ(joined[c], reference[c]) << c;
    }
    // An invalidated source is not read either.
    source->invalidate();
    for (double value : gapped.renderChannel(paused, {512}))
        ASSERT_EQ(value, 0.0);
}

// Unusable values never leave NaN in a grain's state: a NaN or infinite rate holds the frame, a NaN pan
// sends the grain right, an infinite duration gives the longest grain, a NaN duration 1 ms.
TEST(BufferGrain, UnusableValuesStayFinite) {
    struct Case {
        std::string name;
        Cloud cloud;
        double left0, right0;
    };
    std::vector<Case> cases;
    cases.push_back({"NaN rate", Cloud{.pitchRatio = notANumber}, 250.0, 0.0});
    cases.push_back({"infinite rate", Cloud{.pitchRatio = inf}, 250.0, 0.0});
    cases.push_back({"infinite dispersion", Cloud{.pitchDispersion = -inf}, 250.0, 0.0});
    cases.push_back({"NaN pan", Cloud{.pan = notANumber}, 0.0, 250.0});
    cases.push_back({"infinite duration", Cloud{.duration = inf}, 250.0, 0.0});
    cases.push_back({"NaN duration", Cloud{.duration = notANumber}, 250.0, 0.0});
    cases.push_back({"NaN density", Cloud{.density = ValidGeneratorInput(notANumber)}, 250.0, 0.0});
    cases.push_back({"NaN spread", Cloud{.positionSpread = notANumber}, 999.0, 0.0});
    for (Case& c : cases) {
        const auto grain = c.cloud.make();
        const Channels out = GeneratorHarness().render(grain, blocksOf(4096));
        EXPECT_NEAR(out[0][0], c.left0, 1e-12) << c.name;
        EXPECT_NEAR(out[1][0], c.right0, 1e-12) << c.name;
        for (const auto& channel : out)
            for (double value : channel)
                ASSERT_TRUE(std::isfinite(value)) << c.name;
        for (const GrainState& state : grain->_pool._grains)
            ASSERT_TRUE(std::isfinite(state.phase) && std::isfinite(state.phaseInc)) << c.name;
    }
    // A rate of 1e307 with loop sends the phase past the largest double within 18 samples: the grain ends.
    const auto runaway = Cloud{.duration = 0.01, .pitchRatio = 1e307, .loop = true}.make();
    const auto out = GeneratorHarness().renderChannel(runaway, blocksOf(2048));
    for (double value : out)
        ASSERT_TRUE(std::isfinite(value));
    EXPECT_EQ(out[100], 0.0);
    EXPECT_EQ(runaway->_pool._activeCount, 0);
}

// A stereo buffer written by sox: grains read its first channel, frame by frame.
TEST(BufferGrainPeers, ReadsTheFirstChannelOfAFileWrittenBySox) {
    QuenmoorTest::TemporaryFolder folder;
    const std::string path = (folder / "two-tones.wav").string();
    const auto made =
        QuenmoorTest::runTool({"sox", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point",
                               path, "synth", "0.5", "sine", "1000", "sine", "300"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const auto buffer = QuenmoorBuffer::loadAllChannels(path, false);
    ASSERT_EQ(buffer->channelCount(), 2);
    ASSERT_EQ(buffer->count(), 24000);
    const auto grain = Cloud{.buffer = buffer, .position = 0.5, .duration = 0.01}.make();
    const auto out = GeneratorHarness().renderChannel(grain, {512});
    double peak = 0.0;
    for (int64_t i = 0; i < 480; ++i) {
        const double expected = (*buffer)(12000 + i, 0);
        ASSERT_EQ(out[static_cast<size_t>(i)], expected) << i;
        // sox's sine at 1000 Hz from the file's start, 12000 frames in.
        ASSERT_NEAR(expected, std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(12000 + i) / 48000.0), 1e-3)
            << i;
        peak = std::max(peak, std::abs(expected));
    }
    EXPECT_GT(peak, 0.9);
}

TEST(BufferGrain, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    const auto noise = bufferOf(whiteNoise(48000, 1.0));
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        Cloud{.buffer = noise,
              .positionSpread = 0.5,
              .duration = 0.1,
              .pan = 0.0,
              .pitchDispersion = 0.3,
              .density = ValidGeneratorInput(sequence({800.0, 20.0})),
              .window = nullptr,
              .loop = true}
            .make(),
        Cloud{.buffer = noise,
              .position = sequence({0.1, 0.9}),
              .duration = 0.05,
              .pitchRatio = sequence({-1.0, 2.0}),
              .density = std::nullopt,
              .interpolation = TableInterpolation::cubic,
              .mul = sequence({0.5}),
              .add = 0.1}
            .make(),
    };
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
