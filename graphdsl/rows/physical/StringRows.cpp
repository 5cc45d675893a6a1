// Builtin rows of the plucked strings: KarplusStrong and GatedKarplusStrong.
//
// Both are audio rate only: "exciter" (required), "trigger" or "gate" (required), "freq" = 440, "feedback" =
// 0.99, "coef" = 0.5, "sampleRate" (a number, the rate of the engine the graph is built for), "maxDelayTime"
// (a number, required), "mul", "add". A "sampleRate" that is not finite and above 0, and a "maxDelayTime"
// that gives a ring of fewer than 2 samples or more than 60 s at 192 kHz, and a "coef" or "feedback" given as
// a number outside -1 … 1 (a loop that gains), are refused as out of range before anything is allocated; the
// ring counts against the program's delay memory under "maxDelayTime". The rows are listed by name; the
// registry orders the whole table. A generator's "coef" and "feedback" are held inside -1 … 1, so the output
// stays within twice the largest exciter sample before "mul" and "add" (the loop's bound, at most doubled by
// the 20 Hz output high-pass).

#include "QuenmoorSynth/generators/physical/PluckedStrings.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <cmath>
#include <optional>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

/// KarplusStrong ("trigger") and GatedKarplusStrong ("gate").
template <class String>
ValidGeneratorInput makeString(DSLRowArguments& arguments, const char* excitation) {
    ValidGeneratorInput exciter = arguments.input("exciter");
    ValidGeneratorInput trigger = arguments.input(excitation);
    ValidGeneratorInput freq = arguments.input("freq");
    ValidGeneratorInput feedback = arguments.input("feedback");
    ValidGeneratorInput coef = arguments.input("coef");
    const double sampleRate = arguments.number("sampleRate");
    const double maxDelayTime = arguments.number("maxDelayTime");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    if (!(std::isfinite(sampleRate) && sampleRate > 0.0)) throw arguments.outOfRange("sampleRate");
    // A generator's coef and feedback are held inside the range by the string itself; a number is known now.
    const auto outsideUnity = [](const ValidGeneratorInput& value) {
        const bool isNumber = value.kind() == ValidGeneratorInput::Kind::number ||
                              value.kind() == ValidGeneratorInput::Kind::integer;
        return isNumber && !(value.numberValue() >= -1.0 && value.numberValue() <= 1.0);
    };
    if (outsideUnity(feedback)) throw arguments.outOfRange("feedback");
    if (outsideUnity(coef)) throw arguments.outOfRange("coef");
    const std::optional<int64_t> length = QuenmoorSynth::stringLengthSamples(maxDelayTime, sampleRate);
    if (!length) throw arguments.outOfRange("maxDelayTime");
    arguments.reserveMemory("maxDelayTime", *length * static_cast<int64_t>(sizeof(double)));
    arguments.reservedAll();
    return make<typename String::Audio>(std::move(exciter), std::move(trigger), std::move(freq),
                                        std::move(feedback), std::move(coef), sampleRate, maxDelayTime,
                                        std::move(mul), std::move(add));
}

std::vector<DSLParameter> stringParameters(const char* excitation) {
    return {DSLParameter::signal("exciter"),
            DSLParameter::signal(excitation),
            DSLParameter::signal("freq", 440),
            DSLParameter::signal("feedback", 0.99),
            DSLParameter::signal("coef", 0.5),
            DSLParameter::engineSampleRate("sampleRate"),
            DSLParameter::number("maxDelayTime"),
            DSLParameter::mul(),
            DSLParameter::add()};
}

std::vector<DSLBuiltin> stringRows() {
    return {
        {"GatedKarplusStrong", DSLRate::audio, stringParameters("gate"),
         [](DSLRowArguments& arguments) {
             return makeString<QuenmoorSynth::GatedKarplusStrong>(arguments, "gate");
         },
         DSLRowMemory::reserved},
        {"KarplusStrong", DSLRate::audio, stringParameters("trigger"),
         [](DSLRowArguments& arguments) {
             return makeString<QuenmoorSynth::KarplusStrong>(arguments, "trigger");
         },
         DSLRowMemory::reserved},
    };
}

const DSLRowSource stringRowSource(stringRows);

} // namespace

} // namespace QuenmoorLiveCompile
