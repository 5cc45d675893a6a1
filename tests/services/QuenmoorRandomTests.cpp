/*
 * Checks a 64-bit xorshift random generator and the sixteen distributions drawn from it, by exact
 * values, by statistics and by behaviour on extreme input. A draw steps a state word and reads the
 * new word as a number from 0 to 1, so two helpers run the step backwards to choose what the next
 * draw will see. Most comparisons start two generators, or a generator and a bare word, from one
 * seed and expect equal results and equal final states. The process-wide instance keeps its state
 * between tests, so each test that draws from it reseeds it first. Later tests cover allocation,
 * concurrent use and threads that flush denormals to zero.
 */
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/FlushToZero.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <time.h>
#include <type_traits>
#include <unordered_set>
#include <vector>

using namespace QuenmoorSynth;

namespace {

// Used for the closed-form variances of the half-cosine and logistic laws.
constexpr double pi = 3.141592653589793;
// The smallest positive double, about 4.9e-324. It is itself denormal, so a thread that treats
// denormals as zero reads it as 0.
constexpr double tiny = std::numeric_limits<double>::denorm_min();

// Solves y = x ^ (x << shift) for x. The lowest `shift` bits of y are already those of x, and each
// pass makes the next `shift` bits right from the ones below them. The shift must lie between 1
// and 63.
uint64_t undoLeftShift(uint64_t y, int shift) {
    uint64_t x = y;
    // For a shift of 13 this makes 64 / 13 + 1 = 5 passes, which settle 6 * 13 = 78 bits and so
    // cover the whole word. Extra passes change nothing, since the true x is a fixed point.
    for (int i = 0; i < 64 / shift + 1; ++i)
        x = y ^ (x << shift);
    return x;
}

// The mirror image of undoLeftShift: the highest `shift` bits are right at the start and
// correctness spreads downwards. A shift of 7 takes 10 passes and settles 77 bits.
uint64_t undoRightShift(uint64_t y, int shift) {
    uint64_t x = y;
    for (int i = 0; i < 64 / shift + 1; ++i)
        x = y ^ (x >> shift);
    return x;
}

/// The state whose next step lands on `target`, so that a test can pick the exact uniform value a draw sees.
uint64_t stateBefore(uint64_t target) {
    // The forward step shifts left 13, right 7, left 17, so the inverse undoes 17 first and 13
    // last. Forward from 1: 1 becomes 0x2001, then 0x2041, then 0x40822041, and this function
    // leads from 0x40822041 back to 1.
    return undoLeftShift(undoRightShift(undoLeftShift(target, 17), 7), 13);
}

/// The state whose next uniform draw is exactly u (u a multiple of 2^-64 below 1).
uint64_t stateDrawing(double u) {
    // Scaling by 2^64 turns the fraction into the word itself, for example 0.5 into 2^63. A u of 1
    // would give 2^64, which does not fit the word, and converting it would be undefined.
    return stateBefore(static_cast<uint64_t>(std::ldexp(u, 64)));
}

uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before the multiplication so that the product is computed in 64
    // unsigned bits: 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

} // namespace

// The state is stepped before it is read, so the state after a draw is the numerator of the value
// just returned: 0x40822041 / 2^64 is about 5.867e-11.
TEST(QuenmoorRandom, WorkedValuesForSeedsOneAndZero) {
    QuenmoorRandom one(1);
    EXPECT_EQ(one.state, 1u);
    EXPECT_EQ(one.unit(), 5.866996130457838e-11);
    EXPECT_EQ(one.state, 0x40822041u);
    EXPECT_EQ(one.unit(), 0.06250387570981203);
    EXPECT_EQ(one.state, 0x100041060C011441u);

    // Zero cannot serve as a seed, because shifts and exclusive-ors of 0 give 0 again and every
    // later draw would be 0. The constructor puts the default seed in its place.
    QuenmoorRandom zero(0);
    EXPECT_EQ(zero.state, 0xDEADBEEFCAFE1337u);
    EXPECT_EQ(zero.state, quenmoorGranularDefaultSeed);
    EXPECT_EQ(zero.unit(), 0.15570772740208752);
    EXPECT_EQ(zero.state, 0x27DC762CED2BC2D1u);
}

TEST(QuenmoorRandom, StateWordFormsMatchTheGenerator) {
    uint64_t word = 1;
    EXPECT_EQ(QuenmoorRandom::unit(word), 5.866996130457838e-11);
    EXPECT_EQ(word, 0x40822041u);
    // The bare step does not replace zero as seeding does; the tests on a zero state further down
    // depend on that.
    EXPECT_EQ(QuenmoorRandom::step(0), 0u);
    EXPECT_EQ(stateBefore(0x40822041u), 1u);
}

TEST(QuenmoorRandom, ClockSeedIsTheMonotonicClockInNanoseconds) {
    // The seed is caught between two readings of the same clock. Since that clock does not run
    // backwards, the bounds hold however long the thread is held up in between.
    const uint64_t before = monotonicNanoseconds();
    const QuenmoorRandom generator;
    const uint64_t after = monotonicNanoseconds();
    EXPECT_GE(generator.state, before);
    EXPECT_LE(generator.state, after);
    EXPECT_NE(generator.state, 0u);
}

TEST(QuenmoorRandom, AFixedClockSeedHoldsOnItsThreadUntilItEnds) {
    {
        // The override lasts as long as this object. The inner scope below replaces it for a
        // while, and its end must bring back 12345 and not the real clock.
        const QuenmoorRandom::FixedClockSeed outer(12345);
        EXPECT_EQ(QuenmoorRandom::clockReading(), 12345u);
        EXPECT_EQ(QuenmoorRandom().state, 12345u);
        {
            // A reading of 0 is replaced like a clock that reads 0.
            const QuenmoorRandom::FixedClockSeed inner(0);
            EXPECT_EQ(QuenmoorRandom::clockSeed(), quenmoorGranularDefaultSeed);
        }
        EXPECT_EQ(QuenmoorRandom::clockSeed(), 12345u);
        // Another thread still reads the clock.
        uint64_t elsewhere = 0;
        const uint64_t before = monotonicNanoseconds();
        // Joining in the same statement ends the thread before `elsewhere` is read, so the plain
        // variable needs no lock.
        std::thread([&elsewhere] { elsewhere = QuenmoorRandom::clockReading(); }).join();
        EXPECT_GE(elsewhere, before);
    }
    // The outer override has ended here, so a reading left at 12345 would fall short of the
    // clock's value.
    const uint64_t before = monotonicNanoseconds();
    EXPECT_GE(QuenmoorRandom::clockReading(), before);
}

TEST(QuenmoorRandom, CopiesShareTheSequence) {
    QuenmoorRandom original(12345);
    // One draw is taken before copying, so that the copy must carry the current position and not
    // merely the seed.
    original.unit();
    QuenmoorRandom copy = original;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(original.gauss(0, 1), copy.gauss(0, 1));
    EXPECT_EQ(original.state, copy.state);
}

TEST(QuenmoorRandom, UnitDrawReachesOneExactlyAtTheTopOfTheRange) {
    // This word is 2^64 - 1024. Doubles just below 2^64 lie 2048 apart, so it is exactly halfway
    // between 2^64 - 2048 and 2^64, and the tie goes to the even one, 2^64, which makes the
    // quotient 1.
    uint64_t word = stateBefore(~uint64_t{0} - 1023);
    EXPECT_EQ(QuenmoorRandom::unit(word), 1.0);
    // This word is 2^64 - 2049, whose nearest double is 2^64 - 2048, so the draw stays one step
    // below 1.
    word = stateBefore(~uint64_t{0} - 1024 - 1024);
    EXPECT_LT(QuenmoorRandom::unit(word), 1.0);
}

// The branch-free conversion the unit draw uses gives the compiler's conversion bit for bit: around the
// 53-bit edge, the top bit, halfway cases that round to even either way, the top of the range, and a run of
// the generator's own words.
TEST(QuenmoorRandom, WordToDoubleIsTheNearestDoubleTiesToEven) {
    // Some of the ties: 2^53 + 1 goes down to 2^53. Above 2^63 the spacing is 2048, so adding
    // 0x400 goes down to 2^63, adding 0x401 goes up to 2^63 + 2048, and adding 0xC00 is halfway
    // again and goes up to 2^63 + 4096.
    std::vector<uint64_t> words = {0,
                                   1,
                                   3,
                                   (uint64_t{1} << 53) - 1,
                                   uint64_t{1} << 53,
                                   (uint64_t{1} << 53) + 1,
                                   (uint64_t{1} << 54) + 1,
                                   (uint64_t{1} << 54) + 2,
                                   (uint64_t{1} << 63) - 1,
                                   uint64_t{1} << 63,
                                   (uint64_t{1} << 63) + 1,
                                   (uint64_t{1} << 63) + 0x400,
                                   (uint64_t{1} << 63) + 0x401,
                                   (uint64_t{1} << 63) + 0xC00,
                                   ~uint64_t{0} - 1024,
                                   ~uint64_t{0} - 1023,
                                   ~uint64_t{0}};
    // Any start but 0 would do; from 0 the step would add the same word 100000 times.
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 100000; ++i)
        words.push_back(state = QuenmoorRandom::step(state));
    for (const uint64_t word : words)
        ASSERT_EQ(QuenmoorRandom::wordToDouble(word), static_cast<double>(word)) << word;
}

TEST(DistributionKind, SixteenCasesInOrderWithDistinctHashes) {
    // The numbers are pinned because other tests here cast the tags 0 to 15 to kinds, so a
    // reordered or inserted case would silently change what those loops cover.
    EXPECT_EQ(static_cast<int64_t>(DistributionKind::uniform), 0);
    EXPECT_EQ(static_cast<int64_t>(DistributionKind::expRand), 4);
    EXPECT_EQ(static_cast<int64_t>(DistributionKind::poisson), 11);
    EXPECT_EQ(static_cast<int64_t>(DistributionKind::gauss), 15);
    std::unordered_set<DistributionKind> kinds;
    for (int64_t tag = 0; tag < 16; ++tag)
        kinds.insert(static_cast<DistributionKind>(tag));
    EXPECT_EQ(kinds.size(), 16u);
}

// Every named operation must be the row of its kind, drawn on the generator's own state word.
TEST(QuenmoorRandom, NamedOperationsAreTheirKindsOnTheStateWord) {
    // Pairs a named method with the kind and the raw parameters that must give the same draw. An
    // empty parA or parB leaves that parameter at the kind's default, and a 0 in parY fills a
    // place the named method has no argument for.
    struct Case {
        const char* name;
        DistributionKind kind;
        double parX, parY;
        std::optional<double> parA, parB;
        std::function<double(QuenmoorRandom&)> named;
    };
    const std::vector<Case> cases = {
        {"uniform", DistributionKind::uniform, -1, 3, {}, {}, [](auto& r) { return r.uniform(-1, 3); }},
        {"lowBiased", DistributionKind::lpRand, 2, 5, {}, {}, [](auto& r) { return r.lowBiased(2, 5); }},
        {"highBiased", DistributionKind::hpRand, 2, 5, {}, {}, [](auto& r) { return r.highBiased(2, 5); }},
        {"meanBiased", DistributionKind::meanRand, 2, 5, {}, {}, [](auto& r) { return r.meanBiased(2, 5); }},
        {"exponentialRange",
         DistributionKind::expRand,
         20,
         2000,
         {},
         {},
         [](auto& r) { return r.exponentialRange(20, 2000); }},
        {"exponential",
         DistributionKind::exponential,
         3,
         0,
         {},
         {},
         [](auto& r) { return r.exponential(3); }},
        {"gamma", DistributionKind::gamma, 2.5, 0, {}, {}, [](auto& r) { return r.gamma(2.5); }},
        {"laplace", DistributionKind::laplace, 0.7, 0, {}, {}, [](auto& r) { return r.laplace(0.7); }},
        {"asymmetricLaplace",
         DistributionKind::alaplace,
         0.7,
         0,
         {},
         {},
         [](auto& r) { return r.asymmetricLaplace(0.7); }},
        {"halfCosine", DistributionKind::hcos, 4, 0, {}, {}, [](auto& r) { return r.halfCosine(4); }},
        {"logistic", DistributionKind::logistic, 2, 0, {}, {}, [](auto& r) { return r.logistic(2); }},
        {"poisson", DistributionKind::poisson, 6, 0, {}, {}, [](auto& r) { return r.poisson(6); }},
        {"arcsin", DistributionKind::arcsin, 4, 0, {}, {}, [](auto& r) { return r.arcsin(4); }},
        {"beta", DistributionKind::betaRand, 1, 9, 0.5, 3, [](auto& r) { return r.beta(1, 9, 0.5, 3); }},
        {"cauchy", DistributionKind::cauchy, 5, 2, 1.0, {}, [](auto& r) { return r.cauchy(5, 2, true); }},
        {"cauchy signed",
         DistributionKind::cauchy,
         5,
         2,
         {},
         {},
         [](auto& r) { return r.cauchy(5, 2, false); }},
        // The deviation comes first and the mean second in the table's parameters.
        {"gauss", DistributionKind::gauss, 2, 10, {}, {}, [](auto& r) { return r.gauss(10, 2); }},
    };
    // Three equal starts run side by side: the named method, the call by kind, and a bare word as
    // the reference. Comparing the state after each draw also catches a method that returns the
    // right value but uses a different number of steps.
    for (const Case& c : cases) {
        QuenmoorRandom named(987654321);
        QuenmoorRandom viaValue(987654321);
        uint64_t word = 987654321;
        for (int i = 0; i < 200; ++i) {
            const double expected = sample(c.kind, c.parX, c.parY, c.parA, c.parB, word);
            ASSERT_EQ(c.named(named), expected) << c.name << " draw " << i;
            ASSERT_EQ(viaValue.value(c.kind, c.parX, c.parY, c.parA, c.parB), expected) << c.name;
            ASSERT_EQ(named.state, word) << c.name;
        }
    }
}

namespace {

// The variance divides by count - 1 and the fourth central moment by count. The draws 1 and 3 give
// mean 2, variance 2 / 1 = 2 and fourth moment 2 / 2 = 1.
struct SampleMoments {
    double mean = 0, variance = 0, fourthCentral = 0;
};

// Keeps all the draws because the deviations need the finished mean, which takes a second pass.
// The count must be at least 2, or the variance divides by zero.
SampleMoments measure(const std::function<double(QuenmoorRandom&)>& draw, uint64_t seed, int count) {
    QuenmoorRandom generator(seed);
    std::vector<double> values(count);
    for (double& v : values)
        v = draw(generator);
    SampleMoments m;
    for (double v : values)
        m.mean += v;
    m.mean /= count;
    for (double v : values) {
        const double d2 = (v - m.mean) * (v - m.mean);
        m.variance += d2;
        m.fourthCentral += d2 * d2;
    }
    m.variance /= count - 1;
    m.fourthCentral /= count;
    return m;
}

} // namespace

// Each law against its mean and variance. The tolerances are five standard errors for this sample size: the
// mean's from the law's variance, the variance's from the sample's fourth central moment.
TEST(QuenmoorRandom, DistributionsHaveTheirMeansAndVariances) {
    // The mean and variance here are those of the law in closed form, not figures taken from an
    // earlier run.
    struct Case {
        const char* name;
        std::function<double(QuenmoorRandom&)> draw;
        double mean, variance;
    };
    // Between 1 and 100 the density is 1 / (x ln 100). That gives a mean of 99 / ln 100, about
    // 21.5, and a second moment of 9999 / (2 ln 100), about 1085.6, hence a variance of about
    // 623.5.
    const double logRatio = std::log(100.0);
    const double expRangeMean = 99.0 / logRatio;
    const double expRangeSecond = (10000.0 - 1.0) / (2.0 * logRatio);
    // The asymmetric law puts 0.7 of its weight below zero with mean -1 / 0.7 and 0.3 above with
    // mean 1 / 0.3. The two parts cancel to a mean of 0, so the second moment given below is also
    // the variance, about 9.52.
    const double upperShare = 1.0 - 0.7;
    // The biased laws have the moments of a squared uniform draw: mean 1/3 and variance 1/5 - 1/9
    // = 4/45, scaled by the width 3 and its square 9. The high one is the mirror image. The
    // mean-biased law has those of the average of two uniform draws, whose variance is 1/24 of the
    // squared width.
    const std::vector<Case> cases = {
        {"uniform", [](auto& r) { return r.uniform(-2, 6); }, 2, 64.0 / 12},
        {"lowBiased", [](auto& r) { return r.lowBiased(1, 4); }, 2, 9 * 4.0 / 45},
        {"highBiased", [](auto& r) { return r.highBiased(1, 4); }, 3, 9 * 4.0 / 45},
        {"meanBiased", [](auto& r) { return r.meanBiased(0, 6); }, 3, 36.0 / 24},
        {"exponentialRange", [](auto& r) { return r.exponentialRange(1, 100); }, expRangeMean,
         expRangeSecond - expRangeMean * expRangeMean},
        {"exponential", [](auto& r) { return r.exponential(2); }, 0.5, 0.25},
        {"gamma 0.5", [](auto& r) { return r.gamma(0.5); }, 0.5, 0.5},
        {"gamma 1", [](auto& r) { return r.gamma(1); }, 1, 1},
        {"gamma 3.7", [](auto& r) { return r.gamma(3.7); }, 3.7, 3.7},
        {"laplace", [](auto& r) { return r.laplace(1.5); }, 0, 2 * 1.5 * 1.5},
        {"asymmetricLaplace", [](auto& r) { return r.asymmetricLaplace(1); },
         0.7 * (-1 / 0.7) + 0.3 * (1 / upperShare),
         0.7 * 2 / (0.7 * 0.7) + 0.3 * 2 / (upperShare * upperShare)},
        {"halfCosine", [](auto& r) { return r.halfCosine(2); }, 0, 4 * (0.25 - 2 / (pi * pi))},
        {"logistic", [](auto& r) { return r.logistic(0.5); }, 0, 0.25 * pi * pi / 3},
        {"poisson 4", [](auto& r) { return r.poisson(4); }, 4, 4},
        {"poisson 1000 behaves as 30", [](auto& r) { return r.poisson(1000); }, 30, 30},
        {"poisson 0 behaves as 0.001", [](auto& r) { return r.poisson(0); }, 0.001, 0.001},
        {"arcsin", [](auto& r) { return r.arcsin(3); }, 0, 4.5},
        {"beta", [](auto& r) { return r.beta(10, 20, 2, 5); }, 10 + 10 * 2.0 / 7, 100 * 10.0 / (49 * 8)},
        {"beta default shapes",
         [](auto& r) { return r.value(DistributionKind::betaRand, 0, 1, std::nullopt, std::nullopt); }, 0.5,
         4.0 / (16 * 5)},
        {"gauss", [](auto& r) { return r.gauss(10, 2); }, 10, 4},
        {"gauss by kind", [](auto& r) { return r.value(DistributionKind::gauss, 2, 10, {}, {}); }, 10, 4},
    };
    constexpr int count = 200000;
    for (const Case& c : cases) {
        // The fixed seed makes every run see the same sample, so a case passes or fails the same
        // way each time.
        const SampleMoments m = measure(c.draw, 0x5EED0000 + count, count);
        // For the normal law with variance 4 this is 5 * sqrt(4 / 200000), about 0.022.
        const double meanTolerance = 5 * std::sqrt(c.variance / count);
        // The squared standard error of a sample variance is about (fourth moment - variance²) /
        // count. The clamp at 0 keeps the square root from giving NaN if rounding makes the
        // difference negative.
        const double varianceTolerance =
            5 * std::sqrt(std::max(m.fourthCentral - m.variance * m.variance, 0.0) / count);
        EXPECT_NEAR(m.mean, c.mean, meanTolerance) << c.name;
        EXPECT_NEAR(m.variance, c.variance, varianceTolerance) << c.name;
    }
}

// The Cauchy law has no mean or variance: its median is the location and its quartiles lie one spread away.
TEST(QuenmoorRandom, CauchyQuartilesAndPositiveFold) {
    constexpr int count = 200000;
    QuenmoorRandom generator(77);
    int below = 0, belowLower = 0, belowUpper = 0;
    for (int i = 0; i < count; ++i) {
        // With location -3 and spread 2 the quartiles are -5 and -1, the limits counted below.
        const double v = generator.cauchy(-3, 2, false);
        below += v < -3;
        belowLower += v < -5;
        belowUpper += v < -1;
    }
    // 0.25 is p(1 - p) at p = 0.5, its largest value, so the one tolerance, about 0.0056, also
    // covers the quartiles, where it is 0.1875.
    const double tolerance = 5 * std::sqrt(0.25 / count);
    EXPECT_NEAR(double(below) / count, 0.5, tolerance);
    EXPECT_NEAR(double(belowLower) / count, 0.25, tolerance);
    EXPECT_NEAR(double(belowUpper) / count, 0.75, tolerance);

    // An absent, zero or negative flag must leave the sign alone. About 81% of this law lies below
    // zero, so more than 500 negatives in 1000 is a wide margin, while folded draws would give
    // none.
    for (std::optional<double> flag : {std::optional<double>{}, std::optional<double>{0.0}, {-1.0}}) {
        uint64_t word = 78;
        int negatives = 0;
        for (int i = 0; i < 1000; ++i)
            negatives += sample(DistributionKind::cauchy, -3, 2, flag, {}, word) < 0;
        EXPECT_GT(negatives, 500);
    }
    uint64_t word = 78;
    for (int i = 0; i < 10000; ++i)
        ASSERT_GE(sample(DistributionKind::cauchy, -3, 2, 1.0, {}, word), 0.0);
}

TEST(QuenmoorRandom, BetaShapesDefaultToTwoAndAreFlooredAtOneMillionth) {
    // Rebuilds the beta draw from two gamma draws, the alpha one first, and maps the quotient to
    // the range 1 to 5. If both gammas underflow to 0, the floor in the divisor gives 0 / tiny = 0
    // and so the low bound, where 0 / 0 would be NaN.
    const auto manual = [](double alpha, double beta, uint64_t& word) {
        const double x = QuenmoorRandom::gamma(alpha, word);
        const double y = QuenmoorRandom::gamma(beta, word);
        return 4.0 * (x / std::max(x + y, tiny)) + 1.0;
    };
    for (uint64_t seed : {1u, 99u, 123456u}) {
        uint64_t drawn = seed, expected = seed;
        EXPECT_EQ(sample(DistributionKind::betaRand, 1, 5, {}, {}, drawn), manual(2, 2, expected));
        EXPECT_EQ(drawn, expected);
        // Carries on from the state the first pair left, so both words must still agree before
        // this line.
        EXPECT_EQ(sample(DistributionKind::betaRand, 1, 5, 0.0, -4.0, drawn), manual(1e-6, 1e-6, expected));
        EXPECT_EQ(drawn, expected);
    }
}

TEST(QuenmoorRandom, GammaDrawOrderAndDegenerateShapes) {
    // Shape 0.5 draws a shape-1.5 value, then one more uniform.
    uint64_t small = 4242, boosted = 4242;
    QuenmoorRandom::gamma(0.5, small);
    QuenmoorRandom::gamma(1.5, boosted);
    QuenmoorRandom::unit(boosted);
    // Only the states are compared: equal words mean that both paths used the same number of
    // steps, whatever values they returned.
    EXPECT_EQ(small, boosted);

    // Shape 0 or below is the smallest positive double: u^(1/tiny) is 0 for every u below 1.
    QuenmoorRandom generator(31337);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(generator.gamma(0), 0.0);
        ASSERT_EQ(generator.gamma(-2), 0.0);
    }
}

TEST(QuenmoorRandom, ExponentialRangeFloorsLowAtTheSmallestDouble) {
    // The high bound must be small as well: 1e-300 over the smallest double is about 2e23, whereas
    // 1 over it would overflow to infinity.
    for (double low : {0.0, -5.0}) {
        QuenmoorRandom floored(8), reference(8);
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(floored.exponentialRange(low, 1e-300), reference.exponentialRange(tiny, 1e-300));
    }
}

TEST(QuenmoorRandom, PoissonHoldsItsMeanAndEndsOnAMeanThatIsNotANumber) {
    // Means above 30 are drawn as 30. 31 tests just past the limit, 1000 far beyond it.
    for (double mean : {1000.0, 31.0}) {
        QuenmoorRandom capped(55), thirty(55);
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(capped.poisson(mean), thirty.poisson(30));
    }
    for (double mean : {0.0, -3.0}) {
        QuenmoorRandom low(56), floor(56);
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(low.poisson(mean), floor.poisson(0.001));
    }
    uint64_t word = 57;
    // A NaN mean must end the draw at once with 0, and the next line shows that it used exactly
    // one step.
    EXPECT_EQ(QuenmoorRandom::poisson(std::nan(""), word), 0.0);
    EXPECT_EQ(word, QuenmoorRandom::step(57));
}

// Branch boundaries: the lower branch is taken strictly below its share, and the two branches give zeros of
// opposite sign at the boundary.
TEST(QuenmoorRandom, LaplaceBranchesAtTheirBoundaries) {
    // The next draw is exactly 0.5, which belongs to the upper branch. That branch gives -0.0, and
    // since -0.0 == 0.0 only the sign bit tells which branch ran.
    uint64_t word = stateDrawing(0.5);
    const double atHalf = sample(DistributionKind::laplace, 1, 0, {}, {}, word);
    EXPECT_EQ(atHalf, 0.0);
    EXPECT_TRUE(std::signbit(atHalf));

    word = stateDrawing(0.7);
    const double atShare = sample(DistributionKind::alaplace, 1, 0, {}, {}, word);
    EXPECT_EQ(atShare, 0.0);
    EXPECT_TRUE(std::signbit(atShare));

    // The neighbouring double below 0.7 must fall in the lower branch and give a value truly below
    // zero.
    word = stateDrawing(std::nextafter(0.7, 0.0));
    EXPECT_LT(sample(DistributionKind::alaplace, 1, 0, {}, {}, word), 0.0);
}

// A zero state word draws 0 for ever and a shape that is not a number never finds an attempt above zero:
// every draw must still end.
TEST(QuenmoorRandom, EveryDrawEndsOnAZeroStateAndOnParametersThatAreNotNumbers) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // The shapes lie on both sides of 1 and reach up to 100. With every uniform stuck at 0, a
    // rejection loop without a limit would not end.
    for (double shape : {0.5, 1.0, 2.0, 5.0, 5.6, 100.0}) {
        uint64_t zero = 0;
        EXPECT_TRUE(std::isfinite(QuenmoorRandom::gamma(shape, zero))) << shape;
        EXPECT_EQ(zero, 0u);
    }
    uint64_t zero = 0;
    EXPECT_TRUE(std::isnan(QuenmoorRandom::gamma(nan, zero)));
    // An infinite shape passes through as infinity, on a zero state here and on a live one below.
    EXPECT_EQ(QuenmoorRandom::gamma(inf, zero), inf);
    EXPECT_EQ(QuenmoorRandom::poisson(4, zero), 0.0);
    EXPECT_EQ(QuenmoorRandom::poisson(nan, zero), 0.0);

    uint64_t word = 99;
    EXPECT_TRUE(std::isnan(QuenmoorRandom::gamma(nan, word)));
    EXPECT_TRUE(std::isnan(sample(DistributionKind::betaRand, 0, 1, nan, 2.0, word)));
    EXPECT_EQ(QuenmoorRandom::gamma(inf, word), inf);

    // No value is checked here: the loop passes if each call returns, for every kind with the same
    // odd number in all four parameters.
    for (int64_t tag = 0; tag < 16; ++tag) {
        const auto kind = static_cast<DistributionKind>(tag);
        for (double parameter : {nan, inf, -inf, 0.0, -1.0}) {
            uint64_t zeroWord = 0, liveWord = 1234;
            (void)sample(kind, parameter, parameter, parameter, parameter, zeroWord);
            (void)sample(kind, parameter, parameter, parameter, parameter, liveWord);
        }
    }
}

TEST(QuenmoorRandom, DrawsDoNotAllocateOnTheAudioThread) {
    QuenmoorTest::AllocationTrapScope trap;
    // Summing the results gives every draw a use, and one infinite or NaN draw would show in the
    // total.
    double sink = 0;
    {
        // The scope closes before the expectations, so that only the draws run as audio-thread
        // work.
        AudioThreadScope audio;
        uint64_t word = 2024;
        for (int i = 0; i < 100; ++i)
            for (int64_t tag = 0; tag < 16; ++tag)
                sink += sample(static_cast<DistributionKind>(tag), 1.0, 2.0, 3.0, 4.0, word);
    }
    EXPECT_TRUE(std::isfinite(sink));
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
}

TEST(SharedRandom, OneInstanceWithoutPublicConstructionOrCopies) {
    // Checked at compile time: code that could build or copy a second instance would break the
    // single shared sequence.
    static_assert(!std::is_default_constructible_v<SharedRandom>);
    static_assert(!std::is_copy_constructible_v<SharedRandom>);
    EXPECT_EQ(&QuenmoorRandom::shared(), &Random);
}

TEST(SharedRandom, ReseedRestartsTheSequenceAndReplacesZero) {
    // Gives the same first value as a generator built with seed 0, so reseeding replaces zero in
    // the same way as construction.
    Random.reseed(0);
    EXPECT_EQ(Random.unit(), 0.15570772740208752);

    Random.reseed(1);
    EXPECT_EQ(Random.unit(), 5.866996130457838e-11);
    EXPECT_EQ(Random.unit(), 0.06250387570981203);

    Random.reseed(606);
    // Both generators must make the same calls in the same order. Since the state carries over, a
    // forwarding method that used a different number of steps would also upset the lines after it.
    QuenmoorRandom reference(606);
    EXPECT_EQ(Random.uniform(1, 2), reference.uniform(1, 2));
    EXPECT_EQ(Random.lowBiased(1, 2), reference.lowBiased(1, 2));
    EXPECT_EQ(Random.highBiased(1, 2), reference.highBiased(1, 2));
    EXPECT_EQ(Random.meanBiased(1, 2), reference.meanBiased(1, 2));
    EXPECT_EQ(Random.exponentialRange(1, 2), reference.exponentialRange(1, 2));
    EXPECT_EQ(Random.exponential(2), reference.exponential(2));
    EXPECT_EQ(Random.gamma(0.3), reference.gamma(0.3));
    EXPECT_EQ(Random.laplace(2), reference.laplace(2));
    EXPECT_EQ(Random.asymmetricLaplace(2), reference.asymmetricLaplace(2));
    EXPECT_EQ(Random.halfCosine(2), reference.halfCosine(2));
    EXPECT_EQ(Random.logistic(2), reference.logistic(2));
    EXPECT_EQ(Random.poisson(9), reference.poisson(9));
    EXPECT_EQ(Random.arcsin(2), reference.arcsin(2));
    EXPECT_EQ(Random.beta(0, 1, 3, 4), reference.beta(0, 1, 3, 4));
    EXPECT_EQ(Random.cauchy(0, 1, true), reference.cauchy(0, 1, true));
    EXPECT_EQ(Random.gauss(5, 1), reference.gauss(5, 1));
    EXPECT_EQ(Random.value(DistributionKind::hpRand, 3, 4, {}, {}),
              reference.value(DistributionKind::hpRand, 3, 4, {}, {}));
}

// Concurrent callers must receive values of the one sequence, each exactly once: an unguarded generator
// would hand out repeated states and skip others.
TEST(SharedRandomConcurrency, ConcurrentCallersShareOneSequence) {
    constexpr int threads = 4;
    constexpr int perThread = 20000;
    // Must come before the workers start, or part of the draws would belong to another sequence.
    Random.reseed(4711);
    // All the inner vectors exist before the threads start, and each thread fills only its own, so
    // the results need no lock.
    std::vector<std::vector<double>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&drawn, t] {
            drawn[t].reserve(perThread);
            // uniform(0, 1) must return the plain unit value, so even and odd threads reach one
            // sequence through two different methods.
            for (int i = 0; i < perThread; ++i)
                drawn[t].push_back(t % 2 == 0 ? Random.unit() : Random.uniform(0, 1));
        });
    for (auto& worker : workers)
        worker.join();

    std::vector<double> all;
    for (const auto& values : drawn)
        all.insert(all.end(), values.begin(), values.end());
    QuenmoorRandom reference(4711);
    std::vector<double> expected(threads * perThread);
    for (double& v : expected)
        v = reference.unit();
    // Which thread got which value depends on scheduling, so order is dropped. Equal sorted lists
    // of 80000 values mean that none was lost or handed out twice.
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
}

// The floors at the smallest positive double read as 0 on a thread that flushes denormals; every draw gives
// there what it gives without flushing (a denormal result flushed to 0), also at the ends of the unit draw,
// on degenerate parameters and on a zero state.
TEST(QuenmoorRandom, DrawsGiveTheSameValuesUnderFlushToZero) {
    const double inf = std::numeric_limits<double>::infinity();
    // Besides 0 and 1, these make the first draw exactly 0.5, exactly 1 (from the all-ones word)
    // and 1 - 2^-53, the largest double below 1 (from 2^64 - 2049).
    const std::vector<uint64_t> states = {0,
                                          1,
                                          stateDrawing(0.5),
                                          stateBefore(~uint64_t{0}),
                                          stateBefore(~uint64_t{0} - 2048),
                                          0x9E3779B97F4A7C15ULL};
    const std::vector<double> parameters = {0.0, -0.0, -2.0, 1e-150, 0.7, 1e300, inf};
    // Each draw adds two entries, the result and then the state after it. The comparison below
    // walks the lists by index, so its loops must nest in the same order with the same counts: 16
    // * 6 * 7 * 3 draws.
    const auto drawAll = [&] {
        std::vector<double> values;
        for (int kind = 0; kind < 16; ++kind)
            for (uint64_t start : states)
                for (double p : parameters)
                    for (double q : {0.0, p, 2.5}) {
                        uint64_t state = start;
                        values.push_back(sample(static_cast<DistributionKind>(kind), p, q, p, q, state));
                        values.push_back(static_cast<double>(state));
                    }
        return values;
    };
    const std::vector<double> plain = drawAll();
    std::vector<double> flushed;
    QuenmoorTest::onFlushToZeroThread([&] { flushed = drawAll(); });
    // Must stop the test on failure, since the loop reads both lists with one index.
    ASSERT_EQ(flushed.size(), plain.size());
    size_t index = 0;
    for (int kind = 0; kind < 16; ++kind)
        for (size_t s = 0; s < states.size(); ++s)
            for (double p : parameters)
                for (int q = 0; q < 3; ++q) {
                    const double want = plain[index], got = flushed[index];
                    // NaN is not equal to itself, so it needs its own check; the equality below
                    // would reject a matching pair.
                    if (std::isnan(want))
                        EXPECT_TRUE(std::isnan(got)) << kind << " " << s << " " << p << " " << q;
                    else
                        EXPECT_TRUE(got == want || got == QuenmoorTest::flushedDenormal(want))
                            << "kind " << kind << " state " << s << " p " << p << " q " << q << ": " << got
                            << " for " << want;
                    EXPECT_EQ(flushed[index + 1], plain[index + 1]); // the same draws are consumed
                    index += 2;
                }
    // Bounds and densities are read as their bits say, a denormal one too.
    const auto denormalBounds = [&] {
        // One state runs through all three draws, so a draw that used a different number of steps
        // would also change the ones after it.
        std::vector<double> values;
        for (uint64_t start : states) {
            uint64_t state = start;
            values.push_back(
                sample(DistributionKind::expRand, 3 * tiny, 0.5, std::nullopt, std::nullopt, state));
            values.push_back(
                sample(DistributionKind::expRand, 0.5, 3 * tiny, std::nullopt, std::nullopt, state));
            values.push_back(
                sample(DistributionKind::exponential, 3 * tiny, 0.0, std::nullopt, std::nullopt, state));
        }
        return values;
    };
    const std::vector<double> denormalPlain = denormalBounds();
    std::vector<double> denormalFlushed;
    QuenmoorTest::onFlushToZeroThread([&] { denormalFlushed = denormalBounds(); });
    // Stricter than the loop above: the lists must match exactly, so neither a flushed result nor
    // a NaN is accepted.
    EXPECT_EQ(denormalFlushed, denormalPlain);
    // A zero state draws 0 for ever; the floors keep the logarithms and quotients finite.
    QuenmoorTest::onFlushToZeroThread([&] {
        for (auto kind : {DistributionKind::expRand, DistributionKind::exponential, DistributionKind::laplace,
                          DistributionKind::alaplace, DistributionKind::logistic, DistributionKind::cauchy,
                          DistributionKind::gauss, DistributionKind::betaRand}) {
            uint64_t zero = 0;
            EXPECT_TRUE(std::isfinite(sample(kind, 0.5, 2.0, std::nullopt, std::nullopt, zero)))
                << static_cast<int>(kind);
        }
        // Beta shapes at the floor: both gamma draws underflow to 0, and lo = hi gives lo.
        QuenmoorRandom random(7);
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(random.beta(0.25, 0.25, 0.0, 0.0), 0.25);
        // The range now has a width of 2, so a NaN from dividing one underflowed gamma by the sum
        // of both would reach the result.
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE(std::isfinite(random.beta(-1.0, 1.0, 0.0, 0.0)));
    });
}
