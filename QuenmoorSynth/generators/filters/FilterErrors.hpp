#pragma once

// What the filter and delay generators refuse when they are built: values from programs or graph text that
// they cannot take. Thrown on the owner thread only, before anything is allocated.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

class FilterError : public Error {
public:
    enum class Kind {
        /// An input generator with another channel count than the one the generator takes.
        inputChannelCount,
    };

    /// `generator` is the family's name, `channels` what the input has.
    static FilterError inputChannelCount(const std::string& generator, int64_t channels);

    Kind kind() const noexcept { return kind_; }

private:
    FilterError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
};

} // namespace QuenmoorSynth
