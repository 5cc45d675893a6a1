#pragma once

// A score as a Standard MIDI File of format 1 and back.
//
// Writing: a conductor track with the score's initial tempo and time signature, then one track per part with
// its name and its flattened notes (note ends shortened or lengthened by the articulation, every note at
// least one tick long, note-offs before note-ons at equal ticks, velocities 1 ... 127). Only the initial
// tempo and meter are written. A tempo slower than a file can state (60000000 / 16777215 ≈ 3.58 bpm) is
// written as that slowest tempo, never as the low bits of its microseconds.
//
// Reading: one part per track, note-ons paired with note-offs last in, first out, with every tempo and meter
// change of the file (of the events at one tick, the last; 120 bpm and 4/4 without them). A meter that begins
// between bar lines cuts the bar before it short, which keeps its own length; a later tempo holds from the
// bar line where it lies or, between bar lines, from the next one. Every note keeps its onset and length in
// ticks, unquantized: notes that start together with one length form a chord, and a note that starts while
// its line still sounds goes to a further voice.

#include "QuenmoorSynth/control/MIDIFile.hpp"
#include "QuenmoorSynth/score/Score.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace QuenmoorSynth {

inline constexpr int64_t defaultTicksPerQuarter = 480;
inline constexpr int64_t midiMaxChannel = 15;
/// The largest microseconds per quarter note a tempo meta event holds (3 bytes).
inline constexpr uint32_t maxMicrosecondsPerQuarter = 0xFFFFFF;

/// The largest power of two of a time-signature denominator a file's meter is read with (1024, the largest
/// beat type a MusicXML document is read with). A bar of a smaller beat type is so short that a score of a
/// few notes would have millions of bars; such time signatures are passed over.
inline constexpr uint8_t maxMIDIFileMeterDenominatorPower = 10;

/// The bytes of the file. Throws ScoreError::midiFile for ticks per quarter outside 1 ... 32767, a
/// time-signature denominator that is not a power of two, or more than 65534 parts.
std::vector<uint8_t> toMIDIFileBytes(const Score& score, int64_t ticksPerQuarter = defaultTicksPerQuarter);

/// The file as a score; tracks without a name are named `partNamePrefix`, a space and their index. Tracks
/// from which no note results make no part when `skipChannelLessTracks` is set. Throws ScoreError::midiFile
/// for a note too late for a score to hold.
Score toScore(const MIDIFile& file, const std::string& partNamePrefix = "Track",
              bool skipChannelLessTracks = true);

} // namespace QuenmoorSynth
