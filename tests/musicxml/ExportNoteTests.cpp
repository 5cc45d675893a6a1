/*
 * Checks the MusicXML text that the writer's fragment functions return, comparing whole strings or
 * searching for tags, so element order and indentation count as well as content. Tests build an
 * Atom or a NotationsInput by hand, pass it to one function and look at the string. Single notes
 * mostly start from noteAtom, whose fields a test then overrides. Going from small to large, the
 * checks cover pitches, whole notes with their notations, atoms of no duration, and dynamics with
 * their hairpins. Tests share no state, but the last one passes a record from call to call to drop
 * repeats.
 */
#include "QuenmoorSynth/musicxml/MusicXMLWriterFragments.hpp"

#include <gtest/gtest.h>

using namespace QuenmoorSynth;
using namespace QuenmoorSynth::musicxmlexport;

namespace {

// Durations count in quarter notes, so the default of 1 is a quarter. Both duration fields get the
// same value: rawDuration decides the written type and dots, soundingDuration the number in
// <duration>. A tuplet test must set them apart, since a triplet eighth is written as 1/2 but
// sounds 1/3.
Atom noteAtom(Pitch pitch, Fraction duration = Fraction(1, 1)) {
    Atom atom;
    atom.kind = AtomKind::note(pitch);
    atom.rawDuration = NoteDuration::fraction(duration);
    atom.soundingDuration = duration;
    return atom;
}

std::string pitchOf(const Pitch& pitch) {
    // A pitch that cannot be written becomes a readable word, so a failed comparison shows it in
    // the message instead of throwing on an empty optional.
    return pitchXML(pitch).value_or("unspellable");
}

TEST(MusicXMLNoteWriter, PitchSpelling) {
    // The octave is the MIDI number divided by 12, less one, and the remainder picks the step: 61
    // / 12 is 5 remainder 1, giving C raised by 1 in octave 4. A bare number with a black key is
    // spelled as a sharp here.
    EXPECT_EQ(pitchOf(Pitch::midi(61)),
              "        <pitch>\n          <step>C</step>\n          <alter>1</alter>\n"
              "          <octave>4</octave>\n        </pitch>\n");
    // The lowest number that can be written: 12 / 12 - 1 is octave 0. The G at 127 below is the
    // top of the MIDI range, 127 / 12 - 1 being octave 9 with remainder 7.
    EXPECT_EQ(pitchOf(Pitch::midi(12)),
              "        <pitch>\n          <step>C</step>\n          <octave>0</octave>\n        </pitch>\n");
    EXPECT_EQ(pitchOf(Pitch::midi(127)),
              "        <pitch>\n          <step>G</step>\n          <octave>9</octave>\n        </pitch>\n");
    // A named pitch keeps its own spelling and octave. B sharp 3 sounds as C4, yet the octave
    // belongs to the written step and stays 3.
    EXPECT_EQ(pitchOf(Pitch::named(NoteName::bSharp, 3)),
              "        <pitch>\n          <step>B</step>\n          <alter>1</alter>\n          "
              "<octave>3</octave>\n        </pitch>\n");
    // Alter counts semitones, so a quarter tone is half a unit: a quarter flat is -0.5 and the
    // three-quarter flat below is -1.5.
    EXPECT_EQ(pitchOf(Pitch::named(NoteName::eQuarterFlat, 4)),
              "        <pitch>\n          <step>E</step>\n          <alter>-0.5</alter>\n          "
              "<octave>4</octave>\n        </pitch>\n");
    EXPECT_EQ(pitchOf(Pitch::named(NoteName::aThreeQuarterFlat, 4)).find("<alter>-1.5</alter>") !=
                  std::string::npos,
              true);
    // A natural leaves the alter element out altogether instead of writing a 0.
    EXPECT_EQ(pitchOf(Pitch::named(NoteName::d, 4)).find("alter"), std::string::npos);
    EXPECT_EQ(pitchOf(Pitch::freq(440.0)).find("<step>A</step>") != std::string::npos, true);
    // MusicXML octaves run from 0 to 9: MIDI 0 ... 11 (octave -1) and named pitches beyond cannot be written.
    for (const Pitch& bad :
         {Pitch::midi(128), Pitch::midi(-1), Pitch::midi(200), Pitch::midi(0), Pitch::midi(11),
          Pitch::freq(0.0), Pitch::freq(1e9), Pitch::named(NoteName::c, -1), Pitch::named(NoteName::c, 10)})
        EXPECT_FALSE(pitchXML(bad)) << bad.description();
}

TEST(MusicXMLNoteWriter, DurationsInDivisions) {
    struct Case {
        Fraction sounding;
        int64_t divisions;
        const char* expected;
    };
    // The duration is the sounding length times the divisions of a quarter: 1/3 × 480 = 160. The
    // last three cases give 1/4, 1/2 and 1/3 of a division and must still come out as 1, because a
    // <duration> of 0 would take the note's time out of the measure.
    const Case cases[] = {{Fraction(1, 1), 480, "<duration>480</duration>"},
                          {Fraction(1, 3), 480, "<duration>160</duration>"},
                          {Fraction(1, 4), 1, "<duration>1</duration>"},
                          {Fraction(1, 4), 2, "<duration>1</duration>"},
                          {Fraction(1, 3), 1, "<duration>1</duration>"}};
    for (const Case& c : cases) {
        const std::string text =
            atomXML(noteAtom(Pitch::midi(60), c.sounding), c.divisions, false, false, false);
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

// MIDI 128 has no spelling, but its time has to be kept or whatever follows in the voice would
// move earlier. The note therefore turns into a rest with the same duration, voice and type.
TEST(MusicXMLNoteWriter, UnspellableNoteIsARestInsideANote) {
    const std::string text = atomXML(noteAtom(Pitch::midi(128)), 480, false, false, false);
    EXPECT_EQ(text,
              "      <note>\n        <rest/>\n        <duration>480</duration>\n        <voice>1</voice>\n"
              "        <type>quarter</type>\n      </note>\n");
}

TEST(MusicXMLNoteWriter, ChordWithTupletBeamSlurAndFermata) {
    // A written eighth is 1/2 of a quarter; three in the time of two make it 1/2 × 2/3 = 1/3,
    // which at 480 divisions is the 160 expected below.
    Atom atom = noteAtom(Pitch::midi(60), Fraction(1, 3));
    atom.kind = AtomKind::chord({Pitch::midi(60), Pitch::midi(64)});
    atom.rawDuration = NoteDuration::eighth;
    atom.tupletRatio = TupletRatio{3, 2, NoteDuration::eighth};
    // The fields of a bracket are its number, whether it starts here, whether it stops here, and
    // then the actual and normal note counts.
    atom.tupletBrackets = {{1, true, false, 3, 2}};
    atom.beam = BeamKind::begin;
    atom.slur.emitStart = true;
    // One tie shows up twice in the output: as <tie>, which is about sound, and as <tied> among
    // the notations, which is about the drawn curve.
    atom.tieAuthoredStart = true;
    atom.marks = {NotationMark::fermata(FermataShape::angled)};
    atom.articulation = Articulation::marcato;
    // The child order is fixed by the MusicXML schema, so the whole text is compared. The second
    // chord member is marked with <chord/> and repeats the duration, tie, time modification,
    // articulation and fermata. Beam, tuplet bracket and slur belong to the chord as a whole and
    // appear on its first note only; repeating them would open them twice.
    EXPECT_EQ(atomXML(atom, 480, false, false, false),
              "      <note>\n"
              "        <pitch>\n          <step>C</step>\n          <octave>4</octave>\n        </pitch>\n"
              "        <duration>160</duration>\n"
              "        <tie type=\"start\"/>\n"
              "        <voice>1</voice>\n"
              "        <type>eighth</type>\n"
              "        <time-modification>\n"
              "          <actual-notes>3</actual-notes>\n"
              "          <normal-notes>2</normal-notes>\n"
              "          <normal-type>eighth</normal-type>\n"
              "        </time-modification>\n"
              "        <beam number=\"1\">begin</beam>\n"
              "        <notations>\n"
              "          <tied type=\"start\"/>\n"
              "          <tuplet type=\"start\" number=\"1\"/>\n"
              "          <slur number=\"1\" type=\"start\"/>\n"
              "          <articulations>\n"
              "            <strong-accent/>\n"
              "          </articulations>\n"
              "          <fermata>angled</fermata>\n"
              "        </notations>\n"
              "      </note>\n"
              "      <note>\n"
              "        <chord/>\n"
              "        <pitch>\n          <step>E</step>\n          <octave>4</octave>\n        </pitch>\n"
              "        <duration>160</duration>\n"
              "        <tie type=\"start\"/>\n"
              "        <voice>1</voice>\n"
              "        <type>eighth</type>\n"
              "        <time-modification>\n"
              "          <actual-notes>3</actual-notes>\n"
              "          <normal-notes>2</normal-notes>\n"
              "          <normal-type>eighth</normal-type>\n"
              "        </time-modification>\n"
              "        <notations>\n"
              "          <tied type=\"start\"/>\n"
              "          <articulations>\n"
              "            <strong-accent/>\n"
              "          </articulations>\n"
              "          <fermata>angled</fermata>\n"
              "        </notations>\n"
              "      </note>\n");
}

TEST(MusicXMLNoteWriter, NestedTupletsUseTheFullFormAndCloseInnerLast) {
    NotationsInput input;
    input.brackets = {{2, true, false, 5, 4}, {1, true, false, 3, 2}};
    // The combined ratio of both brackets: 5/4 × 3/2 = 15/8. Neither bracket equals it, so each
    // has to state its own numbers.
    input.tupletRatio = TupletRatio{15, 8, std::nullopt};
    input.type = "16th";
    input.nestedTuplets = true;
    const std::string starts = notationsXML(input);
    // The tag ends in ">" and not "/>", meaning it has children, which is the full form. Being
    // also the first start in the text, it shows that starts follow the order of the list.
    EXPECT_EQ(starts.find("<tuplet type=\"start\" number=\"2\">"), starts.find("<tuplet type=\"start\""));
    // The note type inside the full form is taken from the input's type, here 16th.
    EXPECT_NE(starts.find("              <tuplet-number>5</tuplet-number>\n              "
                          "<tuplet-type>16th</tuplet-type>\n"),
              std::string::npos);
    EXPECT_LT(starts.find("number=\"2\">"), starts.find("number=\"1\">"));

    // Stops come out in the reverse of the list order, so the bracket listed first opens first and
    // closes last. A stop needs nothing but its number, even when tuplets are nested.
    input.brackets = {{2, false, true, 5, 4}, {1, false, true, 3, 2}};
    EXPECT_EQ(notationsXML(input), "        <notations>\n          <tuplet type=\"stop\" number=\"1\"/>\n"
                                   "          <tuplet type=\"stop\" number=\"2\"/>\n        </notations>\n");

    // Without nesting, a bracket that matches the ratio gets the short form; one that differs the long form.
    NotationsInput plain;
    plain.brackets = {{1, true, false, 3, 2}};
    plain.tupletRatio = TupletRatio{3, 2, std::nullopt};
    EXPECT_EQ(notationsXML(plain),
              "        <notations>\n          <tuplet type=\"start\" number=\"1\"/>\n        </notations>\n");
    // The nested flag alone switches the same matching 3:2 bracket from the short form to the full
    // one. No type was set on this input, and the full form then names a quarter.
    plain.nestedTuplets = true;
    const std::string full = notationsXML(plain);
    EXPECT_NE(full.find("<tuplet-number>3</tuplet-number>"), std::string::npos);
    EXPECT_NE(full.find("<tuplet-number>2</tuplet-number>"), std::string::npos);
    EXPECT_NE(full.find("<tuplet-type>quarter</tuplet-type>"), std::string::npos);
}

TEST(MusicXMLNoteWriter, ATupletOfOneNoteHasNoBracket) {
    // Its time modification says what it is; a bracket opening and closing on it is read by notation
    // programs as a stop before any start. The other bracket on the same note stays.
    Atom one = noteAtom(Pitch::midi(60), Fraction(2, 3));
    // noteAtom made the written length 2/3 as well, which is no plain note value. It has to go
    // back to a quarter, which the 3:2 ratio shortens to the sounding 2/3.
    one.rawDuration = NoteDuration::fraction(Fraction(1, 1));
    one.tupletRatio = TupletRatio{3, 2, std::nullopt};
    // Start and stop are both set, which is how a bracket covering a single note looks.
    one.tupletBrackets = {{1, true, true, 3, 2}};
    const std::string alone = atomXML(one, 480, false, false, false);
    EXPECT_NE(alone.find("<actual-notes>3</actual-notes>"), std::string::npos) << alone;
    EXPECT_EQ(alone.find("<tuplet"), std::string::npos) << alone;
    // With its one bracket dropped the note has nothing left to notate, so the wrapper element
    // must vanish too and not stay behind empty.
    EXPECT_EQ(alone.find("<notations>"), std::string::npos) << alone;
    // The copy keeps the ratio and the bracket, so this shows that rests go through the same rule.
    Atom rest = one;
    rest.kind = AtomKind::rest();
    EXPECT_EQ(atomXML(rest, 480, false, false, false).find("<notations>"), std::string::npos);

    // Bracket 2 starts and stops on this note and is dropped; bracket 1 only stops here, having
    // started on an earlier note, and must be kept or it would never close.
    one.tupletBrackets = {{2, true, true, 3, 2}, {1, false, true, 5, 4}};
    const std::string inner = atomXML(one, 480, false, true, false);
    EXPECT_EQ(inner.find("number=\"2\""), std::string::npos) << inner;
    EXPECT_NE(inner.find("<tuplet type=\"stop\" number=\"1\"/>"), std::string::npos) << inner;
}

TEST(MusicXMLNoteWriter, ALevelGivenAsANumberIsEveryNotesOwnDynamics) {
    Atom chord = noteAtom(Pitch::midi(60));
    chord.kind = AtomKind::chord({Pitch::midi(60), Pitch::midi(64)});
    chord.dynamic = Dynamic::raw(0.5);
    const std::string text = atomXML(chord, 480, false, false, false);
    size_t notes = 0;
    // Counts the note tags that carry the attribute. Each search begins one character past the
    // last hit, so the loop moves on and ends at npos. Both chord members must have it, since each
    // is a <note> of its own.
    for (size_t at = text.find("<note dynamics=\"70.556\">"); at != std::string::npos;
         at = text.find("<note dynamics=\"70.556\">", at + 1))
        ++notes;
    EXPECT_EQ(notes, 2u) << text;
    // A piece of a note split at a bar line plays at the note's velocity too; a mark is a direction.
    AtomPiece piece;
    piece.type = "eighth";
    // A bare tag would mean the piece had lost the attribute.
    EXPECT_EQ(atomPieceXML(chord, piece, false).find("<note>"), std::string::npos);
    chord.dynamic = Dynamic::f;
    EXPECT_EQ(atomXML(chord, 480, false, false, false).find("dynamics="), std::string::npos);
}

TEST(MusicXMLNoteWriter, NotationMarksAndGlissandi) {
    NotationsInput input;
    input.tiedStop = true;
    input.tiedStart = true;
    // The label holds a character that is special in XML, and the output must have it escaped as
    // a&lt;b.
    input.glissandoStart = Glissando{GlissandoKind::slide, GlissandoLineType::wavy, "a<b"};
    // No kind is set for the stop, and it is written as a glissando even though the start is a
    // slide: the two ends are independent, because the stop closes a line begun on an earlier
    // note.
    input.glissandoStop = true;
    input.articulation = Articulation::accent;
    // Repeats are treated by group. The accent and staccato marks merge with each other and with
    // the accent set as articulation, leaving one of each, while the doubled up-bow is written
    // twice. Left-hand pizzicato comes out as <stopped/>, and a normal fermata has no text, unlike
    // the angled one.
    input.marks = {NotationMark::upBow,
                   NotationMark::upBow,
                   NotationMark::accent,
                   NotationMark::staccato,
                   NotationMark::staccato,
                   NotationMark::leftHandPizzicato,
                   NotationMark::fermata(FermataShape::normal)};
    EXPECT_EQ(notationsXML(input),
              "        <notations>\n"
              "          <tied type=\"stop\"/>\n"
              "          <tied type=\"start\"/>\n"
              "          <slide type=\"start\" line-type=\"wavy\" number=\"1\">a&lt;b</slide>\n"
              "          <glissando type=\"stop\" number=\"1\"/>\n"
              "          <technical>\n"
              "            <up-bow/>\n"
              "            <up-bow/>\n"
              "            <stopped/>\n"
              "          </technical>\n"
              "          <articulations>\n"
              "            <accent/>\n"
              "            <staccato/>\n"
              "          </articulations>\n"
              "          <fermata/>\n"
              "        </notations>\n");
    NotationsInput legato;
    legato.articulation = Articulation::legato;
    // Legato has no element among the notations, so nothing remains and the result is an empty
    // string, without a wrapper.
    EXPECT_EQ(notationsXML(legato), "");
    legato.glissandoStop = true;
    // Setting the kind of the stop changes its element from the glissando seen above to a slide.
    legato.glissandoStopKind = GlissandoKind::slide;
    EXPECT_NE(notationsXML(legato).find("<slide type=\"stop\" number=\"1\"/>"), std::string::npos);
}

TEST(MusicXMLNoteWriter, RestsGraceNotesAndDisplay) {
    // The kind is left at its default, which is written as a rest.
    Atom rest;
    rest.rawDuration = NoteDuration::fraction(Fraction(3, 1));
    rest.soundingDuration = Fraction(3, 1);
    rest.display.size = NoteSize::cue;
    // Three quarters make a dotted half, and 3 × 480 = 1440. The cue size set above leaves no
    // trace on a rest's type.
    EXPECT_EQ(atomXML(rest, 480, false, false, false),
              "      <note>\n        <rest/>\n        <duration>1440</duration>\n"
              "        <voice>1</voice>\n        <type>half</type>\n"
              "        <dot/>\n      </note>\n");
    // With the first and last flags on, the rest is marked as filling the measure and names its
    // staff. Type and dot disappear, since such a rest stands for the measure whatever its length;
    // the duration is still needed to advance time.
    EXPECT_EQ(atomXML(rest, 480, true, false, true),
              "      <note>\n        <rest measure=\"yes\"/>\n"
              "        <duration>1440</duration>\n        <voice>1</voice>\n"
              "        <staff>1</staff>\n      </note>\n");
    // Unlike the single-note bracket, one that only starts on a rest must be written, or its later
    // stop would have no partner.
    rest.tupletBrackets = {{1, true, false, 3, 2}};
    EXPECT_NE(atomXML(rest, 480, false, false, false)
                  .find("<notations>\n          <tuplet type=\"start\" number=\"1\"/>"),
              std::string::npos);

    Atom cue = noteAtom(Pitch::midi(60));
    cue.display.size = NoteSize::cue;
    cue.display.hideStem = true;
    cue.display.notehead = Notehead::other("a&b");
    const std::string text = atomXML(cue, 480, false, false, false);
    // Stem and notehead must follow the type in that order, and the custom notehead name is
    // escaped like other text.
    EXPECT_NE(text.find("<type size=\"cue\">quarter</type>\n        <stem>none</stem>\n        "
                        "<notehead>a&amp;b</notehead>"),
              std::string::npos);

    // A grace note takes no time of its own, so it has no <duration>. The arguments after the
    // pitch give the slash and the voice.
    EXPECT_EQ(graceNoteXML(Pitch::midi(62), true, 2),
              "      <note>\n        <grace slash=\"yes\"/>\n"
              "        <pitch>\n          <step>D</step>\n"
              "          <octave>4</octave>\n        </pitch>\n"
              "        <voice>2</voice>\n        <type>eighth</type>\n      </note>\n");
    // A grace note needs a pitch: one that cannot be spelled is dropped, not written as an invalid note.
    EXPECT_EQ(graceNoteXML(Pitch::midi(200), false, 1), "");

    Atom tuplet = noteAtom(Pitch::midi(60));
    // 5/4 of a quarter is no single note value, dotted or not, so there is no name for it. The
    // normal type is left out and the time modification closes right after the counts.
    tuplet.tupletRatio = TupletRatio{3, 2, NoteDuration::fraction(Fraction(5, 4))};
    EXPECT_NE(atomXML(tuplet, 480, false, false, false)
                  .find("<normal-notes>2</normal-notes>\n        </time-modification>"),
              std::string::npos);
    // The same length as the note's own: the type is omitted instead of being rounded to a near
    // one.
    Atom odd = noteAtom(Pitch::midi(60), Fraction(5, 4));
    EXPECT_EQ(atomXML(odd, 480, false, false, false).find("<type>"), std::string::npos);
}

TEST(MusicXMLNoteWriter, ZeroDurationAtoms) {
    Atom clef;
    clef.kind = AtomKind::clefChange(Clef::treble8vb);
    // The staff is stored on the atom but reaches the output only when the second argument is
    // true, as the two calls show.
    clef.staff = 2;
    // On a part of several staves the change names its staff: unnumbered, it would change them all.
    EXPECT_EQ(zeroDurationAtomXML(clef, true),
              "      <attributes>\n        <clef number=\"2\">\n          <sign>G</sign>\n"
              "          <line>2</line>\n          <clef-octave-change>-1</clef-octave-change>\n"
              "        </clef>\n      </attributes>\n");
    EXPECT_EQ(zeroDurationAtomXML(clef, false),
              "      <attributes>\n        <clef>\n          <sign>G</sign>\n"
              "          <line>2</line>\n          <clef-octave-change>-1</clef-octave-change>\n"
              "        </clef>\n      </attributes>\n");
    Atom pedal;
    pedal.kind = AtomKind::pedalMark(PedalKind::stop);
    pedal.staff = 2;
    // A direction names its staff in a child element, where the clef used a number attribute.
    EXPECT_EQ(zeroDurationAtomXML(pedal, true),
              "      <direction placement=\"below\">\n        <direction-type>\n"
              "          <pedal type=\"stop\" line=\"yes\"/>\n        </direction-type>\n"
              "        <staff>2</staff>\n      </direction>\n");
    // A note takes time and is not this function's business; it answers with an empty string, so
    // appending the result adds nothing.
    EXPECT_EQ(zeroDurationAtomXML(noteAtom(Pitch::midi(60)), false), "");
}

TEST(MusicXMLDirections, DynamicsAndCurves) {
    // A level given as a number has no mark to print: its notes state their velocity themselves, in percent
    // of a forte's 90 of 127, and at an offset inside a note it is a sound's dynamics; a number beyond the
    // range plays as its end.
    EXPECT_EQ(dynamicsDirectionXML(Dynamic::raw(0.5)), "");
    // 0.5 of 127 is 63.5, and 63.5 / 90 is 70.556 percent. The 1.7 below is first held to 1,
    // giving 127 / 90 = 141.111 percent.
    EXPECT_EQ(dynamicsPercent(Dynamic::raw(0.5)), "70.556");
    EXPECT_EQ(dynamicsPercent(Dynamic::raw(1.7)), "141.111");
    EXPECT_EQ(dynamicsDirectionXML(Dynamic::raw(0.5), 240),
              "      <sound dynamics=\"70.556\">\n        <offset>240</offset>\n      </sound>\n");
    // Neither a number nor niente has a mark, so the wrapper comes back empty here. A caller that
    // wants no output for them has to test for that first.
    EXPECT_EQ(dynamicsXML(Dynamic::raw(0.5)), "          <dynamics>\n          </dynamics>\n");
    EXPECT_EQ(dynamicsXML(Dynamic::niente), "          <dynamics>\n          </dynamics>\n");
    EXPECT_EQ(dynamicsXML(Dynamic::pp), "          <dynamics>\n            <pp/>\n          </dynamics>\n");

    // Points lie between 0 and 1 along the curve's length and turn into offsets by point × length
    // × divisions, so the end is 1 × 1 × 480 = 480. The order matters: opening mark, wedge start,
    // wedge stop, closing mark.
    const std::string crescendo =
        dynamicCurveXML({{0.0, Dynamic::p}, {1.0, Dynamic::f}}, Fraction(1, 1), 480);
    EXPECT_EQ(
        crescendo,
        "      <direction placement=\"below\">\n        <direction-type>\n          <dynamics>\n"
        "            <p/>\n          </dynamics>\n        </direction-type>\n        <offset>0</offset>\n"
        "      </direction>\n"
        "      <direction placement=\"below\">\n        <direction-type>\n"
        "          <wedge type=\"crescendo\"/>\n        </direction-type>\n        <offset>0</offset>\n"
        "      </direction>\n"
        "      <direction placement=\"below\">\n        <direction-type>\n"
        "          <wedge type=\"stop\"/>\n        </direction-type>\n        <offset>480</offset>\n"
        "      </direction>\n"
        "      <direction placement=\"below\">\n        <direction-type>\n          <dynamics>\n"
        "            <f/>\n          </dynamics>\n        </direction-type>\n        <offset>480</offset>\n"
        "      </direction>\n");
    // The curve lasts two quarters, so its middle point is at 0.5 × 2 × 480 = 480. Niente has no
    // mark to print and is shown as an attribute of the wedge that grows from it or fades to it.
    const std::string niente = dynamicCurveXML(
        {{0.0, Dynamic::niente}, {0.5, Dynamic::mf}, {1.0, Dynamic::niente}}, Fraction(2, 1), 480);
    EXPECT_NE(niente.find("<wedge type=\"crescendo\" niente=\"yes\"/>"), std::string::npos);
    EXPECT_NE(niente.find("<wedge type=\"diminuendo\" niente=\"yes\"/>"), std::string::npos);
    EXPECT_NE(niente.find("<offset>480</offset>"), std::string::npos);

    // Counts start and stop wedges alike, so a single hairpin would give 2; the checks below need
    // only tell zero from some.
    const auto wedges = [](std::vector<DynamicCurvePoint> curve) {
        const std::string text = dynamicCurveXML(curve, Fraction(1, 1), 480);
        size_t count = 0;
        for (size_t at = text.find("<wedge"); at != std::string::npos; at = text.find("<wedge", at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(wedges({{0.0, Dynamic::f}, {1.0, Dynamic::f}}), 0u);
    // The first and last hit are the same when the mark stands there once: a level that does not
    // change is not printed again at the end.
    EXPECT_EQ(dynamicCurveXML({{0.0, Dynamic::f}, {1.0, Dynamic::f}}, Fraction(1, 1), 480).find("<f/>"),
              dynamicCurveXML({{0.0, Dynamic::f}, {1.0, Dynamic::f}}, Fraction(1, 1), 480).rfind("<f/>"));
    // The number 0.6 counts as no change from mf, so no hairpin is drawn. The mark is still
    // printed, as the check below shows, because the number before it printed none.
    EXPECT_EQ(wedges({{0.0, Dynamic::raw(0.6)}, {1.0, Dynamic::mf}}), 0u);
    EXPECT_NE(
        dynamicCurveXML({{0.0, Dynamic::raw(0.6)}, {1.0, Dynamic::mf}}, Fraction(1, 1), 480).find("<mf/>"),
        std::string::npos);
    // A rise draws its hairpin even when it ends on a number, which has no closing mark.
    EXPECT_NE(dynamicCurveXML({{0.0, Dynamic::mf}, {1.0, Dynamic::raw(2.0)}}, Fraction(1, 1), 480)
                  .find("crescendo"),
              std::string::npos);
    // -1 is held to 0, the level of niente, so the two ends are equal and nothing changes.
    EXPECT_EQ(wedges({{0.0, Dynamic::raw(-1.0)}, {1.0, Dynamic::niente}}), 0u);
    EXPECT_EQ(dynamicCurveXML({}, Fraction(1, 1), 480), "");
}

TEST(MusicXMLDirections, CollapsingRepeatsAtOneMomentAndStaff) {
    // Remembers what has been written and where. It has to be the same object for all the calls,
    // or no repeat would be noticed.
    DynamicsRecord written;
    std::string out;
    const DynamicDedupKey key{Fraction::zero, 1};
    appendDynamicsDirection(Dynamic::f, key, true, written, out);
    // Same mark, moment and staff as the call before, so the text stays at one direction.
    appendDynamicsDirection(Dynamic::f, key, true, written, out);
    EXPECT_EQ(out, dynamicsDirectionXML(Dynamic::f));
    // The staff is part of the key: the same mark at the same moment on staff 2 is not a repeat.
    appendDynamicsDirection(Dynamic::f, DynamicDedupKey{Fraction::zero, 2}, true, written, out);
    // With the flag off the mark is written although the record already holds it under this key.
    // That makes three directions in all: the first, the one for staff 2 and this one.
    appendDynamicsDirection(Dynamic::f, key, false, written, out);
    EXPECT_EQ(out, dynamicsDirectionXML(Dynamic::f) + dynamicsDirectionXML(Dynamic::f) +
                       dynamicsDirectionXML(Dynamic::f));
}

} // namespace
