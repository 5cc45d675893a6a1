// A document written by another program: a Standard MIDI File made with Debian's python3 and mido, converted
// to MusicXML by musescore3 (mscore3), reads back with the MIDI file's onsets, durations and pitches. The
// converter spells the notes, splits the one that crosses a bar line into two tied notes and writes the
// three-note chord as chord notes; the reader merges the tie again. Two tracks become one part on two staves,
// which the reader keeps as the part's two staves, the lower one with its bass clef.

#include "tests/musicxml/PlayedNotes.hpp"

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <tuple>
#include <vector>

namespace {

using Played = QuenmoorTest::Heard;

struct PeerCase {
    std::string name;
    /// One list of notes per MIDI track, in quarter notes.
    std::vector<std::vector<Played>> tracks;
    int microsecondsPerQuarter;
    int numerator;
    double bpm;
};

const std::vector<PeerCase> peerCases = {
    // A quarter, two eighths, a chord, a rest, a dotted half, a dotted quarter and an eighth, and a note tied
    // over the bar line at beat 12.
    {"melody",
     {{{0, 1, 60},
       {1, 0.5, 64},
       {1.5, 0.5, 66},
       {2, 2, 60},
       {2, 2, 64},
       {2, 2, 67},
       {5, 3, 67},
       {8, 1.5, 72},
       {9.5, 0.5, 71},
       {10, 3, 69}}},
     500000,
     4,
     120.0},
    // Two tracks in 3/4 at 80 bpm, which the converter writes as one part on two staves: the lower staff's
    // voice and its bass clef (a clef change at the start) come from the same part.
    {"two staves",
     {{{0, 1, 72}, {1, 2, 74}, {3, 3, 76}, {6, 1.5, 77}, {7.5, 0.5, 79}, {8, 1, 81}},
      {{0, 3, 48}, {3, 3, 43}, {6, 2, 41}, {8, 1, 36}}},
     750000,
     3,
     80.0},
};

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        if (!folder.empty() && std::filesystem::exists(std::filesystem::path(folder) / program)) return true;
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    return false;
}

std::string midiScript(const PeerCase& c) {
    std::string tracks;
    for (const auto& track : c.tracks) {
        tracks += "[";
        for (const auto& n : track)
            tracks += "(" + std::to_string(n.beat) + "," + std::to_string(n.duration) + "," +
                      std::to_string(n.midi) + "),";
        tracks += "],";
    }
    return "import mido, sys\n"
           "mid = mido.MidiFile(ticks_per_beat=480)\n"
           "for index, notes in enumerate([" +
           tracks +
           "]):\n"
           "    t = mido.MidiTrack(); mid.tracks.append(t)\n"
           "    if index == 0:\n"
           "        t.append(mido.MetaMessage('set_tempo', tempo=" +
           std::to_string(c.microsecondsPerQuarter) +
           ", time=0))\n"
           "        t.append(mido.MetaMessage('time_signature', numerator=" +
           std::to_string(c.numerator) +
           ", denominator=4, time=0))\n"
           "    events = []\n"
           "    for on, d, p in notes:\n"
           "        events.append((round(on * 480), 1, p)); events.append((round((on + d) * 480), 0, p))\n"
           "    events.sort(key=lambda e: (e[0], e[1]))\n"
           "    now = 0\n"
           "    for tick, on, p in events:\n"
           "        kind = 'note_on' if on else 'note_off'\n"
           "        t.append(mido.Message(kind, note=p, velocity=80 if on else 0, time=tick - now))\n"
           "        now = tick\n"
           "    t.append(mido.MetaMessage('end_of_track', time=0))\n"
           "mid.save(sys.argv[1])\n";
}

TEST(ReaderPeer, MidiFilesConvertedByMuseScoreReadBackWithTheirNotes) {
    if (!onPath("mscore3")) GTEST_SKIP() << "mscore3 (Debian package musescore3) is not installed";
    for (const auto& c : peerCases) {
        SCOPED_TRACE(c.name);
        QuenmoorTest::TemporaryFolder folder;
        const auto midiPath = folder / "notes.mid";
        const auto xmlPath = folder / "notes.musicxml";
        const auto script = folder / "make.py";
        const std::string python = midiScript(c);
        QuenmoorTest::writeFileBytes(script, std::vector<unsigned char>(python.begin(), python.end()));
        const auto made = QuenmoorTest::runTool({"/usr/bin/python3", script.string(), midiPath.string()});
        ASSERT_EQ(made.exitCode, 0) << made.output;

        // The converter always exits with 0; its verdict is whether the document exists.
        const auto converted = QuenmoorTest::runTool({"env", "QT_QPA_PLATFORM=offscreen",
                                                      "XDG_RUNTIME_DIR=" + folder.path().string(), "mscore3",
                                                      "-o", xmlPath.string(), midiPath.string()},
                                                     std::chrono::seconds(120));
        ASSERT_TRUE(std::filesystem::exists(xmlPath)) << converted.output;

        const QuenmoorSynth::Score score = QuenmoorSynth::scoreFromMusicXMLFile(xmlPath.string());
        EXPECT_EQ(score.bpm(), c.bpm);
        EXPECT_EQ(score.timeSignature(), QuenmoorSynth::TimeSignature(c.numerator, 4));

        if (c.tracks.size() == 2) {
            ASSERT_EQ(score.parts().size(), 1u);
            const auto& staves = score.parts()[0].elements();
            ASSERT_EQ(staves.size(), 2u);
            EXPECT_EQ(staves[0].kind(), QuenmoorSynth::ScoreElement::Kind::staff);
            EXPECT_EQ(staves[1].kind(), QuenmoorSynth::ScoreElement::Kind::staff);
            EXPECT_EQ(staves[1].group().clef, QuenmoorSynth::Clef::bass);
        }

        std::vector<Played> read;
        for (const auto& part : score.parts())
            for (const auto& event : part.flatten()) {
                if (event.isRest()) continue;
                const auto midi = event.pitch.midiNote();
                ASSERT_TRUE(midi.has_value()) << event.pitch.description();
                read.push_back({event.beat, event.duration, *midi});
            }
        std::vector<Played> expected;
        for (const auto& track : c.tracks)
            expected.insert(expected.end(), track.begin(), track.end());
        std::sort(read.begin(), read.end());
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(read.size(), expected.size());
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_DOUBLE_EQ(read[i].beat, expected[i].beat) << i;
            EXPECT_DOUBLE_EQ(read[i].duration, expected[i].duration) << i;
            EXPECT_EQ(read[i].midi, expected[i].midi) << i;
        }
    }
}

} // namespace
