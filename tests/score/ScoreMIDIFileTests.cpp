#include "QuenmoorSynth/score/ScoreError.hpp"
#include "QuenmoorSynth/score/ScoreMIDIFile.hpp"
#include "tests/musicxml/PlayedNotes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::Heard;
using QuenmoorTest::heardNotes;
using QuenmoorTest::sortedNotes;

namespace {

using Bytes = std::vector<uint8_t>;

Score scoreOf(std::vector<ScorePart> parts, double bpm = 120, TimeSignature meter = TimeSignature(4, 4)) {
    return Score(bpm, std::move(meter), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
                 std::move(parts));
}

ScorePart partOf(std::string name, ScoreElements elements, int64_t channel = 0) {
    return ScorePart(std::move(name), channel, Clef::treble, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, std::move(elements));
}

// The data of track chunk `index` (0 is the conductor).
Bytes trackData(const Bytes& file, size_t index) {
    size_t at = 14;
    for (size_t i = 0;; ++i) {
        const size_t length = size_t(file[at + 4]) << 24 | size_t(file[at + 5]) << 16 |
                              size_t(file[at + 6]) << 8 | file[at + 7];
        if (i == index) return Bytes(file.begin() + long(at + 8), file.begin() + long(at + 8 + length));
        at += 8 + length;
    }
}

struct TempFolder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("score-midi-" + std::to_string(getpid()));
    TempFolder() { std::filesystem::create_directories(path); }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string write(const std::string& name, const Bytes& bytes) const {
        std::ofstream((path / name).string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return (path / name).string();
    }
};

std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> buffer{};
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), n);
    pclose(pipe);
    return output;
}

MIDIFileEvent on(double beat, uint8_t note, uint8_t velocity = 100) {
    return MIDIFileEvent{beat, 0, MIDIMessage::noteOn(0, note, velocity)};
}

MIDIFileEvent off(double beat, uint8_t note) {
    return MIDIFileEvent{beat, 0, MIDIMessage::noteOff(0, note, 0)};
}

bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

TEST(ScoreMIDIFileWriter, EmptyScoreIsHeaderAndConductor) {
    const auto bytes = toMIDIFileBytes(scoreOf({}));
    const Bytes expected{'M',  'T',  'h',  'd',  0,    0,    0,    6,    0,    1,    0,    1,    0x01, 0xE0,
                         'M',  'T',  'r',  'k',  0,    0,    0,    19,   0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1,
                         0x20, 0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08, 0x00, 0xFF, 0x2F, 0x00};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(trackData(toMIDIFileBytes(scoreOf({}, 120, TimeSignature(3, 8))), 0)[11], 3);
}

TEST(ScoreMIDIFileWriter, OneNoteTrackIsExact) {
    const auto bytes = toMIDIFileBytes(scoreOf({partOf(
        "Vln", {NoteMIDI(60, NoteDuration::quarter, NoteOptions().withDynamic(Dynamic::raw(0.8)))})}));
    EXPECT_EQ(trackData(bytes, 1), (Bytes{0x00, 0xFF, 0x03, 0x03, 'V',  'l',  'n',  0x00, 0x90, 0x3C,
                                          0x66, 0x83, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}));
    EXPECT_EQ(trackData(toMIDIFileBytes(scoreOf({partOf("", {Rest(), Rest()})})), 1),
              (Bytes{0x00, 0xFF, 0x03, 0x00, 0x00, 0xFF, 0x2F, 0x00}));
}

TEST(ScoreMIDIFileWriter, RefusesWhatAFileCannotState) {
    auto kind = [](auto call) {
        try {
            call();
        } catch (const ScoreError& error) {
            return error.kind();
        }
        return ScoreError::Kind::sections;
    };
    EXPECT_EQ(kind([] { toMIDIFileBytes(scoreOf({}), 0); }), ScoreError::Kind::midiFile);
    EXPECT_EQ(kind([] { toMIDIFileBytes(scoreOf({}), 40000); }), ScoreError::Kind::midiFile);
    EXPECT_EQ(kind([] { toMIDIFileBytes(scoreOf({}, 120, TimeSignature(3, 6))); }),
              ScoreError::Kind::midiFile);
}

// The demo score through midicsv: articulations set the note-off ticks (the legato note ends where the next
// note of its key begins), offs come before ons at equal ticks, and a zero velocity is written as 1.
TEST(ScoreMIDIFileWriter, MidicsvReadsTheDemoScore) {
    if (!have("midicsv")) GTEST_SKIP() << "midicsv (Debian midicsv) is missing";
    const auto c4 = Pitch::midi(60);
    const Score demo = scoreOf(
        {partOf("Lead",
                {Note(c4, NoteDuration::quarter, NoteOptions().withArticulation(Articulation::staccato)),
                 Note(c4, NoteDuration::quarter, NoteOptions().withArticulation(Articulation::legato)),
                 Note(c4, NoteDuration::quarter, NoteOptions().withDynamic(Dynamic::raw(0.0))),
                 NoteMIDI(64, NoteDuration::zero)},
                3)});
    TempFolder folder;
    const auto path = folder.write("demo.mid", toMIDIFileBytes(demo));
    EXPECT_EQ(run("midicsv " + path), "0, 0, Header, 1, 2, 480\n"
                                      "1, 0, Start_track\n"
                                      "1, 0, Tempo, 500000\n"
                                      "1, 0, Time_signature, 4, 2, 24, 8\n"
                                      "1, 0, End_track\n"
                                      "2, 0, Start_track\n"
                                      "2, 0, Title_t, \"Lead\"\n"
                                      "2, 0, Note_on_c, 3, 60, 76\n"
                                      "2, 240, Note_off_c, 3, 60, 0\n"
                                      "2, 480, Note_on_c, 3, 60, 76\n"
                                      "2, 960, Note_off_c, 3, 60, 0\n"
                                      "2, 960, Note_on_c, 3, 60, 1\n"
                                      "2, 1440, Note_off_c, 3, 60, 0\n"
                                      "2, 1440, Note_on_c, 3, 64, 76\n"
                                      "2, 1441, Note_off_c, 3, 64, 0\n"
                                      "2, 1441, End_track\n"
                                      "0, 0, End_of_file\n");
}

TEST(ScoreMIDIFileWriter, SlowTempoIsClampedNotTruncated) {
    if (std::system("/usr/bin/python3 -c 'import mido' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-mido is missing";
    TempFolder folder;
    const auto path = folder.write("slow.mid", toMIDIFileBytes(scoreOf({}, 3)));
    const auto tempo = run("/usr/bin/python3 -c \"import mido, sys; f = mido.MidiFile(sys.argv[1]); "
                           "print([m.tempo for m in f.tracks[0] if m.type == 'set_tempo'][0])\" " +
                           path);
    EXPECT_EQ(tempo, "16777215\n");
    // Read back here too: about 3.58 bpm, the slowest a file states, not 18.6.
    EXPECT_NEAR(*MIDIFile::parse(toMIDIFileBytes(scoreOf({}, 3))).tempoMap().front().bpm(), 3.576, 0.001);
}

TEST(MIDIFileToScore, PairsNotesLastInFirstOutAndKeepsEveryOnset) {
    const MIDIFile file(1, 96,
                        {MIDIFileTrack{0,
                                       std::nullopt,
                                       {MIDIFileEvent{0, 0, MIDIMessage::programChange(9, 1)}, on(0, 60),
                                        on(1, 60), off(1.5, 70), off(2, 60), off(3, 60), on(5, 62), on(5, 61),
                                        MIDIFileEvent{8, 0, MIDIFileEvent::EndOfTrack{}}}},
                         MIDIFileTrack{1, "Tempo", {MIDIFileEvent{0, 1, MIDIFileEvent::Tempo{500000}}}}});
    const Score score = toScore(file, "Track", false);
    EXPECT_EQ(score.bpm(), 120.0);
    EXPECT_EQ(score.timeSignature(), TimeSignature(4, 4));
    ASSERT_EQ(score.parts().size(), 2u);
    const auto& part = score.parts()[0];
    EXPECT_EQ(part.name(), "Track 0");
    EXPECT_EQ(part.channel(), 9);
    // The note of beat 0 ends last (beat 3); the one of beat 1, inside it, sounds in a second voice. The two
    // notes never closed end with the track and, starting together with one length, form a chord.
    EXPECT_EQ(heardNotes(score), sortedNotes({{0, 3, 60}, {1, 1, 60}, {5, 3, 61}, {5, 3, 62}}));
    ASSERT_EQ(part.elements().size(), 2u);
    EXPECT_EQ(part.elements()[1].kind(), ScoreElement::Kind::voice);
    EXPECT_TRUE(score.parts()[1].elements().empty());
    EXPECT_EQ(toScore(file).parts().size(), 1u);
}

// The tempo at a tick is the last one there: a file may set a default and then its own tempo at tick 0
// (abc2midi writes 500000 and then the tune's). Tempo events of 0 are passed over; before the first tempo
// the tempo is the unmarked one, and each later tempo changes it at its own tick, between bar lines at its
// point of the bar.
TEST(MIDIFileToScore, TakesTheLastTempoAtTheTimeOfTheFirst) {
    using Tempo = MIDIFileEvent::Tempo;
    struct Case {
        std::string what;
        std::vector<std::vector<MIDIFileEvent>> tracks;
        double bpm;
        std::vector<TempoChange> changes;
    };
    const std::vector<Case> cases{
        {"none", {{on(0, 60), off(1, 60)}}, 120.0, {}},
        {"two at tick 0",
         {{MIDIFileEvent{0, 0, Tempo{500000}}, MIDIFileEvent{0, 0, Tempo{750000}}}},
         80.0,
         {}},
        {"two at tick 0 in two tracks",
         {{MIDIFileEvent{0, 0, Tempo{750000}}}, {MIDIFileEvent{0, 1, Tempo{600000}}}},
         100.0,
         {}},
        {"a change on the second beat",
         {{MIDIFileEvent{0, 0, Tempo{500000}}, MIDIFileEvent{1, 0, Tempo{750000}}}},
         120.0,
         {TempoChange(1, 80.0, Fraction(1, 1))}},
        {"zero, then two at beat 2",
         {{MIDIFileEvent{0, 0, Tempo{0}}, MIDIFileEvent{2, 0, Tempo{1000000}},
           MIDIFileEvent{2, 0, Tempo{600000}}, MIDIFileEvent{3, 0, Tempo{500000}}}},
         120.0,
         {TempoChange(1, 100.0, Fraction(2, 1)), TempoChange(1, 120.0, Fraction(3, 1))}},
        {"the first tempo in bar 3",
         {{on(0, 60), MIDIFileEvent{9.5, 0, Tempo{1000000}}, off(12, 60)}},
         120.0,
         {TempoChange(3, 60.0, Fraction(3, 2))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<MIDIFileTrack> tracks;
        for (size_t i = 0; i < c.tracks.size(); ++i)
            tracks.push_back(MIDIFileTrack{int64_t(i), std::nullopt, c.tracks[i]});
        const Score score = toScore(MIDIFile(1, 480, std::move(tracks)));
        EXPECT_DOUBLE_EQ(score.bpm(), c.bpm);
        EXPECT_EQ(score.tempoChanges(), c.changes);
    }
}

// Every meter and tempo change of a file: a meter that begins between bar lines cuts the bar before it short
// (that bar keeps its own length), a tempo holds from its own tick, the last of several at one tick, and a
// tempo equal to the one in force changes nothing.
TEST(MIDIFileToScore, KeepsEveryTempoAndMeterChange) {
    using Tempo = MIDIFileEvent::Tempo;
    const auto meter = [](double beat, uint8_t numerator, uint8_t power) {
        return MIDIFileEvent{beat, 0, MIDIFileEvent::TimeSignature{numerator, power, 24, 8}};
    };
    const auto tempo = [](double beat, double bpm) {
        return MIDIFileEvent{beat, 0, Tempo{uint32_t(60000000 / bpm)}};
    };
    const std::vector<MIDIFileEvent> events{
        meter(0, 4, 2),   tempo(0, 120),    on(0, 60),      meter(8, 3, 2), tempo(8, 80),
        tempo(12, 80),    meter(14, 7, 3),  tempo(14, 150), tempo(14, 125), meter(15.75, 2, 2),
        tempo(16.25, 60), tempo(16.5, 100), off(20, 60)};
    const Score score = toScore(MIDIFile(1, 480, {MIDIFileTrack{0, "Piano", events}}));
    EXPECT_EQ(score.meterMap(), MeterMap({{1, TimeSignature(4, 4)},
                                          {3, TimeSignature(3, 4)},
                                          {5, TimeSignature(7, 8)},
                                          {6, TimeSignature(2, 4)}},
                                         Fraction::zero, {{5, Fraction(7, 4)}}));
    EXPECT_EQ(score.meterMap().barStartQuarters(6), Fraction(63, 4));
    EXPECT_DOUBLE_EQ(score.bpm(), 120.0);
    EXPECT_EQ(score.tempoChanges(), (std::vector<TempoChange>{TempoChange(3, 80), TempoChange(5, 125),
                                                              TempoChange(6, 60, Fraction(1, 2)),
                                                              TempoChange(6, 100, Fraction(3, 4))}));
    EXPECT_EQ(heardNotes(score), (std::vector<Heard>{{0, 20, 60}}));
}

// A note-off at its note-on's tick (a drum machine's hit) still strikes the note: it lasts one tick, so the
// score plays it and its MusicXML writes it.
TEST(MIDIFileToScore, ANoteEndingWhereItBeginsLastsOneTick) {
    const Score score =
        toScore(MIDIFile(1, 480,
                         {MIDIFileTrack{0,
                                        "Drums",
                                        {on(0, 36), off(0, 36), on(0, 42), off(0.5, 42), on(0.5, 38),
                                         off(0.5, 38), on(1, 36), off(1, 36)}}}));
    const double tick = 1.0 / 480;
    EXPECT_EQ(heardNotes(score),
              (std::vector<Heard>{{0, tick, 36}, {0, 0.5, 42}, {0.5, tick, 38}, {1, tick, 36}}));
    const Score back = scoreFromMusicXML(toMusicXMLData(score));
    std::vector<int64_t> keys;
    for (const auto& event : back.parts().front().flatten())
        if (!event.isRest()) keys.push_back(event.pitch.midiNote().value_or(-1));
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<int64_t>{36, 36, 38, 42}));
}

// Chords, notes that overlap them and notes that start together with other lengths: every note keeps its
// onset and its length, a line without overlaps stays one line, and nothing after an overlap moves.
TEST(MIDIFileToScore, ChordsAndOverlapsKeepTheirTimes) {
    struct Case {
        std::string what;
        std::vector<Heard> notes;
        size_t voices; // 1: a plain line
        size_t chords;
    };
    const std::vector<Case> cases{
        {"a line", {{0, 1, 60}, {2, 0.5, 62}, {2.5, 1.5, 64}}, 1, 0},
        {"a chord", {{0, 2, 60}, {0, 2, 64}, {0, 2, 67}, {2, 1, 72}}, 1, 1},
        {"a bass under a chord and a melody",
         {{0, 4, 36}, {0, 1, 60}, {0, 1, 64}, {1, 1, 62}, {2, 2, 64}, {4, 4, 36}, {4, 1, 65}},
         2,
         1},
        {"overlapping notes of one line", {{0, 1.5, 60}, {1, 1.5, 62}, {2, 1.5, 64}, {4, 1, 65}}, 2, 0},
        {"one onset, three lengths", {{0, 1, 60}, {0, 2, 64}, {0, 3, 67}, {3, 1, 72}}, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<MIDIFileEvent> events;
        for (const auto& note : c.notes) {
            events.push_back(on(note.beat, uint8_t(note.midi)));
            events.push_back(off(note.beat + note.duration, uint8_t(note.midi)));
        }
        std::stable_sort(events.begin(), events.end(),
                         [](const MIDIFileEvent& a, const MIDIFileEvent& b) { return a.beat < b.beat; });
        const Score score = toScore(MIDIFile(1, 480, {MIDIFileTrack{0, "Piano", events}}));
        ASSERT_EQ(score.parts().size(), 1u);
        const auto& part = score.parts()[0];
        EXPECT_EQ(heardNotes(score), sortedNotes(c.notes));

        const auto& elements = part.elements();
        const bool layered = !elements.empty() && elements.front().kind() == ScoreElement::Kind::voice;
        EXPECT_EQ(layered ? elements.size() : 1u, c.voices);
        size_t chords = 0;
        auto countChords = [&](const ScoreElements& list) {
            for (const auto& element : list)
                chords += element.kind() == ScoreElement::Kind::chord ? 1 : 0;
        };
        if (layered)
            for (const auto& layer : elements)
                countChords(layer.group().elements);
        else
            countChords(elements);
        EXPECT_EQ(chords, c.chords);
    }
}

// Time signatures whose beat is shorter than a 1024th are passed over as the MusicXML reader passes over
// such beat types: their bars are so short that a few notes would fill millions of them.
TEST(MIDIFileToScore, MetersOfTinyBeatsArePassedOver) {
    const auto meter = [](uint8_t numerator, uint8_t power) {
        return MIDIFileEvent{0, 0, MIDIFileEvent::TimeSignature{numerator, power, 24, 8}};
    };
    const struct {
        std::vector<MIDIFileEvent> events;
        TimeSignature expected;
    } cases[] = {
        {{meter(3, 30)}, TimeSignature(4, 4)},
        {{meter(3, 255)}, TimeSignature(4, 4)},
        {{meter(3, 11), meter(6, 3)}, TimeSignature(6, 8, {3, 3})},
        {{meter(3, 10)}, TimeSignature(3, 1024)},
    };
    for (const auto& c : cases) {
        auto events = c.events;
        events.push_back(on(0, 60));
        events.push_back(off(40, 60));
        const Score score = toScore(MIDIFile(1, 480, {MIDIFileTrack{0, std::nullopt, events}}));
        EXPECT_EQ(score.timeSignature(), c.expected);
        EXPECT_EQ(heardNotes(score), (std::vector<Heard>{{0, 40, 60}}));
    }
}

// A legato note runs over into the next note of its key no more: every receiver has one note per key, and
// would cut the next note short at the late note-off. Our own import reads back what was written.
TEST(ScoreMIDIFileWriter, LegatoNoteEndsWhereTheNextNoteOfItsKeyBegins) {
    const struct {
        std::string what;
        ScoreElements elements;
        std::vector<Heard> readBack;
    } cases[] = {
        {"same key next",
         {Note(Pitch::midi(60), NoteDuration::quarter, NoteOptions().withArticulation(Articulation::legato)),
          NoteMIDI(60, NoteDuration::quarter)},
         {{0, 1, 60}, {1, 1, 60}}},
        {"another key next",
         {Note(Pitch::midi(60), NoteDuration::quarter, NoteOptions().withArticulation(Articulation::legato)),
          NoteMIDI(62, NoteDuration::quarter)},
         {{0, 1.05, 60}, {1, 1, 62}}},
        {"same key after a rest",
         {Note(Pitch::midi(60), NoteDuration::quarter, NoteOptions().withArticulation(Articulation::legato)),
          Rest(NoteDuration::eighth), NoteMIDI(60, NoteDuration::quarter)},
         {{0, 1.05, 60}, {1.5, 1, 60}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Score score = toScore(MIDIFile::parse(toMIDIFileBytes(scoreOf({partOf("Lead", c.elements)}))));
        EXPECT_EQ(heardNotes(score), sortedNotes(c.readBack));
    }
    // The bytes: off before on at tick 480, not on at 480 and off at 504.
    const Bytes track = trackData(toMIDIFileBytes(scoreOf({partOf("", cases[0].elements)})), 1);
    EXPECT_EQ(track, (Bytes{0x00, 0xFF, 0x03, 0x00, 0x00, 0x90, 0x3C, 0x4C, 0x83, 0x60, 0x80, 0x3C, 0x00,
                            0x00, 0x90, 0x3C, 0x4C, 0x83, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}));
}

TEST(MIDIFileToScore, ReadsAFileMadeByCsvmidi) {
    if (!have("csvmidi")) GTEST_SKIP() << "csvmidi (Debian midicsv) is missing";
    TempFolder folder;
    {
        std::ofstream csv(folder.path / "in.csv");
        csv << "0, 0, Header, 1, 2, 480\n"
               "1, 0, Start_track\n1, 0, Time_signature, 6, 3, 24, 8\n1, 0, End_track\n"
               "2, 0, Start_track\n2, 0, Title_t, \"Piano\"\n"
               "2, 960, Note_on_c, 1, 60, 127\n2, 1440, Note_on_c, 1, 60, 64\n"
               "2, 1920, Note_off_c, 1, 60, 0\n2, 2400, Note_on_c, 1, 60, 0\n2, 2400, End_track\n"
               "0, 0, End_of_file\n";
    }
    ASSERT_EQ(
        std::system(("csvmidi " + (folder.path / "in.csv").string() + " " + (folder.path / "in.mid").string())
                        .c_str()),
        0);
    const Score score = toScore(MIDIFile::read((folder.path / "in.mid").string()));
    EXPECT_EQ(score.bpm(), 120.0);
    EXPECT_EQ(score.timeSignature(), TimeSignature(6, 8, {3, 3}));
    ASSERT_EQ(score.parts().size(), 1u);
    EXPECT_EQ(score.parts()[0].name(), "Piano");
    EXPECT_EQ(score.parts()[0].channel(), 1);
    const auto events = score.parts()[0].flatten();
    ASSERT_EQ(events.size(), 2u);
    // The overlapping note-on at beat 3 is closed by the first off (beat 4), and sounds at its own onset; the
    // first note by the second (beat 5).
    EXPECT_EQ(events[0].beat, 2.0);
    EXPECT_EQ(events[0].duration, 3.0);
    EXPECT_EQ(events[0].velocity, 1.0);
    EXPECT_EQ(events[1].beat, 3.0);
    EXPECT_EQ(events[1].duration, 1.0);
}
