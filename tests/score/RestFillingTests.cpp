/*
 * Checks how silence is worked out and written as rests: splitting a gap into notatable lengths,
 * cutting rests at bar lines, resolving fill-measure placeholders and opening late layers with a
 * rest. Lengths are exact Fractions counted in quarter notes, so the comparisons need no
 * tolerance. Several tests share two constant meter maps, one in plain 4/4 and one that starts
 * with a one-beat pickup. The placeholder tests also pass in a running position, which
 * resolveFillMeasures moves on to the end of the list.
 */
#include "QuenmoorSynth/score/RestFilling.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace QuenmoorSynth;

namespace {

// The rest lengths of a list (every element must be a rest).
std::vector<Fraction> restLengths(const ScoreElements& elements) {
    std::vector<Fraction> lengths;
    for (const auto& element : elements) {
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. A
        // wrong kind is reported and its length is still collected.
        EXPECT_EQ(element.kind(), ScoreElement::Kind::rest);
        lengths.push_back(element.length());
    }
    return lengths;
}

using Lengths = std::vector<Fraction>;
const MeterMap common{TimeSignature(4, 4)};
// The second argument is the pickup length, so the bar lines fall on beats 1, 5 and 9 instead of 4
// and 8.
const MeterMap commonWithPickup{TimeSignature(4, 4), Fraction(1, 1)};

} // namespace

TEST(RestFilling, GapsSplitIntoNotatableRests) {
    EXPECT_TRUE(restsFilling(Fraction::zero).empty());
    EXPECT_TRUE(restsFilling(Fraction(-1, 1)).empty());
    EXPECT_EQ(restLengths(restsFilling(Fraction(1, 2))), (Lengths{Fraction(1, 2)}));
    // Five quarters are written as two rests with the longer one first: 4 + 1.
    EXPECT_EQ(restLengths(restsFilling(Fraction(5, 1))), (Lengths{Fraction(4, 1), Fraction(1, 1)}));
}

TEST(RestFilling, WholeMeasureRestsFollowTheMeter) {
    // The map is keyed by measure number, counted from 1. The third measure is in 6/8 and lasts
    // six eighths, or 3 quarters.
    const MeterMap changing({{1, TimeSignature(4, 4)}, {3, TimeSignature(6, 8)}});
    EXPECT_EQ(restLengths(wholeMeasureRests(changing, 3)),
              (Lengths{Fraction(4, 1), Fraction(4, 1), Fraction(3, 1)}));
    EXPECT_TRUE(wholeMeasureRests(changing, 0).empty());
}

TEST(RestFilling, FillMeasureReachesTheNextBarLine) {
    struct Case {
        const MeterMap* meter;
        // Length of a single rest put ahead of the placeholder; zero leaves that rest out.
        Fraction before;
        Lengths expected; // the lengths of what replaces the placeholder
    };
    // A placeholder already standing on a bar line vanishes (beats 0 and 4 in plain 4/4, beat 1
    // after the pickup) instead of filling one more measure. Elsewhere it becomes one rest up to
    // the line: from 3/2 that is 4 - 3/2 = 5/2, and from 3 with the pickup 5 - 3 = 2.
    const std::vector<Case> cases{
        {&common, Fraction(3, 2), {Fraction(5, 2)}},
        {&common, Fraction::zero, {}},
        {&common, Fraction(4, 1), {}},
        {&commonWithPickup, Fraction(1, 2), {Fraction(1, 2)}},
        {&commonWithPickup, Fraction(1, 1), {}},
        {&commonWithPickup, Fraction(3, 1), {Fraction(2, 1)}},
    };
    for (const auto& c : cases) {
        ScoreElements list;
        if (!c.before.isZero()) list.push_back(Rest(NoteDuration::fraction(c.before)));
        list.push_back(FillMeasure());
        // This note shows that whatever follows the placeholder is kept. It also accounts for the
        // 2 added to the expected position at the end.
        list.push_back(Note(Pitch::midi(60), NoteDuration::half));
        Fraction position;
        const auto resolved = resolveFillMeasures(list, *c.meter, position);
        const size_t prefix = c.before.isZero() ? 0 : 1;
        // Has to be fatal, since the loop below indexes into the list by the expected size.
        ASSERT_EQ(resolved.size(), prefix + c.expected.size() + 1) << c.before.toDouble();
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(resolved[prefix + i], Rest(NoteDuration::fraction(c.expected[i])));
        EXPECT_EQ(resolved.back().kind(), ScoreElement::Kind::note);
        Fraction filled;
        for (const auto& length : c.expected)
            filled += length;
        EXPECT_EQ(position, c.before + filled + Fraction(2, 1));
    }
}

TEST(RestFilling, FillMeasureInVoiceLayersCountsFromThePartsStartAndNestedOnesStay) {
    // On the main line the half rest reaches beat 2 and neither the voice nor the slur moves the
    // position, so the last placeholder fills 4 - 2 = 2.
    const ScoreElements list{Rest(NoteDuration::half),
                             Voice(2,
                                   [] {
                                       return ScoreElements{Rest(NoteDuration::quarter), FillMeasure()};
                                   }),
                             Slur([] { return ScoreElements{FillMeasure()}; }), FillMeasure()};
    Fraction position;
    const auto resolved = resolveFillMeasures(list, common, position);
    ASSERT_EQ(resolved.size(), 4u);
    // The layer begins at the start of the part: its quarter rest reaches beat 1, three before the bar line.
    EXPECT_EQ(resolved[1].group().elements.back(), Rest(NoteDuration::fraction(Fraction(3, 1))));
    // A slur isn't a layer with a count of its own, and the placeholder inside it comes through
    // unresolved.
    EXPECT_EQ(resolved[2].group().elements.front().kind(), ScoreElement::Kind::fillMeasure);
    EXPECT_EQ(resolved[3], Rest(NoteDuration::half));
    EXPECT_EQ(position, Fraction(4, 1));
}

TEST(RestFilling, BarAlignedRestsSplitAtBarLines) {
    // The last two arguments are a start and a length, not a start and an end. Beats 6 to 12 cross
    // the bar line at 8, which gives 2 + 4.
    EXPECT_EQ(restLengths(barAlignedRests(common, Fraction(6, 1), Fraction(6, 1))),
              (Lengths{Fraction(2, 1), Fraction(4, 1)}));
    // The pickup ends at beat 1 and the next bar line is at 5, so six beats fall into 1 + 4 + 1.
    EXPECT_EQ(restLengths(barAlignedRests(commonWithPickup, Fraction::zero, Fraction(6, 1))),
              (Lengths{Fraction(1, 1), Fraction(4, 1), Fraction(1, 1)}));
    // A dotted-whole remainder of a 6/4 bar from its start is one rest, not a split.
    const MeterMap sixFour{TimeSignature(6, 4)};
    EXPECT_EQ(restLengths(barAlignedRests(sixFour, Fraction::zero, Fraction(7, 1))),
              (Lengths{Fraction(6, 1), Fraction(1, 1)}));
    EXPECT_TRUE(barAlignedRests(common, Fraction::zero, Fraction::zero).empty());
}

TEST(RestFilling, MeasureCountAndLength) {
    // An empty part still counts as one measure, and a measure that is only begun counts in full,
    // so 6 beats make 2. The pickup itself isn't counted: alone it gives 0, and 5 beats leave 5 -
    // 1 = 4, one measure.
    EXPECT_EQ(measureCount(common, Fraction::zero), 1);
    EXPECT_EQ(measureCount(common, Fraction(4, 1)), 1);
    EXPECT_EQ(measureCount(common, Fraction(6, 1)), 2);
    EXPECT_EQ(measureCount(commonWithPickup, Fraction(1, 1)), 0);
    EXPECT_EQ(measureCount(commonWithPickup, Fraction(5, 1)), 1);
    // The 3/4 set at measure 2 stays in force for measure 3: 4 + 3 + 3 = 10.
    EXPECT_EQ(lengthOfMeasures(MeterMap({{1, TimeSignature(4, 4)}, {2, TimeSignature(3, 4)}}), 3),
              Fraction(10, 1));
    EXPECT_EQ(lengthOfMeasures(common, 0), Fraction::zero);
}

TEST(RestFilling, RestFilledVoiceFillsGapsAndDropsVoiceAndTie) {
    // Each entry pairs an onset with its element. A cursor holds the end of the entry last
    // written, and a rest goes in when the next onset lies past it. Here the cursor runs 0, 3, 5,
    // 5, 7, so rests cover beats 0 to 2 and 5 to 6.
    const auto voice = restFilledVoice({
        {Fraction(2, 1), Note(Pitch::midi(60), NoteDuration::quarter, NoteOptions().withVoice(2).withTie())},
        {Fraction(3, 1), Note(Pitch::midi(62), NoteDuration::half)},
        // Before the cursor: no rest, and the cursor moves back to this entry's end.
        {Fraction(4, 1), Note(Pitch::midi(64), NoteDuration::quarter)},
        {Fraction(6, 1), Note(Pitch::midi(65), NoteDuration::quarter)},
    });
    ASSERT_EQ(voice.size(), 6u);
    EXPECT_EQ(voice[0], Rest(NoteDuration::fraction(Fraction(2, 1))));
    // Equal to a note built with default options, which proves that both the voice number and the
    // tie are gone.
    EXPECT_EQ(voice[1], Note(Pitch::midi(60)));
    EXPECT_EQ(voice[2].sounding().pitches.front(), Pitch::midi(62));
    EXPECT_EQ(voice[3].sounding().pitches.front(), Pitch::midi(64));
    EXPECT_EQ(voice[4], Rest(NoteDuration::fraction(Fraction(1, 1))));
}

// Elements placed later in a part open each layer among them, however nested, with a rest reaching where they
// stand; the rest of a layer inside a triplet is written long enough to last that time under the triplet.
TEST(RestFilling, LayersBeginningLaterOpenWithARest) {
    // The layers sit at different depths: a voice at the top, a voice in a staff in a slur, and an
    // empty voice inside a triplet.
    const ScoreElements list{
        Note(Pitch::midi(60)), Voice(2, [] { return ScoreElements{Note(Pitch::midi(55))}; }), Slur([] {
            return ScoreElements{Staff(2, Clef::bass, [] {
                return ScoreElements{Voice(3, [] { return ScoreElements{Note(Pitch::midi(40))}; })};
            })};
        }),
        Tuplet(3, 2, std::nullopt, [] {
            return ScoreElements{Note(Pitch::midi(62), NoteDuration::half),
                                 Voice(4, [] { return ScoreElements{}; }), Note(Pitch::midi(62)),
                                 Note(Pitch::midi(62), NoteDuration::half)};
        })};
    EXPECT_EQ(layersBeginningAt(list, Fraction::zero), list);
    // With no layer in the list even a start at beat 8 changes nothing, as plain elements simply
    // follow one another.
    const ScoreElements flat{Note(Pitch::midi(60)), Rest()};
    EXPECT_EQ(layersBeginningAt(flat, Fraction(8, 1)), flat);

    const auto moved = layersBeginningAt(list, Fraction(8, 1));
    ASSERT_EQ(moved.size(), 4u);
    EXPECT_EQ(moved[0], list[0]);
    const ScoreElement eight = Rest(NoteDuration::fraction(Fraction(8, 1)));
    EXPECT_EQ(moved[1].group().elements, (ScoreElements{eight, Note(Pitch::midi(55))}));
    const auto& staff = moved[2].group().elements.at(0);
    EXPECT_EQ(staff.group().clef, Clef::bass);
    // The staff and the voice nested in it both open with the full eight beats, because the inner
    // voice counts from the start of the part and not from where its staff has got to.
    ASSERT_EQ(staff.group().elements.size(), 2u);
    EXPECT_EQ(staff.group().elements[0], eight);
    EXPECT_EQ(staff.group().elements[1].group().elements, (ScoreElements{eight, Note(Pitch::midi(40))}));
    // Under 3:2 a written length lasts two thirds of itself, so 12 is written to last 12 * 2/3 =
    // 8. The half note ahead of this voice in the triplet isn't added.
    EXPECT_EQ(moved[3].tupletValue().children.at(1).group().elements,
              (ScoreElements{Rest(NoteDuration::fraction(Fraction(12, 1)))}));
    // Layers count as zero in the main line, so their new rests leave the total as it was.
    EXPECT_EQ(ScoreElement::totalLength(moved), ScoreElement::totalLength(list));
}
