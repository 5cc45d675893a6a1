#pragma once

// The refusal of a notation value that cannot exist: a key signature beyond seven sharps or flats, a time
// signature whose beat grouping does not add up, a meter map without a first bar, a beat outside its bar, an
// ending that stops before it starts. These values reach the score model from snippets and from files, so
// they are refused with an error instead of stopping the live program.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

class NotationValueError : public Error {
public:
    enum class Kind : uint8_t {
        /// A key signature's fifths outside -7 ... 7.
        keySignatureFifths,
        /// A numerator or denominator below 1, a group below 1, or groups that do not add up to the
        /// numerator.
        timeSignature,
        /// No segments, none at bar 1, a segment before bar 1, or two segments at one bar.
        meterMapSegments,
        /// A negative anacrusis.
        negativeAnacrusis,
        /// A meter map's irregular bar before bar 1 or of no positive length.
        irregularBar,
        /// A beat number below 1 or beyond the beats of its bar.
        beatOutsideBar,
        /// A position in beats that is not finite or too large for the 1/1048576 grid.
        positionOutOfRange,
        /// An ending number or start measure below 1, or a stop measure before the start.
        endingMeasures,
    };

    NotationValueError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

} // namespace QuenmoorSynth
