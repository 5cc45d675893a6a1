// Builtin rows of the resonator banks, both audio-rate only:
//
//   Klank          "input" (a signal, required), "buffer" (a buffer, required), "freqscale" (1),
//                  "freqoffset" (0), "decayscale" (1), "mul", "add"
//   ResonatorBank  "input" (a signal, required), "buffer" (a buffer, required), "mul", "add"
//
// A spec buffer without three channels, which the banks would stop the program for, is refused as a wrong
// buffer for "buffer". The rows are listed by name; the registry orders the whole table.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/filters/ResonatorBanks.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> specBuffer(DSLRowArguments& arguments) {
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> buffer = arguments.buffer("buffer");
    if (buffer->channelCount() != 3) throw arguments.wrongBuffer("buffer", "a spec buffer of three channels");
    return buffer;
}

ValidGeneratorInput makeKlank(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> buffer = specBuffer(arguments);
    ValidGeneratorInput freqscale = arguments.input("freqscale");
    ValidGeneratorInput freqoffset = arguments.input("freqoffset");
    ValidGeneratorInput decayscale = arguments.input("decayscale");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::Klank::Audio>(std::move(input), std::move(buffer), std::move(freqscale),
                                             std::move(freqoffset), std::move(decayscale), std::move(mul),
                                             std::move(add));
}

ValidGeneratorInput makeResonatorBank(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> buffer = specBuffer(arguments);
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::ResonatorBank::Audio>(std::move(input), std::move(buffer), std::move(mul),
                                                     std::move(add));
}

std::vector<DSLBuiltin> resonatorBankRows() {
    std::vector<DSLBuiltin> rows;
    rows.push_back({"Klank",
                    DSLRate::audio,
                    {DSLParameter::signal("input"), DSLParameter::buffer("buffer"),
                     DSLParameter::signal("freqscale", 1), DSLParameter::signal("freqoffset", 0),
                     DSLParameter::signal("decayscale", 1), DSLParameter::mul(), DSLParameter::add()},
                    makeKlank});
    rows.push_back({"ResonatorBank",
                    DSLRate::audio,
                    {DSLParameter::signal("input"), DSLParameter::buffer("buffer"), DSLParameter::mul(),
                     DSLParameter::add()},
                    makeResonatorBank});
    return rows;
}

const DSLRowSource resonatorBankRowSource(resonatorBankRows);

} // namespace

} // namespace QuenmoorLiveCompile
