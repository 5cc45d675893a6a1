/*
 * Checks when rising edges on a trigger or reset input make a demand generator take a value from
 * its source, and what the sources deliver on their own. Scripted inputs go through a harness in
 * segments of varying length; an edge calls nextValue() or reset() on the source, and the value is
 * then held at audio rate or ramped to over the segment at control rate. Sources keep their own
 * position and are held by shared pointer, so two holders move the same one. The last test renders
 * under an allocation trap, so everything it uses has to be built before the trap starts.
 */
#include "QuenmoorSynth/generators/demand/Demand.hpp"
#include "QuenmoorSynth/generators/demand/DemandSources.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

using namespace QuenmoorSynth;

namespace {

using Doubles = std::vector<double>;
const double notANumber = std::numeric_limits<double>::quiet_NaN();

// An audio-rate input that plays `values` once, carrying on from segment to segment, then zeros; or one that
// delivers a block without channels.
class Feed final : public GeneratorBase {
public:
    explicit Feed(Doubles values, bool withoutChannels = false)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1)
        , values_(std::move(values))
        , withoutChannels_(withoutChannels) {}

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        if (withoutChannels_) return {};
        // The position moves with each sample and is kept between calls, so the way a render is
        // cut into segments does not change what is played.
        for (int64_t i = 0; i < count; ++i, ++position_)
            _result.channel(0)[i] = position_ < values_.size() ? values_[position_] : 0.0;
        return _result.view();
    }

private:
    Doubles values_;
    bool withoutChannels_;
    size_t position_ = 0;
};

std::shared_ptr<Feed> feed(Doubles values) {
    return make<Feed>(std::move(values));
}

std::shared_ptr<DemandSequence> counting(int64_t repeats = 1) {
    return std::make_shared<DemandSequence>(Doubles{1, 2, 3}, repeats);
}

// A source that counts the calls it receives.
class CountingSource final : public DemandGenerator {
public:
    // Each value is the number of pulls so far, so an output of 2 means two values were taken.
    // reset() is only counted and does not restart the numbering: the first value after a reset
    // goes on from the last.
    std::optional<double> nextValue() override {
        ++pulls;
        return static_cast<double>(pulls);
    }
    void reset() override { ++resets; }
    bool isExhausted() const override { return false; }
    int pulls = 0;
    int resets = 0;
};

} // namespace

TEST(DemandAudio, ConstantTriggerTakesOneValueAtTheFirstSample) {
    QuenmoorTest::GeneratorHarness harness;
    auto source = std::make_shared<CountingSource>();
    auto demand = make<Demand::Audio>(1.0, 0.0, source);
    // The sample before the first counts as low, so a constant 1 is one edge at frame 0. The last
    // trigger value has to be kept across segments: if each segment began from low again, there
    // would be three pulls over these 584 frames instead of one.
    const Doubles out = harness.renderChannel(demand, {7, 512, 65});
    EXPECT_EQ(out, Doubles(584, 1.0));
    EXPECT_EQ(source->pulls, 1);
    EXPECT_EQ(source->resets, 0);
}

TEST(DemandAudio, AlternatingTriggerTakesAValueEverySecondSampleWhateverTheSegments) {
    Doubles trig(40);
    for (size_t i = 0; i < trig.size(); ++i)
        trig[i] = static_cast<double>(i % 2);
    Doubles expected(40);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<double>((i + 1) / 2);
    // The cuts put edges both inside a segment and on its first sample: with 1, 7, 32 the edge at
    // frame 1 opens the second segment and is compared with a sample from the first.
    for (const std::vector<int64_t>& segments :
         {std::vector<int64_t>{40}, std::vector<int64_t>{1, 7, 32}, std::vector<int64_t>{3, 3, 3, 31}}) {
        QuenmoorTest::GeneratorHarness harness;
        auto demand = make<Demand::Audio>(feed(trig), 0.0, std::make_shared<DemandSeries>(1.0, 1.0, -1));
        EXPECT_EQ(harness.renderChannel(demand, segments), expected) << segments.size() << " segments";
    }
}

TEST(DemandAudio, ResetAndTriggerOnOneSampleGiveTheFirstValue) {
    QuenmoorTest::GeneratorHarness harness;
    // At frame 4 both inputs rise. The reset is handled first, so the source rewinds and the
    // trigger then takes 1; the other order would take 3 and then drop it to 0. The reset input
    // stays high at frame 5, which is no new edge, and frame 6 takes 2.
    auto demand = make<Demand::Audio>(feed({1, 0, 1, 0, 1, 0, 1}), feed({0, 0, 0, 0, 1, 1, 0}), counting());
    EXPECT_EQ(harness.renderChannel(demand, {3, 4}), (Doubles{1, 1, 2, 2, 1, 1, 2}));

    // A reset edge alone drops the output to 0 until the next trigger.
    QuenmoorTest::GeneratorHarness second;
    auto alone = make<Demand::Audio>(feed({1, 0, 0, 0, 1}), feed({0, 0, 1, 0, 0}), counting());
    // The reset also rewinds the source, so frame 4 gives 1 again and not 2.
    EXPECT_EQ(second.renderChannel(alone, {5}), (Doubles{1, 1, 0, 0, 1}));
}

TEST(DemandAudio, EndedSourcesHoldAndEmptySourcesLeaveZero) {
    QuenmoorTest::GeneratorHarness harness;
    auto ends = make<Demand::Audio>(feed({1, 0, 1, 0, 1, 0, 1, 0, 1}), 0.0,
                                    std::make_shared<DemandSequence>(Doubles{5, 6}, 1));
    // Frames 0 and 2 take 5 and 6. The edges at 4, 6 and 8 find no value left, and the output
    // stays at 6.
    EXPECT_EQ(harness.renderChannel(ends, {9}), (Doubles{5, 5, 6, 6, 6, 6, 6, 6, 6}));

    auto empty = make<Demand::Audio>(1.0, 0.0, std::make_shared<DemandSequence>(Doubles{}, 1));
    EXPECT_EQ(harness.renderChannel(empty, {4}), Doubles(4, 0.0));
}

TEST(DemandAudio, NotANumberIsNoEdgeAndNeitherIsTheSampleAfterIt) {
    QuenmoorTest::GeneratorHarness harness;
    // An edge needs a real sample at or below 0 followed by one above 0. The 1 at frames 1 and 4
    // follows NaN and does not count, so the only edge is the step from 0 to 1 at frame 6, which
    // takes the first value.
    auto demand = make<Demand::Audio>(feed({notANumber, 1, 0, notANumber, 1, 0, 1}), 0.0, counting());
    EXPECT_EQ(harness.renderChannel(demand, {7}), (Doubles{0, 0, 0, 0, 0, 0, 1}));
}

TEST(DemandAudio, InputsWithoutChannelsReadAsZeros) {
    QuenmoorTest::GeneratorHarness harness;
    auto source = std::make_shared<CountingSource>();
    auto demand = make<Demand::Audio>(make<Feed>(Doubles{}, true), make<Feed>(Doubles{}, true), source);
    EXPECT_EQ(harness.renderChannel(demand, {64}), Doubles(64, 0.0));
    EXPECT_EQ(source->pulls, 0);
}

TEST(DemandControl, TakesOneValuePerSegmentAndRampsToIt) {
    Doubles trig(12);
    for (size_t i = 0; i < trig.size(); ++i)
        trig[i] = static_cast<double>(i % 2);
    QuenmoorTest::GeneratorHarness harness;
    // Each segment of 4 has edges at its samples 1 and 3, and only the first takes a value: 4,
    // then 8, then 12. The ramp covers the whole segment wherever the edge lies and lands on the
    // new value at the last sample: (8 - 4) / 4 = 1 per sample gives 5, 6, 7, 8.
    auto demand = make<Demand::Control>(feed(trig), 0.0, std::make_shared<DemandSeries>(4.0, 4.0, -1));
    EXPECT_EQ(harness.renderChannel(demand, {4, 4, 4}), (Doubles{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // This is where the next segment's ramp starts.
    EXPECT_EQ(demand->previousOutputValue, 12.0);

    // Held 0, then 4 over a segment of 4 samples: 1, 2, 3, 4.
    QuenmoorTest::GeneratorHarness second;
    auto late = make<Demand::Control>(feed({0, 0, 0, 0, 1, 0, 0, 0}), 0.0,
                                      std::make_shared<DemandSeries>(4.0, 4.0, -1));
    EXPECT_EQ(second.renderChannel(late, {4, 4}), (Doubles{0, 0, 0, 0, 1, 2, 3, 4}));
}

TEST(DemandControl, AResetEdgeAllowsOneMoreTriggerInTheSegment) {
    QuenmoorTest::GeneratorHarness harness;
    auto source = std::make_shared<CountingSource>();
    // Edges at 0 and 2 (the second ignored), a reset with an edge at 4 (taken), an edge at 6 (ignored).
    auto demand =
        make<Demand::Control>(feed({1, 0, 1, 0, 1, 0, 1, 0}), feed({0, 0, 0, 0, 1, 0, 0, 0}), source);
    const Doubles out = harness.renderChannel(demand, {8});
    EXPECT_EQ(source->pulls, 2);
    EXPECT_EQ(source->resets, 1);
    // The value is 2 and not 1 because this source goes on counting after a reset.
    EXPECT_EQ(out.back(), 2.0);

    // A segment of 0 samples scans nothing; the value stays.
    const SynthGraph graph = harness.beginSegment(0);
    demand->calculatedSamples(graph, 0);
    EXPECT_EQ(source->pulls, 2);
    EXPECT_EQ(demand->previousOutputValue, 2.0);
}

TEST(DemandGeneratorSamples, GathersUpToCountValuesAndRefusesImpossibleCounts) {
    auto source = std::make_shared<CountingSource>();
    EXPECT_TRUE(source->samples(0).empty());
    EXPECT_EQ(source->pulls, 0);
    auto three = counting();
    EXPECT_EQ(three->samples(5), (Doubles{1, 2, 3}));
    // Both counts are refused before the source is touched: the pulls are still 0 afterwards, so a
    // failed call does not use up values.
    EXPECT_THROW(source->samples(-1), PatternError);
    EXPECT_THROW(source->samples(demandMaxSampleCount + 1), PatternError);
    EXPECT_EQ(source->pulls, 0);
    EXPECT_THROW(make<Demand::Audio>(1.0, 0.0, nullptr), PatternError);
}

TEST(DemandSources, ListsAndSeries) {
    struct Case {
        const char* name;
        // Builds a fresh source when the case runs, so the cases share no position.
        std::function<std::shared_ptr<DemandGenerator>()> make;
        Doubles expected;
        bool exhaustedAtEnd;
    };
    const std::vector<Case> cases{
        {"sequence 2 repeats",
         [] {
             return std::make_shared<DemandSequence>(Doubles{1, 2, 3}, 2);
         },
         {1, 2, 3, 1, 2, 3},
         true},
        {"sequence 0 repeats",
         [] {
             return std::make_shared<DemandSequence>(Doubles{1, 2, 3}, 0);
         },
         {},
         true},
        {"sequence of nothing", [] { return std::make_shared<DemandSequence>(Doubles{}, 3); }, {}, false},
        {"random of nothing", [] { return std::make_shared<DemandRandom>(Doubles{}, 3, 1); }, {}, false},
        {"series", [] { return std::make_shared<DemandSeries>(1.0, 0.5, 3); }, {1.0, 1.5, 2.0}, true},
        {"geometric", [] { return std::make_shared<DemandGeometric>(3.0, -2.0, 3); }, {3, -6, 12}, true},
        {"stutter 3",
         [] {
             return std::make_shared<DemandStutter>(std::make_shared<DemandSequence>(Doubles{7, 8}, 1), 3);
         },
         {7, 7, 7, 8, 8, 8},
         true},
        {"stutter 1",
         [] {
             return std::make_shared<DemandStutter>(std::make_shared<DemandSequence>(Doubles{7, 8}, 1), 1);
         },
         {7, 8},
         true},
        {"concatenate",
         [] {
             return std::make_shared<DemandConcatenate>(std::vector<std::shared_ptr<DemandGenerator>>{
                 std::make_shared<DemandSeries>(0.0, 1.0, 2),
                 std::make_shared<DemandGeometric>(5.0, 2.0, 1)});
         },
         {0, 1, 5},
         true},
        {"switch index 1.7 takes source 1",
         [] {
             // Indexes lose their fraction: 1.7 picks source 1 and 0.2 picks source 0. Each source
             // keeps its place while another is chosen, so the third value is 101 and not 100. The
             // switch ends when its index source does.
             return std::make_shared<DemandSwitch>(
                 std::vector<std::shared_ptr<DemandGenerator>>{
                     std::make_shared<DemandSeries>(0.0, 1.0, -1),
                     std::make_shared<DemandSeries>(100.0, 1.0, -1)},
                 std::make_shared<DemandSequence>(Doubles{1.7, 0.2, 1.0}, 1));
         },
         {100, 0, 101},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = c.make();
        // 20 is more than a case can deliver, the longest having 6 values, so the call runs into
        // the end of the source and the exhausted flag can be checked.
        EXPECT_EQ(source->samples(20), c.expected);
        // A list without elements yields nothing but does not report itself exhausted, while a
        // filled list with 0 repeats does.
        EXPECT_EQ(source->isExhausted(), c.exhaustedAtEnd);
        // The rewind has to reach nested sources too: the stutter, concatenate and switch cases
        // repeat their values only if the sources they hold start over as well.
        source->reset();
        EXPECT_EQ(source->samples(20), c.expected) << "after reset";
    }
    auto endless = std::make_shared<DemandSequence>(Doubles{1, 2}, -1);
    EXPECT_EQ(endless->samples(1000).size(), 1000u);
    EXPECT_FALSE(endless->isExhausted());
}

TEST(DemandSources, SwitchIndexesOutOfRangeEndItUntilReset) {
    for (double index : {-0.5, 2.0, notANumber, std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
        SCOPED_TRACE(index);
        // With two sources an index must be at least 0 and below 2. The test has to come before
        // the fraction is dropped, or -0.5 would become 0, and NaN, infinity or 1e300 cannot be
        // converted to an integer at all. The index that follows is a usable 0.0, so an empty
        // second answer shows that the switch stays ended.
        auto switched = std::make_shared<DemandSwitch>(
            std::vector<std::shared_ptr<DemandGenerator>>{std::make_shared<DemandSeries>(0.0, 1.0, -1),
                                                          std::make_shared<DemandSeries>(100.0, 1.0, -1)},
            std::make_shared<DemandSequence>(Doubles{index, 0.0}, -1));
        EXPECT_FALSE(switched->nextValue());
        EXPECT_TRUE(switched->isExhausted());
        EXPECT_FALSE(switched->nextValue()) << "latched";
        switched->reset();
        EXPECT_FALSE(switched->isExhausted());
    }
}

TEST(DemandSources, RandomSourcesFollowTheirSeeds) {
    // DemandRandom: index = state rem n after each xorshift step.
    uint64_t state = 5;
    const Doubles values{10, 20, 30, 40, 50};
    auto random = std::make_shared<DemandRandom>(values, 3, 5);
    // From seed 5 the first step makes the state 40965, then 41285, then 5411348805; the remainder
    // by 5 is 0, so the first value is 10.
    for (int i = 0; i < 3; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        EXPECT_EQ(random->nextValue(), values[state % 5]);
    }
    EXPECT_FALSE(random->nextValue());
    EXPECT_TRUE(random->isExhausted());
    // The reset refills the 3 repeats but leaves the random state alone, so the next value comes
    // from the fourth step.
    random->reset();
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    EXPECT_EQ(random->nextValue(), values[state % 5]) << "a reset goes on with the random sequence";

    using Maker = std::function<std::shared_ptr<DemandGenerator>(std::optional<uint64_t>)>;
    const std::vector<std::pair<const char*, Maker>> makers{
        {"random",
         [](auto seed) {
             return std::make_shared<DemandRandom>(Doubles{1, 2, 3, 4}, -1, seed);
         }},
        {"uniform", [](auto seed) { return std::make_shared<DemandUniformRandom>(0.0, 1.0, -1, seed); }},
        {"brownian",
         [](auto seed) { return std::make_shared<DemandBrownian>(0.0, 1.0, 0.2, std::nullopt, -1, seed); }},
        {"shuffle",
         [](auto seed) {
             return std::make_shared<DemandShuffle>(Doubles{1, 2, 3, 4, 5, 6}, -1, seed);
         }},
        {"nonRepeating",
         [](auto seed) {
             return std::make_shared<DemandNonRepeatingRandom>(Doubles{1, 2, 3}, -1, seed);
         }},
        {"weighted",
         [](auto seed) {
             return std::make_shared<DemandWeightedRandom>(Doubles{1, 2, 3}, Doubles{1, 1, 2}, -1, seed);
         }},
    };
    for (const auto& [name, makeSource] : makers) {
        SCOPED_TRACE(name);
        const Doubles first = makeSource(77)->samples(24);
        EXPECT_EQ(makeSource(77)->samples(24), first);
        // An xorshift state of 0 would stay 0 for good. Seed 0 therefore gives the same values as
        // this fixed nonzero seed.
        EXPECT_EQ(makeSource(0)->samples(24), makeSource(0xDEADBEEFCAFE1337ULL)->samples(24));
        EXPECT_NE(makeSource(78)->samples(24), first);
    }
    // The engine-backed sources answer as the pattern of the same name.
    EXPECT_EQ(std::make_shared<DemandBrownian>(-1.0, 1.0, 0.3, 0.5, 10, 9)->samples(20), [] {
        BrownianPatternEngine engine(-1.0, 1.0, 0.3, 0.5, 10, 9);
        Doubles values;
        // Runs until the engine returns no value, so the engine needs a finite length, here 10.
        // The vectors are compared by size too, so the source has to end at the same place.
        while (auto value = engine.next())
            values.push_back(*value);
        return values;
    }());
    auto shuffle = std::make_shared<DemandShuffle>(Doubles{1, 2, 3, 4, 5}, 2, 4);
    // Two passes over five elements. The order is drawn once: the second pass repeats the first,
    // and a reset does not shuffle again.
    const Doubles both = shuffle->samples(10);
    EXPECT_EQ(Doubles(both.begin(), both.begin() + 5), Doubles(both.begin() + 5, both.end()));
    shuffle->reset();
    EXPECT_EQ(shuffle->samples(5), Doubles(both.begin(), both.begin() + 5));
}

TEST(DemandSources, ASharedSourceMovesForEveryHolder) {
    auto shared = std::make_shared<DemandSeries>(0.0, 1.0, -1);
    auto first = std::make_shared<DemandStutter>(shared, 1);
    auto second = std::make_shared<DemandConcatenate>(std::vector<std::shared_ptr<DemandGenerator>>{shared});
    EXPECT_EQ(first->nextValue(), 0.0);
    EXPECT_EQ(second->nextValue(), 1.0);
    EXPECT_EQ(shared->nextValue(), 2.0);
    // Resetting one holder rewinds the shared series itself. The stutter was not reset, yet its
    // next value is 0, because with a count of 1 it pulls anew on each call.
    second->reset();
    EXPECT_EQ(first->nextValue(), 0.0);
}

TEST(DemandSources, ImpossibleArgumentsThrow) {
    EXPECT_THROW(DemandStutter(counting(), 0), PatternError);
    EXPECT_THROW(DemandStutter(nullptr, 2), PatternError);
    // Weights that add up to 0 leave nothing to draw from; the next two lines cover empty lists
    // and lists of unequal length.
    EXPECT_THROW(DemandWeightedRandom({1, 2}, {0, 0}, 1, 1), PatternError);
    EXPECT_THROW(DemandWeightedRandom({}, {}, 1, 1), PatternError);
    EXPECT_THROW(DemandWeightedRandom({1, 2}, {1}, 1, 1), PatternError);
    EXPECT_THROW(DemandConcatenate({counting(), nullptr}), PatternError);
    EXPECT_THROW(DemandSwitch({counting()}, nullptr), PatternError);
}

// Every source inside both Demand classes renders 1000 blocks on the audio thread without allocating.
TEST(DemandAllocation, ThousandBlocksOfEverySourceAtBothRatesAllocateNothing) {
    using Maker = std::function<std::shared_ptr<DemandGenerator>()>;
    const std::vector<Maker> makers{
        [] { return std::make_shared<DemandBrownian>(0.0, 1.0, 0.1, std::nullopt, -1, 1); },
        [] {
            return std::make_shared<DemandConcatenate>(std::vector<std::shared_ptr<DemandGenerator>>{
                std::make_shared<DemandSeries>(0.0, 1.0, 3),
                std::make_shared<DemandSequence>(Doubles{1, 2}, -1)});
        },
        [] { return std::make_shared<DemandGeometric>(1.0, 1.0001, -1); },
        [] {
            return std::make_shared<DemandNonRepeatingRandom>(Doubles{1, 2, 3}, -1, 2);
        },
        [] {
            return std::make_shared<DemandRandom>(Doubles{1, 2, 3}, -1, 3);
        },
        [] {
            return std::make_shared<DemandSequence>(Doubles{1, 2, 3}, -1);
        },
        [] { return std::make_shared<DemandSeries>(0.0, 0.5, -1); },
        [] {
            return std::make_shared<DemandShuffle>(Doubles{1, 2, 3, 4}, -1, 4);
        },
        [] { return std::make_shared<DemandStutter>(std::make_shared<DemandSeries>(0.0, 1.0, -1), 3); },
        [] {
            return std::make_shared<DemandSwitch>(
                std::vector<std::shared_ptr<DemandGenerator>>{std::make_shared<DemandSeries>(0.0, 1.0, -1),
                                                              std::make_shared<DemandSeries>(9.0, 1.0, -1)},
                std::make_shared<DemandSequence>(Doubles{0, 1, 1}, -1));
        },
        [] { return std::make_shared<DemandUniformRandom>(-1.0, 1.0, -1, 5); },
        [] {
            return std::make_shared<DemandWeightedRandom>(Doubles{1, 2}, Doubles{1, 3}, -1, 6);
        },
    };
    // High on one sample in three and low between, so each high sample is a new edge. The reset
    // below is high on multiples of 97, and at multiples of 291 the two rise together.
    const Closure trig([](const SynthGraph& graph, int64_t i) {
        return static_cast<double>((graph.busOffset + i) % 3 == 0);
    });
    const Closure reset([](const SynthGraph& graph, int64_t i) {
        return static_cast<double>((graph.busOffset + i) % 97 == 0);
    });
    // The eight lengths add up to 1323 samples and are gone through 125 times, with 1 and the
    // values around 64 and 512 among them.
    const int64_t lengths[] = {1, 7, 63, 64, 65, 511, 512, 100};
    for (size_t k = 0; k < makers.size(); ++k) {
        SCOPED_TRACE(k);
        QuenmoorTest::GeneratorHarness harness;
        // The generators and their sources are built before the trap starts, so their own memory
        // is not counted, while the first block already is. Each generator gets its own source
        // from the maker, so the two do not pull from the same one.
        auto audio = make<Demand::Audio>(trig, reset, makers[k]());
        auto control = make<Demand::Control>(trig, reset, makers[k]());
        double checksum = 0.0;
        QuenmoorTest::AllocationTrapScope trap;
        {
            // This scope closes before the checks, so only the rendering runs as the audio thread.
            AudioThreadScope audioThread;
            for (int block = 0; block < 1000; ++block) {
                const int64_t count = lengths[block % 8];
                const SynthGraph graph = harness.beginSegment(count);
                // Reading the last sample needs a count of at least 1, which each of the lengths
                // meets.
                checksum += audio->calculatedSamples(graph, count).channel(0)[count - 1];
                checksum += control->calculatedSamples(graph, count).channel(0)[count - 1];
            }
        }
        EXPECT_EQ(trap.counts().allocations, 0);
        EXPECT_EQ(trap.counts().frees, 0);
        EXPECT_TRUE(std::isfinite(checksum));
        // A sum of 0 would mean that no values came through, and the allocation counts would then
        // prove little.
        EXPECT_NE(checksum, 0.0);
    }
}
