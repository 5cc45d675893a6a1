/*
 * Pins down how Envelope fits its input to the number of levels, how it is evaluated over time,
 * and how EnvelopeSegmentCurve shapes a single segment. Durations and curves are padded or cut to
 * one fewer than the levels, and loop and release nodes that do not fit are dropped, so the
 * accessors may return less than was passed in. valueAtTime finds the segment that holds a time
 * and interpolates between its two levels with that segment's curve; compute and intCompute add an
 * index that has no effect. Curve preparation and interpolation are also tested apart from any
 * envelope, and DoneAction's numbering comes last.
 */
#include "QuenmoorSynth/services/DoneAction.hpp"
#include "QuenmoorSynth/services/Envelope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace QuenmoorSynth;

namespace {
// Passed where the curves do not matter; the envelope then uses linear ones.
const std::vector<EnvelopeCurve> noCurves;
} // namespace

TEST(Envelope, MissingDurationsAndCurvesArePaddedToTheSegmentCount) {
    const Envelope envelope({0, 1, 0}, {1}, noCurves, std::nullopt, std::nullopt);
    EXPECT_EQ(envelope.segmentCount(), 2);
    // A missing duration becomes 0 and does not repeat the one before it, so the total stays at 1.
    EXPECT_EQ(envelope.durations(), (std::vector<double>{1, 0}));
    EXPECT_EQ(envelope.curves(), (std::vector<EnvelopeCurve>{EnvelopeCurve::lin(), EnvelopeCurve::lin()}));
    EXPECT_EQ(envelope.totalDuration(), 1.0);
    EXPECT_EQ(envelope.valueAtTime(0.5), 0.5);
    // At the total duration the zero-length last segment is never evaluated: the last level wins.
    EXPECT_EQ(envelope.valueAtTime(1.0), 0.0);
}

TEST(Envelope, SurplusDurationsAndCurvesAreCut) {
    // Plain numbers given as curves are taken as custom curvatures. Two levels make one segment,
    // so only the first duration and the first curve survive.
    const Envelope envelope({0, 1}, {0.25, 7, 9}, std::vector<double>{2.0, 3.0}, std::nullopt, std::nullopt);
    EXPECT_EQ(envelope.durations(), (std::vector<double>{0.25}));
    EXPECT_EQ(envelope.curves(), (std::vector<EnvelopeCurve>{EnvelopeCurve::custom(2.0)}));
    EXPECT_EQ(envelope.totalDuration(), 0.25);
}

TEST(Envelope, TotalDurationIsSharedByTheSegments) {
    const Envelope rise = Envelope::withDuration({0, 1}, 2.0, noCurves, std::nullopt, std::nullopt);
    EXPECT_EQ(rise.durations(), (std::vector<double>{2.0}));
    EXPECT_EQ(rise.valueAtTime(1.0), 0.5);

    // The total is split evenly: 3.0 over three segments gives 1 each.
    const Envelope three = Envelope::withDuration({0, 1, 0, 1}, 3.0, std::vector<double>{}, std::nullopt, 2);
    EXPECT_EQ(three.durations(), (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(three.releaseNode(), 2);

    // With a single level there is no segment to carry the 2.0, so the total falls to 0 and both
    // nodes are dropped. The one level then holds at every time tried, even a negative one.
    const Envelope single = Envelope::withDuration({5}, 2.0, noCurves, 0, 1);
    EXPECT_TRUE(single.durations().empty());
    EXPECT_EQ(single.totalDuration(), 0.0);
    EXPECT_EQ(single.loopNode(), std::nullopt);
    EXPECT_EQ(single.releaseNode(), std::nullopt);
    for (double t : {-1.0, 0.0, 1.0, 100.0})
        EXPECT_EQ(single.valueAtTime(t), 5.0) << t;
}

TEST(Envelope, NoLevelsIsSilentAndHasNoSegments) {
    // Without levels there are no segments, so the two durations and both nodes have nothing to
    // refer to.
    const Envelope empty({}, {1, 2}, noCurves, 0, 1);
    EXPECT_EQ(empty.segmentCount(), 0);
    EXPECT_TRUE(empty.durations().empty());
    EXPECT_TRUE(empty.curves().empty());
    EXPECT_EQ(empty.loopNode(), std::nullopt);
    EXPECT_EQ(empty.releaseNode(), std::nullopt);
    EXPECT_EQ(empty.valueAtTime(0.5), 0.0);
}

// Nodes are level indices. A release node needs a segment ending at it, so 0 is dropped while 3,
// the last level, is kept. A loop node needs a segment starting at it, so 2 is kept and 3 is
// dropped. When both are present, the loop node's segment has to end before the release segment
// begins: with release 2, loop 0 stays and loop 1 goes, while with release 3, loop 1 stays.
TEST(Envelope, ReleaseAndLoopNodesOutsideTheirRangesAreDropped) {
    struct Case {
        std::optional<int64_t> loop, release;
        std::optional<int64_t> expectedLoop, expectedRelease;
    };
    // Levels [0, 1, 0.5, 0]: three segments.
    const std::vector<Case> cases = {
        {std::nullopt, 0, std::nullopt, std::nullopt},
        {std::nullopt, 4, std::nullopt, std::nullopt},
        {std::nullopt, 3, std::nullopt, 3},
        {std::nullopt, -1, std::nullopt, std::nullopt},
        {0, 2, 0, 2},
        {1, 2, std::nullopt, 2},
        {2, std::nullopt, 2, std::nullopt},
        {3, std::nullopt, std::nullopt, std::nullopt},
        {-1, std::nullopt, std::nullopt, std::nullopt},
        {1, 0, 1, std::nullopt}, // the release node is dropped first, so the loop node stands alone
        {1, 3, 1, 3},
    };
    for (const Case& c : cases) {
        const Envelope envelope({0, 1, 0.5, 0}, {1, 1, 1}, noCurves, c.loop, c.release);
        // In the failure messages -99 stands for an absent node, as no case uses that number.
        EXPECT_EQ(envelope.loopNode(), c.expectedLoop)
            << c.loop.value_or(-99) << "/" << c.release.value_or(-99);
        EXPECT_EQ(envelope.releaseNode(), c.expectedRelease)
            << c.loop.value_or(-99) << "/" << c.release.value_or(-99);
    }
    EXPECT_EQ(Envelope({1}, {}, noCurves, 0, std::nullopt).loopNode(), std::nullopt);
}

TEST(Envelope, ZeroLengthSegmentsArePassedOver) {
    const Envelope envelope({0, 1, 5, 2}, {1, 0, 1}, noCurves, std::nullopt, std::nullopt);
    EXPECT_EQ(envelope.valueAtTime(0.5), 0.5);
    // At t = 1 the jump to 5 has happened: the second segment has no length.
    EXPECT_EQ(envelope.valueAtTime(1.0), 5.0);
    // Halfway through the third segment, which runs from 5 at t = 1 to 2 at t = 2.
    EXPECT_EQ(envelope.valueAtTime(1.5), 3.5);
    EXPECT_EQ(envelope.valueAtTime(2.0), 2.0);
    // Times before the start give the first level, and times past the end, even infinity, give the
    // last.
    EXPECT_EQ(envelope.valueAtTime(-3.0), 0.0);
    EXPECT_EQ(envelope.valueAtTime(std::numeric_limits<double>::infinity()), 2.0);
}

TEST(Envelope, StepJumpsAtOnceAndHoldWaitsForTheNextSegment) {
    const Envelope envelope({0, 1, 3, 4}, {1, 1, 1},
                            {EnvelopeCurve::step(), EnvelopeCurve::hold(), EnvelopeCurve::lin()},
                            std::nullopt, std::nullopt);
    // A step takes its end level from the very start of its segment, so the level 0 is already
    // gone.
    EXPECT_EQ(envelope.valueAtTime(1e-9), 1.0);
    EXPECT_EQ(envelope.valueAtTime(0.999), 1.0);
    EXPECT_EQ(envelope.valueAtTime(1.5), 1.0);
    // A hold keeps its start level for its whole length. The 3 appears only at t = 2, where the
    // next segment starts from it.
    EXPECT_EQ(envelope.valueAtTime(1.999999), 1.0);
    EXPECT_EQ(envelope.valueAtTime(2.0), 3.0);
    EXPECT_EQ(envelope.valueAtTime(2.5), 3.5);
}

TEST(Envelope, ComputeIgnoresTheIndexAndIntComputeTruncates) {
    const Envelope envelope({0, -10}, {1}, noCurves, std::nullopt, std::nullopt);
    for (int64_t index : {0, 1, 17, -5}) {
        // The line from 0 to -10 gives -2.7 at 0.27. Truncation goes towards zero and yields -2,
        // where rounding down would yield -3.
        EXPECT_EQ(envelope.compute(index, 0.27), -2.7);
        EXPECT_EQ(envelope.intCompute(index, 0.27), -2);
    }
}

// Converting NaN or an out-of-range double to int64_t is undefined in C++, so intCompute has to
// catch these values first: NaN becomes 0 and the others are clamped to the nearest limit.
TEST(Envelope, IntComputeOfUnrepresentableValuesDoesNotStopTheProgram) {
    // An envelope with one level returns it at any time, so the value reaches intCompute without
    // any interpolation.
    const auto single = [](double level) {
        return Envelope({level}, {}, noCurves, std::nullopt, std::nullopt);
    };
    EXPECT_EQ(single(std::nan("")).intCompute(0, 0), 0);
    EXPECT_EQ(single(1e300).intCompute(0, 0), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(single(-std::numeric_limits<double>::infinity()).intCompute(0, 0),
              std::numeric_limits<int64_t>::min());
    // -2^63 is exactly the smallest int64_t, so it is in range and has to come through as it is.
    EXPECT_EQ(single(-9223372036854775808.0).intCompute(0, 0), std::numeric_limits<int64_t>::min());
    // Below 2^53, so the double is exact and the integer has to match to the last digit. A detour
    // through a 32-bit integer would fail here.
    EXPECT_EQ(single(4.9e15).intCompute(0, 0), 4900000000000000);
}

TEST(EnvelopeCurve, NumbersAreCustomCurvaturesAndNaNIsNeverEqual) {
    EXPECT_EQ(EnvelopeCurve(3), EnvelopeCurve::custom(3.0));
    EXPECT_EQ(EnvelopeCurve(-0.5), EnvelopeCurve::custom(-0.5));
    EXPECT_NE(EnvelopeCurve::custom(1.0), EnvelopeCurve::custom(2.0));
    // Equality compares the case as well as the number, so a curvature of zero and a linear curve
    // are different values.
    EXPECT_NE(EnvelopeCurve::custom(0.0), EnvelopeCurve::lin());
    EXPECT_NE(EnvelopeCurve::sine(), EnvelopeCurve::welch());
    EXPECT_EQ(EnvelopeCurve::cubed(), EnvelopeCurve::cubed());
    const EnvelopeCurve notANumber = EnvelopeCurve::custom(std::nan(""));
    // As with plain doubles, a NaN curvature differs even from itself, so lists of curves that
    // contain one never compare equal.
    EXPECT_NE(notANumber, notANumber);
    // These numbers are not the kind bytes of an EnvelopePacket, where custom is 8 and cubed is 7.
    EXPECT_EQ(static_cast<int>(EnvelopeCurve::Case::custom), 0);
    EXPECT_EQ(static_cast<int>(EnvelopeCurve::Case::cubed), 8);
}

TEST(EnvelopeSegmentCurve, PreparationOfEachCurve) {
    const EnvelopeSegmentCurve parametric(EnvelopeCurve::custom(2.0));
    EXPECT_EQ(parametric.kind, EnvelopeSegmentCurve::Kind::parametric);
    // The two exponentials depend only on the curvature, so they are worked out once when the
    // curve is prepared and not for each sample.
    EXPECT_EQ(parametric.denom, 1.0 - std::exp(2.0));
    EXPECT_EQ(parametric.endExp, std::exp(2.0));
    EXPECT_EQ(parametric._paramCurve, 2.0);

    struct Case {
        EnvelopeCurve curve;
        EnvelopeSegmentCurve::Kind kind;
    };
    using Kind = EnvelopeSegmentCurve::Kind;
    // Curvatures up to 0.001 in size count as linear. Near zero, 1 - exp(c) goes to zero too, and
    // dividing by it would lose precision. 0.0011 is just large enough to be parametric, and NaN
    // falls back to linear.
    const std::vector<Case> cases = {
        {EnvelopeCurve::lin(), Kind::linear},
        {EnvelopeCurve::exponential(), Kind::trueExponential},
        {EnvelopeCurve::sine(), Kind::sine},
        {EnvelopeCurve::welch(), Kind::welch},
        {EnvelopeCurve::step(), Kind::step},
        {EnvelopeCurve::hold(), Kind::hold},
        {EnvelopeCurve::squared(), Kind::squared},
        {EnvelopeCurve::cubed(), Kind::cubed},
        {EnvelopeCurve::custom(0.001), Kind::linear},
        {EnvelopeCurve::custom(-0.0005), Kind::linear},
        {EnvelopeCurve::custom(std::nan("")), Kind::linear},
        {EnvelopeCurve::custom(0.0011), Kind::parametric},
    };
    for (const Case& c : cases) {
        const EnvelopeSegmentCurve prepared(c.curve);
        EXPECT_EQ(prepared.kind, c.kind) << static_cast<int>(c.curve.kind()) << " " << c.curve.curvature();
        // Kinds that do not use the exponentials keep the neutral values 1, 1 and 0.
        if (c.kind != Kind::parametric) {
            EXPECT_EQ(prepared.denom, 1.0);
            EXPECT_EQ(prepared.endExp, 1.0);
            EXPECT_EQ(prepared._paramCurve, 0.0);
        }
    }
}

TEST(EnvelopeSegmentCurve, WorkedValues) {
    struct Case {
        const char* name;
        EnvelopeCurve curve;
        // A tolerance of 0 demands the exact value.
        double start, end, position, expected, tolerance;
    };
    // Both sin(pi/4) and cos(pi/4), the midpoint of a rising and of a falling welch segment.
    const double diagonal = std::sqrt(0.5);
    // Some of the arithmetic: custom 4 at the middle is (1 - e^2) / (1 - e^4) = 0.1192.
    // Exponential is start * (end / start)^position, so 1 to 100 gives 10 halfway; it needs two
    // nonzero levels of the same sign and is linear otherwise, so -1 to 1 gives -0.5 at a quarter.
    // Squared and cubed raise the position to a power: 1 + 2 * 0.25 = 1.5 and 1 + 2 * 0.125 =
    // 1.25.
    const std::vector<Case> cases = {
        {"custom 4 start", EnvelopeCurve::custom(4.0), 0, 1, 0.0, 0.0, 0},
        {"custom 4 end", EnvelopeCurve::custom(4.0), 0, 1, 1.0, 1.0, 1e-15},
        {"custom 4 middle", EnvelopeCurve::custom(4.0), 0, 1, 0.5, 0.11920292202211755, 1e-12},
        {"custom -4 middle", EnvelopeCurve::custom(-4.0), 0, 1, 0.5, 0.8807970779778824, 1e-12},
        {"exponential 1 to 100", EnvelopeCurve::exponential(), 1, 100, 0.5, 10.0, 1e-12},
        {"exponential -2 to -8", EnvelopeCurve::exponential(), -2, -8, 0.5, -4.0, 1e-12},
        {"exponential from 0 is linear", EnvelopeCurve::exponential(), 0, 1, 0.25, 0.25, 0},
        {"exponential from -0 is linear", EnvelopeCurve::exponential(), -0.0, 1, 0.25, 0.25, 0},
        {"exponential across zero is linear", EnvelopeCurve::exponential(), -1, 1, 0.25, -0.5, 0},
        {"welch falling", EnvelopeCurve::welch(), 1, 0, 0.5, diagonal, 1e-15},
        {"welch rising", EnvelopeCurve::welch(), 0, 1, 0.5, diagonal, 1e-15},
        {"welch falling early", EnvelopeCurve::welch(), 1, 0, 0.25, 1 - (1 - std::cos(M_PI / 8)), 1e-15},
        {"sine middle", EnvelopeCurve::sine(), 2, 4, 0.5, 3.0, 1e-15},
        {"sine quarter", EnvelopeCurve::sine(), 0, 1, 0.25, (1 - diagonal) / 2, 1e-15},
        {"squared", EnvelopeCurve::squared(), 1, 3, 0.5, 1.5, 0},
        {"cubed", EnvelopeCurve::cubed(), 1, 3, 0.5, 1.25, 0},
        {"step at start", EnvelopeCurve::step(), 0, 1, 0.0, 1.0, 0},
        {"hold near end", EnvelopeCurve::hold(), 0, 1, 0.999, 0.0, 0},
    };
    for (const Case& c : cases) {
        const double value = EnvelopeSegmentCurve(c.curve).interpolate(c.start, c.end - c.start, c.position);
        EXPECT_NEAR(value, c.expected, c.tolerance) << c.name;
    }
}

TEST(EnvelopeSegmentCurve, NearZeroCurvatureIsExactlyLinear) {
    const EnvelopeSegmentCurve curved(EnvelopeCurve::custom(0.0005));
    const EnvelopeSegmentCurve straight(EnvelopeCurve::lin());
    // A step of 1/64 is exact in binary, so the loop does reach 1.0.
    for (double x = 0.0; x <= 1.0; x += 1.0 / 64) {
        EXPECT_EQ(curved.interpolate(0.3, 1.7, x), 0.3 + 1.7 * x);
        EXPECT_EQ(straight.interpolate(0.3, 1.7, x), 0.3 + 1.7 * x);
    }
}

TEST(Envelope, ValueAtTimeUsesEachSegmentsCurve) {
    const Envelope envelope(
        {0, 1, 100, 0}, {2, 1, 4},
        {EnvelopeCurve::custom(4.0), EnvelopeCurve::exponential(), EnvelopeCurve::welch()}, std::nullopt, 2);
    // Each time is the middle of a segment. The segments start at 0, 2 and 3 and the last ends at
    // 7, so 1, 2.5 and 5 each sit at position 0.5.
    EXPECT_NEAR(envelope.valueAtTime(1.0), 0.11920292202211755, 1e-12);
    EXPECT_NEAR(envelope.valueAtTime(2.5), 10.0, 1e-12);
    EXPECT_NEAR(envelope.valueAtTime(5.0), 100 * std::cos(M_PI / 4), 1e-12);
}

TEST(DoneAction, CasesHashAsTheirIndex) {
    const DoneAction actions[] = {DoneAction::nothing, DoneAction::freeNode, DoneAction::loop};
    for (int64_t index = 0; index < 3; ++index) {
        // Hash and number both follow the order of declaration, so moving an enumerator would
        // change them.
        EXPECT_EQ(std::hash<DoneAction>{}(actions[index]), std::hash<int64_t>{}(index));
        EXPECT_EQ(static_cast<int64_t>(actions[index]), index);
    }
    EXPECT_NE(DoneAction::nothing, DoneAction::loop);
}
