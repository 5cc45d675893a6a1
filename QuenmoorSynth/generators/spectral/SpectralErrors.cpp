/*
 * Builds the texts of the errors thrown during construction, so that callers pass only the parts
 * that differ and the wording stays uniform.
 */
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"

#include "QuenmoorSynth/platform/TextFormatting.hpp"

namespace QuenmoorSynth {

SpectralError SpectralError::parameter(const std::string& owner, const std::string& name, double value,
                                       const std::string& requirement) {
    // The requirement must read on from the name: owner SpectralPlayBuffer, name hopSize and
    // requirement "of at least 1" give "SpectralPlayBuffer takes a hopSize of at least 1, not",
    // then the value.
    return SpectralError(Kind::parameter, owner + " takes a " + name + " " + requirement + ", not " +
                                              doubleDescription(value));
}

SpectralError SpectralError::mismatch(const std::string& owner, const std::string& what) {
    return SpectralError(Kind::mismatch, owner + ": " + what);
}

SpectralError SpectralError::buffer(const std::string& owner, const std::string& what) {
    return SpectralError(Kind::buffer, owner + ": " + what);
}

SpectralError SpectralError::fftSetup(std::string message) {
    return SpectralError(Kind::fftSetup, std::move(message));
}

} // namespace QuenmoorSynth
