// Builtin rows of the math generators.
//
// Every name is offered at audio and control rate (DbAmp at control rate only) with the same parameters,
// building the family's Audio or Control class. The first input, unlabelled in the generators' constructors,
// is called "signal" in programs; "mul" = 1 and "add" = 0 come last. No value is range-checked here: the
// math generators take any number.

#include "QuenmoorSynth/generators/math/ClipFoldWrap.hpp"
#include "QuenmoorSynth/generators/math/SoftClipPow.hpp"
#include "QuenmoorSynth/generators/math/UnaryMath.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

/// The shared body of the unary rows at both rates.
template <class Generator>
ValidGeneratorInput makeUnary(DSLRowArguments& arguments) {
    ValidGeneratorInput signal = arguments.input("signal");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(signal), std::move(mul), std::move(add));
}

std::vector<DSLParameter> unaryParameters() {
    return {DSLParameter::signal("signal"), DSLParameter::mul(), DSLParameter::add()};
}

/// Clip, Fold and Wrap: "signal", "lo", "hi" (all required).
template <class Generator>
ValidGeneratorInput makeBounded(DSLRowArguments& arguments) {
    ValidGeneratorInput signal = arguments.input("signal");
    ValidGeneratorInput lo = arguments.input("lo");
    ValidGeneratorInput hi = arguments.input("hi");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(signal), std::move(lo), std::move(hi), std::move(mul), std::move(add));
}

std::vector<DSLParameter> boundedParameters() {
    return {DSLParameter::signal("signal"), DSLParameter::signal("lo"), DSLParameter::signal("hi"),
            DSLParameter::mul(), DSLParameter::add()};
}

template <class Generator>
ValidGeneratorInput makeSoftClip(DSLRowArguments& arguments) {
    ValidGeneratorInput signal = arguments.input("signal");
    ValidGeneratorInput drive = arguments.input("drive");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(signal), std::move(drive), std::move(mul), std::move(add));
}

std::vector<DSLParameter> softClipParameters() {
    return {DSLParameter::signal("signal"), DSLParameter::signal("drive", 1), DSLParameter::mul(),
            DSLParameter::add()};
}

template <class Generator>
ValidGeneratorInput makePow(DSLRowArguments& arguments) {
    ValidGeneratorInput signal = arguments.input("signal");
    ValidGeneratorInput exponent = arguments.input("exp");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(signal), std::move(exponent), std::move(mul), std::move(add));
}

std::vector<DSLParameter> powParameters() {
    return {DSLParameter::signal("signal"), DSLParameter::signal("exp"), DSLParameter::mul(),
            DSLParameter::add()};
}

/// The audio and control rows of a name, sharing one parameter list.
void addBothRates(std::vector<DSLBuiltin>& rows, const char* name,
                  const std::vector<DSLParameter>& parameters, DSLBuiltin::MakeFunction audio,
                  DSLBuiltin::MakeFunction control) {
    rows.push_back({name, DSLRate::audio, parameters, audio});
    rows.push_back({name, DSLRate::control, parameters, control});
}

template <class Family>
void addUnary(std::vector<DSLBuiltin>& rows, const char* name) {
    addBothRates(rows, name, unaryParameters(), makeUnary<typename Family::Audio>,
                 makeUnary<typename Family::Control>);
}

std::vector<DSLBuiltin> mathRows() {
    using namespace QuenmoorSynth;
    std::vector<DSLBuiltin> rows;
    addUnary<Abs>(rows, "Abs");
    addUnary<Ceil>(rows, "Ceil");
    addBothRates(rows, "Clip", boundedParameters(), makeBounded<Clip::Audio>, makeBounded<Clip::Control>);
    addUnary<Cos>(rows, "Cos");
    rows.push_back({"DbAmp", DSLRate::control, unaryParameters(), makeUnary<DbAmp::Control>});
    addUnary<Exp>(rows, "Exp");
    addUnary<Floor>(rows, "Floor");
    addBothRates(rows, "Fold", boundedParameters(), makeBounded<Fold::Audio>, makeBounded<Fold::Control>);
    addUnary<Log>(rows, "Log");
    addBothRates(rows, "Pow", powParameters(), makePow<Pow::Audio>, makePow<Pow::Control>);
    addUnary<Reciprocal>(rows, "Reciprocal");
    addUnary<Round>(rows, "Round");
    addUnary<Sign>(rows, "Sign");
    addUnary<Sin>(rows, "Sin");
    addBothRates(rows, "SoftClip", softClipParameters(), makeSoftClip<SoftClip::Audio>,
                 makeSoftClip<SoftClip::Control>);
    addUnary<Sqrt>(rows, "Sqrt");
    addUnary<Tan>(rows, "Tan");
    addUnary<Tanh>(rows, "Tanh");
    addBothRates(rows, "Wrap", boundedParameters(), makeBounded<Wrap::Audio>, makeBounded<Wrap::Control>);
    return rows;
}

const DSLRowSource mathRowSource(mathRows);

} // namespace

} // namespace QuenmoorLiveCompile
