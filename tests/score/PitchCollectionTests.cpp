/*
 * Checks operations on ordered pitch lists that mix named, MIDI and frequency pitches with rests.
 * The tone-row tests come first: a row needs twelve named pitches of distinct classes, and its
 * forms are built from class arithmetic and then spelled with the row's own names. The later tests
 * cover octave reduction, inversion, chromatic transposition and moves within or between scales,
 * checking which pitches keep their spelling, which fall back to MIDI and which pass through.
 * Operations that need a spelled pitch report others with a typed error.
 */
#include "QuenmoorSynth/score/PitchCollection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using QuenmoorSynth::Interval;
using QuenmoorSynth::IntervalDirection;
using QuenmoorSynth::NoteName;
using QuenmoorSynth::Pitch;
using QuenmoorSynth::PitchCollection;
using QuenmoorSynth::Scale;
using QuenmoorSynth::ScaleError;
using QuenmoorSynth::ToneRowError;

namespace {

Pitch n(NoteName name, int64_t octave) {
    return Pitch::named(name, octave);
}

// Besides collecting the names, this checks that a result holds named pitches in the one octave
// used for pitch classes. It therefore suits only the output of tone-row forms, not ordinary
// collections.
std::vector<NoteName> names(const PitchCollection& collection) {
    std::vector<NoteName> result;
    for (const Pitch& pitch : collection.pitches) {
        EXPECT_EQ(pitch.kind(), Pitch::Kind::named);
        EXPECT_EQ(pitch.octave(), PitchCollection::pitchClassOctave);
        result.push_back(pitch.name());
    }
    return result;
}

// The index of a name equals its pitch class, 0 for C up to 11 for B.
const std::vector<NoteName> chromaticNames{
    NoteName::c,      NoteName::cSharp, NoteName::d,      NoteName::dSharp, NoteName::e,      NoteName::f,
    NoteName::fSharp, NoteName::g,      NoteName::gSharp, NoteName::a,      NoteName::aSharp, NoteName::b};

// The chromatic row in assorted octaves.
PitchCollection chromaticRow() {
    PitchCollection row;
    // The octaves cycle through 2, 3, 4 and 5, so a form that failed to bring its pitches into the
    // common octave would be caught by names().
    for (size_t i = 0; i < chromaticNames.size(); ++i)
        row.pitches.push_back(n(chromaticNames[i], 2 + int64_t(i % 4)));
    return row;
}

TEST(ToneRow, FormsOfTheChromaticRow) {
    const PitchCollection row = chromaticRow();
    EXPECT_TRUE(row.isToneRow());
    EXPECT_EQ(names(row.toneRowPrime()), chromaticNames);
    const std::vector<NoteName> inversion{NoteName::c,      NoteName::b,      NoteName::aSharp,
                                          NoteName::a,      NoteName::gSharp, NoteName::g,
                                          NoteName::fSharp, NoteName::f,      NoteName::e,
                                          NoteName::dSharp, NoteName::d,      NoteName::cSharp};
    // The inversion mirrors each class around the first: with C as 0, class k becomes 12 - k, so C
    // sharp (1) turns into B (11).
    EXPECT_EQ(names(row.toneRowInversion()), inversion);
    EXPECT_EQ(names(row.toneRowRetrograde()),
              std::vector<NoteName>(chromaticNames.rbegin(), chromaticNames.rend()));
    EXPECT_EQ(names(row.toneRowRetrogradeInversion()),
              std::vector<NoteName>(inversion.rbegin(), inversion.rend()));
    // Transposition works modulo 12, also for negative and large amounts: -1 takes C to B, and 25
    // acts as 1, giving C sharp.
    EXPECT_EQ(names(row.toneRowTransposed(-1)).front(), NoteName::b);
    EXPECT_EQ(names(row.toneRowTransposed(25)).front(), NoteName::cSharp);
    EXPECT_EQ(row.toneRowTransposed(-1), row.toneRowTransposed(11));
    // The transposed inversion adds the shift after mirroring: C gives 2 + 0, D, and C sharp gives
    // 2 - 1 = 1, C sharp again.
    EXPECT_EQ(names(row.toneRowTransposedInversion(2)).front(), NoteName::d);
    EXPECT_EQ(names(row.toneRowTransposedInversion(2))[1], NoteName::cSharp);
    EXPECT_FALSE(row.toneRowPrime().referenceScale.has_value());
}

TEST(ToneRow, KeepsTheRowsOwnSpellings) {
    // A row (not the chromatic scale) spelled with flats.
    const std::vector<NoteName> spelled{NoteName::e,     NoteName::f,     NoteName::g,     NoteName::dFlat,
                                        NoteName::gFlat, NoteName::eFlat, NoteName::aFlat, NoteName::d,
                                        NoteName::b,     NoteName::c,     NoteName::a,     NoteName::bFlat};
    PitchCollection row;
    for (const NoteName& name : spelled)
        row.pitches.push_back(n(name, 5));
    const std::vector<std::vector<NoteName>> matrix = row.toneRowMatrix();
    ASSERT_EQ(matrix.size(), 12u);
    const std::vector<NoteName> inversion = names(row.toneRowInversion());
    for (size_t r = 0; r < 12; ++r) {
        ASSERT_EQ(matrix[r].size(), 12u);
        // The first column of the matrix reads as the inversion, since each matrix row starts on
        // one of its notes.
        EXPECT_EQ(matrix[r][0], inversion[r]);
        for (const NoteName& name : matrix[r]) {
            EXPECT_NE(name, NoteName::cSharp);
            // A matrix cell may use only names found in the row, so class 1 appears as D flat and
            // never as C sharp.
            EXPECT_TRUE(std::find(spelled.begin(), spelled.end(), name) != spelled.end()) << name.glyph();
        }
        // Every row is a transposition of the prime: the same successive intervals.
        for (size_t k = 1; k < 12; ++k) {
            // The remainder of a negative number is negative in C++, so 12 is added before the
            // second modulo. B to C is 0 - 11 = -11, which becomes a step of 1.
            const int64_t rowStep = ((matrix[r][k].semitone() - matrix[r][k - 1].semitone()) % 12 + 12) % 12;
            const int64_t primeStep = ((spelled[k].semitone() - spelled[k - 1].semitone()) % 12 + 12) % 12;
            EXPECT_EQ(rowStep, primeStep);
        }
    }
    // The matrix begins with the row at its own pitch, starting on E, not moved to start on C.
    EXPECT_EQ(matrix[0], spelled);
    // I[k] = 2 P[0] - P[k]: E (4), then 8 - 5 = 3 (E flat), 8 - 7 = 1 (D flat).
    EXPECT_EQ(inversion[1], NoteName::eFlat);
    EXPECT_EQ(inversion[2], NoteName::dFlat);
}

TEST(ToneRow, EveryFormKeepsDFlatForCSharp) {
    PitchCollection row = chromaticRow();
    // Replaces C sharp with its enharmonic twin in the same octave, so only the spelling of class
    // 1 changes.
    row.pitches[1] = n(NoteName::dFlat, 3);
    const PitchCollection forms[] = {row.toneRowPrime(),       row.toneRowInversion(),
                                     row.toneRowRetrograde(),  row.toneRowRetrogradeInversion(),
                                     row.toneRowTransposed(5), row.toneRowTransposedInversion(-7)};
    for (const PitchCollection& form : forms) {
        const std::vector<NoteName> spelled = names(form);
        // A form contains each of the twelve classes once, so exactly one D flat is expected and
        // no C sharp, whatever the shift.
        EXPECT_EQ(std::count(spelled.begin(), spelled.end(), NoteName::dFlat), 1);
        EXPECT_EQ(std::count(spelled.begin(), spelled.end(), NoteName::cSharp), 0);
    }
    for (const std::vector<NoteName>& matrixRow : row.toneRowMatrix()) {
        EXPECT_EQ(std::count(matrixRow.begin(), matrixRow.end(), NoteName::dFlat), 1);
    }
}

TEST(ToneRow, RefusesCollectionsThatAreNotRows) {
    PitchCollection eleven = chromaticRow();
    eleven.pitches.pop_back();
    PitchCollection enharmonic = chromaticRow();
    // B sharp shares class 0 with C, and it takes the place of B. The list still has twelve
    // pitches but only eleven classes.
    enharmonic.pitches[11] = n(NoteName::bSharp, 3);
    PitchCollection withMidi = chromaticRow();
    // MIDI 65 is an F, just like the pitch it replaces, so the twelve classes are complete. The
    // row is still refused because a MIDI number has no spelling to keep.
    withMidi.pitches[5] = Pitch::midi(65);
    struct Case {
        const char* label;
        // Held by reference, so the three collections above must outlive the case table.
        const PitchCollection& collection;
        ToneRowError expected;
    };
    const Case cases[] = {
        {"eleven pitches", eleven, ToneRowError::notTwelveToneRow(11, 11)},
        {"C and B sharp", enharmonic, ToneRowError::notTwelveToneRow(12, 11)},
        {"a MIDI pitch", withMidi, ToneRowError::nonNamedPitch(Pitch::midi(65))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(c.collection.isToneRow());
        try {
            // Called inside a try block, not through EXPECT_THROW, so that the counts or the pitch
            // carried by the error can be compared as well.
            c.collection.toneRowMatrix();
            ADD_FAILURE() << "accepted";
        } catch (const ToneRowError& error) {
            EXPECT_EQ(error, c.expected);
        }
        EXPECT_THROW(c.collection.toneRowPrime(), ToneRowError);
    }
    EXPECT_STREQ(ToneRowError::notTwelveToneRow(12, 11).what(),
                 "notTwelveToneRow(pitchCount: 12, distinctClasses: 11)");
}

TEST(PitchCollection, OctaveReduction) {
    const PitchCollection collection{{n(NoteName::e, 2), Pitch::midi(40), Pitch::midi(-5), Pitch::freq(110.0),
                                      Pitch::rest, Pitch::freq(0.0)},
                                     Scale::major(NoteName::c)};
    const PitchCollection reduced = collection.octaveReduced();
    // Sounding pitches move into MIDI 60 to 71: 40 has class 4 and becomes 64, and -5 wraps to
    // class 7 and becomes 67. The 110 Hz frequency is an A and comes back as MIDI 69, no longer as
    // a frequency. A rest and a frequency of 0 have no pitch class and stay as they are.
    EXPECT_EQ(reduced.pitches, (std::vector<Pitch>{n(NoteName::e, 4), Pitch::midi(64), Pitch::midi(67),
                                                   Pitch::midi(69), Pitch::rest, Pitch::freq(0.0)}));
    EXPECT_EQ(reduced.referenceScale, collection.referenceScale);
}

TEST(PitchCollection, InversionSpelledAndNumeric) {
    const PitchCollection collection{
        {n(NoteName::e, 4), Pitch::midi(64), n(NoteName::g, 3), Pitch::rest, n(NoteName::cQuarterSharp, 4)}};
    const PitchCollection inverted = collection.inverted(n(NoteName::c, 4));
    // Around C4, MIDI 60, a pitch p goes to 120 - p, so 64 becomes 56 and G3 (55) becomes F4 (65).
    // Named pitches keep a spelling where possible: E4 lies a major third above and lands on A
    // flat 3. The quarter sharp mirrors to 59.5, which is returned as the rounded MIDI 60.
    EXPECT_EQ(inverted.pitches, (std::vector<Pitch>{n(NoteName::aFlat, 3), Pitch::midi(56), n(NoteName::f, 4),
                                                    Pitch::rest, Pitch::midi(60)}));
    const PitchCollection aroundMidi =
        PitchCollection{{Pitch::freq(440.0), n(NoteName::e, 4)}}.inverted(Pitch::midi(60));
    // 440 Hz is MIDI 69 and mirrors to 51, about 155.56 Hz. The tolerance is there because the
    // frequency is computed through powers of two.
    EXPECT_NEAR(aroundMidi.pitches[0].hertz(), 155.5635, 1e-4);
    // With a MIDI axis there is no spelled interval to mirror, so even a named pitch comes back as
    // a MIDI number.
    EXPECT_EQ(aroundMidi.pitches[1], Pitch::midi(56));
    // A frequency of 0 gives no point to mirror around, so the collection is returned unchanged.
    const PitchCollection aroundNothing =
        PitchCollection{{Pitch::midi(64), Pitch::freq(440.0)}}.inverted(Pitch::freq(0.0));
    EXPECT_EQ(aroundNothing.pitches, (std::vector<Pitch>{Pitch::midi(64), Pitch::freq(440.0)}));
}

TEST(PitchCollection, ChromaticTranspositionAndRetrograde) {
    const PitchCollection collection{{n(NoteName::c, 4), Pitch::midi(60), Pitch::rest},
                                     Scale::major(NoteName::c)};
    const PitchCollection up = collection.transposedChromatic(Interval::majorThird, IntervalDirection::up);
    EXPECT_EQ(up.pitches, (std::vector<Pitch>{n(NoteName::e, 4), Pitch::midi(64), Pitch::rest}));
    EXPECT_EQ(up.referenceScale, collection.referenceScale);
    // Rests take part in the reversal like other entries and are included in the count below.
    EXPECT_EQ(collection.retrograde().pitches.front(), Pitch::rest);
    EXPECT_EQ(collection.count(), 3);
}

TEST(PitchCollection, MappingBetweenScales) {
    const Scale cMajor = Scale::major(NoteName::c);
    struct Case {
        Scale to;
        Pitch pitch, expected;
    };
    // A pitch is read as a degree of C major plus an alteration, and both are carried to the
    // target scale. F sharp is a raised fourth, so in D major it becomes G sharp. Degrees beyond
    // the target's size run on into the next octave: B is the seventh degree, and the five-note
    // pentatonic reaches its seventh at D5.
    const Case cases[] = {
        {Scale::aeolian(NoteName::c), n(NoteName::e, 4), n(NoteName::eFlat, 4)},
        {Scale::aeolian(NoteName::c), n(NoteName::b, 4), n(NoteName::bFlat, 4)},
        {Scale::major(NoteName::d), n(NoteName::c, 4), n(NoteName::d, 4)},
        {Scale::major(NoteName::d), n(NoteName::b, 4), n(NoteName::cSharp, 5)},
        {Scale::major(NoteName::d), n(NoteName::fSharp, 4), n(NoteName::gSharp, 4)},
        {Scale::majorPentatonic(NoteName::c), n(NoteName::b, 4), n(NoteName::d, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch.description() + " to " + c.to.tonic().glyph());
        const PitchCollection mapped = PitchCollection{{c.pitch, Pitch::rest}}.mapped(cMajor, c.to);
        EXPECT_EQ(mapped.pitches, (std::vector<Pitch>{c.expected, Pitch::rest}));
        // Mapping replaces the reference scale with the target, unlike the transpositions, which
        // keep the one the collection had.
        EXPECT_EQ(mapped.referenceScale, c.to);
    }
    try {
        // A MIDI number could belong to several spelled degrees, so it is refused, whereas the
        // rest in the cases above passes through.
        PitchCollection{{Pitch::midi(60)}}.mapped(cMajor, Scale::aeolian(NoteName::c));
        ADD_FAILURE() << "a MIDI pitch was mapped";
    } catch (const ScaleError& error) {
        EXPECT_EQ(error, ScaleError::nonNamedPitch(Pitch::midi(60)));
    }
}

TEST(PitchCollection, DiatonicTransposition) {
    const Scale cMajor = Scale::major(NoteName::c);
    struct Case {
        int64_t degrees;
        Pitch pitch, expected;
    };
    // Steps count scale degrees and keep the alteration, so F sharp moved by one is G sharp. From
    // C4, -15 is two octaves of seven steps and one step more, ending on B1. A rest ignores the
    // shift.
    const Case cases[] = {
        {2, n(NoteName::e, 4), n(NoteName::g, 4)},           {1, n(NoteName::b, 4), n(NoteName::c, 5)},
        {1, n(NoteName::fSharp, 4), n(NoteName::gSharp, 4)}, {-1, n(NoteName::c, 4), n(NoteName::b, 3)},
        {-15, n(NoteName::c, 4), n(NoteName::b, 1)},         {0, Pitch::rest, Pitch::rest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch.description() + " by " + std::to_string(c.degrees));
        EXPECT_EQ(cMajor.transposeDiatonic(PitchCollection{{c.pitch}}, c.degrees).pitches,
                  std::vector<Pitch>{c.expected});
    }
    const PitchCollection withScale{{n(NoteName::c, 4)}, Scale::dorian(NoteName::d)};
    // C major does the moving, but the collection keeps its own D dorian as reference; the scale
    // used for the move is not written into the result.
    EXPECT_EQ(cMajor.transposeDiatonic(withScale, 1).referenceScale, withScale.referenceScale);
    EXPECT_THROW(cMajor.transposeDiatonic(PitchCollection{{Pitch::freq(440.0)}}, 1), ScaleError);
    // In F flat major A double flat is A flat lowered; moved onto B double flat it would need a triple flat.
    try {
        Scale::major(NoteName::fFlat).transposeDiatonic(PitchCollection{{n(NoteName::aDoubleFlat, 4)}}, 1);
        ADD_FAILURE() << "a triple flat was spelled";
    } catch (const QuenmoorSynth::IntervalError& error) {
        // The error carries the alteration that could not be written: two flats from the scale's B
        // double flat and one from the lowered note make -3.
        EXPECT_EQ(error, QuenmoorSynth::IntervalError::unrepresentableSpelling(-3.0));
    }
}

} // namespace
