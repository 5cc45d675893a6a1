// Builtin rows of the reverbs, all audio rate only:
//
//   ConvolutionReverb  "input" (required), "ir" (a buffer, required), "partitionSize" (an integer) = 256,
//                      "mix" = 0.5, "mul", "add"; one channel per channel of "ir"
//   FreeVerb           "source" (required), "roomSize" = 0.5, "damping" = 0.5, "mix" = 0.33, "spread" (an
//                      integer) = 23, "sampleRate" (a number) = the engine's rate, "mul", "add"; two channels
//   GVerb              "source" (required), "roomSize" = 30, "reverbTime" = 5, "damping" = 0.5,
//                      "inputBandwidth" = 0.75, "spread" (a number) = 15, "earlyLevel" = 0.4, "tailLevel" =
//                      0.5, "dryLevel" = 0, "sampleRate" (a number) = the engine's rate, "mul", "add"; two
//                      channels
//   PlateReverb        "input" (required), "decay" = 0.7, "bandwidth" = 0.9995, "damping" = 0.0005,
//                      "modDepth" = 0.5, "modRate" = 1, "preDelay" = 0, "mix" = 0.3, "sampleRate" (a number)
//                      = the engine's rate, "mul", "add"; two channels
//   SpringReverb       "input" (required), "decay" = 2, "tension" = 0.5, "damping" = 0.3, "mix" = 0.3,
//                      "preDelay" (a number) = 0.005, "sampleRate" (a number) = the engine's rate, "mul",
//                      "add"; mono
//
// The sample rates default to the rate of the engine the graph is built for. Values the reverbs cannot take
// (a sample rate outside 0 … 192000, a partition size that is not a power of two from 4 to 8192, a spread or
// pre-delay that would make a line too long) are refused as out of range for their label, and an "ir" buffer
// that is not valid, is empty or is too long as a wrong buffer, before anything is allocated. Every reverb
// counts the lines, tanks or partition stores it allocates against the program's delay memory
// (dslMaxDelayMemoryBytesPerProgram): the plate and the spring under "preDelay", the convolution under "ir",
// FreeVerb and GVerb under "sampleRate".

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/reverbs/ConvolutionReverb.hpp"
#include "QuenmoorSynth/generators/reverbs/FreeVerb.hpp"
#include "QuenmoorSynth/generators/reverbs/GVerb.hpp"
#include "QuenmoorSynth/generators/reverbs/PlateReverb.hpp"
#include "QuenmoorSynth/generators/reverbs/ReverbErrors.hpp"
#include "QuenmoorSynth/generators/reverbs/SpringReverb.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <algorithm>
#include <cmath>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ReverbError;
using QuenmoorSynth::ValidGeneratorInput;

ValidGeneratorInput makeConvolution(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> ir = arguments.buffer("ir");
    const int64_t partitionSize = arguments.integer("partitionSize");
    ValidGeneratorInput mix = arguments.input("mix");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    try {
        arguments.reserveMemory("ir", QuenmoorSynth::convolutionReverbMemoryBytes(*ir, partitionSize));
        arguments.reservedAll();
        return make<QuenmoorSynth::ConvolutionReverb::Audio>(std::move(input), *ir, partitionSize,
                                                             std::move(mix), std::move(mul), std::move(add));
    } catch (const ReverbError& error) {
        if (error.kind() == ReverbError::Kind::impulseResponse)
            throw arguments.wrongBuffer(
                "ir", "a valid impulse response of at least one frame, at most 16384 partitions and "
                      "finite samples of magnitude at most 1e6");
        if (error.kind() == ReverbError::Kind::partitionSize) throw arguments.outOfRange("partitionSize");
        throw;
    }
}

ValidGeneratorInput makeFreeVerb(DSLRowArguments& arguments) {
    ValidGeneratorInput source = arguments.input("source");
    ValidGeneratorInput roomSize = arguments.input("roomSize");
    ValidGeneratorInput damping = arguments.input("damping");
    ValidGeneratorInput mix = arguments.input("mix");
    const int64_t spread = arguments.integer("spread");
    const double sampleRate = arguments.number("sampleRate");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    if (spread > QuenmoorSynth::freeVerbMaxSpread) throw arguments.outOfRange("spread");
    if (!QuenmoorSynth::isReverbSampleRate(sampleRate)) throw arguments.outOfRange("sampleRate");
    arguments.reserveMemory("sampleRate", QuenmoorSynth::freeVerbMemoryBytes(spread, sampleRate));
    arguments.reservedAll();
    return make<QuenmoorSynth::FreeVerb::Audio>(std::move(source), std::move(roomSize), std::move(damping),
                                                std::move(mix), spread, sampleRate, std::move(mul),
                                                std::move(add));
}

ValidGeneratorInput makeGVerb(DSLRowArguments& arguments) {
    ValidGeneratorInput source = arguments.input("source");
    ValidGeneratorInput roomSize = arguments.input("roomSize");
    ValidGeneratorInput reverbTime = arguments.input("reverbTime");
    ValidGeneratorInput damping = arguments.input("damping");
    ValidGeneratorInput bandwidth = arguments.input("inputBandwidth");
    const double spread = arguments.number("spread");
    ValidGeneratorInput early = arguments.input("earlyLevel");
    ValidGeneratorInput tail = arguments.input("tailLevel");
    ValidGeneratorInput dry = arguments.input("dryLevel");
    const double sampleRate = arguments.number("sampleRate");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    if (!QuenmoorSynth::isReverbSampleRate(sampleRate)) throw arguments.outOfRange("sampleRate");
    try {
        arguments.reserveMemory("sampleRate", QuenmoorSynth::gverbMemoryBytes(roomSize, spread, sampleRate));
        arguments.reservedAll();
        return make<QuenmoorSynth::GVerb::Audio>(
            std::move(source), std::move(roomSize), std::move(reverbTime), std::move(damping),
            std::move(bandwidth), spread, std::move(early), std::move(tail), std::move(dry), sampleRate,
            std::move(mul), std::move(add));
    } catch (const ReverbError& error) {
        if (error.kind() == ReverbError::Kind::lineLength) throw arguments.outOfRange("spread");
        throw;
    }
}

ValidGeneratorInput makePlate(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput decay = arguments.input("decay");
    ValidGeneratorInput bandwidth = arguments.input("bandwidth");
    ValidGeneratorInput damping = arguments.input("damping");
    ValidGeneratorInput modDepth = arguments.input("modDepth");
    ValidGeneratorInput modRate = arguments.input("modRate");
    ValidGeneratorInput preDelay = arguments.input("preDelay");
    ValidGeneratorInput mix = arguments.input("mix");
    const double sampleRate = arguments.number("sampleRate");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    const std::optional<double> constantPreDelay = QuenmoorSynth::extractScalar(preDelay);
    if (constantPreDelay &&
        !(std::isfinite(*constantPreDelay) && *constantPreDelay <= QuenmoorSynth::plateReverbMaxPreDelay))
        throw arguments.outOfRange("preDelay");
    if (!QuenmoorSynth::isReverbSampleRate(sampleRate)) throw arguments.outOfRange("sampleRate");
    arguments.reserveMemory("preDelay", QuenmoorSynth::plateReverbMemoryBytes(preDelay, sampleRate));
    arguments.reservedAll();
    return make<QuenmoorSynth::PlateReverb::Audio>(
        std::move(input), std::move(decay), std::move(bandwidth), std::move(damping), std::move(modDepth),
        std::move(modRate), std::move(preDelay), std::move(mix), sampleRate, std::move(mul), std::move(add));
}

ValidGeneratorInput makeSpring(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput decay = arguments.input("decay");
    ValidGeneratorInput tension = arguments.input("tension");
    ValidGeneratorInput damping = arguments.input("damping");
    ValidGeneratorInput mix = arguments.input("mix");
    const double preDelay = arguments.number("preDelay");
    const double sampleRate = arguments.number("sampleRate");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    if (!(std::isfinite(preDelay) && preDelay <= QuenmoorSynth::springReverbMaxPreDelay))
        throw arguments.outOfRange("preDelay");
    if (!QuenmoorSynth::isReverbSampleRate(sampleRate)) throw arguments.outOfRange("sampleRate");
    arguments.reserveMemory("preDelay", QuenmoorSynth::springReverbMemoryBytes(preDelay, sampleRate));
    arguments.reservedAll();
    return make<QuenmoorSynth::SpringReverb::Audio>(std::move(input), std::move(decay), std::move(tension),
                                                    std::move(damping), std::move(mix), preDelay, sampleRate,
                                                    false, std::move(mul), std::move(add));
}

std::vector<DSLBuiltin> reverbRows() {
    return {
        {"ConvolutionReverb",
         DSLRate::audio,
         {DSLParameter::signal("input"), DSLParameter::buffer("ir"),
          DSLParameter::integer("partitionSize", QuenmoorSynth::convolutionReverbDefaultPartitionSize),
          DSLParameter::signal("mix", 0.5), DSLParameter::mul(), DSLParameter::add()},
         makeConvolution,
         DSLRowMemory::reserved},
        {"FreeVerb",
         DSLRate::audio,
         {DSLParameter::signal("source"), DSLParameter::signal("roomSize", 0.5),
          DSLParameter::signal("damping", 0.5), DSLParameter::signal("mix", 0.33),
          DSLParameter::integer("spread", QuenmoorSynth::freeVerbDefaultSpread),
          DSLParameter::engineSampleRate("sampleRate"), DSLParameter::mul(), DSLParameter::add()},
         makeFreeVerb,
         DSLRowMemory::reserved},
        {"GVerb",
         DSLRate::audio,
         {DSLParameter::signal("source"), DSLParameter::signal("roomSize", 30),
          DSLParameter::signal("reverbTime", 5), DSLParameter::signal("damping", 0.5),
          DSLParameter::signal("inputBandwidth", 0.75), DSLParameter::number("spread", 15),
          DSLParameter::signal("earlyLevel", 0.4), DSLParameter::signal("tailLevel", 0.5),
          DSLParameter::signal("dryLevel", 0), DSLParameter::engineSampleRate("sampleRate"),
          DSLParameter::mul(), DSLParameter::add()},
         makeGVerb,
         DSLRowMemory::reserved},
        {"PlateReverb",
         DSLRate::audio,
         {DSLParameter::signal("input"), DSLParameter::signal("decay", 0.7),
          DSLParameter::signal("bandwidth", 0.9995), DSLParameter::signal("damping", 0.0005),
          DSLParameter::signal("modDepth", 0.5), DSLParameter::signal("modRate", 1),
          DSLParameter::signal("preDelay", 0), DSLParameter::signal("mix", 0.3),
          DSLParameter::engineSampleRate("sampleRate"), DSLParameter::mul(), DSLParameter::add()},
         makePlate,
         DSLRowMemory::reserved},
        {"SpringReverb",
         DSLRate::audio,
         {DSLParameter::signal("input"), DSLParameter::signal("decay", 2),
          DSLParameter::signal("tension", 0.5), DSLParameter::signal("damping", 0.3),
          DSLParameter::signal("mix", 0.3), DSLParameter::number("preDelay", 0.005),
          DSLParameter::engineSampleRate("sampleRate"), DSLParameter::mul(), DSLParameter::add()},
         makeSpring,
         DSLRowMemory::reserved},
    };
}

const DSLRowSource reverbRowSource(reverbRows);

} // namespace

} // namespace QuenmoorLiveCompile
