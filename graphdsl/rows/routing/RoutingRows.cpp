// Builtin rows of the routing generators and control sources: the crossfades, SumChannels, Jitter,
// TriggeredRandom and the mouse.
//
// CrossFade and LinearCrossFade (both rates) take "inA", "inB" and "pan" = 0. SumChannels is audio-only.
// Jitter ("center" = 0, "speed" = 1, "amount" = 0.1) and TriggeredRandom ("trigger", "lo" = 0, "hi" = 1)
// are control-only and seed themselves from the host clock: programs cannot give a seed. MouseX, MouseY
// and MouseClick are control-only rows without parameters. "mul" = 1 and "add" = 0 come last.

#include "QuenmoorSynth/generators/routing/CrossFades.hpp"
#include "QuenmoorSynth/generators/routing/MouseInput.hpp"
#include "QuenmoorSynth/generators/routing/RandomControls.hpp"
#include "QuenmoorSynth/generators/routing/Selection.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <optional>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

// The generator type carries the rate, so one body serves four rows: CrossFade and
// LinearCrossFade, each as Audio and as Control. The type must therefore offer a constructor that
// takes two inputs, a pan, mul and add in that order.
template <class Generator>
ValidGeneratorInput makeCrossFade(DSLRowArguments& arguments) {
    // Inputs are fetched by label, so each string here has to match a label in the crossFade
    // parameter list of routingRows. With only "inA" and "inB" given, "pan" comes from its
    // declared default of 0.
    ValidGeneratorInput inA = arguments.input("inA");
    ValidGeneratorInput inB = arguments.input("inB");
    ValidGeneratorInput pan = arguments.input("pan");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // From here on position alone decides the meaning. All five values have the same type, so
    // swapping two of them would still compile and would only show in the sound.
    return make<Generator>(std::move(inA), std::move(inB), std::move(pan), std::move(mul), std::move(add));
}

// Its "input" is declared with DSLParameter::channels, not with signal like the other inputs of
// this table.
ValidGeneratorInput makeSumChannels(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<QuenmoorSynth::SumChannels::Audio>(std::move(input), std::move(mul), std::move(add));
}

ValidGeneratorInput makeJitter(DSLRowArguments& arguments) {
    ValidGeneratorInput center = arguments.input("center");
    ValidGeneratorInput speed = arguments.input("speed");
    ValidGeneratorInput amount = arguments.input("amount");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // The empty optional fills the seed's place between amount and mul, which leaves the generator
    // to seed itself.
    return make<QuenmoorSynth::Jitter::Control>(std::move(center), std::move(speed), std::move(amount),
                                                std::nullopt, std::move(mul), std::move(add));
}

ValidGeneratorInput makeTriggeredRandom(DSLRowArguments& arguments) {
    ValidGeneratorInput trigger = arguments.input("trigger");
    ValidGeneratorInput lo = arguments.input("lo");
    ValidGeneratorInput hi = arguments.input("hi");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    // As in makeJitter, the empty optional is the seed. It has to stay between hi and mul.
    return make<QuenmoorSynth::TriggeredRandom::Control>(std::move(trigger), std::move(lo), std::move(hi),
                                                         std::nullopt, std::move(mul), std::move(add));
}

// The mouse rows declare empty parameter lists, so there is nothing to read, not even mul or add.
// The unused argument stays so that the signature matches the other row functions.
template <class Generator>
ValidGeneratorInput makeMouse(DSLRowArguments&) {
    return make<Generator>();
}

// A name available at both rates needs two rows, and the DSLRate of each must agree with the Audio
// or Control type its function builds. None of these functions reserves delay memory, so the rows
// end without the DSLRowMemory::reserved entry.
std::vector<DSLBuiltin> routingRows() {
    using namespace QuenmoorSynth;
    // Shared by the four crossfade rows, so a change to a label or default here reaches all of
    // them, and makeCrossFade must follow.
    const std::vector<DSLParameter> crossFade = {DSLParameter::signal("inA"), DSLParameter::signal("inB"),
                                                 DSLParameter::signal("pan", 0), DSLParameter::mul(),
                                                 DSLParameter::add()};
    return {
        {"CrossFade", DSLRate::audio, crossFade, makeCrossFade<CrossFade::Audio>},
        {"CrossFade", DSLRate::control, crossFade, makeCrossFade<CrossFade::Control>},
        {"Jitter",
         DSLRate::control,
         {DSLParameter::signal("center", 0), DSLParameter::signal("speed", 1),
          DSLParameter::signal("amount", 0.1), DSLParameter::mul(), DSLParameter::add()},
         makeJitter},
        {"LinearCrossFade", DSLRate::audio, crossFade, makeCrossFade<LinearCrossFade::Audio>},
        {"LinearCrossFade", DSLRate::control, crossFade, makeCrossFade<LinearCrossFade::Control>},
        {"MouseClick", DSLRate::control, {}, makeMouse<Mouse::Click::Control>},
        {"MouseX", DSLRate::control, {}, makeMouse<Mouse::X::Control>},
        {"MouseY", DSLRate::control, {}, makeMouse<Mouse::Y::Control>},
        {"SumChannels",
         DSLRate::audio,
         {DSLParameter::channels("input"), DSLParameter::mul(), DSLParameter::add()},
         makeSumChannels},
        {"TriggeredRandom",
         DSLRate::control,
         {DSLParameter::signal("trigger"), DSLParameter::signal("lo", 0), DSLParameter::signal("hi", 1),
          DSLParameter::mul(), DSLParameter::add()},
         makeTriggeredRandom},
    };
}

// Receives the function itself, not a finished table. Nothing else in this file refers to the
// constant, as its construction during static initialisation is its whole use.
const DSLRowSource routingRowSource(routingRows);

} // namespace

} // namespace QuenmoorLiveCompile
