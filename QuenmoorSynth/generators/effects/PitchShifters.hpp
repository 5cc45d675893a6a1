#pragma once

// Pitch shifters for a live signal, both mono and audio rate, both drawing from the granular frame's random
// state (GranularBase).
//
// PitchShift: four delay taps over a power-of-two capture ring. A frame of F samples (windowSize × sr
// rounded half away from zero, then to the nearest multiple of 4, halves up, at least 4 and at most the
// ring's length) is cut into quarters; at each quarter boundary one tap restarts and the tap two places on
// starts to fade:
//     stage ← (stage + 1) mod 4;  r = ratio (+ b·pitchDispersion when that is not 0), limited to [0.25, 4]
//     d = r − 1;  start = 2 for d < 0, else d·F + 2;  plus (b′ + 1)/2 · timeDispersion·sr when that is > 0
//     tap stage+1: delay ← start, delay slope ← −d, envelope ← 0 rising by 2/F
//     tap ((stage+2) mod 4)+1: envelope falling by 2/F
// Per sample the write head moves on, every tap's delay moves by its slope and the tap reads the ring that
// many samples back (linear interpolation), out = 0.5·Σ tap·envelope, and then the input is written at the
// head. A tap of ratio r sweeps its delay by 1 − r per sample, so it plays at r times the input's speed; the
// triangular envelopes of four taps a quarter apart sum to 2, which the 0.5 cancels. The taps start with
// delays 2, envelopes 0.5, 1, 0.5, 0 at stage 3, so the output fades in over the first frame. Random numbers
// are drawn only when the pitch dispersion is not 0 or the time dispersion is above 0.
//
// TuneablePitchShift: a capture ring of exactly captureSize samples, written one sample ahead of a grain
// scheduler that starts a grain every W / overlap samples (W = windowSize × sr rounded, at least 1),
// jittered by ±timeDispersion seconds: the hop is max(W / overlap + b1·|timeDispersion|·sr, 1). Each
// trigger draws b1 and b2; a grain (when the pool has room) reads the ring at rate r = ratio + b2·dispersion
// limited to [0.25, 4], starting W·max(r, 1) behind the write head so that it never overtakes it, for W
// samples under a triangle 1 − |2t/W − 1|. The grains are summed as they are: with overlap k the triangles
// add up to about k / 2.
//
// Inputs: the signal is read per sample from channel 0 of a generator (0 past the end of a shorter block or
// everywhere when its block has no channel), or once per block from a plain input; pitchRatio, the
// dispersions, and the time dispersion once per block. Values read while running are limited, never
// refused: a pitch ratio beyond [0.25, 4] acts as its nearer end and NaN as 4, before and after the
// dispersion; PitchShift's time dispersion is lowered to windowSize and a NaN or negative one adds nothing;
// TuneablePitchShift's jitters nothing when |timeDispersion| × sr is not finite. The engine's
// sample rate is read every block; the frame values or W are recomputed when it changes. A rate at which W
// would exceed the tuneable ring gives silent blocks (without the multiply-add and leaving every state
// alone) until the rate allows it again.
//
// Construction throws GranularError before anything is allocated unless windowSize is finite and above 0,
// and captureSize lies between what the window needs at the highest supported rate (192 kHz) and
// granularMaxCaptureSize: PitchShift needs captureSize > ⌈4 × windowSize × 192000⌉ + 4 (the ring is the
// next power of two), TuneablePitchShift captureSize ≥ 4 × windowSize × 192000 and ≥ 4, and an overlap of
// at least 1.
//
// Cost per sample: PitchShift four interpolated ring reads; TuneablePitchShift one ring read per active
// grain (at most 64). Nothing is allocated after construction.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/granular/GranularBase.hpp"
#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

/// `PitchShift::Audio(input, pitchRatio, windowSize, pitchDispersion, timeDispersion, captureSize, seed, mul,
/// add)`.
struct PitchShift {
    /// Whether PitchShift takes these construction values (see the banner).
    static bool acceptsWindowSize(double windowSize) noexcept;
    static bool acceptsCaptureSize(double windowSize, int64_t captureSize) noexcept;

    class Audio final : public GranularBase {
    public:
        /// Throws GranularError for a windowSize or captureSize the shifter does not take.
        Audio(ValidGeneratorInput input, ValidGeneratorInput pitchRatio, double windowSize,
              ValidGeneratorInput pitchDispersion, ValidGeneratorInput timeDispersion, int64_t captureSize,
              std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add);

        const ValidGeneratorInput _input;
        const bool _inputIsGenerator;
        const ValidGeneratorInput _pitchRatioSource;
        const ValidGeneratorInput _pitchDispersionSource;
        const ValidGeneratorInput _timeDispersionSource;
        const double _windowSize;
        /// The sample rate the frame values were computed for; 0 before the first block.
        double _cachedSampleRate = 0.0;
        int64_t _framesize = 0;
        double _framesizeF = 0.0;
        int64_t _quarterFrame = 0;
        /// Envelope slope 2 / framesize.
        double _slope = 0.0;
        std::vector<double> _captureBuf;
        const int64_t _captureSize;
        const int64_t _captureMask;
        /// Ring position of the newest sample.
        int64_t _writeHead = 0;
        /// Per tap 1 … 4 (index 0 … 3): delay in samples and its change per sample, envelope value and its
        /// change per sample.
        std::array<double, 4> _dsamp{2.0, 2.0, 2.0, 2.0};
        std::array<double, 4> _dsampSlope{1.0, 1.0, 1.0, 1.0};
        std::array<double, 4> _ramp{0.5, 1.0, 0.5, 0.0};
        std::array<double, 4> _rampSlope{};
        /// The quarter frame in progress (0 … 3) and the samples left in it.
        int64_t _stage = 3;
        int64_t _counter = 0;
        /// The block a plain input (or a short generator block) is read from.
        std::array<double, 512> _zeroFallback{};
        const MulAddSpec _mulAdd;
        const double _outputGain = 0.5;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

    private:
        void quarterFrameStep(double ratio, double pitchDispersion, double timeDispersionSamples) noexcept;
        void renderRun(const double* x, double* out, int64_t n) noexcept;
    };

    using AudioType = Audio;
};

/// `TuneablePitchShift::Audio(input, pitchRatio, windowSize, overlap, pitchDispersion, timeDispersion,
/// captureSize, interpolation, seed, mul, add)`.
struct TuneablePitchShift {
    static bool acceptsWindowSize(double windowSize) noexcept;
    static bool acceptsOverlap(int64_t overlap) noexcept { return overlap >= 1; }
    static bool acceptsCaptureSize(double windowSize, int64_t captureSize) noexcept;

    class Base : public GranularBase {
    public:
        const ValidGeneratorInput _inputSource;
        const bool _inputIsGenerator;
        const ValidGeneratorInput _pitchRatioSource;
        const ValidGeneratorInput _pitchDispersionSource;
        const ValidGeneratorInput _timeDispersionSource;
        const TableInterpolation _interpolation;
        const double _windowSize;
        const int64_t _overlap;
        const int64_t _captureSize;
        const double _captureSizeF;
        /// The capture ring, one channel of captureSize frames.
        const std::shared_ptr<QuenmoorBuffer> _captureBuf;
        /// The next ring position to write.
        int64_t _writeHead = 0;
        GrainPool _pool;
        GrainScheduler _scheduler;
        /// The sample rate W and the hop were computed for; 0 before the first block.
        double _cachedSampleRate = 0.0;
        int64_t _windowSamples = 0;
        double _hopSamples = 0.0;
        std::array<double, 512> _zeroFallback{};
        const MulAddSpec _mulAdd;

    protected:
        /// Throws GranularError for a windowSize, overlap or captureSize the shifter does not take.
        Base(ValidGeneratorInput input, ValidGeneratorInput pitchRatio, double windowSize, int64_t overlap,
             ValidGeneratorInput pitchDispersion, ValidGeneratorInput timeDispersion, int64_t captureSize,
             TableInterpolation interpolation, std::optional<uint64_t> seed, ValidGeneratorInput mul,
             ValidGeneratorInput add);

        /// Fills the first count samples of the result.
        void computeBlock(const SynthGraph& graph, int64_t count) noexcept;
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput pitchRatio, double windowSize, int64_t overlap,
              ValidGeneratorInput pitchDispersion, ValidGeneratorInput timeDispersion, int64_t captureSize,
              TableInterpolation interpolation, std::optional<uint64_t> seed, ValidGeneratorInput mul,
              ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
