/*
 * Checks a generator that asks a source for a value on a rising trigger, holds the answer until
 * the next request, and returns to 0 on a reset. With a request it passes the seconds elapsed and
 * a counter, both of which start over after a reset. `RecordingSource` stands in for the source
 * where the requests themselves matter; the random walk and the random range are also called
 * directly, to check their bounds, seeds and time-dependent parameters. Whoever shares a source
 * between generators or renders shares its state as well.
 */
#include "QuenmoorSynth/generators/triggers/TimedDemand.hpp"

#include "QuenmoorSynth/services/QuenmoorRandom.hpp"
#include "tests/generators/triggers/ControlTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorControlTest;

namespace {

/// Answers request n with n + 1 and records every request and reset (room made beforehand).
class RecordingSource final : public TimedDemandGenerator {
public:
    struct Request {
        double elapsed;
        int64_t counter;
        bool operator==(const Request&) const = default;
    };
    RecordingSource() { requests.reserve(64); }
    // The size is taken after the push, so the first answer is 1. The number returned depends on
    // the recorded list and not on `counter`, which lets a test tell the two apart.
    std::optional<double> nextValue(double elapsedSeconds, int64_t counter) override {
        requests.push_back({elapsedSeconds, counter});
        return static_cast<double>(requests.size());
    }
    using TimedDemandGenerator::nextValue;
    // The recorded requests are kept, so the answers go on counting after a reset instead of
    // returning to 1.
    void reset() override { ++resets; }
    bool isExhausted() const override { return false; }

    std::vector<Request> requests;
    int64_t resets = 0;
};

// Positions must be below `frames`, since the write is not range-checked. Their order does not
// matter, and a repeated one has no further effect.
std::vector<double> pulseAt(std::vector<size_t> samples, size_t frames) {
    std::vector<double> values(frames, 0.0);
    for (size_t at : samples)
        values[at] = 1.0;
    return values;
}

} // namespace

TEST(TimedDemand, RequestsCarryElapsedSecondsAndCounters) {
    // Rendered by an engine, whose time runs: the first trigger falls in a segment that an event at sample
    // 100 cut out of its block, the second one 48000 samples later.
    class Player final : public SynthesizerBase {
    public:
        explicit Player(std::shared_ptr<RecordingSource> source)
            : source_(std::move(source)) {}
        void build() override {
            output(ValidBus(int64_t{0}),
                   make<TimedDemand::Audio>(sequence(pulseAt({110, 48110}, 48200)), 0.0, source_));
        }

    private:
        std::shared_ptr<RecordingSource> source_;
    };
    auto engine = EngineTest::makeEngine({.blockSize = 64});
    engine->start();
    auto source = std::make_shared<RecordingSource>();
    engine->add(std::make_shared<Player>(source));
    // Block 1 covers samples 64 to 127. The event at 100 splits it, so the trigger at 110 lies 10
    // samples into a segment that does not begin on a block boundary.
    engine->schedule(EngineTest::constant(0.0, 7), 100);
    // The first block ends at sample 63, before the first trigger, so the bus still carries 0.
    EngineTest::render(*engine, 1);
    EXPECT_EQ(EngineTest::busSamples(*engine, 0)[0], 0.0f);
    // 48200 / 64 is 753 in integers; with the block above that makes 754 blocks or 48256 samples,
    // enough to pass the trigger at 48110.
    EngineTest::render(*engine, 48200 / 64);
    engine->stop();
    ASSERT_EQ(source->requests.size(), 2u);
    // Time is counted from the first trigger and not from the start of the synthesizer, so the
    // request at sample 110 reports 0. The next comes 48110 - 110 = 48000 samples later, exactly 1
    // second.
    EXPECT_EQ(source->requests[0], (RecordingSource::Request{0.0, 0}));
    EXPECT_EQ(source->requests[1], (RecordingSource::Request{1.0, 1}));
}

TEST(TimedDemand, EdgeTableWithResetsAcrossBlockBoundaries) {
    // Trigger held high asks once; a reset zeroes the output; a reset and a trigger on one sample reset first
    // and then ask with elapsed 0 and counter 0.
    std::shared_ptr<RecordingSource> source;
    expectTable(
        [&](const LeadIn& in) {
            // A fresh source for each call of the factory keeps one render's requests out of the
            // next. The checks after the table therefore see the source of the last render.
            source = std::make_shared<RecordingSource>();
            return make<TimedDemand::Audio>(in({1, 1, 0, 1, 0, 0, 1, 0}), in({0, 0, 0, 0, 1, 0, 1, 0}),
                                            source);
        },
        {1, 1, 1, 2, 0, 0, 3, 3});
    ASSERT_EQ(source->requests.size(), 3u);
    EXPECT_EQ(source->requests[2], (RecordingSource::Request{0.0, 0}));
    // The resets at samples 4 and 6 both reach the source, although nothing had been requested
    // between them.
    EXPECT_EQ(source->resets, 2);
}

TEST(TimedDemand, ControlAsksOncePerSegmentUntilAResetRearms) {
    QuenmoorTest::GeneratorHarness harness;
    auto source = std::make_shared<RecordingSource>();
    auto demand = make<TimedDemand::Control>(sequence({1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}),
                                             sequence({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), source);
    const std::vector<double> first = harness.renderChannel(demand, {4});
    // The trigger rises at samples 0 and 2 of this segment, and the second rise is ignored.
    EXPECT_EQ(source->requests.size(), 1u);
    // The output glides from 0 to the new value 1 across the segment's 4 samples, in steps of
    // 0.25, and arrives at the last one.
    EXPECT_DOUBLE_EQ(first[0], 0.25);
    EXPECT_EQ(first[3], 1.0);
    // Samples 4 to 7 hold no trigger, so the source is not asked here and the count below stays at
    // one before the re-armed generator runs.
    harness.renderChannel(demand, {4});
    // Trigger, reset, trigger within one segment: the reset re-arms.
    auto rearmed = make<TimedDemand::Control>(sequence({1, 0, 1, 0}), sequence({0, 1, 0, 0}), source);
    harness.renderChannel(rearmed, {4});
    // One request came from the first generator and two from this one, which shares the source;
    // the third answer is therefore 3.
    EXPECT_EQ(source->requests.size(), 3u);
    EXPECT_EQ(rearmed->previousOutputValue, 3.0);
}

TEST(TimedDemand, BrownianWalkStaysInItsBand) {
    // The second pair has its limits swapped and must behave like the first.
    for (auto [lo, hi] : std::vector<std::pair<double, double>>{{0, 1}, {1, 0}}) {
        DemandTemporalBrownian walk(RTTemporalParameter::value(lo), RTTemporalParameter::value(hi),
                                    RTTemporalParameter::value(0.1), std::nullopt, -1, 17);
        const double first = *walk.nextValue(0.0, 0);
        // With no start value the walk sets out from the middle of the band, 0.5, and a first move
        // of at most 0.1 lands between 0.4 and 0.6.
        EXPECT_GE(first, 0.4);
        EXPECT_LE(first, 0.6);
        for (int k = 0; k < 2000; ++k) {
            const double value = *walk.nextValue(0.0, k);
            ASSERT_GE(value, 0.0);
            ASSERT_LE(value, 1.0);
        }
    }
    // A start value is the position before the first move.
    DemandTemporalBrownian started(RTTemporalParameter::value(-10), RTTemporalParameter::value(10),
                                   RTTemporalParameter::value(0.5), 5.0, -1, 3);
    // The state begins at the walk's seed, 3, so this draw repeats the one behind the walk's first
    // move.
    uint64_t state = 3;
    const double u = QuenmoorRandom::unit(state);
    // A draw of 0 moves the walk by -0.5 and a draw of 0.5 leaves it at 5. The comparison is
    // exact, so the arithmetic has to keep this form: regrouping the terms could change the last
    // bit.
    EXPECT_EQ(*started.nextValue(), (2.0 * 0.5 * u - 0.5) + 5.0);
}

TEST(TimedDemand, SeedsZeroAndDefaultAreOneSequence) {
    DemandTemporalBrownian a(RTTemporalParameter::value(0), RTTemporalParameter::value(1),
                             RTTemporalParameter::value(0.2), std::nullopt, -1, 0);
    DemandTemporalBrownian b(RTTemporalParameter::value(0), RTTemporalParameter::value(1),
                             RTTemporalParameter::value(0.2), std::nullopt, -1, 0xdeadbeefcafe1337ULL);
    // A seed of 0 is a valid choice and yields the very sequence of the constant given to `b`.
    EXPECT_EQ(a.samples(50), b.samples(50));
    DemandTemporalTendency c(DistributionKind::uniform, RTTemporalParameter::value(2),
                             RTTemporalParameter::value(3), std::nullopt, std::nullopt, -1, 0);
    for (double value : c.samples(100)) {
        ASSERT_GE(value, 2.0);
        ASSERT_LE(value, 3.0);
    }
}

TEST(TimedDemand, ExhaustedSourceHoldsItsLastValueUntilReset) {
    // This walk has three values to give before it is exhausted. It is created outside the factory
    // so that its state can be inspected after the render.
    auto walk =
        std::make_shared<DemandTemporalBrownian>(RTTemporalParameter::value(0), RTTemporalParameter::value(1),
                                                 RTTemporalParameter::value(0.1), std::nullopt, 3, 9);
    const std::vector<double> out = renderInSegments(
        [&] {
            return make<TimedDemand::Audio>(sequence(pulseAt({0, 2, 4, 6, 10}, 12)),
                                            sequence(pulseAt({8}, 12)), walk);
        },
        12, 37);
    EXPECT_FALSE(walk->isExhausted()); // the reset at sample 8 started it over, one value since
    // The walk starts near 0.5 and moves by at most 0.1, so after three moves it is still at 0.2
    // or above and cannot be mistaken for the reset output of 0.
    EXPECT_NE(out[4], 0.0);
    EXPECT_EQ(out[6], out[4]); // the fourth request got nothing
    EXPECT_EQ(out[8], 0.0);
    EXPECT_NE(out[10], 0.0);
}

TEST(TimedDemand, EnvelopeParametersAreReadAtTheElapsedTime) {
    const Envelope rising({0.0, 10.0}, {2.0}, {EnvelopeCurve::lin()}, std::nullopt, std::nullopt);
    // Both limits follow the same envelope, which leaves the random draw no room: the result is
    // the envelope's own value.
    DemandTemporalTendency tendency(DistributionKind::uniform, RTTemporalParameter::envelope(rising),
                                    RTTemporalParameter::envelope(rising), std::nullopt, std::nullopt, -1, 1);
    EXPECT_DOUBLE_EQ(*tendency.nextValue(1.0, 0), 5.0);
    // The envelope lasts 2 seconds, so a request at 4 seconds reads its final level.
    EXPECT_DOUBLE_EQ(*tendency.nextValue(4.0, 1), 10.0);
}

TEST(TimedDemand, SamplesAreAskedAtEvenTimes) {
    RecordingSource source;
    // The times include both ends of the duration: 5 samples over 2 seconds lie 2 / 4 = 0.5 apart.
    EXPECT_EQ(source.samples(5, 2.0).size(), 5u);
    EXPECT_EQ(source.requests,
              (std::vector<RecordingSource::Request>{{0, 0}, {0.5, 1}, {1, 2}, {1.5, 3}, {2, 4}}));
    RecordingSource once;
    // A single sample has no spacing, since that would divide by 0; it is asked at time 0.
    once.samples(1, 2.0);
    EXPECT_EQ(once.requests, (std::vector<RecordingSource::Request>{{0, 0}}));
    EXPECT_TRUE(once.samples(0, 1.0).empty());
}

TEST(TimedDemand, NoAllocationOnTheAudioThread) {
    QuenmoorTest::GeneratorHarness harness;
    // The sources are made before the counting. `RecordingSource` would not fit here, because its
    // vector allocates again once it holds more than 64 requests.
    auto walk =
        std::make_shared<DemandTemporalBrownian>(RTTemporalParameter::value(0), RTTemporalParameter::value(1),
                                                 RTTemporalParameter::value(0.1), std::nullopt, -1, 9);
    auto tendency = std::make_shared<DemandTemporalTendency>(
        DistributionKind::gauss, RTTemporalParameter::value(1), RTTemporalParameter::value(0), std::nullopt,
        std::nullopt, -1, 9);
    const auto counts = harness.allocationsWhilePulling(
        {make<TimedDemand::Audio>(sequence({1, 0, 1}), sequence({0, 1}), walk),
         make<TimedDemand::Control>(sequence({1, 0, 1}), noChannel(), tendency)},
        {512, 37, 64});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
