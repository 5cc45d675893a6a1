// Builtin rows of the trigger, timed-pulse and measuring generators.
//
// Every name is offered at audio and control rate with the same parameters. The trigger-reading inputs
// ("trig", "reset") are signals; a missing reset or running-extreme trigger is 0, which never rises. The
// timed pulses take "dur" in seconds as a number (default 0.1). Stepper takes its bounds, step and reset
// value as integers (default 0 ... 7, step 1, reset value 0) and refuses a max below its min, or a range
// that does not fit a 64-bit integer, naming "max". Schmidt's thresholds both default to 0, SignalChanged's
// to 0. "mul" = 1 and "add" = 0 come last.

#include "QuenmoorSynth/generators/triggers/RunningMeasures.hpp"
#include "QuenmoorSynth/generators/triggers/TimedTriggers.hpp"
#include "QuenmoorSynth/generators/triggers/TriggerGenerators.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <limits>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

/// The audio and control rows of a name, sharing one parameter list.
void addBothRates(std::vector<DSLBuiltin>& rows, const char* name,
                  const std::vector<DSLParameter>& parameters, DSLBuiltin::MakeFunction audio,
                  DSLBuiltin::MakeFunction control) {
    // The list arrives by const reference, so this row cannot take it over and the next one still
    // finds it whole. Audio is added before control for every name.
    rows.push_back({name, DSLRate::audio, parameters, audio});
    rows.push_back({name, DSLRate::control, parameters, control});
}

/// Gate and SampleAndHold: "input", "trig".
template <class Generator>
ValidGeneratorInput makeInputTrig(DSLRowArguments& arguments) {
    // RunningMax and RunningMin are built here too. Whether trig may be left out is decided by the
    // parameter list of the row, not by this function, which reads it the same way in both cases.
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput trig = arguments.input("trig");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(input), std::move(trig), std::move(mul), std::move(add));
}

// Both arguments are signals and there is nothing to refuse, so the function only passes them on
// in the constructor's order: trig, reset, mul, add.
template <class Generator>
ValidGeneratorInput makePulseCount(DSLRowArguments& arguments) {
    ValidGeneratorInput trig = arguments.input("trig");
    ValidGeneratorInput reset = arguments.input("reset");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(trig), std::move(reset), std::move(mul), std::move(add));
}

// Builds a Stepper after checking that its bounds describe a countable range. The number of values
// is max - min + 1, so 0 and 7 give 8, and equal bounds give 1 and pass. The sum is done in 128
// bits because it can exceed 64: with min at the lowest int64_t, a max of -1 gives 2^63 values,
// one more than the limit, and is refused, while a max of -2 just fits.
template <class Generator>
ValidGeneratorInput makeStepper(DSLRowArguments& arguments) {
    ValidGeneratorInput trig = arguments.input("trig");
    ValidGeneratorInput reset = arguments.input("reset");
    // The four integers are read as plain values, so they are fixed once the generator is built,
    // while trig and reset stay signals.
    const int64_t min = arguments.integer("min");
    const int64_t max = arguments.integer("max");
    const int64_t step = arguments.integer("step");
    const int64_t resetval = arguments.integer("resetval");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // The generator would refuse these with a library error; the program names the row and the label.
    if (max < min || static_cast<__int128>(max) - min + 1 > std::numeric_limits<int64_t>::max())
        throw arguments.outOfRange("max");
    // min, max, step and resetval are neighbours of the same type, so the compiler would not
    // notice two of them swapped. Keep them in this order.
    return make<Generator>(std::move(trig), std::move(reset), min, max, step, resetval, std::move(mul),
                           std::move(add));
}

// lo and hi are signals and may vary while the generator runs, so their order is not compared here
// as the Stepper bounds are.
template <class Generator>
ValidGeneratorInput makeSchmidt(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput lo = arguments.input("lo");
    ValidGeneratorInput hi = arguments.input("hi");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(input), std::move(lo), std::move(hi), std::move(mul), std::move(add));
}

// Same shape as makeInputTrig, but the second label is threshold; the label is what keeps the two
// functions apart.
template <class Generator>
ValidGeneratorInput makeSignalChanged(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput threshold = arguments.input("threshold");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(input), std::move(threshold), std::move(mul), std::move(add));
}

/// Trig, Trig1 and TriggeredDelay: "input", "dur" (seconds).
template <class Generator>
ValidGeneratorInput makeTimedPulse(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    // Read as a number, not as a signal, so a program cannot modulate the duration: one value
    // holds for the life of the generator.
    const double dur = arguments.number("dur");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(input), dur, std::move(mul), std::move(add));
}

/// Slope and ZeroCrossing: "input" alone.
template <class Generator>
ValidGeneratorInput makeMeasure(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(input), std::move(mul), std::move(add));
}

// Collects the rows, two for each name. Lists used by several names are built once at the top, and
// the others are written where they are used. The template argument in each call must match the
// rate of its place: the Audio class first, then Control.
std::vector<DSLBuiltin> triggerRows() {
    using namespace QuenmoorSynth;
    std::vector<DSLBuiltin> rows;
    // trig has no default, so Gate and SampleAndHold cannot be built without one.
    const std::vector<DSLParameter> inputTrig = {DSLParameter::signal("input"), DSLParameter::signal("trig"),
                                                 DSLParameter::mul(), DSLParameter::add()};
    // Differs from inputTrig only in the default of 0 for trig. Merging the two lists would either
    // make the trigger compulsory for the running extremes or optional for Gate and SampleAndHold.
    const std::vector<DSLParameter> extreme = {DSLParameter::signal("input"), DSLParameter::signal("trig", 0),
                                               DSLParameter::mul(), DSLParameter::add()};
    const std::vector<DSLParameter> measure = {DSLParameter::signal("input"), DSLParameter::mul(),
                                               DSLParameter::add()};
    // Trig, Trig1 and TriggeredDelay share this list, so a new default for dur changes all three
    // at both rates.
    const std::vector<DSLParameter> timedPulse = {DSLParameter::signal("input"),
                                                  DSLParameter::number("dur", 0.1), DSLParameter::mul(),
                                                  DSLParameter::add()};
    addBothRates(rows, "Gate", inputTrig, makeInputTrig<Gate::Audio>, makeInputTrig<Gate::Control>);
    addBothRates(rows, "PulseCount",
                 {DSLParameter::signal("trig"), DSLParameter::signal("reset", 0), DSLParameter::mul(),
                  DSLParameter::add()},
                 makePulseCount<PulseCount::Audio>, makePulseCount<PulseCount::Control>);
    // Pairs the list with the optional trigger with the same make function that Gate uses.
    addBothRates(rows, "RunningMax", extreme, makeInputTrig<RunningMax::Audio>,
                 makeInputTrig<RunningMax::Control>);
    addBothRates(rows, "RunningMin", extreme, makeInputTrig<RunningMin::Audio>,
                 makeInputTrig<RunningMin::Control>);
    addBothRates(rows, "SampleAndHold", inputTrig, makeInputTrig<SampleAndHold::Audio>,
                 makeInputTrig<SampleAndHold::Control>);
    addBothRates(rows, "Schmidt",
                 {DSLParameter::signal("input"), DSLParameter::signal("lo", 0), DSLParameter::signal("hi", 0),
                  DSLParameter::mul(), DSLParameter::add()},
                 makeSchmidt<Schmidt::Audio>, makeSchmidt<Schmidt::Control>);
    addBothRates(rows, "SignalChanged",
                 {DSLParameter::signal("input"), DSLParameter::signal("threshold", 0), DSLParameter::mul(),
                  DSLParameter::add()},
                 makeSignalChanged<SignalChanged::Audio>, makeSignalChanged<SignalChanged::Control>);
    addBothRates(rows, "Slope", measure, makeMeasure<Slope::Audio>, makeMeasure<Slope::Control>);
    // The defaults pass the check in makeStepper: 0 to 7 is 8 values. A program that gives only a
    // min above 7 is refused, and the error names max, which it never wrote.
    addBothRates(rows, "Stepper",
                 {DSLParameter::signal("trig"), DSLParameter::signal("reset", 0),
                  DSLParameter::integer("min", 0), DSLParameter::integer("max", 7),
                  DSLParameter::integer("step", 1), DSLParameter::integer("resetval", 0), DSLParameter::mul(),
                  DSLParameter::add()},
                 makeStepper<Stepper::Audio>, makeStepper<Stepper::Control>);
    addBothRates(rows, "Trig", timedPulse, makeTimedPulse<Trig::Audio>, makeTimedPulse<Trig::Control>);
    addBothRates(rows, "Trig1", timedPulse, makeTimedPulse<Trig1::Audio>, makeTimedPulse<Trig1::Control>);
    addBothRates(rows, "TriggeredDelay", timedPulse, makeTimedPulse<TriggeredDelay::Audio>,
                 makeTimedPulse<TriggeredDelay::Control>);
    addBothRates(rows, "ZeroCrossing", measure, makeMeasure<ZeroCrossing::Audio>,
                 makeMeasure<ZeroCrossing::Control>);
    return rows;
}

// Hands triggerRows to the registry during static initialization. Nothing else refers to the
// function, so without this object none of these names would be offered.
const DSLRowSource triggerRowSource(triggerRows);

} // namespace

} // namespace QuenmoorLiveCompile
