#pragma once

// SpectrumCapture: the magnitude spectrum of the analysis frames a spectral chain computes, for a user
// interface. The chain calls process() once per frame on the audio thread; each call fills the back frame
// and publishes it; any thread copies the last published frame. Publication works as in ScopeCapture: a
// sequence number per frame makes every snapshot one whole frame, and the writer never waits.

#include "QuenmoorSynth/buffers/SpectralProcessor.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace QuenmoorSynth {

class SpectrumCapture final : public SpectralProcessor {
public:
    /// `fftSize` must be a power of two of at least 4; otherwise the program stops. Both frames start at 0.
    explicit SpectrumCapture(int64_t fftSize);
    SpectrumCapture(const SpectrumCapture&) = delete;
    SpectrumCapture& operator=(const SpectrumCapture&) = delete;

    int64_t fftSize() const noexcept { return fftSize_; }
    /// fftSize / 2 + 1.
    int64_t binCount() const noexcept { return binCount_; }

    /// Writer side (audio thread): bin 0 is |DC|, bin fftSize(frame) / 2 is |Nyquist|, the others the frame's
    /// magnitudes; a capture smaller than the frame takes its lowest bins. The frame must have at least
    /// binCount bins, otherwise the program stops. The engine argument is not used. Allocates nothing.
    void process(const SpectralBuffer& spectral, SynthesisEngine& engine) noexcept;
    /// The same, as a stage of a spectral chain.
    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override {
        process(static_cast<const SpectralBuffer&>(spectral), engine);
    }

    /// Reader side, any thread: a copy of the last published frame, binCount values.
    std::vector<float> snapshot() const;

private:
    const int64_t fftSize_;
    const int64_t binCount_;
    std::array<std::vector<float>, 2> bufs_;
    /// Odd while the writer fills the frame.
    std::array<std::atomic<uint64_t>, 2> sequence_{};
    int64_t backIdx_ = 0;
    std::atomic<int64_t> frontIdx_{1};
};

} // namespace QuenmoorSynth
