// Builtin rows of the chaotic maps, at audio and control rate.
//
// Every row takes "freq" (a signal, 22050 steps per second), the map's parameters as signals, its start
// values as numbers (a generator there is refused with expectedNumber), then "mul" and "add":
//
//   CuspStepped          a 1, b 1.9; xi 0
//   FBSineStepped        im 1, fb 0.1, a 1.1, c 0.5; xi 0.1, yi 0.1
//   GbmanStepped         xi 1.2, yi 2.1
//   HenonStepped         a 1.4, b 0.3; x0 0, x1 0
//   LatoocarfianStepped  a 1, b 3, c 0.5, d 0.5; xi 0.5, yi 0.5
//   LinCongStepped       a 1.1, c 0.13, m 1; xi 0
//   LorenzLinear         s 10, r 28, b 2.667, h 0.02; xi 0.1, yi 0, zi 0
//   QuadStepped          a 1, b -1, c -0.75; xi 0
//   StandardStepped      k 1; xi 0.5, yi 0
//
// LorenzLinear joins its points linearly; every other map holds its value between steps. No value is
// refused: the maps take any number. The rows are listed by name; the registry orders the whole table.

#include "QuenmoorSynth/generators/chaos/ChaoticMaps.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <array>
#include <utility>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::TableInterpolation;
using QuenmoorSynth::ValidGeneratorInput;

struct Labelled {
    const char* label;
    double defaultValue;
};

/// One map's row: its name, parameter signals and start numbers in constructor order, and its reading.
template <class Family, size_t parameterCount, size_t stateCount>
struct MapRow {
    using FamilyType = Family;
    const char* name;
    std::array<Labelled, parameterCount> parameters;
    std::array<Labelled, stateCount> states;
    TableInterpolation interpolation;

    std::vector<DSLParameter> dslParameters() const {
        std::vector<DSLParameter> list = {
            DSLParameter::signal("freq", QuenmoorSynth::chaoticDefaultFrequency)};
        for (const Labelled& p : parameters)
            list.push_back(DSLParameter::signal(p.label, p.defaultValue));
        for (const Labelled& s : states)
            list.push_back(DSLParameter::number(s.label, s.defaultValue));
        list.push_back(DSLParameter::mul());
        list.push_back(DSLParameter::add());
        return list;
    }

    /// Reads every parameter in order and builds `Generator(freq, parameters..., states..., reading, mul,
    /// add)`.
    template <class Generator>
    ValidGeneratorInput make(DSLRowArguments& arguments) const {
        return [&]<size_t... P, size_t... S>(std::index_sequence<P...>, std::index_sequence<S...>) {
            ValidGeneratorInput freq = arguments.input("freq");
            [[maybe_unused]] std::array<ValidGeneratorInput, parameterCount> inputs{
                arguments.input(parameters[P].label)...};
            [[maybe_unused]] std::array<double, stateCount> values{arguments.number(states[S].label)...};
            ValidGeneratorInput mul = arguments.input("mul");
            ValidGeneratorInput add = arguments.input("add");
            return ValidGeneratorInput(
                QuenmoorSynth::make<Generator>(std::move(freq), std::move(inputs[P])..., values[S]...,
                                               interpolation, std::move(mul), std::move(add)));
        }
        (std::make_index_sequence<parameterCount>(), std::make_index_sequence<stateCount>());
    }
};

constexpr auto held = TableInterpolation::none;

const MapRow<QuenmoorSynth::CuspStepped, 2, 1> cusp{
    "CuspStepped", {{{"a", 1}, {"b", 1.9}}}, {{{"xi", 0}}}, held};
const MapRow<QuenmoorSynth::FBSineStepped, 4, 2> fbSine{
    "FBSineStepped", {{{"im", 1}, {"fb", 0.1}, {"a", 1.1}, {"c", 0.5}}}, {{{"xi", 0.1}, {"yi", 0.1}}}, held};
const MapRow<QuenmoorSynth::GbmanStepped, 0, 2> gbman{"GbmanStepped", {}, {{{"xi", 1.2}, {"yi", 2.1}}}, held};
const MapRow<QuenmoorSynth::HenonStepped, 2, 2> henon{
    "HenonStepped", {{{"a", 1.4}, {"b", 0.3}}}, {{{"x0", 0}, {"x1", 0}}}, held};
const MapRow<QuenmoorSynth::LatoocarfianStepped, 4, 2> latoocarfian{
    "LatoocarfianStepped",
    {{{"a", 1}, {"b", 3}, {"c", 0.5}, {"d", 0.5}}},
    {{{"xi", 0.5}, {"yi", 0.5}}},
    held};
const MapRow<QuenmoorSynth::LinCongStepped, 3, 1> linCong{
    "LinCongStepped", {{{"a", 1.1}, {"c", 0.13}, {"m", 1}}}, {{{"xi", 0}}}, held};
const MapRow<QuenmoorSynth::LorenzLinear, 4, 3> lorenz{"LorenzLinear",
                                                       {{{"s", 10}, {"r", 28}, {"b", 2.667}, {"h", 0.02}}},
                                                       {{{"xi", 0.1}, {"yi", 0}, {"zi", 0}}},
                                                       TableInterpolation::linear};
const MapRow<QuenmoorSynth::QuadStepped, 3, 1> quad{
    "QuadStepped", {{{"a", 1}, {"b", -1}, {"c", -0.75}}}, {{{"xi", 0}}}, held};
const MapRow<QuenmoorSynth::StandardStepped, 1, 2> standard{
    "StandardStepped", {{{"k", 1}}}, {{{"xi", 0.5}, {"yi", 0}}}, held};

/// Both rows of a map; `row` is one of the constants above.
template <const auto& row>
void addMapRows(std::vector<DSLBuiltin>& rows) {
    using Family = typename std::remove_cvref_t<decltype(row)>::FamilyType;
    rows.push_back({row.name, DSLRate::audio, row.dslParameters(), [](DSLRowArguments& arguments) {
                        return row.template make<typename Family::Audio>(arguments);
                    }});
    rows.push_back({row.name, DSLRate::control, row.dslParameters(), [](DSLRowArguments& arguments) {
                        return row.template make<typename Family::Control>(arguments);
                    }});
}

std::vector<DSLBuiltin> chaoticMapRows() {
    std::vector<DSLBuiltin> rows;
    addMapRows<cusp>(rows);
    addMapRows<fbSine>(rows);
    addMapRows<gbman>(rows);
    addMapRows<henon>(rows);
    addMapRows<latoocarfian>(rows);
    addMapRows<linCong>(rows);
    addMapRows<lorenz>(rows);
    addMapRows<quad>(rows);
    addMapRows<standard>(rows);
    return rows;
}

const DSLRowSource chaoticMapRowSource(chaoticMapRows);

} // namespace

} // namespace QuenmoorLiveCompile
