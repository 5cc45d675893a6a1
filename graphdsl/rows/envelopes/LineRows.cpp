// Builtin rows of the lines and the rate ramp.
//
// Line and ExponentialLine (control rate only): "start", "end" and "dur" (numbers, required), then "mul" = 1
// and "add" = 0; the line asks for nothing when it ends. A duration below 0 or not a number, and for the
// exponential line a zero end or ends of opposite signs, are refused as out of range before anything is
// built (the generators stop the program on them).
//
// RateRamp (control rate only): "trigger" and "rate" (signals, required), "start" (a signal, 0), "mul",
// "add". The rows are listed by name; the registry orders the whole table.

#include "QuenmoorSynth/generators/envelopes/Lines.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::DoneAction;
using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

std::vector<DSLParameter> lineParameters() {
    return {DSLParameter::number("start"), DSLParameter::number("end"), DSLParameter::number("dur"),
            DSLParameter::mul(), DSLParameter::add()};
}

template <class Generator, bool exponential>
ValidGeneratorInput makeLine(DSLRowArguments& arguments) {
    const double start = arguments.number("start");
    if (exponential && start == 0.0) throw arguments.outOfRange("start");
    const double end = arguments.number("end");
    if (exponential && (end == 0.0 || (start > 0.0) != (end > 0.0))) throw arguments.outOfRange("end");
    const double dur = arguments.number("dur");
    if (!(dur >= 0.0)) throw arguments.outOfRange("dur");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(start, end, dur, DoneAction::nothing, std::move(mul), std::move(add));
}

ValidGeneratorInput makeRateRamp(DSLRowArguments& arguments) {
    ValidGeneratorInput trigger = arguments.input("trigger");
    ValidGeneratorInput rate = arguments.input("rate");
    ValidGeneratorInput start = arguments.input("start");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::RateRamp::Control>(std::move(trigger), std::move(rate), std::move(start),
                                                  std::move(mul), std::move(add));
}

std::vector<DSLBuiltin> lineRows() {
    using namespace QuenmoorSynth;
    std::vector<DSLBuiltin> rows;
    rows.push_back(
        {"ExponentialLine", DSLRate::control, lineParameters(), makeLine<ExponentialLine::Control, true>});
    rows.push_back({"Line", DSLRate::control, lineParameters(), makeLine<Line::Control, false>});
    rows.push_back({"RateRamp",
                    DSLRate::control,
                    {DSLParameter::signal("trigger"), DSLParameter::signal("rate"),
                     DSLParameter::signal("start", 0), DSLParameter::mul(), DSLParameter::add()},
                    makeRateRamp});
    return rows;
}

const DSLRowSource lineRowSource(lineRows);

} // namespace

} // namespace QuenmoorLiveCompile
