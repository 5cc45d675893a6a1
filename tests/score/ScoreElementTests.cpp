/*
 * Checks what the score element builders produce, what they refuse and how long the results last.
 * Options given with a note turn into nested wrapper elements, which the tests open one by one
 * through wrapped(). Containers take a callable that returns their contents, and lengths are
 * compared as exact Fractions counted in quarter notes. Impossible arguments throw a ScoreError,
 * whereas a tuplet whose contents don't add up is still built and only prints a warning on
 * standard error.
 */
#include "QuenmoorSynth/generators/demand/patterns/Pattern.hpp"
#include "QuenmoorSynth/score/ScoreElement.hpp"
#include "QuenmoorSynth/score/ScoreError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace QuenmoorSynth;

namespace {

// Runs the call and returns the kind of the ScoreError it throws. When nothing is thrown it
// records a failure and returns sections, a kind no test here expects, so the comparison at the
// call fails as well. Other exceptions pass through.
template <typename Call>
ScoreError::Kind refusal(Call call) {
    try {
        call();
    } catch (const ScoreError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "nothing was refused";
    return ScoreError::Kind::sections;
}

// The three eighths add up to 3/2 quarters, an exact fill for a 3:2 tuplet of eighths. Tuplet
// takes the function itself as its contents callable, while tupletFillWarning takes the list it
// returns.
ScoreElements threeEighths() {
    return {Note(NoteName::c, 4, NoteDuration::eighth), Note(NoteName::d, 4, NoteDuration::eighth),
            Note(NoteName::e, 4, NoteDuration::eighth)};
}

} // namespace

TEST(ScoreElementBuilders, NoteWrapsInnermostFirstAndOnlyWhatIsGiven) {
    auto sized = [](NoteSize size) {
        NoteDisplay display;
        display.size = size;
        return display;
    };
    NoteDisplay hiddenStem;
    hiddenStem.hideStem = true;
    const auto bare = Note(Pitch::midi(60));
    EXPECT_EQ(bare.kind(), ScoreElement::Kind::note);
    // The long form spells out the values that the short form fills in, so a changed default shows
    // up here.
    EXPECT_EQ(bare, ScoreElement::note(Pitch::midi(60), NoteDuration::quarter, Dynamic::mf,
                                       Articulation::normal, 0, false));
    // A display whose only setting is the plain size builds nothing around the note.
    EXPECT_EQ(Note(Pitch::midi(60), NoteDuration::quarter, NoteOptions().withDisplay(sized(NoteSize::normal)))
                  .kind(),
              ScoreElement::Kind::note);
    EXPECT_EQ(
        Note(Pitch::midi(60), NoteDuration::quarter, NoteOptions().withDisplay(sized(NoteSize::cue))).kind(),
        ScoreElement::Kind::displayed);

    const auto full = Note(Pitch::midi(60), NoteDuration::half,
                           NoteOptions()
                               .withSpanners({Spanner::beginSlur})
                               .withDisplay(hiddenStem)
                               .withMarks({NotationMark::accent})
                               .withDynamicCurve({{0.0, Dynamic::p}, {1.0, Dynamic::f}}));
    // From the note outwards the layers are spanners, display, marks and dynamic curve. The
    // assertions are fatal so that the test stops at the first wrong layer before the next line
    // tries to open it.
    ASSERT_EQ(full.kind(), ScoreElement::Kind::dynamicCurve);
    ASSERT_EQ(full.wrapped().kind(), ScoreElement::Kind::marked);
    ASSERT_EQ(full.wrapped().wrapped().kind(), ScoreElement::Kind::displayed);
    ASSERT_EQ(full.wrapped().wrapped().wrapped().kind(), ScoreElement::Kind::spanned);
    EXPECT_EQ(full.wrapped().wrapped().wrapped().wrapped().kind(), ScoreElement::Kind::note);
    // Wrappers add no time: the half note still lasts 2 quarters through all four layers.
    EXPECT_EQ(full.length(), Fraction(2, 1));
}

TEST(ScoreElementBuilders, DynamicCurvesMustRiseWithinZeroToOne) {
    // In turn: positions that fall, one above 1, one below 0, and a NaN. NaN compares false with
    // every number, so a check for "below 0 or above 1" alone would let it through.
    for (const auto& points :
         std::vector<std::vector<DynamicCurvePoint>>{{{0.5, Dynamic::p}, {0.2, Dynamic::f}},
                                                     {{1.5, Dynamic::p}},
                                                     {{-0.1, Dynamic::p}},
                                                     {{std::nan(""), Dynamic::p}}}) {
        EXPECT_EQ(refusal([&] {
                      Note(Pitch::midi(60), NoteDuration::quarter, NoteOptions().withDynamicCurve(points));
                  }),
                  ScoreError::Kind::dynamicCurve);
    }
}

TEST(ScoreElementBuilders, ArgumentsThatCannotExistAreRefused) {
    auto empty = [] { return ScoreElements{}; };
    // Voices and staves are numbered from 1, so 0 is refused even though the contents are fine.
    EXPECT_EQ(refusal([&] { Voice(0, empty); }), ScoreError::Kind::elementArgument);
    EXPECT_EQ(refusal([&] { Staff(0, std::nullopt, empty); }), ScoreError::Kind::elementArgument);
    EXPECT_EQ(refusal([] { ClefChange(Clef::auto_); }), ScoreError::Kind::elementArgument);
    // The two ratios fail for different reasons: 1:1 would compress nothing, and 3:0 would leave
    // the contents no time at all.
    EXPECT_EQ(refusal([&] { Tuplet(1, 1, std::nullopt, empty); }), ScoreError::Kind::tupletRatio);
    EXPECT_EQ(refusal([&] { Tuplet(3, 0, std::nullopt, empty); }), ScoreError::Kind::tupletRatio);
    // Zero is still a valid count here; Generate(0) is expected to give an empty list further
    // down.
    EXPECT_EQ(refusal([] { Generate(-1, [](int64_t) { return ScoreElements{}; }); }),
              ScoreError::Kind::negativeCount);
    EXPECT_EQ(refusal([] { PatternNotes(-1, Pattern<Pitch>::sequence({Pitch::midi(60)}, 1, 0)); }),
              ScoreError::Kind::negativeCount);
}

TEST(ScoreElementLength, CountsTupletsByTheirCompressedSpan) {
    // The written 3/2 quarters are scaled by 2/3, which gives exactly 1.
    const auto triplet = Tuplet(3, 2, std::nullopt, threeEighths);
    EXPECT_EQ(triplet.length(), Fraction(1, 1));
    // A 3:2 holding a nested 3:2 of three eighths and two eighths: (1 + 1) × 2/3.
    const auto nested = Tuplet(3, 2, NoteDuration::quarter, [&] {
        return ScoreElements{triplet, Note(Pitch::midi(60), NoteDuration::eighth),
                             Note(Pitch::midi(62), NoteDuration::eighth)};
    });
    EXPECT_EQ(nested.length(), Fraction(4, 3));

    // A slur lasts as long as its contents, here 2 + 1. The voice and the staff below run beside
    // the main line and count as zero, so they don't push later elements back.
    EXPECT_EQ(Slur([] {
                  return ScoreElements{Note(Pitch::midi(60), NoteDuration::half), Rest()};
              }).length(),
              Fraction(3, 1));
    EXPECT_EQ(Voice(1, [] { return ScoreElements{Note(Pitch::midi(60), NoteDuration::whole)}; }).length(),
              Fraction::zero);
    EXPECT_EQ(Staff(2, Clef::bass, [] { return ScoreElements{Rest(NoteDuration::whole)}; }).length(),
              Fraction::zero);
    // Beats enter on the 2^-20 grid.
    EXPECT_EQ(Rest(NoteDuration::beats(1.0 / 3)).length(), Fraction(349525, 1048576));
}

TEST(ScoreElementBuilders, TupletFillWarningNamesTheMismatch) {
    // No warning comes back when the contents match: three eighths span 1.5 and the list totals
    // 1.5.
    EXPECT_FALSE(tupletFillWarning(3, 2, NoteDuration::eighth, threeEighths()));
    auto two = threeEighths();
    two.pop_back();
    // Two eighths total 1.0 against 1.5. The whole text is compared, so a change to its wording or
    // number format has to be made here too.
    EXPECT_EQ(
        *tupletFillWarning(3, 2, NoteDuration::eighth, two),
        "Tuplet(3, inTimeOf: 2) declared noteDuration 0.5 quarter-beats: contents total 1.0 quarter-beats, "
        "but "
        "3 such notes span 1.5. The contents under-fill the tuplet bracket and will push the bar out of "
        "alignment. (Nested tuplets count by their compressed span: a 3:2 triplet occupies the time of its "
        "`inTimeOf` value, not its note count.)");
    auto four = threeEighths();
    four.push_back(Note(Pitch::midi(65), NoteDuration::eighth));
    const auto over = *tupletFillWarning(3, 2, NoteDuration::eighth, four);
    // Only the part that differs from the under-filled case is searched for: four eighths total
    // 2.0, which is more than 1.5.
    EXPECT_NE(
        over.find("contents total 2.0 quarter-beats, but 3 such notes span 1.5. The contents over-fill"),
        std::string::npos)
        << over;
    // The tuplet is built with its contents whatever the warning says.
    testing::internal::CaptureStderr();
    const auto built = Tuplet(3, 2, NoteDuration::eighth, [&] { return four; });
    // Ends the capture begun above and returns its text; until then anything sent to standard
    // error is held back from the test log.
    const auto printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "[Quenmoor] warning: " + over + "\n");
    EXPECT_EQ(built.tupletValue().children.size(), 4u);
}

TEST(ScoreElementBuilders, GenerateAndPatternNotes) {
    // Counts the callback's runs, because an empty result alone wouldn't show that it was left
    // uncalled for a count of zero.
    int calls = 0;
    EXPECT_TRUE(Generate(0, [&](int64_t) {
                    ++calls;
                    return ScoreElements{};
                }).empty());
    EXPECT_EQ(calls, 0);
    // The index starts at 0, so the three notes are 60, 61 and 62.
    const auto generated = Generate(3, [](int64_t i) { return ScoreElements{Note(Pitch::midi(60 + i))}; });
    ASSERT_EQ(generated.size(), 3u);
    EXPECT_EQ(generated[2].sounding().pitches.front(), Pitch::midi(62));

    // A pitch pattern of three values ends the list early; MIDI values round half away and clamp.
    const auto notes =
        PatternNotesMIDI(5, Pattern<double>::sequence({130.4, -3.0, 60.5}, 1, 0), NoteDuration::eighth,
                         Pattern<NoteDuration>::sequence({NoteDuration::half}, 1, 0), Dynamic::p);
    ASSERT_EQ(notes.size(), 3u);
    // 130.4 rounds to 130 and is then cut to 127, -3 is raised to 0, and 60.5 rounds up to 61.
    EXPECT_EQ(notes[0].sounding().pitches.front(), Pitch::midi(127));
    EXPECT_EQ(notes[1].sounding().pitches.front(), Pitch::midi(0));
    EXPECT_EQ(notes[2].sounding().pitches.front(), Pitch::midi(61));
    // The exhausted duration pattern falls back to `dur` for later notes.
    EXPECT_EQ(notes[0].sounding().duration, NoteDuration::half);
    // Running out of durations doesn't end the list the way running out of pitches does.
    EXPECT_EQ(notes[1].sounding().duration, NoteDuration::eighth);
    // The dynamic is one fixed value and not a pattern, so it still holds for the last note.
    EXPECT_EQ(notes[2].sounding().dynamic, Dynamic::p);
}
