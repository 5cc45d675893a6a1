// Builtin rows of the noise generators.
//
// WhiteNoise and the coloured noises (BrownNoise, PinkNoise, GrayNoise, ClipNoise) are offered at audio and
// control rate with "mul" = 1 and "add" = 0. The distribution noises take their parameters as signals with
// defaults (UniformNoise "lo" 0 "hi" 1; GaussNoise "dev" 0.5 "mean" 0; CauchyNoise "mean" 0 "spread" 1, never
// folded; the Laplace, asymmetric Laplace, logistic, hyperbolic cosine and arcsine noises "dispersion" 1;
// ExponentialNoise "density" 1; GammaNoise "shape" 1; BetaRandNoise "lo" 0 "hi" 1 "alpha" 2 "beta" 2;
// PoissonNoise "mean" 1; the range noises "lo" and "hi", 0.01 and 1 for ExpRandNoise,
// -1 and 1 for LpRandNoise, HpRandNoise and MeanRandNoise), then "mul" and "add". Programs cannot choose a
// seed: every generator a row builds seeds itself from the host's clock. The rows are listed by name; the
// registry orders the whole table.

#include "QuenmoorSynth/generators/noise/ColouredNoises.hpp"
#include "QuenmoorSynth/generators/noise/DistributionNoises.hpp"
#include "QuenmoorSynth/generators/noise/ImpulseNoises.hpp"
#include "QuenmoorSynth/generators/noise/LFNoises.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <array>
#include <optional>
#include <utility>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

/// "mul", "add"; `Generator(no seed, mul, add)`.
template <class Generator>
ValidGeneratorInput makeUnseeded(DSLRowArguments& arguments) {
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::nullopt, std::move(mul), std::move(add));
}

/// The parameter labels of each distribution law, in its order.
template <class Law>
extern const std::array<const char*, Law::parameterCount> labelsOf;
namespace Laws = QuenmoorSynth::DistributionLaws;
template <>
const std::array<const char*, 2> labelsOf<Laws::Uniform> = {"lo", "hi"};
template <>
const std::array<const char*, 2> labelsOf<Laws::Gauss> = {"dev", "mean"};
template <>
const std::array<const char*, 2> labelsOf<Laws::Cauchy> = {"mean", "spread"};
template <>
const std::array<const char*, 1> labelsOf<Laws::Laplace> = {"dispersion"};
template <>
const std::array<const char*, 1> labelsOf<Laws::ALaplace> = {"dispersion"};
template <>
const std::array<const char*, 1> labelsOf<Laws::Logistic> = {"dispersion"};
template <>
const std::array<const char*, 1> labelsOf<Laws::Hcos> = {"dispersion"};
template <>
const std::array<const char*, 1> labelsOf<Laws::Arcsin> = {"dispersion"};
template <>
const std::array<const char*, 1> labelsOf<Laws::Exponential> = {"density"};
template <>
const std::array<const char*, 1> labelsOf<Laws::Gamma> = {"shape"};
template <>
const std::array<const char*, 4> labelsOf<Laws::BetaRand> = {"lo", "hi", "alpha", "beta"};
template <>
const std::array<const char*, 1> labelsOf<Laws::Poisson> = {"mean"};
template <>
const std::array<const char*, 2> labelsOf<Laws::ExpRand> = {"lo", "hi"};
template <>
const std::array<const char*, 2> labelsOf<Laws::HpRand> = {"lo", "hi"};
template <>
const std::array<const char*, 2> labelsOf<Laws::LpRand> = {"lo", "hi"};
template <>
const std::array<const char*, 2> labelsOf<Laws::MeanRand> = {"lo", "hi"};

/// The law's parameter signals in order, then "mul", "add"; `Generator(parameters, law, no seed, mul, add)`.
template <class Family, class Generator>
ValidGeneratorInput makeDistribution(DSLRowArguments& arguments) {
    using Law = typename Family::LawType;
    auto inputs = [&]<size_t... I>(std::index_sequence<I...>) {
        return typename Family::Parameters{arguments.input(labelsOf<Law>[I])...};
    }
    (std::make_index_sequence<Family::parameterCount>());
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(inputs), Law{}, std::nullopt, std::move(mul), std::move(add));
}

/// Both rows of a distribution noise family, with the parameters' defaults in the law's order.
template <class Family>
void addDistributionRows(std::vector<DSLBuiltin>& rows, const char* name, std::vector<double> defaults) {
    using Law = typename Family::LawType;
    std::vector<DSLParameter> parameters;
    for (int i = 0; i < Family::parameterCount; ++i)
        parameters.push_back(DSLParameter::signal(labelsOf<Law>[i], defaults[i]));
    parameters.push_back(DSLParameter::mul());
    parameters.push_back(DSLParameter::add());
    rows.push_back({name, DSLRate::audio, parameters, makeDistribution<Family, typename Family::Audio>});
    rows.push_back({name, DSLRate::control, parameters, makeDistribution<Family, typename Family::Control>});
}

/// "density" (required), "mul", "add"; `Generator(density, no seed, mul, add)`.
template <class Generator>
ValidGeneratorInput makeDust(DSLRowArguments& arguments) {
    ValidGeneratorInput density = arguments.input("density");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(density), std::nullopt, std::move(mul), std::move(add));
}

/// "freq" (required), "mul", "add"; `Generator(freq, no seed, mul, add)`.
template <class Generator>
ValidGeneratorInput makeLowFrequency(DSLRowArguments& arguments) {
    ValidGeneratorInput freq = arguments.input("freq");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(freq), std::nullopt, std::move(mul), std::move(add));
}

/// "chaos", "mul", "add"; `Crackle(chaos, mul, add)`.
template <class Generator>
ValidGeneratorInput makeCrackle(DSLRowArguments& arguments) {
    ValidGeneratorInput chaos = arguments.input("chaos");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(chaos), std::move(mul), std::move(add));
}

std::vector<DSLBuiltin> noiseRows() {
    using namespace QuenmoorSynth;
    const std::vector<DSLParameter> mulAdd = {DSLParameter::mul(), DSLParameter::add()};
    const std::vector<DSLParameter> dust = {DSLParameter::signal("density"), DSLParameter::mul(),
                                            DSLParameter::add()};
    const std::vector<DSLParameter> lowFrequency = {DSLParameter::signal("freq"), DSLParameter::mul(),
                                                    DSLParameter::add()};
    const std::vector<DSLParameter> crackle = {DSLParameter::signal("chaos", 1.5), DSLParameter::mul(),
                                               DSLParameter::add()};
    std::vector<DSLBuiltin> rows = {
        {"WhiteNoise", DSLRate::audio, mulAdd, makeUnseeded<WhiteNoise::Audio>},
        {"WhiteNoise", DSLRate::control, mulAdd, makeUnseeded<WhiteNoise::Control>},
        {"BrownNoise", DSLRate::audio, mulAdd, makeUnseeded<BrownNoise::Audio>},
        {"BrownNoise", DSLRate::control, mulAdd, makeUnseeded<BrownNoise::Control>},
        {"PinkNoise", DSLRate::audio, mulAdd, makeUnseeded<PinkNoise::Audio>},
        {"PinkNoise", DSLRate::control, mulAdd, makeUnseeded<PinkNoise::Control>},
        {"GrayNoise", DSLRate::audio, mulAdd, makeUnseeded<GrayNoise::Audio>},
        {"GrayNoise", DSLRate::control, mulAdd, makeUnseeded<GrayNoise::Control>},
        {"ClipNoise", DSLRate::audio, mulAdd, makeUnseeded<ClipNoise::Audio>},
        {"ClipNoise", DSLRate::control, mulAdd, makeUnseeded<ClipNoise::Control>},
        {"Dust", DSLRate::audio, dust, makeDust<Dust::Audio>},
        {"Dust", DSLRate::control, dust, makeDust<Dust::Control>},
        {"Dust2", DSLRate::audio, dust, makeDust<Dust2::Audio>},
        {"Dust2", DSLRate::control, dust, makeDust<Dust2::Control>},
        {"Crackle", DSLRate::audio, crackle, makeCrackle<Crackle::Audio>},
        {"Crackle", DSLRate::control, crackle, makeCrackle<Crackle::Control>},
        {"LFStepNoise", DSLRate::audio, lowFrequency, makeLowFrequency<LFStepNoise::Audio>},
        {"LFStepNoise", DSLRate::control, lowFrequency, makeLowFrequency<LFStepNoise::Control>},
        {"LFLineNoise", DSLRate::audio, lowFrequency, makeLowFrequency<LFLineNoise::Audio>},
        {"LFLineNoise", DSLRate::control, lowFrequency, makeLowFrequency<LFLineNoise::Control>},
        {"LFCurveNoise", DSLRate::audio, lowFrequency, makeLowFrequency<LFCurveNoise::Audio>},
        {"LFCurveNoise", DSLRate::control, lowFrequency, makeLowFrequency<LFCurveNoise::Control>},
    };
    addDistributionRows<UniformNoise>(rows, "UniformNoise", {0, 1});
    addDistributionRows<GaussNoise>(rows, "GaussNoise", {0.5, 0});
    addDistributionRows<CauchyNoise>(rows, "CauchyNoise", {0, 1});
    addDistributionRows<LaplaceNoise>(rows, "LaplaceNoise", {1});
    addDistributionRows<ALaplaceNoise>(rows, "ALaplaceNoise", {1});
    addDistributionRows<LogisticNoise>(rows, "LogisticNoise", {1});
    addDistributionRows<HcosNoise>(rows, "HcosNoise", {1});
    addDistributionRows<ArcsinNoise>(rows, "ArcsinNoise", {1});
    addDistributionRows<ExponentialNoise>(rows, "ExponentialNoise", {1});
    addDistributionRows<GammaNoise>(rows, "GammaNoise", {1});
    addDistributionRows<BetaRandNoise>(rows, "BetaRandNoise", {0, 1, 2, 2});
    addDistributionRows<PoissonNoise>(rows, "PoissonNoise", {1});
    addDistributionRows<ExpRandNoise>(rows, "ExpRandNoise", {0.01, 1});
    addDistributionRows<HpRandNoise>(rows, "HpRandNoise", {-1, 1});
    addDistributionRows<LpRandNoise>(rows, "LpRandNoise", {-1, 1});
    addDistributionRows<MeanRandNoise>(rows, "MeanRandNoise", {-1, 1});
    return rows;
}

const DSLRowSource noiseRowSource(noiseRows);

} // namespace

} // namespace QuenmoorLiveCompile
