#pragma once

// The distribution noises: twelve noise families of the noise frame (NoiseBase.hpp), each drawing every value
// from a named law shaped by parameter inputs. u, u1, u2 are unit draws taken in that order; tiny is 2^-1074.
//
//   UniformNoise(lo, hi)          lo + u * (hi - lo); lo above hi mirrors the range
//   GaussNoise(dev, mean)         (sqrt(-2 ln u1) * d) * cos(2 pi u2) + mean, d = |dev| raised to tiny
//   CauchyNoise(mean, spread, posOnly)  mean + s * tan(pi * (u - 0.5)), folded to |x| with posOnly
//   LaplaceNoise(dispersion)      d ln(2u) below one half, else -d ln(2 (1 - u))
//   ALaplaceNoise(dispersion)     70 % on the negative side with scale d / 0.7, 30 % above with d / 0.3
//   LogisticNoise(dispersion)     ln(v / (1 - v)) * d
//   HcosNoise(dispersion)         asin(2u - 1) * d / pi, within +-dispersion / 2
//   ArcsinNoise(dispersion)       sin(u pi - pi / 2) * d, within +-dispersion
//   ExponentialNoise(density)     -ln u / density, the density raised to tiny without taking its magnitude
//   GammaNoise(shape)             QuenmoorRandom::gamma
//   BetaRandNoise(lo, hi, alpha, beta)  lo + (hi - lo) * X / (X + Y), X and Y gamma draws of the shapes
//                                 raised to 1e-6
//   PoissonNoise(mean)            QuenmoorRandom::poisson (the mean held to [0.001, 30])
//
// Parameters are read once per computed block with floatValue, in the order above, before any draw (also
// for a count of 0). Audio computes every sample; Control draws one value per segment and ramps to it from
// the previous raw value, as WhiteNoise::Control does.
//
// Guards against the ends of the unit draw compare explicitly instead of taking max(tiny, x): a thread that
// flushes denormals to zero reads tiny as 0, and ln(0) or 0 / 0 would follow. Where the exact result
// involves a denormal (an exponential density below the smallest normal double, a beta sum of two denormal
// draws) it is computed from the integer significands, so the value is the same with and without
// flush-to-zero; beta noise with lo equal to hi outputs lo.

#include "QuenmoorSynth/generators/noise/NoiseBase.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"
#include "QuenmoorSynth/services/TinyFloors.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace QuenmoorSynth {

/// A distribution noise family for the law `Law`: `Law::parameterCount` parameter inputs, seed constants
/// `Law::audioSeed` and `Law::controlSeed`, `Law::Prepared Law::prepare(const double* parameters) const`
/// (once per block) and `static double Law::draw(const Prepared&, uint64_t& state)` (one value).
template <class Law>
struct DistributionNoise {
    using LawType = Law;
    static constexpr int parameterCount = Law::parameterCount;
    using Parameters = std::array<ValidGeneratorInput, parameterCount>;

    class Base : public NoiseBase {
    public:
        /// The resolved parameter inputs, in the law's order.
        const Parameters parameterInputs;
        /// The law's own options (CauchyNoise's posOnly).
        const Law law;

        /// Reads every parameter once and returns the law's preparation for this block.
        typename Law::Prepared prepareBlock(const SynthGraph& graph) const noexcept {
            std::array<double, parameterCount> values{};
            for (int i = 0; i < parameterCount; ++i)
                values[i] = parameterInputs[i].floatValue(graph);
            return law.prepare(values.data());
        }

    protected:
        Base(GeneratorConformance conformance, uint64_t classConstant, Parameters parameters, Law lawOptions,
             std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
            : NoiseBase(conformance, noiseSeedState(seed, classConstant), std::move(mul), std::move(add))
            , parameterInputs(resolved(std::move(parameters)))
            , law(lawOptions) {}

    private:
        static Parameters resolved(Parameters parameters) {
            for (ValidGeneratorInput& input : parameters)
                input = input._resolvedInput();
            return parameters;
        }
    };

    class Audio final : public Base {
    public:
        static constexpr uint64_t seedConstant = Law::audioSeed;

        Audio(Parameters parameters, Law lawOptions, std::optional<uint64_t> seed, ValidGeneratorInput mul,
              ValidGeneratorInput add)
            : Base(GeneratorConformance::audioGenerator, seedConstant, std::move(parameters), lawOptions,
                   seed, std::move(mul), std::move(add)) {}
        Audio(ValidGeneratorInput a, std::optional<uint64_t> seed, ValidGeneratorInput mul,
              ValidGeneratorInput add) requires(parameterCount == 1)
            : Audio(Parameters{std::move(a)}, Law{}, seed, std::move(mul), std::move(add)) {}
        Audio(ValidGeneratorInput a, ValidGeneratorInput b, std::optional<uint64_t> seed,
              ValidGeneratorInput mul, ValidGeneratorInput add) requires(parameterCount == 2 && !Law::hasFlag)
            : Audio(Parameters{std::move(a), std::move(b)}, Law{}, seed, std::move(mul), std::move(add)) {}
        Audio(ValidGeneratorInput a, ValidGeneratorInput b, bool flag, std::optional<uint64_t> seed,
              ValidGeneratorInput mul, ValidGeneratorInput add) requires(Law::hasFlag)
            : Audio(Parameters{std::move(a), std::move(b)}, Law{flag}, seed, std::move(mul), std::move(add)) {
        }
        Audio(ValidGeneratorInput a, ValidGeneratorInput b, ValidGeneratorInput c, ValidGeneratorInput d,
              std::optional<uint64_t> seed, ValidGeneratorInput mul,
              ValidGeneratorInput add) requires(parameterCount == 4)
            : Audio(Parameters{std::move(a), std::move(b), std::move(c), std::move(d)}, Law{}, seed,
                    std::move(mul), std::move(add)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            this->_checkCount(count);
            const typename Law::Prepared prepared = this->prepareBlock(graph);
            double* __restrict out = this->_result.channel(0);
            uint64_t state = this->rngState;
            for (int64_t i = 0; i < count; ++i)
                out[i] = Law::draw(prepared, state);
            this->rngState = state;
            this->_mulAdd.applyIfNeeded(this->_result, graph, count);
            return this->_result.view();
        }
    };

    class Control final : public Base {
    public:
        static constexpr uint64_t seedConstant = Law::controlSeed;

        Control(Parameters parameters, Law lawOptions, std::optional<uint64_t> seed, ValidGeneratorInput mul,
                ValidGeneratorInput add)
            : Base(GeneratorConformance::blockRateControlGenerator, seedConstant, std::move(parameters),
                   lawOptions, seed, std::move(mul), std::move(add)) {}
        Control(ValidGeneratorInput a, std::optional<uint64_t> seed, ValidGeneratorInput mul,
                ValidGeneratorInput add) requires(parameterCount == 1)
            : Control(Parameters{std::move(a)}, Law{}, seed, std::move(mul), std::move(add)) {}
        Control(ValidGeneratorInput a, ValidGeneratorInput b, std::optional<uint64_t> seed,
                ValidGeneratorInput mul,
                ValidGeneratorInput add) requires(parameterCount == 2 && !Law::hasFlag)
            : Control(Parameters{std::move(a), std::move(b)}, Law{}, seed, std::move(mul), std::move(add)) {}
        Control(ValidGeneratorInput a, ValidGeneratorInput b, bool flag, std::optional<uint64_t> seed,
                ValidGeneratorInput mul, ValidGeneratorInput add) requires(Law::hasFlag)
            : Control(Parameters{std::move(a), std::move(b)}, Law{flag}, seed, std::move(mul),
                      std::move(add)) {}
        Control(ValidGeneratorInput a, ValidGeneratorInput b, ValidGeneratorInput c, ValidGeneratorInput d,
                std::optional<uint64_t> seed, ValidGeneratorInput mul,
                ValidGeneratorInput add) requires(parameterCount == 4)
            : Control(Parameters{std::move(a), std::move(b), std::move(c), std::move(d)}, Law{}, seed,
                      std::move(mul), std::move(add)) {}

        /// The raw value the last segment ended on; 0 at first.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            this->_checkCount(count);
            const typename Law::Prepared prepared = this->prepareBlock(graph);
            uint64_t state = this->rngState;
            const double target = Law::draw(prepared, state);
            this->rngState = state;
            rampFromLastTarget(this->_result, _rampTarget, target, this->previousOutputValue, this->_mulAdd,
                               graph, count);
            return this->_result.view();
        }
    };

    using AudioType = Audio;
    using ControlType = Control;
};

/// The laws. Each states its parameters, seed constants, per-block preparation and draw.
namespace DistributionLaws {

/// max(floor, x) as the laws use it: x unless floor > x, so a value that is not a number passes.
constexpr double atLeast(double x, double floor) noexcept {
    return floor > x ? floor : x;
}

struct Scale {
    double d;
};

/// -ln(u) / lambda for lambda = max(tiny, density), exact also when lambda is denormal.
inline double exponentialValue(double minusLogU, double lambda) noexcept {
    return quotientByDenormalSafe(minusLogU, lambda);
}
/// The floors of TinyFloors.hpp: x / max(tiny, x + y), ln(2 max(tiny, v)) and ln(max(tiny, v)).
using QuenmoorSynth::betaFraction;
using QuenmoorSynth::logAtLeastTiny;
using QuenmoorSynth::logTwiceAtLeastTiny;

struct Uniform {
    static constexpr int parameterCount = 2;
    static constexpr bool hasFlag = false;
    static constexpr uint64_t audioSeed = 0xAAAA1111BBBB2222ULL, controlSeed = 0x5555CCCC6666DDDDULL;
    struct Prepared {
        double lo, width;
    };
    Prepared prepare(const double* p) const noexcept { return {p[0], p[1] - p[0]}; }
    static double draw(const Prepared& q, uint64_t& state) noexcept {
        return q.lo + QuenmoorRandom::unit(state) * q.width;
    }
};

struct Gauss {
    static constexpr int parameterCount = 2;
    static constexpr bool hasFlag = false;
    static constexpr uint64_t audioSeed = 0x1111222233334444ULL, controlSeed = 0xAAAABBBBCCCCDDDDULL;
    struct Prepared {
        double d, mean;
    };
    Prepared prepare(const double* p) const noexcept;
    static double draw(const Prepared& q, uint64_t& state) noexcept;
};

struct Cauchy {
    static constexpr int parameterCount = 2;
    static constexpr bool hasFlag = true;
    static constexpr uint64_t audioSeed = 0x777788889999AAAAULL, controlSeed = 0xBBBBAAAA99998888ULL;
    bool posOnly = false;
    struct Prepared {
        double mean, s;
        bool posOnly;
    };
    Prepared prepare(const double* p) const noexcept;
    static double draw(const Prepared& q, uint64_t& state) noexcept;
};

#define QUENMOOR_SCALE_LAW(Name, audio, control)                                                             \
    struct Name {                                                                                            \
        static constexpr int parameterCount = 1;                                                             \
        static constexpr bool hasFlag = false;                                                               \
        static constexpr uint64_t audioSeed = audio, controlSeed = control;                                  \
        using Prepared = Scale;                                                                              \
        Prepared prepare(const double* p) const noexcept;                                                    \
        static double draw(const Prepared& q, uint64_t& state) noexcept;                                     \
    };

QUENMOOR_SCALE_LAW(Laplace, 0x1A2B3C4D5E6F7A8BULL, 0x9C8D7E6F5A4B3C2DULL)
QUENMOOR_SCALE_LAW(ALaplace, 0xF1E2D3C4B5A69788ULL, 0x0F1E2D3C4B5A6978ULL)
QUENMOOR_SCALE_LAW(Logistic, 0xBEEFF00DFACECAFEULL, 0xFEEDFACEBABE1234ULL)
QUENMOOR_SCALE_LAW(Hcos, 0xA1B2C3D4E5F60718ULL, 0x18293A4B5C6D7E8FULL)
QUENMOOR_SCALE_LAW(Arcsin, 0x2222333344445555ULL, 0x66778899AABBCCDDULL)
QUENMOOR_SCALE_LAW(Exponential, 0x987654321000FEDCULL, 0xBBBBCCCCDDDDEEEEULL)
QUENMOOR_SCALE_LAW(Gamma, 0xCAFEBABE12345678ULL, 0xDEAD1234CAFE5678ULL)
QUENMOOR_SCALE_LAW(Poisson, 0x1234ABCD5678EF90ULL, 0xEEEEFFFF00001111ULL)

#undef QUENMOOR_SCALE_LAW

#define QUENMOOR_RANGE_LAW(Name, audio, control)                                                             \
    struct Name {                                                                                            \
        static constexpr int parameterCount = 2;                                                             \
        static constexpr bool hasFlag = false;                                                               \
        static constexpr uint64_t audioSeed = audio, controlSeed = control;                                  \
        struct Prepared {                                                                                    \
            double lo, hi;                                                                                   \
        };                                                                                                   \
        Prepared prepare(const double* p) const noexcept { return {p[0], p[1]}; }                            \
        static double draw(const Prepared& q, uint64_t& state) noexcept;                                     \
    };

QUENMOOR_RANGE_LAW(ExpRand, 0x4444555566667777ULL, 0x88889999AAAABBBBULL)
QUENMOOR_RANGE_LAW(HpRand, 0x2468ACE01357BDF9ULL, 0x02468ACE13579BDFULL)
QUENMOOR_RANGE_LAW(LpRand, 0x13572468ABCDEF01ULL, 0xFEDCBA9876543210ULL)
QUENMOOR_RANGE_LAW(MeanRand, 0x3579BDF12468ACE0ULL, 0xC3C33C3CA5A55A5AULL)

#undef QUENMOOR_RANGE_LAW

struct BetaRand {
    static constexpr int parameterCount = 4;
    static constexpr bool hasFlag = false;
    static constexpr uint64_t audioSeed = 0x5A5AA5A53C3CC3C3ULL, controlSeed = 0xA5A55A5AC3C33C3CULL;
    struct Prepared {
        double lo, width, a, b;
    };
    Prepared prepare(const double* p) const noexcept;
    static double draw(const Prepared& q, uint64_t& state) noexcept;
};

} // namespace DistributionLaws

/// `UniformNoise::Audio(lo, hi, seed, mul, add)` and the same for Control; likewise below.
struct UniformNoise : DistributionNoise<DistributionLaws::Uniform> {};
/// (dev, mean, seed, mul, add)
struct GaussNoise : DistributionNoise<DistributionLaws::Gauss> {};
/// (mean, spread, posOnly, seed, mul, add)
struct CauchyNoise : DistributionNoise<DistributionLaws::Cauchy> {};
/// (dispersion, seed, mul, add)
struct LaplaceNoise : DistributionNoise<DistributionLaws::Laplace> {};
/// (dispersion, seed, mul, add)
struct ALaplaceNoise : DistributionNoise<DistributionLaws::ALaplace> {};
/// (dispersion, seed, mul, add)
struct LogisticNoise : DistributionNoise<DistributionLaws::Logistic> {};
/// (dispersion, seed, mul, add)
struct HcosNoise : DistributionNoise<DistributionLaws::Hcos> {};
/// (dispersion, seed, mul, add)
struct ArcsinNoise : DistributionNoise<DistributionLaws::Arcsin> {};
/// (density, seed, mul, add)
struct ExponentialNoise : DistributionNoise<DistributionLaws::Exponential> {};
/// (shape, seed, mul, add)
struct GammaNoise : DistributionNoise<DistributionLaws::Gamma> {};
/// (lo, hi, alpha, beta, seed, mul, add)
struct BetaRandNoise : DistributionNoise<DistributionLaws::BetaRand> {};
/// The range noises, all (lo, hi, seed, mul, add): ExpRandNoise evenly on a logarithmic scale between
/// max(lo, tiny) and max(hi, tiny), computed as pow(hi' / lo', u) * lo'; LpRandNoise u * u * (hi - lo) + lo,
/// crowded at lo; HpRandNoise hi - u * u * (hi - lo), crowded at hi; MeanRandNoise ((u1 + u2) * 0.5) *
/// (hi - lo) + lo, triangular. Nothing orders the bounds.
struct ExpRandNoise : DistributionNoise<DistributionLaws::ExpRand> {};
struct HpRandNoise : DistributionNoise<DistributionLaws::HpRand> {};
struct LpRandNoise : DistributionNoise<DistributionLaws::LpRand> {};
struct MeanRandNoise : DistributionNoise<DistributionLaws::MeanRand> {};
/// (mean, seed, mul, add)
struct PoissonNoise : DistributionNoise<DistributionLaws::Poisson> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct DistributionNoise<DistributionLaws::Uniform>;
extern template struct DistributionNoise<DistributionLaws::Gauss>;
extern template struct DistributionNoise<DistributionLaws::Cauchy>;
extern template struct DistributionNoise<DistributionLaws::Laplace>;
extern template struct DistributionNoise<DistributionLaws::ALaplace>;
extern template struct DistributionNoise<DistributionLaws::Logistic>;
extern template struct DistributionNoise<DistributionLaws::Hcos>;
extern template struct DistributionNoise<DistributionLaws::Arcsin>;
extern template struct DistributionNoise<DistributionLaws::Exponential>;
extern template struct DistributionNoise<DistributionLaws::Gamma>;
extern template struct DistributionNoise<DistributionLaws::BetaRand>;
extern template struct DistributionNoise<DistributionLaws::ExpRand>;
extern template struct DistributionNoise<DistributionLaws::HpRand>;
extern template struct DistributionNoise<DistributionLaws::LpRand>;
extern template struct DistributionNoise<DistributionLaws::MeanRand>;
extern template struct DistributionNoise<DistributionLaws::Poisson>;

} // namespace QuenmoorSynth
