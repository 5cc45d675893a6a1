#pragma once

// Export of a score as a MusicXML 4.0 partwise document that notation programs open: the page defaults, the
// part list and one part per score part, each written measure by measure with its attributes, tempo,
// rehearsal marks, repeats and endings, notes, chords, rests, grace notes, ties, tuplets, beams, slurs,
// hairpins, glissandi, articulations, dynamics and pedal marks.
//
// The writer keeps no state, reads the score without changing it and runs on the caller's thread; any
// thread may export, also the same score at once. Unbalanced slurs, hairpins and glissandi are dropped and
// reported as warnings to the message center (on the main thread); they never stop the export.

#include "QuenmoorSynth/score/Score.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace QuenmoorSynth {

/// The customary divisions per quarter note.
inline constexpr int64_t defaultMusicXMLDivisions = 480;

/// The document as text, every line ending in a line feed. `divisions` is the number of divisions per quarter
/// note asked for: each part is written with the least multiple of it that states the onset and end of every
/// note and rest the part writes, where the document's divisions together stay within
/// `musicxmlexport::maxStatedDivisions` (else with the least multiple of it and 480, else with it), and
/// every duration is the distance between its note's onset and end, each rounded by itself, so that every
/// measure adds up to its length. A level given as a number is each note's own `dynamics`. With
/// `collapseRedundantDynamics`, in parts of two or more voices, a dynamic
/// that another voice already wrote at the same moment on the same staff is not written again. With
/// `rehearsalMarksAsStaffText`, rehearsal marks are written as boxed bold words. A page layout whose numbers
/// are not finite is left out (notation programs then use their own page). Throws MusicXMLExportError for
/// `divisions` below 1, a beats duration that is not finite, a tuplet with an actual count of 0, a part
/// longer than `musicxmlexport::maxExportedMeasures` measures, and a document of more than
/// `musicxmlexport::maxExportedMeasureVoices` measures counted once per voice, and a document that would be
/// longer than `musicxmlexport::maxExportedBytes` (refused as its text grows past it). Every note is written
/// at the time it plays: voice and staff layers begin at the start of the part, and a staff is written in at
/// most four voices (material that would overlap what its voice holds goes to another voice or joins it as
/// chords tied note by note). A grace note is written in the measure of the note it precedes.
std::string toMusicXMLString(const Score& score, int64_t divisions = defaultMusicXMLDivisions,
                             bool collapseRedundantDynamics = false, bool rehearsalMarksAsStaffText = false);

/// The UTF-8 bytes of toMusicXMLString, without a byte-order mark; throws as it does.
std::vector<uint8_t> toMusicXMLData(const Score& score, int64_t divisions = defaultMusicXMLDivisions,
                                    bool collapseRedundantDynamics = false,
                                    bool rehearsalMarksAsStaffText = false);

namespace musicxmlexport {

/// The `<defaults>` block of a page layout; empty when one of its numbers, or the scale factor, is not
/// finite.
std::string defaultsXML(const PageLayout& layout);

/// One `<page-margins>` block of the given type ("both", "odd", "even"), each margin times `factor`.
std::string pageMarginsXML(std::string_view type, const PageLayout::Margins& margins, double factor);

} // namespace musicxmlexport

} // namespace QuenmoorSynth
