#pragma once

// ScannedSynthesizer: a closed ring of N masses joined by springs, excited at one mass, advanced by one
// explicit Euler step per computation, and read as a wavetable at an audio frequency.
//
//   a_k = E_k + ((stiffness·(x_{k−1} − 2x_k + x_{k+1}) − damping·v_k) − centeringForce·x_k)
//   v_k ← v_k + a_k·dt, x_k ← x_k + v_k·dt (new v), dt = blockSize / sampleRate fixed at construction
//   the scan phase, in masses, advances freq·N / sr per sample (sr the engine's rate) and wraps into [0, N)
//
// E_k is the excitation at the excited mass and 0 elsewhere. Excitation, stiffness, damping and centering
// force are read once per computation (a generator's last sample); a frequency generator per sample (0 past
// the end of its block). The ring is read with no, linear or Catmull-Rom interpolation, every index modulo N,
// and the phase is kept in [0, N) by a floored modulo when one wrap is not enough (a frequency beyond the
// sample rate, or one that is not a number, which holds the phase at 0). The ring moves once per computation
// whatever its length, so a block split at event offsets moves it once per segment. Velocities and positions
// below 1e-30 are stored as 0. Per computation two passes over N masses plus one read per sample.
//
// Bound. Forces can pump the ring without end: a stiffness or centering force swept around its value
// (parametric resonance of the lightly damped ring, the main gesture of scanned synthesis), springs that push
// (a stiffness or centering force below 0 from a generator), a negative damping. A ring any of whose masses
// passes scannedSynthesizerMaxDisplacement (100, forty decibels above the unit bell it starts from) after its
// step starts again from rest at once, before any sample of that computation is read, and a computation
// whose excitation or forces are not all finite leaves the ring at rest instead of moving it. So the ring
// read never exceeds the bound: the ring read stays within ±100 (±125 with cubic reading, whose four-point
// curve overshoots by a quarter).
//
// Output. The ring read passes the physical models' 20 Hz high-pass (OutputDCBlocker.hpp) at the engine's
// rate before the multiply-add: the ring's centring mode swings it as a whole at a fraction of a hertz (±0.31
// at 0.16 Hz at the row's defaults, wider than its tone), which no loudspeaker plays. A high-pass at most
// doubles a peak (its impulse response sums to 2 in magnitude), so the output stays within twice the bound.
//
// Stability. The step is stable while ω²dt² + 2·damping·dt < 4, ω² = max(c, 4·stiffness + c) being the
// fastest mode's (scannedSynthesizerStepIsStable); beyond it that mode grows at every step, without bound (at
// the row's defaults a step of 0.0706 s or more, 3389 frames at 48 kHz, is unstable).
// Stiffness, damping and centering force given as numbers must make the block's step stable; when any is a
// generator or a closure, a computation whose forces make it unstable moves the ring by the step at which
// the sum is 3.96 instead (slower than the block's time, but bounded).
//
// N must be a power of two from 4 to scannedSynthesizerMaxMassCount, the excited mass inside the ring, the
// sample rate from 1 to quenmoorMaxSupportedSampleRate, and the block size from 1 to the sample rate (a time
// step of at most a second) and stable as above; a stiffness or centering force given as a number must be
// finite and at least 0, a damping given as a number finite. Anything else throws PhysicalModelError before
// the ring exists.

#include "QuenmoorSynth/generators/filters/LeakDC.hpp"
#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <vector>

namespace QuenmoorSynth {

inline constexpr int64_t scannedSynthesizerMaxMassCount = 1024;
inline constexpr int64_t scannedSynthesizerDefaultMassCount = 64;
/// The largest displacement a mass keeps: past it the ring starts again from rest (see Bound above).
inline constexpr double scannedSynthesizerMaxDisplacement = 100;

/// Whether one step of dt seconds keeps the ring bounded under these forces: ω²dt² + 2·damping·dt < 4 with
/// ω² = max(centeringForce, 4·stiffness + centeringForce), taken as 0 when below (a ring whose every mode
/// grows by its nature grows whatever the step). False when a value is not a number.
bool scannedSynthesizerStepIsStable(double dt, double stiffness, double damping,
                                    double centeringForce) noexcept;
/// The step at which the sum above reaches 4: every shorter one is stable. Infinite when none is unstable.
double scannedSynthesizerLongestStableStep(double stiffness, double damping, double centeringForce) noexcept;

/// The ring's displacement at construction.
enum class ScannedSynthesizerShape { gaussian, sine, impulse, zeros };

/// `ScannedSynthesizer::Audio(excitation, freq, massCount, stiffness, damping, centeringForce,
/// excitationIndex, interpolation, initialDisplacement, sampleRate, blockSize, mul, add)`.
struct ScannedSynthesizer {
    class Audio final : public GeneratorBase {
    public:
        /// Throws PhysicalModelError for a mass count, excitation index, sample rate or block size it cannot
        /// take, for a stiffness or centering force given as a number below 0 or not finite, a damping
        /// given as a number not finite, and for a block size whose step the stiffness, damping and
        /// centering force (all numbers) make unstable.
        Audio(ValidGeneratorInput excitation, ValidGeneratorInput freq, int64_t massCount,
              ValidGeneratorInput stiffness, ValidGeneratorInput damping, ValidGeneratorInput centeringForce,
              int64_t excitationIndex, TableInterpolation interpolation,
              ScannedSynthesizerShape initialDisplacement, double sampleRate, int64_t blockSize,
              ValidGeneratorInput mul, ValidGeneratorInput add);

        const ValidGeneratorInput _excitationSource;
        const bool _excitationIsGenerator;
        const ValidGeneratorInput _freqSource;
        const bool _freqIsGenerator;
        const ValidGeneratorInput _stiffnessSource;
        const bool _stiffnessIsGenerator;
        const ValidGeneratorInput _dampingSource;
        const bool _dampingIsGenerator;
        const ValidGeneratorInput _centeringForceSource;
        const bool _centeringForceIsGenerator;
        const int64_t _massCount;
        const double _massCountFloat;
        const int64_t _excitationIndex;
        const TableInterpolation _interpolation;
        const double _dtPerBlock;
        std::vector<double> _positions;
        std::vector<double> _velocities;
        std::vector<double> _accelerations;
        /// The scan position in masses, in [0, N).
        double _phase = 0.0;
        /// The output high-pass, its pole worked out at the engine's rate it was last given.
        LeakDCKernel::State _dc;
        double _dcPole = 0.0;
        double _dcRate = 0.0;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

    private:
        /// Every mass still at 0.
        void comeToRest() noexcept;
        double readRing(double phase) const noexcept;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
