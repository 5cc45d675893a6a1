// Every note of an exported document sits where playback puts it (two staves written without voices, voice
// layers at the start of the part, after its offset or in a later section, notes naming their own voice),
// checked by reading the document back and by the notation program's own MIDI; the size one export may reach;
// and Standard MIDI Files with chords, overlaps and hostile meters on their way to MusicXML.

#include "QuenmoorSynth/musicxml/MusicXMLExportError.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLReader.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLWriter.hpp"
#include "QuenmoorSynth/score/ScoreMIDIFile.hpp"
#include "tests/musicxml/PlayedNotes.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace QuenmoorSynth;
using QuenmoorTest::Heard;
using QuenmoorTest::heardNotes;
using QuenmoorTest::readBack;
using QuenmoorTest::sortedNotes;

namespace {

ScorePart partOf(ScoreElements elements, std::optional<ScoreOffset> offset = std::nullopt,
                 std::string name = "Piano") {
    return ScorePart(std::move(name), 0, Clef::treble, std::nullopt, std::nullopt, std::nullopt,
                     std::move(offset), std::move(elements));
}

Score scoreOf(std::vector<ScorePart> parts) {
    return Score(120, TimeSignature(4, 4), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
                 std::move(parts));
}

ScoreElements notes(std::vector<int64_t> midi, NoteDuration duration = NoteDuration::quarter) {
    ScoreElements list;
    for (const int64_t m : midi)
        list.push_back(NoteMIDI(m, duration));
    return list;
}

struct PlacementCase {
    std::string what;
    Score score;
    std::vector<Heard> expected;
};

std::vector<PlacementCase> placementCases() {
    std::vector<PlacementCase> cases;
    cases.push_back({"two staves without voices",
                     scoreOf({partOf({Staff(1, Clef::treble,
                                            [] {
                                                return notes({72, 74, 76, 77, 79});
                                            }),
                                      Staff(2, Clef::bass,
                                            [] {
                                                return notes({48, 43}, NoteDuration::whole);
                                            })})}),
                     {{0, 1, 72}, {0, 4, 48}, {1, 1, 74}, {2, 1, 76}, {3, 1, 77}, {4, 1, 79}, {4, 4, 43}}});
    cases.push_back({"voice layers after a part's offset",
                     scoreOf({partOf({Voice(1,
                                            [] {
                                                return notes({72, 74}, NoteDuration::half);
                                            }),
                                      Voice(2, [] { return notes({48}, NoteDuration::whole); })},
                                     ScoreOffset::measures(1))}),
                     {{4, 2, 72}, {4, 4, 48}, {6, 2, 74}}});
    cases.push_back(
        {"voice layers in a second section",
         Score::fromSections({ScoreSection{"A",
                                           std::nullopt,
                                           std::nullopt,
                                           {},
                                           RepeatStructure::none,
                                           std::nullopt,
                                           {partOf(notes({60, 62, 64, 65}), std::nullopt, "p")}},
                              ScoreSection{"B",
                                           std::nullopt,
                                           std::nullopt,
                                           {},
                                           RepeatStructure::none,
                                           std::nullopt,
                                           {partOf({Voice(1, [] { return notes({72}, NoteDuration::whole); }),
                                                    Voice(2,
                                                          [] {
                                                              return notes({48, 50}, NoteDuration::half);
                                                          })},
                                                   std::nullopt, "p")}}},
                             120, TimeSignature(4, 4)),
         {{0, 1, 60}, {1, 1, 62}, {2, 1, 64}, {3, 1, 65}, {4, 2, 48}, {4, 4, 72}, {6, 2, 50}}});
    cases.push_back(
        {"a layer after a line, and the line going on after it",
         scoreOf({partOf({NoteMIDI(60), NoteMIDI(62),
                          Voice(2, [] { return notes({55}, NoteDuration::half); }), NoteMIDI(64)})}),
         {{0, 1, 60}, {1, 1, 62}, {2, 1, 64}, {0, 2, 55}}});
    cases.push_back({"a layer after a line, after the part's offset",
                     scoreOf({partOf({NoteMIDI(60), NoteMIDI(62),
                                      Voice(2, [] { return notes({55}, NoteDuration::half); }), NoteMIDI(64)},
                                     ScoreOffset::measures(1))}),
                     {{4, 1, 60}, {5, 1, 62}, {6, 1, 64}, {4, 2, 55}}});
    cases.push_back(
        {"a note naming its own voice inside a line",
         scoreOf({partOf(
             {NoteMIDI(60), NoteMIDI(67, NoteDuration::quarter, NoteOptions().withVoice(2)), NoteMIDI(64)})}),
         {{0, 1, 60}, {1, 1, 67}, {2, 1, 64}}});
    return cases;
}

TEST(MusicXMLPlacement, PlaybackPutsEveryNoteWhereTheDocumentDoes) {
    for (const auto& c : placementCases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(heardNotes(c.score), sortedNotes(c.expected));
        const std::string text = toMusicXMLString(c.score);
        EXPECT_EQ(heardNotes(readBack(text)), sortedNotes(c.expected)) << text;
    }
}

// The first staff keeps voice 1; the second, written without a voice, comes after a backup in a voice of its
// own, on its own staff.
TEST(MusicXMLPlacement, SecondStaffWithoutVoicesIsWrittenInAVoiceOfItsOwn) {
    const std::string text = toMusicXMLString(placementCases().front().score);
    const size_t backup = text.find("<backup>\n        <duration>1920</duration>\n      </backup>");
    ASSERT_NE(backup, std::string::npos) << text;
    const size_t bass = text.find("<step>C</step>\n          <octave>3</octave>");
    EXPECT_LT(backup, bass);
    EXPECT_NE(text.find("<voice>2</voice>\n        <type>whole</type>\n        <staff>2</staff>"),
              std::string::npos)
        << text;
}

// The notation program's own playback of our documents: every note at the onset and with the length that our
// flattening gives it.
TEST(MusicXMLPlacement, NotationProgramPlaysEveryNoteWhereWeDo) {
    if (!QuenmoorTest::haveProgram("mscore3")) GTEST_SKIP() << "mscore3 (Debian musescore3) is missing";
    if (!QuenmoorTest::haveMido()) GTEST_SKIP() << "python3-mido is missing";
    for (const auto& c : placementCases()) {
        SCOPED_TRACE(c.what);
        QuenmoorTest::TemporaryFolder folder;
        const std::string text = toMusicXMLString(c.score);
        QuenmoorTest::writeFileBytes(folder / "score.musicxml",
                                     std::vector<unsigned char>(text.begin(), text.end()));
        QuenmoorTest::NotationProgram(folder).convert(folder / "score.musicxml", folder / "score.mid");
        const std::vector<Heard> heard = QuenmoorTest::midiFileNotes(folder / "score.mid");
        const std::vector<Heard> expected = sortedNotes(c.expected);
        ASSERT_EQ(heard.size(), expected.size());
        for (size_t i = 0; i < heard.size(); ++i) {
            EXPECT_DOUBLE_EQ(heard[i].beat, expected[i].beat) << i;
            EXPECT_EQ(heard[i].midi, expected[i].midi) << i;
            // The program plays a note a little shorter than written; never longer, never half as long.
            EXPECT_LE(heard[i].duration, expected[i].duration) << i;
            EXPECT_GT(heard[i].duration, 0.5 * expected[i].duration) << i;
        }
    }
}

// A grace note before a downbeat, alone and in one of two voices: the notation program plays it in the bar
// of the note it precedes, and the note before it keeps its place and length.
TEST(MusicXMLPlacement, NotationProgramPlaysAGraceNoteWithTheNoteItPrecedes) {
    if (!QuenmoorTest::haveProgram("mscore3")) GTEST_SKIP() << "mscore3 (Debian musescore3) is missing";
    if (!QuenmoorTest::haveMido()) GTEST_SKIP() << "python3-mido is missing";
    const auto line = [] {
        return ScoreElements{NoteMIDI(60, NoteDuration::whole), Grace(Pitch::midi(74)),
                             NoteMIDI(64, NoteDuration::whole)};
    };
    const std::vector<std::pair<std::string, Score>> cases{
        {"one voice", scoreOf({partOf(line())})},
        {"two voices", scoreOf({partOf({Voice(1, line), Voice(2, [] {
                                            return notes({48, 43}, NoteDuration::whole);
                                        })})})}};
    for (const auto& [what, score] : cases) {
        SCOPED_TRACE(what);
        QuenmoorTest::TemporaryFolder folder;
        const std::string text = toMusicXMLString(score);
        QuenmoorTest::writeFileBytes(folder / "score.musicxml",
                                     std::vector<unsigned char>(text.begin(), text.end()));
        QuenmoorTest::NotationProgram(folder).convert(folder / "score.musicxml", folder / "score.mid");
        const std::vector<Heard> heard = QuenmoorTest::midiFileNotes(folder / "score.mid");
        const auto played = [&](int64_t midi) {
            const auto found =
                std::find_if(heard.begin(), heard.end(), [&](const Heard& h) { return h.midi == midi; });
            return found == heard.end() ? std::optional<Heard>() : std::optional<Heard>(*found);
        };
        const auto grace = played(74), before = played(60), after = played(64);
        ASSERT_TRUE(grace && before && after) << text;
        EXPECT_GE(grace->beat, 4.0) << text;
        EXPECT_LT(grace->beat, 5.0);
        EXPECT_EQ(before->beat, 0.0);
        EXPECT_GT(before->duration, 3.5);
        EXPECT_GE(after->beat, 4.0);
    }
}

// One voice 100 000 bars long over 150 staves of one note each (a staff keeps at most four voices, so each
// note has a staff of its own): written out, every voice would fill every bar with rests (gigabytes of
// text). Refused before anything is written; a score of a fraction of that size is written.
TEST(MusicXMLPlacement, OneExportWritesABoundedNumberOfMeasures) {
    const auto layered = [](int64_t voices, int64_t bars) {
        ScoreElements layers{Voice(1, [bars] {
            return ScoreElements{NoteMIDI(60, NoteDuration::fraction(Fraction(4 * bars, 1)))};
        })};
        for (int64_t v = 2; v <= voices; ++v)
            layers.push_back(
                Staff(v, std::nullopt, [v] { return ScoreElements{Voice(v, [] { return notes({62}); })}; }));
        return scoreOf({partOf(std::move(layers))});
    };
    try {
        (void)toMusicXMLString(layered(151, 100000));
        ADD_FAILURE() << "not refused";
    } catch (const MusicXMLExportError& error) {
        EXPECT_EQ(error.kind(), MusicXMLExportError::Kind::tooManyMeasures);
        EXPECT_NE(std::string(error.what()).find("once per voice"), std::string::npos) << error.what();
    }
    // The allowance is the document's, not each part's.
    std::vector<ScorePart> parts;
    for (int i = 0; i < 12; ++i)
        parts.push_back(partOf(notes({60}, NoteDuration::fraction(Fraction(4 * 99999, 1))), std::nullopt,
                               "P" + std::to_string(i)));
    EXPECT_THROW((void)toMusicXMLString(scoreOf(std::move(parts))), MusicXMLExportError);
    EXPECT_NO_THROW((void)toMusicXMLString(layered(8, 200)));
}

// A 43-byte Standard MIDI File: a time signature of 3/2^30 and one note of 9968 ticks.
const std::vector<uint8_t> tinyBeatFile{0x4d, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
                                        0x01, 0x01, 0xe0, 0x4d, 0x54, 0x72, 0x6b, 0x00, 0x00, 0x00, 0x15,
                                        0x00, 0xff, 0x58, 0x04, 0x03, 0x1e, 0x18, 0x08, 0x00, 0x90, 0x3c,
                                        0x50, 0xcd, 0x70, 0x80, 0x3c, 0x40, 0x00, 0xff, 0x2f, 0x00};

// Meters whose beat is shorter than a 1024th are not read from a MIDI file, so such a file becomes a score
// of ordinary length; a score given such a meter directly is refused with an error, not a stop.
TEST(MusicXMLPlacement, MIDIFileMetersOfTinyBeatsDoNotStopOrSwellTheExport) {
    const Score score = toScore(MIDIFile::parse(tinyBeatFile));
    EXPECT_EQ(score.timeSignature(), TimeSignature(4, 4));
    const std::string text = toMusicXMLString(score);
    EXPECT_LT(text.size(), 20000u);
    EXPECT_EQ(heardNotes(readBack(text)), (std::vector<Heard>{{0, 9968.0 / 480.0, 60}}));

    for (const int64_t power : {16, 20, 30}) {
        SCOPED_TRACE(power);
        const Score direct(120, TimeSignature(3, int64_t{1} << power), std::nullopt, KeySignature::cMajor,
                           RepeatStructure::none, {},
                           {partOf(notes({60}, NoteDuration::fraction(Fraction(9968, 480))))});
        EXPECT_THROW((void)toMusicXMLString(direct), MusicXMLExportError);
    }
}

// A file made with mido: a piano track of chords, a melody over them and overlapping notes, and a bass track.
// Imported, every note keeps its onset and length; exported and read back, it still does.
TEST(MusicXMLPlacement, MIDIFileWithChordsAndOverlapsKeepsEveryNoteInPlace) {
    if (!QuenmoorTest::haveMido()) GTEST_SKIP() << "python3-mido is missing";
    const std::vector<std::vector<Heard>> tracks{{{0, 2, 60},
                                                  {0, 2, 64},
                                                  {0, 2, 67},
                                                  {0, 1, 72},
                                                  {1, 1, 74},
                                                  {2, 1.5, 76},
                                                  {3, 1, 77},
                                                  {4, 4, 59},
                                                  {4, 4, 62},
                                                  {4, 4, 67},
                                                  {4, 0.5, 79},
                                                  {4.5, 0.5, 77},
                                                  {5, 3, 76}},
                                                 {{0, 6, 36}, {2, 4, 43}, {6, 2, 41}, {8, 1, 36}}};
    std::string lists;
    for (const auto& track : tracks) {
        lists += "[";
        for (const auto& n : track)
            lists += "(" + std::to_string(n.beat) + "," + std::to_string(n.duration) + "," +
                     std::to_string(n.midi) + "),";
        lists += "],";
    }
    const std::string script = "import mido, sys\n"
                               "mid = mido.MidiFile(ticks_per_beat=480)\n"
                               "for notes in [" +
                               lists +
                               "]:\n"
                               "    t = mido.MidiTrack(); mid.tracks.append(t)\n"
                               "    events = []\n"
                               "    for on, d, p in notes:\n"
                               "        events.append((round(on * 480), 1, p))\n"
                               "        events.append((round((on + d) * 480), 0, p))\n"
                               "    events.sort(key=lambda e: (e[0], e[1]))\n"
                               "    now = 0\n"
                               "    for tick, on, p in events:\n"
                               "        kind = 'note_on' if on else 'note_off'\n"
                               "        t.append(mido.Message(kind, note=p, velocity=90 if on else 0, "
                               "time=tick - now))\n"
                               "        now = tick\n"
                               "mid.save(sys.argv[1])\n";
    QuenmoorTest::TemporaryFolder folder;
    const auto made = QuenmoorTest::runTool({"/usr/bin/python3", "-c", script, (folder / "in.mid").string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;

    const Score score = toScore(MIDIFile::read((folder / "in.mid").string()));
    ASSERT_EQ(score.parts().size(), 2u);
    std::vector<Heard> expected;
    for (const auto& track : tracks)
        expected.insert(expected.end(), track.begin(), track.end());
    expected = sortedNotes(std::move(expected));
    EXPECT_EQ(heardNotes(score), expected);
    // The bass line ends at beat 9, not later.
    EXPECT_EQ(score.parts()[1].lastBeat(), 9.0);
    EXPECT_EQ(heardNotes(readBack(toMusicXMLString(score))), expected);
}

} // namespace
