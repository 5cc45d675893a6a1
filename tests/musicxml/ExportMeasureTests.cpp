/*
 * Checks how the music of a part is laid out in measures: notes split and tied at bar lines,
 * voices separated by backups, gaps padded with rests, and dynamics, spanners and grace notes
 * placed on the right piece. The helpers build a score with one part and export either the whole
 * document or that part's measures, which are then searched by text, count or position. Lengths
 * are given in quarters and written at 480 divisions each unless a test changes that, so a 4/4
 * measure is 1920. The last groups cover limits, irregular bars, hidden rests and the wording of a
 * refusal.
 */
#include "QuenmoorSynth/musicxml/MusicXMLExportError.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLWriter.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLWriterFragments.hpp"

#include <gtest/gtest.h>

using namespace QuenmoorSynth;

namespace {

const Pitch c4 = Pitch::named(NoteName::c, 4);
const Pitch c3 = Pitch::named(NoteName::c, 3);

// The duration counts quarters, so Fraction(4, 1) is a whole note. Voice 0 leaves the voice to the
// surrounding element.
ScoreElement note(const Pitch& pitch, Fraction duration, Dynamic dynamic = Dynamic::mf, int64_t voice = 0) {
    return ScoreElement::note(pitch, NoteDuration::fraction(duration), dynamic, Articulation::normal, voice,
                              false);
}

// The meter and pickup go into the score's own map, while ownMeter, when given, belongs to the
// part and takes precedence in partOf. The clef is chosen from the notes unless a test passes one.
Score scoreOf(ScoreElements elements, TimeSignature meter = TimeSignature(4, 4),
              Fraction anacrusis = Fraction::zero, RepeatStructure repeats = RepeatStructure::none,
              std::map<int64_t, BarlineStyle> barlines = {}, Clef clef = Clef::auto_,
              std::optional<MeterMap> ownMeter = std::nullopt) {
    return Score(120, meter, MeterMap(meter, anacrusis), KeySignature::cMajor, std::move(repeats), {},
                 {ScorePart("Flute", 0, clef, std::nullopt, std::nullopt, std::move(ownMeter), std::nullopt,
                            std::move(elements))},
                 {}, std::move(barlines));
}

// Exports the measures of the first part without the document around them. Tempo and rehearsal
// marks are not handed on, so the input keeps its defaults for them.
std::string partOf(const Score& score, bool collapse = false) {
    musicxmlexport::PartExportInput input;
    input.meterMap = score.parts()[0].meterMap().value_or(score.meterMap());
    input.repeats = score.repeats();
    input.measureBarlines = score.measureBarlines();
    input.collapseRedundantDynamics = collapse;
    return musicxmlexport::partMeasuresXML(score.parts()[0], input);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// What the first measure in 3/4 states when the score says nothing special: C major, and the
// treble clef that the automatic choice gives for a middle C.
const char* const attributesThreeFour = "      <attributes>\n"
                                        "        <divisions>480</divisions>\n"
                                        "        <key>\n"
                                        "          <fifths>0</fifths>\n"
                                        "          <mode>major</mode>\n"
                                        "        </key>\n"
                                        "        <time>\n"
                                        "          <beats>3</beats>\n"
                                        "          <beat-type>4</beat-type>\n"
                                        "        </time>\n"
                                        "        <clef>\n"
                                        "          <sign>G</sign>\n"
                                        "          <line>2</line>\n"
                                        "        </clef>\n"
                                        "      </attributes>\n";

TEST(MusicXMLMeasureWriter, FourQuartersInThreeFourAreADottedHalfTiedToAQuarter) {
    // Four quarters are 1920 divisions and a 3/4 bar holds 1440. The first piece fills measure 1
    // as a dotted half, the other 480 go to measure 2, and a half rest of 960 completes that bar.
    const Score score = scoreOf({note(c4, Fraction(4, 1))}, TimeSignature(3, 4));
    const std::string expected =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
                    "<!DOCTYPE score-partwise PUBLIC \"-//Recordare//DTD MusicXML 4.0 Partwise//EN\" "
                    "\"http://www.musicxml.org/dtds/partwise.dtd\">\n"
                    "<score-partwise version=\"4.0\">\n"
                    "  <part-list>\n"
                    "    <score-part id=\"P1\">\n"
                    "      <part-name>Flute</part-name>\n"
                    "    </score-part>\n"
                    "  </part-list>\n"
                    "  <part id=\"P1\">\n"
                    "    <measure number=\"1\">\n") +
        attributesThreeFour +
        // Neither the tempo nor the level players take unmarked (120, mf) is printed.
        "      <note>\n"
        "        <pitch>\n"
        "          <step>C</step>\n"
        "          <octave>4</octave>\n"
        "        </pitch>\n"
        "        <duration>1440</duration>\n"
        "        <tie type=\"start\"/>\n"
        "        <voice>1</voice>\n"
        "        <type>half</type>\n"
        "        <dot/>\n"
        "        <notations>\n"
        "          <tied type=\"start\"/>\n"
        "        </notations>\n"
        "      </note>\n"
        "    </measure>\n"
        "    <measure number=\"2\">\n"
        "      <note>\n"
        "        <pitch>\n"
        "          <step>C</step>\n"
        "          <octave>4</octave>\n"
        "        </pitch>\n"
        "        <duration>480</duration>\n"
        "        <tie type=\"stop\"/>\n"
        "        <voice>1</voice>\n"
        "        <type>quarter</type>\n"
        "        <notations>\n"
        "          <tied type=\"stop\"/>\n"
        "        </notations>\n"
        "      </note>\n"
        "      <note>\n"
        "        <rest/>\n"
        "        <duration>960</duration>\n"
        "        <voice>1</voice>\n"
        "        <type>half</type>\n"
        "      </note>\n"
        "    </measure>\n"
        "  </part>\n"
        "</score-partwise>\n";
    EXPECT_EQ(toMusicXMLString(score), expected);
    // The byte export must give exactly the text of the string export.
    const std::vector<uint8_t> bytes = toMusicXMLData(score);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

TEST(MusicXMLMeasureWriter, SplitNoteWritesItsDynamicOnceAndItsHairpinStopAfterTheLastPiece) {
    // Runs the same line alone and above a second voice, since the directions must stay with the
    // pieces of the split note in both layouts.
    for (const bool twoVoices : {false, true}) {
        ScoreElements elements{
            ScoreElement::wedge(WedgeKind::crescendo, {note(c4, Fraction(4, 1), Dynamic::p)})};
        // A layer begins where it stands: before the line, to sound with it from the start.
        if (twoVoices) elements.insert(elements.begin(), ScoreElement::voice(2, {note(c3, Fraction(3, 1))}));
        const std::string part = partOf(scoreOf(elements, TimeSignature(3, 4)));
        SCOPED_TRACE(twoVoices ? "two voices" : "one voice");
        // The note is written in two pieces, but its dynamic belongs to the first alone. The order
        // before that piece is dynamic, hairpin start, note.
        EXPECT_EQ(count(part, "<p/>"), 1u);
        EXPECT_LT(part.find("<p/>"), part.find("<wedge type=\"crescendo\"/>"));
        EXPECT_LT(part.find("<wedge type=\"crescendo\"/>"),
                  part.find("<duration>1440</duration>\n        <tie type=\"start\"/>"));
        // The hairpin must end after the quarter in measure 2. A stop after the first piece would
        // cut it short at the bar line.
        const size_t second = part.find("<measure number=\"2\">");
        const size_t quarter = part.find("<duration>480</duration>\n        <tie type=\"stop\"/>");
        ASSERT_NE(quarter, std::string::npos);
        EXPECT_LT(second, quarter);
        EXPECT_LT(quarter, part.find("<wedge type=\"stop\"/>"));
        EXPECT_EQ(count(part, "<wedge type=\"stop\"/>"), 1u);
        if (twoVoices) {
            // Each of the two measures has one backup of a full 3/4 bar, 1440, between voice 1 and
            // voice 2.
            EXPECT_EQ(count(part, "<backup>\n        <duration>1440</duration>\n      </backup>"), 2u);
            // Voice 2 is silent in measure 2: a measure rest of its own voice.
            EXPECT_NE(
                part.find(
                    "<rest measure=\"yes\"/>\n        <duration>1440</duration>\n        <voice>2</voice>"),
                std::string::npos);
        }
    }
}

TEST(MusicXMLMeasureWriter, EmptyPartAndFillerMeasures) {
    // A part without notes still gets one measure, filled by a rest of 4 * 480 = 1920.
    const std::string empty = partOf(scoreOf({}));
    EXPECT_EQ(count(empty, "<measure "), 1u);
    EXPECT_NE(
        empty.find("<rest measure=\"yes\"/>\n        <duration>1920</duration>\n        <voice>1</voice>"),
        std::string::npos);

    // A backward repeat on measure 8 needs that measure to exist. Twelve quarters fill three bars,
    // so five measure rests are added to reach eight.
    const RepeatStructure toEight{{}, {8}, {}, {}};
    const std::string filled =
        partOf(scoreOf({note(c4, Fraction(12, 1))}, TimeSignature(4, 4), Fraction::zero, toEight));
    EXPECT_EQ(count(filled, "<measure "), 8u);
    EXPECT_EQ(count(filled, "<rest measure=\"yes\"/>"), 5u);
    EXPECT_NE(filled.find("<measure number=\"8\">"), std::string::npos);

    // A barline style on measure 3 extends an empty part in the same way, to three measures.
    const std::string barline = partOf(
        scoreOf({}, TimeSignature(4, 4), Fraction::zero, RepeatStructure::none, {{3, BarlineStyle::final}}));
    EXPECT_EQ(count(barline, "<measure "), 3u);

    // A part with its own meter map gets no filler measures.
    const std::string own = partOf(scoreOf({note(c4, Fraction(4, 1))}, TimeSignature(4, 4), Fraction::zero,
                                           toEight, {}, Clef::auto_, MeterMap(TimeSignature(4, 4))));
    EXPECT_EQ(count(own, "<measure "), 1u);
}

TEST(MusicXMLMeasureWriter, PickupMeasure) {
    // The first quarter fills the pickup, which is measure 0. The whole note then starts on the
    // first beat of measure 1 and fills it exactly, so there is neither a tie nor a measure 2.
    const std::string part = partOf(
        scoreOf({note(c4, Fraction(1, 1)), note(c4, Fraction(4, 1))}, TimeSignature(4, 4), Fraction(1, 1)));
    EXPECT_EQ(part.rfind("    <measure number=\"0\" implicit=\"yes\">\n", 0), 0u);
    const size_t one = part.find("<measure number=\"1\">");
    EXPECT_NE(part.substr(0, one).find("<duration>480</duration>"), std::string::npos);
    EXPECT_NE(part.substr(one).find("<duration>1920</duration>"), std::string::npos);
    EXPECT_EQ(part.find("<measure number=\"2\">"), std::string::npos);
}

TEST(MusicXMLMeasureWriter, TwoVoicesBackUpBetweenVoicesAndCollapseSharedDynamics) {
    // Voice 1 lasts two measures and voice 2 one, so the second measure of voice 2 has to be
    // filled with a measure rest.
    const ScoreElements elements{
        ScoreElement::voice(1, {note(c4, Fraction(4, 1), Dynamic::f), note(c4, Fraction(4, 1), Dynamic::f)}),
        ScoreElement::voice(2, {note(c3, Fraction(4, 1), Dynamic::f)})};
    const std::string plain = partOf(scoreOf(elements));
    // One backup in each of the two measures, each as long as the 1920 that voice 1 has just
    // written.
    EXPECT_EQ(count(plain, "<backup>"), 2u);
    EXPECT_EQ(count(plain, "<backup>\n        <duration>1920</duration>\n      </backup>\n"), 2u);
    // One for each voice: the second note of voice 1 repeats the level already in force and prints
    // nothing. With collapsing turned on below, voice 2 does not repeat what voice 1 shows at the
    // same moment.
    EXPECT_EQ(count(plain, "<f/>"), 2u);
    EXPECT_NE(
        plain.find("<rest measure=\"yes\"/>\n        <duration>1920</duration>\n        <voice>2</voice>"),
        std::string::npos);
    // The backup comes after voice 1, never after the last voice.
    EXPECT_EQ(plain.find("</backup>\n    </measure>"), std::string::npos);

    const std::string collapsed = partOf(scoreOf(elements), true);
    EXPECT_EQ(count(collapsed, "<f/>"), 1u);
}

TEST(MusicXMLMeasureWriter, RepeatedDynamicsAndRestsAtTheBarLine) {
    const std::string part =
        partOf(scoreOf({note(c4, Fraction(1, 1), Dynamic::f), note(c4, Fraction(1, 1), Dynamic::f),
                        note(c4, Fraction(1, 1), Dynamic::p), note(c4, Fraction(1, 1), Dynamic::f),
                        ScoreElement::rest(NoteDuration::whole), ScoreElement::rest(NoteDuration::quarter),
                        ScoreElement::rest(NoteDuration::whole)}));
    // The levels run f, f, p, f. A mark is written when the level changes, which gives f on notes
    // 1 and 4 and p on note 3.
    EXPECT_EQ(count(part, "<f/>"), 2u);
    EXPECT_EQ(count(part, "<p/>"), 1u);
    // The first whole rest fills measure 2 from its start; the second starts on beat 2 and is split.
    EXPECT_EQ(count(part, "<rest measure=\"yes\"/>"), 1u);
    // The quarter rest takes beat 1 of measure 3, so the last whole rest has three quarters left
    // there, 1440 divisions, written as a dotted half; its last quarter goes to measure 4.
    EXPECT_NE(part.find("<rest/>\n        <duration>1440</duration>\n        <voice>1</voice>\n        "
                        "<type>half</type>\n        <dot/>"),
              std::string::npos);
}

// A clef change after the last note of a full measure stays at the end of that measure; a grace note belongs
// to the note it precedes, at the start of the next measure, and stays where it is only when nothing follows.
TEST(MusicXMLMeasureWriter, GraceNoteBeforeADownbeatIsWrittenWithTheNoteItPrecedes) {
    const ScoreElement grace = ScoreElement::grace(c4, false);
    const ScoreElement clef = ScoreElement::clefChange(Clef::bass);
    struct Case {
        std::string what;
        ScoreElements elements;
        // Tells on which side of the first bar line the grace note is expected.
        bool graceInFirstMeasure;
    };
    // In the third case the note of six quarters ends in the middle of measure 2, so the grace
    // note stands there, before the next note, and not at the bar line. In the last case no note
    // follows, and the grace note stays in measure 1 behind the clef change.
    const std::vector<Case> cases{
        {"clef change, then grace note",
         {note(c4, Fraction(4, 1)), clef, grace, note(c3, Fraction(4, 1))},
         false},
        {"grace note after a rest",
         {ScoreElement::rest(NoteDuration::whole), grace, note(c4, Fraction(1, 1))},
         false},
        {"grace note after a note tied over the bar line",
         {note(c4, Fraction(6, 1)), grace, note(c3, Fraction(2, 1))},
         false},
        {"grace note in a voice of two",
         {ScoreElement::voice(1, {note(c4, Fraction(4, 1)), grace, note(c3, Fraction(4, 1))}),
          ScoreElement::voice(2, {note(c3, Fraction(8, 1))})},
         false},
        {"grace note ending the part", {note(c4, Fraction(4, 1)), clef, grace}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string part = partOf(scoreOf(c.elements));
        // The end of the first measure; positions before it belong to measure 1.
        const size_t close = part.find("</measure>");
        ASSERT_NE(part.find("<grace/>"), std::string::npos) << part;
        EXPECT_EQ(part.find("<grace/>") < close, c.graceInFirstMeasure) << part;
        // Not every case writes a bass clef. Where one is written, its first occurrence must be in
        // measure 1 and must not follow the grace note over the bar line.
        if (part.find("<sign>F</sign>") != std::string::npos) {
            EXPECT_LT(part.find("<sign>F</sign>"), close);
        }
        // The grace note must be moved, not copied to both sides of the bar line.
        EXPECT_EQ(count(part, "<grace/>"), 1u);
    }
}

TEST(MusicXMLMeasureWriter, SingleVoiceFillersAreVoiceOneWhateverTheNotesSay) {
    // The only note names voice 2 and lasts one quarter. The padding of three quarters, 3 * 480 =
    // 1440, is still written in voice 1.
    const std::string part = partOf(scoreOf({ScoreElement::voice(2, {note(c4, Fraction(1, 1))})}));
    EXPECT_NE(part.find("<voice>2</voice>"), std::string::npos);
    EXPECT_NE(part.find("<rest/>\n        <duration>1440</duration>\n        <voice>1</voice>"),
              std::string::npos);
}

TEST(MusicXMLMeasureWriter, TripletEighthWithOneDivision) {
    musicxmlexport::PartExportInput input;
    // A triplet eighth lasts 1/3 of a quarter, which is less than one division here. Rounding to
    // the nearest number would give 0, but each note must keep a duration of at least 1.
    input.divisions = 1;
    const ScoreElement eighth =
        ScoreElement::note(c4, NoteDuration::eighth, Dynamic::mf, Articulation::normal, 0, false);
    const Score score = scoreOf({ScoreElement::tuplet(3, 2, NoteDuration::eighth, {eighth, eighth, eighth})});
    EXPECT_EQ(count(musicxmlexport::partMeasuresXML(score.parts()[0], input), "<duration>1</duration>"), 3u);
}

TEST(MusicXMLMeasureWriter, AutoClefFollowsTheMedianNote) {
    const auto clefOf = [](ScoreElements elements) {
        return musicxmlexport::resolvedClef(ScorePart("P", 0, Clef::auto_, std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt, std::move(elements)));
    };
    // The pitches are 48, 48 and 60. Their median is 48, which gives the bass clef although one
    // note is a middle C.
    EXPECT_EQ(clefOf({note(c3, Fraction(1, 1)), note(c3, Fraction(1, 1)), note(c4, Fraction(1, 1))}),
              Clef::bass);
    // Notes just below middle C, at 56 and 57, already give the treble clef, as does a part
    // without notes.
    EXPECT_EQ(clefOf({note(Pitch::midi(56), Fraction(1, 1)), note(Pitch::midi(57), Fraction(1, 1))}),
              Clef::treble);
    EXPECT_EQ(clefOf({}), Clef::treble);
    // A pitch given as a frequency counts as well: 110 Hz is the A at MIDI 45, low enough for the
    // bass clef.
    EXPECT_EQ(clefOf({note(Pitch::freq(110.0), Fraction(1, 1))}), Clef::bass);
}

TEST(MusicXMLMeasureWriter, RunawayLengthsAreRefusedBeforeWriting) {
    // A note of 2^40 quarters, or a barline at measure 10^9, would write hundreds of millions of measures.
    EXPECT_THROW(partOf(scoreOf({note(c4, Fraction(int64_t{1} << 40, 1))})), MusicXMLExportError);
    EXPECT_THROW(partOf(scoreOf({}, TimeSignature(4, 4), Fraction::zero, RepeatStructure::none,
                                {{1000000000, BarlineStyle::final}})),
                 MusicXMLExportError);
    // The long note is in the second voice, so the length has to be checked across the voices and
    // not on the first one alone.
    EXPECT_THROW(partOf(scoreOf({ScoreElement::voice(1, {note(c4, Fraction(1, 1))}),
                                 ScoreElement::voice(2, {note(c4, Fraction(int64_t{1} << 40, 1))})})),
                 MusicXMLExportError);
    // The bound itself is writable.
    EXPECT_NO_THROW(partOf(scoreOf({}, TimeSignature(4, 4), Fraction::zero, RepeatStructure::none,
                                   {{musicxmlexport::maxExportedMeasures, BarlineStyle::final}})));
}

TEST(MusicXMLMeasureWriter, AStretchTooLongForSixtyFourWrittenNotesIsRefusedNotShortened) {
    // 64 double-dotted breves hold 896 quarters: the rest after a quarter in a bar of 1001 quarters would
    // lose 104 of its 1000.
    EXPECT_THROW(partOf(scoreOf({note(c4, Fraction(1, 1))}, TimeSignature(1001, 4))), MusicXMLExportError);
    // 896 quarters of rest fit, in 64 written rests.
    const std::string part = partOf(scoreOf({note(c4, Fraction(1, 1))}, TimeSignature(897, 4)));
    // 897 quarters less the written one leave 896 = 64 * 14, which is the most that 64
    // double-dotted breves can hold.
    EXPECT_EQ(count(part, "<rest/>"), 64u);
}

} // namespace

namespace {

// Every <note> block of a part, in order.
std::vector<std::string> notesOf(const std::string& part) {
    // Matches the plain opening tag, so rests written with print-object="no" are not in the
    // result. Each entry ends just before its closing tag.
    std::vector<std::string> notes;
    for (size_t at = part.find("      <note>\n"); at != std::string::npos;
         at = part.find("      <note>\n", at + 1))
        notes.push_back(part.substr(at, part.find("      </note>\n", at) - at));
    return notes;
}

TEST(MusicXMLMeasureWriter, RemainderAcrossTwoBarLinesKeepsTheEndsOfTheNote) {
    // Voice 1 holds a note of 2 3/4 bars, ending a slur and a glissando, tied on to an equal note.
    const ScoreElement longNote =
        ScoreElement::spanned({Spanner::endSlur, Spanner::endGlissando},
                              ScoreElement::note(c4, NoteDuration::fraction(Fraction(11, 1)), Dynamic::mf,
                                                 Articulation::normal, 0, true));
    const ScoreElements voice1{
        ScoreElement::spanned({Spanner::beginSlur, Spanner::beginGlissando(Glissando{})},
                              note(c3, Fraction(1, 1))),
        longNote, note(c4, Fraction(4, 1))};
    const std::string part = partOf(
        scoreOf({ScoreElement::voice(1, voice1), ScoreElement::voice(2, {note(c3, Fraction(16, 1))})}));
    EXPECT_EQ(count(part, "<measure "), 4u);
    std::vector<std::string> notes;
    // Voice 2 is also split at the bar lines, so its notes are left out before counting.
    for (const std::string& n : notesOf(part))
        if (n.find("<voice>1</voice>") != std::string::npos) notes.push_back(n);
    // c3, then the long note as a dotted half, a whole and a whole (the remainder fits measure 3), then the
    // tied-to note.
    ASSERT_EQ(notes.size(), 5u);
    // The first piece only starts a tie. The slur and the glissando end with the note as a whole,
    // so their stops must not appear on this piece or on the middle one.
    EXPECT_NE(notes[1].find("<duration>1440</duration>\n        <tie type=\"start\"/>"), std::string::npos);
    EXPECT_EQ(notes[1].find("<slur"), std::string::npos);
    EXPECT_NE(notes[2].find(
                  "<duration>1920</duration>\n        <tie type=\"stop\"/>\n        <tie type=\"start\"/>"),
              std::string::npos);
    EXPECT_EQ(notes[2].find("<slur"), std::string::npos);
    // The final piece closes the slur and the glissando and starts the authored tie.
    EXPECT_NE(notes[3].find(
                  "<duration>1920</duration>\n        <tie type=\"stop\"/>\n        <tie type=\"start\"/>"),
              std::string::npos);
    EXPECT_NE(notes[3].find("<slur number=\"1\" type=\"stop\"/>"), std::string::npos);
    EXPECT_NE(notes[3].find("<glissando type=\"stop\" number=\"1\"/>"), std::string::npos);
    // The note that was tied to closes the tie; it was authored as a separate note and is not
    // merged into the long one.
    EXPECT_NE(notes[4].find("<tie type=\"stop\"/>"), std::string::npos);
    // Splitting must not repeat the stop: there is one in the whole part.
    EXPECT_EQ(count(part, "<slur number=\"1\" type=\"stop\"/>"), 1u);
}

} // namespace

namespace {

// Bars shorter or longer than their signature are written at their own length, without a time signature
// of their own (a notation program takes such a bar's length from its notes), and the bars after them
// begin where they end.
TEST(MusicXMLMeasureWriter, IrregularBarsKeepTheirLength) {
    // The second map gives lengths for single bars in quarters: bar 1 has 1 and bar 3 has 4, while
    // bars 2 and 4 keep the 3 of their signature.
    const MeterMap meter({{1, TimeSignature(3, 4)}}, Fraction::zero,
                         {{1, Fraction(1, 1)}, {3, Fraction(4, 1)}});
    // The notes last 1, 3, 4 and 3 quarters, exactly the lengths of the four bars, so a wrong bar
    // start would show up as a tie. The map is passed as the part's own, which partOf prefers to
    // the regular 3/4 of the score.
    const Score score =
        scoreOf({note(c4, Fraction(1, 1)), note(c4, Fraction(3, 1)), note(c4, Fraction(4, 1)),
                 note(c4, Fraction(3, 1))},
                TimeSignature(3, 4), Fraction::zero, RepeatStructure::none, {}, Clef::auto_, meter);
    const std::string part = partOf(score);
    EXPECT_EQ(count(part, "<measure "), 4u);
    EXPECT_EQ(count(part, "<time>"), 1u);
    EXPECT_EQ(count(part, "<tie "), 0u);
    // Cuts out one measure by its number. The closing quote in the search text keeps 1 from
    // matching a longer number such as 10.
    const auto measure = [&](int64_t number) {
        const size_t from = part.find("<measure number=\"" + std::to_string(number) + "\"");
        return part.substr(from, part.find("</measure>", from) - from);
    };
    EXPECT_NE(measure(1).find("<duration>480</duration>"), std::string::npos);
    EXPECT_NE(measure(2).find("<duration>1440</duration>"), std::string::npos);
    EXPECT_NE(measure(3).find("<duration>1920</duration>"), std::string::npos);
    EXPECT_NE(measure(4).find("<duration>1440</duration>"), std::string::npos);
}

// A later voice of a staff is present only where it has notes: the stretches the writer pads it with are
// rests that are not printed, while the first voice keeps its printed rests.
TEST(MusicXMLMeasureWriter, ALaterVoiceIsNotPrintedWhereItIsSilent) {
    // Voice 1 lasts six quarters, which leaves two of bar 2 to be filled, 960 divisions. Voice 2
    // rests for five quarters and plays one, so it ends at the same point and is padded by the
    // same half bar.
    const ScoreElements elements{
        ScoreElement::voice(1, {note(c4, Fraction(4, 1)), note(c4, Fraction(2, 1))}),
        ScoreElement::voice(
            2, {ScoreElement::rest(NoteDuration::fraction(Fraction(5, 1))), note(c3, Fraction(1, 1))})};
    const std::string part = partOf(scoreOf(elements));
    // Voice 1's rest at the end of bar 2 is printed, and so is voice 2's own rest; only what follows voice
    // 2's last note is not.
    EXPECT_NE(
        part.find("<note>\n        <rest/>\n        <duration>960</duration>\n        <voice>1</voice>"),
        std::string::npos)
        << part;
    // The rest of five quarters was authored and is split at the bar line, and both pieces stay
    // visible; the one hidden rest is the padding at the end.
    EXPECT_EQ(count(part, "<note print-object=\"no\">"), 1u) << part;
    // Here voice 1 fills both bars by itself, so no rest is needed in it.
    const ScoreElements gaps{ScoreElement::voice(1, {note(c4, Fraction(4, 1)), note(c4, Fraction(4, 1))}),
                             ScoreElement::voice(2, {note(c3, Fraction(1, 1))})};
    const std::string padded = partOf(scoreOf(gaps));
    // Voice 2 after its quarter: the rest of bar 1 and all of bar 2, none printed.
    EXPECT_EQ(count(padded, "<note print-object=\"no\">"), 2u) << padded;
    // The count of all rests is the same as that of the hidden ones, so no padding is printed.
    EXPECT_EQ(count(padded, "<rest"), 2u) << padded;
}

// A part too large to write, made of notes off every note value (a performance recorded unquantized), is
// refused with the reason: its unquantized timing.
TEST(MusicXMLMeasureWriter, ARefusalForSizeNamesUnquantizedTiming) {
    // Prepares the part first, which must succeed because it happens outside the try block, and
    // then asks for its text within 4096 bytes. Returns the message of the refusal; if nothing is
    // thrown, the test is marked as failed and the text returned is empty.
    const auto refusal = [](ScoreElements elements) {
        const Score score = scoreOf(std::move(elements));
        musicxmlexport::PartExportInput input;
        input.meterMap = score.meterMap();
        musicxmlexport::PreparedPart prepared = musicxmlexport::preparedPart(score.parts()[0], input);
        try {
            musicxmlexport::preparedPartXML(std::move(prepared), 4096);
        } catch (const MusicXMLExportError& error) {
            EXPECT_EQ(error.kind(), MusicXMLExportError::Kind::tooLarge);
            return std::string(error.what());
        }
        ADD_FAILURE() << "not refused";
        return std::string();
    };
    ScoreElements recorded, written;
    for (int64_t i = 0; i < 64; ++i) {
        // At 480 divisions 239/960 of a quarter is 119.5 and fits no note value, whereas 1/4 is
        // 120, a plain sixteenth. Both lists hold 64 notes, too many for 4096 bytes.
        recorded.push_back(note(c4, Fraction(239, 960)));
        written.push_back(note(c4, Fraction(1, 4)));
    }
    EXPECT_NE(refusal(recorded).find("unquantized"), std::string::npos);
    // The even sixteenths are refused for size as well, but their timing is not to blame, so the
    // message gives the general reason instead.
    EXPECT_EQ(refusal(written).find("unquantized"), std::string::npos);
    EXPECT_NE(refusal(written).find("more than any score of music needs"), std::string::npos);
}

} // namespace
