#pragma once

// The refusal of a score that cannot be written as MusicXML: arguments a caller passes at run time (a
// snippet exporting its score inside the live program), so they are errors to catch, not stops.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

class MusicXMLExportError : public Error {
public:
    enum class Kind : uint8_t {
        /// Divisions per quarter note below 1.
        divisions,
        /// A beats duration that is not finite or too large for the writer's grid.
        duration,
        /// A tuplet with an actual count of 0, or tuplet counts or nesting that overflow 64 bits.
        tuplet,
        /// A part longer than maxExportedMeasures measures, by its notes or by the measure numbers of its
        /// repeats and barlines, or a document of more than maxExportedMeasureVoices measures counted once
        /// per voice.
        tooManyMeasures,
        /// A length in divisions that does not fit 64 bits.
        divisionsOverflow,
        /// A document that would be longer than maxExportedBytes.
        tooLarge,
    };

    MusicXMLExportError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

} // namespace QuenmoorSynth
