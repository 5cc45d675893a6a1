/*
 * Checks how numbers, envelopes, closures, patterns and type-erased values answer the same two
 * questions: a double through `compute` and an integer through `intCompute`. The static assertions
 * settle at compile time which types qualify, and the tests then settle the answers. Each test
 * uses `ask` at least once, which puts both questions to one value with the same index and
 * timestamp. For a pattern the two questions are not interchangeable reads, because each one takes
 * an element.
 */
#include "QuenmoorSynth/sequencing/ValueComputable.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace QuenmoorSynth;

namespace {

// A function written the way user code writes one: it accepts any computable.
template <ValueComputable V>
std::pair<double, int64_t> ask(V&& value, int64_t index, double timestamp) {
    // Braces evaluate left to right, so `compute` runs before `intCompute`; the pattern test
    // relies on that order. `value` is a named lvalue here, so both calls see the same object.
    return {compute(value, index, timestamp), intCompute(value, index, timestamp)};
}

// A user type with only `compute`: it gets the truncating default for `intCompute`.
struct OnlyCompute {
    double compute(int64_t, double timestamp) const { return -timestamp; }
};

} // namespace

static_assert(ValueComputable<double>);
static_assert(ValueComputable<int64_t>);
static_assert(ValueComputable<int>);
static_assert(ValueComputable<Envelope>);
static_assert(ValueComputable<ValueComputableClosure>);
static_assert(ValueComputable<AnyValueComputable>);
static_assert(ValueComputable<OnlyCompute>);
static_assert(ValueComputable<Pattern<double>>);
static_assert(ValueComputable<Pattern<int64_t>>);
static_assert(ValueComputable<Pattern<Pattern<double>>>);
// A pattern qualifies through its element type, at any depth: a vector is no computable, so
// neither is a pattern of vectors.
static_assert(!ValueComputable<Pattern<std::vector<double>>>);
static_assert(!ValueComputable<bool>);
static_assert(!ValueComputable<std::vector<double>>);

TEST(ValueComputable, NumbersAreTheirOwnValueAndTruncateTowardZero) {
    struct Case {
        double value;
        int64_t truncated;
    };
    // Truncation is not floor: -2.9 gives -2. Out-of-range values saturate, since a plain cast
    // would be undefined. The last literal rounds up to 2^63, one past INT64_MAX, so it has to
    // saturate too.
    for (const Case& c : {Case{2.9, 2}, Case{-2.9, -2}, Case{0.0, 0}, Case{-0.5, 0}, Case{1e300, INT64_MAX},
                          Case{-1e300, INT64_MIN}, Case{9223372036854775807.0, INT64_MAX}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ask(c.value, 5, 99.0), std::make_pair(c.value, c.truncated));
    }
    // NaN is unequal to itself, so comparing the whole pair would fail; only the integer half is
    // checked.
    EXPECT_EQ(ask(std::numeric_limits<double>::quiet_NaN(), 0, 0.0).second, 0);
    EXPECT_EQ(ask(std::numeric_limits<double>::infinity(), 0, 0.0).second, INT64_MAX);
    EXPECT_EQ(ask(int64_t{7}, 3, 1.0), std::make_pair(7.0, int64_t{7}));
    EXPECT_EQ(ask(-7, 3, 1.0), std::make_pair(-7.0, int64_t{-7}));
    EXPECT_EQ(ask(INT64_MIN, 0, 0.0).second, INT64_MIN);
}

TEST(ValueComputable, EnvelopeIsReadAtTheTimestampWhateverTheIndex) {
    const Envelope ramp({0.0, 1.0}, {2.0}, std::vector<EnvelopeCurve>{EnvelopeCurve::lin()}, std::nullopt,
                        std::nullopt);
    for (int64_t index : {0, 1, 1000})
        EXPECT_EQ(ask(ramp, index, 1.0), std::make_pair(0.5, int64_t{0}));
    // Past the envelope's length of 2.0 the last level, 1.0, still answers.
    EXPECT_EQ(ask(ramp, 0, 5.0), std::make_pair(1.0, int64_t{1}));
}

TEST(ValueComputable, ClosureReceivesIndexAndTimestamp) {
    const ValueComputableClosure closure(
        [](int64_t index, double timestamp) { return static_cast<double>(index) * 10.0 + timestamp; });
    EXPECT_EQ(ask(closure, 3, 1.5), std::make_pair(31.5, int64_t{31}));
    EXPECT_EQ(ask(closure, -3, 1.5), std::make_pair(-28.5, int64_t{-28}));

    // The double keeps the NaN, while the integer becomes 0.
    const ValueComputableClosure notANumber([](int64_t, double) { return std::nan(""); });
    EXPECT_TRUE(std::isnan(compute(notANumber, 0, 0.0)));
    EXPECT_EQ(intCompute(notANumber, 0, 0.0), 0);
}

TEST(ValueComputable, ClassWithOnlyComputeGetsTheTruncatingDefault) {
    EXPECT_EQ(ask(OnlyCompute{}, 0, 2.75), std::make_pair(-2.75, int64_t{-2}));
}

TEST(ValueComputable, AnyValueComputableHoldsEveryKindAndSharesStateAcrossCopies) {
    int calls = 0;
    std::vector<AnyValueComputable> values{2.9, int64_t{7},
                                           Envelope({0.0, 1.0}, {2.0},
                                                    std::vector<EnvelopeCurve>{EnvelopeCurve::lin()},
                                                    std::nullopt, std::nullopt),
                                           ValueComputableClosure([&calls](int64_t index, double timestamp) {
                                               ++calls;
                                               return static_cast<double>(index) * 10.0 + timestamp;
                                           })};
    std::vector<std::pair<double, int64_t>> answers;
    for (const AnyValueComputable& value : values)
        answers.push_back(ask(value, 3, 1.0));
    EXPECT_EQ(answers, (std::vector<std::pair<double, int64_t>>{{2.9, 2}, {7.0, 7}, {0.5, 0}, {31.0, 31}}));
    // `ask` runs the closure twice, once per question, so one pass over the values counts 2.
    EXPECT_EQ(calls, 2);

    // The closure counts through a reference to `calls`, so calling the copy raises the same
    // counter to 3.
    const AnyValueComputable copy = values[3];
    EXPECT_EQ(copy.compute(1, 0.5), 10.5);
    EXPECT_EQ(calls, 3);
}

TEST(ValueComputable, PatternPullsOneElementPerCallWhateverTheIndexAndGivesZeroOnceEnded) {
    const auto values = Pattern<double>::sequence({1.5, -2.5, 3.0}, 1, 0);
    EXPECT_EQ(compute(values, 9, 0.0), 1.5);
    // Both questions move one shared position: this takes the second element, -2.5, and truncates
    // it, leaving 3.0 for the next `compute`.
    EXPECT_EQ(intCompute(values, 0, 7.0), -2);
    EXPECT_EQ(compute(values, -4, 1.0), 3.0);
    EXPECT_EQ(compute(values, 0, 0.0), 0.0);
    EXPECT_EQ(intCompute(values, 0, 0.0), 0);

    // Elements receive the same index and timestamp.
    const auto closures = Pattern<ValueComputableClosure>::sequence(
        {ValueComputableClosure([](int64_t index, double timestamp) { return index * 10.0 + timestamp; }),
         ValueComputableClosure([](int64_t, double timestamp) { return -timestamp; })},
        -1, 0);
    EXPECT_EQ(ask(closures, 3, 1.5), std::make_pair(31.5, int64_t{-1})); // two calls, two elements

    // A pattern of patterns computes the inner pattern it pulls, which advances that inner pattern.
    const auto inner = Pattern<double>::series(1.0, 1.0, -1);
    const auto outer = Pattern<Pattern<double>>::sequence({inner}, -1, 0);
    EXPECT_EQ(compute(outer, 0, 0.0), 1.0);
    // The outer pattern yields the same inner series again, which goes on at 2 instead of
    // restarting at 1.
    EXPECT_EQ(compute(outer, 0, 0.0), 2.0);
}
