// Builtin rows of the dynamics generators.
//
//   AmplitudeFollower  audio, control: "in" (required), "attackTime" = 0.01, "releaseTime" = 0.1
//   Balance            audio: "in", "test" (required), "hp" = 10, "smooth" (a number) = 0, "mul", "add";
//                      smoothed linearly
//   Compressor         audio, control: "in" (required), "threshold" = -6, "ratio" = 4, "attack" = 0.01,
//                      "release" = 0.1, "kneeWidth" = 0, "makeupGain" = 0
//   Expander           audio, control: "in" (required), "threshold" = -40, "ratio" = 0.5, "attack" = 0.01,
//                      "release" = 0.1, "kneeWidth" = 0
//   LookAheadLimiter   audio: "in" (required), "maxAmplitude" = 1, "lookAheadTime" (a number) = 0.005,
//                      "releaseTime" = 0.05, "sampleRate" (a number) = the engine's rate
//   Normalizer         audio: "in" (required), "level" = 1, "dur" (a number) = 0.01, "sampleRate" (a number)
//                      = the engine's rate
//
// Only Balance has "mul" and "add". A negative or NaN "smooth", a look-ahead or window outside 0 … 10 s, a
// sample rate outside 0 … 192000 and a "level" given as a number that is not finite are refused as out of
// range before anything is allocated; the limiter's and the normalizer's delay and window count against the
// program's delay memory under "lookAheadTime" and "dur" (dslMaxDelayMemoryBytesPerProgram). The rows are
// listed by name; the registry orders the whole table.

#include "QuenmoorSynth/generators/dynamics/AmplitudeFollower.hpp"
#include "QuenmoorSynth/generators/dynamics/CompressorExpander.hpp"
#include "QuenmoorSynth/generators/dynamics/LookAheadLimiter.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <cmath>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

template <class Follower>
ValidGeneratorInput makeFollower(DSLRowArguments& arguments) {
    ValidGeneratorInput in = arguments.input("in");
    ValidGeneratorInput attack = arguments.input("attackTime");
    ValidGeneratorInput release = arguments.input("releaseTime");
    return make<Follower>(std::move(in), std::move(attack), std::move(release));
}

ValidGeneratorInput makeBalance(DSLRowArguments& arguments) {
    ValidGeneratorInput in = arguments.input("in");
    ValidGeneratorInput test = arguments.input("test");
    ValidGeneratorInput hp = arguments.input("hp");
    const double smooth = arguments.number("smooth");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    if (!(smooth >= 0.0)) throw arguments.outOfRange("smooth");
    return make<QuenmoorSynth::Balance>(std::move(in), std::move(test), std::move(hp), smooth, false,
                                        std::move(mul), std::move(add));
}

template <class Compressor>
ValidGeneratorInput makeCompressor(DSLRowArguments& arguments) {
    ValidGeneratorInput in = arguments.input("in");
    ValidGeneratorInput threshold = arguments.input("threshold");
    ValidGeneratorInput ratio = arguments.input("ratio");
    ValidGeneratorInput attack = arguments.input("attack");
    ValidGeneratorInput release = arguments.input("release");
    ValidGeneratorInput knee = arguments.input("kneeWidth");
    ValidGeneratorInput makeup = arguments.input("makeupGain");
    return make<Compressor>(std::move(in), std::move(threshold), std::move(ratio), std::move(attack),
                            std::move(release), std::move(knee), std::move(makeup));
}

template <class Expander>
ValidGeneratorInput makeExpander(DSLRowArguments& arguments) {
    ValidGeneratorInput in = arguments.input("in");
    ValidGeneratorInput threshold = arguments.input("threshold");
    ValidGeneratorInput ratio = arguments.input("ratio");
    ValidGeneratorInput attack = arguments.input("attack");
    ValidGeneratorInput release = arguments.input("release");
    ValidGeneratorInput knee = arguments.input("kneeWidth");
    return make<Expander>(std::move(in), std::move(threshold), std::move(ratio), std::move(attack),
                          std::move(release), std::move(knee));
}

bool isDelayTime(double seconds) {
    return seconds >= 0.0 && seconds <= QuenmoorSynth::dynamicsMaxDelaySeconds;
}

bool isSampleRate(double sampleRate) {
    return sampleRate > 0.0 && sampleRate <= QuenmoorSynth::quenmoorMaxSupportedSampleRate;
}

ValidGeneratorInput makeLimiter(DSLRowArguments& arguments) {
    ValidGeneratorInput in = arguments.input("in");
    ValidGeneratorInput maxAmplitude = arguments.input("maxAmplitude");
    const double lookAheadTime = arguments.number("lookAheadTime");
    ValidGeneratorInput release = arguments.input("releaseTime");
    const double sampleRate = arguments.number("sampleRate");
    if (!isDelayTime(lookAheadTime)) throw arguments.outOfRange("lookAheadTime");
    if (!isSampleRate(sampleRate)) throw arguments.outOfRange("sampleRate");
    arguments.reserveMemory("lookAheadTime", QuenmoorSynth::lookAheadMemoryBytes(lookAheadTime, sampleRate));
    arguments.reservedAll();
    return make<QuenmoorSynth::LookAheadLimiter>(std::move(in), std::move(maxAmplitude), lookAheadTime,
                                                 std::move(release), sampleRate);
}

ValidGeneratorInput makeNormalizer(DSLRowArguments& arguments) {
    ValidGeneratorInput in = arguments.input("in");
    ValidGeneratorInput level = arguments.input("level");
    const double dur = arguments.number("dur");
    const double sampleRate = arguments.number("sampleRate");
    if (!isDelayTime(dur)) throw arguments.outOfRange("dur");
    if (!isSampleRate(sampleRate)) throw arguments.outOfRange("sampleRate");
    // A level of +inf would make every gain infinite.
    if (level.kind() == ValidGeneratorInput::Kind::number && !std::isfinite(level.numberValue()))
        throw arguments.outOfRange("level");
    arguments.reserveMemory("dur", QuenmoorSynth::lookAheadMemoryBytes(dur, sampleRate));
    arguments.reservedAll();
    return make<QuenmoorSynth::Normalizer>(std::move(in), std::move(level), dur, sampleRate);
}

std::vector<DSLParameter> followerParameters() {
    return {DSLParameter::signal("in"), DSLParameter::signal("attackTime", 0.01),
            DSLParameter::signal("releaseTime", 0.1)};
}

std::vector<DSLParameter> compressorParameters() {
    return {DSLParameter::signal("in"),           DSLParameter::signal("threshold", -6),
            DSLParameter::signal("ratio", 4),     DSLParameter::signal("attack", 0.01),
            DSLParameter::signal("release", 0.1), DSLParameter::signal("kneeWidth", 0),
            DSLParameter::signal("makeupGain", 0)};
}

std::vector<DSLParameter> expanderParameters() {
    return {DSLParameter::signal("in"),           DSLParameter::signal("threshold", -40),
            DSLParameter::signal("ratio", 0.5),   DSLParameter::signal("attack", 0.01),
            DSLParameter::signal("release", 0.1), DSLParameter::signal("kneeWidth", 0)};
}

std::vector<DSLBuiltin> dynamicsRows() {
    namespace Q = QuenmoorSynth;
    return {
        {"AmplitudeFollower", DSLRate::audio, followerParameters(),
         makeFollower<Q::AmplitudeFollower::Audio>},
        {"AmplitudeFollower", DSLRate::control, followerParameters(),
         makeFollower<Q::AmplitudeFollower::Control>},
        {"Balance",
         DSLRate::audio,
         {DSLParameter::signal("in"), DSLParameter::signal("test"), DSLParameter::signal("hp", 10),
          DSLParameter::number("smooth", 0), DSLParameter::mul(), DSLParameter::add()},
         makeBalance},
        {"Compressor", DSLRate::audio, compressorParameters(), makeCompressor<Q::Compressor::Audio>},
        {"Compressor", DSLRate::control, compressorParameters(), makeCompressor<Q::Compressor::Control>},
        {"Expander", DSLRate::audio, expanderParameters(), makeExpander<Q::Expander::Audio>},
        {"Expander", DSLRate::control, expanderParameters(), makeExpander<Q::Expander::Control>},
        {"LookAheadLimiter",
         DSLRate::audio,
         {DSLParameter::signal("in"), DSLParameter::signal("maxAmplitude", 1),
          DSLParameter::number("lookAheadTime", 0.005), DSLParameter::signal("releaseTime", 0.05),
          DSLParameter::engineSampleRate("sampleRate")},
         makeLimiter,
         DSLRowMemory::reserved},
        {"Normalizer",
         DSLRate::audio,
         {DSLParameter::signal("in"), DSLParameter::signal("level", 1), DSLParameter::number("dur", 0.01),
          DSLParameter::engineSampleRate("sampleRate")},
         makeNormalizer,
         DSLRowMemory::reserved},
    };
}

const DSLRowSource dynamicsRowSource(dynamicsRows);

} // namespace

} // namespace QuenmoorLiveCompile
