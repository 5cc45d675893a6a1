// Builtin rows of the waveguide instruments and the scanned synthesizer, all audio rate only:
//
//   BowedString         "freq" = 220, "bowVelocity" = 0.05, "bowForce" = 10, "bowPosition" = 0.127,
//                       "sampleRate" (a number, the engine's rate), "maxDelayTime" (a number, required),
//                       "mul", "add"
//   Clarinet            "freq" = 220, "breathPressure" = 0.8, "reedStiffness" = -0.44, "noiseGain" = 0.03,
//                       "sampleRate" (a number, the engine's rate), "maxDelayTime" (a number, required),
//                       "mul", "add"
//   Flute               "freq" = 440, "breathPressure" = 0.9, "noiseGain" = 0.03, "jetRatio" = 0.32,
//                       "jetReflection" = 0.7, "endReflection" = 0, "sampleRate" (a number,
//                       the engine's rate), "maxDelayTime" (a number, required), "mul", "add"
//   ScannedSynthesizer  "excitation" (required), "freq" = 220, "massCount" (an integer) = 64,
//                       "stiffness" = 200, "damping" = 0.05, "centeringForce" = 1, "excitationIndex" (an
//                       integer) = 0, "sampleRate" (a number, the engine's rate), "blockSize" (an integer,
//                       required), "mul", "add"; read with linear interpolation from a gaussian initial
//                       displacement
//
// A sample rate outside 0 … 192000 (for the scanned synthesizer 1 … 192000) or a "maxDelayTime" whose memory
// is not 2 to 60 s at 192 kHz of samples, a mass count that is not a power of two from 4 to 1024, an excited
// mass outside the ring, a "stiffness" or "centeringForce" given as a number below 0 (springs that push the
// ring apart) or not finite, a "damping" given as a number not finite, and a block size below 1, above the
// sample rate (a time step over a second) or whose step the stiffness, damping and centering force make
// unstable when all three are numbers (at the defaults, 3389 frames or more at 48 kHz) are refused as out of
// range for their label before anything is allocated.
//
// The bowed string speaks from a "bowForce" of 0.25 (from G3 to A6; 0.3 up to E7, 0.7 at A7); below it the
// bow's grip falls with the force and the string rings down as under a lifted bow. The flute's
// "endReflection" is held within -0.75 … 0.75. A "bowVelocity", "breathPressure", "reedStiffness",
// "noiseGain", "jetReflection" or "endReflection" that is not finite stands for its last finite value (0
// before any), so the instruments' output stays finite while a control passes through NaN or infinity.
//
// The scanned ring stays bounded whatever its forces do while it plays: one whose displacement passes 100
// (scannedSynthesizerMaxDisplacement) starts again from rest before that block is output, and a block whose
// forces are not finite leaves it at rest. Its output stays within ±200 before "mul" and "add" (the ring's
// ±100, at most doubled by its 20 Hz output high-pass).

#include "QuenmoorSynth/generators/physical/ScannedSynthesizer.hpp"
#include "QuenmoorSynth/generators/physical/WaveguideInstruments.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <cmath>
#include <optional>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

bool isSampleRate(double sampleRate) {
    return sampleRate > 0.0 && sampleRate <= QuenmoorSynth::quenmoorMaxSupportedSampleRate;
}

/// Refuses lines the instrument cannot hold and counts its `lines` lines against the program's delay memory.
void checkLines(DSLRowArguments& arguments, double sampleRate, double maxDelayTime, int lines) {
    if (!isSampleRate(sampleRate)) throw arguments.outOfRange("sampleRate");
    const std::optional<int64_t> length = QuenmoorSynth::waveguideLengthSamples(sampleRate, maxDelayTime);
    if (!length) throw arguments.outOfRange("maxDelayTime");
    for (int line = 0; line < lines; ++line)
        arguments.reserveDelayMemory("maxDelayTime", *length);
}

ValidGeneratorInput makeBowedString(DSLRowArguments& arguments) {
    ValidGeneratorInput freq = arguments.input("freq");
    ValidGeneratorInput velocity = arguments.input("bowVelocity");
    ValidGeneratorInput force = arguments.input("bowForce");
    ValidGeneratorInput position = arguments.input("bowPosition");
    const double sampleRate = arguments.number("sampleRate");
    const double maxDelayTime = arguments.number("maxDelayTime");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    checkLines(arguments, sampleRate, maxDelayTime, 2);
    arguments.reservedAll();
    return make<QuenmoorSynth::BowedString::Audio>(std::move(freq), std::move(velocity), std::move(force),
                                                   std::move(position), sampleRate, maxDelayTime,
                                                   std::move(mul), std::move(add));
}

ValidGeneratorInput makeClarinet(DSLRowArguments& arguments) {
    ValidGeneratorInput freq = arguments.input("freq");
    ValidGeneratorInput breath = arguments.input("breathPressure");
    ValidGeneratorInput stiffness = arguments.input("reedStiffness");
    ValidGeneratorInput noise = arguments.input("noiseGain");
    const double sampleRate = arguments.number("sampleRate");
    const double maxDelayTime = arguments.number("maxDelayTime");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    checkLines(arguments, sampleRate, maxDelayTime, 1);
    arguments.reservedAll();
    return make<QuenmoorSynth::Clarinet::Audio>(std::move(freq), std::move(breath), std::move(stiffness),
                                                std::move(noise), sampleRate, maxDelayTime, std::move(mul),
                                                std::move(add));
}

ValidGeneratorInput makeFlute(DSLRowArguments& arguments) {
    ValidGeneratorInput freq = arguments.input("freq");
    ValidGeneratorInput breath = arguments.input("breathPressure");
    ValidGeneratorInput noise = arguments.input("noiseGain");
    ValidGeneratorInput jetRatio = arguments.input("jetRatio");
    ValidGeneratorInput jetReflection = arguments.input("jetReflection");
    ValidGeneratorInput endReflection = arguments.input("endReflection");
    const double sampleRate = arguments.number("sampleRate");
    const double maxDelayTime = arguments.number("maxDelayTime");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    checkLines(arguments, sampleRate, maxDelayTime, 2); // the bore and the jet line
    arguments.reservedAll();
    return make<QuenmoorSynth::Flute::Audio>(
        std::move(freq), std::move(breath), std::move(noise), std::move(jetRatio), std::move(jetReflection),
        std::move(endReflection), sampleRate, maxDelayTime, std::move(mul), std::move(add));
}

ValidGeneratorInput makeScanned(DSLRowArguments& arguments) {
    ValidGeneratorInput excitation = arguments.input("excitation");
    ValidGeneratorInput freq = arguments.input("freq");
    const int64_t massCount = arguments.integer("massCount");
    ValidGeneratorInput stiffness = arguments.input("stiffness");
    ValidGeneratorInput damping = arguments.input("damping");
    ValidGeneratorInput centering = arguments.input("centeringForce");
    const int64_t excitationIndex = arguments.integer("excitationIndex");
    const double sampleRate = arguments.number("sampleRate");
    const int64_t blockSize = arguments.integer("blockSize");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    const bool powerOfTwo = massCount > 0 && (massCount & (massCount - 1)) == 0;
    if (!powerOfTwo || massCount < 4 || massCount > QuenmoorSynth::scannedSynthesizerMaxMassCount)
        throw arguments.outOfRange("massCount");
    if (excitationIndex < 0 || excitationIndex >= massCount) throw arguments.outOfRange("excitationIndex");
    // Below a rate of 1 no block size is left to take.
    if (!(isSampleRate(sampleRate) && sampleRate >= 1.0)) throw arguments.outOfRange("sampleRate");
    // The ring moves by blockSize / sampleRate seconds per block; more than a second overflows from rest, and
    // a step its forces (when all are numbers) make unstable grows without bound.
    if (blockSize < 1 || static_cast<double>(blockSize) > sampleRate) throw arguments.outOfRange("blockSize");
    const auto isNumber = [](const ValidGeneratorInput& input) {
        return input.kind() == ValidGeneratorInput::Kind::number ||
               input.kind() == ValidGeneratorInput::Kind::integer;
    };
    // Springs that push make modes that grow at every step: no step keeps them bounded.
    const auto isForce = [&](const ValidGeneratorInput& input, bool mayBeNegative) {
        if (!isNumber(input)) return true;
        const double value = input.numberValue();
        return std::isfinite(value) && (mayBeNegative || value >= 0.0);
    };
    if (!isForce(stiffness, false)) throw arguments.outOfRange("stiffness");
    if (!isForce(damping, true)) throw arguments.outOfRange("damping");
    if (!isForce(centering, false)) throw arguments.outOfRange("centeringForce");
    if (isNumber(stiffness) && isNumber(damping) && isNumber(centering) &&
        !QuenmoorSynth::scannedSynthesizerStepIsStable(static_cast<double>(blockSize) / sampleRate,
                                                       stiffness.numberValue(), damping.numberValue(),
                                                       centering.numberValue()))
        throw arguments.outOfRange("blockSize");
    return make<QuenmoorSynth::ScannedSynthesizer::Audio>(
        std::move(excitation), std::move(freq), massCount, std::move(stiffness), std::move(damping),
        std::move(centering), excitationIndex, QuenmoorSynth::TableInterpolation::linear,
        QuenmoorSynth::ScannedSynthesizerShape::gaussian, sampleRate, blockSize, std::move(mul),
        std::move(add));
}

std::vector<DSLBuiltin> physicalModelRows() {
    return {
        {"BowedString",
         DSLRate::audio,
         {DSLParameter::signal("freq", 220),
          DSLParameter::signal("bowVelocity", QuenmoorSynth::bowedStringDefaultBowVelocity),
          DSLParameter::signal("bowForce", QuenmoorSynth::bowedStringDefaultBowForce),
          DSLParameter::signal("bowPosition", QuenmoorSynth::bowedStringDefaultBowPosition),
          DSLParameter::engineSampleRate("sampleRate"), DSLParameter::number("maxDelayTime"),
          DSLParameter::mul(), DSLParameter::add()},
         makeBowedString,
         DSLRowMemory::reserved},
        {"Clarinet",
         DSLRate::audio,
         {DSLParameter::signal("freq", 220), DSLParameter::signal("breathPressure", 0.8),
          DSLParameter::signal("reedStiffness", -0.44), DSLParameter::signal("noiseGain", 0.03),
          DSLParameter::engineSampleRate("sampleRate"), DSLParameter::number("maxDelayTime"),
          DSLParameter::mul(), DSLParameter::add()},
         makeClarinet,
         DSLRowMemory::reserved},
        {"Flute",
         DSLRate::audio,
         {DSLParameter::signal("freq", 440), DSLParameter::signal("breathPressure", 0.9),
          DSLParameter::signal("noiseGain", 0.03), DSLParameter::signal("jetRatio", 0.32),
          DSLParameter::signal("jetReflection", 0.7), DSLParameter::signal("endReflection", 0),
          DSLParameter::engineSampleRate("sampleRate"), DSLParameter::number("maxDelayTime"),
          DSLParameter::mul(), DSLParameter::add()},
         makeFlute,
         DSLRowMemory::reserved},
        {"ScannedSynthesizer",
         DSLRate::audio,
         {DSLParameter::signal("excitation"), DSLParameter::signal("freq", 220),
          DSLParameter::integer("massCount", QuenmoorSynth::scannedSynthesizerDefaultMassCount),
          DSLParameter::signal("stiffness", 200), DSLParameter::signal("damping", 0.05),
          DSLParameter::signal("centeringForce", 1), DSLParameter::integer("excitationIndex", 0),
          DSLParameter::engineSampleRate("sampleRate"), DSLParameter::integer("blockSize"),
          DSLParameter::mul(), DSLParameter::add()},
         makeScanned},
    };
}

const DSLRowSource physicalModelRowSource(physicalModelRows);

} // namespace

} // namespace QuenmoorLiveCompile
