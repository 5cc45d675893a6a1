#pragma once

// Loudness::Control: the loudness in sone of the frames of a spectral chain, one block-rate control channel
// ramped from block to block. The FFT bins are grouped into the 28 third-octave bands 25 Hz ... 12.5 kHz
// (edges at the nominal centre × 2^(±1/6); bins in the small gaps between bands, below 22.27 Hz and above
// 14030.8 Hz belong to none), each band's summed squared magnitude becomes a level
// 10 log10(power + 1e-30) + calibrationDB, at most 120 dB (no normalisation by FFT size or window: the
// calibration absorbs it), and one of three models turns the levels into sone:
//
// - iso532b(field): the loudness method of ISO 532 B for a free or a diffuse field. The 11 bands up to
//   250 Hz are corrected for the ear's low-frequency sensitivity (by level range) and merged into the
//   first three critical bands; the 20 critical-band levels are corrected for transmission (and the diffuse
//   field), turned into core loudness against the threshold in quiet, and the specific-loudness pattern
//   with its upper slopes is integrated over 0 ... 24 Bark.
// - realtimeZwicker(smask, tmask): the same pattern without the low-frequency correction, the diffuse term
//   and the critical-band correction, with the masking weight smask (clamped to 0 ... 1, NaN as 0) in the
//   core-loudness formula and a peak hold that rises at once and falls no faster than e^(-t / tmask).
// - barkEstimate: 0.0631 × Σ (power × 10^(calibrationDB / 10))^0.3 over the bands with power.
//
// Once per segment the chain (when held) is pulled, the frame measured, and the output ramps from the
// previous measurement to the new one, reaching it on the segment's last sample; the multiply-add follows.
// The sample rate given is the rate at which the chain analyses (it places the bins in bands and times the
// hold). Non-finite or negative loudness becomes 0.
//
// Cost: one pass over the bins plus fixed work over 28 bands and 21 critical bands per segment; nothing is
// allocated after construction. Construction throws SpectralError without a chain or frame, or for a
// sample rate or calibration that is not finite.

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralChain.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

enum class LoudnessField { free, diffuse };

/// The loudness model of a meter.
class LoudnessModel {
public:
    enum class Kind { realtimeZwicker, iso532b, barkEstimate };

    static LoudnessModel realtimeZwicker(double smask, double tmask) {
        return LoudnessModel(Kind::realtimeZwicker, smask, tmask, LoudnessField::free);
    }
    static LoudnessModel iso532b(LoudnessField field) { return LoudnessModel(Kind::iso532b, 0, 0, field); }
    static LoudnessModel barkEstimate() {
        return LoudnessModel(Kind::barkEstimate, 0, 0, LoudnessField::free);
    }

    Kind kind;
    double smask;
    double tmask;
    LoudnessField field;

private:
    LoudnessModel(Kind k, double s, double t, LoudnessField f)
        : kind(k)
        , smask(s)
        , tmask(t)
        , field(f) {}
};

inline constexpr double loudnessDefaultSMask = 0.25;
inline constexpr double loudnessDefaultTMask = 1;
inline constexpr double loudnessDefaultCalibrationDB = 90;
inline constexpr double loudnessThirdOctaveHalfBandwidthExponent = 1.0 / 6.0;
inline constexpr int64_t loudnessISOThirdOctaveCount = 28;
inline constexpr int64_t loudnessCriticalBandCount = 20;
inline constexpr int64_t loudnessISOLowBandCount = 11;
inline constexpr double loudnessDBDecadeFactor = 10;
inline constexpr double loudnessTinyPower = 1e-30;
inline constexpr double loudnessMaxBandLevelDB = 120;
inline constexpr double loudnessStevensExponent = 0.3;
inline constexpr double loudnessBarkEstimateScale = 0.0631;
inline constexpr double loudnessZwickerConst = 0.0635;
inline constexpr double loudnessZwickerThresholdCoeff = 0.025;
inline constexpr double loudnessLevelToPowerCoeff = 0.1;
inline constexpr double loudnessZwickerExponent = 0.25;
inline constexpr double loudnessISOCoreS = 0.25;
inline constexpr double loudnessKorryBase = 0.4;
inline constexpr double loudnessKorryScale = 0.32;
inline constexpr double loudnessKorryExponent = 0.2;
inline constexpr double loudnessTrapezoidalFactor = 0.5;

/// The nominal third-octave centres, Hz.
extern const std::array<double, 28> loudnessISOCenterFreqsHz;
// The tables of the ISO 532 B calculation procedure, as published with it (tests/third_party/loudness holds
// them as published, and a test reads every entry against these).
/// Upper limits of the 8 level ranges of the low-frequency correction, dB.
extern const std::array<double, 8> loudnessISORAP;
/// Level corrections of the 11 lowest third-octave bands per range, dB.
extern const std::array<std::array<double, 11>, 8> loudnessISODLL;
/// Threshold in quiet per critical band, dB.
extern const std::array<double, 20> loudnessISOLTQ;
/// Free-field transmission correction per critical band, dB.
extern const std::array<double, 20> loudnessISOA0;
/// Diffuse-field correction per critical band, dB.
extern const std::array<double, 20> loudnessISODDF;
/// Critical-band correction per critical band, dB.
extern const std::array<double, 20> loudnessISODCB;
/// Upper limits of the 21 critical bands, Bark.
extern const std::array<double, 21> loudnessISOZUP;
/// Ranges of specific loudness for the upper slopes, sone/Bark.
extern const std::array<double, 18> loudnessISORNS;
/// Upper slopes per specific-loudness range and critical-band column, sone/Bark per Bark.
extern const std::array<std::array<double, 8>, 18> loudnessISOUSL;

/// The band and loudness state of a meter. Library-internal; readable for inspection.
class LoudnessBandCore {
public:
    LoudnessBandCore(int64_t fftSize, int64_t binCount, double sampleRate, double calibrationDB);

    void accumulateBands(const SpectralBuffer& frame) noexcept;
    std::array<double, 3> lowBandLevels(bool applyCorrection) noexcept;
    void criticalBandLevels(bool applyCorrection, bool diffuse) noexcept;
    void iso532bCoreLoudness(LoudnessField field) noexcept;
    double totalLoudness() const noexcept;
    double realtimeLoudness(double smask, double tmask, double dt) noexcept;
    double barkEstimateLoudness() const noexcept;

    double calibrationDB;
    std::vector<int64_t> binBand;
    int64_t binCount;
    std::array<double, 28> bandPower{};
    std::array<double, 28> bandLevel{};
    std::array<double, 21> coreLoudness{};
    std::array<double, 20> critLevel{};
    std::array<double, 11> ti{};
    double tmaskState = 0.0;
};

/// `Loudness::Control(model, analysis | spectral, sampleRate, calibrationDB, mul, add)`.
struct Loudness {
    class Control;
};

class Loudness::Control final : public GeneratorBase {
public:
    Control(LoudnessModel model, std::shared_ptr<SpectralChain::Audio> analysis, double sampleRate,
            double calibrationDB, ValidGeneratorInput mul, ValidGeneratorInput add);
    /// The frame alone: something else must keep it up to date.
    Control(LoudnessModel model, std::shared_ptr<SpectralBuffer> spectral, double sampleRate,
            double calibrationDB, ValidGeneratorInput mul, ValidGeneratorInput add);

    const LoudnessBandCore& core() const noexcept { return _core; }

    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    const std::shared_ptr<SpectralChain::Audio> _analysis;
    const std::shared_ptr<SpectralBuffer> _spectral;
    const LoudnessModel _model;
    LoudnessBandCore _core;
    const double _sampleRate;
    double _rampTarget = 0.0;
};

} // namespace QuenmoorSynth
