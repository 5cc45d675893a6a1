// Builtin rows of the filter models: the Hilbert transformer.
//
// Hilbert (audio only): "input" (required), "mul", "add"; two output channels, real and imag. An input
// generator of more than one channel is refused with wrongChannelCount for "input" before anything is built.
// The rows are listed by name; the registry orders the whole table.

#include "QuenmoorSynth/generators/filters/Hilbert.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

/// The channels a signal argument has: a generator's count, one for anything else.
int64_t channelsOf(const ValidGeneratorInput& input) {
    return input.isGenerator() ? input.generator()->outputChannelCount() : 1;
}

ValidGeneratorInput makeHilbert(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    if (channelsOf(input) != 1) throw arguments.wrongChannelCount("input", channelsOf(input), 1);
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::Hilbert::Audio>(std::move(input), std::move(mul), std::move(add));
}

std::vector<DSLBuiltin> resonatorRows() {
    std::vector<DSLBuiltin> rows;
    rows.push_back({"Hilbert",
                    DSLRate::audio,
                    {DSLParameter::signal("input"), DSLParameter::mul(), DSLParameter::add()},
                    makeHilbert});
    return rows;
}

const DSLRowSource resonatorRowSource(resonatorRows);

} // namespace

} // namespace QuenmoorLiveCompile
