// The demo scores that come with the notation program mscore3, exported by it as MusicXML, read by us and
// written again, play back in mscore3 with the same notes as its own export: every note at the same onset,
// pitch and length, and a piano score on its two staves (mscore3 writes one MIDI track per staff).

#include "tests/musicxml/PlayedNotes.hpp"

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

using namespace QuenmoorSynth;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

namespace {

namespace fs = std::filesystem;

const fs::path demoFolder = "/usr/share/mscore3-3.2/demos";

using QuenmoorTest::Heard;
using QuenmoorTest::NotationProgram;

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
        ASSERT_TRUE(fs::exists(exported));
        const fs::path theirs = folder / (stem + ".theirs.musicxml");
        std::ofstream(theirs, std::ios::binary) << without(readText(exported), "<arpeggiate");
        const fs::path theirMidi = folder / (stem + ".theirs.mid");
        program.convert(theirs, theirMidi);
        ASSERT_TRUE(fs::exists(theirMidi));

        const Score score = scoreFromMusicXMLFile(theirs.string());
        const std::string written = toMusicXMLString(score);
        const fs::path ours = folder / (stem + ".ours.musicxml");
        std::ofstream(ours, std::ios::binary) << written;
        const fs::path ourMidi = folder / (stem + ".ours.mid");
        program.convert(ours, ourMidi);
        ASSERT_TRUE(fs::exists(ourMidi));

        const std::vector<Heard> expected = QuenmoorTest::midiFileNotes(theirMidi),
                                 played = QuenmoorTest::midiFileNotes(ourMidi);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(played, expected);
        // The same staves: one MIDI track each.
        const auto tracks = [](const std::vector<Heard>& notes) {
            std::map<int64_t, size_t> count;
            for (const Heard& p : notes)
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
