#pragma once

// Impulse and chaotic noise.
//
// Dust and Dust2 fire sparse random impulses: with thr = density / sr and one unit draw u per value, Dust
// gives u when u < thr and Dust2 gives (u + u) - 1, else both give 0. The height is the draw itself, so Dust
// impulses lie in [0, thr) and Dust2 impulses just above -1 at low densities; a density of sr or more fires
// on every draw, and 0, below or not a number never fires. The density is read once per block. The control
// classes draw once per segment (the threshold is not scaled by the segment's length) and ramp to the value
// as WhiteNoise::Control does; a generator density contributes its first sample of the segment.
// Seed constants S: Dust 0xA11000065A5A3C3C / 0xE1E1E1E11E1E1E1E, Dust2 0xA11000075A5A3C3C /
// 0xF0F0F0F00F0F0F0F (audio / control).
//
// Crackle iterates y0 = |chaos * y1 - y2 - 0.05| from y1 = 0.3, y2 = 0 and outputs 2 y0 - 1, with no random
// state: 1.5 stays within [-1, 1], 2.1 grows without bound (infinite, then not a number), and a recurrence
// that is no longer finite after a block starts again from its first values. The chaos is read
// once per block; the control class steps once per segment and ramps. Its recurrence also starts again from
// its first values once it leaves ±crackleControlMaxState (1, an output beyond ±1; a chaos from 0 to 1.99
// keeps it below 1 for minutes): its linear part neither grows nor shrinks, so a state a moment's chaos
// spike made large only walks back by 0.05 a step, which at one step a segment kept the output off its range
// for 16 to 24 s.

#include "QuenmoorSynth/generators/noise/NoiseBase.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace QuenmoorSynth {

/// The impulse rule of one family: `static double value(double u, double threshold)`.
template <class Rule>
struct ImpulseNoise {
    class Base : public NoiseBase {
    public:
        /// The mean number of impulses per second.
        const ValidGeneratorInput densityInput;

    protected:
        Base(GeneratorConformance conformance, uint64_t classConstant, ValidGeneratorInput density,
             std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add);
    };

    class Audio final : public Base {
    public:
        static constexpr uint64_t seedConstant = Rule::audioSeed;

        Audio(ValidGeneratorInput density, std::optional<uint64_t> seed, ValidGeneratorInput mul,
              ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        static constexpr uint64_t seedConstant = Rule::controlSeed;

        Control(ValidGeneratorInput density, std::optional<uint64_t> seed, ValidGeneratorInput mul,
                ValidGeneratorInput add);

        /// Whether the density is a generator, read through its block rather than its single value.
        const bool densityIsGenerator;
        /// The raw value the last segment ended on; 0 at first.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

namespace ImpulseRules {

struct Dust {
    static constexpr uint64_t audioSeed = 0xA11000065A5A3C3CULL, controlSeed = 0xE1E1E1E11E1E1E1EULL;
    static double value(double u, double threshold) noexcept { return u < threshold ? u : 0.0; }
};

struct Dust2 {
    static constexpr uint64_t audioSeed = 0xA11000075A5A3C3CULL, controlSeed = 0xF0F0F0F00F0F0F0FULL;
    static double value(double u, double threshold) noexcept { return u < threshold ? (u + u) - 1.0 : 0.0; }
};

} // namespace ImpulseRules

/// `Dust::Audio(density, seed, mul, add)`, `Dust::Control(...)`.
struct Dust : ImpulseNoise<ImpulseRules::Dust> {};
/// `Dust2::Audio(density, seed, mul, add)`, `Dust2::Control(...)`.
struct Dust2 : ImpulseNoise<ImpulseRules::Dust2> {};

extern template struct ImpulseNoise<ImpulseRules::Dust>;
extern template struct ImpulseNoise<ImpulseRules::Dust2>;

/// The largest state the control-rate Crackle keeps, either way.
inline constexpr double crackleControlMaxState = 1.0;

/// `Crackle::Audio(chaos, mul, add)`, `Crackle::Control(chaos, mul, add)`; no seed.
struct Crackle {
    class Base : public GeneratorBase {
    public:
        const ValidGeneratorInput chaosInput;
        /// The recurrence's latest value and the one before it.
        double y1 = 0.3;
        double y2 = 0.0;
        const MulAddSpec _mulAdd;

        /// One step of the recurrence; returns 2 y0 - 1.
        double step(double chaos) noexcept {
            const double y0 = std::abs(((chaos * y1) - y2) + -0.05);
            y2 = y1;
            y1 = y0;
            return (y0 + y0) - 1.0;
        }

        /// After a block: a recurrence that is no longer finite, or beyond ±bound, starts again from its
        /// first values, y1 = 0.3 and y2 = 0.
        void restartIfNotFinite(double bound = std::numeric_limits<double>::infinity()) noexcept {
            if (std::abs(y1) < bound && std::abs(y2) < bound) return;
            y1 = 0.3;
            y2 = 0.0;
        }

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput chaos, ValidGeneratorInput mul,
             ValidGeneratorInput add);
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput chaos, ValidGeneratorInput mul, ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput chaos, ValidGeneratorInput mul, ValidGeneratorInput add);

        /// The raw value the last segment ended on; 0 at first.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
