// The reader puts every note at the time the document gives it: ties that continue some notes of a chord,
// divisions that change inside a part, metronome marks in other beat units than the quarter, the staves of
// a keyboard part, and durations their writer rounded, which its type states; octaves no pitch can sound in
// are not read.

#include "tests/musicxml/PlayedNotes.hpp"

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace QuenmoorSynth;

Score read(const std::string& xml) {
    return scoreFromMusicXML(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
}

/// A partwise document with one part whose measures are given, at 1 division per quarter unless a measure
/// says otherwise.
std::string document(const std::vector<std::string>& measures) {
    std::string xml =
        "<score-partwise><part-list><score-part id=\"P1\"><part-name>Piano</part-name></score-part>"
        "</part-list><part id=\"P1\">";
    for (size_t i = 0; i < measures.size(); ++i)
        xml += "<measure number=\"" + std::to_string(i + 1) + "\">" +
               (i == 0 ? "<attributes><divisions>1</divisions></attributes>" : "") + measures[i] +
               "</measure>";
    return xml + "</part></score-partwise>";
}

/// One note: step and octave ("C4"), duration in divisions, and extra children ("<chord/>", ties, voice).
std::string note(const std::string& name, int divisions, const std::string& extra = "") {
    const bool chord = extra.find("<chord/>") != std::string::npos;
    std::string rest = extra;
    if (chord) rest.erase(rest.find("<chord/>"), 8);
    return std::string("<note>") + (chord ? "<chord/>" : "") + "<pitch><step>" + name.substr(0, 1) +
           "</step><octave>" + name.substr(1) + "</octave></pitch><duration>" + std::to_string(divisions) +
           "</duration>" + rest + "</note>";
}

const std::string tieStart = "<tie type=\"start\"/>";
const std::string tieStop = "<tie type=\"stop\"/>";

using QuenmoorTest::Heard;

std::vector<Heard> heard(const Score& score) {
    return QuenmoorTest::heardNotes(score);
}

std::vector<Heard> sorted(std::vector<Heard> notes) {
    return QuenmoorTest::sortedNotes(std::move(notes));
}

TEST(ReaderTiming, TiesIntoAndOutOfChordsKeepEveryOnsetAndLength) {
    struct Case {
        std::string name;
        std::vector<std::string> measures;
        std::vector<Heard> expected;
    };
    const std::vector<Case> cases = {
        // The shape a notation program writes when a held note is joined by another: C4 goes on sounding
        // while E4 is struck at beat 2, and G4 follows at beat 4.
        {"note tied into a chord",
         {note("C4", 2, tieStart) + note("C4", 2, tieStop) + note("E4", 2, "<chord/>"), note("G4", 4)},
         {{0, 4, 60}, {2, 2, 64}, {4, 4, 67}}},
        // Only C4 is held; E4 and G4 are struck again.
        {"chord tied on one note",
         {note("C4", 2, tieStart) + note("E4", 2, "<chord/>") + note("G4", 2, "<chord/>") +
              note("C4", 2, tieStop) + note("E4", 2, "<chord/>") + note("G4", 2, "<chord/>"),
          note("A4", 4)},
         {{0, 4, 60}, {0, 2, 64}, {0, 2, 67}, {2, 2, 64}, {2, 2, 67}, {4, 4, 69}}},
        // A tied note of a chord continued by a single note: the other chord note keeps its length.
        {"chord note tied to a note",
         {note("C4", 2, tieStart) + note("E4", 2, "<chord/>") + note("C4", 1, tieStop) + note("G4", 1)},
         {{0, 3, 60}, {0, 2, 64}, {3, 1, 67}}},
        // A whole chord tied on stays one chord.
        {"whole chord tied",
         {note("C4", 2, tieStart) + note("E4", 2, "<chord/>" + tieStart) + note("C4", 1, tieStop) +
          note("E4", 1, "<chord/>" + tieStop) + note("G4", 1)},
         {{0, 3, 60}, {0, 3, 64}, {3, 1, 67}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(heard(read(document(c.measures))), sorted(c.expected));
    }

    // A whole chord tied on is still one element of the part.
    const Score whole = read(document(cases.back().measures));
    ASSERT_EQ(whole.parts()[0].elements().size(), 2u);
    EXPECT_EQ(whole.parts()[0].elements()[0].kind(), ScoreElement::Kind::chord);
}

TEST(ReaderTiming, DivisionsChangedInsideAPartLeaveEarlierTimesAlone) {
    // Four quarters at 1 division, then 2 divisions per quarter with a second voice under the first.
    const std::string changed = "<attributes><divisions>2</divisions></attributes>" + note("D4", 8) +
                                "<backup><duration>8</duration></backup>" + note("E4", 8, "<voice>2</voice>");
    EXPECT_EQ(heard(read(document({note("C4", 4), changed, note("F4", 4)}))),
              sorted({{0, 4, 60}, {4, 4, 62}, {4, 4, 64}, {8, 2, 65}}));

    // A backup across the change goes back by the new divisions.
    const std::string across = std::string("<attributes><divisions>4</divisions></attributes>") +
                               "<backup><duration>8</duration></backup>" + note("G4", 4, "<voice>2</voice>");
    EXPECT_EQ(heard(read(document({note("C4", 4) + across}))), sorted({{0, 4, 60}, {2, 1, 67}}));
}

TEST(ReaderTiming, MetronomeMarksCountInTheirBeatUnitAndSoundTempoWins) {
    struct Case {
        std::string direction;
        double bpm;
    };
    const auto metronome = [](const std::string& unit, const std::string& perMinute, bool dotted = false) {
        return "<direction-type><metronome><beat-unit>" + unit + "</beat-unit>" +
               (dotted ? "<beat-unit-dot/>" : "") + "<per-minute>" + perMinute +
               "</per-minute></metronome></direction-type>";
    };
    const std::vector<Case> cases = {
        {metronome("quarter", "96"), 96},
        {metronome("half", "60"), 120},
        {metronome("quarter", "80", true), 120},
        {metronome("eighth", "200"), 100},
        {metronome("half", "60") + "<sound tempo=\"120\"/>", 120},
        // Where the two disagree, the sound tempo is what a player plays.
        {metronome("quarter", "100") + "<sound tempo=\"90\"/>", 90},
        {"<sound tempo=\"72\"/>" + metronome("half", "30"), 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.direction);
        const Score score = read(document({"<direction>" + c.direction + "</direction>" + note("C4", 4)}));
        EXPECT_DOUBLE_EQ(score.bpm(), c.bpm);
    }

    // A tempo change later in the part is converted the same way.
    const Score changed =
        read(document({note("C4", 4), note("C4", 4),
                       "<direction>" + metronome("half", "40") + "</direction>" + note("C4", 4)}));
    ASSERT_EQ(changed.tempoChanges().size(), 1u);
    EXPECT_EQ(changed.tempoChanges()[0].measure(), 3);
    EXPECT_DOUBLE_EQ(changed.tempoChanges()[0].bpm(), 80);
}

/// A piano part: treble staff in voice 1, bass staff in voice 5, a clef change on the lower staff.
std::string pianoDocument() {
    const std::string attributes = "<attributes><divisions>1</divisions><staves>2</staves>"
                                   "<clef number=\"1\"><sign>G</sign><line>2</line></clef>"
                                   "<clef number=\"2\"><sign>F</sign><line>4</line></clef></attributes>";
    const std::string first = attributes + note("E5", 2, "<voice>1</voice><staff>1</staff>") +
                              note("D5", 2, "<voice>1</voice><staff>1</staff>") +
                              "<backup><duration>4</duration></backup>" +
                              note("C3", 4, "<voice>5</voice><staff>2</staff>");
    const std::string second =
        note("C5", 4, "<voice>1</voice><staff>1</staff>") + "<backup><duration>4</duration></backup>" +
        note("G2", 2, "<voice>5</voice><staff>2</staff>") +
        "<attributes><clef number=\"2\"><sign>G</sign><line>2</line></clef></attributes>" +
        note("G4", 2, "<voice>5</voice><staff>2</staff>");
    return "<score-partwise><part-list><score-part id=\"P1\"><part-name>Piano</part-name></score-part>"
           "</part-list><part id=\"P1\"><measure number=\"1\">" +
           first + "</measure><measure number=\"2\">" + second + "</measure></part></score-partwise>";
}

TEST(ReaderTiming, StaffNumbersBecomeTheStavesOfThePart) {
    const Score score = read(pianoDocument());
    ASSERT_EQ(score.parts().size(), 1u);
    const ScorePart& piano = score.parts()[0];
    EXPECT_EQ(piano.clef(), Clef::treble);
    const ScoreElements& staves = piano.elements();
    ASSERT_EQ(staves.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(staves[i].kind(), ScoreElement::Kind::staff);
        EXPECT_EQ(staves[i].group().number, int64_t(i + 1));
        ASSERT_EQ(staves[i].group().elements.size(), 1u);
        EXPECT_EQ(staves[i].group().elements[0].kind(), ScoreElement::Kind::voice);
    }
    EXPECT_EQ(staves[0].group().clef, Clef::treble);
    EXPECT_EQ(staves[1].group().clef, Clef::bass);
    // The lower staff's clef is its own, not a change in the upper one; its later change stays on it.
    const ScoreElements& upper = staves[0].group().elements[0].group().elements;
    const ScoreElements& lower = staves[1].group().elements[0].group().elements;
    EXPECT_TRUE(std::none_of(upper.begin(), upper.end(), [](const ScoreElement& e) {
        return e.kind() == ScoreElement::Kind::clefChange;
    }));
    EXPECT_EQ(std::count_if(lower.begin(), lower.end(),
                            [](const ScoreElement& e) { return e.kind() == ScoreElement::Kind::clefChange; }),
              1);
    EXPECT_EQ(heard(score), sorted({{0, 2, 76}, {2, 2, 74}, {0, 4, 48}, {4, 4, 72}, {4, 2, 43}, {6, 2, 67}}));

    // Written again, the part keeps its two staves and its notes.
    const std::string written = toMusicXMLString(score);
    EXPECT_NE(written.find("<staves>2</staves>"), std::string::npos);
    const Score again = read(written);
    ASSERT_EQ(again.parts()[0].elements().size(), 2u);
    EXPECT_EQ(again.parts()[0].elements()[1].group().clef, Clef::bass);
    EXPECT_EQ(heard(again), heard(score));
    // The clef change is written for the lower staff only, and read back there.
    size_t lowerClefs = 0;
    for (size_t at = written.find("<clef number=\"2\">"); at != std::string::npos;
         at = written.find("<clef number=\"2\">", at + 1))
        ++lowerClefs;
    EXPECT_EQ(lowerClefs, 2u);
    EXPECT_EQ(written.find("<clef>"), std::string::npos);
    EXPECT_EQ(again.parts()[0].elements(), score.parts()[0].elements());
}

// A writer that rounds each duration to its divisions (a septuplet 16th of 160 divisions written as 23)
// makes a bar a division long; a note whose duration is less than one division from what its type, dots and
// time modification state is read as they state it, so that every bar starts on its bar line, also for the
// voice a backup of the rounded bar returns to. A note a whole division off, or without a type, keeps its
// duration, and so a short bar keeps its length.
TEST(ReaderTiming, ADurationRoundedByItsWriterIsReadAsItsTypeStates) {
    const auto septuplet = [](const std::string& name, int divisions) {
        return note(name, divisions,
                    "<voice>1</voice><type>16th</type><time-modification><actual-notes>7</actual-notes>"
                    "<normal-notes>4</normal-notes></time-modification>");
    };
    std::string bar = "<attributes><divisions>160</divisions></attributes>";
    for (int k = 0; k < 7; ++k)
        bar += septuplet("C5", 23);
    bar += note("D5", 480, "<voice>1</voice><type>half</type><dot/>") +
           "<backup><duration>641</duration></backup>" +
           note("C3", 640, "<voice>2</voice><type>whole</type>");
    const Score score = read(document(
        {bar, note("E5", 640, "<type>whole</type>"),
         // A quarter a whole division long, one without a type, a short bar.
         note("F5", 161, "<type>quarter</type>") + note("G5", 159) + note("A5", 160, "<type>quarter</type>"),
         note("B5", 640, "<type>whole</type>")}));
    std::vector<Heard> expected;
    for (int k = 0; k < 7; ++k)
        expected.push_back({k / 7.0, 1 / 7.0, 72});
    expected.push_back({1, 3, 74});
    expected.push_back({0, 4, 48});
    expected.push_back({4, 4, 76});
    expected.push_back({8, 161 / 160.0, 77});
    expected.push_back({8 + 161 / 160.0, 159 / 160.0, 79});
    expected.push_back({10, 1, 81});
    expected.push_back({11, 4, 83});
    const std::vector<Heard> played = heard(score);
    ASSERT_EQ(played.size(), expected.size());
    for (const Heard& e : sorted(expected)) {
        const auto found = std::find_if(played.begin(), played.end(), [&](const Heard& p) {
            return p.midi == e.midi && std::abs(p.beat - e.beat) < 1e-9 &&
                   std::abs(p.duration - e.duration) < 1e-9;
        });
        EXPECT_NE(found, played.end()) << e;
    }
    // The septuplets are exact sevenths, not 23/160 of a quarter.
    const auto first =
        std::find_if(played.begin(), played.end(), [](const Heard& p) { return p.midi == 72; });
    ASSERT_NE(first, played.end());
    EXPECT_EQ(first->duration, 1 / 7.0);
}

// A note whose octave no MIDI pitch lies in, or whose octave is not a whole number, has no pitch, as
// notation programs read it: it becomes a rest of its length (a chord note or grace note without a pitch is
// left out), never a pitch the document does not hold. The octaves at both ends of the range are read.
TEST(ReaderTiming, OctavesNoPitchCanSoundInAreNotRead) {
    struct Case {
        std::string octave;
        std::optional<int64_t> read;
    };
    const std::vector<Case> cases = {{"999999999999999999", std::nullopt},
                                     {"-999999999999999999", std::nullopt},
                                     {"9223372036854775807", std::nullopt},
                                     {"10", std::nullopt},
                                     {"-2", std::nullopt},
                                     {"x", std::nullopt},
                                     {"4.5", std::nullopt},
                                     {"12345678901234567890", std::nullopt},
                                     {"", std::nullopt},
                                     {"4 4", std::nullopt},
                                     {"9", 9},
                                     {"-1", -1}};
    const auto note = [](const std::string& octave, const std::string& more = "") {
        return "<note>" + more + "<pitch><step>G</step><octave>" + octave +
               "</octave></pitch><duration>4</duration></note>";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.octave);
        const Score score = read(document({note(c.octave)}));
        const ScoreElements& elements = score.parts()[0].elements();
        ASSERT_EQ(elements.size(), 1u);
        if (c.read) {
            EXPECT_EQ(elements[0].sounding().pitches.front().octave(), *c.read);
        } else {
            EXPECT_EQ(elements[0], ScoreElement::rest(elements[0].duration().value()));
            EXPECT_EQ(elements[0].duration()->asFraction(), Fraction(4, 1));
        }
        // Playing the score and writing it as a MIDI file do not stop the program.
        EXPECT_FALSE(toMIDIFileBytes(score).empty());
        EXPECT_EQ(score.parts()[0].flatten().size(), c.read ? 1u : 0u);
    }
    for (const std::string bad : {"12", "4.5", ""}) {
        SCOPED_TRACE("chord and grace notes in octave '" + bad + "'");
        const Score chord =
            read(document({note("4") + note(bad, "<chord/>") + note(bad, "<grace/>") + note("5")}));
        const ScoreElements& elements = chord.parts()[0].elements();
        ASSERT_EQ(elements.size(), 2u);
        EXPECT_EQ(elements[0].sounding().pitches, std::vector<Pitch>{Pitch::named(NoteName::g, 4)});
        EXPECT_EQ(elements[1].sounding().pitches, std::vector<Pitch>{Pitch::named(NoteName::g, 5)});
    }
}

} // namespace
