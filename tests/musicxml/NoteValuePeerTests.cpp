// Short and uneven note lengths that reach us from other programs, written again and played by the notation
// program mscore3: a MIDI file of quarter notes each one tick short, as sequencers write them (made with
// Debian's python3 and mido), and a document of 128th notes as mscore3 itself writes it. mscore3 takes a
// note's length from its type, so every note of our copy must come back at its onset, pitch and length.

#include "tests/musicxml/PlayedNotes.hpp"

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using namespace QuenmoorSynth;
using QuenmoorTest::Heard;
using QuenmoorTest::NotationProgram;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

// Eight quarter notes in 4/4 at 480 ticks per quarter, each 479 ticks long, with velocities that differ.
const std::string oneTickShortScript =
    "import mido, sys\n"
    "mid = mido.MidiFile(ticks_per_beat=480)\n"
    "t = mido.MidiTrack(); mid.tracks.append(t)\n"
    "t.append(mido.MetaMessage('set_tempo', tempo=500000, time=0))\n"
    "t.append(mido.MetaMessage('time_signature', numerator=4, "
    "denominator=4, time=0))\n"
    "gap = 0\n"
    "for i, p in enumerate([60, 62, 64, 65, 67, 69, 71, 72]):\n"
    "    t.append(mido.Message('note_on', note=p, velocity=40 + 10 * i, "
    "time=gap))\n"
    "    t.append(mido.Message('note_off', note=p, velocity=0, time=479))\n"
    "    gap = 1\n"
    "t.append(mido.MetaMessage('end_of_track', time=0))\n"
    "mid.save(sys.argv[1])\n";

bool havePeers() {
    return QuenmoorTest::haveProgram("mscore3") && QuenmoorTest::haveMido();
}

TEST(NoteValuePeers, NotationProgramPlaysOurCopyOfAMidiFileOfOneTickShortNotesAsTheFileDoes) {
    if (!havePeers()) GTEST_SKIP() << "mscore3 (Debian musescore3) or mido (Debian python3-mido) is missing";
    TemporaryFolder folder;
    const fs::path script = folder / "make.py", original = folder / "short.mid";
    std::ofstream(script, std::ios::binary) << oneTickShortScript;
    const auto made = runTool({"/usr/bin/python3", script.string(), original.string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;

    const fs::path ours = folder / "short.musicxml", played = folder / "short.played.mid";
    std::ofstream(ours, std::ios::binary) << toMusicXMLString(toScore(MIDIFile::read(original.string())));
    const std::string said = NotationProgram(folder).convert(ours, played);
    EXPECT_EQ(said.find("not equal to specified duration"), std::string::npos) << said;
    // Each note and the rest after it are one whole tuplet group, which it reads without guessing.
    EXPECT_EQ(said.find("tuplet"), std::string::npos) << said;

    const std::vector<Heard> expected = QuenmoorTest::midiFileNotes(original);
    std::vector<Heard> heard = QuenmoorTest::midiFileNotes(played);
    ASSERT_EQ(expected.size(), 8u);
    ASSERT_EQ(heard.size(), expected.size());
    for (size_t i = 0; i < heard.size(); ++i) {
        EXPECT_NEAR(heard[i].beat, expected[i].beat, 1e-2) << i;
        // The notation program plays a note a little short of its written end; a MIDI file's lengths are
        // kept within a 32nd.
        EXPECT_NEAR(heard[i].duration, expected[i].duration, 0.125) << i;
        EXPECT_EQ(heard[i].midi, expected[i].midi) << i;
    }
}

// A measure of 128th notes and shorter values under them, as mscore3 is given it: sixteen 128ths, a dotted
// 64th and a 128th, a 32nd, two 64ths and a 32nd, then an eighth, a dotted quarter and a half.
std::string shortValuesDocument() {
    struct Value {
        int duration;
        const char* type;
        bool dotted;
    };
    std::vector<Value> values(16, Value{1, "128th", false});
    for (const Value& value :
         {Value{3, "64th", true}, Value{1, "128th", false}, Value{4, "32nd", false}, Value{2, "64th", false},
          Value{2, "64th", false}, Value{4, "32nd", false}, Value{16, "eighth", false},
          Value{48, "quarter", true}, Value{64, "half", false}})
        values.push_back(value);
    std::string notes;
    int step = 0;
    for (const Value& value : values) {
        notes += "<note><pitch><step>" + std::string(1, "CDEFGAB"[step++ % 7]) +
                 "</step><octave>5</octave></pitch><duration>" + std::to_string(value.duration) +
                 "</duration><voice>1</voice><type>" + value.type + "</type>" +
                 (value.dotted ? "<dot/>" : "") + "</note>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<score-partwise version=\"3.1\"><part-list><score-part id=\"P1\"><part-name>Flute</part-name>"
           "</score-part></part-list><part id=\"P1\"><measure number=\"1\"><attributes><divisions>32"
           "</divisions><time><beats>5</beats><beat-type>4</beat-type></time><clef><sign>G</sign><line>2"
           "</line></clef></attributes>\n" +
           notes + "</measure></part></score-partwise>\n";
}

TEST(NoteValuePeers, NotationProgramPlays128thNotesItWroteAsItsOwnCopyDoes) {
    if (!havePeers()) GTEST_SKIP() << "mscore3 (Debian musescore3) or mido (Debian python3-mido) is missing";
    TemporaryFolder folder;
    const NotationProgram program(folder);
    const fs::path given = folder / "short.given.musicxml";
    std::ofstream(given, std::ios::binary) << shortValuesDocument();
    const fs::path theirs = folder / "short.theirs.musicxml", theirMidi = folder / "short.theirs.mid";
    program.convert(given, theirs);
    ASSERT_TRUE(fs::exists(theirs));
    program.convert(theirs, theirMidi);

    const fs::path ours = folder / "short.ours.musicxml", ourMidi = folder / "short.ours.mid";
    const std::string written = toMusicXMLString(scoreFromMusicXMLFile(theirs.string()));
    EXPECT_NE(written.find("<type>128th</type>"), std::string::npos);
    std::ofstream(ours, std::ios::binary) << written;
    program.convert(ours, ourMidi);

    const std::vector<Heard> expected = QuenmoorTest::midiFileNotes(theirMidi);
    ASSERT_EQ(expected.size(), 25u);
    EXPECT_EQ(QuenmoorTest::midiFileNotes(ourMidi), expected);
}

} // namespace
