// Builtin rows of the delays: the delay lines, the comb and the all-pass delay.
//
// Every row is audio rate only and reads its delay with linear interpolation (programs cannot choose another
// mode): "input" (required), "maxDelay" (a number, required), "delay" (required), for the recursive ones
// "decayTime" (required) and for DelayLineFeedback "targetAmp" (required), "sampleRate" (a number, the rate
// of the engine the graph is built for; it sizes the delay memory, so with another rate a delay as long as
// "maxDelay" is cut short), "mul", "add". A "sampleRate" that is not finite or is
// negative, and a "maxDelay" that is not finite, is negative or asks for more than 60 s at 192 kHz of memory,
// are refused as out of range before anything is allocated; a ring that takes the program past its delay
// memory (dslMaxDelayMemoryBytesPerProgram) is refused as programTooLarge naming "maxDelay"; the all-pass
// counts its two rings. The rows are
// listed by name; the registry orders the whole table.

#include "QuenmoorSynth/generators/delays/CombFilters.hpp"
#include "QuenmoorSynth/generators/delays/DelayLines.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <cmath>
#include <optional>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::DelayInterpolation;
using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

/// Refuses a memory the generator cannot hold, naming the label at fault, and counts its `rings` rings.
void checkLength(const DSLRowArguments& arguments, double maxDelay, double sampleRate, int rings = 1) {
    if (!(std::isfinite(sampleRate) && sampleRate >= 0.0)) throw arguments.outOfRange("sampleRate");
    const std::optional<int64_t> length = QuenmoorSynth::delayLengthSamples(maxDelay, sampleRate);
    if (!length) throw arguments.outOfRange("maxDelay");
    // Each ring holds one slot more than the longest delay.
    for (int ring = 0; ring < rings; ++ring)
        arguments.reserveDelayMemory("maxDelay", *length + 1);
}

ValidGeneratorInput makeDelayLine(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    const double maxDelay = arguments.number("maxDelay");
    ValidGeneratorInput delay = arguments.input("delay");
    const double sampleRate = arguments.number("sampleRate");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    checkLength(arguments, maxDelay, sampleRate);
    arguments.reservedAll();
    return make<QuenmoorSynth::DelayLine>(std::move(input), maxDelay, std::move(delay), sampleRate,
                                          DelayInterpolation::linear, std::move(mul), std::move(add));
}

ValidGeneratorInput makeDelayLineFeedback(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    const double maxDelay = arguments.number("maxDelay");
    ValidGeneratorInput delay = arguments.input("delay");
    ValidGeneratorInput decayTime = arguments.input("decayTime");
    ValidGeneratorInput targetAmp = arguments.input("targetAmp");
    const double sampleRate = arguments.number("sampleRate");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    checkLength(arguments, maxDelay, sampleRate);
    arguments.reservedAll();
    return make<QuenmoorSynth::DelayLineFeedback>(std::move(input), maxDelay, std::move(delay),
                                                  std::move(decayTime), std::move(targetAmp), sampleRate,
                                                  DelayInterpolation::linear, std::move(mul), std::move(add));
}

/// CombFilter (one ring of past outputs) and AllpassFilter (past inputs and past outputs).
template <class Generator, int Rings>
ValidGeneratorInput makeRecursiveDelay(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    const double maxDelay = arguments.number("maxDelay");
    ValidGeneratorInput delay = arguments.input("delay");
    ValidGeneratorInput decayTime = arguments.input("decayTime");
    const double sampleRate = arguments.number("sampleRate");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    checkLength(arguments, maxDelay, sampleRate, Rings);
    arguments.reservedAll();
    return make<Generator>(std::move(input), maxDelay, std::move(delay), std::move(decayTime), sampleRate,
                           DelayInterpolation::linear, std::move(mul), std::move(add));
}

std::vector<DSLBuiltin> delayRows() {
    const std::vector<DSLParameter> recursive = {DSLParameter::signal("input"),
                                                 DSLParameter::number("maxDelay"),
                                                 DSLParameter::signal("delay"),
                                                 DSLParameter::signal("decayTime"),
                                                 DSLParameter::engineSampleRate("sampleRate"),
                                                 DSLParameter::mul(),
                                                 DSLParameter::add()};
    const std::vector<DSLParameter> delayLine = {
        DSLParameter::signal("input"), DSLParameter::number("maxDelay"),
        DSLParameter::signal("delay"), DSLParameter::engineSampleRate("sampleRate"),
        DSLParameter::mul(),           DSLParameter::add()};
    const std::vector<DSLParameter> feedback = {DSLParameter::signal("input"),
                                                DSLParameter::number("maxDelay"),
                                                DSLParameter::signal("delay"),
                                                DSLParameter::signal("decayTime"),
                                                DSLParameter::signal("targetAmp"),
                                                DSLParameter::engineSampleRate("sampleRate"),
                                                DSLParameter::mul(),
                                                DSLParameter::add()};
    return {
        {"AllpassFilter", DSLRate::audio, recursive, makeRecursiveDelay<QuenmoorSynth::AllpassFilter, 2>,
         DSLRowMemory::reserved},
        {"CombFilter", DSLRate::audio, recursive, makeRecursiveDelay<QuenmoorSynth::CombFilter, 1>,
         DSLRowMemory::reserved},
        {"DelayLine", DSLRate::audio, delayLine, makeDelayLine, DSLRowMemory::reserved},
        {"DelayLineFeedback", DSLRate::audio, feedback, makeDelayLineFeedback, DSLRowMemory::reserved},
    };
}

const DSLRowSource delayRowSource(delayRows);

} // namespace

} // namespace QuenmoorLiveCompile
