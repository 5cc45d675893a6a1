#pragma once

// Rests that fill time: part offsets, sections a part sits out, `fillMeasure` placeholders, parts shorter
// than their section, and voices assembled from timed entries by the file readers. Every rest made here has
// an exact fraction duration, and all positions count in quarter notes from the start of the music (the
// pickup's start).
//
// Bar i lasts 4 × numerator ÷ denominator quarters of the signature in force at bar i; bar 1 is the first
// full bar after the pickup, and bar line i lies at the pickup + the lengths of bars 1 to i.

#include "QuenmoorSynth/score/Fraction.hpp"
#include "QuenmoorSynth/score/MeterMap.hpp"
#include "QuenmoorSynth/score/ScoreElement.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

/// The length of `bar` in quarter notes.
Fraction barLength(const MeterMap& meter, int64_t bar);

/// Rests covering `gap`, split into notatable values; empty for a gap of 0 or less.
ScoreElements restsFilling(const Fraction& gap);

/// One rest per bar 1 ... count, each as long as its bar (the pickup is not included); empty for count ≤ 0.
ScoreElements wholeMeasureRests(const MeterMap& meter, int64_t count);

/// `elements` with every `fillMeasure` of the list, and of its voice layers, replaced by one rest reaching
/// the next bar line (nothing at position 0 or on a bar line). `position` is read and advanced. A voice layer
/// begins at the start of the part and does not advance the position; placeholders nested in other elements
/// are copied unchanged.
ScoreElements resolveFillMeasures(const ScoreElements& elements, const MeterMap& meter, Fraction& position);

/// `elements`, which are placed `start` quarters into a part (after its offset, or after earlier sections),
/// with every voice and staff layer among them, however deeply nested, opening with one rest of `start`: a
/// layer begins at the start of the part, so that its material begins where the elements do. Unchanged for
/// a start of zero or less.
ScoreElements layersBeginningAt(const ScoreElements& elements, const Fraction& start);

/// Rests covering `length` quarters from `from`, split at the bar lines; a bar covered from its start to its
/// end becomes one rest of exactly the bar's length.
ScoreElements barAlignedRests(const MeterMap& meter, Fraction from, Fraction length);

/// How many bars (at least 1 without a pickup) it takes to cover `length` quarters.
int64_t measureCount(const MeterMap& meter, const Fraction& length);

/// The summed length of bars 1 ... count; zero for count < 1.
Fraction lengthOfMeasures(const MeterMap& meter, int64_t count);

/// One timed entry of a voice being assembled: a position and an element.
using TimedElement = std::pair<Fraction, ScoreElement>;

/// One voice's list from entries in position order: a rest before every entry that starts after the end of
/// the previous one; notes and chords lose their voice and tie.
ScoreElements restFilledVoice(const std::vector<TimedElement>& entries);

} // namespace QuenmoorSynth
