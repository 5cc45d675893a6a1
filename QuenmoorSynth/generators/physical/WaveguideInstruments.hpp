#pragma once

// Waveguide instruments: a bowed string, a clarinet and a flute, each a loop of delay lines of S samples
// whose lengths set the pitch, closed by a nonlinear excitation and a one-pole loop filter. Each loop sounds
// at the frequency asked: its lines are shortened by δ(ω), the loop filter's phase delay in samples at the
// frequency's ω = 2π/period (worked out again once the period has moved by more than 0.1%). The string's and
// the flute's loop filters grow lighter for short periods, so that their corner stays six times the
// fundamental: with a fixed filter the top octave stuck on a constant. Each output passes the physical
// models' 20 Hz high-pass (OutputDCBlocker.hpp), which takes off the constant the bow's push or the breath
// leaves in the loop.
//
//   BowedString  period N = sr/f (sr below 1 Hz), at most 2S − 2, at least 2; β = bowPosition in 0.02 … 0.5;
//                the loss filter lp = a·lp + (1 − a)·bridge has a = 0.6, lighter for periods under about 74
//                samples; the bridge line is read βN − δ back (at least 1), the neck line the rest of N − δ
//                (each at most S − 1); Δv = v + neck + lp; τ = min(grip, (|F·Δv| + 0.75)^−4) with the
//                bow's grip min(1, |F|/0.25) (τ = 0 when F·Δv is not finite: a NaN or infinite force);
//                w = Δv·τ; bridge ← w − neck, neck ← w − lp; output the bridge read through the high-pass.
//                One pow per sample. Its output scales with v and its motion with the product F·v: the
//                row's defaults (v 0.05, F 10) keep its pitch from G3 to A7 and its level near the
//                clarinet's. The string speaks from a force of 0.25 (bowedStringSpeakingForce) from G3 to
//                A6, from 0.3 up to E7 and from 0.7 at A7, its level rising a little with the force up to
//                about 1. A full grip at every force was a lossless stick that piled the bow's push up in
//                the lines without end (at a force of 0 for good; a burst of hundreds when the bow came
//                back): below 0.25 the grip falls with the force, so a lifted bow (a force near 0, or not a
//                number) lets the string ring down to silence, and bowing again starts as from rest.
//   Clarinet     D = sr/(2·max(f, 1)) in 1 … S − 1; the reed inverts the wave, so the bore, read D − δ back
//                (1 … S − 1), is half the period; lp = a·lp + (1 − a)·r with a = 0.5, heavier for periods
//                over about 54 samples so that its corner stays six times the fundamental (with 0.5 a low
//                note slurred up a twelfth stayed there); breath P = B + n·g·B + m·10⁻⁴·B; x = P + lp;
//                ρ = clamp(0.7 + k·x, −1, 1); bore ← x·ρ − lp; output 0.3·lp through the high-pass.
//   Flute        N as the string's but at most S − 1; jet ratio ρ in 0.05 … 0.95; with a breath above about
//                0.58 the jet table falls and inverts the loop, so the jet line and the bore together make
//                half the period: with T = N/2 − δ the bore is read ℓb = max(T − max(ρ·T, 1), 1) back
//                and the jet line ℓj = max(T − ℓb, 1) back (a bore under a sample takes the rest from the
//                jet, so the loop keeps its length at a high note with a long jet); lp = c·lp + (1 − c)·r
//                with c = 0.7, lighter for periods under about 106 samples; the jet input x = B + g·B·n +
//                a·lp + m·10⁻⁴·B goes into the jet line, the table takes the jet line's read d: bore ← e·lp
//                + clamp(d − d³, −1, 1); output 0.3·lp through the high-pass. The end reflection e closes a
//                second, shorter loop through the bore alone: away from 0 it pulls the pitch off the
//                frequency asked and colours the tone; it is held within ±0.75 (fluteMaxEndReflection), where
//                that loop still loses a quarter a trip (at ±1 it lost nothing and the flute sat 24 dB loud,
//                past ±1 it went to infinity). At the row's defaults it sounds its pitch from C4 to C7 at a
//                level near its middle range's.
//
// Lines are read with linear interpolation between the samples ⌊ℓ⌋ and ⌊ℓ⌋ + 1 steps back, before the
// sample's writes. The breath noise n in [−1, 1) is an xorshift64 sequence seeded from the host clock, so two
// instruments never repeat each other. The breath also carries a turbulence floor m·10⁻⁴·B
// (waveguideBreathFloor), m from an xorshift64 sequence of its own with a fixed start: a bore brought to rest
// on its steady state (a jump to a note it cannot sound leaves every sample of the line the same) stayed
// silent for good without noise, however unstable that state. With noiseGain 0 (or no breath) the
// instruments are deterministic, and without breath they stay silent. A clamp of a
// bow position or jet ratio that is not a number gives its lower bound, a frequency that is not a number
// counts as below 1 Hz. The sample rate given (not the engine's) sets the periods.
//
// Inputs that are generators are read per sample (0 past the end of a shorter block or when the block has
// no channel), others once per block. A bow velocity, breath pressure, reed stiffness, noise gain or
// reflection that is not finite (a control passing through NaN or infinity) stands for the last finite value
// of that input (0 before any), so the output stays finite and the note goes on once the control is usable
// again; a bow force that is not a number lifts the bow. Values written to the lines and loop states below
// 1e-30 are stored as 0; a loop that stops being finite starts again from rest after the block.
//
// S = ⌈sampleRate × maxDelayTime⌉ must be 2 … waveguideMaxLengthSamples and the sample rate above 0 and at
// most quenmoorMaxSupportedSampleRate; anything else throws PhysicalModelError before memory is allocated.

#include "QuenmoorSynth/generators/filters/LeakDC.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/services/FiniteState.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

/// The longest waveguide line, in samples: 60 s at 192 kHz.
inline constexpr int64_t waveguideMaxLengthSamples = 11'520'000;

/// The bow force from which the string speaks: below it the bow's grip falls with the force, and a bow
/// lighter still lets the string ring down as a lifted one does.
inline constexpr double bowedStringSpeakingForce = 0.25;

/// The bowed string's defaults in the graph language.
inline constexpr double bowedStringDefaultBowVelocity = 0.05;
inline constexpr double bowedStringDefaultBowForce = 10.0;
inline constexpr double bowedStringDefaultBowPosition = 0.127;

/// The wind instruments' breath carries a turbulence floor this far below the breath pressure, whatever the
/// noise gain.
inline constexpr double waveguideBreathFloor = 1e-4;
/// The floor's sequence starts here in every instrument, so renders without breath noise repeat.
inline constexpr uint64_t waveguideBreathFloorSeed = 0x5deece66d1b2c3a5ULL;

/// The largest end reflection the flute takes, either way; one beyond it counts as this.
inline constexpr double fluteMaxEndReflection = 0.75;

/// ⌈sampleRate × maxDelayTime⌉, or nothing when the sample rate is not above 0 and at most
/// quenmoorMaxSupportedSampleRate or the length falls outside 2 … waveguideMaxLengthSamples.
std::optional<int64_t> waveguideLengthSamples(double sampleRate, double maxDelayTime) noexcept;

/// `BowedString::Audio(freq, bowVelocity, bowForce, bowPosition, sampleRate, maxDelayTime, mul, add)`.
struct BowedString {
    class Audio final : public GeneratorBase {
    public:
        /// Throws PhysicalModelError when waveguideLengthSamples refuses the arguments.
        Audio(ValidGeneratorInput freq, ValidGeneratorInput bowVelocity, ValidGeneratorInput bowForce,
              ValidGeneratorInput bowPosition, double sampleRate, double maxDelayTime,
              ValidGeneratorInput mul, ValidGeneratorInput add);

        const ValidGeneratorInput _freqSource;
        const bool _freqIsGenerator;
        const ValidGeneratorInput _bowVelocitySource;
        const bool _bowVelocityIsGenerator;
        const ValidGeneratorInput _bowForceSource;
        const bool _bowForceIsGenerator;
        const ValidGeneratorInput _bowPositionSource;
        const bool _bowPositionIsGenerator;
        const double _sampleRate;
        std::vector<double> _bridgeDelay;
        std::vector<double> _neckDelay;
        int64_t _bridgeWritePos = 0;
        int64_t _neckWritePos = 0;
        double _bridgeLpPrev = 0.0;
        const double _dcPole;
        LeakDCKernel::State _dc;
        /// The last finite bow velocity.
        HeldFinite _heldBowVelocity;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

/// `Clarinet::Audio(freq, breathPressure, reedStiffness, noiseGain, sampleRate, maxDelayTime, mul, add)`.
struct Clarinet {
    class Audio final : public GeneratorBase {
    public:
        /// Throws PhysicalModelError when waveguideLengthSamples refuses the arguments.
        Audio(ValidGeneratorInput freq, ValidGeneratorInput breathPressure, ValidGeneratorInput reedStiffness,
              ValidGeneratorInput noiseGain, double sampleRate, double maxDelayTime, ValidGeneratorInput mul,
              ValidGeneratorInput add);

        const ValidGeneratorInput _freqSource;
        const bool _freqIsGenerator;
        const ValidGeneratorInput _breathPressureSource;
        const bool _breathPressureIsGenerator;
        const ValidGeneratorInput _reedStiffnessSource;
        const bool _reedStiffnessIsGenerator;
        const ValidGeneratorInput _noiseGainSource;
        const bool _noiseGainIsGenerator;
        const double _sampleRate;
        std::vector<double> _boreDelay;
        int64_t _boreWritePos = 0;
        double _boreLpPrev = 0.0;
        const double _dcPole;
        LeakDCKernel::State _dc;
        uint64_t _noiseState;
        /// The breath's turbulence floor, a sequence of its own from a fixed start.
        uint64_t _floorState = waveguideBreathFloorSeed;
        /// The last finite breath pressure, reed stiffness and noise gain.
        HeldFinite _heldBreathPressure;
        HeldFinite _heldReedStiffness;
        HeldFinite _heldNoiseGain;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

/// `Flute::Audio(freq, breathPressure, noiseGain, jetRatio, jetReflection, endReflection, sampleRate,
/// maxDelayTime, mul, add)`.
struct Flute {
    class Audio final : public GeneratorBase {
    public:
        /// Throws PhysicalModelError when waveguideLengthSamples refuses the arguments.
        Audio(ValidGeneratorInput freq, ValidGeneratorInput breathPressure, ValidGeneratorInput noiseGain,
              ValidGeneratorInput jetRatio, ValidGeneratorInput jetReflection,
              ValidGeneratorInput endReflection, double sampleRate, double maxDelayTime,
              ValidGeneratorInput mul, ValidGeneratorInput add);

        const ValidGeneratorInput _freqSource;
        const bool _freqIsGenerator;
        const ValidGeneratorInput _breathPressureSource;
        const bool _breathPressureIsGenerator;
        const ValidGeneratorInput _noiseGainSource;
        const bool _noiseGainIsGenerator;
        const ValidGeneratorInput _jetRatioSource;
        const bool _jetRatioIsGenerator;
        const ValidGeneratorInput _jetReflectionSource;
        const bool _jetReflectionIsGenerator;
        const ValidGeneratorInput _endReflectionSource;
        const bool _endReflectionIsGenerator;
        const double _sampleRate;
        std::vector<double> _boreDelay;
        std::vector<double> _jetDelay;
        int64_t _boreWritePos = 0;
        int64_t _jetWritePos = 0;
        double _boreLpPrev = 0.0;
        const double _dcPole;
        LeakDCKernel::State _dc;
        uint64_t _noiseState;
        /// The breath's turbulence floor, a sequence of its own from a fixed start.
        uint64_t _floorState = waveguideBreathFloorSeed;
        /// The last finite breath pressure, noise gain and reflections.
        HeldFinite _heldBreathPressure;
        HeldFinite _heldNoiseGain;
        HeldFinite _heldJetReflection;
        HeldFinite _heldEndReflection;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
