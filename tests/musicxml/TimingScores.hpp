#pragma once

// Scores whose onsets and lengths a document only keeps when its divisions state them and its notes are
// placed by their positions: runs of notes from MIDI files of 960 ticks a quarter, as sequencers write them,
// bars of septuplets and other tuplets, and a bar of 1024th notes. Every note has a velocity of its own.

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace QuenmoorTest {

/// One note of a MIDI file: onset and length in ticks, key and velocity.
struct TickNote {
    int64_t tick = 0;
    int64_t length = 0;
    uint8_t key = 60;
    uint8_t velocity = 100;
};

/// The score of a one-track MIDI file in 4/4 holding `notes`.
inline QuenmoorSynth::Score scoreOfMidiNotes(int64_t ticksPerQuarter, const std::vector<TickNote>& notes) {
    using namespace QuenmoorSynth;
    std::vector<std::pair<int64_t, MIDIMessage>> events;
    for (const TickNote& n : notes) {
        events.emplace_back(n.tick, MIDIMessage::noteOn(0, n.key, n.velocity));
        events.emplace_back(n.tick + n.length, MIDIMessage::noteOff(0, n.key, 0));
    }
    // Note-offs before note-ons at one tick, as files write them.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second.kind() == MIDIMessage::Kind::noteOff && b.second.kind() != MIDIMessage::Kind::noteOff;
    });
    std::vector<MIDIFileEvent> track;
    for (const auto& [tick, message] : events)
        track.push_back(MIDIFileEvent{double(tick) / double(ticksPerQuarter), 0, message});
    return toScore(MIDIFile(1, ticksPerQuarter, {MIDIFileTrack{0, "Piano", std::move(track)}}));
}

/// Sixteen legato notes of 239 ticks at 960 ticks a quarter, then a quarter at tick 3824.
inline std::vector<TickNote> legato239() {
    std::vector<TickNote> notes;
    for (int64_t i = 0; i < 16; ++i)
        notes.push_back({i * 239, 239, uint8_t(60 + i % 12), uint8_t(30 + 5 * i)});
    notes.push_back({3824, 960, 72, 127});
    return notes;
}

/// A legato line of 64 notes of odd lengths at 960 ticks a quarter.
inline std::vector<TickNote> legato64() {
    const int64_t lengths[] = {239, 241, 317, 481, 719, 163, 97, 1201, 359};
    std::vector<TickNote> notes;
    int64_t tick = 0;
    for (int64_t i = 0; i < 64; ++i) {
        const int64_t length = lengths[(i * 5) % 9];
        notes.push_back({tick, length, uint8_t(50 + (i * 7) % 30), uint8_t(20 + i)});
        tick += length;
    }
    return notes;
}

/// 400 notes of odd lengths up to 399 ticks at 960 ticks a quarter, every third one a tick after the end of
/// the one before, as a performance recorded without quantizing gives them.
inline std::vector<TickNote> unquantized() {
    std::vector<TickNote> notes;
    uint32_t state = 12345;
    const auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
    int64_t tick = 0;
    for (int64_t i = 0; i < 400; ++i) {
        const int64_t length = 1 + 2 * int64_t(next() % 200);
        notes.push_back({tick, length, uint8_t(40 + next() % 40), uint8_t(1 + next() % 127)});
        tick += length + (i % 3 == 2 ? 1 : 0);
    }
    return notes;
}

/// `count` notes of a performance recorded unquantized at `ticksPerQuarter`: lengths of up to half a quarter
/// note and gaps of up to a quarter of one at random ticks, a quarter of the notes legato to the one after.
inline std::vector<TickNote> performance(int64_t count, int64_t ticksPerQuarter) {
    std::vector<TickNote> notes;
    uint32_t state = 2026;
    const auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
    int64_t tick = 0;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t length = 1 + int64_t(next()) % (ticksPerQuarter / 2);
        notes.push_back({tick, length, uint8_t(40 + next() % 40), uint8_t(1 + next() % 127)});
        tick += length + (next() % 4 == 0 ? 0 : int64_t(next()) % (ticksPerQuarter / 4));
    }
    return notes;
}

/// `count` notes of a performance recorded unquantized at `ticksPerQuarter` from `seed`: lengths of a 1024th
/// up to half a quarter note at random ticks, half of the notes played right up to the next one, the others
/// followed by a gap of up to a quarter of a quarter note. No note begins less than a 1024th before a bar
/// line of 4/4, where no 1024th fits and its measure is written with tuplets.
inline std::vector<TickNote> legatoPerformance(int64_t count, int64_t ticksPerQuarter, uint32_t seed) {
    std::vector<TickNote> notes;
    uint32_t state = seed;
    const auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
    const int64_t step = (ticksPerQuarter + 255) / 256, bar = 4 * ticksPerQuarter;
    int64_t tick = 0;
    for (int64_t i = 0; i < count; ++i) {
        if (bar - tick % bar < step) tick += bar - tick % bar;
        const int64_t length = step + int64_t(next()) % (ticksPerQuarter / 2);
        notes.push_back({tick, length, uint8_t(40 + next() % 40), uint8_t(1 + next() % 127)});
        tick += length + (next() % 2 == 0 ? 0 : 1 + int64_t(next()) % (ticksPerQuarter / 4));
    }
    return notes;
}

inline QuenmoorSynth::Score oneLine(QuenmoorSynth::ScoreElements elements) {
    using namespace QuenmoorSynth;
    return Score(120, TimeSignature(4, 4), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
                 {ScorePart("Flute", 0, Clef::treble, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            std::move(elements))});
}

/// A note of `length` quarter notes at a velocity of its own.
inline QuenmoorSynth::ScoreElement loudNote(int64_t key, QuenmoorSynth::Fraction length, int64_t velocity) {
    using namespace QuenmoorSynth;
    return ScoreElement::note(Pitch::midi(key), NoteDuration::fraction(length),
                              Dynamic::raw(velocity / 127.0), Articulation::normal, 0, false);
}

/// A bar of a quarter, `count` notes of 1/`count` quarter note each and a half, then a bar of a whole note;
/// with `asTuplet` the notes are a tuplet of 16ths (`count` in the time of four).
inline QuenmoorSynth::ScoreElements tupletBar(int64_t count, bool asTuplet = false) {
    using namespace QuenmoorSynth;
    ScoreElements notes;
    for (int64_t i = 0; i < count; ++i)
        notes.push_back(asTuplet ? ScoreElement::note(Pitch::midi(60 + i % 24), NoteDuration::sixteenth,
                                                      Dynamic::raw(double(30 + i) / 127.0),
                                                      Articulation::normal, 0, false)
                                 : loudNote(60 + i % 24, Fraction(1, count), 30 + i));
    ScoreElements bar{loudNote(48, Fraction(1, 1), 90)};
    if (asTuplet)
        bar.push_back(Tuplet(count, 4, NoteDuration::sixteenth, [&] { return notes; }));
    else
        bar.insert(bar.end(), notes.begin(), notes.end());
    bar.push_back(loudNote(52, Fraction(2, 1), 90));
    bar.push_back(loudNote(53, Fraction(4, 1), 90));
    return bar;
}

/// A bar of 1024 1024th notes, then a bar of a whole note.
inline QuenmoorSynth::ScoreElements bar1024ths() {
    using namespace QuenmoorSynth;
    ScoreElements bar;
    for (int64_t i = 0; i < 1024; ++i)
        bar.push_back(loudNote(60 + i % 24, Fraction(1, 256), 20 + i % 100));
    bar.push_back(loudNote(72, Fraction(4, 1), 90));
    return bar;
}

} // namespace QuenmoorTest
