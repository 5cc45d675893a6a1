#pragma once

// The error of making, writing or filling a sample buffer with values it cannot take. Shapes, indices and
// fill parameters reach the buffer from user code and graph text, so they are refused, never trusted.

#include "QuenmoorSynth/platform/Error.hpp"

namespace QuenmoorSynth {

class QuenmoorBufferError : public Error {
public:
    enum class Kind {
        /// A frame count below 1, a channel count outside 1 to 8, or a size that cannot be represented.
        invalidShape,
        /// A sample index, frame, channel or range outside the buffer.
        outOfRange,
        /// A table fill on a buffer that does not have exactly one channel.
        notOneChannel,
        /// A table fill on a buffer that was invalidated.
        invalidated,
        /// A fill or window parameter outside its range.
        invalidParameter,
    };

    QuenmoorBufferError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

} // namespace QuenmoorSynth
