// Builtin rows of the table oscillator, the impulse train, the Gaussian pulse train and the phasor, each
// offered at audio and control rate with the same parameters:
//
//   Impulse   "freq" (a signal, required), "initPhase" (a number of cycles, 0), "mul", "add"
//   LFGauss   "period" (a signal in seconds, required), "width" (a signal, 0.1), "phase" (a number, 0),
//             "mul", "add"
//   OscTable  "table" (a buffer, required), "freq" (a signal, required), "phase" (a number, 0), "mul", "add"
//   Phasor    "trig" (0), "rate" (1), "start" (0), "end" (1), "resetPos" (0), all signals, "mul", "add"
//
// OscTable reads its table with linear interpolation and refuses a table of more than one channel as a
// wrong buffer for "table", rather than let it stop the program. The others build from any number. The rows
// are listed by name; the registry orders the whole table.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/oscillators/Impulse.hpp"
#include "QuenmoorSynth/generators/oscillators/LFGauss.hpp"
#include "QuenmoorSynth/generators/oscillators/OscTable.hpp"
#include "QuenmoorSynth/generators/oscillators/Phasor.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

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

template <class Generator>
ValidGeneratorInput makeTableOscillator(DSLRowArguments& arguments) {
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> table = arguments.buffer("table");
    if (table->channelCount() != 1) throw arguments.wrongBuffer("table");
    ValidGeneratorInput freq = arguments.input("freq");
    const double phase = arguments.number("phase");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(table), std::move(freq), phase,
                           QuenmoorSynth::TableInterpolation::linear, std::move(mul), std::move(add));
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
    addBothRates(rows, "LFGauss",
                 {DSLParameter::signal("period"), DSLParameter::signal("width", 0.1),
                  DSLParameter::number("phase", 0), DSLParameter::mul(), DSLParameter::add()},
                 makeGauss<LFGauss::Audio>, makeGauss<LFGauss::Control>);
    addBothRates(rows, "OscTable",
                 {DSLParameter::buffer("table"), DSLParameter::signal("freq"),
                  DSLParameter::number("phase", 0), DSLParameter::mul(), DSLParameter::add()},
                 makeTableOscillator<OscTable::Audio>, makeTableOscillator<OscTable::Control>);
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
