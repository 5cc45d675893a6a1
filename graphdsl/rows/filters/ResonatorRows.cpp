// Builtin rows of the filter models: the direct-form sections, the two-pole and formant resonators and the
// Hilbert transformer.
//
// FirstOrderSection ("input", "a0", "a1", "b1"), SecondOrderSection ("input", "a0", "a1", "a2", "b1", "b2"),
// ResonatingFilter ("input", "freq", "decayTime") and RingingFilter ("input", "freq", "bandwidth") are audio
// rows, Formlet ("input", "freq", "attackTime", "decayTime") an audio and a control row; every parameter a
// required signal, then "mul" and "add". These generators take any value.
//
// MoogLadder (audio only): "input", "freq" (required), "resonance" (0), "mul", "add".
//
// ToneStack (audio only): "input" (required), "bass", "mid", "treble" (0.5 each); always the fender model, no
// "mul" or "add".
//
// SVF (audio and control): "input", "freq" (required), "q" (0.7071067811865475, 1/√2), "mul", "add"; four
// output channels, low-pass first.
//
// MuTronIII (audio and control): "input" (required), "sensitivity" (1), "peak" (4), "freqLo" (80), "freqHi"
// (3200), "attackTime" (0.005), "releaseTime" (0.15), "mul", "add"; always the band-pass response swept
// upwards.
//
// Hilbert (audio only): "input" (required), "mul", "add"; two output channels, real and imag. An input
// generator of more than one channel is refused with wrongChannelCount for "input" before anything is built.
// The rows are listed by name; the registry orders the whole table.

#include "QuenmoorSynth/generators/filters/EnvelopeFilter.hpp"
#include "QuenmoorSynth/generators/filters/Hilbert.hpp"
#include "QuenmoorSynth/generators/filters/LadderFilter.hpp"
#include "QuenmoorSynth/generators/filters/Resonators.hpp"
#include "QuenmoorSynth/generators/filters/Sections.hpp"
#include "QuenmoorSynth/generators/filters/StateVariableFilter.hpp"
#include "QuenmoorSynth/generators/filters/ToneStack.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <initializer_list>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

ValidGeneratorInput makeHilbert(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::Hilbert::Audio>(std::move(input), std::move(mul), std::move(add));
}

/// The labels of a row's required signals after "input", then "mul" and "add".
std::vector<DSLParameter> signalParameters(std::initializer_list<const char*> labels) {
    // Given {"freq", "decayTime"}, the result is "input", "freq", "decayTime", "mul", "add"; an
    // empty list would leave "input", "mul", "add". No parameter made here has a default, so rows
    // with optional signals write out their lists instead.
    std::vector<DSLParameter> parameters = {DSLParameter::signal("input")};
    // The labels are string literals, which last as long as the program, so the pointers stay
    // valid after the initializer list is gone.
    for (const char* label : labels)
        parameters.push_back(DSLParameter::signal(label));
    parameters.push_back(DSLParameter::mul());
    parameters.push_back(DSLParameter::add());
    return parameters;
}

// Builds the audio filter with two feedforward inputs and one feedback input, a0, a1 and b1. The
// lookups go into named locals because C++ leaves open the order in which the arguments of one
// call are evaluated. As separate statements they run from top to bottom, so a lookup that throws
// does so in a fixed order, before the generator exists.
ValidGeneratorInput makeFirstOrderSection(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput a0 = arguments.input("a0");
    ValidGeneratorInput a1 = arguments.input("a1");
    ValidGeneratorInput b1 = arguments.input("b1");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // All six arguments have the same type, so the compiler would accept two of them swapped. The
    // order has to be checked against the constructor by hand.
    return make<QuenmoorSynth::FirstOrderSection>(std::move(input), std::move(a0), std::move(a1),
                                                  std::move(b1), std::move(mul), std::move(add));
}

// Same scheme as makeFirstOrderSection with one more coefficient on each side. The three a inputs
// come first and the two b inputs after them, both in the lookups and in the constructor call.
ValidGeneratorInput makeSecondOrderSection(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput a0 = arguments.input("a0");
    ValidGeneratorInput a1 = arguments.input("a1");
    ValidGeneratorInput a2 = arguments.input("a2");
    ValidGeneratorInput b1 = arguments.input("b1");
    ValidGeneratorInput b2 = arguments.input("b2");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::SecondOrderSection>(std::move(input), std::move(a0), std::move(a1),
                                                   std::move(a2), std::move(b1), std::move(b2),
                                                   std::move(mul), std::move(add));
}

/// ResonatingFilter ("decayTime") and RingingFilter ("bandwidth").
template <class Generator>
ValidGeneratorInput makeResonator(DSLRowArguments& arguments, const char* second) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput freq = arguments.input("freq");
    // The third input is the one whose label differs between the two filters. The caller passes
    // "decayTime" or "bandwidth", and the local name stands for either.
    ValidGeneratorInput width = arguments.input(second);
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // Works for a generator whose constructor takes input, frequency, one further signal, mul and
    // add in that order. A filter with another constructor shape needs a maker of its own.
    return make<Generator>(std::move(input), std::move(freq), std::move(width), std::move(mul),
                           std::move(add));
}

// A row holds a maker that takes the arguments alone, while makeResonator also needs a label. This
// wrapper fixes both the class and the label, which must stay equal to the one in the row's
// parameter list.
ValidGeneratorInput makeResonatingFilter(DSLRowArguments& arguments) {
    return makeResonator<QuenmoorSynth::ResonatingFilter>(arguments, "decayTime");
}

// Here the third input is read as "bandwidth". Using the label of makeResonatingFilter by mistake
// would still compile, since labels are plain strings.
ValidGeneratorInput makeRingingFilter(DSLRowArguments& arguments) {
    return makeResonator<QuenmoorSynth::RingingFilter>(arguments, "bandwidth");
}

// A template because Formlet has an audio and a control row, and the two differ in nothing but the
// class built. The attack time goes before the decay time in the constructor; both are plain
// signals, so a swap would not be caught at compile time.
template <class Generator>
ValidGeneratorInput makeFormlet(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput freq = arguments.input("freq");
    ValidGeneratorInput attackTime = arguments.input("attackTime");
    ValidGeneratorInput decayTime = arguments.input("decayTime");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(input), std::move(freq), std::move(attackTime), std::move(decayTime),
                           std::move(mul), std::move(add));
}

// The class is named outright instead of being a template parameter, as there is one MoogLadder
// row, at audio rate. Programs may leave out "resonance", whose default is set in that row and not
// here.
ValidGeneratorInput makeMoogLadder(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput freq = arguments.input("freq");
    ValidGeneratorInput resonance = arguments.input("resonance");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::MoogLadder::Audio>(std::move(input), std::move(freq), std::move(resonance),
                                                  std::move(mul), std::move(add));
}

// Reads no "mul" or "add", in step with the row, which does not list them. Adding them would mean
// changing the row and this maker together.
ValidGeneratorInput makeToneStack(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput bass = arguments.input("bass");
    ValidGeneratorInput mid = arguments.input("mid");
    ValidGeneratorInput treble = arguments.input("treble");
    // The model is a constant of the call, not a row parameter, so a program has no label with
    // which to choose another.
    return make<QuenmoorSynth::ToneStack>(std::move(input), std::move(bass), std::move(mid),
                                          std::move(treble), QuenmoorSynth::ToneStackModel::fender);
}

// Instantiated once with SVF::Audio and once with SVF::Control. The default of "q" comes from the
// parameter list that both rows share, so neither instantiation needs to know it.
template <class Generator>
ValidGeneratorInput makeSVF(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput freq = arguments.input("freq");
    ValidGeneratorInput q = arguments.input("q");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(input), std::move(freq), std::move(q), std::move(mul), std::move(add));
}

// Nine inputs are looked up, but the constructor takes eleven arguments: the response mode and the
// sweep direction are fixed in the call.
template <class Generator>
ValidGeneratorInput makeMuTronIII(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput sensitivity = arguments.input("sensitivity");
    ValidGeneratorInput peak = arguments.input("peak");
    ValidGeneratorInput freqLo = arguments.input("freqLo");
    ValidGeneratorInput freqHi = arguments.input("freqHi");
    ValidGeneratorInput attackTime = arguments.input("attackTime");
    ValidGeneratorInput releaseTime = arguments.input("releaseTime");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // The mode and the sweep sit between the input and the sensitivity, so the remaining signals
    // start at the fourth position. Keep "freqLo" before "freqHi" and attack before release, since
    // these share one type.
    return make<Generator>(std::move(input), QuenmoorSynth::MuTronIIIMode::bandpass,
                           QuenmoorSynth::MuTronIIISweep::up, std::move(sensitivity), std::move(peak),
                           std::move(freqLo), std::move(freqHi), std::move(attackTime),
                           std::move(releaseTime), std::move(mul), std::move(add));
}

// Produces thirteen rows for ten names, because Formlet, MuTronIII and SVF appear twice, once per
// rate. The using directive is confined to this function and lets the generator classes be named
// without their namespace.
std::vector<DSLBuiltin> resonatorRows() {
    using namespace QuenmoorSynth;
    std::vector<DSLBuiltin> rows;
    rows.push_back(
        {"FirstOrderSection", DSLRate::audio, signalParameters({"a0", "a1", "b1"}), makeFirstOrderSection});
    // The two Formlet rows repeat the same labels, so a label added to one has to be added to the
    // other and read in makeFormlet.
    rows.push_back({"Formlet", DSLRate::audio, signalParameters({"freq", "attackTime", "decayTime"}),
                    makeFormlet<Formlet::Audio>});
    rows.push_back({"Formlet", DSLRate::control, signalParameters({"freq", "attackTime", "decayTime"}),
                    makeFormlet<Formlet::Control>});
    rows.push_back(
        {"ResonatingFilter", DSLRate::audio, signalParameters({"freq", "decayTime"}), makeResonatingFilter});
    rows.push_back(
        {"RingingFilter", DSLRate::audio, signalParameters({"freq", "bandwidth"}), makeRingingFilter});
    // Written out in full because "resonance" has a default, which signalParameters cannot
    // express.
    rows.push_back({"MoogLadder",
                    DSLRate::audio,
                    {DSLParameter::signal("input"), DSLParameter::signal("freq"),
                     DSLParameter::signal("resonance", 0), DSLParameter::mul(), DSLParameter::add()},
                    makeMoogLadder});
    // One list serves both SVF rows, so their labels and defaults cannot drift apart. The default
    // of "q" comes from the library's constant, so the number is not repeated here.
    const std::vector<DSLParameter> svf = {DSLParameter::signal("input"), DSLParameter::signal("freq"),
                                           DSLParameter::signal("q", svfButterworthQ), DSLParameter::mul(),
                                           DSLParameter::add()};
    // Shared by the audio and control rows like the svf list. With nothing but "input" given, the
    // sweep range runs from 80 to 3200, with 0.005 for the attack and 0.15 for the release.
    const std::vector<DSLParameter> muTron = {DSLParameter::signal("input"),
                                              DSLParameter::signal("sensitivity", 1),
                                              DSLParameter::signal("peak", 4),
                                              DSLParameter::signal("freqLo", 80),
                                              DSLParameter::signal("freqHi", 3200),
                                              DSLParameter::signal("attackTime", 0.005),
                                              DSLParameter::signal("releaseTime", 0.15),
                                              DSLParameter::mul(),
                                              DSLParameter::add()};
    rows.push_back({"MuTronIII", DSLRate::audio, muTron, makeMuTronIII<MuTronIII::Audio>});
    rows.push_back({"MuTronIII", DSLRate::control, muTron, makeMuTronIII<MuTronIII::Control>});
    rows.push_back({"SVF", DSLRate::audio, svf, makeSVF<SVF::Audio>});
    rows.push_back({"SVF", DSLRate::control, svf, makeSVF<SVF::Control>});
    // The three tone controls default to the same 0.5, so a program can give the input alone.
    rows.push_back({"ToneStack",
                    DSLRate::audio,
                    {DSLParameter::signal("input"), DSLParameter::signal("bass", 0.5),
                     DSLParameter::signal("mid", 0.5), DSLParameter::signal("treble", 0.5)},
                    makeToneStack});
    rows.push_back({"SecondOrderSection", DSLRate::audio, signalParameters({"a0", "a1", "a2", "b1", "b2"}),
                    makeSecondOrderSection});
    rows.push_back({"Hilbert",
                    DSLRate::audio,
                    {DSLParameter::signal("input"), DSLParameter::mul(), DSLParameter::add()},
                    makeHilbert});
    return rows;
}

// Receives the function itself, not its result, so the rows are not built by this line's argument.
// Nothing else in the file uses the object; it matters for what its construction does at namespace
// scope.
const DSLRowSource resonatorRowSource(resonatorRows);

} // namespace

} // namespace QuenmoorLiveCompile
