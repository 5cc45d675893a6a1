/*
 * Rejects unusable construction sizes by throwing a SpectralError that carries the owner, the
 * parameter name, the offending value and the accepted range; a good value passes without effect.
 */
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"

#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"

namespace QuenmoorSynth {

void requireSpectralFFTSize(const char* owner, int64_t fftSize) {
    if (!isSpectralFFTSize(fftSize))
        throw SpectralError::parameter(owner, "fftSize", static_cast<double>(fftSize),
                                       "that is a power of two of at least 4");
}

void requireHopBelowFFTSize(const char* owner, int64_t hopSize, int64_t fftSize) {
    // With fftSize 1024, hops 1 to 1023 pass; 1024 itself throws, as do 0 and negative values.
    if (hopSize <= 0 || hopSize >= fftSize)
        throw SpectralError::parameter(owner, "hopSize", static_cast<double>(hopSize),
                                       "above 0 and below the fftSize " + std::to_string(fftSize));
}

void requirePositiveSampleRate(const char* owner, double sampleRate) {
    if (!(std::isfinite(sampleRate) && sampleRate > 0))
        throw SpectralError::parameter(owner, "sampleRate", sampleRate, "that is finite and above 0");
}

} // namespace QuenmoorSynth
