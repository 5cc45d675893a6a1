// Builtin rows of the noise generators.
//
// WhiteNoise is offered at audio and control rate with "mul" = 1 and "add" = 0. Programs cannot choose a
// seed: every generator a row builds seeds itself from the host's clock. The rows are listed by name; the
// registry orders the whole table.

#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <optional>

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

std::vector<DSLBuiltin> noiseRows() {
    using namespace QuenmoorSynth;
    const std::vector<DSLParameter> mulAdd = {DSLParameter::mul(), DSLParameter::add()};
    return {
        {"WhiteNoise", DSLRate::audio, mulAdd, makeUnseeded<WhiteNoise::Audio>},
        {"WhiteNoise", DSLRate::control, mulAdd, makeUnseeded<WhiteNoise::Control>},
    };
}

const DSLRowSource noiseRowSource(noiseRows);

} // namespace

} // namespace QuenmoorLiveCompile
