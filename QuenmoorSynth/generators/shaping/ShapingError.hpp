#pragma once

// What the shaping generators refuse when they are built or given a new table: values from programs or
// graph text that they cannot take. Thrown on the owner thread only, before anything changes.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

class ShapingError : public Error {
public:
    enum class Kind {
        /// A waveshaper table without exactly one channel, shorter than 2 samples, or (when replaced) of
        /// another length than the generator's.
        tableShape,
        /// A triode stage oversampling factor other than 2 or 4.
        oversampleFactor,
    };

    /// `requiredCount`: the length a replacement must have, or 0 at construction (any length from 2).
    static ShapingError tableShape(int64_t channels, int64_t count, int64_t requiredCount);
    static ShapingError oversampleFactor(int64_t factor);

    Kind kind() const noexcept { return kind_; }

private:
    ShapingError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
};

} // namespace QuenmoorSynth
