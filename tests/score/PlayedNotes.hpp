#pragma once

// The notes of a part or score as they play (onset, written length, MIDI note), sorted, so that tests can
// compare what two paths make of the same music.

#include "QuenmoorSynth/score/Score.hpp"

#include <algorithm>
#include <compare>
#include <ostream>
#include <vector>

namespace QuenmoorTest {

struct Played {
    double onset;
    double duration;
    int64_t midi;
    friend auto operator<=>(const Played&, const Played&) = default;
};

inline void PrintTo(const Played& p, std::ostream* out) {
    *out << "(" << p.onset << ", " << p.duration << ", " << p.midi << ")";
}

/// Every note of the part, by onset, then length, then note number (-1 for a pitch without one).
inline std::vector<Played> played(const QuenmoorSynth::ScorePart& part) {
    std::vector<Played> notes;
    for (const auto& event : part.flatten())
        if (!event.isRest())
            notes.push_back({event.beat, event.duration, event.pitch.midiNote().value_or(-1)});
    std::sort(notes.begin(), notes.end());
    return notes;
}

/// Every note of every part of the score, in the same order.
inline std::vector<Played> played(const QuenmoorSynth::Score& score) {
    std::vector<Played> notes;
    for (const auto& part : score.parts()) {
        const std::vector<Played> own = played(part);
        notes.insert(notes.end(), own.begin(), own.end());
    }
    std::sort(notes.begin(), notes.end());
    return notes;
}

} // namespace QuenmoorTest
