// The noise frame and white noise: the step and the seed rule against their worked values, the control
// ramp, segment independence, the level sox measures, no allocation on the audio thread, and the draws of
// several noises side by side.

#include "QuenmoorSynth/audiofiles/WavFile.hpp"
#include "QuenmoorSynth/generators/noise/NoiseBase.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoiseKernels.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/ProcessorFeatures.hpp"

#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

std::vector<double> render(const ValidGeneratorInput& generator, const std::vector<int64_t>& segments) {
    GeneratorHarness harness;
    return harness.renderChannel(generator, segments);
}

} // namespace

TEST(NoiseFrame, StepFromStateOneGivesTheWorkedStates) {
    uint64_t state = 1;
    EXPECT_EQ(xorshift64NextRaw(state), 0x40822041ULL);
    EXPECT_EQ(xorshift64NextRaw(state), 0x100041060C011441ULL);
    EXPECT_EQ(xorshift64NextRaw(state), 0x9B1E842F6E862629ULL);
    EXPECT_EQ(state, 0x9B1E842F6E862629ULL);
}

TEST(NoiseFrame, SeedRule) {
    struct Case {
        std::optional<uint64_t> seed;
        uint64_t constant;
        uint64_t state;
    };
    const std::vector<Case> cases = {
        {0, WhiteNoise::Audio::seedConstant, 0x7FBDBEEE90A42F0BULL},
        {0, WhiteNoise::Control::seedConstant, 0x7B081B4A6F5BB692ULL},
        {1, WhiteNoise::Audio::seedConstant, 0xA11000015A5A3C3DULL},
        {1, WhiteNoise::Control::seedConstant, 0xA5A5A5A5A5A5A5A4ULL},
        // A seed equal to the constant starts from the constant, never from 0.
        {WhiteNoise::Audio::seedConstant, WhiteNoise::Audio::seedConstant, WhiteNoise::Audio::seedConstant},
        // With S = 0: 0 becomes the default seed, anything else is the state itself.
        {0, 0, quenmoorGranularDefaultSeed},
        {12345, 0, 12345},
    };
    for (const Case& c : cases)
        EXPECT_EQ(noiseSeedState(c.seed, c.constant), c.state) << *c.seed << " ^ " << c.constant;
    EXPECT_NE(noiseSeedState(std::nullopt, 0), 0u);
}

TEST(WhiteNoise, GoldenValuesBitForBit) {
    auto seed0 = make<WhiteNoise::Audio>(uint64_t{0}, 1.0, 0.0);
    EXPECT_EQ(seed0->rngState, 0x7FBDBEEE90A42F0BULL);
    const auto samples = render(seed0, {3});
    EXPECT_EQ(samples, (std::vector<double>{0.1384104473586787, -0.8088602020035399, -0.2060815463011334}));

    EXPECT_EQ(render(make<WhiteNoise::Audio>(uint64_t{1}, 1.0, 0.0), {1})[0], 0.42514333910352886);
    EXPECT_EQ(render(make<WhiteNoise::Audio>(WhiteNoise::Audio::seedConstant, 1.0, 0.0), {1})[0],
              0.42514333898621737);
}

TEST(WhiteNoise, ControlRampsToOneDrawPerSegment) {
    auto noise = make<WhiteNoise::Control>(uint64_t{1}, 1.0, 0.0);
    EXPECT_EQ(noise->rngState, 0xA5A5A5A5A5A5A5A4ULL);
    GeneratorHarness harness;
    const auto first = harness.pull(noise, 64)[0];
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first[0], -0.0010579427090270342);
    EXPECT_EQ(first[63], -0.06770833337773019);
    EXPECT_EQ(noise->previousOutputValue, -0.06770833337773019);
    for (size_t i = 1; i < first.size(); ++i)
        EXPECT_NEAR(first[i] - first[i - 1], first[0], 1e-15);

    // A second segment starts from where the first ended.
    const auto second = harness.pull(noise, 10)[0];
    EXPECT_EQ(noise->_rampTarget, second[9]);
    EXPECT_NEAR(second[0], first[63] + (second[9] - first[63]) / 10.0, 1e-15);
}

TEST(WhiteNoise, ControlWithCountZeroStillDrawsAndMovesTheRamp) {
    auto a = make<WhiteNoise::Control>(uint64_t{7}, 1.0, 0.0);
    auto b = make<WhiteNoise::Control>(uint64_t{7}, 1.0, 0.0);
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(1);
    const uint64_t before = a->rngState;
    a->calculatedSamples(graph, 0);
    EXPECT_NE(a->rngState, before);
    EXPECT_EQ(a->previousOutputValue, 0.0);
    uint64_t state = b->rngState;
    const double firstDraw = xorshift64Next(state);
    EXPECT_EQ(a->_rampTarget, firstDraw);
    // The next block ramps from the newer value: its last sample is the second draw.
    const double secondDraw = xorshift64Next(state);
    EXPECT_EQ(harness.pull(a, 4)[0][3], secondDraw);
}

TEST(WhiteNoise, ControlMultiplyAddScalesTheOutputButNotTheRamp) {
    auto plain = make<WhiteNoise::Control>(uint64_t{3}, 1.0, 0.0);
    auto scaled = make<WhiteNoise::Control>(uint64_t{3}, 2.0, 0.5);
    const auto p = render(plain, {16, 16});
    const auto s = render(scaled, {16, 16});
    for (size_t i = 0; i < p.size(); ++i)
        EXPECT_EQ(s[i], p[i] * 2.0 + 0.5);
    EXPECT_EQ(scaled->_rampTarget, plain->_rampTarget);
    EXPECT_EQ(scaled->previousOutputValue, s.back());
}

TEST(WhiteNoise, SeedsAndRatesDecideTheSequence) {
    const std::vector<int64_t> odd = {1, 7, 63, 64, 65, 511, 512};
    const auto cut = render(make<WhiteNoise::Audio>(uint64_t{42}, 0.5, 0.1), odd);
    const auto whole = render(make<WhiteNoise::Audio>(uint64_t{42}, 0.5, 0.1), {512, 512, 199});
    EXPECT_EQ(cut, whole);
    const auto control = render(make<WhiteNoise::Control>(uint64_t{42}, 1.0, 0.0), {1});
    const auto audio = render(make<WhiteNoise::Audio>(uint64_t{42}, 1.0, 0.0), {1});
    EXPECT_NE(control[0], audio[0]);
    // Without a seed, one clock reading each: different generators of a class rarely agree, but each one
    // stays inside [-1, 1].
    const auto unseeded = render(make<WhiteNoise::Audio>(std::nullopt, 1.0, 0.0), {512, 512});
    for (double x : unseeded)
        ASSERT_TRUE(x >= -1.0 && x <= 1.0) << x;
}

TEST(WhiteNoise, BipolarDrawReachesBothEnds) {
    // Reading the state word after the step: the step is invertible, so walk it backwards from the wanted
    // word. x ^= x << 17 etc. are each undone by repeating the shift until it runs out.
    const auto inverse = [](uint64_t y) {
        const auto undoLeft = [](uint64_t v, int s) {
            uint64_t x = v;
            for (int i = 0; i < 64 / s + 1; ++i)
                x = v ^ (x << s);
            return x;
        };
        const auto undoRight = [](uint64_t v, int s) {
            uint64_t x = v;
            for (int i = 0; i < 64 / s + 1; ++i)
                x = v ^ (x >> s);
            return x;
        };
        return undoLeft(undoRight(undoLeft(y, 17), 7), 13);
    };
    uint64_t low = inverse(512);
    EXPECT_EQ(xorshift64Next(low), -1.0);
    uint64_t high = inverse(~uint64_t{0} - 1000);
    EXPECT_EQ(xorshift64Next(high), 1.0);
}

TEST(WhiteNoise, TenSecondsHaveTheRmsOfAUniformLawBySox) {
    const int64_t n = 480000;
    std::vector<int64_t> segments(n / 512, 512);
    segments.push_back(n % 512);
    const auto samples = render(make<WhiteNoise::Audio>(uint64_t{0}, 1.0, 0.0), segments);
    ASSERT_EQ(samples.size(), static_cast<size_t>(n));

    QuenmoorTest::TemporaryFolder folder;
    const auto path = folder / "white.wav";
    {
        std::vector<float> narrow(samples.begin(), samples.end());
        WavFileWriter writer(path, 1, 48000.0, WavEncoding::float32);
        writer.write(narrow, n);
        writer.finalize();
    }
    const QuenmoorTest::ToolResult stat = QuenmoorTest::runTool({"sox", path.string(), "-n", "stat"});
    ASSERT_EQ(stat.exitCode, 0) << stat.output;
    const auto number = [&](const std::string& label) {
        const size_t at = stat.output.find(label);
        EXPECT_NE(at, std::string::npos) << stat.output;
        std::istringstream rest(stat.output.substr(at + label.size()));
        double value = NAN;
        rest >> value;
        return value;
    };
    EXPECT_NEAR(number("RMS     amplitude:"), 0.577, 0.005) << stat.output;
    EXPECT_LE(number("Maximum amplitude:"), 1.0);
    EXPECT_GE(number("Minimum amplitude:"), -1.0);
}

namespace {

/// The starting state and draws of tools/rng_oracle.py, an independent model of the step and the seed rule.
std::pair<uint64_t, std::vector<double>> oracle(uint64_t seed, uint64_t constant, int count) {
    const QuenmoorTest::ToolResult result = QuenmoorTest::runTool(
        {"/usr/bin/python3", std::string(QUENMOOR_SOURCE_DIR) + "/tools/rng_oracle.py", "--seed",
         std::to_string(seed), "--constant", std::to_string(constant), "--count", std::to_string(count)});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    std::getline(lines, line);
    const uint64_t state = line.size() > 6 ? std::stoull(line.substr(6), nullptr, 16) : 0;
    std::vector<double> draws;
    while (std::getline(lines, line))
        draws.push_back(std::strtod(line.c_str(), nullptr));
    return {state, draws};
}

} // namespace

TEST(WhiteNoise, AgreesWithAnIndependentModelBitForBit) {
    for (const uint64_t seed : {uint64_t{0}, uint64_t{1}, WhiteNoise::Audio::seedConstant,
                                WhiteNoise::Control::seedConstant, uint64_t{12345678901234567890u}}) {
        SCOPED_TRACE(seed);
        auto audio = make<WhiteNoise::Audio>(seed, 1.0, 0.0);
        const auto [audioState, audioDraws] = oracle(seed, WhiteNoise::Audio::seedConstant, 4096);
        EXPECT_EQ(audio->rngState, audioState);
        EXPECT_EQ(render(audio, {1, 511, 512, 512, 512, 512, 512, 512, 512}), audioDraws);

        auto control = make<WhiteNoise::Control>(seed, 1.0, 0.0);
        const auto [controlState, controlDraws] = oracle(seed, WhiteNoise::Control::seedConstant, 64);
        EXPECT_EQ(control->rngState, controlState);
        GeneratorHarness harness;
        for (double draw : controlDraws) {
            harness.pull(control, 3);
            ASSERT_EQ(control->_rampTarget, draw);
        }
    }
}

TEST(WhiteNoise, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<WhiteNoise::Audio>(uint64_t{1}, 1.0, 0.0),
        make<WhiteNoise::Audio>(uint64_t{2}, 0.5, make<WhiteNoise::Control>(uint64_t{3}, 1.0, 0.0)),
        make<WhiteNoise::Control>(uint64_t{4}, 2.0, 1.0),
    };
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}

namespace {

/// The state whose next xorshift step is `word`: each of the three shift-xors undone, the last first.
uint64_t stateBefore(uint64_t word) {
    const auto undoLeft = [](uint64_t y, int shift) {
        uint64_t x = y;
        for (int s = shift; s < 64; s += shift)
            x ^= y << s;
        return x;
    };
    const auto undoRight = [](uint64_t y, int shift) {
        uint64_t x = y;
        for (int s = shift; s < 64; s += shift)
            x ^= y >> s;
        return x;
    };
    return undoLeft(undoRight(undoLeft(word, 17), 7), 13);
}

uint64_t bitsOf(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

/// Draws `voices` noises side by side with `draw` from `seeds`; returns the draws, noise after noise, and
/// the states left.
template <class Draw>
std::pair<std::vector<uint64_t>, std::vector<uint64_t>>
drawnTogether(Draw draw, const std::vector<uint64_t>& seeds, int64_t count) {
    std::vector<uint64_t> states = seeds;
    std::vector<std::vector<double>> blocks(seeds.size(),
                                            std::vector<double>(static_cast<size_t>(count) + 1, 7.0));
    std::vector<double*> outputs;
    std::vector<uint64_t*> statePointers;
    for (size_t j = 0; j < seeds.size(); ++j) {
        outputs.push_back(blocks[j].data());
        statePointers.push_back(&states[j]);
    }
    draw(outputs.data(), statePointers.data(), static_cast<int64_t>(seeds.size()), count);
    std::vector<uint64_t> bits;
    for (const auto& block : blocks)
        for (double value : block)
            bits.push_back(bitsOf(value));
    return {bits, states};
}

} // namespace

// The noises of a sum draw side by side, four to an AVX2 register where the processor has AVX2; both forms
// must draw, noise by noise, what each noise draws alone, including the words whose conversion rounds.
TEST(WhiteNoise, DrawsSideBySideAreEachNoiseAloneBitForBit) {
    // Words whose conversion to a double rounds: ties to even below and above 2^63, the largest words (which
    // round to 2^64, a draw of exactly 1), 2^53 + 1, and words with one half empty.
    const std::vector<uint64_t> words = {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFC00ULL, 0xFFFFFFFFFFFFFBFFULL,
                                         0x8000000000000400ULL, 0x8000000000000C00ULL, 0x8000000000000401ULL,
                                         0x0020000000000001ULL, 0x0020000000000003ULL, 0x00000000FFFFFFFFULL,
                                         0xFFFFFFFF00000000ULL, 0x0000000000000001ULL, 0x7FFFFFFFFFFFFFFFULL};
    std::vector<uint64_t> seeds;
    for (uint64_t word : words)
        seeds.push_back(stateBefore(word));
    for (uint64_t k = 1; seeds.size() < 24; ++k)
        seeds.push_back(k * 0x9E3779B97F4A7C15ULL);

    // The first draw from each of the states above is the word's own conversion.
    for (size_t j = 0; j < words.size(); ++j) {
        uint64_t state = seeds[j];
        const double u = static_cast<double>(words[j]) * 5.421010862427522e-20;
        EXPECT_EQ(bitsOf(xorshift64Next(state)), bitsOf((u + u) - 1.0)) << std::hex << words[j];
    }

    const bool avx2 = processorHasAvx2();
    for (const int64_t count : {1, 3, 63, 64, 65, 512}) {
        for (int64_t voices = 1; voices <= WhiteNoiseKernels::maxVoices; ++voices) {
            SCOPED_TRACE(testing::Message() << count << " samples, " << voices << " noises");
            // Every seed takes its turn in every lane.
            for (size_t first = 0; first + static_cast<size_t>(voices) <= seeds.size(); first += 3) {
                const std::vector<uint64_t> group(seeds.begin() + static_cast<std::ptrdiff_t>(first),
                                                  seeds.begin() + static_cast<std::ptrdiff_t>(first) +
                                                      voices);
                std::vector<uint64_t> aloneBits;
                std::vector<uint64_t> aloneStates;
                for (uint64_t seed : group) {
                    uint64_t state = seed;
                    for (int64_t i = 0; i < count; ++i)
                        aloneBits.push_back(bitsOf(xorshift64Next(state)));
                    aloneBits.push_back(bitsOf(7.0)); // past the end: untouched
                    aloneStates.push_back(state);
                }
                const auto scalar = drawnTogether(WhiteNoiseKernels::drawTogetherScalar, group, count);
                ASSERT_EQ(scalar.first, aloneBits);
                ASSERT_EQ(scalar.second, aloneStates);
                if (!avx2) continue;
                const auto wide = drawnTogether(WhiteNoiseKernels::drawTogetherAvx2, group, count);
                ASSERT_EQ(wide.first, aloneBits);
                ASSERT_EQ(wide.second, aloneStates);
            }
        }
    }
    if (!avx2) GTEST_SKIP() << "this processor has no AVX2: only the plain form was compared";
}
