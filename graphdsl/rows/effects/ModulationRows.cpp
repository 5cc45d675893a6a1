// Builtin rows of the modulation effects: chorus, flanger, phaser and the frequency shifter.
//
// Chorus (audio only): "input" (required), "delayTime" (0.025), "depth" (0.002), "rate" (1.5), "mix" (0.5),
// "sampleRate" (a number, the engine's rate), "maxDelayTime" (a number, 0.1), "mul", "add"; two output
// channels, left and right. Flanger (audio only): "input" (required), "delayTime" (0.005), "depth" (0.5),
// "rate" (0.5), "feedback" (0), "mix" (0.5), "sampleRate" (the engine's rate), "maxDelayTime" (0.05), "mul",
// "add". Their delay memory is refused as out of range for a "sampleRate" that is not finite and for a
// "maxDelayTime" whose product with it is −1 or less or asks for more than 60 s at 192 kHz. Phaser (audio
// only): "input" (required), "rate" (0.5), "depth" (1), "centerFreq" (800), "feedback" (0), "stages" (an
// integer, 4; 4, 6 or 8, anything else out of range), "mix" (0.5), "sampleRate" (the engine's rate; one that
// is not finite and above 0 is out of range), "mul", "add".
//
// FrequencyShifter (audio only): "input" (required), "shiftHz" (0), "sampleRate" (a number, the rate of the
// engine the graph is built for: the shift is in hertz only at the rate the generator runs at), "mul", "add";
// two output channels, upper and lower. A "sampleRate" that is not finite and above 0 is refused as out of
// range; an input generator of more than one channel with wrongChannelCount for "input". The rows are listed
// by name; the registry orders the whole table.
//
// The effects hold some values to a range as they play: a constant "delayTime" above "maxDelayTime", a
// "depth" or "mix" outside 0 ... 1 and a flanger's or phaser's "feedback" outside 0 ... 0.9 play as the
// nearer end, which the evaluation's notices say.

#include "QuenmoorSynth/generators/effects/FrequencyShifter.hpp"
#include "QuenmoorSynth/generators/effects/ModulationEffects.hpp"
#include "QuenmoorSynth/generators/effects/ModulationErrors.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <cmath>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

/// Refuses a delay memory the chorus or flanger cannot hold, naming the label at fault.
void checkDelayMemory(DSLRowArguments& arguments, double maxDelayTime, double sampleRate) {
    if (!std::isfinite(sampleRate)) throw arguments.outOfRange("sampleRate");
    const auto length = QuenmoorSynth::modulationDelaySamples(maxDelayTime, sampleRate);
    if (!length) throw arguments.outOfRange("maxDelayTime");
    arguments.reserveDelayMemory("maxDelayTime", static_cast<int64_t>(*length) + 1);
}

ValidGeneratorInput makeChorus(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput delayTime = arguments.input("delayTime");
    ValidGeneratorInput depth = arguments.input("depth");
    ValidGeneratorInput rate = arguments.input("rate");
    ValidGeneratorInput mix = arguments.input("mix");
    const double sampleRate = arguments.number("sampleRate");
    const double maxDelayTime = arguments.number("maxDelayTime");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    checkDelayMemory(arguments, maxDelayTime, sampleRate);
    arguments.reservedAll();
    arguments.noteClamped("delayTime", delayTime, 0.0, maxDelayTime, "its 'maxDelayTime'");
    arguments.noteClamped("depth", depth, 0.0, 1.0);
    arguments.noteClamped("mix", mix, 0.0, 1.0);
    return make<QuenmoorSynth::Chorus::Audio>(std::move(input), std::move(delayTime), std::move(depth),
                                              std::move(rate), std::move(mix), sampleRate, maxDelayTime,
                                              std::move(mul), std::move(add));
}

ValidGeneratorInput makeFlanger(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput delayTime = arguments.input("delayTime");
    ValidGeneratorInput depth = arguments.input("depth");
    ValidGeneratorInput rate = arguments.input("rate");
    ValidGeneratorInput feedback = arguments.input("feedback");
    ValidGeneratorInput mix = arguments.input("mix");
    const double sampleRate = arguments.number("sampleRate");
    const double maxDelayTime = arguments.number("maxDelayTime");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    checkDelayMemory(arguments, maxDelayTime, sampleRate);
    arguments.reservedAll();
    arguments.noteClamped("delayTime", delayTime, 0.0, maxDelayTime, "its 'maxDelayTime'");
    arguments.noteClamped("depth", depth, 0.0, 1.0);
    arguments.noteClamped("feedback", feedback, 0.0, 0.9);
    arguments.noteClamped("mix", mix, 0.0, 1.0);
    return make<QuenmoorSynth::Flanger::Audio>(std::move(input), std::move(delayTime), std::move(depth),
                                               std::move(rate), std::move(feedback), std::move(mix),
                                               sampleRate, maxDelayTime, std::move(mul), std::move(add));
}

ValidGeneratorInput makePhaser(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput rate = arguments.input("rate");
    ValidGeneratorInput depth = arguments.input("depth");
    ValidGeneratorInput centerFreq = arguments.input("centerFreq");
    ValidGeneratorInput feedback = arguments.input("feedback");
    const int64_t stages = arguments.integer("stages");
    ValidGeneratorInput mix = arguments.input("mix");
    const double sampleRate = arguments.number("sampleRate");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    if (stages != 4 && stages != 6 && stages != 8) throw arguments.outOfRange("stages");
    if (!(sampleRate > 0.0 && std::isfinite(sampleRate))) throw arguments.outOfRange("sampleRate");
    arguments.noteClamped("depth", depth, 0.0, 1.0);
    arguments.noteClamped("feedback", feedback, 0.0, 0.9);
    arguments.noteClamped("mix", mix, 0.0, 1.0);
    return make<QuenmoorSynth::Phaser::Audio>(std::move(input), std::move(rate), std::move(depth),
                                              std::move(centerFreq), std::move(feedback), stages,
                                              std::move(mix), sampleRate, std::move(mul), std::move(add));
}

ValidGeneratorInput makeFrequencyShifter(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput shift = arguments.input("shiftHz");
    const double sampleRate = arguments.number("sampleRate");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    if (!(sampleRate > 0.0 && std::isfinite(sampleRate))) throw arguments.outOfRange("sampleRate");
    return make<QuenmoorSynth::FrequencyShifter::Audio>(std::move(input), std::move(shift), sampleRate,
                                                        std::move(mul), std::move(add));
}

std::vector<DSLBuiltin> modulationRows() {
    return {
        {"Chorus",
         DSLRate::audio,
         {DSLParameter::signal("input"), DSLParameter::signal("delayTime", 0.025),
          DSLParameter::signal("depth", 0.002), DSLParameter::signal("rate", 1.5),
          DSLParameter::signal("mix", 0.5), DSLParameter::engineSampleRate("sampleRate"),
          DSLParameter::number("maxDelayTime", 0.1), DSLParameter::mul(), DSLParameter::add()},
         makeChorus,
         DSLRowMemory::reserved},
        {"Flanger",
         DSLRate::audio,
         {DSLParameter::signal("input"), DSLParameter::signal("delayTime", 0.005),
          DSLParameter::signal("depth", 0.5), DSLParameter::signal("rate", 0.5),
          DSLParameter::signal("feedback", 0), DSLParameter::signal("mix", 0.5),
          DSLParameter::engineSampleRate("sampleRate"), DSLParameter::number("maxDelayTime", 0.05),
          DSLParameter::mul(), DSLParameter::add()},
         makeFlanger,
         DSLRowMemory::reserved},
        {"Phaser",
         DSLRate::audio,
         {DSLParameter::signal("input"), DSLParameter::signal("rate", 0.5), DSLParameter::signal("depth", 1),
          DSLParameter::signal("centerFreq", 800), DSLParameter::signal("feedback", 0),
          DSLParameter::integer("stages", 4), DSLParameter::signal("mix", 0.5),
          DSLParameter::engineSampleRate("sampleRate"), DSLParameter::mul(), DSLParameter::add()},
         makePhaser},
        {"FrequencyShifter",
         DSLRate::audio,
         {DSLParameter::signal("input"), DSLParameter::signal("shiftHz", 0),
          DSLParameter::engineSampleRate("sampleRate"), DSLParameter::mul(), DSLParameter::add()},
         makeFrequencyShifter},
    };
}

const DSLRowSource modulationRowSource(modulationRows);

} // namespace

} // namespace QuenmoorLiveCompile
