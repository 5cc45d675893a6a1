#pragma once

// Stages that combine a frame with a second spectrum.
//
// SpectralCrossMap (a two-frame stage with a side chain) imposes the side chain's magnitude shape on the
// frame. Unless frozen it rebuilds a template T from the side chain's interior magnitudes each hop:
// windowScale divides them by a constant of the analysis window (N for rectangular, N · 0.6369426751592 ·
// 0.5 for Hann, N · 0.54 · 0.5 for Hamming); maxMagnitude divides them by their largest (all 0 when that is
// not above 1e-8). mode c sets depth e = min(|c|, 1) and inverts for c < 0; each interior magnitude is
// multiplied by 1 + e · (t' - 1) with t' = T or 1 - T inverted, where T is above the floor, and by 1 - e
// where it is not. Mode 0 passes the frame; DC, Nyquist and phases are left alone. Frames of another size or
// invalid ones (main or side) pass unchanged.
//
// SpectralConvolve multiplies the frame by another SpectralBuffer as complex numbers (magnitudes multiplied,
// phases added and wrapped once, DC and Nyquist multiplied): a circular convolution of the two windowed
// frames. The other frame is read at every hop by reference, so it may only change on the audio thread or
// before the stage runs. An invalid frame or an invalid other frame gives silence (DC, Nyquist and every
// magnitude 0); a frame of another size passes unchanged.
//
// Construction throws SpectralError for an fftSize that is not a power of two of at least 4, a windowScale
// map over a window other than rectangular, Hann or Hamming, or two convolution frames of different sizes.
// Nothing is allocated per hop.

#include "QuenmoorSynth/buffers/SpectralProcessor.hpp"
#include "QuenmoorSynth/services/ParameterEnumerations.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

enum class CrossMapNormalization : uint8_t { maxMagnitude, windowScale };

class SpectralCrossMap final : public SpectralProcessor2 {
public:
    /// windowKind serves windowScale only.
    SpectralCrossMap(int64_t fftSize, CrossMapNormalization normalization, WindowKind windowKind,
                     double floor, double mode);

    bool freeze() const noexcept { return _freeze.load(std::memory_order_relaxed); }
    void setFreeze(bool freeze) noexcept { _freeze.store(freeze, std::memory_order_relaxed); }
    double floor() const noexcept { return _floor.load(std::memory_order_relaxed); }
    void setFloor(double floor) noexcept {
        _floor.store(static_cast<float>(floor), std::memory_order_relaxed);
    }
    double mode() const noexcept { return _mode.load(std::memory_order_relaxed); }
    void setMode(double mode) noexcept { _mode.store(static_cast<float>(mode), std::memory_order_relaxed); }

    void process(SpectralBuffer& spectral, const SpectralBuffer& sideChain, SynthesisEngine& engine) override;

private:
    const int64_t _halfSize;
    const CrossMapNormalization _normalization;
    const float _windowScaler;
    std::atomic<bool> _freeze{false};
    std::atomic<float> _floor;
    std::atomic<float> _mode;
    std::vector<float> _templateMag;
};

class SpectralConvolve final : public SpectralProcessor {
public:
    /// Only the first frame's size is used; the stage keeps `other` and reads it every hop.
    SpectralConvolve(const SpectralBuffer& spectralBuffer, std::shared_ptr<SpectralBuffer> other);

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    const int64_t _fftSize;
    const int64_t _halfSize;
    const std::shared_ptr<SpectralBuffer> _other;
};

} // namespace QuenmoorSynth
