#pragma once

// Stages that change a frame's magnitudes and leave its phases alone. Bin k lies at k · sampleRate / N Hz;
// the interior bins are 1 ... N/2 - 1, DC and Nyquist are held apart as signed values.
//
// SpectralBlur: each interior magnitude becomes the mean of the interior bins within `radius` of it
// (fewer at the edges; the divisor counts the bins actually averaged), one running single-precision sum.
// radius lies in 0 ... N/4. DC and Nyquist stay.
// SpectralBrickwall: an ideal filter by clearing magnitudes. Each edge becomes a bin: 0 for a frequency that
// is not finite or not above 0, else N · f / sampleRate limited to 0 ... N/2 and rounded half away from zero.
// lp keeps bins 0 ... hi, hp keeps lo ... N/2, bp keeps lo ... hi (silence when hi < lo), br clears
// lo ... hi (nothing when hi < lo); DC and Nyquist count as bins 0 and N/2.
// SpectralGate: a bin whose magnitude is below the threshold (strictly) is multiplied by floor; DC and
// Nyquist by their absolute values, keeping their signs. threshold >= 0 (NaN as 0), floor in 0 ... 1 (NaN
// as 1).
// SpectralMagnitudeMap: a transfer curve from a one-channel buffer of c >= 2 frames maps each magnitude
// relative to the frame's peak m (position 0 = silence, c - 1 = the peak) to a new relative magnitude
// scaled back by m; linear interpolation, saturating at the buffer's last active frame. Nothing happens
// when the peak is not above magnitudeFloor (an all-zero frame always passes) or the slot holds no valid
// buffer. A magnitude that is not finite maps through position 0 (NaN) or the last position (infinity).
// SpectralMagnitudeScale: every bin, DC and Nyquist included, times one gain.
// SpectralTilt: gain (k · sampleRate / N / pivotHz)^(slope / 6) per bin, from a table made at
// construction; DC keeps gain 1.
//
// Every stage with an fftSize of its own passes a frame of another size unchanged; every stage but the
// scale passes an invalid frame unchanged. Settings that can change while running are atomic cells read
// once per hop. Construction throws SpectralError for an fftSize that is not a power of two of at least
// 4, a sampleRate that is not above 0, a pivot outside 0 ... sampleRate/2, or a map buffer that is not one
// channel of at least 2 frames (so does setBuffer). Nothing is allocated per hop; each stage is one or two
// passes over the bins.

#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/buffers/SpectralProcessor.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

class QuenmoorBuffer;

class SpectralBlur final : public SpectralProcessor {
public:
    /// radius clamped to 0 ... fftSize / 4.
    SpectralBlur(int64_t fftSize, int64_t radius);

    int64_t radius() const noexcept { return _radius.load(std::memory_order_relaxed); }
    /// Clamped to 0 ... fftSize / 4.
    void setRadius(int64_t radius) noexcept;

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    const int64_t _fftSize;
    const int64_t _halfSize;
    const int64_t _binCount;
    std::atomic<int64_t> _radius;
    std::vector<float> _blurOut;
};

enum class BrickwallMode : uint8_t { lp, hp, bp, br };

class SpectralBrickwall final : public SpectralProcessor {
public:
    /// highHz absent: half the sample rate.
    SpectralBrickwall(int64_t fftSize, double sampleRate, BrickwallMode mode, double lowHz,
                      std::optional<double> highHz);

    double lowHz() const noexcept { return _lowHz.load(std::memory_order_relaxed); }
    void setLowHz(double hz) noexcept { _lowHz.store(static_cast<float>(hz), std::memory_order_relaxed); }
    double highHz() const noexcept { return _highHz.load(std::memory_order_relaxed); }
    void setHighHz(double hz) noexcept { _highHz.store(static_cast<float>(hz), std::memory_order_relaxed); }

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    int64_t binOf(float hz) const noexcept;
    void keepUpTo(SpectralBuffer& frame, int64_t hi) const noexcept;
    void keepFrom(SpectralBuffer& frame, int64_t lo) const noexcept;

    const int64_t _fftSize;
    const int64_t _halfSize;
    const int64_t _binCount;
    const double _sampleRate;
    const BrickwallMode _mode;
    std::atomic<float> _lowHz;
    std::atomic<float> _highHz;
};

class SpectralGate final : public SpectralProcessor {
public:
    /// A linear threshold.
    SpectralGate(int64_t fftSize, double threshold, double floor);
    /// A threshold in dB: 10^(thresholdDB / 20).
    static std::shared_ptr<SpectralGate> withThresholdDB(int64_t fftSize, double thresholdDB, double floor);

    double threshold() const noexcept { return _threshold.load(std::memory_order_relaxed); }
    /// Below 0 and NaN give 0.
    void setThreshold(double threshold) noexcept;
    double floor() const noexcept { return _floor.load(std::memory_order_relaxed); }
    /// Limited to 0 ... 1; NaN gives 1.
    void setFloor(double floor) noexcept;

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    const int64_t _fftSize;
    const int64_t _halfSize;
    const int64_t _binCount;
    std::atomic<float> _threshold{0.0f};
    std::atomic<float> _floor{1.0f};
};

class SpectralMagnitudeMap final : public SpectralProcessor {
public:
    SpectralMagnitudeMap(std::shared_ptr<QuenmoorBuffer> buffer, double magnitudeFloor);

    /// Owner thread: replaces the curve from the next hop on (none: the stage passes frames through). When
    /// eight replacements already wait, this one is dropped and the engine's overflow flag raised.
    void setBuffer(std::shared_ptr<QuenmoorBuffer> buffer, SynthesisEngine& engine);

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    RTBufferSlot _slot;
    const float _magnitudeFloor;
};

class SpectralMagnitudeScale final : public SpectralProcessor {
public:
    explicit SpectralMagnitudeScale(float scale)
        : scale(scale) {}

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

    const float scale;
};

class SpectralTilt final : public SpectralProcessor {
public:
    SpectralTilt(int64_t fftSize, double sampleRate, double slopeDBPerOctave, double pivotHz);

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

    /// The gain of bins 0 ... N/2.
    const std::vector<float>& gainTable() const noexcept { return _gainTable; }

private:
    const int64_t _fftSize;
    const int64_t _halfSize;
    const int64_t _binCount;
    std::vector<float> _gainTable;
};

} // namespace QuenmoorSynth
