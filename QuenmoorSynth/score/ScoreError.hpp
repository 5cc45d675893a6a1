#pragma once

// The refusal of a score value built with arguments that cannot make sense: a voice or staff number below 1,
// a clef change to `auto`, a tuplet ratio below 2:1, a dynamic curve out of order, a negative count, a
// MIDI channel outside 0...15, a tempo that is not a positive finite number, an empty section list, or
// section measure numbers that shift below bar 1. Scores are built by snippets inside the live program, so
// these are errors to catch, not stops. Arithmetic overflow of exact lengths stays a programming error (see
// Fraction.hpp).

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

class ScoreError : public Error {
public:
    enum class Kind : uint8_t {
        /// A voice or staff number below 1, or a clef change to `auto`.
        elementArgument,
        /// A tuplet with actual below 2 or normal below 1.
        tupletRatio,
        /// A dynamic-curve position outside 0 ... 1, not a number, or below the one before it.
        dynamicCurve,
        /// A negative count for Generate or PatternNotes.
        negativeCount,
        /// A MIDI channel outside 0 ... 15.
        channel,
        /// A tempo not greater than zero or infinite, or a tempo change before measure 1.
        tempo,
        /// No sections, or section measure numbers (meter segments, endings) that shift below bar 1.
        sections,
        /// A score the Standard MIDI File writer cannot state: ticks per quarter outside 1 ... 32767, a
        /// time-signature denominator that is not a power of two, more than 65534 parts.
        midiFile,
    };

    ScoreError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

} // namespace QuenmoorSynth
