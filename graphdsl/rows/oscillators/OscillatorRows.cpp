// Builtin rows of the oscillators: the naive and band-limited phase oscillators and the sine oscillator.
//
// Each name is offered at audio and control rate with the same parameters: "freq" (a signal, required), the
// pulses' "dutyCycle" (a signal, 0.5), "phase" (a number of cycles, 0), OscSin's "table" (an optional
// buffer), then "mul" = 1 and "add" = 0. The oscillators take any number (a start phase that is not finite
// starts at 0); OscSin refuses a table that is not one channel of a power-of-two length, which the row
// reports as a wrong buffer for "table" rather than let it stop the program. OscSin always reads its table
// with linear interpolation. The rows are listed by name; the registry orders the whole table.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorTableError.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

/// Sawtooth, square and triangle: `Generator(freq, phase, mul, add)`.
template <class Generator>
ValidGeneratorInput makePhaseOscillator(DSLRowArguments& arguments) {
    ValidGeneratorInput freq = arguments.input("freq");
    const double phase = arguments.number("phase");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(freq), phase, std::move(mul), std::move(add));
}

std::vector<DSLParameter> phaseOscillatorParameters() {
    return {DSLParameter::signal("freq"), DSLParameter::number("phase", 0), DSLParameter::mul(),
            DSLParameter::add()};
}

/// The pulses: `Generator(freq, dutyCycle, phase, mul, add)`.
template <class Generator>
ValidGeneratorInput makePulseOscillator(DSLRowArguments& arguments) {
    ValidGeneratorInput freq = arguments.input("freq");
    ValidGeneratorInput dutyCycle = arguments.input("dutyCycle");
    const double phase = arguments.number("phase");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(freq), std::move(dutyCycle), phase, std::move(mul), std::move(add));
}

std::vector<DSLParameter> pulseOscillatorParameters() {
    return {DSLParameter::signal("freq"), DSLParameter::signal("dutyCycle", 0.5),
            DSLParameter::number("phase", 0), DSLParameter::mul(), DSLParameter::add()};
}

/// OscSin: `Generator(freq, phase, linear, table, mul, add)`; no table reads the shared sine table.
template <class Generator>
ValidGeneratorInput makeSine(DSLRowArguments& arguments) {
    ValidGeneratorInput freq = arguments.input("freq");
    const double phase = arguments.number("phase");
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> table = arguments.optionalBuffer("table");
    if (table) {
        const int64_t frames = table->count();
        if (table->channelCount() != 1 || frames < 1 || (frames & (frames - 1)) != 0)
            throw arguments.wrongBuffer("table", QuenmoorSynth::TableRequirement::oneChannelPowerOfTwo);
    }
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(freq), phase, QuenmoorSynth::TableInterpolation::linear,
                           std::move(table), std::move(mul), std::move(add));
}

std::vector<DSLParameter> sineParameters() {
    return {DSLParameter::signal("freq"), DSLParameter::number("phase", 0),
            DSLParameter::optionalBuffer("table"), DSLParameter::mul(), DSLParameter::add()};
}

/// The audio and control rows of a name, sharing one parameter list.
void addBothRates(std::vector<DSLBuiltin>& rows, const char* name,
                  const std::vector<DSLParameter>& parameters, DSLBuiltin::MakeFunction audio,
                  DSLBuiltin::MakeFunction control) {
    rows.push_back({name, DSLRate::audio, parameters, audio});
    rows.push_back({name, DSLRate::control, parameters, control});
}

template <class Family>
void addPhaseOscillator(std::vector<DSLBuiltin>& rows, const char* name) {
    addBothRates(rows, name, phaseOscillatorParameters(), makePhaseOscillator<typename Family::Audio>,
                 makePhaseOscillator<typename Family::Control>);
}

template <class Family>
void addPulseOscillator(std::vector<DSLBuiltin>& rows, const char* name) {
    addBothRates(rows, name, pulseOscillatorParameters(), makePulseOscillator<typename Family::Audio>,
                 makePulseOscillator<typename Family::Control>);
}

std::vector<DSLBuiltin> oscillatorRows() {
    using namespace QuenmoorSynth;
    std::vector<DSLBuiltin> rows;
    addPulseOscillator<LFDutyCycle>(rows, "LFDutyCycle");
    addPhaseOscillator<LFSawtooth>(rows, "LFSawtooth");
    addPhaseOscillator<LFSquare>(rows, "LFSquare");
    addPhaseOscillator<LFTriangle>(rows, "LFTriangle");
    addPulseOscillator<OscDutyCycle>(rows, "OscDutyCycle");
    addPhaseOscillator<OscSawtooth>(rows, "OscSawtooth");
    addBothRates(rows, "OscSin", sineParameters(), makeSine<OscSin::Audio>, makeSine<OscSin::Control>);
    addPhaseOscillator<OscSquare>(rows, "OscSquare");
    addPhaseOscillator<OscTriangle>(rows, "OscTriangle");
    return rows;
}

const DSLRowSource oscillatorRowSource(oscillatorRows);

} // namespace

} // namespace QuenmoorLiveCompile
