// Shapes real MusicXML documents and MIDI files have, read and written again and judged by the notation
// program mscore3 playing the original and our copy: bars shorter than their meter (a pickup, a bar split by
// repeat signs, the short bar before a repeat, an unmarked short first bar), a voice that ends early in its
// bar, two tempos at one point, marks a score cannot print and a tie written with its start only, tempos
// written late or by a later part, parts that disagree on a bar's length, marks after a backup, hairpins,
// repeat counts and open endings; and MIDI files whose tempo and meter change, between bar lines too.
// mscore3 plays repeats and endings out, so a repeat that moved plays other notes. Every note of our copy
// must sound when the original's does, mscore3 must save our copy with the original's bars, repeat signs
// and endings, and our copy must read back with the original's bars, repeats and tempos, state no mark the
// original lacks and validate against the MusicXML schema.

#include "tests/musicxml/PlayedNotes.hpp"

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using namespace QuenmoorSynth;
using QuenmoorTest::NotationProgram;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

const fs::path fixtureFolder = fs::path(QUENMOOR_SOURCE_DIR) / "tests/musicxml/fixtures";
const fs::path schemaFolder = fs::path(QUENMOOR_SOURCE_DIR) / "tests/third_party/musicxml-3.0";

/// A note as a MIDI file plays it: its onset in seconds, its key and velocity.
struct Sounded {
    double seconds = 0;
    int64_t key = 0;
    int64_t velocity = 0;
};

std::ostream& operator<<(std::ostream& out, const Sounded& s) {
    return out << "(" << s.seconds << " s, key " << s.key << ", velocity " << s.velocity << ")";
}

/// Every note-on of a MIDI file in time order, its onset in seconds under the file's tempo map (mido).
std::vector<Sounded> soundedNotes(const fs::path& path) {
    const std::string script = "import mido, sys\n"
                               "now = 0.0\n"
                               "for m in mido.MidiFile(sys.argv[1]):\n"
                               "    now += m.time\n"
                               "    if m.type == 'note_on' and m.velocity > 0:\n"
                               "        print(repr(now), m.note, m.velocity)\n";
    const auto result = runTool({"/usr/bin/python3", "-c", script, path.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<Sounded> notes;
    std::istringstream lines(result.output);
    for (Sounded s; lines >> s.seconds >> s.key >> s.velocity;)
        notes.push_back(s);
    std::sort(notes.begin(), notes.end(), [](const Sounded& a, const Sounded& b) {
        return std::tie(a.seconds, a.key) < std::tie(b.seconds, b.key);
    });
    return notes;
}

/// The two play the same keys, each within 5 ms of the other.
void expectSameOnsets(const std::vector<Sounded>& copy, const std::vector<Sounded>& original) {
    ASSERT_EQ(copy.size(), original.size());
    size_t apart = 0;
    for (size_t i = 0; i < copy.size(); ++i) {
        SCOPED_TRACE(::testing::Message()
                     << "note " << i << ": copy " << copy[i] << ", original " << original[i]);
        EXPECT_EQ(copy[i].key, original[i].key);
        if (std::abs(copy[i].seconds - original[i].seconds) > 0.005) ++apart;
    }
    EXPECT_EQ(apart, 0u) << "of " << copy.size() << " notes";
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

/// xmllint's verdict on the document against the MusicXML schema kept in tests/third_party.
void expectValid(const fs::path& path) {
    setenv("XML_CATALOG_FILES", (schemaFolder / "catalog.xml").c_str(), 1);
    const auto result = runTool({"xmllint", "--nonet", "--noout", "--schema",
                                 (schemaFolder / "musicxml.xsd").string(), path.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

/// The bars of a score as mscore3 saves it: each measure with its own length where that is not its meter's,
/// the repeat signs and the endings, in order.
std::vector<std::string> barsAsSaved(const fs::path& mscx) {
    const std::regex bar(
        R"(<Measure[^>]*>|<startRepeat/>|<endRepeat>[0-9]+</endRepeat>|<Spanner type="Volta">)");
    const std::string text = readText(mscx);
    std::vector<std::string> bars;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), bar); it != std::sregex_iterator(); ++it)
        bars.push_back(it->str());
    return bars;
}

bool havePeers() {
    return QuenmoorTest::haveProgram("mscore3") && QuenmoorTest::haveMido() &&
           QuenmoorTest::haveProgram("xmllint");
}

const char* const missing =
    "mscore3 (Debian musescore3), mido (python3-mido) or xmllint (libxml2-utils) is missing";

/// A fixture, our copy of it and the notes mscore3 plays of each.
struct Judged {
    std::string source;
    std::string copyText;
    std::vector<Sounded> ours;
    std::vector<Sounded> theirs;
};

/// Writes our copy of the fixture `name` (a mark two voices of a staff write at one point written once
/// where `collapse`), which must validate against the schema, play every note at the original's onset in
/// mscore3, be saved by it with the original's bars, repeat signs and endings, and read back with the bars,
/// repeats, tempos and notes the original was read with.
Judged judgedCopy(const NotationProgram& program, const TemporaryFolder& folder, const std::string& name,
                  bool collapse) {
    Judged judged;
    const fs::path original = fixtureFolder / (name + ".musicxml");
    judged.source = readText(original);
    const Score read = QuenmoorTest::readBack(judged.source);
    judged.copyText = toMusicXMLString(read, defaultMusicXMLDivisions, collapse);
    const fs::path copy = folder / (name + ".musicxml");
    std::ofstream(copy, std::ios::binary) << judged.copyText;
    expectValid(copy);

    program.convert(original, folder / (name + "-original.mid"));
    program.convert(copy, folder / (name + "-copy.mid"));
    judged.ours = soundedNotes(folder / (name + "-copy.mid"));
    judged.theirs = soundedNotes(folder / (name + "-original.mid"));
    expectSameOnsets(judged.ours, judged.theirs);
    program.convert(original, folder / (name + "-original.mscx"));
    program.convert(copy, folder / (name + "-copy.mscx"));
    EXPECT_EQ(barsAsSaved(folder / (name + "-copy.mscx")), barsAsSaved(folder / (name + "-original.mscx")));

    const Score again = QuenmoorTest::readBack(judged.copyText);
    EXPECT_EQ(again.meterMap(), read.meterMap());
    EXPECT_EQ(again.repeats(), read.repeats());
    EXPECT_EQ(again.bpm(), read.bpm());
    EXPECT_EQ(again.tempoChanges(), read.tempoChanges());
    EXPECT_EQ(QuenmoorTest::heardNotes(again), QuenmoorTest::heardNotes(read));
    return judged;
}

TEST(SourceShapesPeers, OurCopyPlaysEveryNoteWhenTheOriginalDoesWithItsBarsRepeatsAndNoMarkItLacks) {
    if (!havePeers()) GTEST_SKIP() << missing;
    TemporaryFolder folder;
    const NotationProgram program(folder);
    for (const std::string name :
         {"repeats-pickup", "short-first-bar", "short-last-voice", "two-tempos", "accents", "start-only-tie",
          "hairpin-tied-chord", "mark-levels", "repeat-shapes", "left-out"}) {
        SCOPED_TRACE(name);
        const Judged judged = judgedCopy(program, folder, name, false);
        // No dynamic, tempo or printed rest the original does not have.
        for (const std::string mark : {"<dynamics>", "<metronome>", "<sound tempo"})
            EXPECT_LE(count(judged.copyText, mark), count(judged.source, mark)) << mark;
        EXPECT_LE(count(judged.copyText, "<rest") - count(judged.copyText, "<note print-object=\"no\">"),
                  count(judged.source, "<rest"));
    }
}

// Scores of several parts and voices: a tempo written late and by the second part only, parts that disagree
// on a bar's length, marks written after a backup, marks with playback levels of their own. Our copy plays
// every note at the original's onset and velocity in mscore3 and prints no dynamic mark the original lacks.
TEST(SourceShapesPeers, ScoreWideTemposBarsAndLevelsPlayAsTheOriginal) {
    if (!havePeers()) GTEST_SKIP() << missing;
    TemporaryFolder folder;
    const NotationProgram program(folder);
    for (const std::string name : {"late-tempos", "uneven-parts", "marks-after-backup", "mark-levels"}) {
        SCOPED_TRACE(name);
        const Judged judged = judgedCopy(program, folder, name, true);
        ASSERT_EQ(judged.ours.size(), judged.theirs.size());
        for (size_t i = 0; i < judged.ours.size(); ++i)
            EXPECT_EQ(judged.ours[i].velocity, judged.theirs[i].velocity)
                << "note " << i << ": copy " << judged.ours[i] << ", original " << judged.theirs[i];
        EXPECT_LE(count(judged.copyText, "<dynamics>"), count(judged.source, "<dynamics>"));
    }
}

TEST(SourceShapesPeers, LevelsOfMarksAScoreCannotPrintPlayInOurCopy) {
    if (!havePeers()) GTEST_SKIP() << missing;
    TemporaryFolder folder;
    const NotationProgram program(folder);
    const fs::path original = fixtureFolder / "accents.musicxml";
    ::testing::internal::CaptureStderr();
    const Score read = QuenmoorTest::readBack(readText(original));
    const std::string said = ::testing::internal::GetCapturedStderr();
    // One line names what was left out: the text and the marks; the f's own playback level is kept.
    EXPECT_EQ(count(said, "\n"), 1u) << said;
    EXPECT_NE(said.find("1 text directions"), std::string::npos) << said;
    EXPECT_NE(said.find("1 fp, 1 fz, 1 pppp, 1 sf"), std::string::npos) << said;
    EXPECT_EQ(said.find("playback level"), std::string::npos) << said;

    const fs::path copy = folder / "accents.musicxml";
    std::ofstream(copy, std::ios::binary) << toMusicXMLString(read);
    program.convert(original, folder / "original.mid");
    program.convert(copy, folder / "copy.mid");
    const std::vector<Sounded> ours = soundedNotes(folder / "copy.mid");
    const std::vector<Sounded> theirs = soundedNotes(folder / "original.mid");
    ASSERT_EQ(ours.size(), 13u);
    ASSERT_EQ(theirs.size(), 13u);
    // p, sf, p, fz: the accented notes louder than the p around them.
    EXPECT_GT(ours[1].velocity, ours[0].velocity);
    EXPECT_EQ(ours[2].velocity, ours[0].velocity);
    EXPECT_GT(ours[3].velocity, ours[2].velocity);
    // fp: the note loud, the next soft; pppp softer still.
    EXPECT_GT(ours[4].velocity, ours[5].velocity);
    EXPECT_LT(ours[6].velocity, ours[5].velocity);
    EXPECT_EQ(ours[7].velocity, ours[6].velocity);
    // A level a direction gives only as a sound (40 % of a forte's 90) is how loud its notes play; mscore3
    // reads such a sound only with a mark.
    for (size_t i = 8; i < 12; ++i)
        EXPECT_EQ(ours[i].velocity, 36) << "note " << i;
    // The f plays at its own level, 120 % of a forte's, as in the original.
    EXPECT_EQ(ours[12].velocity, 108);
    EXPECT_EQ(ours[12].velocity, soundedNotes(folder / "original.mid")[12].velocity);
}

/// Makes `file` with the mido script; the score we read of it, whose copy must validate against the schema
/// and, played by mscore3, sound every note within 5 ms of where the file plays it.
Score judgedMIDIFile(const TemporaryFolder& folder, const fs::path& file, const std::string& script) {
    const auto made = runTool({"/usr/bin/python3", "-c", script, file.string()});
    EXPECT_EQ(made.exitCode, 0) << made.output;
    const Score score = toScore(MIDIFile::parse(QuenmoorTest::readFileBytes(file)));
    const fs::path copy = folder / "copy.musicxml";
    std::ofstream(copy, std::ios::binary) << toMusicXMLString(score);
    expectValid(copy);
    const NotationProgram program(folder);
    program.convert(copy, folder / "copy.mid");
    const std::vector<Sounded> ours = soundedNotes(folder / "copy.mid");
    EXPECT_FALSE(ours.empty());
    expectSameOnsets(ours, soundedNotes(file));
    return score;
}

TEST(SourceShapesPeers, AMIDIFileKeepsEveryTempoAndMeterChange) {
    if (!havePeers()) GTEST_SKIP() << missing;
    TemporaryFolder folder;
    const fs::path file = folder / "changes.mid";
    // 960 ticks a quarter: two bars of 4/4 at 120, two of 3/4 at 90, then 7/8 at 140 and 2/4 from the middle
    // of the second 7/8 bar on, an eighth note on every eighth.
    const std::string script =
        "import mido, sys\n"
        "f = mido.MidiFile(ticks_per_beat=960)\n"
        "c = mido.MidiTrack(); f.tracks.append(c)\n"
        "changes = [(0, 4, 4, 120), (7680, 3, 4, 90), (13440, 7, 8, 140), (18480, 2, 4, None)]\n"
        "events = []\n"
        "for tick, n, d, bpm in changes:\n"
        "    events.append((tick, mido.MetaMessage('time_signature', numerator=n, denominator=d)))\n"
        "    if bpm: events.append((tick, mido.MetaMessage('set_tempo', tempo=mido.bpm2tempo(bpm))))\n"
        "now = 0\n"
        "for tick, m in events:\n"
        "    c.append(m.copy(time=tick - now)); now = tick\n"
        "t = mido.MidiTrack(); f.tracks.append(t)\n"
        "for i in range(48):\n"
        "    t.append(mido.Message('note_on', note=60 + i % 12, velocity=80, time=0))\n"
        "    t.append(mido.Message('note_off', note=60 + i % 12, velocity=0, time=480))\n"
        "f.save(sys.argv[1])\n";
    judgedMIDIFile(folder, file, script);
}

// A performance's file: its tempo drifts between bar lines (a change every 5/3 of a quarter note, slowing
// down, every tempo but its first between bar lines), and its drum hits end at the tick they begin on. Every
// note of our copy sounds in mscore3 within 5 ms of where the file plays it.
TEST(SourceShapesPeers, AMIDIFilesTempoBetweenBarLinesAndHitsWithoutLengthPlayAsTheFile) {
    if (!havePeers()) GTEST_SKIP() << missing;
    TemporaryFolder folder;
    const fs::path file = folder / "drift.mid";
    const std::string script =
        "import mido, sys\n"
        "f = mido.MidiFile(ticks_per_beat=480)\n"
        "c = mido.MidiTrack(); f.tracks.append(c)\n"
        "c.append(mido.MetaMessage('set_tempo', tempo=mido.bpm2tempo(100), time=300))\n"
        "for i in range(12):\n"
        "    c.append(mido.MetaMessage('set_tempo', tempo=mido.bpm2tempo(100 - 3 * i), time=800))\n"
        "t = mido.MidiTrack(); f.tracks.append(t)\n"
        "for i in range(48):\n"
        "    t.append(mido.Message('note_on', note=60 + i % 12, velocity=80, time=0 if i == 0 else 7 + i % "
        "5))\n"
        "    t.append(mido.Message('note_off', note=60 + i % 12, velocity=0, time=190 + 3 * (i % 4)))\n"
        "d = mido.MidiTrack(); f.tracks.append(d)\n"
        "for i in range(39):\n"
        "    d.append(mido.Message('note_on', channel=9, note=36 + i % 3, velocity=100, time=0 if i == 0 "
        "else 240))\n"
        "    d.append(mido.Message('note_off', channel=9, note=36 + i % 3, velocity=0, time=0 if i % 2 else "
        "60))\n"
        "f.save(sys.argv[1])\n";
    const Score score = judgedMIDIFile(folder, file, script);
    EXPECT_DOUBLE_EQ(score.bpm(), unmarkedBPM);
    EXPECT_EQ(score.tempoChanges().size(), 12u); // the second tempo repeats the first
    // 48 notes and 39 drum hits, 19 of them ending where they begin.
    EXPECT_EQ(QuenmoorTest::heardNotes(score).size(), 48u + 39u);
}

} // namespace
