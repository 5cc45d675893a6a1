/*
 * Pins the numeric behaviour of the unit conversions, from the exact values they must return to
 * how they treat zero, negative and NaN input. Scalar results are held against worked tables
 * first, and the array forms are then held against the scalar ones, so an error in a formula shows
 * in the tables and an error in looping or overload choice shows in the comparison. Separate tests
 * cover the equal-power fade, the folding of values into a range, and the precondition that ends
 * the process. The tests share only the constants and the tolerance helper below, and can run in
 * any order.
 */
#include "QuenmoorSynth/services/UnitConversions.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace QuenmoorSynth;

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
// NaN compares unequal even to itself, so the tests below ask std::isnan wherever it can be the
// result.
const double notANumber = std::nan("");

// Exact where the arithmetic is exact, within a few ulps where a logarithm or power rounds.
void expectClose(double actual, double expected, const std::string& label) {
    // Infinity and zero need exact comparison: inf - inf is NaN, which would fail a nearness
    // check, and a tolerance relative to zero is zero anyway. For 440 the relative tolerance comes
    // to about 1.8e-13, roughly three ulps.
    if (std::isinf(expected) || expected == 0.0)
        EXPECT_EQ(actual, expected) << label;
    else
        EXPECT_NEAR(actual, expected, std::fabs(expected) * 4e-16) << label;
}
} // namespace

TEST(UnitConversions, ScalarWorkedValues) {
    // `actual` is filled in while the table is built, so all conversions have run before the first
    // comparison.
    struct Case {
        const char* label;
        double actual, expected;
    };
    // Note 81 lies 12 above 69, so 440 doubles to 880. Frequencies at or below zero, and NaN, must
    // give -inf and not NaN. Amplitude and power differ by a factor of two in decibels: amplitude
    // 0.1 is -20 dB, while power 100 is 20 dB. The geometric middle is 100 * (10000 / 100)^0.5 =
    // 1000. The integer rows check that whole-number notes and intervals give the same results as
    // doubles.
    const std::vector<Case> cases = {
        {"note 69", midiToHz(69.0), 440},
        {"note 81", midiToHz(81.0), 880},
        {"note 57", midiToHz(57.0), 220},
        {"note 69 at 432", midiToHz(69.0, 432.0), 432},
        {"Int note 69", midiToHz(int64_t{69}), 440},
        {"int literal 81 at 432", midiToHz(81, 432.0), 864},
        {"440 Hz", hzToMidi(440), 69},
        {"880 Hz", hzToMidi(880), 81},
        {"0 Hz", hzToMidi(0), -inf},
        {"negative Hz", hzToMidi(-440), -inf},
        {"NaN Hz", hzToMidi(notANumber), -inf},
        {"amp 1", ampToDb(1), 0},
        {"amp 0", ampToDb(0), -inf},
        {"amp 0.1", ampToDb(0.1), -20},
        {"0 dB", dbToAmp(0), 1},
        {"-20 dB", dbToAmp(-20), 0.1},
        {"power 100", powToDb(100), 20},
        {"10 dB power", dbToPow(10), 10},
        {"1200 cents", centsToRatio(1200), 2},
        {"ratio 2 in cents", ratioToCents(2), 1200},
        {"12 semitones", semitonesToRatio(12), 2},
        {"interval 12", midiToRatio(12.0), 2},
        {"Int interval 12", midiToRatio(12), 2},
        {"ratio 2 in semitones", ratioToSemitones(2), 12},
        {"ratio 2 as interval", ratioToMidi(2), 12},
        {"ratio 0 as interval", ratioToMidi(0), -inf},
        {"120 bpm", bpmToSeconds(120), 0.5},
        {"0.5 s per beat", secondsToBpm(0.5), 120},
        {"period of 0 Hz", hzToPeriod(0), inf},
        {"period of 4 Hz", hzToPeriod(4), 0.25},
        {"0.25 s", periodToHz(0.25), 4},
        {"180 degrees", degreesToRadians(180), 3.141592653589793},
        {"pi radians", radiansToDegrees(3.141592653589793), 180},
        {"geometric middle", linToExp(0.5, 100, 10000), 1000},
        {"geometric start", linToExp(0, 100, 10000), 100},
        {"geometric end", linToExp(1, 100, 10000), 10000},
    };
    for (const Case& c : cases)
        expectClose(c.actual, c.expected, c.label);
}

TEST(UnitConversions, EqualPowerFadeKeepsPowerConstant) {
    // The first of the pair is the gain of the outgoing signal, the second that of the incoming
    // one.
    EXPECT_EQ(equalPowerFade(0.0), std::make_pair(1.0, 0.0));
    const auto [outMiddle, inMiddle] = equalPowerFade(0.5);
    EXPECT_NEAR(outMiddle, std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(inMiddle, std::sqrt(0.5), 1e-15);
    const auto [outEnd, inEnd] = equalPowerFade(1.0);
    EXPECT_EQ(inEnd, 1.0);
    EXPECT_GT(outEnd, 0.0);
    // The outgoing gain does not end at zero: the double nearest to pi/2 lies slightly below it,
    // and its cosine is this tiny positive number. Code that needs silence at the end cannot test
    // for 0.
    EXPECT_NEAR(outEnd, 6.123233995736766e-17, 1e-30);
    // 0.0625 is a power of two, so the sums are exact and the loop does reach 1.0.
    for (double x = 0; x <= 1.0; x += 0.0625) {
        const auto [out, in] = equalPowerFade(x);
        EXPECT_NEAR(out * out + in * in, 1.0, 1e-15) << x;
    }
}

TEST(UnitConversions, MapIntoRangeByWholePeriods) {
    struct Case {
        double value, low, high, modulo, expected;
    };
    // Both ends belong to the range: 72 and 60 stay put. 75 - 12 = 63 and 3 + 5 * 12 = 63. When no
    // whole number of periods lands inside, the value comes back unchanged: 4 steps to 2 and 0,
    // missing [0.5, 1]. A zero or negative period, or a low end above the high one, also leaves it
    // alone. Where several results fit, as for -1.5 by 0.5, the first one reached wins, here 0.
    const std::vector<Case> cases = {
        {75, 60, 72, 12, 63}, {3, 60, 72, 12, 63},  {72, 60, 72, 12, 72},  {60, 60, 72, 12, 60},
        {4, 0.5, 1, 2, 4},    {75, 60, 72, 0, 75},  {75, 60, 72, -12, 75}, {75, 72, 60, 12, 75},
        {-1, 0, 11, 12, 11},  {-1.5, 0, 1, 0.5, 0}, {100, 0, 12, 12, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mapIntoRange(c.value, c.low, c.high, c.modulo), c.expected)
            << c.value << " into [" << c.low << ", " << c.high << "] by " << c.modulo;
    EXPECT_TRUE(std::isnan(mapIntoRange(notANumber, 0.0, 1.0, 1.0)));
    EXPECT_EQ(mapIntoRange(5.0, 0.0, 1.0, notANumber), 5.0);
}

TEST(UnitConversions, MapIntoRangeInIntegers) {
    struct Case {
        int64_t value, low, high, modulo, expected;
    };
    // The same rules without rounding: -25 + 3 * 12 = 11, and 4 by steps of 2 never meets 1, so it
    // stays 4.
    const std::vector<Case> cases = {
        {-1, 0, 11, 12, 11},  {25, 0, 11, 12, 1},  {11, 0, 11, 12, 11},
        {75, 60, 72, 12, 63}, {3, 60, 72, 12, 63}, {4, 1, 1, 2, 4},
        {5, 0, 11, 0, 5},     {5, 11, 0, 12, 5},   {-25, 0, 11, 12, 11},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mapIntoRange(c.value, c.low, c.high, c.modulo), c.expected)
            << c.value << " into [" << c.low << ", " << c.high << "] by " << c.modulo;
    // int literals take the integer form.
    static_assert(std::is_same_v<decltype(mapIntoRange(-1, 0, 11, 12)), int64_t>);
    EXPECT_EQ(mapIntoRange(-1, 0, 11, 12), 11);
}

TEST(UnitConversions, ArrayFormsConvertEachElementInOrder) {
    using ArrayForm = std::function<std::vector<double>(std::span<const double>)>;
    using ScalarForm = std::function<double(double)>;
    struct Case {
        const char* name;
        ArrayForm array;
        ScalarForm scalar;
    };
// The lambdas are needed because each name is a set of overloads, which std::function cannot
// choose from; the parameter type of each lambda picks the form.
#define QM_CASE(name)                                                                                        \
    Case {                                                                                                   \
#name, [](std::span <const double> v) { return name(v); }, [](double x) { return name(x); }          \
    }
    const std::vector<Case> cases = {
        QM_CASE(midiToHz),     QM_CASE(hzToMidi),         QM_CASE(ampToDb),
        QM_CASE(dbToAmp),      QM_CASE(powToDb),          QM_CASE(dbToPow),
        QM_CASE(centsToRatio), QM_CASE(ratioToCents),     QM_CASE(midiToRatio),
        QM_CASE(ratioToMidi),  QM_CASE(semitonesToRatio), QM_CASE(ratioToSemitones),
        QM_CASE(bpmToSeconds), QM_CASE(secondsToBpm),     QM_CASE(hzToPeriod),
        QM_CASE(periodToHz),   QM_CASE(degreesToRadians), QM_CASE(radiansToDegrees),
    };
#undef QM_CASE
    // Zero, negative and NaN elements sit among ordinary ones, so special cases must hold at their
    // own index without disturbing the neighbours.
    const std::vector<double> values = {69, 0.5, -3, 0, 1200, 440, notANumber};
    for (const Case& c : cases) {
        EXPECT_TRUE(c.array(std::span<const double>{}).empty()) << c.name;
        const std::vector<double> converted = c.array(values);
        // A fatal check, since the loop below indexes `converted` by the size of `values`.
        ASSERT_EQ(converted.size(), values.size()) << c.name;
        for (size_t i = 0; i < values.size(); ++i) {
            // The scalar form is the reference, and equality is exact: an array form that rounds
            // differently fails here.
            const double expected = c.scalar(values[i]);
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(converted[i])) << c.name << " at " << i;
            else
                EXPECT_EQ(converted[i], expected) << c.name << " at " << i;
        }
    }
}

TEST(UnitConversions, CollectionFormsTakeSlicesArraysAndIntegers) {
    const std::vector<double> notes = {57, 69, 81, 93};
    // The slice starts at index 1 and holds two notes, 69 and 81.
    EXPECT_EQ(midiToHz(std::span(notes).subspan(1, 2)), (std::vector<double>{440, 880}));
    const std::array<double, 4> frequencies = {440, 0, -1, 220};
    EXPECT_EQ(hzToMidi(frequencies), (std::vector<double>{69, -inf, -inf, 57}));
    const std::vector<int64_t> intNotes = {81, 69, 57};
    EXPECT_EQ(midiToHz(intNotes), (std::vector<double>{880, 440, 220}));
    const std::vector<int64_t> intervals = {12, 0, -12};
    EXPECT_EQ(midiToRatio(intervals), (std::vector<double>{2, 1, 0.5}));
}

TEST(UnitConversionsDeathTest, GeometricInterpolationNeedsAPositiveLowEnd) {
    // The statement runs in a child process that must die with this text in its error output, so
    // rewording the precondition's message breaks the test. A geometric path multiplies its way up
    // from the low end, which is impossible from 0.
    EXPECT_DEATH(linToExp(0.5, 0, 100), "low end above 0");
    EXPECT_DEATH(linToExp(0.5, -1, 100), "low end above 0");
}
