/*
 * Checks how written positions become exact distances in quarter notes. A time signature gives the
 * lengths of beats and divisions, a meter map strings signatures, an opening pickup and irregular
 * bars together into bar starts, and a beat position is resolved against such a map. Lengths are
 * fractions throughout, so the expected values are exact. Positions given as doubles are first
 * rounded to a fine grid, and input that makes no musical sense is refused with an error whose
 * kind the tests compare.
 */
#include "QuenmoorSynth/score/BeatPosition.hpp"
#include "QuenmoorSynth/score/MeterMap.hpp"
#include "QuenmoorSynth/score/NotationValueError.hpp"
#include "QuenmoorSynth/score/TimeSignature.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using QuenmoorSynth::BeatPosition;
using QuenmoorSynth::Fraction;
using QuenmoorSynth::MeterMap;
using QuenmoorSynth::NotationValueError;
using QuenmoorSynth::TimeSignature;

namespace {

// Returns the kind of the NotationValueError that the call throws. If nothing is thrown, the
// failure is recorded and a kind comes back that no test here expects, so the caller's comparison
// fails as well.
template <typename Call>
NotationValueError::Kind refusal(Call call) {
    try {
        call();
    } catch (const NotationValueError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "nothing was refused";
    return NotationValueError::Kind::endingMeasures;
}

std::vector<Fraction> fractions(std::initializer_list<std::pair<int64_t, int64_t>> values) {
    std::vector<Fraction> result;
    for (const auto& [num, den] : values)
        result.emplace_back(num, den);
    return result;
}

TEST(TimeSignature, DerivedLengths) {
    const TimeSignature& common = TimeSignature::fourFour;
    EXPECT_EQ(common.beatOnsetsQuarters(), fractions({{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(common.beatLengthsQuarters(), fractions({{1, 1}, {1, 1}, {1, 1}, {1, 1}}));
    EXPECT_FALSE(common.isCompound());
    const TimeSignature& compound = TimeSignature::sixEightCompound;
    // An eighth is 1/2 quarter and a compound beat groups three of them, so each beat lasts 3/2
    // and the bar has 2 beats.
    EXPECT_EQ(compound.beatOnsetsQuarters(), fractions({{0, 1}, {3, 2}}));
    EXPECT_EQ(compound.beatLengthsQuarters(), fractions({{3, 2}, {3, 2}}));
    EXPECT_EQ(compound.measureQuarters(), Fraction(3, 1));
    EXPECT_EQ(compound.divisionQuarters(), Fraction(1, 2));
    EXPECT_TRUE(compound.isCompound());
    EXPECT_EQ(compound.beatsPerBar(), 2);
    EXPECT_FALSE(TimeSignature::sixEightSimple.isCompound());
    // Both are written 6/8, so the tuple agrees; the grouping sets them apart and has to count in
    // equality and in the hash.
    EXPECT_EQ(TimeSignature::sixEightSimple.tuple(), compound.tuple());
    EXPECT_NE(TimeSignature::sixEightSimple, compound);
    EXPECT_NE(std::hash<TimeSignature>{}(TimeSignature::sixEightSimple),
              std::hash<TimeSignature>{}(compound));
    EXPECT_EQ(TimeSignature::cutTime.measureQuarters(), Fraction(4, 1));
    // Groups of 2, 2 and 3 eighths last 1, 1 and 3/2 quarters, so the third beat starts at 2.
    EXPECT_EQ(TimeSignature(7, 8, {2, 2, 3}).beatOnsetsQuarters(), fractions({{0, 1}, {1, 1}, {2, 1}}));
}

TEST(TimeSignature, DefaultGrouping) {
    struct Case {
        int64_t numerator, denominator;
        std::vector<int64_t> grouping;
    };
    // Among these signatures, groups of three appear where the numerator is a multiple of 3 above
    // 3 and the denominator is 8 or 16. 3/8 and 6/4 each miss one of the conditions and are
    // counted in single units.
    const Case cases[] = {
        {6, 8, {3, 3}},        {3, 8, {1, 1, 1}},          {5, 8, {1, 1, 1, 1, 1}}, {9, 16, {3, 3, 3}},
        {12, 8, {3, 3, 3, 3}}, {6, 4, {1, 1, 1, 1, 1, 1}}, {3, 4, {1, 1, 1}},       {2, 2, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.numerator) + "/" + std::to_string(c.denominator));
        EXPECT_EQ(TimeSignature(c.numerator, c.denominator).beatGrouping(), c.grouping);
    }
    EXPECT_EQ(TimeSignature(std::pair<int64_t, int64_t>{6, 8}), TimeSignature::sixEightCompound);
    EXPECT_EQ(TimeSignature(12, 8), TimeSignature::twelveEight);
}

TEST(TimeSignature, RefusesImpossibleSignatures) {
    using Kind = NotationValueError::Kind;
    // The groups have to add up to the numerator, and 2 + 2 + 2 is 6, not 7.
    EXPECT_EQ(refusal([] { TimeSignature(7, 8, {2, 2, 2}); }), Kind::timeSignature);
    EXPECT_EQ(refusal([] { TimeSignature(0, 4); }), Kind::timeSignature);
    EXPECT_EQ(refusal([] { TimeSignature(4, 0); }), Kind::timeSignature);
    EXPECT_EQ(refusal([] { TimeSignature(-3, 4); }), Kind::timeSignature);
    // The sum is right here, but each group must be positive.
    EXPECT_EQ(refusal([] { TimeSignature(4, 4, {2, 0, 2}); }), Kind::timeSignature);
    // An empty grouping that is passed in is refused; the default grouping applies only when the
    // argument is left out.
    EXPECT_EQ(refusal([] { TimeSignature(4, 4, {}); }), Kind::timeSignature);
    // A numerator from a file is bounded before its groups are made.
    EXPECT_EQ(refusal([] { TimeSignature(std::numeric_limits<int64_t>::max() / 2, 4); }),
              Kind::timeSignature);
    try {
        TimeSignature(7, 8, {2, 2, 2});
    } catch (const NotationValueError& error) {
        EXPECT_NE(std::string(error.what()).find("7/8 grouped 2 2 2"), std::string::npos) << error.what();
    }
}

TEST(MeterMap, BarStartsWithAnacrusis) {
    const MeterMap map(TimeSignature::fourFour, Fraction(1, 1));
    // The pickup fills the time before bar 1, so bar 1 starts at 1 and bar 2 at 1 + 4 = 5. Bar 0
    // and the bars before it are all held at 0.
    EXPECT_EQ(map.barStartQuarters(-3), Fraction(0, 1));
    EXPECT_EQ(map.barStartQuarters(0), Fraction(0, 1));
    EXPECT_EQ(map.barStartQuarters(1), Fraction(1, 1));
    EXPECT_EQ(map.barStartQuarters(2), Fraction(5, 1));
    EXPECT_EQ(map.barStartQuarters(3), Fraction(9, 1));
    EXPECT_EQ(map.timeSignature(0), TimeSignature::fourFour);
    EXPECT_TRUE(map.isConstant());
    // A bar far away costs nothing more than a near one.
    EXPECT_EQ(map.barStartQuarters(1000000001), Fraction(4000000001, 1));
}

TEST(MeterMap, SegmentsAreSortedAndLookedUpByBar) {
    const MeterMap map({{3, TimeSignature::threeFour}, {1, TimeSignature::fourFour}});
    ASSERT_EQ(map.segments().size(), 2u);
    EXPECT_EQ(map.segments()[0].startBar, 1);
    EXPECT_EQ(map.initial(), TimeSignature::fourFour);
    EXPECT_FALSE(map.isConstant());
    // Bars 1 and 2 take 4 quarters each and bars 3 and 4 take 3 each, so bar 5 starts at 8 + 6 =
    // 14.
    EXPECT_EQ(map.barStartQuarters(5), Fraction(14, 1));
    EXPECT_EQ(map.timeSignature(2), TimeSignature::fourFour);
    EXPECT_EQ(map.timeSignature(7), TimeSignature::threeFour);
    // Bars before the first segment fall back to its signature.
    EXPECT_EQ(map.timeSignature(-1), TimeSignature::fourFour);
    // Bar lengths in eighths and sixteenths add exactly.
    const MeterMap mixed({{1, TimeSignature(5, 8)}, {2, TimeSignature(7, 16)}, {4, TimeSignature::twoFour}},
                         Fraction(1, 2));
    // The pickup, one bar of 5/8, two of 7/16 and two of 2/4 give 1/2 + 5/2 + 7/2 + 4 = 21/2.
    EXPECT_EQ(mixed.barStartQuarters(6), Fraction(1, 2) + Fraction(5, 2) + Fraction(7, 4) * Fraction(2, 1) +
                                             Fraction(2, 1) * Fraction(2, 1));
    EXPECT_EQ(MeterMap({{1, TimeSignature::fourFour}}), MeterMap(TimeSignature::fourFour));
    EXPECT_NE(MeterMap(TimeSignature::fourFour), MeterMap(TimeSignature::fourFour, Fraction(1, 2)));
}

// Bars shorter or longer than their signature (a short first bar, the halves of a bar split by repeat signs)
// keep their own length, and every bar after them starts where they end.
TEST(MeterMap, IrregularBarsKeepTheirOwnLength) {
    // The pickup is counted in addition to the irregular lengths. The bars last 1, 3, 2, 4, 6, 4
    // and 4 quarters, so they start at 1, 2, 5, 7, 11, 17 and 21, and bar 8 starts at 25.
    const MeterMap map({{1, TimeSignature::threeFour}, {4, TimeSignature::fourFour}}, Fraction(1, 1),
                       {{1, Fraction(1, 1)}, {3, Fraction(2, 1)}, {5, Fraction(6, 1)}, {6, Fraction(4, 1)}});
    EXPECT_EQ(map.barLength(1), Fraction(1, 1));
    EXPECT_EQ(map.barLength(2), Fraction(3, 1));
    EXPECT_EQ(map.barLength(5), Fraction(6, 1));
    EXPECT_EQ(map.barStartQuarters(1), Fraction(1, 1));
    EXPECT_EQ(map.barStartQuarters(2), Fraction(2, 1));
    EXPECT_EQ(map.barStartQuarters(4), Fraction(7, 1));
    EXPECT_EQ(map.barStartQuarters(6), Fraction(17, 1));
    EXPECT_EQ(map.barStartQuarters(8), Fraction(25, 1));
    // A bar as long as its signature's is no irregular bar.
    EXPECT_EQ(map.irregularBars(), (std::map<int64_t, Fraction>{{1, {1, 1}}, {3, {2, 1}}, {5, {6, 1}}}));
    // One irregular bar is enough to end constancy, even under a single signature.
    EXPECT_FALSE(
        MeterMap({{1, TimeSignature::fourFour}}, Fraction::zero, {{2, Fraction(3, 1)}}).isConstant());
    // Since a redundant entry is dropped when the map is built, equality can compare the stored
    // bars directly.
    EXPECT_EQ(MeterMap({{1, TimeSignature::fourFour}}, Fraction::zero, {{2, Fraction(4, 1)}}),
              MeterMap(TimeSignature::fourFour));
    EXPECT_NE(std::hash<MeterMap>{}(
                  MeterMap({{1, TimeSignature::fourFour}}, Fraction::zero, {{2, Fraction(3, 1)}})),
              std::hash<MeterMap>{}(MeterMap(TimeSignature::fourFour)));
}

TEST(MeterMap, RefusesBrokenMaps) {
    using Kind = NotationValueError::Kind;
    // The earliest segment has to start at bar 1 exactly, neither later nor at bar 0, so that each
    // numbered bar has a signature.
    EXPECT_EQ(refusal([] { MeterMap({{2, TimeSignature::fourFour}}); }), Kind::meterMapSegments);
    EXPECT_EQ(refusal([] {
                  MeterMap({{0, TimeSignature::fourFour}, {1, TimeSignature::threeFour}});
              }),
              Kind::meterMapSegments);
    // Two segments on the same bar would leave its signature undecided.
    EXPECT_EQ(refusal([] {
                  MeterMap({{1, TimeSignature::fourFour},
                            {3, TimeSignature::threeFour},
                            {3, TimeSignature::twoFour}});
              }),
              Kind::meterMapSegments);
    EXPECT_EQ(refusal([] { MeterMap(std::vector<MeterMap::Segment>{}); }), Kind::meterMapSegments);
    EXPECT_EQ(refusal([] { MeterMap(TimeSignature::fourFour, Fraction(-1, 2)); }), Kind::negativeAnacrusis);
}

TEST(BeatPosition, ResolvesAgainstTheMeter) {
    const MeterMap common(TimeSignature::fourFour);
    const MeterMap compound(TimeSignature::sixEightCompound);
    const MeterMap pickup(TimeSignature::fourFour, Fraction(1, 1));
    const MeterMap changing({{1, TimeSignature::fourFour}, {2, TimeSignature::threeFour}});
    // The meter is held by reference, so the maps above have to outlive the table.
    struct Case {
        const char* label;
        BeatPosition position;
        const MeterMap& meter;
        Fraction expected;
    };
    // Positions count from 1, so bar 2 beat 2.5 in 4/4 is 4 + 1.5 = 11/2. In 6/8 a beat is worth
    // 3/2 quarters, so beat 1.5 is 3/4 and beat 3.25 of the piece is 2.25 × 3/2 = 27/8. Divisions
    // may run past the bar: division 9 of bar 2 is 3 + 8/2 = 7, although the bar ends at 6. A
    // plain beat counts from the very start, so a pickup does not shift it.
    const Case cases[] = {
        {"4/4 bar 2 beat 2.5", BeatPosition::barBeat(2, 2.5), common, Fraction(11, 2)},
        {"4/4 bar 2 division 3", BeatPosition::barDivision(2, 3), common, Fraction(6, 1)},
        {"6/8 bar 1 beat 2", BeatPosition::barBeat(1, 2), compound, Fraction(3, 2)},
        {"6/8 bar 1 beat 1.5", BeatPosition::barBeat(1, 1.5), compound, Fraction(3, 4)},
        {"6/8 bar 2 division 3", BeatPosition::barDivision(2, 3), compound, Fraction(4, 1)},
        {"6/8 bar 2 division 9", BeatPosition::barDivision(2, 9), compound, Fraction(7, 1)},
        {"4/4 beat 5.5", BeatPosition::beat(5.5), common, Fraction(9, 2)},
        {"4/4 with pickup beat 5.5", BeatPosition::beat(5.5), pickup, Fraction(9, 2)},
        {"4/4 then 3/4 beat 5", BeatPosition::beat(5), changing, Fraction(4, 1)},
        {"pickup bar 1 beat 1", BeatPosition::barBeat(1, 1), pickup, Fraction(1, 1)},
        {"pickup bar 0 beat 4", BeatPosition::barBeat(0, 4), pickup, Fraction(3, 1)},
        {"6/8 beat 3.25", BeatPosition::beat(3.25), compound, Fraction(27, 8)},
        {"quarters", BeatPosition::quarters(Fraction(7, 3)), changing, Fraction(7, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.position.resolve(c.meter), c.expected);
    }
}

TEST(BeatPosition, DoublesLandOnTheBeatGrid) {
    // The grid has 1048576 = 2^20 steps to the quarter. A third falls between two steps as a
    // double and is rounded, while a Fraction is kept as it is, so the two positions differ. 2.5
    // lies on the grid and matches its fraction.
    EXPECT_EQ(BeatPosition::quarters(1.0 / 3).value(), Fraction(349525, 1048576));
    EXPECT_EQ(BeatPosition::quarters(Fraction(1, 3)).value(), Fraction(1, 3));
    EXPECT_NE(BeatPosition::quarters(1.0 / 3), BeatPosition::quarters(Fraction(1, 3)));
    EXPECT_EQ(BeatPosition::quarters(2.5), BeatPosition::quarters(Fraction(5, 2)));
    // The unit is part of a position's identity: the same number in quarters and in beats means
    // different places.
    EXPECT_NE(BeatPosition::quarters(2.0), BeatPosition::beat(2.0));
    // Halves of the grid round away from zero.
    EXPECT_EQ(QuenmoorSynth::beatGridFraction(0.5 / 1048576), Fraction(1, 1048576));
    EXPECT_EQ(QuenmoorSynth::beatGridFraction(-0.5 / 1048576), Fraction(-1, 1048576));
    EXPECT_EQ(QuenmoorSynth::beatGridFraction(NAN), std::nullopt);
    EXPECT_EQ(QuenmoorSynth::beatGridFraction(INFINITY), std::nullopt);
    // Scaled by 2^20, 1e13 becomes about 1.05e19, above the 64-bit limit of about 9.22e18, while
    // 8.0e12 becomes about 8.39e18 and still fits.
    EXPECT_EQ(QuenmoorSynth::beatGridFraction(1e13), std::nullopt);
    EXPECT_EQ(QuenmoorSynth::beatGridFraction(-1e13), std::nullopt);
    EXPECT_EQ(QuenmoorSynth::beatGridFraction(8.0e12), Fraction(8000000000000, 1));
}

TEST(BeatPosition, RefusesBeatsOutsideTheBar) {
    using Kind = NotationValueError::Kind;
    const MeterMap common(TimeSignature::fourFour);
    // Valid beats start at 1 and stay below the number of beats plus one. In 4/4 that makes 4.5
    // the last half beat, at 7/2, and 5 is already refused instead of running into the next bar.
    EXPECT_EQ(refusal([&] { BeatPosition::beat(0.5).resolve(common); }), Kind::beatOutsideBar);
    EXPECT_EQ(refusal([&] { BeatPosition::barBeat(1, 5).resolve(common); }), Kind::beatOutsideBar);
    EXPECT_EQ(refusal([&] { BeatPosition::barBeat(1, -2).resolve(common); }), Kind::beatOutsideBar);
    EXPECT_EQ(refusal([&] { BeatPosition::barBeat(2, 7.5).resolve(common); }), Kind::beatOutsideBar);
    EXPECT_EQ(BeatPosition::barBeat(1, 4.5).resolve(common), Fraction(7, 2));
}

TEST(BeatPosition, RefusesPositionsOffTheGrid) {
    using Kind = NotationValueError::Kind;
    // These fail while the position is being made, before a meter is involved. 1e300 is finite,
    // but it has no place on the 64-bit grid and is refused like infinity.
    EXPECT_EQ(refusal([] { BeatPosition::quarters(NAN); }), Kind::positionOutOfRange);
    EXPECT_EQ(refusal([] { BeatPosition::beat(INFINITY); }), Kind::positionOutOfRange);
    EXPECT_EQ(refusal([] { BeatPosition::barBeat(1, 1e300); }), Kind::positionOutOfRange);
    EXPECT_EQ(refusal([] { BeatPosition::barDivision(1, -1e300); }), Kind::positionOutOfRange);
}

} // namespace
