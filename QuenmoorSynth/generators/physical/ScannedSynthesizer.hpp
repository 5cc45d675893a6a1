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
// below 1e-30 are stored as 0; a ring that stops being finite (large stiffness·dt² or negative damping make
// it grow without bound) starts again from rest after the computation. Per computation two passes over N
// masses plus one read per sample.
//
// N must be a power of two from 4 to scannedSynthesizerMaxMassCount, the excited mass inside the ring, the
// sample rate above 0 and at most quenmoorMaxSupportedSampleRate, and the block size from 1 to the sample
// rate (a time step of at most a second); anything else throws PhysicalModelError before the ring exists.

#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <vector>

namespace QuenmoorSynth {

inline constexpr int64_t scannedSynthesizerMaxMassCount = 1024;
inline constexpr int64_t scannedSynthesizerDefaultMassCount = 64;

/// The ring's displacement at construction.
enum class ScannedSynthesizerShape { gaussian, sine, impulse, zeros };

/// `ScannedSynthesizer::Audio(excitation, freq, massCount, stiffness, damping, centeringForce,
/// excitationIndex, interpolation, initialDisplacement, sampleRate, blockSize, mul, add)`.
struct ScannedSynthesizer {
    class Audio final : public GeneratorBase {
    public:
        /// Throws PhysicalModelError for a mass count, excitation index, sample rate or block size it cannot
        /// take.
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
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

    private:
        double readRing(double phase) const noexcept;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
