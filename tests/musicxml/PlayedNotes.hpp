#pragma once

// The notes a score or a MIDI file plays, as comparable values: onset and length in quarter notes, the key,
// and for MIDI files the track. Scores are flattened by us; MIDI files are read by mido (Debian's python3),
// and documents are read back by our reader and turned into MIDI files by the notation program mscore3.

#include "tests/support/OutsideTools.hpp"

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace QuenmoorTest {

struct Heard {
    double beat = 0;
    double duration = 0;
    int64_t midi = 0;
    /// The MIDI file's track; 0 for a score's notes.
    int64_t track = 0;
    friend bool operator<(const Heard& a, const Heard& b) {
        return std::tie(a.beat, a.midi, a.duration, a.track) < std::tie(b.beat, b.midi, b.duration, b.track);
    }
    friend bool operator==(const Heard&, const Heard&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Heard& h) {
    return out << "(" << h.beat << ", " << h.duration << ", " << h.midi << ", track " << h.track << ")";
}

inline std::vector<Heard> sortedNotes(std::vector<Heard> notes) {
    std::sort(notes.begin(), notes.end());
    return notes;
}

/// Every note the score's parts play, sorted.
inline std::vector<Heard> heardNotes(const QuenmoorSynth::Score& score) {
    std::vector<Heard> notes;
    for (const auto& part : score.parts())
        for (const auto& event : part.flatten())
            if (!event.isRest())
                notes.push_back({event.beat, event.duration, event.pitch.midiNote().value_or(-1)});
    return sortedNotes(std::move(notes));
}

/// The score our reader makes of a document, for comparing what it plays with what was written.
inline QuenmoorSynth::Score readBack(const std::string& text) {
    return QuenmoorSynth::scoreFromMusicXML(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

inline bool haveProgram(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool haveMido() {
    return std::system("/usr/bin/python3 -c 'import mido' 2>/dev/null") == 0;
}

/// A note of a MIDI file as mido reads it: onset and length in quarter notes, key, track and velocity.
struct MidiFileNote {
    double beat = 0;
    double duration = 0;
    int64_t key = 0;
    int64_t track = 0;
    int64_t velocity = 0;
};

/// Every note of a MIDI file as mido reads it, track by track in the file's order.
inline std::vector<MidiFileNote> midoNotes(const std::filesystem::path& path) {
    const std::string script =
        "import mido, sys\n"
        "mid = mido.MidiFile(sys.argv[1])\n"
        "for index, track in enumerate(mid.tracks):\n"
        "    now = 0; held = {}\n"
        "    for m in track:\n"
        "        now += m.time\n"
        "        if m.type == 'note_on' and m.velocity > 0:\n"
        "            held.setdefault((m.channel, m.note), []).append((now, m.velocity))\n"
        "        elif m.type in ('note_on', 'note_off') and held.get((m.channel, m.note)):\n"
        "            start, velocity = held[(m.channel, m.note)].pop(0)\n"
        "            print(repr(start / mid.ticks_per_beat), repr((now - start) / "
        "mid.ticks_per_beat), m.note, index, velocity)\n";
    const auto result = runTool({"/usr/bin/python3", "-c", script, path.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<MidiFileNote> notes;
    std::istringstream lines(result.output);
    for (MidiFileNote n; lines >> n.beat >> n.duration >> n.key >> n.track >> n.velocity;)
        notes.push_back(n);
    return notes;
}

/// Every note of a MIDI file as mido reads it, sorted.
inline std::vector<Heard> midiFileNotes(const std::filesystem::path& path) {
    std::vector<Heard> notes;
    for (const MidiFileNote& n : midoNotes(path))
        notes.push_back({n.beat, n.duration, n.key, n.track});
    return sortedNotes(std::move(notes));
}

/// The notation program, run headless with a private runtime folder inside `folder`.
class NotationProgram {
public:
    explicit NotationProgram(const TemporaryFolder& folder)
        : runtime_(folder / "runtime") {
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    }
    /// Converts `from` into `to`, in the format its extension names; returns what the program said. Its
    /// exit status is always 0: whether `to` exists is its verdict.
    std::string convert(const std::filesystem::path& from, const std::filesystem::path& to) const {
        const auto result =
            runTool({"env", "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime_.string(), "mscore3",
                     "-o", to.string(), from.string()},
                    std::chrono::seconds(180));
        EXPECT_TRUE(std::filesystem::exists(to)) << from << "\n" << result.output;
        return result.output;
    }

private:
    std::filesystem::path runtime_;
};

} // namespace QuenmoorTest
