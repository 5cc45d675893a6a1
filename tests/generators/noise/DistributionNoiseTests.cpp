// The distribution noises: every law against its formula on a copy of the state word, the edge cases of the
// parameters, the laws scipy recognises in 22 s of output, the guards under flush-to-zero, and no
// allocation on the audio thread.

#include "QuenmoorSynth/generators/noise/DistributionNoises.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

// The smallest positive double, 2^-1074. As the floor inside std::log it turns log(0) = -inf into
// about -744.44, so a draw of 0 stays finite.
constexpr double tiny = std::numeric_limits<double>::denorm_min();
constexpr double pi = 3.141592653589793;

// The harness is new for each call, but the draws go on from the generator's own state word, which
// is why a test can compare that word after the render.
std::vector<double> render(const ValidGeneratorInput& generator, const std::vector<int64_t>& segments) {
    GeneratorHarness harness;
    return harness.renderChannel(generator, segments);
}

/// The laws written out from their definitions with std::max, on a state word.
using Formula = std::function<double(uint64_t&)>;

// One law to compare. The audio generator is built with the same parameters that the formula has
// written in as numbers, so the two must be changed together. The formula advances the word it is
// given by as many draws as the generator takes for one sample.
struct LawCase {
    std::string name;
    std::shared_ptr<GeneratorBase> audio;
    uint64_t audioConstant;
    Formula formula;
};

double u(uint64_t& s) {
    return QuenmoorRandom::unit(s);
}

// A scale of 1 and an offset of 0 leave the bare law in the output. The negative Gauss and Laplace
// parameters are expected to act by their size, -0.3 as 0.3 and -2.0 as 2.0. The gamma, beta and
// poisson formulas call the library's own samplers, so they check the parameters, the starting
// word and the order of draws rather than the law itself.
std::vector<LawCase> lawCases(uint64_t seed) {
    return {
        {"uniform", make<UniformNoise::Audio>(-2.0, 3.0, seed, 1.0, 0.0), UniformNoise::Audio::seedConstant,
         [](uint64_t& s) { return -2.0 + u(s) * 5.0; }},
        {"gauss", make<GaussNoise::Audio>(-0.3, 1.5, seed, 1.0, 0.0), GaussNoise::Audio::seedConstant,
         [](uint64_t& s) {
             // The two draws are separate initialisers, so u1 is taken before u2. With u1 = 0 the
             // radius is sqrt(2 * 744.44) * 0.3, about 11.58, the farthest a sample can lie from
             // 1.5.
             const double u1 = u(s), u2 = u(s);
             return (std::sqrt(-2.0 * std::log(std::max(tiny, u1))) * 0.3) *
                        std::cos(u2 * 6.283185307179586) +
                    1.5;
         }},
        {"cauchy", make<CauchyNoise::Audio>(-5.0, 0.5, true, seed, 1.0, 0.0),
         CauchyNoise::Audio::seedConstant,
         [](uint64_t& s) {
             // The fold comes last, after the centre is added: u = 0.75 gives tan(pi / 4) = 1,
             // then -5 + 0.5 = -4.5, and 4.5 as the sample.
             return std::fabs(-5.0 + 0.5 * std::tan(pi * (std::min(std::max(tiny, u(s)), 1.0) - 0.5)));
         }},
        {"laplace", make<LaplaceNoise::Audio>(-2.0, seed, 1.0, 0.0), LaplaceNoise::Audio::seedConstant,
         [](uint64_t& s) {
             // One draw picks both the side and the distance: v = 0.25 gives 2 * log(0.5) = -1.386
             // and v = 0.75 gives +1.386.
             const double v = u(s);
             return v < 0.5 ? 2.0 * std::log(2.0 * std::max(tiny, v))
                            : -2.0 * std::log(2.0 * std::max(tiny, 1.0 - v));
         }},
        {"alaplace", make<ALaplaceNoise::Audio>(2.0, seed, 1.0, 0.0), ALaplaceNoise::Audio::seedConstant,
         [](uint64_t& s) {
             const double v = u(s);
             // The break at 0.7 makes the sides unequal: v = 0.35 gives 2.857 * log(0.5) = -1.98,
             // while v = 0.85, halfway through the upper part, gives about +4.62.
             if (v < 0.7) return (2.0 / 0.7) * std::log(std::max(tiny, v / 0.7));
             // 0.30000000000000004 is what 1.0 - 0.7 yields in doubles. Writing 0.3 here would
             // change the last bits and break the exact comparison.
             return (2.0 / -0.30000000000000004) * std::log(std::max(tiny, (1.0 - v) / 0.30000000000000004));
         }},
        {"logistic", make<LogisticNoise::Audio>(0.5, seed, 1.0, 0.0), LogisticNoise::Audio::seedConstant,
         [](uint64_t& s) {
             // A draw of 0.5 gives log(1) = 0, and 0.75 gives log(3) * 0.5 = 0.549. The upper
             // limit keeps 1 - v from going negative, where the logarithm would be NaN.
             const double v = std::min(std::max(tiny, u(s)), 1.0);
             return std::log(v / (1.0 - v)) * 0.5;
         }},
        {"hcos", make<HcosNoise::Audio>(3.0, seed, 1.0, 0.0), HcosNoise::Audio::seedConstant,
         [](uint64_t& s) {
             // asin ends at pi / 2 on either side, so the output reaches only half the parameter:
             // 3.0 gives at most 1.5.
             const double v = u(s);
             return std::asin((v + v) - 1.0) * (3.0 / pi);
         }},
        {"arcsin", make<ArcsinNoise::Audio>(3.0, seed, 1.0, 0.0), ArcsinNoise::Audio::seedConstant,
         [](uint64_t& s) { return std::sin(u(s) * pi - 1.5707963267948966) * 3.0; }},
        {"exponential", make<ExponentialNoise::Audio>(4.0, seed, 1.0, 0.0),
         ExponentialNoise::Audio::seedConstant,
         [](uint64_t& s) { return -std::log(std::max(tiny, u(s))) / 4.0; }},
        {"gamma", make<GammaNoise::Audio>(0.7, seed, 1.0, 0.0), GammaNoise::Audio::seedConstant,
         [](uint64_t& s) { return QuenmoorRandom::gamma(0.7, s); }},
        {"beta", make<BetaRandNoise::Audio>(1.0, -1.0, 2.0, 5.0, seed, 1.0, 0.0),
         BetaRandNoise::Audio::seedConstant,
         [](uint64_t& s) {
             // The gamma of shape 2 must be drawn before the gamma of shape 5, as both advance the
             // same word. The ends are given in falling order, so the width is -2: x = 1 and y = 3
             // give 1 - 2 / 4 = 0.5.
             const double x = QuenmoorRandom::gamma(2.0, s);
             const double y = QuenmoorRandom::gamma(5.0, s);
             return 1.0 + (-2.0) * x / std::max(tiny, x + y);
         }},
        {"poisson", make<PoissonNoise::Audio>(3.5, seed, 1.0, 0.0), PoissonNoise::Audio::seedConstant,
         [](uint64_t& s) { return QuenmoorRandom::poisson(3.5, s); }},
    };
}

} // namespace

TEST(DistributionNoise, EveryLawFollowsItsFormulaBitForBit) {
    for (const uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{0x123456789ABCDEFULL}}) {
        for (LawCase& c : lawCases(seed)) {
            SCOPED_TRACE(c.name + " seed " + std::to_string(seed));
            uint64_t state = noiseSeedState(seed, c.audioConstant);
            ASSERT_EQ(dynamic_cast<NoiseBase&>(*c.audio).rngState, state);
            // The 776 samples start with a segment of one and change length three times, so a draw
            // wasted or repeated at a boundary throws every later comparison off.
            const auto samples = render(c.audio, {1, 63, 512, 200});
            for (size_t i = 0; i < samples.size(); ++i) {
                const double expected = c.formula(state);
                ASSERT_EQ(samples[i], expected) << i;
            }
            // Equal words at the end show that the generator took no draws beyond those its
            // samples needed.
            EXPECT_EQ(dynamic_cast<NoiseBase&>(*c.audio).rngState, state);
        }
    }
}

TEST(DistributionNoise, SeedConstantsAreTheFamilies) {
    EXPECT_EQ(make<GaussNoise::Audio>(0.5, 0.0, uint64_t{0}, 1.0, 0.0)->rngState,
              0xDEADBEEFCAFE1337ULL ^ 0x1111222233334444ULL);
    // 0xAAAABBBBCCCCDDDC is 0xAAAABBBBCCCCDDDD xor 1, the mark of seed 1.
    EXPECT_EQ(make<GaussNoise::Control>(0.5, 0.0, uint64_t{1}, 1.0, 0.0)->rngState, 0xAAAABBBBCCCCDDDCULL);
    // A seed equal to the class constant would cancel to zero under xor, and xorshift never leaves
    // zero; the expected word is non-zero.
    EXPECT_EQ(make<PoissonNoise::Control>(1.0, PoissonNoise::Control::seedConstant, 1.0, 0.0)->rngState,
              0xEEEEFFFF00001111ULL);
    EXPECT_EQ(BetaRandNoise::Audio::seedConstant, 0x5A5AA5A53C3CC3C3ULL);
    EXPECT_EQ(CauchyNoise::Control::seedConstant, 0xBBBBAAAA99998888ULL);
}

TEST(DistributionNoise, ControlRampsFromZeroToOneDrawPerSegment) {
    auto noise = make<LaplaceNoise::Control>(1.0, uint64_t{9}, 1.0, 0.0);
    uint64_t state = noise->rngState;
    // Both draws are taken ahead on a copy of the word, in the order the two segments will take
    // them.
    const double first = DistributionLaws::Laplace::draw({1.0}, state);
    const double second = DistributionLaws::Laplace::draw({1.0}, state);
    GeneratorHarness harness;
    const auto a = harness.pull(noise, 32)[0];
    EXPECT_EQ(a[31], first);
    EXPECT_EQ(a[0], first / 32.0);
    EXPECT_EQ(noise->previousOutputValue, first);
    const auto b = harness.pull(noise, 8)[0];
    // The second ramp starts from first, and second - first may round, so its last sample is only
    // near the target. The first ramp starts from 0 and divides by 32, which is exact, hence the
    // strict comparisons above.
    EXPECT_NEAR(b[7], second, 1e-15);
    EXPECT_EQ(noise->_rampTarget, second);
    // 40 samples in two segments have used exactly two draws.
    EXPECT_EQ(noise->rngState, state);

    // Equal seeds agree within a class; the audio class with the same seed does not.
    const auto twin = render(make<LaplaceNoise::Control>(1.0, uint64_t{9}, 2.0, 1.0), {32});
    // Scale and offset are applied as value * 2 + 1, and they leave the draw itself untouched.
    EXPECT_EQ(twin[31], first * 2.0 + 1.0);
    EXPECT_NE(render(make<LaplaceNoise::Audio>(1.0, uint64_t{9}, 1.0, 0.0), {1})[0], first);
}

TEST(DistributionNoise, ParametersAreReadOncePerBlockFromGenerators) {
    // A control-rate input contributes its latest value: the ramp's end after the first block.
    auto lo = make<UniformNoise::Control>(10.0, 10.0, uint64_t{1}, 1.0, 0.0);
    // The input's bounds are both 10, so its first block climbs from 10 / 64 to 10. Had the noise
    // read the first sample instead of the last, its lower bound would be about 0.16 and samples
    // below 10 would appear.
    auto noise = make<UniformNoise::Audio>(lo, 11.0, uint64_t{2}, 1.0, 0.0);
    GeneratorHarness harness;
    const auto block = harness.pull(noise, 64);
    for (double x : block[0])
        ASSERT_TRUE(x >= 10.0 && x <= 11.0) << x;
}

TEST(DistributionNoise, EdgesOfTheParameters) {
    const std::vector<int64_t> blocks = {512, 512, 512, 512};
    // Neighbouring doubles at 0.25 lie about 5.6e-17 apart, so a tolerance of 10 * tiny amounts to
    // asking for exactly 0.25.
    for (double x : render(make<GaussNoise::Audio>(0.0, 0.25, uint64_t{1}, 1.0, 0.0), blocks))
        ASSERT_NEAR(x, 0.25, 10 * tiny);
    // Bounds in falling order still span the same interval: 1 + u * (-2) runs from 1 down to -1.
    for (double x : render(make<UniformNoise::Audio>(1.0, -1.0, uint64_t{1}, 1.0, 0.0), blocks))
        ASSERT_TRUE(x >= -1.0 && x <= 1.0);
    // A rate of 0 is replaced by tiny, so -log(u) / tiny overflows to infinity unless -log(u) is
    // below about 8.9e-16. Nearly all of the 2048 samples must therefore be infinite.
    const auto infinite = render(make<ExponentialNoise::Audio>(0.0, uint64_t{1}, 1.0, 0.0), blocks);
    EXPECT_GT(std::count(infinite.begin(), infinite.end(), INFINITY), 2040);
    for (double mean : {0.0, 100.0, std::nan("")}) {
        const auto counts = render(make<PoissonNoise::Audio>(mean, uint64_t{3}, 1.0, 0.0), blocks);
        for (double x : counts)
            ASSERT_TRUE(x >= 0.0 && x == std::floor(x)) << x;
        double sum = 0;
        for (double x : counts)
            sum += x;
        // A mean of 100 is held at 30. The average of 2048 such counts scatters by sqrt(30 / 2048)
        // = 0.12, so 0.6 allows five times that.
        if (mean == 100.0) {
            EXPECT_NEAR(sum / counts.size(), 30.0, 0.6);
        }
        // A mean of 0 may still yield a stray event, so the total over 2048 samples is bounded and
        // not required to be 0.
        if (mean == 0.0) {
            EXPECT_LT(sum, 12.0);
        }
        // The counts were checked to be non-negative, so a sum of 0 means that each of them is 0.
        if (std::isnan(mean)) {
            EXPECT_EQ(sum, 0.0);
        }
    }
    // With both shapes 0 the fraction could become 0 / 0, and NaN times a width of 0 is still NaN.
    // Exactly 0.3 shows that the fraction stayed finite.
    for (double x : render(make<BetaRandNoise::Audio>(0.3, 0.3, 0.0, 0.0, uint64_t{1}, 1.0, 0.0), blocks))
        ASSERT_EQ(x, 0.3);
    for (double x : render(make<HcosNoise::Audio>(-2.0, uint64_t{1}, 1.0, 0.0), blocks))
        ASSERT_LE(std::fabs(x), 1.0);
    for (double x : render(make<ArcsinNoise::Audio>(2.0, uint64_t{1}, 1.0, 0.0), blocks))
        ASSERT_LE(std::fabs(x), 2.0);
    // Cauchy folded around a negative mean: samples near 5 occur.
    const auto folded = render(make<CauchyNoise::Audio>(-5.0, 1.0, true, uint64_t{1}, 1.0, 0.0), blocks);
    EXPECT_TRUE(std::all_of(folded.begin(), folded.end(), [](double x) { return x >= 0.0; }));
    // Within 0.1 of the centre lie (2 / pi) * atan(0.1), about 6 % of the samples, or some 130 of
    // 2048.
    EXPECT_TRUE(std::any_of(folded.begin(), folded.end(), [](double x) { return std::fabs(x - 5.0) < 0.1; }));
    // A gamma shape that is not a number ends.
    EXPECT_EQ(render(make<GammaNoise::Audio>(NAN, uint64_t{1}, 1.0, 0.0), {64}).size(), 64u);
}

namespace {

/// Runs `body` on a new thread that flushes denormals to zero and reads them as zero.
void onFlushToZeroThread(const std::function<void()>& body) {
    // The floating-point mode belongs to a thread, so a separate one leaves the test's own thread
    // unchanged. Joining before the return keeps the captured references valid.
    std::thread worker([&] {
        // A failed ASSERT leaves only this lambda: the body is skipped and the caller goes on with
        // whatever its results held before.
        ASSERT_EQ(quenmoor_enable_flush_to_zero(), 0);
        body();
    });
    worker.join();
}

} // namespace

TEST(DistributionNoise, GuardsGiveTheSameValuesUnderFlushToZero) {
    using namespace DistributionLaws;
    // Not zero, yet read as zero in the flushing mode, and different from tiny, so a guard that
    // replaced it by tiny would show.
    const double denormal = 3 * tiny;
    struct Values {
        double logTwo, log, exponentialTiny, exponentialDenormal, exponentialOne, betaDenormal, betaZero;
        Scale density0, densityDenormal;
    };
    // The same lambda runs once on the test's thread and once on the flushing one, so both sets
    // come from identical inputs.
    const auto compute = [&] {
        Values v{};
        v.logTwo = logTwiceAtLeastTiny(0.0);
        v.log = logAtLeastTiny(0.0);
        // 1e-16 / tiny is about 2.0e307, still finite. If tiny were read as zero the quotient
        // would be infinite, which tells the modes apart; 0.7 / denormal overflows in either mode.
        v.exponentialTiny = exponentialValue(1e-16, tiny);
        v.exponentialDenormal = exponentialValue(0.7, denormal);
        // -0.0 is -log(1), the value for a draw of 1. Dividing it by a rate read as zero would
        // give NaN.
        v.exponentialOne = exponentialValue(-0.0, tiny);
        // tiny / (3 * tiny) is 1/3, but with flushed operands it would be 0 / 0.
        v.betaDenormal = betaFraction(tiny, 2 * tiny);
        v.betaZero = betaFraction(0.0, 0.0);
        const double zero = 0.0;
        v.density0 = Exponential{}.prepare(&zero);
        v.densityDenormal = Exponential{}.prepare(&denormal);
        return v;
    };
    const Values plain = compute();
    EXPECT_EQ(plain.logTwo, std::log(2.0 * tiny));
    EXPECT_EQ(plain.log, std::log(tiny));
    EXPECT_EQ(plain.exponentialTiny, 1e-16 / tiny);
    EXPECT_EQ(plain.exponentialDenormal, 0.7 / denormal);
    EXPECT_EQ(plain.betaDenormal, 1.0 / 3.0);
    Values flushed{};
    onFlushToZeroThread([&] { flushed = compute(); });
    EXPECT_EQ(flushed.logTwo, plain.logTwo);
    EXPECT_EQ(flushed.log, plain.log);
    EXPECT_EQ(flushed.exponentialTiny, plain.exponentialTiny);
    EXPECT_EQ(flushed.exponentialDenormal, plain.exponentialDenormal);
    EXPECT_EQ(flushed.exponentialOne, plain.exponentialOne);
    EXPECT_FALSE(std::isnan(flushed.exponentialOne));
    EXPECT_EQ(flushed.betaDenormal, plain.betaDenormal);
    EXPECT_EQ(flushed.betaZero, 0.0);
    // Compared as integer bits, which no floating-point mode can read as zero.
    EXPECT_EQ(std::bit_cast<uint64_t>(flushed.density0.d), std::bit_cast<uint64_t>(tiny));
    EXPECT_EQ(std::bit_cast<uint64_t>(flushed.densityDenormal.d), std::bit_cast<uint64_t>(denormal));
}

TEST(DistributionNoise, DegenerateParametersRenderTheSameUnderFlushToZero) {
    // New generators with fixed seeds are made on each call, so both runs begin from the same
    // words.
    const auto renders = [] {
        std::vector<std::vector<double>> out;
        out.push_back(
            render(make<BetaRandNoise::Audio>(0.3, 0.3, 0.0, 0.0, uint64_t{5}, 1.0, 0.0), {512, 512}));
        out.push_back(
            render(make<BetaRandNoise::Control>(-1.0, -1.0, 0.0, 0.0, uint64_t{5}, 1.0, 0.0), {512}));
        out.push_back(render(make<ExponentialNoise::Audio>(0.0, uint64_t{5}, 1.0, 0.0), {512, 512}));
        out.push_back(render(make<ExponentialNoise::Audio>(-3.0, uint64_t{6}, 1.0, 0.0), {512, 512}));
        out.push_back(render(make<LaplaceNoise::Audio>(0.0, uint64_t{5}, 1.0, 0.0), {512}));
        return out;
    };
    const auto plain = renders();
    std::vector<std::vector<double>> flushed;
    onFlushToZeroThread([&] { flushed = renders(); });
    ASSERT_EQ(flushed.size(), plain.size());
    for (double x : flushed[0])
        ASSERT_EQ(x, 0.3);
    // The control class ramps from 0 to lo across its first block.
    EXPECT_EQ(flushed[1].back(), -1.0);
    EXPECT_EQ(flushed[1], plain[1]);
    // Infinities compare equal and NaN does not equal itself, so this also fails if NaN appears in
    // both runs.
    EXPECT_EQ(flushed[2], plain[2]);
    EXPECT_EQ(flushed[3], plain[3]);
    for (double x : flushed[2])
        ASSERT_FALSE(std::isnan(x));
    // The zero scale is only required to give finite values here; it is not compared with the
    // plain run.
    for (double x : flushed[4])
        ASSERT_TRUE(std::isfinite(x));
}

TEST(DistributionNoise, TwentyTwoSecondsFollowTheirLawsByScipy) {
    struct Law {
        std::string name;
        std::shared_ptr<GeneratorBase> noise;
        std::string scipyLaw;
    };
    // scipy takes other parameters in places: a rate of 2 becomes scale 1 / 2 = 0.5, and the
    // bounds -1 and 3 become loc -1 and scale 4.
    const std::vector<Law> laws = {
        {"gauss", make<GaussNoise::Audio>(0.5, 0.2, uint64_t{11}, 1.0, 0.0), "norm(loc=0.2, scale=0.5)"},
        {"uniform", make<UniformNoise::Audio>(-1.0, 3.0, uint64_t{12}, 1.0, 0.0), "uniform(loc=-1, scale=4)"},
        {"laplace", make<LaplaceNoise::Audio>(0.7, uint64_t{13}, 1.0, 0.0), "laplace(scale=0.7)"},
        {"logistic", make<LogisticNoise::Audio>(1.3, uint64_t{14}, 1.0, 0.0), "logistic(scale=1.3)"},
        {"cauchy", make<CauchyNoise::Audio>(1.0, 0.5, false, uint64_t{15}, 1.0, 0.0),
         "cauchy(loc=1, scale=0.5)"},
        {"exponential", make<ExponentialNoise::Audio>(2.0, uint64_t{16}, 1.0, 0.0), "expon(scale=0.5)"},
        {"gamma", make<GammaNoise::Audio>(2.0, uint64_t{17}, 1.0, 0.0), "gamma(2)"},
        {"beta", make<BetaRandNoise::Audio>(0.0, 1.0, 2.0, 5.0, uint64_t{18}, 1.0, 0.0), "beta(2, 5)"},
    };
    const int64_t n = 22 * 48000;
    std::vector<int64_t> segments(n / 512, 512);
    segments.push_back(n % 512);
    QuenmoorTest::TemporaryFolder folder;
    std::string script = "import numpy, scipy.stats as s\n";
    for (const Law& law : laws) {
        const auto samples = render(law.noise, segments);
        // The write below reads n * 8 = 8,448,000 bytes from this vector, so a short render has to
        // stop the test first.
        ASSERT_EQ(samples.size(), static_cast<size_t>(n));
        const auto path = folder / (law.name + ".f64");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(n * 8));
        script += "x = numpy.fromfile('" + path.string() + "', dtype='<f8')\n";
        script += "print('" + law.name + "', s.kstest(x, s." + law.scipyLaw + ".cdf).pvalue)\n";
    }
    const QuenmoorTest::ToolResult result = QuenmoorTest::runTool({"/usr/bin/python3", "-c", script});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::istringstream lines(result.output);
    std::string name;
    double p = 0;
    int seen = 0;
    while (lines >> name >> p) {
        // With 1,056,000 samples a p-value of 0.001 corresponds to a gap of about 0.0019 between
        // the measured and the exact distribution. The seeds are fixed, so the samples do not vary
        // from run to run.
        EXPECT_GE(p, 0.001) << name;
        ++seen;
    }
    // The loop ends at the first line it cannot read, so the count is needed to show that each law
    // was judged.
    EXPECT_EQ(seen, static_cast<int>(laws.size())) << result.output;
}

TEST(DistributionNoise, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    std::vector<std::shared_ptr<GeneratorBase>> generators;
    // Twelve audio classes come from the law table, and their twelve control classes follow by
    // hand; a new law needs an entry in both places.
    for (LawCase& c : lawCases(3))
        generators.push_back(c.audio);
    generators.push_back(make<UniformNoise::Control>(0.0, 1.0, uint64_t{1}, 2.0, 1.0));
    generators.push_back(make<GaussNoise::Control>(1.0, 0.0, uint64_t{1}, 1.0, 0.0));
    generators.push_back(make<CauchyNoise::Control>(0.0, 1.0, false, uint64_t{1}, 1.0, 0.0));
    generators.push_back(make<LaplaceNoise::Control>(1.0, uint64_t{1}, 1.0, 0.0));
    generators.push_back(make<ALaplaceNoise::Control>(1.0, uint64_t{1}, 1.0, 0.0));
    generators.push_back(make<LogisticNoise::Control>(1.0, uint64_t{1}, 1.0, 0.0));
    generators.push_back(make<HcosNoise::Control>(1.0, uint64_t{1}, 1.0, 0.0));
    generators.push_back(make<ArcsinNoise::Control>(1.0, uint64_t{1}, 1.0, 0.0));
    generators.push_back(make<ExponentialNoise::Control>(1.0, uint64_t{1}, 1.0, 0.0));
    generators.push_back(make<GammaNoise::Control>(1.0, uint64_t{1}, 1.0, 0.0));
    generators.push_back(make<BetaRandNoise::Control>(0.0, 1.0, 2.0, 2.0, uint64_t{1}, 1.0, 0.0));
    generators.push_back(make<PoissonNoise::Control>(1.0, uint64_t{1}, 1.0, 0.0));
    // The list of generators has stopped growing before the counted run and keeps them alive
    // through it, so neither its growth nor their destruction is counted.
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
