// Builtin rows of the shaping generators: Waveshaper (both rates), TriodeStage, CrossoverDistortion (both
// rates) and Disintegrator.
//
// Waveshaper takes its transfer curve from the buffer "table", which must have one channel and at least 2
// samples (else expectedBuffer naming "table"). TriodeStage takes "drive" = 1, "bias" = 0 and the integer
// "oversample" = 4, which must be 2 or 4 (else numberOutOfRange naming "oversample"). CrossoverDistortion
// takes "amp" = 0.5 and "smooth" = 0; Disintegrator "probability" = 0.5 and "multiplier" = 0 and seeds itself
// from the host clock. "mul" = 1 and "add" = 0 come last where present.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/shaping/Distortions.hpp"
#include "QuenmoorSynth/generators/shaping/TriodeStage.hpp"
#include "QuenmoorSynth/generators/shaping/Waveshaper.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <optional>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

// Builds the shaping generators from a row's arguments and offers them as a table of builtins. An
// entry in shapingRows ties a name and rate to a parameter list and a make function, which reads
// its arguments by label, checks what the generator restricts and hands the rest to make. The
// labels read in a make function are those its parameter list declares, so the two must change
// together. The templates serve the names that exist at both rates, with the generator class as
// the only difference.
template <class Generator>
ValidGeneratorInput makeWaveshaper(DSLRowArguments& arguments) {
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> table = arguments.buffer("table");
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // Must run before the table is moved into the generator below. A one-channel buffer of 2
    // samples passes; one of 1 sample, or a stereo buffer of any length, is refused.
    if (table->channelCount() != 1 || table->count() < 2)
        throw arguments.wrongBuffer("table", "a one-channel table of at least two samples");
    return make<Generator>(std::move(table), std::move(input), std::move(mul), std::move(add));
}

ValidGeneratorInput makeTriodeStage(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput drive = arguments.input("drive");
    ValidGeneratorInput bias = arguments.input("bias");
    const int64_t oversample = arguments.integer("oversample");
    // A list of two values rather than a range: 3 lies between them and is still refused, as are 1
    // and 8.
    if (oversample != 2 && oversample != 4) throw arguments.outOfRange("oversample");
    return make<QuenmoorSynth::TriodeStage>(std::move(input), std::move(drive), std::move(bias), oversample);
}

// Nothing is checked here: amp and smooth are signals, so their values are not plain numbers that
// could be compared while building.
template <class Generator>
ValidGeneratorInput makeCrossover(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput amp = arguments.input("amp");
    ValidGeneratorInput smooth = arguments.input("smooth");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(input), std::move(amp), std::move(smooth), std::move(mul),
                           std::move(add));
}

ValidGeneratorInput makeDisintegrator(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput probability = arguments.input("probability");
    ValidGeneratorInput multiplier = arguments.input("multiplier");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // The empty optional holds a constructor place for which the row has no parameter, so a
    // program cannot set it. Dropping it would shift mul and add by one place.
    return make<QuenmoorSynth::Disintegrator::Audio>(std::move(input), std::move(probability),
                                                     std::move(multiplier), std::nullopt, std::move(mul),
                                                     std::move(add));
}

std::vector<DSLBuiltin> shapingRows() {
    using namespace QuenmoorSynth;
    // table and input have no default here, unlike mul and add. The list is named because both
    // Waveshaper entries below use it, which keeps the two rates alike.
    const std::vector<DSLParameter> waveshaper = {DSLParameter::buffer("table"),
                                                  DSLParameter::signal("input"), DSLParameter::mul(),
                                                  DSLParameter::add()};
    const std::vector<DSLParameter> crossover = {
        DSLParameter::signal("input"), DSLParameter::signal("amp", 0.5), DSLParameter::signal("smooth", 0),
        DSLParameter::mul(), DSLParameter::add()};
    return {
        {"CrossoverDistortion", DSLRate::audio, crossover, makeCrossover<CrossoverDistortion::Audio>},
        {"CrossoverDistortion", DSLRate::control, crossover, makeCrossover<CrossoverDistortion::Control>},
        {"Disintegrator",
         DSLRate::audio,
         {DSLParameter::signal("input"), DSLParameter::signal("probability", 0.5),
          DSLParameter::signal("multiplier", 0), DSLParameter::mul(), DSLParameter::add()},
         makeDisintegrator},
        {"TriodeStage",
         DSLRate::audio,
         {DSLParameter::signal("input"), DSLParameter::signal("drive", 1), DSLParameter::signal("bias", 0),
          DSLParameter::integer("oversample", 4)},
         makeTriodeStage},
        {"Waveshaper", DSLRate::audio, waveshaper, makeWaveshaper<Waveshaper::Audio>},
        {"Waveshaper", DSLRate::control, waveshaper, makeWaveshaper<Waveshaper::Control>},
    };
}

// Constructed during static initialization, which is how the table gets registered without a call
// from this file. It has internal linkage and is the only user of shapingRows.
const DSLRowSource shapingRowSource(shapingRows);

} // namespace

} // namespace QuenmoorLiveCompile
