/*
 * Checks how Standard MIDI Files are read, and the byte encoders used to write them, against files
 * built in memory, one converted by an outside tool and paths that must be refused. The helpers
 * nest: `file` wraps each event list with `track` and puts `header` in front, so a test states
 * event bytes alone and patches single bytes by their offset to break a file. Malformed bytes go
 * through `parseError`, which turns the thrown error into a value to compare. The tests share no
 * state in memory, but the two that write to disk name their folder after the process id and
 * remove it when done.
 */
#include "QuenmoorSynth/control/MIDIFile.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace QuenmoorSynth;

namespace {

using Bytes = std::vector<uint8_t>;

// Always 14 bytes: the tag at 0, the length 6 at 4 to 7, then format at 8, track count at 10 and
// division at 12, each of these two bytes with the high byte first. The tests patch bytes by these
// offsets, so the layout must not shift.
Bytes header(uint16_t format, uint16_t tracks, uint16_t division) {
    Bytes bytes{'M', 'T', 'h', 'd'};
    MIDIFile::appendBigEndianUInt32(6, bytes);
    MIDIFile::appendBigEndianUInt16(format, bytes);
    MIDIFile::appendBigEndianUInt16(tracks, bytes);
    MIDIFile::appendBigEndianUInt16(division, bytes);
    return bytes;
}

// The length is taken from the events as given, and no end-of-track event is added: a test that
// wants one writes 00 FF 2F 00 itself.
Bytes track(const Bytes& events) {
    Bytes bytes{'M', 'T', 'r', 'k'};
    MIDIFile::appendBigEndianUInt32(static_cast<uint32_t>(events.size()), bytes);
    bytes.insert(bytes.end(), events.begin(), events.end());
    return bytes;
}

// The track count in the header follows the list, so a count that disagrees with the chunks has to
// be patched in afterwards. The first chunk starts at byte 14, its length at 18 and its events at
// 22. With the default division of 96, 48 ticks are half a beat.
Bytes file(std::vector<Bytes> tracks, uint16_t division = 96) {
    Bytes bytes = header(1, static_cast<uint16_t>(tracks.size()), division);
    for (const auto& t : tracks) {
        const auto chunk = track(t);
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
    return bytes;
}

// Only a MIDIFileError is caught; another exception reaches the test framework. When parsing
// succeeds, the failure is recorded without ending the test and noTracks is returned merely to
// have a value. The "no tracks" case would then compare equal, but the recorded failure still
// fails the test.
MIDIFileError parseError(const Bytes& bytes) {
    try {
        MIDIFile::parse(bytes);
    } catch (const MIDIFileError& error) {
        return error;
    }
    ADD_FAILURE() << "the file was accepted";
    return MIDIFileError(MIDIFileError::Kind::noTracks);
}

} // namespace

TEST(MIDIFileReader, MalformedFilesGiveTheirErrors) {
    using K = MIDIFileError::Kind;
    Bytes longHeader = header(1, 1, 96);
    // Byte 7 is the low byte of the header length, which turns 6 into 7 while the data stays six
    // bytes long.
    longHeader[7] = 7;
    Bytes timeCode = header(1, 1, 0);
    // The top bit of the division's high byte marks time code instead of ticks per quarter note.
    timeCode[12] = 0xE7;
    timeCode[13] = 0x28;
    Bytes shortTrack = file({{0x00, 0xFF, 0x2F, 0x00}});
    // Byte 21 is the low byte of the first track's length: 14 bytes of header, four of tag, then
    // the length at 18 to 21.
    shortTrack[21] = 9; // the length says 9, only 4 follow
    struct Case {
        const char* what;
        Bytes bytes;
        MIDIFileError expected;
    };
    // Several cases fix which check wins. A file with neither tracks nor a division reports the
    // missing tracks, and a note that lacks its last byte at the end of the data is an unexpected
    // end, while a meta or system-exclusive length that overruns its track is a truncated track.
    // The two cases with a note before FF or F0 show that those events cancel running status: the
    // 3C that follows has no status to reuse.
    const std::vector<Case> cases{
        {"not a file", {'R', 'I', 'F', 'F'}, MIDIFileError(K::notAStandardMIDIFile)},
        {"empty", {}, MIDIFileError(K::notAStandardMIDIFile)},
        {"header length 7", longHeader, MIDIFileError(K::invalidHeaderLength, 7)},
        {"format 2", header(2, 1, 96), MIDIFileError(K::unsupportedFormat, 2)},
        {"no tracks, division 0", header(1, 0, 0), MIDIFileError(K::noTracks)},
        {"time-code division", timeCode, MIDIFileError(K::unsupportedDivision)},
        {"division 0", header(1, 1, 0), MIDIFileError(K::invalidDivision)},
        {"header cut short",
         [] {
             auto b = header(1, 1, 96);
             // Eleven bytes end the data in the middle of the track count, after its high byte.
             b.resize(11);
             return b;
         }(),
         MIDIFileError(K::unexpectedEndOfData)},
        {"track missing", header(1, 1, 96), MIDIFileError(K::missingTrackHeader, 0)},
        {"second track missing",
         [] {
             auto b = file({{0x00, 0xFF, 0x2F, 0x00}});
             // The header's data starts at byte 8, and offset 3 in it is the low byte of the track
             // count.
             b[8 + 3] = 2; // two tracks announced
             return b;
         }(),
         MIDIFileError(K::missingTrackHeader, 1)},
        {"track truncated", shortTrack, MIDIFileError(K::trackTruncated, 0)},
        {"running status first", file({{0x00, 0x3C, 0x40}}), MIDIFileError(K::missingRunningStatus, 0)},
        {"running status after meta",
         file({{0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x3C, 0x00}}),
         MIDIFileError(K::missingRunningStatus, 0)},
        {"running status after sysex",
         file({{0x00, 0x90, 0x3C, 0x40, 0x00, 0xF0, 0x01, 0xF7, 0x00, 0x3C, 0x00}}),
         MIDIFileError(K::missingRunningStatus, 0)},
        {"song position", file({{0x00, 0xF2, 0x00, 0x00}}),
         MIDIFileError(K::unsupportedSystemCommonStatus, 0, 0xF2)},
        {"endless quantity", file({{0xFF, 0xFF, 0xFF, 0xFF, 0x00}}),
         MIDIFileError(K::malformedVariableLengthQuantity)},
        {"meta longer than track", file({{0x00, 0xFF, 0x01, 0x10, 'a'}}),
         MIDIFileError(K::trackTruncated, 0)},
        {"sysex longer than track", file({{0x00, 0xF0, 0x7F, 0x01}}), MIDIFileError(K::trackTruncated, 0)},
        {"note cut at the end of data", file({{0x00, 0x90, 0x3C}}), MIDIFileError(K::unexpectedEndOfData)},
    };
    // The second parse, in the message, runs only when the comparison fails.
    for (const auto& c : cases)
        EXPECT_EQ(parseError(c.bytes), c.expected) << c.what << ": " << parseError(c.bytes).what();
}

TEST(MIDIFileReader, EventsInBeatsWithRunningStatusAndMeta) {
    // The two dropped events leave ten, the end-of-track event included. Delta times add up: 48
    // ticks, then 96 more, make 144, and 144 / 96 gives beat 1.5 for the second note event and for
    // everything after it.
    const auto midi = MIDIFile::parse(file({{
        0x00, 0xFF, 0x03, 0x04, 'L',  'e',  'a',  'd',  // track name
        0x00, 0xFF, 0x03, 0x03, 'T',  'w',  'o',        // a second name: an event, not the name
        0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,       // 500000 µs
        0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1,             // wrong length: dropped
        0x00, 0xFF, 0x00, 0x02, 0x00, 0x01,             // sequence number: dropped
        0x00, 0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08, // 3/4
        0x00, 0xFF, 0x59, 0x02, 0xFE, 0x01,             // two flats, minor
        0x30, 0x90, 0x3C, 0x40,                         // 48 ticks: beat 0.5
        0x60, 0x3C, 0x00,                               // running status, velocity 0
        0x00, 0xC0, 0x05,                               // one data byte
        0x00, 0xFF, 0x06, 0x02, 0xE9, 0x74,             // not UTF-8: Latin-1 "ét"
        0x00, 0xFF, 0x2F, 0x00,
    }}));
    ASSERT_EQ(midi.tracks().size(), 1u);
    const auto& t = midi.tracks().front();
    EXPECT_EQ(t.name, "Lead");
    ASSERT_EQ(t.events.size(), 10u);
    EXPECT_EQ(std::get<MIDIFileEvent::Text>(t.events[1].kind).text, "Two");
    // 07 A1 20 is 500000 microseconds a beat, and 60000000 / 500000 is 120.
    EXPECT_EQ(t.events[2].bpm(), 120.0);
    EXPECT_EQ(std::get<MIDIFileEvent::TimeSignature>(t.events[3].kind),
              (MIDIFileEvent::TimeSignature{3, 2, 24, 8}));
    // The count of sharps or flats is a signed byte, so FE reads as -2.
    EXPECT_EQ(std::get<MIDIFileEvent::KeySignature>(t.events[4].kind), (MIDIFileEvent::KeySignature{-2, 1}));
    EXPECT_EQ(t.events[5].beat, 0.5);
    EXPECT_EQ(t.events[5].midiMessage(), MIDIMessage::noteOn(0, 60, 64));
    EXPECT_EQ(t.events[6].beat, 1.5);
    // A note-on with velocity 0 counts as a note-off.
    EXPECT_EQ(t.events[6].midiMessage()->kind(), MIDIMessage::Kind::noteOff);
    EXPECT_EQ(t.events[7].midiMessage(), MIDIMessage::programChange(0, 5));
    // E9 would open a three-byte UTF-8 sequence, but 74 cannot continue it, so the text is taken
    // as Latin-1 and é becomes C3 A9.
    EXPECT_EQ(std::get<MIDIFileEvent::Text>(t.events[8].kind).text, "\xC3\xA9t");
    EXPECT_EQ(midi.tempoMap().size(), 1u);
    EXPECT_EQ(midi.allChannelEvents().size(), 3u);
    EXPECT_EQ(midi.totalBeats(), 1.5);
}

TEST(MIDIFileReader, MergedViewsOrderEqualBeatsByTrackIndex) {
    // The indices the events carry run against the order of the tracks: the first track's event
    // has 1, the second's have 0. Joining the tracks in list order and sorting by beat alone would
    // leave 1 ahead of 0 at beat 1.0, so the test passes only if the index breaks the tie.
    const MIDIFile midi(
        1, 96,
        {MIDIFileTrack{0, std::nullopt, {MIDIFileEvent{1.0, 1, MIDIMessage::noteOn(1, 60, 1)}}},
         MIDIFileTrack{1,
                       std::nullopt,
                       {MIDIFileEvent{0.5, 0, MIDIMessage::noteOn(0, 62, 1)},
                        MIDIFileEvent{1.0, 0, MIDIMessage::noteOn(0, 64, 1)}}}});
    const auto events = midi.allEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].trackIndex, 0);
    EXPECT_EQ(events[2].trackIndex, 1);
}

TEST(MIDIFileWriterPrimitives, VariableLengthQuantitiesAndTempo) {
    // Seven bits go in each byte, highest group first, with the top bit set on all but the last.
    // So 128 is 1 * 128 + 0, written 81 00. The values sit on either side of the points where a
    // byte is added, up to the largest that four bytes hold.
    const std::vector<std::pair<uint32_t, Bytes>> cases{
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x81, 0x80, 0x00}},
        {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& [value, bytes] : cases)
        EXPECT_EQ(MIDIFile::encodeVariableLengthQuantity(value), bytes) << value;
    Bytes tempo;
    MIDIFile::appendTempoEvent(0, 500000, tempo);
    EXPECT_EQ(tempo, (Bytes{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}));
    // Each round-trips through the reader.
    for (const auto& [value, bytes] : cases) {
        // The encoded value serves as the delta time of an end-of-track event, the track's only
        // event.
        Bytes events = bytes;
        events.insert(events.end(), {0xFF, 0x2F, 0x00});
        // With one tick per quarter note, the beat equals the tick count, and a double holds these
        // values exactly.
        EXPECT_EQ(MIDIFile::parse(file({events}, 1)).tracks()[0].events[0].beat, static_cast<double>(value));
    }
}

TEST(MIDIFileReader, ReadsAFileMadeByCsvmidi) {
    if (std::system("command -v csvmidi >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "csvmidi (Debian midicsv) is missing";
    const auto folder = std::filesystem::temp_directory_path() / ("midifile-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    {
        // The stream's own block closes it, so the text is on disk before csvmidi opens the file.
        std::ofstream csv(folder / "in.csv");
        csv << "0, 0, Header, 1, 2, 480\n"
               "1, 0, Start_track\n1, 0, Title_t, \"Conductor\"\n1, 0, Tempo, 600000\n"
               "1, 0, Time_signature, 6, 3, 24, 8\n1, 0, End_track\n"
               "2, 0, Start_track\n2, 0, Note_on_c, 2, 60, 90\n2, 240, Note_on_c, 2, 64, 80\n"
               "2, 480, Note_off_c, 2, 60, 0\n2, 720, Control_c, 2, 7, 100\n2, 960, Note_on_c, 2, 64, 0\n"
               "2, 960, End_track\n0, 0, End_of_file\n";
    }
    ASSERT_EQ(std::system(
                  ("csvmidi " + (folder / "in.csv").string() + " " + (folder / "out.mid").string()).c_str()),
              0);
    const auto midi = MIDIFile::read((folder / "out.mid").string());
    // The folder can go before the checks, since they use only the parsed result.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(midi.format(), 1);
    EXPECT_EQ(midi.ticksPerQuarter(), 480);
    ASSERT_EQ(midi.tracks().size(), 2u);
    EXPECT_EQ(midi.tracks()[0].name, "Conductor");
    // 600000 microseconds a beat is 100 bpm.
    EXPECT_EQ(midi.tempoMap().front().bpm(), 100.0);
    const auto notes = midi.tracks()[1].channelEvents();
    ASSERT_EQ(notes.size(), 5u);
    EXPECT_EQ(notes[1].beat, 0.5);
    EXPECT_EQ(notes[1].midiMessage(), MIDIMessage::noteOn(2, 64, 80));
    EXPECT_EQ(notes[3].midiMessage(), MIDIMessage::controlChange(2, 7, 100));
    // Tick 960 at 480 ticks a quarter note is beat 2; this event was written as a note-on with
    // velocity 0.
    EXPECT_EQ(notes[4].beat, 2.0);
    EXPECT_EQ(notes[4].midiMessage()->kind(), MIDIMessage::Kind::noteOff);
    EXPECT_EQ(midi.totalBeats(), 2.0);
}

TEST(MIDIFileReader, UnreadableFileNamesItsPath) {
    try {
        MIDIFile::read("/nonexistent/x.mid");
        FAIL() << "a missing file was read";
    } catch (const MIDIFileError& error) {
        EXPECT_EQ(error.kind(), MIDIFileError::Kind::fileReadFailed);
        EXPECT_EQ(error.path(), "/nonexistent/x.mid");
        // Only the presence of a reason is checked, not its wording.
        EXPECT_FALSE(error.underlying().empty());
    }
}

TEST(MIDIFileReader, OnlyRegularFilesOfBoundedSizeAreRead) {
    const auto folder = std::filesystem::temp_directory_path() / ("midifile-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto pipe = folder / "pipe.mid";
    // Opening a pipe for reading normally blocks until a writer appears, so a reader that did so
    // here would hang the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A sparse file one byte past the bound: refused by its size, never read into memory.
    const auto huge = folder / "huge.mid";
    // The temporary stream closes at the end of this statement, so the byte is written before the
    // file is resized.
    std::ofstream(huge, std::ios::binary).put('M');
    std::filesystem::resize_file(huge, maxMIDIFileBytes + 1);
    const std::pair<std::string, std::string> cases[] = {
        {folder.string(), "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {pipe.string(), "not a regular file"}, // nobody writes to it: no wait
        {huge.string(), "larger than 16777216 bytes"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        try {
            MIDIFile::read(path);
            // Unlike FAIL, this does not leave the test, so the remaining paths are still tried
            // and the folder is removed.
            ADD_FAILURE() << "read";
        } catch (const MIDIFileError& error) {
            EXPECT_EQ(error.kind(), MIDIFileError::Kind::fileReadFailed);
            EXPECT_EQ(error.path(), path);
            EXPECT_EQ(error.underlying(), reason);
        }
    }
    std::filesystem::remove_all(folder);
}
