// A staff is written in at most four voices, which is all that notation programs keep: notes of one chord
// that differ in length (a note tied on under a chord struck again, read back as a layer of its own) return
// to their voice as chords tied note by note, layers that do not overlap share a voice, and whatever is left
// joins a voice as chords. Checked on the documents we write, read back by us and played by mscore3, from a
// staff of three voices tied into chords and from a grand staff that mscore3 makes of a MIDI file.

#include "QuenmoorSynth/musicxml/MusicXMLReader.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLWriter.hpp"
#include "tests/musicxml/PlayedNotes.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace QuenmoorSynth;
using QuenmoorTest::Heard;
using QuenmoorTest::heardNotes;
using QuenmoorTest::readBack;
using QuenmoorTest::sortedNotes;

namespace {

// A note; `tie` is "start", "stop" or empty.
std::string noteXML(const std::string& step, int octave, int duration, int voice, const std::string& tie = "",
                    bool chord = false) {
    return std::string("<note>") + (chord ? "<chord/>" : "") + "<pitch><step>" + step + "</step><octave>" +
           std::to_string(octave) + "</octave></pitch><duration>" + std::to_string(duration) + "</duration>" +
           (tie.empty() ? "" : "<tie type=\"" + tie + "\"/>") + "<voice>" + std::to_string(voice) +
           "</voice><type>" + (duration == 1 ? "quarter" : "half") + "</type>" +
           (tie.empty() ? "" : "<notations><tied type=\"" + tie + "\"/></notations>") + "</note>";
}

// One staff in three voices, each a chord one of whose notes is tied on into the next chord, as a notation
// program writes a note held while the chord around it is struck again.
std::string threeVoicesTiedIntoChords() {
    const auto voice = [&](int v, const std::string& held, int heldOctave, const std::string& first,
                           const std::string& second, int octave, const std::string& last) {
        return noteXML(held, heldOctave, 1, v, "start") + noteXML(first, octave, 1, v, "", true) +
               noteXML(held, heldOctave, 1, v, "stop") + noteXML(second, octave, 1, v, "", true) +
               noteXML(last, octave, 2, v);
    };
    const std::string backup = "<backup><duration>4</duration></backup>";
    return "<score-partwise version=\"4.0\"><part-list><score-part id=\"P1\"><part-name>Choir</part-name>"
           "</score-part></part-list><part id=\"P1\"><measure "
           "number=\"1\"><attributes><divisions>1</divisions>"
           "<time><beats>4</beats><beat-type>4</beat-type></time></attributes>" +
           voice(1, "C", 5, "E", "G", 5, "D") + backup + voice(2, "E", 4, "G", "A", 4, "B") + backup +
           voice(3, "C", 4, "D", "F", 3, "C") + "</measure></part></score-partwise>";
}

const std::vector<Heard> threeVoicesHeard = sortedNotes({{0, 2, 72},
                                                         {0, 1, 76},
                                                         {1, 1, 79},
                                                         {2, 2, 74},
                                                         {0, 2, 64},
                                                         {0, 1, 67},
                                                         {1, 1, 69},
                                                         {2, 2, 71},
                                                         {0, 2, 60},
                                                         {0, 1, 50},
                                                         {1, 1, 53},
                                                         {2, 2, 48}});

// The voices of each staff of a written part, and whether every note of a part on several staves names its
// staff (grace notes excepted).
struct WrittenVoices {
    std::map<int64_t, std::set<int64_t>> byStaff;
    bool everyNoteNamesItsStaff = true;
};

WrittenVoices writtenVoices(const std::string& text) {
    WrittenVoices found;
    const bool staves = text.find("<staves>") != std::string::npos;
    for (size_t at = text.find("<note"); at != std::string::npos; at = text.find("<note", at + 1)) {
        if (text[at + 5] != '>' && text[at + 5] != ' ') continue;
        const std::string note = text.substr(at, text.find("</note>", at) - at);
        const auto number = [&](const std::string& tag) -> std::optional<int64_t> {
            const size_t from = note.find("<" + tag + ">");
            if (from == std::string::npos) return std::nullopt;
            return std::stoll(note.substr(from + tag.size() + 2));
        };
        const std::optional<int64_t> staff = number("staff");
        if (staves && !staff && note.find("<grace") == std::string::npos)
            found.everyNoteNamesItsStaff = false;
        found.byStaff[staff.value_or(1)].insert(number("voice").value_or(1));
    }
    return found;
}

TEST(MusicXMLVoices, ThreeVoicesTiedIntoChordsAreWrittenInThreeVoices) {
    const Score read = readBack(threeVoicesTiedIntoChords());
    ASSERT_EQ(heardNotes(read), threeVoicesHeard);
    const std::string text = toMusicXMLString(read);
    EXPECT_EQ(writtenVoices(text).byStaff, (std::map<int64_t, std::set<int64_t>>{{1, {1, 2, 3}}})) << text;
    // The held note is tied on alone, from a chord of both notes into the chord struck with it.
    EXPECT_NE(text.find("<step>C</step>\n          <octave>5</octave>\n        </pitch>\n        "
                        "<duration>480</duration>\n        <tie type=\"start\"/>"),
              std::string::npos)
        << text;
    EXPECT_EQ(heardNotes(readBack(text)), threeVoicesHeard);
}

ScorePart partOf(ScoreElements elements) {
    return ScorePart("Piano", 0, Clef::treble, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::move(elements));
}

Score scoreOf(ScoreElements elements) {
    return Score(120, TimeSignature(4, 4), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
                 {partOf(std::move(elements))});
}

ScoreElement layer(int64_t voice, std::vector<std::pair<Fraction, int64_t>> restsAndNotes, Fraction length) {
    ScoreElements elements;
    for (const auto& [rest, midi] : restsAndNotes) {
        if (rest > Fraction::zero) elements.push_back(Rest(NoteDuration::fraction(rest)));
        elements.push_back(NoteMIDI(midi, NoteDuration::fraction(length)));
    }
    return ScoreElement::voice(voice, std::move(elements));
}

TEST(MusicXMLVoices, AStaffIsWrittenInAtMostFourVoices) {
    struct Case {
        std::string what;
        Score score;
        std::map<int64_t, size_t> voicesByStaff;
    };
    const Fraction whole(4, 1), half(2, 1);
    std::vector<Case> cases;
    // Six voices sounding together, each with its own rhythm: the last two join voices as chords.
    {
        ScoreElements layers;
        for (int64_t v = 1; v <= 6; ++v)
            layers.push_back(layer(v, {{Fraction(v - 1, 4), 60 + 2 * v}}, whole));
        cases.push_back({"six voices at once", scoreOf(std::move(layers)), {{1, 4}}});
    }
    // Six voices one after another: they share voices where they do not overlap.
    {
        ScoreElements layers;
        for (int64_t v = 1; v <= 6; ++v)
            layers.push_back(layer(v, {{Fraction(4 * (v - 1), 1), 60 + v}}, whole));
        cases.push_back({"six voices one after another", scoreOf(std::move(layers)), {{1, 4}}});
    }
    // Two staves of five voices each, in their own staff layers.
    {
        ScoreElements staves;
        for (int64_t staff = 1; staff <= 2; ++staff) {
            ScoreElements layers;
            for (int64_t v = 1; v <= 5; ++v)
                layers.push_back(layer(v, {{Fraction(v - 1, 2), 36 + 24 * staff + v}, {half, 40 + v}}, half));
            staves.push_back(
                ScoreElement::staff(staff, staff == 1 ? Clef::treble : Clef::bass, std::move(layers)));
        }
        cases.push_back({"two staves of five voices", scoreOf(std::move(staves)), {{1, 4}, {2, 4}}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = toMusicXMLString(c.score);
        const WrittenVoices written = writtenVoices(text);
        std::map<int64_t, size_t> counts;
        std::set<int64_t> seen;
        for (const auto& [staff, voices] : written.byStaff) {
            counts[staff] = voices.size();
            // A voice belongs to one staff.
            for (const int64_t voice : voices)
                EXPECT_TRUE(seen.insert(voice).second) << voice;
        }
        EXPECT_EQ(counts, c.voicesByStaff) << text;
        EXPECT_TRUE(written.everyNoteNamesItsStaff) << text;
        EXPECT_EQ(heardNotes(readBack(text)), heardNotes(c.score));
    }
}

void expectSameNotes(const std::vector<Heard>& played, const std::vector<Heard>& expected) {
    ASSERT_EQ(played.size(), expected.size());
    for (size_t i = 0; i < played.size(); ++i) {
        EXPECT_DOUBLE_EQ(played[i].beat, expected[i].beat) << i;
        EXPECT_EQ(played[i].midi, expected[i].midi) << i;
        EXPECT_DOUBLE_EQ(played[i].duration, expected[i].duration) << i;
    }
}

// The notation program plays our copy of the three voices as it plays the document it was given.
TEST(MusicXMLVoices, NotationProgramPlaysThreeVoicesTiedIntoChordsFromOurCopy) {
    if (!QuenmoorTest::haveProgram("mscore3")) GTEST_SKIP() << "mscore3 (Debian musescore3) is missing";
    if (!QuenmoorTest::haveMido()) GTEST_SKIP() << "python3-mido is missing";
    QuenmoorTest::TemporaryFolder folder;
    const QuenmoorTest::NotationProgram program(folder);
    const std::string theirs = threeVoicesTiedIntoChords();
    const std::string ours = toMusicXMLString(readBack(theirs));
    QuenmoorTest::writeFileBytes(folder / "theirs.musicxml",
                                 std::vector<unsigned char>(theirs.begin(), theirs.end()));
    QuenmoorTest::writeFileBytes(folder / "ours.musicxml",
                                 std::vector<unsigned char>(ours.begin(), ours.end()));
    program.convert(folder / "theirs.musicxml", folder / "theirs.mid");
    program.convert(folder / "ours.musicxml", folder / "ours.mid");
    const std::vector<Heard> expected = QuenmoorTest::midiFileNotes(folder / "theirs.mid");
    ASSERT_EQ(expected.size(), threeVoicesHeard.size());
    expectSameNotes(QuenmoorTest::midiFileNotes(folder / "ours.mid"), expected);
}

// A piano track made with mido, of notes held from staggered onsets under a melody and over a bass: the
// notation program makes a grand staff of it in four voices per staff, with notes tied into chords. Read by
// us and written again, the program plays every note of our copy as it plays its own document.
TEST(MusicXMLVoices, NotationProgramPlaysOurCopyOfItsGrandStaffFromAMIDIFile) {
    if (!QuenmoorTest::haveProgram("mscore3")) GTEST_SKIP() << "mscore3 (Debian musescore3) is missing";
    if (!QuenmoorTest::haveMido()) GTEST_SKIP() << "python3-mido is missing";
    const std::string script =
        "import mido, sys\n"
        "mid = mido.MidiFile(ticks_per_beat=480)\n"
        "t = mido.MidiTrack(); mid.tracks.append(t)\n"
        "t.append(mido.Message('program_change', program=0, time=0))\n"
        "notes = [(0, 8, 72), (1, 7, 76), (2, 6, 79), (3, 5, 84), (4, 1, 86), (5, 1, 88), (6, 2, 86),\n"
        "         (0, 8, 48), (1, 7, 52), (2, 6, 55), (3, 5, 43), (4, 2, 41), (6, 2, 40),\n"
        "         (8, 1, 72), (8, 3, 67), (8, 1, 64), (8, 4, 48), (9, 3, 60), (9, 1, 76), (10, 2, 79),\n"
        "         (10, 2, 41)]\n"
        "events = []\n"
        "for on, d, p in notes:\n"
        "    events.append((on * 480, 1, p))\n"
        "    events.append(((on + d) * 480, 0, p))\n"
        "events.sort(key=lambda e: (e[0], e[1]))\n"
        "now = 0\n"
        "for tick, on, p in events:\n"
        "    t.append(mido.Message('note_on', note=p, velocity=80 if on else 0, time=tick - now))\n"
        "    now = tick\n"
        "mid.save(sys.argv[1])\n";
    QuenmoorTest::TemporaryFolder folder;
    const QuenmoorTest::NotationProgram program(folder);
    const auto made =
        QuenmoorTest::runTool({"/usr/bin/python3", "-c", script, (folder / "piano.mid").string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    program.convert(folder / "piano.mid", folder / "theirs.musicxml");
    program.convert(folder / "theirs.musicxml", folder / "theirs.mid");
    const Score score = scoreFromMusicXMLFile((folder / "theirs.musicxml").string());
    const std::string ours = toMusicXMLString(score);
    ASSERT_NE(ours.find("<staves>2</staves>"), std::string::npos);
    for (const auto& [staff, voices] : writtenVoices(ours).byStaff)
        EXPECT_LE(voices.size(), 4u) << staff;
    QuenmoorTest::writeFileBytes(folder / "ours.musicxml",
                                 std::vector<unsigned char>(ours.begin(), ours.end()));
    program.convert(folder / "ours.musicxml", folder / "ours.mid");
    const std::vector<Heard> expected = QuenmoorTest::midiFileNotes(folder / "theirs.mid");
    ASSERT_EQ(expected.size(), 21u);
    expectSameNotes(QuenmoorTest::midiFileNotes(folder / "ours.mid"), expected);
}

} // namespace
