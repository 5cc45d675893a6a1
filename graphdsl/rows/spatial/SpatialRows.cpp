// Builtin rows of the spatial generators: the panners, spatial distance, the first-order ambisonic encoders
// and the four-channel panner base.
//
// Pan2 and PanN (audio only): "input" (required), Pan2's "pan" or PanN's "position" (signals, 0), "mul",
// "add". PanN's "channels" (an integer, required) allocates one output channel each, so a count outside
// 2 ... panNMaxChannels is refused as out of range before anything is built.
//
// SpatialDistance (audio only): "input" (required), "distance" (1), "velocity" (0), "referenceDistance" (a
// number, 1), "airAbsorptionCutoff" (a number in hertz, 16000), "speedOfSound" (a number, 343),
// "sampleRate" (a number, the engine's rate), "maxDelayTime" (a number in seconds, 1), "mul", "add". Values
// the generator cannot take are refused as out of range, naming the label: "maxDelayTime" below 0.001 s or
// asking for more than 60 s at 192 kHz of memory, "speedOfSound" not above 0, "referenceDistance" not
// finite and above 0, "sampleRate" not finite and above 0, "airAbsorptionCutoff" not above 0 or not below
// half of "sampleRate" (so the default 16000 needs a "sampleRate" above 32000; with the default cutoff the
// error names the rate, which is then what is too low).
//
// "AmbiEncoder1": "input" (required), "azimuth" and "elevation" (signals, 0), "mul", "add"; four channels W,
// X, Y, Z. "AmbiEncoderStereo": "left", "right" and "spread" (all required), "mul", "add". Both audio only.
//
// "Pan4" takes only "mul" and "add": the bare base of the four-channel panners has no input and no place to
// put one, so it would only ever be four silent channels. The row is offered so that the name is known, and
// refuses to build with a message that says so, rather than play silence the user did not ask for. The rows
// are listed by name; the registry orders the whole table.

#include "QuenmoorSynth/generators/effects/ModulationErrors.hpp"
#include "QuenmoorSynth/generators/spatial/AmbisonicEncoders.hpp"
#include "QuenmoorSynth/generators/spatial/Panners.hpp"
#include "QuenmoorSynth/generators/spatial/SpatialDistance.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <cmath>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

ValidGeneratorInput makePan2(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput pan = arguments.input("pan");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::Pan2>(std::move(input), std::move(pan), std::move(mul), std::move(add));
}

ValidGeneratorInput makePanN(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    const int64_t channels = arguments.integer("channels");
    if (channels < 2 || channels > QuenmoorSynth::panNMaxChannels) throw arguments.outOfRange("channels");
    ValidGeneratorInput position = arguments.input("position");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::PanN>(std::move(input), channels, std::move(position), std::move(mul),
                                     std::move(add));
}

ValidGeneratorInput makeSpatialDistance(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput distance = arguments.input("distance");
    ValidGeneratorInput velocity = arguments.input("velocity");
    const double referenceDistance = arguments.number("referenceDistance");
    const double cutoff = arguments.number("airAbsorptionCutoff");
    const double speedOfSound = arguments.number("speedOfSound");
    const double sampleRate = arguments.number("sampleRate");
    const double maxDelayTime = arguments.number("maxDelayTime");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    if (!(maxDelayTime >= 0.001)) throw arguments.outOfRange("maxDelayTime");
    if (!(speedOfSound > 0.0)) throw arguments.outOfRange("speedOfSound");
    if (!(referenceDistance > 0.0 && std::isfinite(referenceDistance)))
        throw arguments.outOfRange("referenceDistance");
    // Checked before the cutoff, which is bounded by it, so a rate of 0 is not reported as a cutoff.
    if (!(sampleRate > 0.0 && std::isfinite(sampleRate))) throw arguments.outOfRange("sampleRate");
    if (!(cutoff > 0.0 && cutoff < 0.5 * sampleRate)) {
        // A cutoff the program never wrote is the rate's fault, not the cutoff's: say so in those words.
        if (cutoff > 0.0 && !arguments.given("airAbsorptionCutoff"))
            throw QuenmoorLiveCompile::DSLBuildError::sampleRateTooLow(
                arguments.builtinName(), sampleRate, !arguments.given("sampleRate"), 2.0 * cutoff,
                "its air absorption filter at 'airAbsorptionCutoff' " + std::to_string(std::lround(cutoff)) +
                    " Hz must stay below half the rate; give a lower 'airAbsorptionCutoff'");
        throw arguments.outOfRange("airAbsorptionCutoff");
    }
    if (!(std::ceil(maxDelayTime * sampleRate) <=
          static_cast<double>(QuenmoorSynth::modulationMaxDelaySamples)))
        throw arguments.outOfRange("maxDelayTime");
    arguments.reserveDelayMemory("maxDelayTime",
                                 static_cast<int64_t>(std::ceil(maxDelayTime * sampleRate)) + 1);
    arguments.reservedAll();
    return make<QuenmoorSynth::SpatialDistance::Audio>(
        std::move(input), std::move(distance), std::move(velocity), referenceDistance, cutoff, speedOfSound,
        sampleRate, maxDelayTime, std::move(mul), std::move(add));
}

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
    rows.push_back({"Pan2",
                    DSLRate::audio,
                    {DSLParameter::signal("input"), DSLParameter::signal("pan", 0), DSLParameter::mul(),
                     DSLParameter::add()},
                    makePan2});
    rows.push_back({"PanN",
                    DSLRate::audio,
                    {DSLParameter::signal("input"), DSLParameter::integer("channels"),
                     DSLParameter::signal("position", 0), DSLParameter::mul(), DSLParameter::add()},
                    makePanN});
    rows.push_back({"SpatialDistance",
                    DSLRate::audio,
                    {DSLParameter::signal("input"), DSLParameter::signal("distance", 1),
                     DSLParameter::signal("velocity", 0), DSLParameter::number("referenceDistance", 1),
                     DSLParameter::number("airAbsorptionCutoff", 16000),
                     DSLParameter::number("speedOfSound", 343), DSLParameter::engineSampleRate("sampleRate"),
                     DSLParameter::number("maxDelayTime", 1), DSLParameter::mul(), DSLParameter::add()},
                    makeSpatialDistance,
                    DSLRowMemory::reserved});
    return rows;
}

const DSLRowSource registered(spatialRows);

} // namespace

} // namespace QuenmoorLiveCompile
