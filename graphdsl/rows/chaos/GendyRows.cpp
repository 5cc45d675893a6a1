// Builtin rows of dynamic stochastic synthesis, at audio and control rate, each seeding itself from the host
// clock (the rows take no seed) and walking with Gaussian steps:
//
//   Gendy1, Gendy2  "adparam" (1), "ddparam" (1), "minfreq" (440), "maxfreq" (660), "ampscale" (0.5),
//                   "durscale" (0.5), "initCPs" (an integer, 12), "knum" (12), "mul", "add"
//   Gendy3          "adparam" (1), "freq" (440), "ampscale" (0.5), "initCPs" (an integer, 12), "knum" (12),
//                   "mul", "add"
//
// "initCPs" sizes the generator's tables: a count outside 2 to 65536 is refused as out of range before
// anything is built. Gendy1 and Gendy2 share one make function, whose errors name the row. The rows are
// listed by name; the registry orders the whole table.

#include "QuenmoorSynth/generators/chaos/Gendy.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <optional>
#include <utility>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::DistributionKind;
using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

bool usableControlPoints(int64_t initCPs) {
    return initCPs >= QuenmoorSynth::gendyMinControlPoints && initCPs <= QuenmoorSynth::gendyMaxControlPoints;
}

/// Gendy1 and Gendy2.
template <class Generator>
ValidGeneratorInput makeWalk(DSLRowArguments& arguments) {
    ValidGeneratorInput adparam = arguments.input("adparam");
    ValidGeneratorInput ddparam = arguments.input("ddparam");
    ValidGeneratorInput minfreq = arguments.input("minfreq");
    ValidGeneratorInput maxfreq = arguments.input("maxfreq");
    ValidGeneratorInput ampscale = arguments.input("ampscale");
    ValidGeneratorInput durscale = arguments.input("durscale");
    const int64_t initCPs = arguments.integer("initCPs");
    ValidGeneratorInput knum = arguments.input("knum");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    if (!usableControlPoints(initCPs)) throw arguments.outOfRange("initCPs");
    return make<Generator>(DistributionKind::gauss, DistributionKind::gauss, std::move(adparam),
                           std::move(ddparam), std::move(minfreq), std::move(maxfreq), std::move(ampscale),
                           std::move(durscale), initCPs, std::move(knum), std::move(mul), std::move(add),
                           std::nullopt);
}

template <class Generator>
ValidGeneratorInput makeGendy3(DSLRowArguments& arguments) {
    ValidGeneratorInput adparam = arguments.input("adparam");
    ValidGeneratorInput freq = arguments.input("freq");
    ValidGeneratorInput ampscale = arguments.input("ampscale");
    const int64_t initCPs = arguments.integer("initCPs");
    ValidGeneratorInput knum = arguments.input("knum");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    if (!usableControlPoints(initCPs)) throw arguments.outOfRange("initCPs");
    return make<Generator>(DistributionKind::gauss, std::move(adparam), std::move(freq), std::move(ampscale),
                           initCPs, std::move(knum), std::move(mul), std::move(add), std::nullopt);
}

std::vector<DSLBuiltin> gendyRows() {
    using namespace QuenmoorSynth;
    const std::vector<DSLParameter> walk = {DSLParameter::signal("adparam", 1),
                                            DSLParameter::signal("ddparam", 1),
                                            DSLParameter::signal("minfreq", 440),
                                            DSLParameter::signal("maxfreq", 660),
                                            DSLParameter::signal("ampscale", 0.5),
                                            DSLParameter::signal("durscale", 0.5),
                                            DSLParameter::integer("initCPs", 12),
                                            DSLParameter::signal("knum", 12),
                                            DSLParameter::mul(),
                                            DSLParameter::add()};
    const std::vector<DSLParameter> fixedFrequency = {DSLParameter::signal("adparam", 1),
                                                      DSLParameter::signal("freq", 440),
                                                      DSLParameter::signal("ampscale", 0.5),
                                                      DSLParameter::integer("initCPs", 12),
                                                      DSLParameter::signal("knum", 12),
                                                      DSLParameter::mul(),
                                                      DSLParameter::add()};
    return {
        {"Gendy1", DSLRate::audio, walk, makeWalk<Gendy1::Audio>},
        {"Gendy1", DSLRate::control, walk, makeWalk<Gendy1::Control>},
        {"Gendy2", DSLRate::audio, walk, makeWalk<Gendy2::Audio>},
        {"Gendy2", DSLRate::control, walk, makeWalk<Gendy2::Control>},
        {"Gendy3", DSLRate::audio, fixedFrequency, makeGendy3<Gendy3::Audio>},
        {"Gendy3", DSLRate::control, fixedFrequency, makeGendy3<Gendy3::Control>},
    };
}

const DSLRowSource gendyRowSource(gendyRows);

} // namespace

} // namespace QuenmoorLiveCompile
