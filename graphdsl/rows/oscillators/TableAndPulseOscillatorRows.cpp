// Builtin rows of the table oscillators, the sine bank, the impulse train, the Gaussian pulse train and the
// phasor, each offered at audio and control rate with the same parameters:
//
//   Impulse   "freq" (a signal, required), "initPhase" (a number of cycles, 0), "mul", "add"
//   LFGauss   "period" (a signal in seconds, required), "width" (a signal, 0.1), "phase" (a number, 0),
//             "mul", "add"
//   Klang     audio only: "buffer" (a buffer, required), "freqscale" (1), "freqoffset" (0), "table" (an
//             optional buffer), "mul", "add"
//   OscTable  "table" (a buffer, required), "freq" (a signal, required), "phase" (a number, 0), "mul", "add"
//   VectorOscillator  "bufferA" ... "bufferD" (buffers, required), "freq", "x", "y" (signals, required),
//             "phase" (a signal, 0), "mul", "add"
//   Phasor    "trig" (0), "rate" (1), "start" (0), "end" (1), "resetPos" (0), all signals, "mul", "add"
//
// Klang, OscTable and VectorOscillator read their tables with linear interpolation. Shapes their generators
// would stop the program
// for are refused as wrong buffers instead: a Klang "buffer" without three channels, a Klang "table" that is
// not one channel of a power-of-two length, an OscTable "table" of more than one channel, VectorOscillator
// tables that are not all mono and of one length (reported for the first that differs).
// The others build from any number. The rows are listed by name; the registry orders the whole table.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/oscillators/Impulse.hpp"
#include "QuenmoorSynth/generators/oscillators/Klang.hpp"
#include "QuenmoorSynth/generators/oscillators/LFGauss.hpp"
#include "QuenmoorSynth/generators/oscillators/OscTable.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorTableError.hpp"
#include "QuenmoorSynth/generators/oscillators/Phasor.hpp"
#include "QuenmoorSynth/generators/oscillators/VectorOscillator.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <array>
#include <string>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

template <class Generator>
ValidGeneratorInput makeImpulse(DSLRowArguments& arguments) {
    ValidGeneratorInput freq = arguments.input("freq");
    const double initPhase = arguments.number("initPhase");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(freq), initPhase, std::move(mul), std::move(add));
}

template <class Generator>
ValidGeneratorInput makeGauss(DSLRowArguments& arguments) {
    ValidGeneratorInput period = arguments.input("period");
    ValidGeneratorInput width = arguments.input("width");
    const double phase = arguments.number("phase");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(period), std::move(width), phase, std::move(mul), std::move(add));
}

ValidGeneratorInput makeKlang(DSLRowArguments& arguments) {
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> buffer = arguments.buffer("buffer");
    if (buffer->channelCount() != QuenmoorSynth::klangSpecChannelCount)
        throw arguments.wrongBuffer("buffer", QuenmoorSynth::TableRequirement::partials);
    ValidGeneratorInput freqscale = arguments.input("freqscale");
    ValidGeneratorInput freqoffset = arguments.input("freqoffset");
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> table = arguments.optionalBuffer("table");
    if (table) {
        const int64_t frames = table->count();
        if (table->channelCount() != 1 || frames < 1 || (frames & (frames - 1)) != 0)
            throw arguments.wrongBuffer("table", QuenmoorSynth::TableRequirement::oneChannelPowerOfTwo);
    }
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::Klang::Audio>(std::move(buffer), std::move(freqscale), std::move(freqoffset),
                                             QuenmoorSynth::TableInterpolation::linear, std::move(table),
                                             std::move(mul), std::move(add));
}

template <class Generator>
ValidGeneratorInput makeTableOscillator(DSLRowArguments& arguments) {
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> table = arguments.buffer("table");
    if (table->channelCount() != 1)
        throw arguments.wrongBuffer("table", QuenmoorSynth::TableRequirement::oneChannel);
    ValidGeneratorInput freq = arguments.input("freq");
    const double phase = arguments.number("phase");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(table), std::move(freq), phase,
                           QuenmoorSynth::TableInterpolation::linear, std::move(mul), std::move(add));
}

template <class Generator>
ValidGeneratorInput makeVectorOscillator(DSLRowArguments& arguments) {
    std::array<std::shared_ptr<QuenmoorSynth::QuenmoorBuffer>, 4> tables;
    const char* const labels[4] = {"bufferA", "bufferB", "bufferC", "bufferD"};
    for (size_t i = 0; i < 4; ++i) {
        tables[i] = arguments.buffer(labels[i]);
        if (tables[i]->channelCount() != 1 || tables[i]->count() != tables[0]->count())
            throw arguments.wrongBuffer(labels[i], QuenmoorSynth::TableRequirement::oneChannelOneLength);
    }
    ValidGeneratorInput freq = arguments.input("freq");
    ValidGeneratorInput x = arguments.input("x");
    ValidGeneratorInput y = arguments.input("y");
    ValidGeneratorInput phase = arguments.input("phase");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(tables[0]), std::move(tables[1]), std::move(tables[2]),
                           std::move(tables[3]), std::move(freq), std::move(x), std::move(y),
                           std::move(phase), QuenmoorSynth::TableInterpolation::linear, std::move(mul),
                           std::move(add));
}

template <class Generator>
ValidGeneratorInput makePhasor(DSLRowArguments& arguments) {
    ValidGeneratorInput trig = arguments.input("trig");
    ValidGeneratorInput rate = arguments.input("rate");
    ValidGeneratorInput start = arguments.input("start");
    ValidGeneratorInput end = arguments.input("end");
    ValidGeneratorInput resetPos = arguments.input("resetPos");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(trig), std::move(rate), std::move(start), std::move(end),
                           std::move(resetPos), std::move(mul), std::move(add));
}

/// The audio and control rows of a name, sharing one parameter list.
void addBothRates(std::vector<DSLBuiltin>& rows, const char* name,
                  const std::vector<DSLParameter>& parameters, DSLBuiltin::MakeFunction audio,
                  DSLBuiltin::MakeFunction control) {
    rows.push_back({name, DSLRate::audio, parameters, audio});
    rows.push_back({name, DSLRate::control, parameters, control});
}

std::vector<DSLBuiltin> tableAndPulseOscillatorRows() {
    using namespace QuenmoorSynth;
    std::vector<DSLBuiltin> rows;
    addBothRates(rows, "Impulse",
                 {DSLParameter::signal("freq"), DSLParameter::number("initPhase", 0), DSLParameter::mul(),
                  DSLParameter::add()},
                 makeImpulse<Impulse::Audio>, makeImpulse<Impulse::Control>);
    rows.push_back({"Klang",
                    DSLRate::audio,
                    {DSLParameter::buffer("buffer"), DSLParameter::signal("freqscale", 1),
                     DSLParameter::signal("freqoffset", 0), DSLParameter::optionalBuffer("table"),
                     DSLParameter::mul(), DSLParameter::add()},
                    makeKlang});
    addBothRates(rows, "LFGauss",
                 {DSLParameter::signal("period"), DSLParameter::signal("width", 0.1),
                  DSLParameter::number("phase", 0), DSLParameter::mul(), DSLParameter::add()},
                 makeGauss<LFGauss::Audio>, makeGauss<LFGauss::Control>);
    addBothRates(rows, "OscTable",
                 {DSLParameter::buffer("table"), DSLParameter::signal("freq"),
                  DSLParameter::number("phase", 0), DSLParameter::mul(), DSLParameter::add()},
                 makeTableOscillator<OscTable::Audio>, makeTableOscillator<OscTable::Control>);
    addBothRates(rows, "VectorOscillator",
                 {DSLParameter::buffer("bufferA"), DSLParameter::buffer("bufferB"),
                  DSLParameter::buffer("bufferC"), DSLParameter::buffer("bufferD"),
                  DSLParameter::signal("freq"), DSLParameter::signal("x"), DSLParameter::signal("y"),
                  DSLParameter::signal("phase", 0), DSLParameter::mul(), DSLParameter::add()},
                 makeVectorOscillator<VectorOscillator::Audio>,
                 makeVectorOscillator<VectorOscillator::Control>);
    addBothRates(rows, "Phasor",
                 {DSLParameter::signal("trig", 0), DSLParameter::signal("rate", 1),
                  DSLParameter::signal("start", 0), DSLParameter::signal("end", 1),
                  DSLParameter::signal("resetPos", 0), DSLParameter::mul(), DSLParameter::add()},
                 makePhasor<Phasor::Audio>, makePhasor<Phasor::Control>);
    return rows;
}

const DSLRowSource tableAndPulseOscillatorRowSource(tableAndPulseOscillatorRows);

} // namespace

} // namespace QuenmoorLiveCompile
