#pragma once

// Reading MusicXML partwise documents into scores.
//
// The reader understands the vocabulary the writer uses: the part list, measures (an implicit first measure
// is the pickup), divisions, key, time, clef and transposition, notes with pitch, duration, type, dots, time
// modification, dynamics, voice, chord, grace, rest, tie, slur and articulations, backup and forward,
// directions with dynamics, hairpins, pedal marks and tempo, and barlines with repeats and endings.
// Everything else is skipped without a warning: unpitched percussion notes are read as rests of their
// length, and segno and coda jumps, arpeggios and fermatas are left out.
// Durations stay exact fractions of quarter notes (a triplet eighth is 1/3), and positions are kept in
// quarter notes, so that a change of divisions does not move what came before it. A note whose duration is
// less than one division from what its type, dots and time modification state is read as they state it: its
// writer rounded the duration, and the bar it is in still ends on its bar line (a backup returns to the
// point of the measure its duration names). Each measure begins where the furthest of the voices before it
// reached, and keeps that length: a bar shorter or longer than its meter (an unmarked short first bar, a bar
// split by repeat signs) is an irregular bar of the meter map, so that the bar lines, repeats and endings
// after it stay where the document puts them; a measure that holds nothing lasts its meter's bar. A note's
// own `dynamics` attribute is its velocity. Dynamic marks a score has no name for (sf, fz, fp, pppp ...) and
// a direction's `<sound dynamics>` without a mark are kept as the levels their notes play at (an accent's for
// its note alone); a mark's own playback level where it differs from the mark's is not kept. One line on
// standard error names what was left out. Tied notes become one longer note; a tie written with its start
// only (as <tie> or <tied>) ties the voice's next note of its pitch that begins where it ends; a tie that
// continues only some notes of a chord lengthens those alone, and a tie from another voice continues a note
// that ends where the tied one begins. A part with more than one voice becomes one voice element per voice,
// with unprinted rests where a voice is not present (its gaps, its forwards); notes of one voice that overlap
// (a held note under a chord struck again) take a further voice element with the same number. A part on more
// than one staff becomes one staff element per staff, with that staff's first clef, holding the voices whose
// first note is written on it. A metronome mark counts in its beat unit; a sound tempo in the same direction
// wins over it, and of the tempos written at one point the last holds. An ending whose number is empty is the
// first. Tempo, meters, bar lengths, repeats, endings and the pickup come from the first part; a later
// part's measure ends no earlier than the first part's.
//
// Safety: the document is parsed by expat without namespaces; external entities and external DTD subsets are
// never loaded, and entity expansion is bounded (expanded text may be at most ten times the document, beyond
// its first MiB). A document is at most maxMusicXMLDocumentBytes, holds at most maxMusicXMLNotes notes, nests
// elements at most maxMusicXMLNestingDepth deep and no element's text is longer than maxMusicXMLTextBytes;
// larger ones are refused with `xmlParseFailed`, so that memory stays bounded per document. Times that
// the score model could not hold exactly are refused with `xmlParseFailed`: a part whose notes, rests and
// forwards last more than maxMusicXMLPartQuarters quarter notes, or whose position reaches beyond that, and
// divisions whose least common multiple over the document exceeds maxMusicXMLDivisionsLcm. A time signature
// of more than maxMusicXMLBeats beats, or of a beat type above it, and a staff number above maxMusicXMLStaves
// are not read. A pitch whose octave is not a whole number within minMusicXMLOctave ... maxMusicXMLOctave is
// not read either: its note becomes a rest of its length, and a chord note or grace note without a pitch is
// left out. The file entry reads regular files only.
//
// Both entries run on the caller's thread and share no state between calls.

#include "QuenmoorSynth/musicxml/MusicXMLError.hpp"
#include "QuenmoorSynth/score/Score.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace QuenmoorSynth {

/// The largest document either entry reads (64 MiB).
inline constexpr size_t maxMusicXMLDocumentBytes = size_t(64) << 20;
/// The summed length of a part's notes, rests and forwards, and the furthest position, in quarter notes.
inline constexpr int64_t maxMusicXMLPartQuarters = int64_t(1) << 21;
/// The least common multiple of every divisions value of a document.
inline constexpr int64_t maxMusicXMLDivisionsLcm = int64_t(1) << 20;
/// The largest "beats" and "beat-type" of a time signature that are read; larger ones are ignored.
inline constexpr int64_t maxMusicXMLBeats = 1024;
/// The octaves of a pitch that are read: those of the MIDI range. A note naming another has no pitch.
inline constexpr int64_t minMusicXMLOctave = -1;
inline constexpr int64_t maxMusicXMLOctave = 9;
/// The highest staff number read; notes on higher staves are read on staff 1.
inline constexpr int64_t maxMusicXMLStaves = 64;
/// The most notes, rests, grace notes, clef changes and pedal marks, chord notes included, of a document.
inline constexpr int64_t maxMusicXMLNotes = int64_t(1) << 20;
/// The deepest nesting of elements.
inline constexpr int64_t maxMusicXMLNestingDepth = 256;
/// The longest text of one element, entities expanded.
inline constexpr size_t maxMusicXMLTextBytes = size_t(1) << 20;

/// The score of a partwise document's bytes. Throws MusicXMLError: `xmlParseFailed` for bytes that are not
/// well-formed XML, a document larger than maxMusicXMLDocumentBytes or times beyond the bounds above;
/// `unsupportedTimewiseDocument` for a timewise root; `unsupportedRoot` for any other root.
Score scoreFromMusicXML(std::span<const uint8_t> data);

/// The score of the document in a file. Throws MusicXMLError::fileReadFailed with the path as given when the
/// file cannot be opened, is not a regular file, is larger than maxMusicXMLDocumentBytes or cannot be read;
/// otherwise as scoreFromMusicXML.
Score scoreFromMusicXMLFile(const std::string& filePath);

} // namespace QuenmoorSynth
