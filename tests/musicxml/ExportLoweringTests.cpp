/*
 * Checks the step that flattens a tree of score elements into a list of atoms, before any text is
 * written. Containers such as tuplets, voices, staves, slurs and wedges leave no atoms of their
 * own; what they mean is recorded on the atoms of their contents, mostly on the first and last
 * that sound. The helper runs the lowering with neutral starting values and returns the list, so
 * the tests read single atoms by index and the order of the input matters. Clefs met on staves are
 * gathered apart, in a map the caller may ask for.
 */
#include "QuenmoorSynth/musicxml/MusicXMLExportAtoms.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLExportError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace QuenmoorSynth;
using namespace QuenmoorSynth::musicxmlexport;

namespace {

const Pitch c4 = Pitch::named(NoteName::c, 4);
const Pitch e4 = Pitch::named(NoteName::e, 4);

// Starts with a duration scale of one and the value 1 for both voice and staff. When the caller
// does not ask for the clefs, they go into a local map that is dropped on return.
Atoms lowered(const ScoreElements& elements, StaffClefs* clefs = nullptr) {
    StaffClefs own;
    Atoms atoms;
    lowerElements(elements, Fraction::one, 1, 1, clefs ? *clefs : own, atoms);
    return atoms;
}

// Voice 0 means that the note names no voice and takes that of its surroundings; the final false
// means that it is not tied on.
ScoreElement quarter(const Pitch& pitch = c4) {
    return ScoreElement::note(pitch, NoteDuration::quarter, Dynamic::mf, Articulation::normal, 0, false);
}

TEST(MusicXMLLowering, NestedTupletsCarryCumulativeRatiosAndInnermostBracketsFirst) {
    // A triplet (eighth) holding an eighth, then a quintuplet of four sixteenths in the time of four.
    const ScoreElement sixteenth =
        ScoreElement::note(c4, NoteDuration::sixteenth, Dynamic::mf, Articulation::normal, 0, false);
    const ScoreElement quintuplet = ScoreElement::tuplet(
        5, 4, NoteDuration::sixteenth, {sixteenth, sixteenth, sixteenth, sixteenth, sixteenth});
    const ScoreElement eighth =
        ScoreElement::note(c4, NoteDuration::eighth, Dynamic::mf, Articulation::normal, 0, false);
    // The outer eighth lasts 1/2 * 2/3 = 1/3 of a quarter. A sixteenth in the inner tuplet lasts
    // 1/4 * 2/3 * 4/5 = 2/15, and its ratio is the product 3 * 5 to 2 * 4, or 15 to 8. All six
    // notes together fill 1/3 + 5 * 2/15 = 1 quarter.
    const Atoms atoms = lowered({ScoreElement::tuplet(3, 2, NoteDuration::eighth, {eighth, quintuplet})});

    ASSERT_EQ(atoms.size(), 6u);
    EXPECT_EQ(atoms[0].soundingDuration, Fraction(1, 3));
    EXPECT_EQ(atoms[0].tupletRatio, (TupletRatio{3, 2, NoteDuration::eighth}));
    EXPECT_EQ(atoms[0].tupletBrackets, (std::vector<TupletBracket>{{1, true, false, 3, 2}}));
    EXPECT_EQ(atoms[1].soundingDuration, Fraction(2, 15));
    EXPECT_EQ(atoms[1].tupletRatio, (TupletRatio{15, 8, NoteDuration::sixteenth}));
    EXPECT_EQ(atoms[1].tupletBrackets, (std::vector<TupletBracket>{{2, true, false, 5, 4}}));
    // A note in the middle of the inner tuplet carries no bracket. The last note closes both
    // levels, the inner one first, so that the brackets nest.
    EXPECT_TRUE(atoms[3].tupletBrackets.empty());
    EXPECT_EQ(atoms[5].tupletBrackets,
              (std::vector<TupletBracket>{{2, false, true, 5, 4}, {1, false, true, 3, 2}}));
}

TEST(MusicXMLLowering, TupletEdges) {
    // An empty tuplet gives no atoms, so there is nothing that could carry its bracket. A tuplet
    // of one note opens and closes its bracket on that note.
    EXPECT_TRUE(lowered({ScoreElement::tuplet(3, 2, std::nullopt, {})}).empty());
    const Atoms one = lowered({ScoreElement::tuplet(3, 2, std::nullopt, {quarter()})});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].tupletBrackets, (std::vector<TupletBracket>{{1, true, true, 3, 2}}));
    // A grace note inside a tuplet has no ratio, but as the tuplet's first atom it carries the start.
    const Atoms graced =
        lowered({ScoreElement::tuplet(3, 2, std::nullopt, {ScoreElement::grace(e4, true), quarter()})});
    ASSERT_EQ(graced.size(), 2u);
    EXPECT_FALSE(graced[0].tupletRatio);
    EXPECT_TRUE(graced[0].soundingDuration.isZero());
    EXPECT_TRUE(graced[0].tupletBrackets.at(0).isStart);
    EXPECT_TRUE(graced[1].tupletRatio);
    // Counts a caller passes at run time are refused, not trusted.
    EXPECT_THROW(lowered({ScoreElement::tuplet(0, 2, std::nullopt, {quarter()})}), MusicXMLExportError);
    // Each count fits 64 bits by itself, but the nested ratio would need 2^40 * 2^40 = 2^80, so
    // the overflow must be caught while the ratios are multiplied.
    const int64_t big = int64_t{1} << 40;
    EXPECT_THROW(lowered({ScoreElement::tuplet(big, 1, std::nullopt,
                                               {ScoreElement::tuplet(big, 1, std::nullopt, {quarter()})})}),
                 MusicXMLExportError);
}

TEST(MusicXMLLowering, BeatDurationsAreQuantisedAndNonFiniteOnesRefused) {
    const auto beats = [](double b) {
        return ScoreElement::note(c4, NoteDuration::beats(b), Dynamic::mf, Articulation::normal, 0, false);
    };
    // 0.3333 is snapped to exactly 1/3 for the sounding length, while the raw duration keeps the
    // number the caller gave.
    EXPECT_EQ(lowered({beats(0.3333)})[0].soundingDuration, Fraction(1, 3));
    EXPECT_EQ(lowered({beats(0.5)})[0].soundingDuration, Fraction(1, 2));
    EXPECT_EQ(lowered({beats(0.3333)})[0].rawDuration, NoteDuration::beats(0.3333));
    // 1e300 is finite, yet far too large for a fraction of 64-bit integers, so it is refused along
    // with infinity and NaN.
    for (const double bad : {std::numeric_limits<double>::infinity(), std::nan(""), 1e300})
        EXPECT_THROW(lowered({beats(bad)}), MusicXMLExportError) << bad;
}

TEST(MusicXMLLowering, VoicesAndStaves) {
    const ScoreElement own =
        ScoreElement::note(c4, NoteDuration::quarter, Dynamic::mf, Articulation::normal, 3, false);
    StaffClefs clefs;
    // The voice gives three atoms and the staves give one each; fillMeasure adds none, which makes
    // six. A note with its own voice 3 keeps it inside voice 2, while the rest takes voice 2.
    const Atoms atoms = lowered(
        {ScoreElement::voice(2, {quarter(), own, ScoreElement::rest(NoteDuration::quarter)}),
         ScoreElement::staff(2, Clef::alto, {quarter()}), ScoreElement::staff(2, Clef::bass, {quarter()}),
         ScoreElement::staff(3, std::nullopt, {quarter()}), ScoreElement::fillMeasure()},
        &clefs);
    ASSERT_EQ(atoms.size(), 6u);
    EXPECT_EQ(atoms[0].voiceMusicXML, 2);
    EXPECT_EQ(atoms[1].voiceMusicXML, 3);
    EXPECT_EQ(atoms[2].voiceMusicXML, 2);
    EXPECT_EQ(atoms[2].kind.tag, AtomKind::Tag::rest);
    EXPECT_EQ(atoms[3].staff, 2);
    EXPECT_EQ(atoms[5].staff, 3);
    // The later bass clef replaces the alto clef of staff 2, and staff 3, which names no clef,
    // gets no entry.
    EXPECT_EQ(clefs, (StaffClefs{{2, Clef::bass}}));
    EXPECT_TRUE(lowered({ScoreElement::fillMeasure()}).empty());
}

TEST(MusicXMLLowering, WedgesSlursAndSpannersHangOnSoundingAtoms) {
    const ScoreElement rest = ScoreElement::rest(NoteDuration::quarter);
    // The rests at both ends are passed over: the start goes to atom 1 and the stop to atom 2.
    const Atoms wedge =
        lowered({ScoreElement::wedge(WedgeKind::diminuendo, {rest, quarter(), quarter(), rest})});
    EXPECT_EQ(wedge[1].wedge, (WedgeAnnotation{WedgeKind::diminuendo, false}));
    EXPECT_EQ(wedge[2].wedge, (WedgeAnnotation{std::nullopt, true}));
    EXPECT_EQ(wedge[0].wedge, WedgeAnnotation{});

    // Neither a rest nor a grace note can carry these marks. Without another note in the container
    // the annotation is dropped, not moved to a neighbour.
    const Atoms onlyRests = lowered({ScoreElement::slur({rest, ScoreElement::grace(c4, false)}),
                                     ScoreElement::wedge(WedgeKind::crescendo, {rest}),
                                     ScoreElement::spanned({Spanner::beginSlur}, rest),
                                     ScoreElement::dynamicCurve({{0.0, Dynamic::p}}, rest)});
    for (const Atom& atom : onlyRests) {
        EXPECT_EQ(atom.slur, SlurAnnotation{});
        EXPECT_EQ(atom.wedge, WedgeAnnotation{});
        EXPECT_TRUE(atom.dynamicCurve.empty());
    }

    // With one note, start and stop fall on the same atom.
    const Atoms single = lowered({ScoreElement::slur({quarter()})});
    EXPECT_EQ(single[0].slur, (SlurAnnotation{true, true}));

    // A slur whose first note already ends an earlier slur keeps only its start there.
    const Atoms chained =
        lowered({ScoreElement::spanned({Spanner::beginSlur}, quarter()),
                 ScoreElement::slur({ScoreElement::spanned({Spanner::endSlur}, quarter()), quarter()})});
    EXPECT_EQ(chained[1].slur, (SlurAnnotation{true, false}));
    EXPECT_EQ(chained[2].slur, (SlurAnnotation{false, true}));

    const Glissando slide{GlissandoKind::slide, GlissandoLineType::wavy, "gliss"};
    // The spanners wrap a whole voice: the beginnings go to its first sounding note, atom 1 after
    // the rest, and the ends to its last. The end of the glissando names no kind, so that field
    // stays empty.
    const Atoms spanned = lowered({ScoreElement::spanned(
        {Spanner::beginGlissando(slide), Spanner::beginCrescendo, Spanner::endHairpin, Spanner::endGlissando},
        ScoreElement::voice(1, {rest, quarter(), quarter()}))});
    EXPECT_EQ(spanned[1].glissando.glissandoStart, slide);
    EXPECT_EQ(spanned[1].wedge.wedgeStart, WedgeKind::crescendo);
    EXPECT_TRUE(spanned[2].wedge.wedgeStop);
    EXPECT_TRUE(spanned[2].glissando.glissandoStop);
    EXPECT_FALSE(spanned[2].glissando.glissandoStopKind);
}

TEST(MusicXMLLowering, DisplayOuterWinsMarksInnerFirstAndRestsUntouched) {
    NoteDisplay inner, outer;
    inner.hideStem = true;
    outer.size = NoteSize::cue;
    const Atoms display = lowered({ScoreElement::displayed(outer, ScoreElement::displayed(inner, quarter())),
                                   ScoreElement::displayed(outer, ScoreElement::rest(NoteDuration::quarter)),
                                   ScoreElement::displayed(outer, ScoreElement::pedal(PedalKind::start))});
    // The outer display replaces the inner one as a whole and is not merged with it: hideStem, set
    // inside, is gone. Rests keep the default, while a pedal does take the display.
    EXPECT_EQ(display[0].display, outer);
    EXPECT_EQ(display[1].display, NoteDisplay{});
    EXPECT_EQ(display[2].display, outer);

    const Atoms marks = lowered(
        {ScoreElement::marked({NotationMark::accent}, ScoreElement::marked({NotationMark::upBow}, quarter())),
         ScoreElement::marked({NotationMark::accent}, ScoreElement::rest(NoteDuration::quarter)),
         ScoreElement::marked({NotationMark::tenuto}, ScoreElement::clefChange(Clef::bass))});
    // Marks add up, unlike displays, with those of the inner wrapper first.
    EXPECT_EQ(marks[0].marks, (std::vector<NotationMark>{NotationMark::upBow, NotationMark::accent}));
    EXPECT_TRUE(marks[1].marks.empty());
    EXPECT_EQ(marks[2].marks, (std::vector<NotationMark>{NotationMark::tenuto}));

    const Atoms curve = lowered({ScoreElement::dynamicCurve(
        {{0.0, Dynamic::p}, {1.0, Dynamic::f}},
        ScoreElement::voice(1, {ScoreElement::grace(c4, false), quarter(), quarter()}))});
    // The whole curve, both points, goes to the first note that is not a grace note, and the later
    // notes get nothing.
    EXPECT_TRUE(curve[0].dynamicCurve.empty());
    EXPECT_EQ(curve[1].dynamicCurve.size(), 2u);
    EXPECT_TRUE(curve[2].dynamicCurve.empty());
}

} // namespace
