// Builtin rows of the math generators.
//
// Every name is offered at audio and control rate (DbAmp at control rate only) with the same parameters,
// building the family's Audio or Control class. The first input, unlabelled in the generators' constructors,
// is called "signal" in programs (the two operands of Max, Min and the Ring rows are "a" and "b"); "mul" = 1
// and "add" = 0 come last. No value is range-checked here: the math generators take any number. The rows are
// listed by name; the registry orders the whole table.

#include "QuenmoorSynth/generators/math/ClipFoldWrap.hpp"
#include "QuenmoorSynth/generators/math/MinMaxRing.hpp"
#include "QuenmoorSynth/generators/math/RangeMapper.hpp"
#include "QuenmoorSynth/generators/math/RangeMaps.hpp"
#include "QuenmoorSynth/generators/math/SoftClipPow.hpp"
#include "QuenmoorSynth/generators/math/UnaryMath.hpp"
#include "QuenmoorSynth/services/ParameterEnumerations.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

/// The shared body of the unary rows at both rates.
template <class Generator>
ValidGeneratorInput makeUnary(DSLRowArguments& arguments) {
    // The label must stay "signal" for all classes that use this template, because unaryParameters
    // declares it under that name.
    ValidGeneratorInput signal = arguments.input("signal");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(signal), std::move(mul), std::move(add));
}

// Returns a fresh list on each call. Kept beside makeUnary because the two must name the same
// three labels.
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
    // Passes the bounds on in the order lo, hi without comparing them, so a lo above hi reaches
    // the generator as it was given.
    return make<Generator>(std::move(signal), std::move(lo), std::move(hi), std::move(mul), std::move(add));
}

// Neither bound has a default, so a program has to give both along with the signal.
std::vector<DSLParameter> boundedParameters() {
    return {DSLParameter::signal("signal"), DSLParameter::signal("lo"), DSLParameter::signal("hi"),
            DSLParameter::mul(), DSLParameter::add()};
}

// Has the same constructor shape as makePow, but reads "drive" where that one reads "exp". The
// separate templates keep each label next to the list that declares it.
template <class Generator>
ValidGeneratorInput makeSoftClip(DSLRowArguments& arguments) {
    ValidGeneratorInput signal = arguments.input("signal");
    ValidGeneratorInput drive = arguments.input("drive");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(signal), std::move(drive), std::move(mul), std::move(add));
}

// The drive is optional and defaults to 1, unlike the exponent of Pow, which must be given.
std::vector<DSLParameter> softClipParameters() {
    return {DSLParameter::signal("signal"), DSLParameter::signal("drive", 1), DSLParameter::mul(),
            DSLParameter::add()};
}

// The local is called exponent, but the label that programs use is "exp". The label is what has to
// agree with powParameters.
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

/// Max, Min and Ring1 to Ring4: the two operands "a" and "b" (both required).
template <class Generator>
ValidGeneratorInput makePair(DSLRowArguments& arguments) {
    ValidGeneratorInput a = arguments.input("a");
    ValidGeneratorInput b = arguments.input("b");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // The template serves several operators and cannot assume that the operands are
    // interchangeable, so a stays first.
    return make<Generator>(std::move(a), std::move(b), std::move(mul), std::move(add));
}

std::vector<DSLParameter> pairParameters() {
    return {DSLParameter::signal("a"), DSLParameter::signal("b"), DSLParameter::mul(), DSLParameter::add()};
}

/// LinLin, LinExp, ExpLin and ExpExp: the signal and the four range bounds (all required).
template <class Generator>
ValidGeneratorInput makeRangeMap(DSLRowArguments& arguments) {
    ValidGeneratorInput signal = arguments.input("signal");
    ValidGeneratorInput inLo = arguments.input("inLo");
    ValidGeneratorInput inHi = arguments.input("inHi");
    ValidGeneratorInput outLo = arguments.input("outLo");
    ValidGeneratorInput outHi = arguments.input("outHi");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // The input range goes before the output range, and the low bound before the high one in each.
    // For a map from 0..1 to 200..800 the call receives 0, 1, 200, 800 after the signal. All are
    // of one type, so a swapped pair would compile and give a different map.
    return make<Generator>(std::move(signal), std::move(inLo), std::move(inHi), std::move(outLo),
                           std::move(outHi), std::move(mul), std::move(add));
}

// Shared by the four range maps at both rates, so a change to a label here affects eight rows and
// the lookups in makeRangeMap.
std::vector<DSLParameter> rangeMapParameters() {
    return {DSLParameter::signal("signal"),
            DSLParameter::signal("inLo"),
            DSLParameter::signal("inHi"),
            DSLParameter::signal("outLo"),
            DSLParameter::signal("outHi"),
            DSLParameter::mul(),
            DSLParameter::add()};
}

/// RangeMapper and UnipolarRangeMapper: the signal, "low" and "high" (all required), always along the
/// linear law; programs cannot choose another curve.
template <class Generator>
ValidGeneratorInput makeRangeMapper(DSLRowArguments& arguments) {
    ValidGeneratorInput signal = arguments.input("signal");
    ValidGeneratorInput low = arguments.input("low");
    ValidGeneratorInput high = arguments.input("high");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // The curve is a constant placed between the high bound and mul, and it has no label in
    // rangeMapperParameters.
    return make<Generator>(std::move(signal), std::move(low), std::move(high),
                           QuenmoorSynth::RangeCurve::linear(), std::move(mul), std::move(add));
}

// Uses "low" and "high", whereas Clip, Fold and Wrap use "lo" and "hi". The labels are part of
// what programs write, so they should not be merged for tidiness.
std::vector<DSLParameter> rangeMapperParameters() {
    return {DSLParameter::signal("signal"), DSLParameter::signal("low"), DSLParameter::signal("high"),
            DSLParameter::mul(), DSLParameter::add()};
}

/// The audio and control rows of a name, sharing one parameter list.
void addBothRates(std::vector<DSLBuiltin>& rows, const char* name,
                  const std::vector<DSLParameter>& parameters, DSLBuiltin::MakeFunction audio,
                  DSLBuiltin::MakeFunction control) {
    // The name and parameters are the same in both rows; the rate and the maker are what tell them
    // apart. Callers pass a temporary list, which lives until the whole call is over and so covers
    // both insertions. The audio maker comes first in the argument list, and since both makers
    // have one type, swapping them would compile.
    rows.push_back({name, DSLRate::audio, parameters, audio});
    rows.push_back({name, DSLRate::control, parameters, control});
}

// Takes a family class with nested Audio and Control types and derives both makers from it. The
// typename keyword is required because those nested names depend on the template parameter.
template <class Family>
void addUnary(std::vector<DSLBuiltin>& rows, const char* name) {
    addBothRates(rows, name, unaryParameters(), makeUnary<typename Family::Audio>,
                 makeUnary<typename Family::Control>);
}

// Produces 61 rows: thirteen unary families and seventeen others give two rows each, and DbAmp
// adds one. The using directive ends with the function, so short names such as Abs, Log and Round
// stay out of the rest of the file.
std::vector<DSLBuiltin> mathRows() {
    using namespace QuenmoorSynth;
    std::vector<DSLBuiltin> rows;
    addUnary<Abs>(rows, "Abs");
    addUnary<Ceil>(rows, "Ceil");
    addBothRates(rows, "Clip", boundedParameters(), makeBounded<Clip::Audio>, makeBounded<Clip::Control>);
    addUnary<Cos>(rows, "Cos");
    // Added directly because addUnary would also create an audio row and instantiate makeUnary
    // with DbAmp::Audio.
    rows.push_back({"DbAmp", DSLRate::control, unaryParameters(), makeUnary<DbAmp::Control>});
    addUnary<Exp>(rows, "Exp");
    addBothRates(rows, "ExpExp", rangeMapParameters(), makeRangeMap<ExpExp::Audio>,
                 makeRangeMap<ExpExp::Control>);
    addBothRates(rows, "ExpLin", rangeMapParameters(), makeRangeMap<ExpLin::Audio>,
                 makeRangeMap<ExpLin::Control>);
    addUnary<Floor>(rows, "Floor");
    addBothRates(rows, "Fold", boundedParameters(), makeBounded<Fold::Audio>, makeBounded<Fold::Control>);
    addBothRates(rows, "LinExp", rangeMapParameters(), makeRangeMap<LinExp::Audio>,
                 makeRangeMap<LinExp::Control>);
    addBothRates(rows, "LinLin", rangeMapParameters(), makeRangeMap<LinLin::Audio>,
                 makeRangeMap<LinLin::Control>);
    addUnary<Log>(rows, "Log");
    addBothRates(rows, "Max", pairParameters(), makePair<Max::Audio>, makePair<Max::Control>);
    addBothRates(rows, "Min", pairParameters(), makePair<Min::Audio>, makePair<Min::Control>);
    addBothRates(rows, "Pow", powParameters(), makePow<Pow::Audio>, makePow<Pow::Control>);
    // Uses makeRangeMapper, not makeRangeMap: this family takes two bounds and a curve, while
    // LinLin and its relatives take four bounds.
    addBothRates(rows, "RangeMapper", rangeMapperParameters(), makeRangeMapper<RangeMapper::Audio>,
                 makeRangeMapper<RangeMapper::Control>);
    addUnary<Reciprocal>(rows, "Reciprocal");
    addBothRates(rows, "Ring1", pairParameters(), makePair<Ring1::Audio>, makePair<Ring1::Control>);
    addBothRates(rows, "Ring2", pairParameters(), makePair<Ring2::Audio>, makePair<Ring2::Control>);
    addBothRates(rows, "Ring3", pairParameters(), makePair<Ring3::Audio>, makePair<Ring3::Control>);
    addBothRates(rows, "Ring4", pairParameters(), makePair<Ring4::Audio>, makePair<Ring4::Control>);
    addUnary<Round>(rows, "Round");
    addUnary<Sign>(rows, "Sign");
    addUnary<Sin>(rows, "Sin");
    addBothRates(rows, "SoftClip", softClipParameters(), makeSoftClip<SoftClip::Audio>,
                 makeSoftClip<SoftClip::Control>);
    addUnary<Sqrt>(rows, "Sqrt");
    addUnary<Tan>(rows, "Tan");
    addUnary<Tanh>(rows, "Tanh");
    // Differs from the RangeMapper rows in the name and the classes alone; the labels and the
    // fixed linear curve are the same.
    addBothRates(rows, "UnipolarRangeMapper", rangeMapperParameters(),
                 makeRangeMapper<UnipolarRangeMapper::Audio>, makeRangeMapper<UnipolarRangeMapper::Control>);
    addBothRates(rows, "Wrap", boundedParameters(), makeBounded<Wrap::Audio>, makeBounded<Wrap::Control>);
    return rows;
}

// Hands over mathRows as a function, so no row is built in this expression. It has to stay at
// namespace scope, since no function in this file would otherwise create it.
const DSLRowSource mathRowSource(mathRows);

} // namespace

} // namespace QuenmoorLiveCompile
