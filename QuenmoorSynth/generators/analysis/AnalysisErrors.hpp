#pragma once

// What the analysis generators refuse when they are built: sizes, ranges and rates that callers pass and the
// analysis cannot take. Thrown on the owner thread only, before anything is allocated. The spectral
// analysers (features, onsets, beats, loudness) refuse with SpectralError, as the chain they read does.

#include "QuenmoorSynth/platform/Error.hpp"

#include <string>

namespace QuenmoorSynth {

class AnalysisError : public Error {
public:
    enum class Kind {
        /// A construction value outside what the class takes.
        parameter,
    };

    /// `owner` is the class's name, `name` the value's, `requirement` what it must be.
    static AnalysisError parameter(const std::string& owner, const std::string& name, double value,
                                   const std::string& requirement);

    Kind kind() const noexcept { return kind_; }
    const std::string& name() const noexcept { return name_; }

private:
    AnalysisError(Kind kind, std::string name, std::string message)
        : Error(std::move(message))
        , kind_(kind)
        , name_(std::move(name)) {}

    Kind kind_;
    std::string name_;
};

} // namespace QuenmoorSynth
