/*
 * Checks exact rational arithmetic on 64-bit integers from three sides: fixed tables of results,
 * inputs that must stop the program, and random cases recomputed by a Python script. The
 * arithmetic tables compare numerator and denominator rather than use the class's own equality,
 * since equality and hashing rest on each value having one reduced form with a positive
 * denominator. Arithmetic that does not fit ends the process, while the bounded multiple and the
 * rounded scaling return an empty optional instead. The random test needs the Python interpreter
 * and the script in the source folder.
 */
#include "QuenmoorSynth/score/Fraction.hpp"

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>

using QuenmoorSynth::Fraction;

namespace {

// Its negation does not fit in 64 bits, so its sign could not be moved across the fraction bar;
// the class refuses it as numerator, denominator and gcd argument.
constexpr int64_t smallest = std::numeric_limits<int64_t>::min();

// Plain numbers that nothing reduces, so an expected value cannot be normalised by the very code
// under test.
struct Fields {
    int64_t num;
    int64_t den;
};

// A failure is reported at these lines, not at the caller's, so the loops add a SCOPED_TRACE to
// tell which case it was.
void expectFields(const Fraction& value, Fields expected) {
    EXPECT_EQ(value.num(), expected.num);
    EXPECT_EQ(value.den(), expected.den);
}

TEST(Fraction, NormalisesToLowestTermsWithPositiveDenominator) {
    struct Case {
        int64_t num, den;
        Fields expected;
    };
    // The sign moves to the numerator, so -6/-4 becomes 3/2, and zero becomes 0/1 whatever its
    // denominator was. The last case negates the largest value, which still fits.
    const Case cases[] = {
        {2, -4, {-1, 2}},
        {0, -5, {0, 1}},
        {6, 3, {2, 1}},
        {-6, -4, {3, 2}},
        {0, 7, {0, 1}},
        {7, 1, {7, 1}},
        {-9, 12, {-3, 4}},
        {std::numeric_limits<int64_t>::max(), -1, {-std::numeric_limits<int64_t>::max(), 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den));
        expectFields(Fraction(c.num, c.den), c.expected);
    }
    EXPECT_EQ(Fraction(0, -5), Fraction::zero);
    EXPECT_TRUE(Fraction(0, -5).isZero());
    EXPECT_FALSE(Fraction(1, 1000000).isZero());
    EXPECT_EQ(Fraction::one, Fraction(3, 3));
}

TEST(Fraction, ArithmeticIsExact) {
    struct Case {
        Fraction x, y;
        char op;
        Fields expected;
    };
    const Case cases[] = {
        {Fraction(1, 3), Fraction(1, 6), '+', {1, 2}},   {Fraction(1, 4), Fraction(3, 4), '-', {-1, 2}},
        {Fraction(2, 3), Fraction(3, 4), '*', {1, 2}},   {Fraction(-2, 3), Fraction(-3, 4), '*', {1, 2}},
        {Fraction(1, 2), Fraction(-1, 2), '+', {0, 1}},  {Fraction(3, 8), Fraction(0, 1), '*', {0, 1}},
        {Fraction(1, 6), Fraction(1, 10), '+', {4, 15}}, {Fraction(-5, 6), Fraction(1, 4), '-', {-13, 12}},
    };
    for (const Case& c : cases) {
        // Whatever is neither + nor - counts as multiplication, so a new operator in the table
        // needs its own branch here.
        Fraction result = c.op == '+' ? c.x + c.y : c.op == '-' ? c.x - c.y : c.x * c.y;
        SCOPED_TRACE(std::to_string(c.x.num()) + "/" + std::to_string(c.x.den()) + " " + c.op + " " +
                     std::to_string(c.y.num()) + "/" + std::to_string(c.y.den()));
        expectFields(result, c.expected);
    }
    Fraction running(1, 3);
    running += Fraction(1, 6);
    expectFields(running, {1, 2});
    running -= Fraction(3, 4);
    expectFields(running, {-1, 4});
}

TEST(Fraction, ThirdsSumWithoutDrift) {
    // The default value has to be zero for the total to come out at 100.
    Fraction sum;
    for (int i = 0; i < 300; ++i)
        sum += Fraction(1, 3);
    EXPECT_EQ(sum, Fraction(100, 1));
}

TEST(Fraction, MultiplicationCancelsCrosswiseBeforeMultiplying) {
    const int64_t big = int64_t{1} << 40;
    expectFields(Fraction(big, 3) * Fraction(3, big), {1, 1});
    // 2^62 × 2^-61 would overflow if multiplied first.
    expectFields(Fraction(int64_t{1} << 62, 1) * Fraction(1, int64_t{1} << 61), {2, 1});
}

TEST(Fraction, EqualValuesHaveEqualFieldsAndHashes) {
    EXPECT_EQ(Fraction(1, 2), Fraction(2, 4));
    EXPECT_EQ(std::hash<Fraction>{}(Fraction(1, 2)), std::hash<Fraction>{}(Fraction(2, 4)));
    expectFields(Fraction(2, 4), {1, 2});
    // Three of the four are 1/2 in different spellings, so two entries remain. Equal values must
    // hash alike, or the set could keep duplicates.
    std::unordered_set<Fraction> set{Fraction(1, 2), Fraction(2, 4), Fraction(-3, -6), Fraction(1, 3)};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Fraction, ComparesByCrossMultiplication) {
    EXPECT_TRUE(Fraction(-1, 2) < Fraction(1, 3));
    EXPECT_FALSE(Fraction(1, 3) < Fraction(-1, 2));
    EXPECT_TRUE(Fraction(3, 4) <= Fraction(3, 4));
    EXPECT_FALSE(Fraction(3, 4) > Fraction(3, 4));
    EXPECT_TRUE(Fraction(3, 4) >= Fraction(3, 4));
    // The cross products 7 × 7 = 49 and 6 × 8 = 48 decide between two values only 1/56 apart.
    EXPECT_TRUE(Fraction(7, 8) > Fraction(6, 7));
    EXPECT_FALSE(Fraction(6, 7) >= Fraction(7, 8));
}

TEST(Fraction, DoubleAndGcd) {
    EXPECT_DOUBLE_EQ(Fraction(1, 3).toDouble(), 1.0 / 3.0);
    // -3/4 has an exact binary form, so plain equality holds here; 1/3 has none.
    EXPECT_EQ(Fraction(-3, 4).toDouble(), -0.75);
    // The result is not negative even when an argument is, and with one zero it is the magnitude
    // of the other number. Two zeros give 0, which a caller must not divide by.
    EXPECT_EQ(Fraction::gcd(0, 0), 0);
    EXPECT_EQ(Fraction::gcd(-12, 18), 6);
    EXPECT_EQ(Fraction::gcd(7, 0), 7);
    EXPECT_EQ(Fraction::gcd(0, -9), 9);
}

// The least common multiple of divisions kept within a bound, and a length scaled to whole divisions or grid
// steps, rounded, as documents of notation state them.
TEST(Fraction, BoundedLeastCommonMultipleAndRoundedScaling) {
    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    // The bound is inclusive: 12 is returned within 12 and refused within 11. 480 and 32749 share
    // no factor, so their multiple is 15719520, beyond 1048576. In the last case the true multiple
    // does not even fit in 64 bits, and the answer is still an empty optional.
    EXPECT_EQ(Fraction::lcmWithin(480, 3360, 1 << 20), 3360);
    EXPECT_EQ(Fraction::lcmWithin(6, 4, 12), 12);
    EXPECT_EQ(Fraction::lcmWithin(6, 4, 11), std::nullopt);
    EXPECT_EQ(Fraction::lcmWithin(480, 32749, 1 << 20), std::nullopt);
    EXPECT_EQ(Fraction::lcmWithin(most, most - 1, most), std::nullopt);
    struct Case {
        Fraction value;
        int64_t scale;
        std::optional<int64_t> rounded;
    };
    // Halves round away from zero: 480/960 = 0.5 gives 1, while 480/961 gives 0, and negative
    // values mirror this. most/2 × 2 has to succeed although most × 2 alone would overflow.
    // most/(most - 1) × most comes to slightly more than most + 1, so there is no result.
    const Case cases[] = {
        {Fraction(1, 960), 480, 1},
        {Fraction(1, 961), 480, 0},
        {Fraction(-1, 960), 480, -1},
        {Fraction(-1, 961), 480, 0},
        {Fraction(239, 960), 480, 120},
        {Fraction(5, 2), 1, 3},
        {Fraction(-5, 2), 1, -3},
        {Fraction(7, 3), 3, 7},
        {Fraction(most, 2), 2, most},
        {Fraction(most, 1), 2, std::nullopt},
        {Fraction(-most, 1), 2, std::nullopt},
        {Fraction(most, most - 1), most, std::nullopt},
        {Fraction(most - 1, most), most, most - 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value.roundedTimes(c.scale), c.rounded)
            << c.value.num() << "/" << c.value.den() << " × " << c.scale;
}

TEST(FractionDeathTest, LimitsAreProgrammingErrors) {
    // Each death statement runs in a child process. The threadsafe style starts that child afresh
    // from the test binary instead of only forking, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Fraction(1, 0), "denominator is zero");
    EXPECT_DEATH(Fraction(smallest, 1), "most negative");
    EXPECT_DEATH(Fraction(1, smallest), "most negative");
    // Representable as -2^62 after reduction, still refused.
    EXPECT_DEATH(Fraction(smallest, 2), "most negative");
    EXPECT_DEATH(Fraction::gcd(smallest, 3), "most negative");
    // Far apart, but 2^62 × 3 does not fit.
    EXPECT_DEATH((void)(Fraction(int64_t{1} << 62, 1) < Fraction(1, 3)), "overflows");
    // 2^62 + 2^62 = 2^63, one more than the largest value.
    EXPECT_DEATH(Fraction(int64_t{1} << 62, 1) + Fraction(int64_t{1} << 62, 1), "overflows");
    // The denominators multiply to 2^80, and with numerators of 1 nothing cancels.
    EXPECT_DEATH(Fraction(1, int64_t{1} << 40) * Fraction(1, int64_t{1} << 40), "overflows");
    // -2^63 fits in 64 bits but is the one refused value, so the pattern accepts either message.
    EXPECT_DEATH(Fraction(-(int64_t{1} << 62), 1) - Fraction(int64_t{1} << 62, 1), "overflows|most negative");
}

// Denominators of notation: products of small powers of 2, 3, 5 and 7.
int64_t musicalDenominator(std::mt19937_64& random) {
    int64_t den = 1;
    const int64_t primes[] = {2, 3, 5, 7};
    const int maxima[] = {10, 4, 3, 2};
    for (int i = 0; i < 4; ++i) {
        // Powers run from 0 up to and including the maximum. The largest denominator is 2^10 × 3^4
        // × 5^3 × 7^2 = 508032000, below 2^29, so the product of two of them still fits in 64
        // bits.
        const int power = static_cast<int>(random() % static_cast<uint64_t>(maxima[i] + 1));
        for (int k = 0; k < power; ++k)
            den *= primes[i];
    }
    return den;
}

// Both ends are included. low must not exceed high, and high - low + 1 has to fit in 64 bits.
int64_t between(std::mt19937_64& random, int64_t low, int64_t high) {
    return low + static_cast<int64_t>(random() % static_cast<uint64_t>(high - low + 1));
}

TEST(Fraction, AgreesWithPythonFractionsOnRandomCases) {
    // The C++ standard fixes this generator's sequence, and the ranges are taken with % rather
    // than a library distribution, so the same cases come up on each run and platform.
    std::mt19937_64 random(20261216);
    std::string lines;
    const int64_t wide = int64_t{1} << 30;
    for (int i = 0; i < 10000; ++i) {
        int64_t a, b, c, d;
        switch (i % 3) {
        case 0: // the values of notation
            a = between(random, -2000, 2000);
            b = musicalDenominator(random);
            c = between(random, -2000, 2000);
            d = musicalDenominator(random);
            break;
        case 1: // wide values, products still within 64 bits
            // With each number within 2^30, the numerator of a sum is at most 2^60 + 2^60 = 2^61
            // before reduction.
            a = between(random, -wide, wide);
            b = between(random, -wide, wide);
            c = between(random, -wide, wide);
            d = between(random, 1, wide);
            // A zero denominator would stop the whole test program. Negative ones are kept, so the
            // sign rule is exercised too.
            if (b == 0) b = 1;
            break;
        default: // small values, many equal and zero results
            a = between(random, -6, 6);
            b = between(random, -6, 6);
            c = between(random, -6, 6);
            d = between(random, 1, 6);
            if (b == 0) b = -1;
            break;
        }
        const Fraction x(a, b), y(c, d);
        const Fraction sum = x + y, difference = x - y, product = x * y;
        // One line per case: the four inputs as drawn, not reduced, then numerator and denominator
        // of the sum, the difference and the product, then 1 if x < y. The script relies on this
        // order, so both must change together.
        lines += std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
                 std::to_string(d) + " " + std::to_string(sum.num()) + " " + std::to_string(sum.den()) + " " +
                 std::to_string(difference.num()) + " " + std::to_string(difference.den()) + " " +
                 std::to_string(product.num()) + " " + std::to_string(product.den()) + " " +
                 (x < y ? "1" : "0") + "\n";
    }
    const QuenmoorTest::TemporaryFolder folder;
    const auto cases = folder / "fractions.txt";
    QuenmoorTest::writeFileBytes(cases, std::vector<unsigned char>(lines.begin(), lines.end()));
    const QuenmoorTest::ToolResult result = QuenmoorTest::runTool(
        {"/usr/bin/python3", std::string(QUENMOOR_SOURCE_DIR) + "/tools/check-fractions.py", cases.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The count shows that the script went through all the lines, which an exit code of 0 alone
    // would not. It has to change along with the loop's bound.
    EXPECT_NE(result.output.find("10000 cases agree"), std::string::npos) << result.output;
}

} // namespace
