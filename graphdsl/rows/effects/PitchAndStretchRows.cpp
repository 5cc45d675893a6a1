// Builtin rows of the pitch shifters and the time stretcher: PitchShift, TuneablePitchShift and TimeStretch,
// audio rate only. Their seeds are absent (each build seeds itself from the host clock); TuneablePitchShift
// and TimeStretch read linearly, and TimeStretch loops.
//
//   PitchShift          input (required), pitchRatio = 1, windowSize (number) = 0.1, pitchDispersion = 0,
//                       timeDispersion = 0, captureSize (integer) = 131072, mul, add
//   TuneablePitchShift  input (required), pitchRatio = 1, windowSize (number) = 0.1, overlap (integer) = 8,
//                       pitchDispersion = 0, timeDispersion = 0, captureSize (integer) = 131072, mul, add
//   TimeStretch         buffer (required), pos = 0, pitchRatio = 1, windowSize (number) = 0.1,
//                       overlap (integer) = 4, posDispersion = 0, pitchDispersion = 0, timeDispersion = 0,
//                       grainDurationJitter = 0, window (optional buffer), mul, add
//
// The shifters' capture rings come from the text, so they are bounded before anything is allocated: a
// windowSize that is not finite, not above 0 or too long for the largest ring, an overlap below 1, and a
// captureSize outside what the window needs at 192 kHz and 2^24 samples are refused as out of range, each as
// soon as it is read. TimeStretch allocates nothing by its numbers and takes any of them (a window below
// 1 ms counts as 1 ms, an overlap below 1 as 1).

#include "QuenmoorSynth/generators/effects/PitchShifters.hpp"
#include "QuenmoorSynth/generators/effects/TimeStretch.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <optional>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

ValidGeneratorInput makePitchShift(DSLRowArguments& arguments) {
    using QuenmoorSynth::PitchShift;
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput pitchRatio = arguments.input("pitchRatio");
    const double windowSize = arguments.number("windowSize");
    if (!PitchShift::acceptsWindowSize(windowSize)) throw arguments.outOfRange("windowSize");
    ValidGeneratorInput pitchDispersion = arguments.input("pitchDispersion");
    ValidGeneratorInput timeDispersion = arguments.input("timeDispersion");
    const int64_t captureSize = arguments.integer("captureSize");
    if (!PitchShift::acceptsCaptureSize(windowSize, captureSize)) throw arguments.outOfRange("captureSize");
    arguments.reserveDelayMemory("captureSize", captureSize);
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    arguments.reservedAll();
    return make<PitchShift::Audio>(std::move(input), std::move(pitchRatio), windowSize,
                                   std::move(pitchDispersion), std::move(timeDispersion), captureSize,
                                   std::nullopt, std::move(mul), std::move(add));
}

ValidGeneratorInput makeTuneablePitchShift(DSLRowArguments& arguments) {
    using QuenmoorSynth::TuneablePitchShift;
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput pitchRatio = arguments.input("pitchRatio");
    const double windowSize = arguments.number("windowSize");
    if (!TuneablePitchShift::acceptsWindowSize(windowSize)) throw arguments.outOfRange("windowSize");
    const int64_t overlap = arguments.integer("overlap");
    if (!TuneablePitchShift::acceptsOverlap(overlap)) throw arguments.outOfRange("overlap");
    ValidGeneratorInput pitchDispersion = arguments.input("pitchDispersion");
    ValidGeneratorInput timeDispersion = arguments.input("timeDispersion");
    const int64_t captureSize = arguments.integer("captureSize");
    if (!TuneablePitchShift::acceptsCaptureSize(windowSize, captureSize))
        throw arguments.outOfRange("captureSize");
    arguments.reserveDelayMemory("captureSize", captureSize);
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    arguments.reservedAll();
    return make<TuneablePitchShift::Audio>(std::move(input), std::move(pitchRatio), windowSize, overlap,
                                           std::move(pitchDispersion), std::move(timeDispersion), captureSize,
                                           QuenmoorSynth::TableInterpolation::linear, std::nullopt,
                                           std::move(mul), std::move(add));
}

ValidGeneratorInput makeTimeStretch(DSLRowArguments& arguments) {
    auto buffer = arguments.buffer("buffer");
    ValidGeneratorInput pos = arguments.input("pos");
    ValidGeneratorInput pitchRatio = arguments.input("pitchRatio");
    const double windowSize = arguments.number("windowSize");
    const int64_t overlap = arguments.integer("overlap");
    ValidGeneratorInput posDispersion = arguments.input("posDispersion");
    ValidGeneratorInput pitchDispersion = arguments.input("pitchDispersion");
    ValidGeneratorInput timeDispersion = arguments.input("timeDispersion");
    ValidGeneratorInput grainDurationJitter = arguments.input("grainDurationJitter");
    auto window = arguments.optionalBuffer("window");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::TimeStretch::Audio>(
        std::move(buffer), std::move(pos), std::move(pitchRatio), windowSize, overlap,
        std::move(posDispersion), std::move(pitchDispersion), std::move(timeDispersion),
        std::move(grainDurationJitter), std::move(window), true, QuenmoorSynth::TableInterpolation::linear,
        std::nullopt, std::move(mul), std::move(add));
}

std::vector<DSLBuiltin> pitchAndStretchRows() {
    return {
        {"PitchShift",
         DSLRate::audio,
         {DSLParameter::signal("input"), DSLParameter::signal("pitchRatio", 1),
          DSLParameter::number("windowSize", 0.1), DSLParameter::signal("pitchDispersion", 0),
          DSLParameter::signal("timeDispersion", 0), DSLParameter::integer("captureSize", 131072),
          DSLParameter::mul(), DSLParameter::add()},
         makePitchShift,
         DSLRowMemory::reserved},
        {"TimeStretch",
         DSLRate::audio,
         {DSLParameter::buffer("buffer"), DSLParameter::signal("pos", 0),
          DSLParameter::signal("pitchRatio", 1), DSLParameter::number("windowSize", 0.1),
          DSLParameter::integer("overlap", 4), DSLParameter::signal("posDispersion", 0),
          DSLParameter::signal("pitchDispersion", 0), DSLParameter::signal("timeDispersion", 0),
          DSLParameter::signal("grainDurationJitter", 0), DSLParameter::optionalBuffer("window"),
          DSLParameter::mul(), DSLParameter::add()},
         makeTimeStretch},
        {"TuneablePitchShift",
         DSLRate::audio,
         {DSLParameter::signal("input"), DSLParameter::signal("pitchRatio", 1),
          DSLParameter::number("windowSize", 0.1), DSLParameter::integer("overlap", 8),
          DSLParameter::signal("pitchDispersion", 0), DSLParameter::signal("timeDispersion", 0),
          DSLParameter::integer("captureSize", 131072), DSLParameter::mul(), DSLParameter::add()},
         makeTuneablePitchShift,
         DSLRowMemory::reserved},
    };
}

const DSLRowSource pitchAndStretchRowSource(pitchAndStretchRows);

} // namespace

} // namespace QuenmoorLiveCompile
