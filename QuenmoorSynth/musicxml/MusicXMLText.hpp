#pragma once

// Text services of the MusicXML writer (and of anyone else who prints MusicXML): escaping user text for
// character data and attribute values, the decimal form of numbers, and the note type and dots that display a
// written duration.
//
// Nothing here depends on the process locale: numbers are printed with std::to_chars, never through printf,
// so a decimal-comma locale switched on by the UI toolkit cannot turn "57.143" into "57,143".

#include "QuenmoorSynth/score/NoteDuration.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuenmoorSynth {

/// The text made safe for XML 1.0 character data and attribute values (both quotes escaped). The five
/// markup characters become "&amp;", "&lt;", "&gt;", "&quot;" and "&apos;", one code point at a time, so an
/// ampersand followed by a combining mark is still escaped. Bytes that are not valid UTF-8, and code points
/// that XML 1.0 forbids (controls other than tab, line feed and carriage return, U+FFFE and U+FFFF), become
/// U+FFFD: whatever a user typed or a file held, the document stays well-formed.
std::string xmlEscaped(std::string_view text);

/// A decimal value in its shortest written form: a whole value without a point ("3", "-2", and "-0" for
/// -0.0), any other one with at most three decimals, trailing zeros and a trailing point removed ("0.5",
/// "57.143"; 1.0004 gives "1", 1e-5 gives "0", -1e-5 gives "-0"). A value that is not finite gives "0", so
/// the document never holds "inf" or "nan"; writers check their own numbers before they get here.
std::string musicXMLNumber(double value);

/// The shortest text that reads back as the same double, always with a digit after the point ("0.7", "1.0",
/// "0.25"); magnitudes below 1e-4 or from 1e16 up in exponent form ("1e-05"). A value that is not finite
/// gives "0.0".
std::string musicXMLShortestDecimal(double value);

/// MusicXML's note types from the breve down to the 1024th, longest first, each half the one before. The
/// score model splits rests on its own shorter table; a document needs every type a reader trusts, since a
/// notation program takes a note's length from its type.
const std::array<MusicXMLNoteTypeRow, 12>& writtenNoteTypes();

/// The type and dots (two, one or none, tried in that order for each row of `writtenNoteTypes`) whose length
/// is exactly `length`; nothing when no written value has that length.
std::optional<MusicXMLNoteType> writtenNoteType(const Fraction& length);

/// The length in quarter notes of a written type and its dots; nothing for a type `writtenNoteTypes` does not
/// hold.
std::optional<Fraction> writtenLength(const MusicXMLNoteType& type);

/// `length` split greedily into the longest written values that fit, when at most `maxPieces` of them add up
/// to it exactly; nothing otherwise (a length of 0 or less, or one that ends in a remainder shorter than a
/// 1024th).
std::optional<std::vector<MusicXMLNoteValue>> writtenNoteValues(const Fraction& length, size_t maxPieces);

/// The note type and dots that display `duration`: a fraction is looked up as it is, a beats value on a grid
/// of 1/1024 quarter note (rounded half away from zero); nothing when no written value has exactly that
/// length, or when the beats value is not finite or too large for the grid.
std::optional<MusicXMLNoteType> noteTypeAndDots(const NoteDuration& duration);

/// The beats value as a fraction on a grid of 1/`grid` quarter note, rounded half away from zero; nothing
/// when it is not finite or its numerator does not fit 64 bits.
std::optional<Fraction> quantizedBeats(double beats, int64_t grid);

/// x rounded to the nearest integer, halves away from zero; nothing when x is not finite or the result does
/// not fit 64 bits.
std::optional<int64_t> roundedHalfAway(double x);

} // namespace QuenmoorSynth
