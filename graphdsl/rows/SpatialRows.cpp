// Rows of the first-order ambisonic encoders and of the four-channel panner base.
//
// "AmbiEncoder1": "input" (required), "azimuth" and "elevation" (signals, 0), "mul", "add"; four channels W,
// X, Y, Z. "AmbiEncoderStereo": "left", "right" and "spread" (all required), "mul", "add". Both audio only.
//
// "Pan4" takes only "mul" and "add": the bare base of the four-channel panners has no input and no place to
// put one, so it would only ever be four silent channels. The row is offered so that the name is known, and
// refuses to build with a message that says so, rather than play silence the user did not ask for.

#include "QuenmoorSynth/generators/spatial/AmbisonicEncoders.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

ValidGeneratorInput makeAmbiEncoder1(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput azimuth = arguments.input("azimuth");
    ValidGeneratorInput elevation = arguments.input("elevation");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::AmbiEncoder1>(std::move(input), std::move(azimuth), std::move(elevation),
                                             std::move(mul), std::move(add));
}

ValidGeneratorInput makeAmbiEncoderStereo(DSLRowArguments& arguments) {
    ValidGeneratorInput left = arguments.input("left");
    ValidGeneratorInput right = arguments.input("right");
    ValidGeneratorInput spread = arguments.input("spread");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::AmbiEncoderStereo>(std::move(left), std::move(right), std::move(spread),
                                                  std::move(mul), std::move(add));
}

ValidGeneratorInput makePan4(DSLRowArguments&) {
    throw DSLBuildError::builtinMakesNoSound(
        "Pan4", "it is the silent base of the four-channel panners; place a signal with Pan2 or PanN");
}

std::vector<DSLBuiltin> spatialRows() {
    std::vector<DSLBuiltin> rows;
    rows.push_back({"AmbiEncoder1",
                    DSLRate::audio,
                    {DSLParameter::signal("input"), DSLParameter::signal("azimuth", 0),
                     DSLParameter::signal("elevation", 0), DSLParameter::mul(), DSLParameter::add()},
                    makeAmbiEncoder1});
    rows.push_back({"AmbiEncoderStereo",
                    DSLRate::audio,
                    {DSLParameter::signal("left"), DSLParameter::signal("right"),
                     DSLParameter::signal("spread"), DSLParameter::mul(), DSLParameter::add()},
                    makeAmbiEncoderStereo});
    rows.push_back({"Pan4", DSLRate::audio, {DSLParameter::mul(), DSLParameter::add()}, makePan4});
    return rows;
}

const DSLRowSource registered(spatialRows);

} // namespace

} // namespace QuenmoorLiveCompile
