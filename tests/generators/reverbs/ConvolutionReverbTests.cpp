// The convolution reverb: a null test against sox's fir effect with the same coefficients (two partition
// sizes, engine blocks of 512 and 300), the exact delay of an impulse response [1], the mix edges, a
// two-channel impulse response, the partition count, and what construction refuses.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/reverbs/ConvolutionReverb.hpp"
#include "QuenmoorSynth/generators/reverbs/ReverbErrors.hpp"

#include "tests/generators/reverbs/DynamicsReverbTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorDynamicsTest;

namespace {

/// A buffer of the channels given, as long as the longest; a shorter channel is followed by silence.
std::shared_ptr<QuenmoorBuffer> bufferOf(const std::vector<std::vector<double>>& channels) {
    size_t frames = 0;
    for (const std::vector<double>& channel : channels)
        frames = std::max(frames, channel.size());
    auto buffer =
        std::make_shared<QuenmoorBuffer>(static_cast<int64_t>(frames), static_cast<int64_t>(channels.size()));
    for (size_t c = 0; c < channels.size(); ++c)
        for (size_t k = 0; k < frames; ++k)
            buffer->setValue(k < channels[c].size() ? channels[c][k] : 0.0, static_cast<int64_t>(k),
                             static_cast<int64_t>(c));
    return buffer;
}

/// 1000 seeded random taps under an exponential decay.
std::vector<double> decayingTaps(size_t count) {
    std::mt19937 engine(99);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> taps(count);
    for (size_t k = 0; k < count; ++k)
        taps[k] = uniform(engine) * std::exp(-static_cast<double>(k) / 200.0);
    return taps;
}

} // namespace

// Wet only, against `sox in.wav ref.wav fir coefs`: the coefficients are the taps after len − 1 zeros, which
// cancels sox's linear-phase delay compensation, so the reference is the plain linear convolution; ours lags
// it by exactly P frames. The difference peaks below −100 dBFS.
TEST(ConvolutionReverbPeers, NullTestAgainstSoxFir) {
    QuenmoorTest::TemporaryFolder folder;
    const int64_t frames = 48000;
    const auto input = whiteNoise(static_cast<size_t>(frames), 0.5);
    const auto taps = decayingTaps(1000);
    const std::string inPath = (folder / "in.wav").string();
    writeWav(input, 48000.0, inPath);
    const std::string coefsPath = (folder / "coefs.txt").string();
    {
        std::ofstream coefs(coefsPath);
        coefs.precision(17);
        for (size_t k = 0; k + 1 < taps.size(); ++k)
            coefs << "0\n";
        for (double tap : taps)
            coefs << tap << "\n";
    }
    const std::string refPath = (folder / "ref.wav").string();
    const auto fir =
        QuenmoorTest::runTool({"sox", inPath, "-b", "32", "-e", "floating-point", refPath, "fir", coefsPath});
    ASSERT_EQ(fir.exitCode, 0) << fir.output;
    const auto ir = bufferOf({taps});
    for (const int64_t partition : {int64_t{256}, int64_t{4096}}) {
        const std::string padded = (folder / ("ref" + std::to_string(partition) + ".wav")).string();
        const auto pad =
            QuenmoorTest::runTool({"sox", refPath, padded, "pad", std::to_string(partition) + "s", "trim",
                                   "0", std::to_string(frames) + "s"});
        ASSERT_EQ(pad.exitCode, 0) << pad.output;
        for (const int64_t block : {int64_t{512}, int64_t{300}}) {
            const auto reverb =
                make<ConvolutionReverb::Audio>(sequence(input), *ir, partition, 1.0, 1.0, 0.0);
            const auto out = renderSamples(reverb, frames, block);
            const std::string outPath =
                (folder / ("out" + std::to_string(partition) + "-" + std::to_string(block) + ".wav"))
                    .string();
            writeWav(out, 48000.0, outPath);
            const double peakDb = soxStat({"-m", "-v", "1", outPath, "-v", "-1", padded}, "Pk lev dB");
            EXPECT_LT(peakDb, -100.0) << "partition " << partition << " block " << block;
        }
    }
}

// An impulse response [1] with mix 1 returns the input exactly P frames late, the first P frames silent,
// whether P is smaller than the engine block or larger; the split into blocks does not matter.
TEST(ConvolutionReverb, UnitImpulseResponseDelaysByThePartition) {
    const auto ir = bufferOf({{1.0}});
    const auto input = whiteNoise(20000, 0.5);
    for (const int64_t partition : {int64_t{4}, int64_t{256}, int64_t{8192}}) {
        for (const int64_t block : {int64_t{512}, int64_t{300}, int64_t{7}}) {
            const auto reverb =
                make<ConvolutionReverb::Audio>(sequence(input), *ir, partition, 1.0, 1.0, 0.0);
            const auto out = renderSamples(reverb, 20000, block);
            for (int64_t i = 0; i < 20000; ++i) {
                const double expected = i < partition ? 0.0 : input[static_cast<size_t>(i - partition)];
                ASSERT_NEAR(out[static_cast<size_t>(i)], expected, 1e-6)
                    << "partition " << partition << " block " << block << " frame " << i;
            }
        }
    }
}

// mix 0 (or below): every channel is the input, undelayed; above 1 or NaN: wet only. A constant input is fed
// to every frame.
TEST(ConvolutionReverb, MixEdgesAndConstantInput) {
    const auto ir = bufferOf({{0.5, 0.25}, {1.0, 0.0}});
    const auto input = whiteNoise(2048, 0.5);
    for (const double mix : {0.0, -2.0}) {
        const auto dry = make<ConvolutionReverb::Audio>(sequence(input), *ir, 256, mix, 1.0, 0.0);
        QuenmoorTest::GeneratorHarness harness;
        const auto out = harness.render(dry, blocksOf(2048, 300));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], input);
        EXPECT_EQ(out[1], input);
    }
    for (const double mix : {1.0, 3.0, std::numeric_limits<double>::quiet_NaN()}) {
        const auto wet = make<ConvolutionReverb::Audio>(0.5, *ir, 16, mix, 1.0, 0.0);
        QuenmoorTest::GeneratorHarness harness;
        const auto out = harness.render(wet, {64});
        for (int64_t i = 0; i < 64; ++i) {
            // channel 0: 0.5·0.5 from frame P on, plus 0.25·0.5 one frame later; channel 1: 0.5 from P on.
            const double left = i < 16 ? 0.0 : (i == 16 ? 0.25 : 0.375);
            const double right = i < 16 ? 0.0 : 0.5;
            ASSERT_NEAR(out[0][static_cast<size_t>(i)], left, 1e-7) << mix << " " << i;
            ASSERT_NEAR(out[1][static_cast<size_t>(i)], right, 1e-7) << mix << " " << i;
        }
    }
}

TEST(ConvolutionReverb, PartitionCountAndRefusals) {
    const auto second = bufferOf({std::vector<double>(48000, 0.0)});
    const auto reverb = make<ConvolutionReverb::Audio>(0.0, *second, 256, 0.5, 1.0, 0.0);
    EXPECT_EQ(reverb->_numPartitions, 188);
    EXPECT_EQ(reverb->outputChannelCount(), 1);

    const auto longest = std::make_shared<QuenmoorBuffer>(16384 * 4, 1);
    EXPECT_EQ(make<ConvolutionReverb::Audio>(0.0, *longest, 4, 0.5, 1.0, 0.0)->_numPartitions, 16384);
    const auto tooLong = std::make_shared<QuenmoorBuffer>(16384 * 4 + 1, 1);
    const auto kindOf = [](const QuenmoorBuffer& ir, int64_t partition) {
        try {
            make<ConvolutionReverb::Audio>(0.0, ir, partition, 0.5, 1.0, 0.0);
        } catch (const ReverbError& error) {
            return static_cast<int>(error.kind());
        }
        return -1;
    };
    const int size = static_cast<int>(ReverbError::Kind::partitionSize);
    const int response = static_cast<int>(ReverbError::Kind::impulseResponse);
    EXPECT_EQ(kindOf(*tooLong, 4), response);
    for (const int64_t partition :
         {int64_t{0}, int64_t{2}, int64_t{3}, int64_t{100}, int64_t{16384}, int64_t{-256}})
        EXPECT_EQ(kindOf(*second, partition), size) << partition;
    const auto invalid = bufferOf({{1.0}});
    invalid->invalidate();
    EXPECT_EQ(kindOf(*invalid, 256), response);
}

// One sample that is not finite, or so large that the 32-bit products overflow, would make the channel's wet
// output NaN for good: such responses are refused when the reverb is built.
TEST(ConvolutionReverb, ResponsesWithSamplesThatAreNotFiniteOrTooLargeAreRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1e38, -2e6}) {
        const auto ir = bufferOf({{0.5, 0.25, 0.0, 0.1}, {0.5, 0.25, bad, 0.1}});
        try {
            make<ConvolutionReverb::Audio>(0.0, *ir, 4, 0.0, 1.0, 0.0);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const ReverbError& error) {
            EXPECT_EQ(error.kind(), ReverbError::Kind::impulseResponse) << bad;
        }
    }
    const auto loudest = bufferOf({{convolutionReverbMaxResponseMagnitude, -1e6}});
    EXPECT_NO_THROW(make<ConvolutionReverb::Audio>(0.0, *loudest, 4, 0.5, 1.0, 0.0));
}

// At mix 0 the output is the input, sample for sample, also while the wet path overflows the 32-bit
// transforms (an input of 1e37 does).
TEST(ConvolutionReverb, MixZeroPassesTheInputExactlyWhateverTheWetPathHolds) {
    std::vector<double> input = whiteNoise(4096, 1.0);
    for (size_t i = 0; i < input.size(); i += 3)
        input[i] *= 1e37;
    const auto ir = bufferOf({{1.0, 0.5, 0.25}, {0.3, 0.0, 0.2}});
    const auto reverb = make<ConvolutionReverb::Audio>(sequence(input), *ir, 64, 0.0, 1.0, 0.0);
    QuenmoorTest::GeneratorHarness harness;
    const auto blocks = blocksOf(4096, 300);
    const auto channels = harness.render(reverb, blocks);
    ASSERT_EQ(channels.size(), 2u);
    for (size_t channel = 0; channel < 2; ++channel) {
        const std::vector<double>& out = channels[channel];
        ASSERT_EQ(out.size(), input.size());
        for (size_t i = 0; i < input.size(); ++i)
            ASSERT_EQ(out[i], input[i]) << "channel " << channel << " sample " << i;
    }
}

TEST(ConvolutionReverb, RenderingAllocatesNothing) {
    QuenmoorTest::GeneratorHarness harness;
    const auto ir = bufferOf({decayingTaps(3000), decayingTaps(2000)});
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<ConvolutionReverb::Audio>(looping(whiteNoise(4096, 0.5)), *ir, 256, 0.5, 1.0, 0.0),
        make<ConvolutionReverb::Audio>(looping(whiteNoise(4096, 0.5)), *ir, 1024, 0.3, 0.5, 0.0),
    };
    const auto counts = harness.allocationsWhilePulling(generators, {512, 300, 7, 512, 512, 512});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
