#pragma once

// InputGrain: granulates a live input. Every sample the input is written into a private capture ring of
// captureSize frames; grains read the ring back behind the write head, on the frame of GrainCloud.
//
// Per block: position (clamped to [0, 1], NaN 1), position spread, pitch ratio, pitch dispersion and amp are
// read once, `rateSpread` and `panSpread` as values, duration (at least 0.001 s) and pan (clamped to
// [−1, 1], NaN 1) as in the other clouds; a generator input is read per sample from its first channel (zeros
// without one), a constant once per block. Per sample: the ring takes the input sample and the write head
// moves on, then the scheduler runs. At every trigger three bipolar draws r1, r2, r3 are taken (also when
// the pool is full, so dropped triggers shift later grains' draws), and with a free record a fourth, r4:
//   q = position + r1 × spread, limited to [0, 1] (NaN 1); delay = max(q × (captureSize − 1), 1)
//   phase = write head − delay (+ captureSize when negative): position 0 starts on the current input
//           sample, 1 starts captureSize − 2 samples behind it
//   phaseInc = pitch ratio + r2 × dispersion + r3 × rateSpread (0 when not finite)
//   remaining = L, amp, pan + r4 × panSpread through the equal-power law, the window from its start.
// Each grain reads the ring at its phase (linear: frames ⌊phase⌋ and ⌊phase⌋ + 1 modulo captureSize; none
// and cubic: the shared frame read, looping), adds w × s × amp panned to both outputs, and advances; the
// phase is brought back into [0, captureSize) by one subtraction or addition of captureSize (by the
// remainder for a rate beyond one ring per sample). A grain ends after L samples.
//
// The ring holds 4 to granularMaxCaptureSize frames (2^24, 87 s at 192 kHz); other sizes throw
// GranularError before anything is allocated. It starts silent and is written by the audio thread alone.
// Cost per sample: one ring write, then one window and one ring read per active grain.

#include "QuenmoorSynth/generators/granular/GrainCloud.hpp"
#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace QuenmoorSynth {

class QuenmoorBuffer;

/// The shortest capture ring, in frames (the longest is granularMaxCaptureSize).
inline constexpr int64_t inputGrainMinCaptureSize = 4;

/// `InputGrain(input, position, positionSpread, duration, amp, pan, pitchRatio, pitchDispersion, density,
/// window, captureSize, interpolation, seed, mul, add)`: two channels.
class InputGrain final : public GrainCloud {
public:
    /// Throws GranularError when captureSize lies outside inputGrainMinCaptureSize …
    /// granularMaxCaptureSize.
    InputGrain(ValidGeneratorInput input, ValidGeneratorInput position, ValidGeneratorInput positionSpread,
               ValidGeneratorInput duration, ValidGeneratorInput amp, ValidGeneratorInput pan,
               ValidGeneratorInput pitchRatio, ValidGeneratorInput pitchDispersion,
               std::optional<ValidGeneratorInput> density, std::shared_ptr<QuenmoorBuffer> window,
               int64_t captureSize, TableInterpolation interpolation, std::optional<uint64_t> seed,
               ValidGeneratorInput mul, ValidGeneratorInput add);

    double rateSpread() const { return _rateSpread->value(); }
    void setRateSpread(double value) { _rateSpread->setValue(value); }
    ParameterNode& rateSpreadNode() { return *_rateSpread; }

    const std::shared_ptr<ParameterNode> _rateSpread;
    const ValidGeneratorInput _positionInput;
    const ValidGeneratorInput _positionSpreadInput;
    const ValidGeneratorInput _durationInput;
    const ValidGeneratorInput _ampInput;
    const ValidGeneratorInput _panInput;
    const ValidGeneratorInput _pitchRatioInput;
    const ValidGeneratorInput _pitchDispersionInput;
    const ValidGeneratorInput _inputSource;
    const bool _inputIsGenerator;
    const TableInterpolation _interpolation;
    const int64_t _captureSize;
    const double _captureSizeF;
    /// The capture ring: one channel of captureSize frames.
    const std::shared_ptr<QuenmoorBuffer> _captureBuf;
    /// The ring position the next input sample goes to.
    int64_t _writeHead = 0;
    /// Zeros, or the constant input's value for the block.
    std::array<double, quenmoorDefaultResultBufferSize> _zeroFallback{};

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
