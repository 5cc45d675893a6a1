/*
 * Builds patterns through the static factories of Pattern, pulls them with next() and compares the
 * values with sequences worked out by hand. An empty optional means that a pull gave no value,
 * which isExhausted() tells apart from a real end, and reset() starts a pattern over. Copies of a
 * pattern share one engine, so draining or resetting through one handle moves the others, and
 * tests that need independent positions build fresh sources. The later tests cover seeding,
 * degenerate parameters, constructor errors and heap use while pulling.
 */
#include "QuenmoorSynth/generators/demand/patterns/Pattern.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;

namespace {

using Doubles = std::vector<double>;
using Strings = std::vector<std::string>;

// Pulls until the pattern yields nothing, at most `limit` values.
template <class T>
std::vector<T> drain(const Pattern<T>& pattern, size_t limit = 100) {
    std::vector<T> values;
    // The limit is tested before the pull, so a drain that reaches it has taken exactly that many
    // values and made no ending pull. A shorter drain has made one extra, empty pull, and the
    // isExhausted() checks that follow a drain depend on it. The pattern is const here but still
    // advances, so a second drain continues where the first stopped.
    while (values.size() < limit) {
        std::optional<T> value = pattern.next();
        if (!value) break;
        values.push_back(std::move(*value));
    }
    return values;
}

// A repeats of -1 makes the list endless, in which case the caller has to bound the drain. The 0
// is the start offset.
Pattern<std::string> letters(Strings values, int64_t repeats = 1) {
    return Pattern<std::string>::sequence(std::move(values), repeats, 0);
}

Pattern<double> numbers(Doubles values) {
    return Pattern<double>::sequence(std::move(values), 1, 0);
}

Pattern<int64_t> counts(std::vector<int64_t> values) {
    return Pattern<int64_t>::sequence(std::move(values), 1, 0);
}

} // namespace

TEST(PatternSequence, FirstPassStartsAtTheOffsetAndLaterPassesAtTheFirstValue) {
    const Strings abcd{"a", "b", "c", "d"};
    // Two passes with offset 2 over four values give 2 + 4 = 6 values, because the offset shortens
    // the first pass only.
    auto cdabcd = Pattern<std::string>::sequence(abcd, 2, 2);
    EXPECT_EQ(drain(cdabcd), (Strings{"c", "d", "a", "b", "c", "d"}));
    EXPECT_TRUE(cdabcd.isExhausted());
    cdabcd.reset();
    EXPECT_EQ(drain(cdabcd, 2), (Strings{"c", "d"}));

    // Negative offsets count from the end and wrap by the list length: -1 is index 3, and -9 + 12
    // = 3 is the same index, so both yield just "d".
    EXPECT_EQ(drain(Pattern<std::string>::sequence(abcd, 1, -1)), Strings{"d"});
    EXPECT_EQ(drain(Pattern<std::string>::sequence(abcd, 1, -9)), (Strings{"d"}));
    EXPECT_EQ(drain(Pattern<std::string>::sequence(abcd, -1, 0), 10).size(), 10u);
}

TEST(PatternSequence, EmptyListYieldsNothingAndEndsOnlyWithZeroRepeats) {
    // With an empty list there is nothing to pull, yet isExhausted() stays false for finite and
    // endless repeats alike. A loop that waits for isExhausted() without looking at the pulled
    // value would therefore never finish on such a pattern.
    for (int64_t repeats : {-1, 1, 3}) {
        auto empty = Pattern<double>::sequence({}, repeats, 5);
        EXPECT_FALSE(empty.next());
        EXPECT_FALSE(empty.isExhausted()) << repeats;
    }
    // Zero repeats is exhausted from construction, before the first pull, although the list holds
    // a value.
    auto none = Pattern<double>::sequence({1.0}, 0, 0);
    EXPECT_TRUE(none.isExhausted());
    EXPECT_FALSE(none.next());
}

TEST(PatternSeries, CountsItsLengthAndStartsOverOnReset) {
    auto series = Pattern<double>::series(1.0, 0.5, 3);
    // The values are 1.0, 1.0 + 0.5 and 1.0 + 2 * 0.5. All are exact in binary, so comparing with
    // == is sound.
    EXPECT_EQ(drain(series), (Doubles{1.0, 1.5, 2.0}));
    EXPECT_TRUE(series.isExhausted());
    EXPECT_FALSE(series.next());
    series.reset();
    EXPECT_EQ(series.next(), 1.0);

    // A length of -1 is endless and never reports exhaustion, while a length of 0 is exhausted at
    // once.
    auto endless = Pattern<double>::series(0.0, 1.0, -1);
    EXPECT_EQ(drain(endless, 1000).size(), 1000u);
    EXPECT_FALSE(endless.isExhausted());
    EXPECT_TRUE(Pattern<double>::series(0.0, 1.0, 0).isExhausted());

    auto geometric = Pattern<double>::geometric(1.0, 2.0, 4);
    EXPECT_EQ(drain(geometric), (Doubles{1.0, 2.0, 4.0, 8.0}));
    geometric.reset();
    EXPECT_EQ(drain(geometric), (Doubles{1.0, 2.0, 4.0, 8.0}));
}

TEST(PatternCombinators, WorkedSequences) {
    struct Case {
        const char* name;
        // A factory rather than a finished pattern, so the sources are built only when the case
        // runs and no position is shared between cases.
        std::function<Pattern<std::string>()> make;
        Strings expected;
    };
    const std::vector<Case> cases{
        {"repeat a two-value pattern three times",
         [] {
             return Pattern<std::string>::repeating(letters({"a", "b"}), 3);
         },
         {"a", "b", "a", "b", "a", "b"}},
        {"repeat zero times",
         [] {
             return Pattern<std::string>::repeating(letters({"a", "b"}), 0);
         },
         {}},
        {"drop 5 of 3",
         [] {
             return Pattern<std::string>::drop(letters({"a", "b", "c"}), 5);
         },
         {}},
        {"drop 2 of 3",
         [] {
             return Pattern<std::string>::drop(letters({"a", "b", "c"}), 2);
         },
         {"c"}},
        {"round robin over one and three values",
         [] {
             // A source that has run out is skipped while the others go on: after a1 and b1 only
             // the second source is left, which gives b2 and b3.
             return Pattern<std::string>::roundRobin({letters({"a1"}), letters({"b1", "b2", "b3"})});
         },
         {"a1", "b1", "b2", "b3"}},
        {"stutter with counts 2, 0, 3",
         [] {
             // The counts pattern is read alongside the values: a is given twice, b is consumed
             // but not given because its count is 0, and c is given three times.
             return Pattern<std::string>::stutter(letters({"a", "b", "c"}), counts({2, 0, 3}));
         },
         {"a", "a", "c", "c", "c"}},
        {"limit 2 of an endless pattern",
         [] {
             return Pattern<std::string>::limit(letters({"x", "y"}, -1), 3);
         },
         {"x", "y", "x"}},
        {"concatenate",
         [] {
             // The empty pattern in the middle adds nothing and does not end the whole.
             return Pattern<std::string>::concatenate({letters({"a"}), letters({}), letters({"b", "c"})});
         },
         {"a", "b", "c"}},
        {"switch by index",
         [] {
             // Each source keeps its own position between visits. Indices 0, 1, 1, 0 give a, x, y
             // and then b, not a again. Both sources are endless, so the end comes from the index
             // pattern.
             return Pattern<std::string>::switching({letters({"a", "b"}, -1), letters({"x", "y"}, -1)},
                                                    counts({0, 1, 1, 0}));
         },
         {"a", "x", "y", "b"}},
        {"interleave wraps shorter lists",
         [] {
             // Three rounds take one value from each non-empty list, at the round number modulo
             // its length. In the third round (index 2) the first list gives "3" and the two-value
             // list wraps to index 0, giving "10".
             return Pattern<std::string>::interleave({{"1", "2", "3"}, {}, {"10", "20"}}, 3);
         },
         {"1", "10", "2", "20", "3", "10"}},
        {"filter",
         [] {
             return Pattern<std::string>::filter(letters({"a", "bb", "c", "dd"}),
                                                 [](const std::string& s) { return s.size() == 2; });
         },
         {"bb", "dd"}},
        {"reject always true",
         [] {
             // The source is finite, so the search for an accepted value runs into its end and the
             // result is exhausted, unlike the endless searches tested further down.
             return Pattern<std::string>::reject(letters({"a", "b"}),
                                                 [](const std::string&) { return true; });
         },
         {}},
        {"map",
         [] {
             // The value type changes from double to string: 1.0 becomes 2 and 2.5 becomes 5
             // before conversion to text.
             return Pattern<std::string>::map(numbers({1.0, 2.5}), [](const double& x) {
                 return std::to_string(static_cast<int>(x * 2.0));
             });
         },
         {"2", "5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pattern = c.make();
        EXPECT_EQ(drain(pattern), c.expected);
        EXPECT_TRUE(pattern.isExhausted());
        pattern.reset();
        // The second drain gives the full sequence only if the reset also reaches the nested
        // sources, which the first drain used up.
        EXPECT_EQ(drain(pattern), c.expected) << "after reset";
    }
}

TEST(PatternCombinators, RepeatOfASourceEmptyEvenAfterItsResetLatchesAfterOneAttempt) {
    int calls = 0;
    auto empty = Pattern<double>::closure([&calls]() -> std::optional<double> {
        ++calls;
        return std::nullopt;
    });
    // Endless repeats over a source that gives nothing would spin forever inside one next(). The
    // pattern resets the source once, tries again and then latches as ended.
    auto repeated = Pattern<double>::repeating(empty, -1);
    EXPECT_FALSE(repeated.next());
    EXPECT_EQ(calls, 2); // the first pull and the one right after the reset
    EXPECT_TRUE(repeated.isExhausted());
    EXPECT_FALSE(repeated.next());
    // The count stays at 2 because a latched pattern answers without asking its source again.
    EXPECT_EQ(calls, 2);
}

TEST(PatternCombinators, DropPastTheEndFollowsTheSource) {
    auto source = letters({"a", "b", "c"});
    auto dropped = Pattern<std::string>::drop(source, 5);
    EXPECT_FALSE(dropped.isExhausted()); // drops still pending
    // This one pull discards a, b and c, finds the source at its end and gives nothing. Only then
    // does isExhausted() turn true.
    EXPECT_FALSE(dropped.next());
    EXPECT_TRUE(dropped.isExhausted());
}

TEST(PatternCombinators, SwitchOutOfRangeEndsUntilReset) {
    // Two sources allow the indices 0 and 1, so -1 and 2 are the nearest values outside on either
    // side.
    for (int64_t bad : {int64_t{-1}, int64_t{2}}) {
        auto switched =
            Pattern<std::string>::switching({letters({"a"}, -1), letters({"b"}, -1)}, counts({bad, 0}));
        EXPECT_FALSE(switched.next());
        EXPECT_TRUE(switched.isExhausted());
        // The next index would be 0, which is valid, so a pattern that merely skipped the bad
        // index would give "a" here.
        EXPECT_FALSE(switched.next()) << "stays ended";
        switched.reset();
        EXPECT_FALSE(switched.next()) << "the index pattern restarts at the bad index";
    }
}

TEST(PatternCombinators, TupleDropsTheValuesOfACallThatEndsAndNeverPullsFurther) {
    auto shortOne = letters({"a", "b"});
    auto longOne = letters({"x", "y", "z"});
    // Sources are pulled from left to right. The third call takes z from the first source before
    // the second one turns out to be empty, so z is lost although no tuple is given.
    auto tuples = Pattern<std::string>::tuple({longOne, shortOne});
    EXPECT_EQ(drain(tuples), (std::vector<Strings>{{"x", "a"}, {"y", "b"}}));
    EXPECT_EQ(longOne.next(), std::nullopt) << "z was pulled and dropped by the ending call";

    auto first = letters({"a", "b", "c"});
    auto ordered = Pattern<std::string>::tuple({letters({"1", "2"}), letters({"x", "y", "z"})});
    EXPECT_EQ(drain(ordered).size(), 2u);
    // With the shorter source first, the third call ends before the longer one is asked, so "c"
    // can still be pulled afterwards. The order of the sources decides whether a value is lost.
    auto rest = Pattern<std::string>::tuple({letters({"1", "2"}), first});
    EXPECT_EQ(drain(rest).size(), 2u);
    EXPECT_EQ(first.next(), "c") << "the third value of the longer pattern is never pulled";
    // A tuple of no sources gives nothing, rather than an endless run of empty lists.
    EXPECT_FALSE(Pattern<std::string>::tuple({}).next());
}

TEST(PatternCombinators, HandlesShareOneEngine) {
    auto source = numbers({1.0, 2.0, 3.0, 4.0});
    auto copy = source;
    // The map pulls from the same engine as source and copy. The values 1, 2, 3 are thus split
    // over the three handles, and the map sees 2.0 and gives 4.0.
    auto doubled = Pattern<double>::map<double>(source, [](const double& x) { return x * 2.0; });
    EXPECT_EQ(source.next(), 1.0);
    EXPECT_EQ(doubled.next(), 4.0);
    EXPECT_EQ(copy.next(), 3.0);
    // Resetting the map resets the shared source as well, so the plain handle starts again at 1.0.
    doubled.reset();
    EXPECT_EQ(source.next(), 1.0);
}

TEST(PatternCombinators, SearchesAreBoundedAgainstEndlessSourcesThatNeverMatch) {
    // No value of 0, 1, 2, ... is below zero, so only a bound on the search lets next() return.
    // The empty result is not an end: isExhausted() stays false, as the source still has values.
    auto never = Pattern<double>::filter(Pattern<double>::series(0.0, 1.0, -1),
                                         [](const double& x) { return x < 0.0; });
    EXPECT_FALSE(never.next());
    EXPECT_FALSE(never.isExhausted());
    // The same rule applies to stutter when each count is 0 and no value can ever be given.
    auto zeroCounts = Pattern<double>::stutter(Pattern<double>::series(0.0, 1.0, -1),
                                               Pattern<int64_t>::sequence({0}, -1, 0));
    EXPECT_FALSE(zeroCounts.next());
    EXPECT_FALSE(zeroCounts.isExhausted());
}

TEST(PatternCombinators, ClosureEndsUntilResetThenIsCalledAgain) {
    int state = 0;
    // The reset lifts the ended state but cannot touch the captured counter. The first run gives 1
    // and 2 and ends at 3; after the reset the calls go on with 4 and 5 and end at 6.
    auto closure = Pattern<double>::closure([&state]() -> std::optional<double> {
        ++state;
        if (state % 3 == 0) return std::nullopt;
        return static_cast<double>(state);
    });
    EXPECT_EQ(drain(closure), (Doubles{1.0, 2.0}));
    EXPECT_TRUE(closure.isExhausted());
    closure.reset();
    EXPECT_EQ(drain(closure), (Doubles{4.0, 5.0}));
}

TEST(PatternValueFunctions, WrapClipRoundSmoothAccumulateDifference) {
    // The upper bound is excluded, so 1.0 wraps to 0.0, while -0.25 becomes 0.75 and 2.5 becomes
    // 0.5.
    EXPECT_EQ(drain(Pattern<double>::wrap(numbers({1.0, -0.25, 2.5, 0.0}), 0.0, 1.0)),
              (Doubles{0.0, 0.75, 0.5, 0.0}));
    EXPECT_EQ(drain(Pattern<double>::clip(numbers({-3.0, 7.0, 0.5}), 0.0, 1.0)), (Doubles{0.0, 1.0, 0.5}));
    // Equal bounds are legal for clip and pin each value to 2.0, whereas wrap refuses a range of
    // zero width.
    EXPECT_EQ(drain(Pattern<double>::clip(numbers({-3.0, 7.0}), 2.0, 2.0)), (Doubles{2.0, 2.0}));
    // Halves round away from zero. The last input is the largest double below 0.5; adding 0.5 and
    // taking the floor would give 1.0, because the sum itself rounds up to 1.0.
    EXPECT_EQ(drain(Pattern<double>::round(numbers({2.5, -2.5, 0.49999999999999994}), 1.0)),
              (Doubles{3.0, -3.0, 0.0}));
    EXPECT_EQ(drain(Pattern<double>::round(numbers({0.3}), 0.25)), (Doubles{0.25}));
    // The coefficient behaves as if limited to 0..1: 2.0 acts as 1 and holds the first value, -1.0
    // acts as 0 and passes the input through. With 0.25 the second value is 0.25 * 4.0 + 0.75 *
    // 0.0 = 1.0. The first value is passed unchanged.
    EXPECT_EQ(drain(Pattern<double>::smooth(numbers({4.0, 1.0, 9.0}), 2.0)), (Doubles{4.0, 4.0, 4.0}));
    EXPECT_EQ(drain(Pattern<double>::smooth(numbers({4.0, 1.0, 9.0}), -1.0)), (Doubles{4.0, 1.0, 9.0}));
    EXPECT_EQ(drain(Pattern<double>::smooth(numbers({4.0, 0.0}), 0.25)), (Doubles{4.0, 1.0}));

    // The start value is added but not given itself: 10 + 1 = 11, then 13, then 16. A reset
    // restores both the start value and the source.
    auto sums = Pattern<double>::accumulate(numbers({1.0, 2.0, 3.0}), 10.0);
    EXPECT_EQ(drain(sums), (Doubles{11.0, 13.0, 16.0}));
    sums.reset();
    EXPECT_EQ(sums.next(), 11.0);
    // The first value comes out unchanged, as if the one before it had been 0.
    EXPECT_EQ(drain(Pattern<double>::difference(numbers({5.0, 7.0, 4.0}))), (Doubles{5.0, 2.0, -3.0}));
}

TEST(PatternRandom, SeedsReproduceAndResetsDoNotReplay) {
    using Maker = std::function<Pattern<double>(std::optional<uint64_t>)>;
    const std::vector<std::pair<const char*, Maker>> makers{
        {"uniform", [](auto seed) { return Pattern<double>::uniformRandom(-1.0, 1.0, -1, seed); }},
        {"brownian",
         [](auto seed) { return Pattern<double>::brownian(0.0, 1.0, 0.1, std::nullopt, -1, seed); }},
        {"gaussian", [](auto seed) { return Pattern<double>::gaussian(0.0, 1.0, -1, seed); }},
        {"cauchy", [](auto seed) { return Pattern<double>::cauchy(0.0, 1.0, -1, seed); }},
        {"beta", [](auto seed) { return Pattern<double>::beta(2.0, 3.0, -1, seed); }},
        {"shuffle",
         [](auto seed) {
             return Pattern<double>::shuffle({1, 2, 3, 4, 5, 6, 7, 8}, -1, seed);
         }},
        {"nonRepeating",
         [](auto seed) {
             return Pattern<double>::nonRepeatingRandom({1, 2, 3, 4}, -1, seed);
         }},
        {"weighted",
         [](auto seed) {
             return Pattern<double>::weightedRandom({1, 2, 3}, {1, 2, 3}, -1, seed);
         }},
    };
    for (const auto& [name, make] : makers) {
        SCOPED_TRACE(name);
        const Doubles first = drain(make(42), 16);
        EXPECT_EQ(drain(make(42), 16), first);
        EXPECT_NE(drain(make(43), 16), first);
        // Seed 0 stands for the default seed. An xorshift state of zero would stay zero forever,
        // so it cannot be used as it is.
        EXPECT_EQ(drain(make(0), 16), drain(make(quenmoorGranularDefaultSeed), 16));
        for (double value : first)
            EXPECT_TRUE(std::isfinite(value));
        // Shuffle is left out because its order is fixed once and replays after a reset. The name
        // is turned into a string so that the text is compared, not the pointers.
        if (std::string(name) != "shuffle") {
            auto pattern = make(42);
            const Doubles before = drain(pattern, 16);
            pattern.reset();
            EXPECT_NE(drain(pattern, 16), before) << "a reset continues the random sequence";
        }
    }
}

TEST(PatternRandom, UniformDrawsFollowTheXorshiftWord) {
    uint64_t state = 7;
    auto uniform = Pattern<double>::uniformRandom(2.0, 5.0, 3, 7);
    for (int i = 0; i < 3; ++i) {
        // The state is stepped before it is used, so the first value already comes from the
        // changed word and not from the seed 7.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The word is scaled by 2^-64 to the unit range, then by the width 5 - 2 = 3 and shifted
        // by 2. The comparison is exact, so a generator that rounds in a different order can fail
        // here.
        EXPECT_EQ(uniform.next(), 3.0 * (static_cast<double>(state) * 0x1p-64) + 2.0);
    }
    EXPECT_FALSE(uniform.next());
}

TEST(PatternRandom, ShuffleKeepsOneOrderForEveryPassAndReset) {
    auto shuffled = Pattern<double>::shuffle({1, 2, 3, 4, 5, 6}, 2, 99);
    const Doubles both = drain(shuffled);
    // Has to stop the test on failure, as the iterators six places in would be invalid on a
    // shorter result.
    ASSERT_EQ(both.size(), 12u);
    const Doubles pass(both.begin(), both.begin() + 6);
    EXPECT_EQ(Doubles(both.begin() + 6, both.end()), pass);
    Doubles sorted = pass;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (Doubles{1, 2, 3, 4, 5, 6}));
    shuffled.reset();
    EXPECT_EQ(drain(shuffled, 6), pass);
}

TEST(PatternRandom, ChoicesAndTheirEdges) {
    // A weight of zero is never chosen, so all 50 draws give 2.0. The next check shows that -0.0
    // counts as zero and is not refused as negative.
    EXPECT_EQ(drain(Pattern<double>::weightedRandom({1.0, 2.0}, {0.0, 1.0}, 50, 5)), Doubles(50, 2.0));
    EXPECT_EQ(drain(Pattern<double>::weightedRandom({1.0, 2.0}, {-0.0, 1.0}, 3, 5)), Doubles(3, 2.0));
    // A single value has no alternative, so the rule against repeats gives way and 7.0 comes each
    // time. With two values the rule forces strict alternation.
    EXPECT_EQ(drain(Pattern<double>::nonRepeatingRandom({7.0}, 5, 1)), Doubles(5, 7.0));
    const Doubles pair = drain(Pattern<double>::nonRepeatingRandom({0.0, 1.0}, 40, 3));
    ASSERT_EQ(pair.size(), 40u);
    for (size_t i = 1; i < pair.size(); ++i)
        EXPECT_NE(pair[i], pair[i - 1]);
    const Doubles low = drain(Pattern<double>::brownian(1.0, 0.0, 0.5, 0.3, 20, 8));
    EXPECT_EQ(low, Doubles(20, 0.0)) << "low above high always yields high";
}

TEST(PatternRandom, DegenerateSpreadsStayFiniteAlsoUnderFlushToZero) {
    const auto check = [] {
        // Doubles near 3.0 lie about 4e-16 apart, so a difference below 1e-306 can only be zero. A
        // NaN fails too, since comparisons with it are false.
        for (double value : drain(Pattern<double>::gaussian(3.0, 0.0, 200, 11), 200))
            EXPECT_LT(std::fabs(value - 3.0), 1e-306);
        for (double value : drain(Pattern<double>::cauchy(-2.0, 0.0, 200, 12), 200))
            EXPECT_LT(std::fabs(value + 2.0), 1e-306);
        int nonZero = 0;
        // Both shape parameters are zero here, and NaN and negative in the loop below. The range
        // check is also the NaN check, as a NaN satisfies neither comparison.
        for (double value : drain(Pattern<double>::beta(0.0, 0.0, 1000, 13), 1000)) {
            EXPECT_TRUE(value >= 0.0 && value <= 1.0) << value;
            nonZero += value != 0.0 ? 1 : 0;
        }
        for (double value : drain(Pattern<double>::beta(std::nan(""), -1.0, 100, 14), 100))
            EXPECT_TRUE(value >= 0.0 && value <= 1.0) << value;
    };
    check();
    // The live audio thread flushes denormal operands and results to zero; the same draws must not turn into
    // 0 / 0 there.
    std::thread flushing([&] {
        // The floating-point mode belongs to the thread, so switching it on a thread of its own
        // leaves the remaining tests in the normal mode.
        enableFlushToZero();
        check();
    });
    flushing.join();
}

TEST(PatternErrors, ImpossibleConstructorArgumentsThrow) {
    const auto source = [] { return numbers({1.0}); };
    // The throw has to come from the factory itself, as no case pulls a value. Where -1 means
    // endless, as in repeating and interleave, the first refused count is -2; limit and drop
    // already refuse -1.
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"repeating -2", [&] { Pattern<double>::repeating(source(), -2); }},
        {"limit -1", [&] { Pattern<double>::limit(source(), -1); }},
        {"drop -1", [&] { Pattern<double>::drop(source(), -1); }},
        {"interleave -2", [] { Pattern<double>::interleave({{1.0}}, -2); }},
        {"wrap low == high", [&] { Pattern<double>::wrap(source(), 1.0, 1.0); }},
        {"wrap NaN", [&] { Pattern<double>::wrap(source(), std::nan(""), 1.0); }},
        {"clip low > high", [&] { Pattern<double>::clip(source(), 2.0, 1.0); }},
        {"clip NaN", [&] { Pattern<double>::clip(source(), 0.0, std::nan("")); }},
        {"round step 0", [&] { Pattern<double>::round(source(), 0.0); }},
        {"round step NaN", [&] { Pattern<double>::round(source(), std::nan("")); }},
        {"weights empty values", [] { Pattern<double>::weightedRandom({}, {}, 1, 1); }},
        {"weights lengths differ",
         [] {
             Pattern<double>::weightedRandom({1, 2}, {1}, 1, 1);
         }},
        {"weights negative",
         [] {
             Pattern<double>::weightedRandom({1, 2}, {1, -1}, 1, 1);
         }},
        {"weights infinite",
         [] {
             Pattern<double>::weightedRandom({1, 2}, {1, INFINITY}, 1, 1);
         }},
        {"weights NaN",
         [] {
             Pattern<double>::weightedRandom({1, 2}, {1, NAN}, 1, 1);
         }},
        {"weights all zero",
         [] {
             Pattern<double>::weightedRandom({1, 2}, {0, 0}, 1, 1);
         }},
        {"no engine", [] { Pattern<double> none(nullptr); }},
        {"map without transform", [&] { Pattern<double>::map(source(), nullptr); }},
        {"filter without predicate", [&] { Pattern<double>::filter(source(), nullptr); }},
        {"reject without predicate", [&] { Pattern<double>::reject(source(), nullptr); }},
    };
    for (const auto& [name, make] : cases)
        EXPECT_THROW(make(), PatternError) << name;
    try {
        // The table has shown that this call throws; here the kind and the exact message are
        // fixed, including the refused count.
        Pattern<double>::repeating(source(), -2);
    } catch (const PatternError& error) {
        EXPECT_EQ(error.kind(), PatternError::Kind::countOutOfRange);
        EXPECT_STREQ(error.what(), "Pattern.repeating needs a count of at least -1, not -2");
    }
}

// Patterns may sit inside demand sources on the audio thread: pulling and resetting allocates nothing (the
// tuple, which builds a list per value, is the one exception).
TEST(PatternAllocation, PullsAndResetsOfEveryKindAllocateNothing) {
    const auto endless = [] { return Pattern<double>::series(0.0, 1.0, -1); };
    const auto endlessCounts = [] { return Pattern<int64_t>::sequence({2, 0, 1}, -1, 0); };
    // Built before the trap exists, so the allocations of construction are not counted. Each entry
    // must give at least 1000 values, hence the endless sources and the limit of 1 << 30. The
    // Cauchy entry is recognised below by its position 20, so inserting or removing an entry
    // before it means changing that number.
    const std::vector<Pattern<double>> patterns{
        Pattern<double>::sequence({1, 2, 3}, -1, 1),
        Pattern<double>::shuffle({1, 2, 3}, -1, 1),
        Pattern<double>::nonRepeatingRandom({1, 2, 3}, -1, 2),
        Pattern<double>::weightedRandom({1, 2, 3}, {1, 2, 3}, -1, 3),
        Pattern<double>::closure([n = 0.0]() mutable -> std::optional<double> { return n += 1.0; }),
        Pattern<double>::repeating(numbers({1, 2}), -1),
        Pattern<double>::limit(endless(), 1 << 30),
        Pattern<double>::drop(endless(), 3),
        Pattern<double>::stutter(endless(), endlessCounts()),
        Pattern<double>::switching({endless(), endless()}, Pattern<int64_t>::sequence({0, 1}, -1, 0)),
        Pattern<double>::concatenate({numbers({1}), endless()}),
        Pattern<double>::roundRobin({numbers({1, 2}), endless()}),
        Pattern<double>::interleave({{1, 2}, {3}}, -1),
        Pattern<double>::map<double>(endless(), [](const double& x) { return x * 2.0; }),
        Pattern<double>::filter(endless(), [](const double& x) { return std::fmod(x, 2.0) == 0.0; }),
        Pattern<double>::reject(endless(), [](const double& x) { return std::fmod(x, 2.0) == 0.0; }),
        Pattern<double>::geometric(1.0, 1.001, -1),
        Pattern<double>::uniformRandom(0.0, 1.0, -1, 4),
        Pattern<double>::brownian(0.0, 1.0, 0.1, std::nullopt, -1, 5),
        Pattern<double>::gaussian(0.0, 1.0, -1, 6),
        Pattern<double>::cauchy(0.0, 1.0, -1, 7),
        Pattern<double>::beta(0.5, 0.5, -1, 8),
        Pattern<double>::accumulate(endless(), 1.0),
        Pattern<double>::difference(endless()),
        Pattern<double>::wrap(endless(), 0.0, 7.0),
        Pattern<double>::clip(endless(), 0.0, 7.0),
        Pattern<double>::round(Pattern<double>::uniformRandom(0.0, 10.0, -1, 9), 0.5),
        Pattern<double>::smooth(endless(), 0.5),
    };
    for (size_t k = 0; k < patterns.size(); ++k) {
        SCOPED_TRACE(k);
        double checksum = 0.0;
        int64_t pulled = 0;
        // Created after SCOPED_TRACE, whose message may allocate.
        QuenmoorTest::AllocationTrapScope trap;
        {
            AudioThreadScope audioThread;
            for (int i = 0; i < 1000; ++i) {
                // Resets ten times, at i = 99, 199 up to 999, and still pulls in the same
                // iteration, so resets do not lower the count of 1000.
                if (i % 100 == 99) patterns[k].reset();
                if (std::optional<double> value = patterns[k].next()) {
                    checksum += *value;
                    ++pulled;
                }
            }
            // Brings isExhausted() under the allocation check as well.
            checksum += patterns[k].isExhausted() ? 1.0 : 0.0;
        }
        EXPECT_EQ(trap.counts().allocations, 0);
        EXPECT_EQ(trap.counts().frees, 0);
        // Shows that each pull gave a value; a pattern that ended early would pass the allocation
        // checks without doing the work.
        EXPECT_EQ(pulled, 1000);
        // One NaN among the pulled values makes the whole sum NaN, so a single check covers them
        // all.
        EXPECT_TRUE(std::isfinite(checksum) || k == 20); // Cauchy draws may be huge, never NaN
    }
}
