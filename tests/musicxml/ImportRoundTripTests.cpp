// Export, read, export: demo scores whose content the reader understands (notes, chords, rests, ties across
// bar lines, grace notes, dynamics, articulations, legato runs, two voices, clef changes, pedal marks, keys,
// transposition, meter changes, a pickup, repeats, endings and tempo changes) come back as the same document,
// byte for byte. The reader keeps one dynamic per part, so voices that sound together change dynamics
// together here.

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace QuenmoorSynth;

// The span only views the bytes of xml and copies nothing, so the string has to stay alive until
// the reader returns. The cast is needed because the reader takes uint8_t while the string holds
// char.
Score readBack(const std::string& xml) {
    return scoreFromMusicXML(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
}

struct Demo {
    std::string name;
    Score score;
};

// Builds the scores in memory. Lengths are chosen so that the parts and voices of a score end
// together on a full bar; keep the sums below intact when changing a note.
std::vector<Demo> demos() {
    std::vector<Demo> list;
    // Shared by the first and the last demo, where it puts the same forte on several notes.
    const NoteOptions loud = NoteOptions().withDynamic(Dynamic::f);

    // The opening whole note lasts 4 beats in bars of 3, so it has to be split as 3 + 1 and tied
    // over the bar line. The quarter and two eighths then fill bar two, and the chord and rest
    // fill bar three: 9 beats in all.
    list.push_back(
        {"melody with ties and chords",
         Score(100, TimeSignature::threeFour, std::nullopt, KeySignature::gMajor, RepeatStructure::none, {},
               {ScorePart("Flute", 0, Clef::treble, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          {Note(NoteName::d, 5, NoteDuration::whole),
                           Note(NoteName::e, 5, NoteDuration::quarter, loud),
                           Note(NoteName::fSharp, 5, NoteDuration::eighth, loud),
                           Note(NoteName::g, 5, NoteDuration::eighth, loud),
                           Chord({{NoteName::b, 4}, {NoteName::d, 5}, {NoteName::g, 5}}, NoteDuration::half),
                           Rest(NoteDuration::quarter)})})});

    // Both voices last 8 beats. Voice 1 has four quarters and a whole, with the grace note taking
    // no time; voice 2 has two halves and a whole.
    list.push_back(
        {"two voices, marks, grace notes, clef change and pedal",
         Score(72, TimeSignature::fourFour, std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
               {ScorePart("Piano", 0, Clef::treble, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          {Voice(1,
                                 [&] {
                                     // The pedal marks enclose the whole voice, from before its
                                     // first note until after its last. The two neighbouring
                                     // legato notes form the run, between a staccato and an accent
                                     // that must stay outside it.
                                     return ScoreElements{
                                         Pedal(PedalKind::start),
                                         Note(NoteName::c, 5, NoteDuration::quarter,
                                              NoteOptions().withArticulation(Articulation::staccato)),
                                         Note(NoteName::d, 5, NoteDuration::quarter,
                                              NoteOptions().withArticulation(Articulation::legato)),
                                         Note(NoteName::e, 5, NoteDuration::quarter,
                                              NoteOptions().withArticulation(Articulation::legato)),
                                         Note(NoteName::f, 5, NoteDuration::quarter,
                                              NoteOptions().withArticulation(Articulation::accent)),
                                         Grace(NoteName::a, 5, true),
                                         Note(NoteName::g, 5, NoteDuration::whole,
                                              NoteOptions().withDynamic(Dynamic::pp)),
                                         Pedal(PedalKind::stop)};
                                 }),
                           Voice(2, [&] {
                               // The clef changes at beat 4, just before the low C. The pianissimo
                               // here falls on the same beat as the one in voice 1; moving either
                               // alone would make the two voices differ in dynamics while sounding
                               // together.
                               return ScoreElements{Note(NoteName::c, 4, NoteDuration::half),
                                                    Note(NoteName::g, 3, NoteDuration::half),
                                                    ClefChange(Clef::bass),
                                                    Note(NoteName::c, 3, NoteDuration::whole,
                                                         NoteOptions().withDynamic(Dynamic::pp))};
                           })})})});

    // After a pickup of one beat come two bars of 4/4 and three of 6/8, each of the latter filled
    // by a dotted half (6 eighths = 3 beats). With the pickup left out of the count, the new meter
    // and tempo start at bar 3 and the two endings are bars 4 and 5. Both parts add up to 1 + 4 +
    // 4 + 3 + 3 + 3 = 18 beats. The clarinet is a transposing part, while the bassoon has a key
    // signature of its own, different from the score's.
    list.push_back(
        {"structure",
         Score(90, TimeSignature::fourFour,
               MeterMap({{1, TimeSignature::fourFour}, {3, TimeSignature::sixEightCompound}}, Fraction(1, 1)),
               KeySignature::bFlatMajor, RepeatStructure{{1}, {4}, {Ending(1, 4, 4), Ending(2, 5, 5)}, {}},
               {TempoChange(3, 60)},
               {ScorePart(
                    "Clarinet", 0, Clef::treble, std::nullopt, Transpose::bFlat, std::nullopt, std::nullopt,
                    {Note(NoteName::f, 4, NoteDuration::quarter),
                     Note(NoteName::bFlat, 4, NoteDuration::whole), Note(NoteName::c, 5, NoteDuration::whole),
                     Note(NoteName::d, 5, NoteDuration::half.dotted()),
                     Note(NoteName::eFlat, 5, NoteDuration::half.dotted()),
                     Note(NoteName::f, 5, NoteDuration::half.dotted())}),
                ScorePart("Bassoon", 0, Clef::bass, KeySignature::fMajor, std::nullopt, std::nullopt,
                          std::nullopt,
                          {Rest(NoteDuration::quarter), Note(NoteName::bFlat, 2, NoteDuration::whole),
                           Note(NoteName::f, 2, NoteDuration::whole),
                           Note(NoteName::bFlat, 2, NoteDuration::half.dotted()),
                           Rest(NoteDuration::half.dotted()), Rest(NoteDuration::half.dotted())})})});
    // Dynamics jump between neighbouring notes, and the second note has none of its own, so the
    // second document must neither gain nor lose a mark there. The hairpin is an element that
    // contains its two half notes, which fill bar two. C sharp lies outside the D minor key
    // signature and so needs an accidental.
    list.push_back(
        {"dynamics, a hairpin, tenor clef and a minor key",
         Score(
             120, TimeSignature::fourFour, std::nullopt, KeySignature::dMinor, RepeatStructure::none, {},
             {ScorePart("Cello", 0, Clef::tenor, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        {Note(NoteName::d, 4, NoteDuration::quarter, NoteOptions().withDynamic(Dynamic::p)),
                         Note(NoteName::e, 4, NoteDuration::quarter),
                         Note(NoteName::f, 4, NoteDuration::quarter, NoteOptions().withDynamic(Dynamic::ppp)),
                         Note(NoteName::g, 4, NoteDuration::quarter, NoteOptions().withDynamic(Dynamic::fff)),
                         ScoreElement::wedge(WedgeKind::diminuendo,
                                             {Note(NoteName::a, 4, NoteDuration::half, loud),
                                              Note(NoteName::cSharp, 4, NoteDuration::half,
                                                   NoteOptions().withArticulation(Articulation::tenuto))}),
                         Note(NoteName::d, 4, NoteDuration::whole)})})});
    return list;
}

// Compares the two documents, not the scores: the score read back may be built differently from
// the demo, for example around ties, as long as it is written out the same.
TEST(ImportRoundTrip, ExportReadExportIsByteIdentical) {
    for (const auto& demo : demos()) {
        // Names the demo in a failure message. EXPECT below lets the loop go on to the remaining
        // demos after a mismatch.
        SCOPED_TRACE(demo.name);
        const std::string first = toMusicXMLString(demo.score);
        const std::string second = toMusicXMLString(readBack(first));
        EXPECT_EQ(second, first);
    }
}

} // namespace
