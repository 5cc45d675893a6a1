// The demo scores that come with the notation program mscore3, exported by it as MusicXML, read by us and
// written again, play back in mscore3 with the same notes as its own export: every note at the same onset,
// pitch and length, and a piano score on its two staves (mscore3 writes one MIDI track per staff).

#include "tests/support/OutsideTools.hpp"

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

using namespace QuenmoorSynth;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

namespace {

namespace fs = std::filesystem;

const fs::path demoFolder = "/usr/share/mscore3-3.2/demos";

struct Played {
    int64_t track, onset, length, midi;
    friend bool operator<(const Played& a, const Played& b) {
        return std::tie(a.onset, a.midi, a.length, a.track) < std::tie(b.onset, b.midi, b.length, b.track);
    }
    friend bool operator==(const Played&, const Played&) = default;
};

std::ostream& operator<<(std::ostream& out, const Played& p) {
    return out << "(track " << p.track << ", tick " << p.onset << ", length " << p.length << ", midi "
               << p.midi << ")";
}

/// Every note of a MIDI file as mido reads it: track, onset and length in ticks, key.
std::vector<Played> midiNotes(const fs::path& path) {
    const std::string script =
        "import mido, sys\n"
        "mid = mido.MidiFile(sys.argv[1])\n"
        "for index, track in enumerate(mid.tracks):\n"
        "    now = 0; held = {}\n"
        "    for m in track:\n"
        "        now += m.time\n"
        "        if m.type == 'note_on' and m.velocity > 0:\n"
        "            held.setdefault((m.channel, m.note), []).append(now)\n"
        "        elif m.type in ('note_on', 'note_off') and held.get((m.channel, m.note)):\n"
        "            start = held[(m.channel, m.note)].pop(0)\n"
        "            print(index, start, now - start, m.note)\n";
    const auto result = runTool({"/usr/bin/python3", "-c", script, path.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<Played> notes;
    std::istringstream lines(result.output);
    for (Played p{}; lines >> p.track >> p.onset >> p.length >> p.midi;)
        notes.push_back(p);
    std::sort(notes.begin(), notes.end());
    return notes;
}

class NotationProgram {
public:
    explicit NotationProgram(const TemporaryFolder& folder)
        : runtime_(folder / "runtime") {
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
    }
    /// Converts `from` into `to`, the format given by its extension.
    void convert(const fs::path& from, const fs::path& to) const {
        const auto result =
            runTool({"env", "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime_.string(), "mscore3",
                     "-o", to.string(), from.string()},
                    std::chrono::seconds(180));
        ASSERT_TRUE(fs::exists(to)) << from << "\n" << result.output;
    }

private:
    fs::path runtime_;
};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The document without the lines holding `element`: playback effects that the reader does not read (an
/// arpeggio moves its chord's notes apart in time) are left out of both sides of the comparison.
std::string without(const std::string& text, const std::string& element) {
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(element) == std::string::npos) kept += line + "\n";
    return kept;
}

TEST(DemoRoundTrip, NotationProgramPlaysOurCopyOfEachDemoLikeItsOwn) {
    if (std::system("command -v mscore3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mscore3 (Debian musescore3) is missing";
    if (std::system("/usr/bin/python3 -c 'import mido' 2>/dev/null") != 0)
        GTEST_SKIP() << "mido (Debian python3-mido) is missing";
    // A fugue in four parts, a song with many ties, and a piano piece on two staves with triplets, chords and
    // notes tied into chords.
    const std::vector<std::string> demos = {"Fugue_1.mscx", "Unclaimed_Gift.mscx", "Reunion.mscz"};
    TemporaryFolder folder;
    const NotationProgram program(folder);
    for (const std::string& demo : demos) {
        SCOPED_TRACE(demo);
        if (!fs::exists(demoFolder / demo)) GTEST_SKIP() << demoFolder / demo << " is missing";
        const std::string stem = fs::path(demo).stem().string();
        const fs::path exported = folder / (stem + ".musicxml");
        program.convert(demoFolder / demo, exported);
        const fs::path theirs = folder / (stem + ".theirs.musicxml");
        std::ofstream(theirs, std::ios::binary) << without(readText(exported), "<arpeggiate");
        const fs::path theirMidi = folder / (stem + ".theirs.mid");
        program.convert(theirs, theirMidi);

        const Score score = scoreFromMusicXMLFile(theirs.string());
        const std::string written = toMusicXMLString(score);
        const fs::path ours = folder / (stem + ".ours.musicxml");
        std::ofstream(ours, std::ios::binary) << written;
        const fs::path ourMidi = folder / (stem + ".ours.mid");
        program.convert(ours, ourMidi);

        const std::vector<Played> expected = midiNotes(theirMidi), played = midiNotes(ourMidi);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(played, expected);
        // The same staves: one MIDI track each.
        const auto tracks = [](const std::vector<Played>& notes) {
            std::map<int64_t, size_t> count;
            for (const Played& p : notes)
                ++count[p.track];
            return count.size();
        };
        EXPECT_EQ(tracks(played), tracks(expected));
        if (stem == "Reunion") {
            EXPECT_NE(written.find("<staves>2</staves>"), std::string::npos);
            ASSERT_EQ(score.parts().size(), 1u);
            ASSERT_EQ(score.parts()[0].elements().size(), 2u);
            EXPECT_EQ(score.parts()[0].elements()[1].kind(), ScoreElement::Kind::staff);
            EXPECT_EQ(score.parts()[0].elements()[1].group().clef, Clef::bass);
        }
    }
}

} // namespace
