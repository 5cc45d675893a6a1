// The time stretcher: its grain schedule and lengths worked by hand, independent channels, the read at the
// ends of the buffer, buffer and window replacement, unusable values, the pitch aubiopitch hears on a sine
// made by sox stretched to twice its length, and the audio thread's allocations.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/effects/TimeStretch.hpp"
#include "QuenmoorSynth/generators/envelopes/Lines.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "tests/generators/granular/GranularTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorGranularTest;
using QuenmoorTest::GeneratorHarness;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

struct Settings {
    ValidGeneratorInput pos = 0.5;
    ValidGeneratorInput pitchRatio = 1.0;
    double windowSize = 0.1;
    int64_t overlap = 4;
    ValidGeneratorInput posDispersion = 0.0;
    ValidGeneratorInput pitchDispersion = 0.0;
    ValidGeneratorInput timeDispersion = 0.0;
    ValidGeneratorInput jitter = 0.0;
    std::shared_ptr<QuenmoorBuffer> window = nullptr;
    bool loop = true;
    TableInterpolation interpolation = TableInterpolation::linear;
    uint64_t seed = 7;
};

std::shared_ptr<TimeStretch::Audio> stretcher(std::shared_ptr<QuenmoorBuffer> buffer, const Settings& s) {
    return make<TimeStretch::Audio>(std::move(buffer), s.pos, s.pitchRatio, s.windowSize, s.overlap,
                                    s.posDispersion, s.pitchDispersion, s.timeDispersion, s.jitter, s.window,
                                    s.loop, s.interpolation, s.seed, 1.0, 0.0);
}

/// A buffer of `channels` channels whose frame f holds f + 1000 c in channel c.
std::shared_ptr<QuenmoorBuffer> countingBuffer(int64_t frames, int64_t channels = 1) {
    auto buffer = std::make_shared<QuenmoorBuffer>(frames, channels);
    for (int64_t f = 0; f < frames; ++f)
        for (int64_t c = 0; c < channels; ++c)
            buffer->setValue(static_cast<double>(f + 1000 * c), f, c);
    return buffer;
}

std::shared_ptr<QuenmoorBuffer> noiseBuffer(int64_t frames, int64_t channels, bool sameOnEveryChannel) {
    auto buffer = std::make_shared<QuenmoorBuffer>(frames, channels);
    for (int64_t c = 0; c < channels; ++c) {
        const auto noise = whiteNoise(static_cast<size_t>(frames), 1.0, sameOnEveryChannel ? 1 : 1 + c);
        for (int64_t f = 0; f < frames; ++f)
            buffer->setValue(noise[static_cast<size_t>(f)], f, c);
    }
    return buffer;
}

/// A window of ones: each grain reads its source unscaled.
std::shared_ptr<QuenmoorBuffer> flatWindow() {
    auto window = std::make_shared<QuenmoorBuffer>(4, 1);
    window->fill(1.0);
    return window;
}

/// The length of every grain started on channel 0 while rendering `samples` samples one at a time. The
/// hop must be whole samples, so that a trigger leaves the scheduler's counter at 0.
std::vector<int64_t> startedLengths(TimeStretch::Audio& stretch, GeneratorHarness& harness, int64_t samples) {
    std::vector<int64_t> lengths;
    const GrainPool& pool = stretch._pools[0];
    for (int64_t n = 0; n < samples; ++n) {
        const bool room = !pool.isFull();
        const int64_t freeSlot = room ? pool._activeIndices[static_cast<size_t>(pool._activeCount)] : -1;
        const SynthGraph graph = harness.beginSegment(1);
        stretch.calculatedSamples(graph, 1);
        if (room && stretch._schedulers[0]._hopCounter == 0.0)
            lengths.push_back(pool._grains[static_cast<size_t>(freeSlot)].remaining + 1);
    }
    return lengths;
}

} // namespace

// windowSize 0.1 s, overlap 4 at 48 kHz: W = 4800 and a grain every 1200 samples per channel from the first
// sample; with a time dispersion of 0.01 s the hop lies between 720 and 1680 samples.
TEST(TimeStretch, ScheduleWorkedByHand) {
    GeneratorHarness harness;
    const auto stretch = stretcher(noiseBuffer(48000, 2, false), {});
    EXPECT_EQ(stretch->outputChannelCount(), 2);
    harness.render(stretch, {1});
    EXPECT_EQ(stretch->_windowSizeSamples, 4800);
    for (const GrainPool& pool : stretch->_pools)
        EXPECT_EQ(pool._activeCount, 1);
    const GrainState& first = stretch->_pools[0]._grains[0];
    EXPECT_EQ(first.remaining, 4799);
    EXPECT_EQ(first.phase, 0.5 * 47999.0 + 1.0);
    EXPECT_EQ(first.windowInc, 32768.0 / 4800.0);
    harness.render(stretch, blocksOf(1199));
    EXPECT_EQ(stretch->_pools[1]._activeCount, 1);
    harness.render(stretch, {1});
    EXPECT_EQ(stretch->_pools[1]._activeCount, 2);
    EXPECT_EQ(stretch->_schedulers[1]._nextHopSize, 1200.0);

    Settings jittered;
    jittered.timeDispersion = 0.01;
    const auto spread = stretcher(noiseBuffer(48000, 1, false), jittered);
    double lowest = 1e9, highest = 0.0;
    for (int block = 0; block < 400; ++block) {
        harness.render(spread, {512});
        lowest = std::min(lowest, spread->_schedulers[0]._nextHopSize);
        highest = std::max(highest, spread->_schedulers[0]._nextHopSize);
    }
    EXPECT_GE(lowest, 720.0);
    EXPECT_LE(highest, 1680.0);
    EXPECT_LT(lowest, 800.0);
    EXPECT_GT(highest, 1600.0);
}

// Duration jitter J gives lengths between W(1 − J) and W(1 + J), at least 4.
TEST(TimeStretch, GrainLengthsFollowTheJitter) {
    struct Case {
        double windowSize, jitter;
        int64_t shortest, longest;
    };
    for (const Case& c : std::vector<Case>{{0.01, 0.5, 240, 720},
                                           {0.01, 1.0, 4, 960},
                                           {0.01, 0.0, 480, 480},
                                           {0.01, 7.0, 4, 960},
                                           {0.01, notANumber, 480, 480}}) {
        GeneratorHarness harness;
        Settings settings;
        settings.windowSize = c.windowSize;
        settings.overlap = 8;
        settings.jitter = c.jitter;
        const auto stretch = stretcher(noiseBuffer(4800, 1, false), settings);
        const auto lengths = startedLengths(*stretch, harness, 20000);
        ASSERT_GT(lengths.size(), 300u) << c.jitter;
        const auto [lo, hi] = std::minmax_element(lengths.begin(), lengths.end());
        EXPECT_GE(*lo, c.shortest) << c.jitter;
        EXPECT_LE(*hi, c.longest) << c.jitter;
        EXPECT_LT(*lo, c.shortest + 40) << c.jitter;
        EXPECT_GT(*hi, c.longest - 40) << c.jitter;
    }
}

// Without dispersion or jitter both channels start grains at the same samples and places: a buffer with the
// same content on both channels gives the same two outputs; any dispersion makes them independent.
TEST(TimeStretch, ChannelsRunTheirOwnGrains) {
    const auto same = noiseBuffer(24000, 2, true);
    const auto locked = GeneratorHarness().render(stretcher(same, {}), blocksOf(10000));
    EXPECT_EQ(locked[0], locked[1]);
    Settings dispersed;
    dispersed.posDispersion = 0.2;
    const auto free = GeneratorHarness().render(stretcher(same, dispersed), blocksOf(10000));
    EXPECT_NE(free[0], free[1]);
}

// pos 1 without loop starts on the last frame: a rate of 1 ends the grain after that one sample, a rate of
// −1 plays backwards. With loop the grain wraps to frame 0.
TEST(TimeStretch, ReadingAtTheEndOfTheBuffer) {
    Settings settings;
    settings.pos = 1.0;
    settings.window = flatWindow();
    settings.windowSize = 0.001; // 48 samples, a grain every 12
    settings.loop = false;
    {
        GeneratorHarness harness;
        const auto stretch = stretcher(countingBuffer(100), settings);
        const auto out = harness.renderChannel(stretch, {12});
        EXPECT_EQ(out[0], 99.0);
        for (size_t n = 1; n < 12; ++n)
            EXPECT_EQ(out[n], 0.0) << n;
        EXPECT_EQ(stretch->_pools[0]._activeCount, 0);
    }
    {
        settings.pitchRatio = -1.0;
        const auto out = GeneratorHarness().renderChannel(stretcher(countingBuffer(100), settings), {12});
        for (size_t n = 0; n < 12; ++n)
            EXPECT_EQ(out[n], 99.0 - static_cast<double>(n)) << n;
    }
    {
        settings.pitchRatio = 1.0;
        settings.loop = true;
        const auto out = GeneratorHarness().renderChannel(stretcher(countingBuffer(100), settings), {12});
        for (size_t n = 1; n < 12; ++n)
            EXPECT_EQ(out[n], static_cast<double>(n - 1)) << n;
    }
    {
        settings.interpolation = TableInterpolation::cubic; // the buffer players' read, looping
        settings.pitchRatio = 0.5;
        settings.pos = 0.5;
        const auto out = GeneratorHarness().renderChannel(stretcher(countingBuffer(101), settings), {12});
        for (size_t n = 0; n < 12; ++n)
            EXPECT_NEAR(out[n], 50.0 + 0.5 * static_cast<double>(n), 1e-12) << n;
    }
}

// A block without a valid buffer is silent and freezes everything, so the texture resumes exactly where it
// stopped; a buffer of another channel count is refused with an error.
TEST(TimeStretch, MissingBufferFreezesAndAnotherShapeIsRefused) {
    Settings settings;
    settings.posDispersion = 0.1;
    settings.timeDispersion = 0.004;
    settings.jitter = 0.3;
    settings.windowSize = 0.02;
    const auto buffer = noiseBuffer(9600, 2, false);
    const auto reference = GeneratorHarness().render(stretcher(buffer, settings), {512, 512, 512});

    GeneratorHarness harness;
    const auto stretch = stretcher(buffer, settings);
    const auto first = harness.render(stretch, {512});
    stretch->setBuffer(nullptr, harness.engine());
    const auto silent = harness.render(stretch, {512, 512});
    for (const auto& channel : silent)
        for (double value : channel)
            ASSERT_EQ(value, 0.0);
    stretch->setBuffer(buffer, harness.engine());
    const auto resumed = harness.render(stretch, {512, 512});
    for (size_t c = 0; c < 2; ++c) {
        EXPECT_TRUE(std::equal(first[c].begin(), first[c].end(), reference[c].begin()));
        EXPECT_TRUE(std::equal(resumed[c].begin(), resumed[c].end(), reference[c].begin() + 512));
    }

    buffer->invalidate();
    for (const auto& channel : harness.render(stretch, {512}))
        for (double value : channel)
            ASSERT_EQ(value, 0.0);

    EXPECT_THROW(stretch->setBuffer(noiseBuffer(100, 1, false), harness.engine()), BufferChannelCountError);
    EXPECT_NO_THROW(stretch->setBuffer(noiseBuffer(100, 2, false), harness.engine()));
}

// Another window replaces the Hann table from the next block; none returns to it.
TEST(TimeStretch, WindowReplacement) {
    Settings settings;
    settings.windowSize = 0.001;
    settings.overlap = 1;
    GeneratorHarness harness;
    const auto stretch = stretcher(countingBuffer(1000), settings);
    const auto hann = harness.renderChannel(stretch, {48});
    EXPECT_EQ(hann[0], 0.0); // the Hann table starts at 0
    stretch->setWindow(flatWindow(), harness.engine());
    const auto flat = harness.renderChannel(stretch, {48});
    for (size_t n = 0; n < 48; ++n)
        EXPECT_NEAR(flat[n], 499.5 + static_cast<double>(n), 1e-9) << n;
    stretch->setWindow(nullptr, harness.engine());
    EXPECT_EQ(harness.renderChannel(stretch, {48})[0], 0.0);
}

// One channel: with more, each block runs the channels one after the other from the one random state, so
// where the blocks end decides which channel draws which numbers.
TEST(TimeStretch, SameSamplesOverOddSegmentLengths) {
    Settings settings;
    settings.posDispersion = 0.05;
    settings.pitchDispersion = 0.1;
    settings.timeDispersion = 0.003;
    settings.jitter = 0.5;
    settings.windowSize = 0.02;
    settings.interpolation = TableInterpolation::cubic;
    const auto buffer = noiseBuffer(9600, 1, false);
    const std::vector<int64_t> odd = {1, 7, 63, 64, 65, 511, 512, 512, 512, 1, 500, 77, 300};
    const auto pieces = GeneratorHarness().render(stretcher(buffer, settings), odd);
    const auto whole = GeneratorHarness().render(stretcher(buffer, settings), blocksOf(3125));
    EXPECT_EQ(pieces, whole);
}

// The grain length is fixed at the first block: a later sample-rate change keeps it. Window sizes below
// 1 ms count as 1 ms and overlaps below 1 as 1.
TEST(TimeStretch, WindowFixedAtTheFirstBlockAndFloors) {
    GeneratorHarness harness;
    const auto stretch = stretcher(countingBuffer(100), {});
    harness.render(stretch, {1});
    harness.engine().setSampleRate(96000.0);
    harness.render(stretch, {512});
    EXPECT_EQ(stretch->_windowSizeSamples, 4800);
    Settings tiny;
    tiny.windowSize = notANumber;
    tiny.overlap = -3;
    const auto floored = stretcher(countingBuffer(100), tiny);
    EXPECT_EQ(floored->_windowSize, 0.001);
    EXPECT_EQ(floored->_overlap, 1);
    tiny.windowSize = 0.0;
    EXPECT_EQ(stretcher(countingBuffer(100), tiny)->_windowSize, 0.001);
}

// Rates that are not finite play at rate 0; positions and jitters that are not numbers count as 1 and 0; a
// time dispersion that is not finite jitters nothing. Nothing that is not finite reaches the output.
TEST(TimeStretch, UnusableValuesNeverReachTheOutput) {
    for (const double unusable : {notANumber, inf, -inf}) {
        Settings settings;
        settings.pitchRatio = sequence({unusable, 1.0, 2.0});
        settings.pitchDispersion = sequence({0.0, unusable});
        settings.pos = sequence({unusable, 0.3});
        settings.posDispersion = sequence({unusable, 0.1, 0.0});
        settings.timeDispersion = unusable;
        settings.jitter = sequence({unusable, 0.5});
        settings.windowSize = 0.01;
        const auto stretch = stretcher(noiseBuffer(9600, 1, false), settings);
        GeneratorHarness harness;
        const auto out = harness.renderChannel(stretch, blocksOf(20000));
        for (size_t n = 0; n < out.size(); ++n)
            ASSERT_TRUE(std::isfinite(out[n])) << unusable << " " << n;
        EXPECT_EQ(stretch->_schedulers[0]._nextHopSize, 120.0) << unusable;
        double peak = 0.0;
        for (double value : out)
            peak = std::max(peak, std::abs(value));
        EXPECT_GT(peak, 0.1) << unusable;
    }
}

TEST(TimeStretch, AmplitudeIsALiveParameter) {
    const auto buffer = noiseBuffer(9600, 1, false);
    GeneratorHarness harness;
    const auto stretch = stretcher(buffer, {});
    EXPECT_EQ(stretch->amp(), 1.0);
    const auto unit = GeneratorHarness().renderChannel(stretcher(buffer, {}), blocksOf(2048));
    stretch->setAmp(0.5);
    EXPECT_EQ(stretch->ampNode().value(), 0.5);
    const auto half = harness.renderChannel(stretch, blocksOf(2048));
    for (size_t n = 0; n < half.size(); ++n)
        ASSERT_NEAR(half[n], 0.5 * unit[n], 1e-12) << n;
}

// A 3 s sine made by sox, read through at half speed by a line from 0 to 1 over 6 s, keeps its pitch. The
// row's window and overlap with 10 ms of hop jitter: without jitter successive grains of this sine start
// 5.5 cycles apart and meet in antiphase, which aubiopitch hears about 5 Hz low.
TEST(TimeStretchPeers, StretchingASoxSineToTwiceItsLengthKeepsItsPitch) {
    QuenmoorTest::TemporaryFolder folder;
    const std::string path = (folder / "sine.wav").string();
    const auto made = QuenmoorTest::runTool({"sox", "-n", "-r", "48000", "-c", "1", "-b", "32", "-e",
                                             "floating-point", path, "synth", "3", "sine", "440"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const auto buffer = QuenmoorBuffer::load(path, 0, false);
    Settings settings;
    settings.pos = make<Line::Control>(0.0, 1.0, 6.0, DoneAction::nothing, 1.0, 0.0);
    settings.loop = false;
    settings.timeDispersion = 0.01;
    const auto out = GeneratorHarness().renderChannel(stretcher(buffer, settings), blocksOf(288000));
    EXPECT_NEAR(aubioMedianPitchOf(out, 48000.0, (folder / "stretched.wav").string()), 440.0, 5.0);
}

TEST(TimeStretch, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    Settings busy;
    busy.pos = sequence({0.1, 0.5, 0.9});
    busy.pitchRatio = sequence({1.0, -0.5, notANumber});
    busy.posDispersion = 0.1;
    busy.pitchDispersion = 0.2;
    busy.timeDispersion = 0.002;
    busy.jitter = 1.0;
    busy.windowSize = 0.05;
    busy.overlap = 100;
    busy.interpolation = TableInterpolation::cubic;
    Settings plain;
    plain.window = flatWindow();
    plain.loop = false;
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        stretcher(noiseBuffer(48000, 2, false), busy),
        stretcher(noiseBuffer(4800, 1, false), plain),
    };
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
