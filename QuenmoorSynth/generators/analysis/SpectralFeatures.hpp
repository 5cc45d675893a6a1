#pragma once

// Six block-rate control generators that turn the current frame of a spectral chain into one number each:
// SpectralCentroid and SpectralSpread (Hz), SpectralEntropy (normalised, 0 ... 1), SpectralFlatness,
// SpectralFlux and SpectralRolloff (Hz). A feature reads either an analysing chain (`analysis`, usually
// built analyzeOnly), which it pulls itself so that the chain runs once per segment however many features
// share it, or a SpectralBuffer (`spectral`) that something else keeps up to date.
//
// Once per segment the feature value v is computed from the frame as it stands at the end of the segment,
// and the output ramps linearly from the previous value to v, reaching it on the segment's last sample
// (the first segment ramps up from 0); the multiply-add follows.
//
// The bins are the N/2 + 1 magnitudes m_0 ... m_{N/2} (|DC|, the interior magnitudes, |Nyquist|) in the
// frame's own scale, summed in double precision in bin order; S = Σ m_k and the bin width B = sampleRate / N
// with the feature's own sampleRate argument.
//   centroid  C = Σ k m_k / S bins, output C × B;
//   spread    sqrt(Σ ((k - C) B)² m_k / S);
//   entropy   -Σ p_k log2 p_k / log2(N/2 + 1) over p_k = m_k / S > 0, at most 1;
//   flatness  exp(mean ln m_k) / (S / (N/2 + 1)): any silent bin makes it 0;
//   flux      sqrt(Σ (m_k - previous m_k)² / (N/2 + 1)) against the frame seen at the previous segment
//             (0 at the first, and 0 for a segment in which no hop fell);
//   roll-off  the first bin at which Σ m_k² reaches the fraction r of the whole (r read once per segment,
//             clamped to 0 ... 1, NaN counting as 1), the last bin when none does, × B.
// Each is 0 for an all-zero frame. No feature tests the frame's validity; a frame holding NaN makes its
// segment's output NaN, and the next segment ramps from 0.
//
// Cost: one or two passes over N/2 + 1 bins per segment; nothing is allocated after construction.
// Construction throws SpectralError without a chain or frame.

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralChain.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cmath>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

/// What every feature shares: the chain pulled first, the frame read, the ramp and the multiply-add.
class SpectralFeatureControlBase : public GeneratorBase {
public:
    /// The frame the feature reads.
    const SpectralBuffer& spectral() const noexcept { return *_spectral; }

    const MulAddSpec _mulAdd;

protected:
    SpectralFeatureControlBase(const char* owner, std::shared_ptr<SpectralChain::Audio> analysis,
                               ValidGeneratorInput mul, ValidGeneratorInput add);
    SpectralFeatureControlBase(const char* owner, std::shared_ptr<SpectralBuffer> spectral,
                               ValidGeneratorInput mul, ValidGeneratorInput add);

    /// The feature value of the frame as it stands now.
    virtual double computeFeature(const SynthGraph& graph, int64_t count) = 0;

    BlockView _computeSamples(const SynthGraph& graph, int64_t count) final;

private:
    const std::shared_ptr<SpectralChain::Audio> _analysis;
    const std::shared_ptr<SpectralBuffer> _spectral;
    double _rampTarget = 0.0;
};

/// `SpectralCentroid::Control(analysis | spectral, sampleRate, mul, add)`.
struct SpectralCentroid {
    class Control;
};
/// `SpectralSpread::Control(analysis | spectral, sampleRate, mul, add)`.
struct SpectralSpread {
    class Control;
};
/// `SpectralRolloff::Control(analysis | spectral, sampleRate, rolloffPercent, mul, add)`: rolloffPercent is
/// a fraction 0 ... 1 of the energy, despite its name.
struct SpectralRolloff {
    class Control;
};
/// `SpectralEntropy::Control(analysis | spectral, mul, add)`.
struct SpectralEntropy {
    class Control;
};
/// `SpectralFlatness::Control(analysis | spectral, mul, add)`.
struct SpectralFlatness {
    class Control;
};
/// `SpectralFlux::Control(analysis | spectral, mul, add)`.
struct SpectralFlux {
    class Control;
};

class SpectralCentroid::Control final : public SpectralFeatureControlBase {
public:
    Control(std::shared_ptr<SpectralChain::Audio> analysis, double sampleRate, ValidGeneratorInput mul,
            ValidGeneratorInput add);
    Control(std::shared_ptr<SpectralBuffer> spectral, double sampleRate, ValidGeneratorInput mul,
            ValidGeneratorInput add);

protected:
    double computeFeature(const SynthGraph& graph, int64_t count) override;

private:
    const double _sampleRate;
};

class SpectralSpread::Control final : public SpectralFeatureControlBase {
public:
    Control(std::shared_ptr<SpectralChain::Audio> analysis, double sampleRate, ValidGeneratorInput mul,
            ValidGeneratorInput add);
    Control(std::shared_ptr<SpectralBuffer> spectral, double sampleRate, ValidGeneratorInput mul,
            ValidGeneratorInput add);

protected:
    double computeFeature(const SynthGraph& graph, int64_t count) override;

private:
    const double _sampleRate;
};

class SpectralRolloff::Control final : public SpectralFeatureControlBase {
public:
    Control(std::shared_ptr<SpectralChain::Audio> analysis, double sampleRate,
            ValidGeneratorInput rolloffPercent, ValidGeneratorInput mul, ValidGeneratorInput add);
    Control(std::shared_ptr<SpectralBuffer> spectral, double sampleRate, ValidGeneratorInput rolloffPercent,
            ValidGeneratorInput mul, ValidGeneratorInput add);

protected:
    double computeFeature(const SynthGraph& graph, int64_t count) override;

private:
    const double _sampleRate;
    const ValidGeneratorInput _rolloffInput;
};

class SpectralEntropy::Control final : public SpectralFeatureControlBase {
public:
    Control(std::shared_ptr<SpectralChain::Audio> analysis, ValidGeneratorInput mul, ValidGeneratorInput add);
    Control(std::shared_ptr<SpectralBuffer> spectral, ValidGeneratorInput mul, ValidGeneratorInput add);

protected:
    double computeFeature(const SynthGraph& graph, int64_t count) override;
};

class SpectralFlatness::Control final : public SpectralFeatureControlBase {
public:
    Control(std::shared_ptr<SpectralChain::Audio> analysis, ValidGeneratorInput mul, ValidGeneratorInput add);
    Control(std::shared_ptr<SpectralBuffer> spectral, ValidGeneratorInput mul, ValidGeneratorInput add);

protected:
    double computeFeature(const SynthGraph& graph, int64_t count) override;
};

class SpectralFlux::Control final : public SpectralFeatureControlBase {
public:
    Control(std::shared_ptr<SpectralChain::Audio> analysis, ValidGeneratorInput mul, ValidGeneratorInput add);
    Control(std::shared_ptr<SpectralBuffer> spectral, ValidGeneratorInput mul, ValidGeneratorInput add);

protected:
    double computeFeature(const SynthGraph& graph, int64_t count) override;

private:
    std::vector<float> _prevMag;
    bool _isFirstFrame = true;
};

/// The magnitude of bin k of a frame, 0 <= k <= N/2: |DC|, the stored interior magnitude, |Nyquist|.
inline float frameBinMagnitude(const SpectralBuffer& frame, int64_t k) noexcept {
    if (k == 0) return std::fabs(frame.dcValue());
    if (k == frame.halfSize()) return std::fabs(frame.nyquistValue());
    return frame.magnitudeData()[k];
}

/// The root mean square of the change of each bin's magnitude since `previousMagnitudes` (one per bin), which
/// then hold this frame's. The first frame has nothing to compare with: it only fills them, clears
/// `isFirstFrame` and answers 0.
double spectralFlux(const SpectralBuffer& frame, std::vector<float>& previousMagnitudes,
                    bool& isFirstFrame) noexcept;

} // namespace QuenmoorSynth
