// Our documents played by the notation program mscore3 note for note: every note at the onset the score or
// MIDI file gives it (within a tick of mscore3's 480 a quarter), with its pitch, its length (within a 32nd)
// and its velocity, and without a word about rounding or tuplets. The documents hold what only divisions
// chosen for them state and positions rounded one by one keep: runs of odd lengths from a MIDI file of 960
// ticks a quarter, septuplets, 1024th notes, velocities of every note, and mscore3's own export of
// septuplets, whose rounded durations make its bars a division long.

#include "tests/musicxml/PlayedNotes.hpp"
#include "tests/musicxml/TimingScores.hpp"

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using namespace QuenmoorSynth;
using QuenmoorTest::NotationProgram;
using QuenmoorTest::TemporaryFolder;

struct Played {
    double beat = 0;
    double duration = 0;
    int64_t key = 0;
    int64_t velocity = 0;
};

std::ostream& operator<<(std::ostream& out, const Played& p) {
    return out << "(" << p.beat << ", " << p.duration << ", key " << p.key << ", velocity " << p.velocity
               << ")";
}

std::vector<Played> sortedNotes(std::vector<Played> notes) {
    std::sort(notes.begin(), notes.end(), [](const Played& a, const Played& b) {
        return std::tie(a.beat, a.key) < std::tie(b.beat, b.key);
    });
    return notes;
}

/// Every note of a MIDI file as mido reads it, with its velocity.
std::vector<Played> midiFileNotes(const fs::path& path) {
    std::vector<Played> notes;
    for (const QuenmoorTest::MidiFileNote& n : QuenmoorTest::midoNotes(path))
        notes.push_back({n.beat, n.duration, n.key, n.velocity});
    return sortedNotes(std::move(notes));
}

/// The notes the score plays, with their MIDI velocities.
std::vector<Played> scoreNotes(const Score& score) {
    std::vector<Played> notes;
    for (const ScorePart& part : score.parts())
        for (const ScoreEvent& event : part.flatten())
            if (!event.isRest())
                notes.push_back({event.beat, event.duration, event.pitch.midiNote().value_or(-1),
                                 std::lround(event.velocity * 127)});
    return sortedNotes(std::move(notes));
}

/// What mscore3 said besides naming the files and that it found no instrument for the part (our documents
/// name none): its complaints about durations that are rounding errors, tuplets it had to guess or could
/// not divide, time signatures it did not know.
std::string complaints(const std::string& said) {
    std::string kept;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && !line.starts_with("convert <") && !line.starts_with("\tto <") &&
            !line.starts_with("... success") &&
            line.find("no instrument found for part") == std::string::npos)
            kept += line + "\n";
    return kept;
}

/// mscore3 said nothing about our lengths, and played every note where it is expected.
void expectPlayedAsWritten(const std::string& said, const std::vector<Played>& played,
                           const std::vector<Played>& expected) {
    EXPECT_EQ(complaints(said), "");
    ASSERT_EQ(played.size(), expected.size());
    for (size_t i = 0; i < played.size(); ++i) {
        SCOPED_TRACE(::testing::Message()
                     << "note " << i << " played " << played[i] << ", expected " << expected[i]);
        EXPECT_NEAR(played[i].beat, expected[i].beat, 1.0 / 480 + 1e-9);
        EXPECT_NEAR(played[i].duration, expected[i].duration, 1.0 / 8);
        EXPECT_EQ(played[i].key, expected[i].key);
        EXPECT_EQ(played[i].velocity, expected[i].velocity);
    }
}

bool havePeers() {
    return QuenmoorTest::haveProgram("mscore3") && QuenmoorTest::haveMido();
}

TEST(TimingPeers, NotationProgramPlaysEveryNoteOfOurDocumentAtItsOnsetLengthAndVelocity) {
    if (!havePeers()) GTEST_SKIP() << "mscore3 (Debian musescore3) or mido (Debian python3-mido) is missing";
    using namespace QuenmoorTest;
    std::vector<TickNote> velocities;
    for (int64_t i = 0; i < 18; ++i)
        velocities.push_back({i * 480, 480, uint8_t(60 + i), uint8_t(std::min<int64_t>(127, 8 + 7 * i))});
    const std::vector<std::pair<std::string, Score>> cases{
        {"legato239", scoreOfMidiNotes(960, legato239())},
        {"unquantized", scoreOfMidiNotes(960, unquantized())},
        {"performance at 480 ticks a quarter", scoreOfMidiNotes(480, performance(80, 480))},
        {"septuplet", oneLine(tupletBar(7, true))},
        {"1024ths", oneLine(bar1024ths())},
        {"velocities", scoreOfMidiNotes(480, velocities)},
    };
    TemporaryFolder folder;
    const NotationProgram program(folder);
    for (const auto& [name, score] : cases) {
        SCOPED_TRACE(name);
        const fs::path ours = folder / (name + ".musicxml"), played = folder / (name + ".mid");
        std::ofstream(ours, std::ios::binary) << toMusicXMLString(score);
        const std::string said = program.convert(ours, played);
        expectPlayedAsWritten(said, midiFileNotes(played), scoreNotes(score));
    }
}

/// Twenty bars of a septuplet of 16ths at 7:4 and a dotted half, every note at a velocity of its own, at
/// divisions that state them; mscore3 writes it again with rounded durations.
std::string septupletBarsDocument() {
    std::string measures;
    for (int bar = 0; bar < 20; ++bar) {
        measures += "<measure number=\"" + std::to_string(bar + 1) + "\">";
        if (bar == 0)
            measures += "<attributes><divisions>28</divisions><time><beats>4</beats><beat-type>4</beat-type>"
                        "</time><clef><sign>G</sign><line>2</line></clef></attributes>";
        for (int i = 0; i < 7; ++i)
            measures +=
                "<note dynamics=\"" + std::to_string(20 + bar * 4 + i * 5) + "\"><pitch><step>" +
                std::string(1, "CDEFGAB"[i]) +
                "</step><octave>5</octave></pitch><duration>4</duration><voice>1</voice><type>16th"
                "</type><time-modification><actual-notes>7</actual-notes><normal-notes>4</normal-notes>"
                "</time-modification>" +
                (i == 0   ? "<notations><tuplet type=\"start\"/></notations>"
                 : i == 6 ? "<notations><tuplet type=\"stop\"/></notations>"
                          : "") +
                "</note>";
        measures +=
            "<note><pitch><step>C</step><octave>4</octave></pitch><duration>84</duration><voice>1</voice>"
            "<type>half</type><dot/></note></measure>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<score-partwise version=\"3.1\"><part-list><score-part id=\"P1\"><part-name>Flute</part-name>"
           "</score-part></part-list><part id=\"P1\">" +
           measures + "</part></score-partwise>\n";
}

TEST(TimingPeers, NotationProgramPlaysOurCopyOfItsOwnSeptupletsAndVelocitiesAsItsOwn) {
    if (!havePeers()) GTEST_SKIP() << "mscore3 (Debian musescore3) or mido (Debian python3-mido) is missing";
    TemporaryFolder folder;
    const NotationProgram program(folder);
    const fs::path given = folder / "septuplets.given.musicxml";
    std::ofstream(given, std::ios::binary) << septupletBarsDocument();
    const fs::path theirs = folder / "septuplets.theirs.musicxml",
                   theirMidi = folder / "septuplets.theirs.mid";
    program.convert(given, theirs);
    ASSERT_TRUE(fs::exists(theirs));
    program.convert(theirs, theirMidi);
    // Its first bar is written a division long: 4 quarters and the rounding of seven sevenths.
    std::ifstream in(theirs, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto number = [&](const std::string& tag, size_t& at) {
        at = text.find("<" + tag + ">", at);
        return at == std::string::npos ? int64_t(-1) : std::stoll(text.substr(at + tag.size() + 2));
    };
    size_t at = 0;
    const int64_t divisions = number("divisions", at);
    int64_t bar = 0;
    const size_t barEnd = text.find("</measure>");
    for (at = text.find("<duration>"); at < barEnd; at = text.find("<duration>", at + 1))
        bar += number("duration", at);
    EXPECT_EQ(bar, 4 * divisions + 1) << text.substr(0, barEnd);

    const Score score = scoreFromMusicXMLFile(theirs.string());
    const std::string written = toMusicXMLString(score);
    size_t measures = 0;
    for (size_t at = written.find("<measure "); at != std::string::npos;
         at = written.find("<measure ", at + 1))
        ++measures;
    EXPECT_EQ(measures, 20u);
    const fs::path ours = folder / "septuplets.ours.musicxml", ourMidi = folder / "septuplets.ours.mid";
    std::ofstream(ours, std::ios::binary) << written;
    const std::string said = program.convert(ours, ourMidi);
    const std::vector<Played> expected = midiFileNotes(theirMidi);
    ASSERT_EQ(expected.size(), 160u);
    expectPlayedAsWritten(said, midiFileNotes(ourMidi), expected);
}

} // namespace
