/*
 * Checks random choice, index access, interpolation, running sums, normalisation and element-wise
 * arithmetic over vectors, arrays, spans and views. The choosing functions come in two forms, one
 * without a state and one that advances a 64-bit word owned by the caller, which makes its draws
 * predictable. `stateBefore` runs that generator backwards, so a test can set the word one step
 * ahead of the draw it needs. The elements of `tens` are distinct, so a chosen value tells its
 * position.
 */
#include "QuenmoorSynth/services/CollectionUtilities.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <ranges>
#include <vector>

using namespace QuenmoorSynth;

namespace {

// Inverts y = x ^ (x shifted by `shift`). The first guess, y, already has `shift` correct bits at
// the end where zeros were shifted in, and each round corrects `shift` more. For 17 that is 4
// rounds, enough for 85 bits. `shift` must lie between 1 and 63.
uint64_t undoShift(uint64_t y, int shift, bool left) {
    uint64_t x = y;
    for (int i = 0; i < 64 / shift + 1; ++i)
        x = y ^ (left ? x << shift : x >> shift);
    return x;
}

/// The state word whose next xorshift step lands on `target`.
uint64_t stateBefore(uint64_t target) {
    // A forward step shifts left 13, right 7, left 17, so the undoing starts with 17.
    return undoShift(undoShift(undoShift(target, 17, true), 7, false), 13, true);
}

const std::vector<int> tens = {10, 20, 30};
const std::vector<int> empty;

} // namespace

TEST(CollectionUtilities, ChooseWithAStateWordFollowsTheXorshiftDraw) {
    uint64_t state = 1;
    EXPECT_EQ(choose(tens, state), 10);
    // From 1 the three shifts give 8193, 8257 and 1082269761, tiny beside 2^64, so the draw is
    // near 0 and picks the first element.
    EXPECT_EQ(state, 1082269761u);

    // Zero is a fixed point of xorshift: the state never leaves it and the first element is chosen
    // each time.
    state = 0;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(choose(tens, state), 10);
    EXPECT_EQ(state, 0u);

    // A draw of exactly 1 picks the last element rather than one past it.
    state = stateBefore(~uint64_t{0} - 1023);
    // The target 2^64 - 1024 lies halfway between two doubles and rounds up to 2^64, hence a draw
    // of 1. Scaled by 3 that is position 3, which must be held to 2.
    EXPECT_EQ(choose(tens, state), 30);

    state = 77;
    // An empty collection uses up no draw.
    EXPECT_EQ(choose(empty, state), std::nullopt);
    EXPECT_EQ(state, 77u);

    // Same positions as the uniform draw of the random generator, element by element.
    uint64_t chooser = 2024;
    // Both sides start from 2024 and take one step per round, so a `choose` that drew twice would
    // soon part from the reference.
    QuenmoorRandom reference(2024);
    for (int i = 0; i < 1000; ++i) {
        const double u = reference.unit();
        const auto expected = std::min<std::size_t>(2, static_cast<std::size_t>(u * 3));
        ASSERT_EQ(choose(tens, chooser), tens[expected]);
    }
}

TEST(CollectionUtilities, ChooseSpreadsEvenly) {
    constexpr int draws = 60000;
    std::array<int, 3> system{}, seeded{};
    uint64_t state = 99;
    for (int i = 0; i < draws; ++i) {
        ++system[*choose(tens) / 10 - 1];
        ++seeded[*choose(tens, state) / 10 - 1];
    }
    // Five standard deviations of a binomial count: about 577 around an expected 20000.
    const double tolerance = 5 * std::sqrt(draws * (1.0 / 3) * (2.0 / 3));
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(system[k], draws / 3.0, tolerance);
        EXPECT_NEAR(seeded[k], draws / 3.0, tolerance);
    }
    EXPECT_EQ(choose(empty), std::nullopt);
}

TEST(CollectionUtilities, WeightedChoiceNeverTakesAnElementWithoutWeight) {
    struct Case {
        std::vector<double> weights;
        std::optional<int> always;
    };
    // `always` is the element each draw must give, or nullopt for no choice. Negative and NaN
    // weights count as none, and a weight list whose length differs from the collection's gives no
    // choice.
    const std::vector<Case> cases = {
        {{0, 0, 5}, 30},           {{-1, 2, 0}, 20},
        {{0, 0, 0}, std::nullopt}, {{-1, -2, std::nan("")}, std::nullopt},
        {{1, 2}, std::nullopt},    {{1, 2, 3, 4}, std::nullopt},
    };
    for (const Case& c : cases) {
        uint64_t state = 5;
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(wchoose(tens, c.weights), c.always);
            ASSERT_EQ(wchoose(tens, c.weights, state), c.always);
        }
        if (!c.always) {
            EXPECT_EQ(state, 5u) << "no choice must leave the state alone";
        }
    }
    uint64_t state = 5;
    EXPECT_EQ(wchoose(empty, {}, state), std::nullopt);
    EXPECT_EQ(state, 5u);
}

// A draw of exactly 1 puts r on the total, where the walk finds nothing: the last element with weight is
// taken, not a trailing element whose weight is 0.
TEST(CollectionUtilities, WeightedChoiceAtTheTopOfTheDraw) {
    const uint64_t drawsOne = stateBefore(~uint64_t{0} - 1023);
    uint64_t state = drawsOne;
    EXPECT_EQ(wchoose(tens, {5, 1, 0}, state), 20);
    // The call above advanced the state, so it is set back to draw 1 again.
    state = drawsOne;
    EXPECT_EQ(wchoose(tens, {1, 2, 3}, state), 30);
}

TEST(CollectionUtilities, WeightedChoiceFollowsTheWeights) {
    constexpr int draws = 40000;
    const std::vector<double> weights = {1, 0, 3};
    int systemFirst = 0, seededFirst = 0;
    uint64_t state = 31;
    for (int i = 0; i < draws; ++i) {
        systemFirst += wchoose(tens, weights) == 10;
        seededFirst += wchoose(tens, weights, state) == 10;
    }
    // About 433 around an expected 10000, again five standard deviations.
    const double tolerance = 5 * std::sqrt(draws * 0.25 * 0.75);
    EXPECT_NEAR(systemFirst, draws * 0.25, tolerance);
    EXPECT_NEAR(seededFirst, draws * 0.25, tolerance);
}

TEST(CollectionUtilities, IndexAccessWrapsClipsAndFolds) {
    struct Case {
        int64_t index;
        int wrapped, clipped;
    };
    // Wrapping -4 takes the remainder -1 and adds 3, giving index 2 and so 30; clipping stops at
    // index 0, giving 10.
    const std::vector<Case> cases = {
        {0, 10, 10}, {2, 30, 30}, {3, 10, 30}, {-1, 30, 10}, {-4, 30, 10}, {-5, 20, 10}, {7, 20, 30},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wrapAt(tens, c.index), c.wrapped) << c.index;
        EXPECT_EQ(clipAt(tens, c.index), c.clipped) << c.index;
    }

    const std::vector<int> forties = {10, 20, 30, 40};
    // Folding reflects without repeating the end elements, so the period for four elements is 6:
    // index 4 reads position 2, and -1 reads position 1.
    const std::vector<int> folded = {10, 20, 30, 40, 30, 20, 10, 20};
    for (int64_t i = 0; i < 8; ++i)
        EXPECT_EQ(foldAt(forties, i), folded[i]) << i;
    EXPECT_EQ(foldAt(forties, -1), 20);
    EXPECT_EQ(foldAt(forties, -6), 10);

    // With one element the period 2 * (n - 1) is 0 and cannot serve as a divisor.
    const std::array<int, 1> single = {7};
    for (int64_t i : {int64_t{-3}, int64_t{0}, int64_t{5}, INT64_MIN, INT64_MAX})
        EXPECT_EQ(foldAt(single, i), 7);

    for (int64_t i : {int64_t{0}, int64_t{-1}, int64_t{4}}) {
        EXPECT_EQ(wrapAt(empty, i), std::nullopt);
        EXPECT_EQ(clipAt(empty, i), std::nullopt);
        EXPECT_EQ(foldAt(empty, i), std::nullopt);
    }
    // The remainder is taken before anything is added or negated, so INT64_MIN cannot overflow: -2
    // + 3 gives index 1.
    EXPECT_EQ(wrapAt(tens, INT64_MIN), tens[((INT64_MIN % 3) + 3) % 3]);
    EXPECT_EQ(clipAt(tens, INT64_MAX), 30);
}

TEST(CollectionUtilities, InterpolateAtAFractionalPosition) {
    const std::vector<double> ramp = {0, 10, 20};
    struct Case {
        double position, expected;
    };
    // Positions are held to the ends; 1e300 does not fit an integer, so the limit must apply
    // before any conversion to an index.
    const std::vector<Case> cases = {{0.25, 2.5}, {-3, 0}, {0, 0}, {1.5, 15}, {2, 20}, {9, 20}, {1e300, 20}};
    for (const Case& c : cases)
        EXPECT_EQ(interpolateAt(ramp, c.position), c.expected) << c.position;
    EXPECT_EQ(interpolateAt(std::vector<double>{}, 0.5), std::nullopt);
    EXPECT_EQ(interpolateAt(ramp, std::nan("")), std::nullopt);
    EXPECT_EQ(interpolateAt(std::vector<double>{4}, 0.5), 4.0);
}

TEST(CollectionUtilities, RunningSumsDifferencesAndNormalisation) {
    EXPECT_EQ(integrate(std::vector<int>{1, 2, 3}), (std::vector<int>{1, 3, 6}));
    EXPECT_EQ(integrate(std::vector<double>{}), std::vector<double>{});
    EXPECT_EQ(differentiate(std::vector<int>{1, 4, 9}), (std::vector<int>{3, 5}));
    // The result is one shorter than the input, and stays empty for one element or none.
    EXPECT_EQ(differentiate(std::vector<double>{1}), std::vector<double>{});
    EXPECT_EQ(differentiate(std::vector<double>{}), std::vector<double>{});
    EXPECT_EQ(normalizeSum(std::vector<double>{1, 3}), (std::vector<double>{0.25, 0.75}));
    // A sum of 0 cannot be divided by, so the values come back unchanged. A NaN sum is not 0, so
    // the division spreads NaN to each element.
    EXPECT_EQ(normalizeSum(std::vector<double>{1, -1}), (std::vector<double>{1, -1}));
    EXPECT_EQ(normalizeSum(std::vector<double>{}), std::vector<double>{});
    const std::vector<double> withNaN = normalizeSum(std::vector<double>{1, std::nan("")});
    EXPECT_TRUE(std::isnan(withNaN[0]) && std::isnan(withNaN[1]));
}

TEST(CollectionUtilities, ElementWiseArithmeticKeepsTheOperandOrder) {
    const std::vector<double> pair = {1, 5};
    // Swapped operands would give {-1, 3}, the result of the next line.
    EXPECT_EQ(2.0 - pair, (std::vector<double>{1, -3}));
    EXPECT_EQ(pair - 2.0, (std::vector<double>{-1, 3}));
    EXPECT_EQ(pair / 2.0, (std::vector<double>{0.5, 2.5}));
    EXPECT_EQ(10.0 / pair, (std::vector<double>{10, 2}));
    EXPECT_EQ(pair + 1, (std::vector<double>{2, 6}));
    EXPECT_EQ(3 * pair, (std::vector<double>{3, 15}));
    const std::array<int64_t, 3> steps = {1, 2, 3};
    EXPECT_EQ(steps * int64_t{12}, (std::vector<int64_t>{12, 24, 36}));
    EXPECT_EQ(int64_t{1} - steps, (std::vector<int64_t>{0, -1, -2}));
    EXPECT_EQ(std::vector<double>{} * 2.0, std::vector<double>{});
}

TEST(CollectionUtilities, SlicesArraysAndRangesAreCollections) {
    const std::vector<double> values = {1, 2, 3, 4, 5};
    const auto middle = std::span(values).subspan(1, 3);
    // The slice holds 2, 3, 4, so -1 wraps to its own last element, not to the 5 behind it.
    EXPECT_EQ(wrapAt(middle, -1), 4.0);
    EXPECT_EQ(integrate(middle), (std::vector<double>{2, 5, 9}));
    EXPECT_EQ(middle * 2.0, (std::vector<double>{4, 6, 8}));
    EXPECT_EQ(interpolateAt(middle, 0.5), 2.5);
    // A view that computes its elements on access; with five of them the fold period is 8, so
    // index 5 reads position 3.
    const auto counting = std::views::iota(int64_t{0}, int64_t{5});
    EXPECT_EQ(foldAt(counting, 5), 3);
    EXPECT_EQ(differentiate(counting), (std::vector<int64_t>{1, 1, 1, 1}));
    uint64_t state = 1;
    EXPECT_EQ(choose(counting, state), 0);
}
