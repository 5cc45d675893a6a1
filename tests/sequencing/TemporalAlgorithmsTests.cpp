/*
 * Checks the temporal algorithms by wrapping them in a TemporalStream with a fixed seed and
 * comparing the drawn values with ones worked out by hand or by a local copy of the random step.
 * The stream supplies what an algorithm's next value depends on: the elapsed time, a counter and
 * the 64-bit random state. Elapsed time comes from virtual time or from a QuenmoorClock on a
 * rendered engine, so no test waits for real time. Resets and exhaustion are observed through the
 * stream, while the Markov tests also read the current state from the algorithm object itself.
 */
#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"
#include "QuenmoorSynth/sequencing/TemporalAlgorithms.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace QuenmoorSynth;
using namespace SequencingTest;

namespace {
// Absent values are skipped rather than ending the loop, so the result can be shorter than count.
// Tests that need a full run compare the size or the whole vector.
std::vector<double> draw(TemporalStream& stream, int count) {
    std::vector<double> values;
    for (int index = 0; index < count; ++index)
        if (auto value = stream.next()) values.push_back(*value);
    return values;
}

/// The xorshift64 step the algorithms share, for expected values.
uint64_t xorshift(uint64_t state) {
    // A state of 0 would stay 0 through all three shifts, so expected values must start from a
    // nonzero seed.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}
} // namespace

// The two streams get separate algorithm objects, so equal draws can only come from equal random
// states, not from a shared object.
TEST(TemporalStream, ASeedOfZeroIsTheDefaultSeed) {
    auto a = std::make_shared<TemporalRandomPick>(std::vector<TemporalParameter>{1.0, 2.0, 3.0, 4.0, 5.0});
    auto b = std::make_shared<TemporalRandomPick>(std::vector<TemporalParameter>{1.0, 2.0, 3.0, 4.0, 5.0});
    TemporalStream zero(a, nullptr, 0);
    TemporalStream explicitSeed(b, nullptr, 0xDEADBEEFCAFE1337ULL);
    EXPECT_EQ(draw(zero, 20), draw(explicitSeed, 20));
    // The pick is the advanced state modulo the count.
    auto c = std::make_shared<TemporalRandomPick>(std::vector<TemporalParameter>{10.0, 20.0, 30.0});
    TemporalStream seeded(c, nullptr, 12345);
    const uint64_t state = xorshift(12345);
    // For seed 12345 the advanced state is divisible by 3, so index 0 and the value 10 are
    // expected. The check of randomState after it shows that one pick advances the state exactly
    // once.
    EXPECT_EQ(seeded.next(), (std::vector<double>{10, 20, 30})[state % 3]);
    EXPECT_EQ(seeded.randomState(), state);
}

TEST(TemporalBrownian, WalksBetweenItsBounds) {
    // A case with a value in every expects all 200 draws to equal it: the middle of the bounds
    // without a start, the start itself when the step is 0, and the upper argument when the bounds
    // are crossed. Without it, only the range 0 to 1 and the share of values on a bound are
    // checked.
    struct Case {
        const char* name;
        double lo, hi, step;
        std::optional<double> start;
        std::optional<double> every; // every value, when fixed
    };
    const std::vector<Case> cases = {
        {"no step, no start", 0, 1, 0, std::nullopt, 0.5},
        {"no step, start 0.3", 0, 1, 0, 0.3, 0.3},
        {"bounds crossed", 2, 1, 0.5, std::nullopt, 1.0},
        {"steps beyond the bounds", 0, 1, 10, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        TemporalStream stream(std::make_shared<TemporalBrownian>(c.lo, c.hi, c.step, c.start), nullptr, 7);
        const auto values = draw(stream, 200);
        ASSERT_EQ(values.size(), 200u) << c.name;
        int onBound = 0;
        for (double value : values) {
            if (c.every) {
                EXPECT_EQ(value, *c.every) << c.name;
            } else {
                EXPECT_GE(value, 0.0) << c.name;
                EXPECT_LE(value, 1.0) << c.name;
                // The comparison adds 1 for a value exactly on a bound. With a step of 10 in a
                // range of 1, most moves overshoot and are held at the bound, hence more than 150
                // of 200.
                onBound += value == 0.0 || value == 1.0;
            }
        }
        if (!c.every) {
            EXPECT_GT(onBound, 150) << c.name;
        }
    }
}

TEST(TemporalBrownian, BoundsThatFollowAnEnvelopeAndRepeatsThatEndTheWalk) {
    // The bounds close in on 5 over one second; the elapsed value comes from the virtual time source.
    auto time = std::make_shared<VirtualRoutineTime>();
    Envelope closing({0.0, 5.0}, {1.0}, std::vector<EnvelopeCurve>{EnvelopeCurve::lin()}, std::nullopt,
                     std::nullopt);
    Envelope closingFromAbove({10.0, 5.0}, {1.0}, std::vector<EnvelopeCurve>{EnvelopeCurve::lin()},
                              std::nullopt, std::nullopt);
    TemporalStream stream(std::make_shared<TemporalBrownian>(closing, closingFromAbove, 1.0, std::nullopt, 3),
                          nullptr, 99, time);
    // At elapsed 0 the bounds are still 0 and 10, so the first value depends on the seed and only
    // its presence is checked. This draw also starts the elapsed time, so it must come before the
    // advance.
    ASSERT_TRUE(stream.next().has_value());
    time->advance(1.0);
    EXPECT_EQ(stream.next(), 5.0);
    EXPECT_EQ(stream.next(), 5.0);
    // The third of three repeats exhausts the stream at once, without a further call to next.
    EXPECT_TRUE(stream.isExhausted());
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(TemporalMarkov, EmitsItsStateBeforeMovingAlongWeightedTransitions) {
    TemporalMarkov::State a(1.0, {{1, 1.0}});
    // A state without transitions keeps the chain where it is, so 2 repeats after the single move
    // from state 0.
    TemporalMarkov::State b(2.0);
    TemporalStream chain(std::make_shared<TemporalMarkov>(std::vector{a, b}, 0), nullptr, 3);
    EXPECT_EQ(draw(chain, 5), (std::vector<double>{1, 2, 2, 2, 2}));

    // Initial state 7 of three is state 2; weights of 0 and -1 keep the chain there.
    TemporalMarkov::State stuck(30.0, {{0, 0.0}, {1, -1.0}});
    auto clamped = std::make_shared<TemporalMarkov>(std::vector<TemporalMarkov::State>{10.0, 20.0, stuck}, 7);
    TemporalStream stays(clamped, nullptr, 3);
    EXPECT_EQ(draw(stays, 3), (std::vector<double>{30, 30, 30}));

    // A transition to state 9 of three lands on state 2.
    TemporalMarkov::State jump(10.0, {{9, 1.0}});
    auto far = std::make_shared<TemporalMarkov>(std::vector<TemporalMarkov::State>{jump, 20.0, 30.0}, 0);
    TemporalStream jumps(far, nullptr, 3);
    EXPECT_EQ(draw(jumps, 2), (std::vector<double>{10, 30}));
    // The first draw emits 10 and then moves, the second emits 30 and stays, so the chain rests on
    // state 2 until the reset returns it to its initial state.
    EXPECT_EQ(far->currentState(), 2);
    jumps.reset();
    EXPECT_EQ(far->currentState(), 0);
}

TEST(TemporalMarkov, ChoosesTheFirstTransitionWhoseRunningSumExceedsTheDraw) {
    // Weights 1, -2, 3 sum to 1, 1, 4: a draw below 1/4 takes the first, any other the third.
    const std::vector<TemporalMarkov::Transition> transitions = {{1, 1.0}, {2, -2.0}, {3, 3.0}};
    for (uint64_t seed : {1ULL, 2ULL, 77ULL, 123456789ULL}) {
        auto chain = std::make_shared<TemporalMarkov>(
            std::vector<TemporalMarkov::State>{{0.0, transitions}, 1.0, 2.0, 3.0}, 0);
        TemporalStream stream(chain, nullptr, seed);
        stream.next();
        // Scales the advanced state by 2 to the power -64 into a fraction of the total weight 4.
        // Seed 1 advances to 1082269761, a fraction far below 1/4, so the first transition to
        // state 1 is expected. The negative weight leaves the running sum at 1, so state 2 can't
        // be chosen.
        const double u = static_cast<double>(xorshift(seed)) * 0x1p-64;
        EXPECT_EQ(chain->currentState(), 4.0 * u < 1.0 ? 1 : 3) << "seed " << seed;
    }
}

TEST(TemporalSequence, PassesRepeatsAndExhaustion) {
    TemporalStream twice(
        std::make_shared<TemporalSequence>(std::vector<TemporalParameter>{1.0, 2.0, 3.0}, 2));
    std::vector<double> values;
    for (int index = 0; index < 6; ++index) {
        EXPECT_FALSE(twice.isExhausted());
        values.push_back(*twice.next());
    }
    EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 1, 2, 3}));
    EXPECT_TRUE(twice.isExhausted());
    EXPECT_EQ(twice.next(), std::nullopt);
    // Zero passes means exhausted before the first draw.
    TemporalStream never(std::make_shared<TemporalSequence>(std::vector<TemporalParameter>{1.0}, 0));
    EXPECT_TRUE(never.isExhausted());
    TemporalStream once(std::make_shared<TemporalSequence>(std::vector<TemporalParameter>{1.0, 2.0, 3.0}, 1));
    EXPECT_EQ(once.collect(5), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(once.collect(0), std::vector<double>{});
}

TEST(TemporalRandomPick, RepeatsCountValuesAndAResetKeepsTheRandomState) {
    auto pick = std::make_shared<TemporalRandomPick>(std::vector<TemporalParameter>{1.0, 2.0}, 3);
    TemporalStream stream(pick, nullptr, 5);
    // Repeats count single values here, not passes over the list: 3 repeats of a two-value list
    // give 3 values.
    EXPECT_EQ(stream.collect(10).size(), 3u);
    EXPECT_EQ(stream.next(), std::nullopt);
    const uint64_t before = stream.randomState();
    stream.reset();
    EXPECT_EQ(stream.randomState(), before);
    EXPECT_EQ(stream.collect(10).size(), 3u);
    EXPECT_NE(stream.randomState(), before);
    TemporalStream empty(std::make_shared<TemporalRandomPick>(std::vector<TemporalParameter>{}), nullptr, 5);
    EXPECT_EQ(empty.next(), std::nullopt);
    // An empty list yields nothing, yet doesn't count as exhausted, so an absent value alone
    // doesn't prove exhaustion.
    EXPECT_FALSE(empty.isExhausted());
}

TEST(TemporalTendency, DrawsFromTheDistributionWithResolvedParameters) {
    TemporalStream stream(std::make_shared<TemporalTendency>(DistributionKind::uniform, 2.0, 4.0), nullptr,
                          11);
    // Starts at the stream's seed and is advanced by sample, so it stays in step with the stream's
    // own state over the five draws.
    uint64_t state = 11;
    for (int index = 0; index < 5; ++index)
        EXPECT_EQ(*stream.next(),
                  sample(DistributionKind::uniform, 2.0, 4.0, std::nullopt, std::nullopt, state));
    // A callback parameter sees the counter.
    auto tendency = std::make_shared<TemporalTendency>(
        DistributionKind::uniform,
        TemporalParameter::closure([](double, int64_t counter) { return double(counter); }),
        TemporalParameter::closure([](double, int64_t counter) { return double(counter); }), std::nullopt,
        std::nullopt, 3);
    // Both bounds equal the counter, so the uniform draw can only return it: 0, 1, 2, and then the
    // 3 repeats end the collection.
    TemporalStream counted(tendency, nullptr, 11);
    EXPECT_EQ(counted.collect(5), (std::vector<double>{0, 1, 2}));
}

TEST(TemporalClosure, StaysAbsentAfterItsFirstAbsentResultUntilAReset) {
    int calls = 0;
    auto closure =
        std::make_shared<TemporalClosure>([&](double, int64_t counter, uint64_t&) -> std::optional<double> {
            ++calls;
            if (counter >= 2) return std::nullopt;
            return double(counter) * 10;
        });
    TemporalStream stream(closure, nullptr, 1);
    EXPECT_EQ(stream.collect(5), (std::vector<double>{0, 10}));
    // Counters 0 and 1 give values and counter 2 gives the absent one, which makes three calls.
    // The next draw must not reach the closure again.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(stream.isExhausted());
    stream.reset();
    EXPECT_EQ(stream.next(), 0.0);
}

TEST(TemporalStream, ElapsedTimeCountsFromTheFirstValueInSecondsOrClockBeats) {
    auto time = std::make_shared<VirtualRoutineTime>();
    std::vector<std::pair<double, int64_t>> seen;
    auto record = std::make_shared<TemporalClosure>([&](double elapsed, int64_t counter, uint64_t&) {
        seen.emplace_back(elapsed, counter);
        return std::optional<double>(1.0);
    });
    // Time passes before the first draw so that an elapsed value counted from the time source's
    // zero would show up as 5 instead of 0.
    time->advance(5.0);
    TemporalStream seconds(record, nullptr, 1, time);
    seconds.next();
    time->advance(1.0);
    seconds.next();
    EXPECT_EQ(seen, (std::vector<std::pair<double, int64_t>>{{0.0, 0}, {1.0, 1}}));

    seen.clear();
    auto engine = EngineTest::makeEngine();
    engine->start();
    auto clock = std::make_shared<QuenmoorClock>(engine, 120);
    EngineTest::render(*engine, 100);
    TemporalStream beats(record, clock, 1);
    beats.next();
    // 375 blocks of 64 samples are 24000 samples, half a second at 48 kHz, which is one beat at
    // 120 bpm.
    EngineTest::render(*engine, 375); // half a second
    beats.next();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, 0.0);
    EXPECT_DOUBLE_EQ(seen[1].first, 1.0);
    // After a reset time and count start again.
    seen.clear();
    beats.reset();
    beats.next();
    EXPECT_EQ(seen[0], (std::pair<double, int64_t>{0.0, 0}));
}

TEST(TemporalAlgorithmDeathTest, TheBaseHasNoValueOfItsOwn) {
    TemporalAlgorithmBase base(1);
    uint64_t state = 1;
    // The death assertion runs its statement in a child process, so the test goes on after the
    // expected abort.
    EXPECT_DEATH(base.nextValue(0, 0, state), "subclass must override nextValue");
    TemporalStream stream(std::make_shared<TemporalSequence>(std::vector<TemporalParameter>{1.0}), nullptr,
                          1);
    // A count of 0 is allowed and gives an empty result, while a negative one ends the process.
    EXPECT_DEATH(stream.collect(-1), "0 or more");
}
