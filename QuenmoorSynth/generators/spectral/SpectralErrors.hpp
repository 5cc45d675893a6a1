#pragma once

// What the spectral chain, its frame players and its stages refuse when they are built: sizes, windows,
// rates and buffers that callers pass and the frame layout cannot take. Thrown on the owner thread only,
// before anything is allocated.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

class SpectralError : public Error {
public:
    enum class Kind {
        /// A construction value outside what the class takes (a size, a rate, a count, a window).
        parameter,
        /// Two things that must agree do not (a side chain's or a frame source's sizes, two frames).
        mismatch,
        /// A sample buffer of the wrong shape for the stage (channels or frames).
        buffer,
        /// FFTW could not make a plan for the transform size.
        fftSetup,
    };

    /// `owner` is the class's name, `name` the value's, `requirement` what it must be.
    static SpectralError parameter(const std::string& owner, const std::string& name, double value,
                                   const std::string& requirement);
    /// `what` says which values differ and how.
    static SpectralError mismatch(const std::string& owner, const std::string& what);
    /// `what` says which buffer and what it must hold.
    static SpectralError buffer(const std::string& owner, const std::string& what);
    /// The message is the one given, word for word.
    static SpectralError fftSetup(std::string message);

    Kind kind() const noexcept { return kind_; }

private:
    SpectralError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
};

} // namespace QuenmoorSynth
