// Builtin rows of the filter generators: the lag smoothers, the slew-rate limiter, the decay envelopes, the
// DC blocker, the cookbook biquads and the Butterworth band filters.
//
// Every parameter is a signal and "mul" = 1 and "add" = 0 come last. The smoothers, the slew limiter, the
// decays and the DC blocker are offered at audio and control rate with the same parameters (only LeakDC's
// default coefficient differs between its rates), the cookbook filters at audio rate only. These generators
// take any value, so no row range-checks anything. RBJBandPass reads its width as a bandwidth in octaves and
// RBJBandPassSkirt as a Q; programs cannot choose the other reading. The Butterworth band-pass and
// band-reject take an integer "order" (truncated toward zero; the filters clamp it to 1 … 8 themselves);
// their low-pass and high-pass have no row. The rows are listed by name; the registry orders the whole table.

#include "QuenmoorSynth/generators/filters/ButterworthFilters.hpp"
#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"
#include "QuenmoorSynth/generators/filters/Decay.hpp"
#include "QuenmoorSynth/generators/filters/LagSmoothers.hpp"
#include "QuenmoorSynth/generators/filters/LeakDC.hpp"
#include "QuenmoorSynth/generators/filters/Slew.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <string_view>

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

// The labels of each shape of row, shared by its parameter list and its make function so the two cannot
// disagree.
struct LagLabels {
    static constexpr std::string_view first = "time";
};
struct DecayLabels {
    static constexpr std::string_view first = "decayTime";
};
struct LeakDCLabels {
    static constexpr std::string_view first = "coef";
};
struct UpDownLabels {
    static constexpr std::string_view first = "lagUp";
    static constexpr std::string_view second = "lagDown";
};
struct Decay2Labels {
    static constexpr std::string_view first = "attackTime";
    static constexpr std::string_view second = "decayTime";
};
struct SlewLabels {
    static constexpr std::string_view first = "up";
    static constexpr std::string_view second = "dn";
};
struct QLabels {
    static constexpr std::string_view first = "freq";
    static constexpr std::string_view second = "q";
};
struct BandwidthLabels {
    static constexpr std::string_view first = "freq";
    static constexpr std::string_view second = "bandwidth";
};
struct PeakingLabels {
    static constexpr std::string_view first = "freq";
    static constexpr std::string_view second = "gain";
    static constexpr std::string_view third = "q";
};
struct ShelfLabels {
    static constexpr std::string_view first = "freq";
    static constexpr std::string_view second = "gain";
    static constexpr std::string_view third = "slope";
};

DSLParameter required(std::string_view label) {
    return DSLParameter::signal(std::string(label));
}

/// "input", one further signal, "mul", "add"; `Generator(input, first, mul, add)`.
template <class Generator, class Labels>
ValidGeneratorInput makeInputAndOne(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput first = arguments.input(Labels::first);
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(input), std::move(first), std::move(mul), std::move(add));
}

/// "input", two further signals, "mul", "add"; `Generator(input, first, second, mul, add)`.
template <class Generator, class Labels>
ValidGeneratorInput makeInputAndTwo(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput first = arguments.input(Labels::first);
    ValidGeneratorInput second = arguments.input(Labels::second);
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(input), std::move(first), std::move(second), std::move(mul),
                           std::move(add));
}

/// "input", three further signals, "mul", "add"; `Generator(input, first, second, third, mul, add)`.
template <class Generator, class Labels>
ValidGeneratorInput makeInputAndThree(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput first = arguments.input(Labels::first);
    ValidGeneratorInput second = arguments.input(Labels::second);
    ValidGeneratorInput third = arguments.input(Labels::third);
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<Generator>(std::move(input), std::move(first), std::move(second), std::move(third),
                           std::move(mul), std::move(add));
}

/// The two band-passes: "input", "freq", the width, "mul", "add", the width read as `mode` says.
template <class Family, class Labels, typename Family::WidthMode mode>
ValidGeneratorInput makeBandPass(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput freq = arguments.input(Labels::first);
    ValidGeneratorInput width = arguments.input(Labels::second);
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<typename Family::Audio>(std::move(input), std::move(freq), mode, std::move(width),
                                        std::move(mul), std::move(add));
}

/// The Butterworth band filters: "input", "lowFreq", "highFreq", "order" (integer), "mul", "add".
template <class Family>
ValidGeneratorInput makeButterworthBand(DSLRowArguments& arguments) {
    ValidGeneratorInput input = arguments.input("input");
    ValidGeneratorInput lowFreq = arguments.input("lowFreq");
    ValidGeneratorInput highFreq = arguments.input("highFreq");
    const int64_t order = arguments.integer("order");
    ValidGeneratorInput mul = arguments.input("mul");
    ValidGeneratorInput add = arguments.input("add");
    return make<typename Family::Audio>(std::move(input), std::move(lowFreq), std::move(highFreq), order,
                                        std::move(mul), std::move(add));
}

/// "input" and the required signals of `Labels`, then "mul" and "add".
template <class Labels>
std::vector<DSLParameter> inputAndTwoParameters() {
    return {DSLParameter::signal("input"), required(Labels::first), required(Labels::second),
            DSLParameter::mul(), DSLParameter::add()};
}

template <class Labels>
std::vector<DSLParameter> inputAndThreeParameters() {
    return {DSLParameter::signal("input"), required(Labels::first), required(Labels::second),
            required(Labels::third),       DSLParameter::mul(),     DSLParameter::add()};
}

/// The audio and control rows of a name, sharing one parameter list.
void addBothRates(std::vector<DSLBuiltin>& rows, const char* name,
                  const std::vector<DSLParameter>& parameters, DSLBuiltin::MakeFunction audio,
                  DSLBuiltin::MakeFunction control) {
    rows.push_back({name, DSLRate::audio, parameters, audio});
    rows.push_back({name, DSLRate::control, parameters, control});
}

/// Lag and Lag2: "input", "time" (both required).
template <class Family>
void addLag(std::vector<DSLBuiltin>& rows, const char* name) {
    const std::vector<DSLParameter> parameters = {DSLParameter::signal("input"), required(LagLabels::first),
                                                  DSLParameter::mul(), DSLParameter::add()};
    addBothRates(rows, name, parameters, makeInputAndOne<typename Family::Audio, LagLabels>,
                 makeInputAndOne<typename Family::Control, LagLabels>);
}

/// LagUpDown, Lag2UpDown, Decay2: "input" and two required signals.
template <class Family, class Labels>
void addInputAndTwo(std::vector<DSLBuiltin>& rows, const char* name) {
    addBothRates(rows, name, inputAndTwoParameters<Labels>(), makeInputAndTwo<typename Family::Audio, Labels>,
                 makeInputAndTwo<typename Family::Control, Labels>);
}

/// The cookbook members set by a frequency and a Q (all required).
template <class Family>
void addQFilter(std::vector<DSLBuiltin>& rows, const char* name) {
    rows.push_back({name, DSLRate::audio, inputAndTwoParameters<QLabels>(),
                    makeInputAndTwo<typename Family::Audio, QLabels>});
}

/// The cookbook members set by a frequency, a gain in dB and a Q or a slope (all required).
template <class Family, class Labels>
void addGainFilter(std::vector<DSLBuiltin>& rows, const char* name) {
    rows.push_back({name, DSLRate::audio, inputAndThreeParameters<Labels>(),
                    makeInputAndThree<typename Family::Audio, Labels>});
}

std::vector<DSLBuiltin> filterRows() {
    using namespace QuenmoorSynth;
    std::vector<DSLBuiltin> rows;

    const std::vector<DSLParameter> butterworthBand = {
        DSLParameter::signal("input"),  required("lowFreq"), required("highFreq"),
        DSLParameter::integer("order"), DSLParameter::mul(), DSLParameter::add()};
    rows.push_back(
        {"ButterworthBandPass", DSLRate::audio, butterworthBand, makeButterworthBand<ButterworthBandPass>});
    rows.push_back({"ButterworthBandReject", DSLRate::audio, butterworthBand,
                    makeButterworthBand<ButterworthBandReject>});

    const std::vector<DSLParameter> decay = {DSLParameter::signal("input"), required(DecayLabels::first),
                                             DSLParameter::mul(), DSLParameter::add()};
    addBothRates(rows, "Decay", decay, makeInputAndOne<Decay::Audio, DecayLabels>,
                 makeInputAndOne<Decay::Control, DecayLabels>);
    addInputAndTwo<Decay2, Decay2Labels>(rows, "Decay2");
    addLag<Lag>(rows, "Lag");
    addLag<Lag2>(rows, "Lag2");
    addInputAndTwo<Lag2UpDown, UpDownLabels>(rows, "Lag2UpDown");
    addInputAndTwo<LagUpDown, UpDownLabels>(rows, "LagUpDown");

    // The same labels at both rates, but a coefficient suited to each rate by default.
    const auto leakDC = [](double coef) {
        return std::vector<DSLParameter>{DSLParameter::signal("input"),
                                         DSLParameter::signal(std::string(LeakDCLabels::first), coef),
                                         DSLParameter::mul(), DSLParameter::add()};
    };
    rows.push_back({"LeakDC", DSLRate::audio, leakDC(leakDCDefaultAudioCoef),
                    makeInputAndOne<LeakDC::Audio, LeakDCLabels>});
    rows.push_back({"LeakDC", DSLRate::control, leakDC(leakDCDefaultControlCoef),
                    makeInputAndOne<LeakDC::Control, LeakDCLabels>});

    addQFilter<RBJAllPass>(rows, "RBJAllPass");
    rows.push_back({"RBJBandPass", DSLRate::audio, inputAndTwoParameters<BandwidthLabels>(),
                    makeBandPass<RBJBandPass, BandwidthLabels, RBJBandPass::WidthMode::bandwidth>});
    rows.push_back({"RBJBandPassSkirt", DSLRate::audio, inputAndTwoParameters<QLabels>(),
                    makeBandPass<RBJBandPassSkirt, QLabels, RBJBandPassSkirt::WidthMode::q>});
    addQFilter<RBJHighPass>(rows, "RBJHighPass");
    addGainFilter<RBJHighShelf, ShelfLabels>(rows, "RBJHighShelf");
    addQFilter<RBJLowPass>(rows, "RBJLowPass");
    addGainFilter<RBJLowShelf, ShelfLabels>(rows, "RBJLowShelf");
    addQFilter<RBJNotch>(rows, "RBJNotch");
    addGainFilter<RBJPeakingEQ, PeakingLabels>(rows, "RBJPeakingEQ");

    // Slew's limits default to one unit per second each way.
    const std::vector<DSLParameter> slew = {
        DSLParameter::signal("input"), DSLParameter::signal(std::string(SlewLabels::first), 1),
        DSLParameter::signal(std::string(SlewLabels::second), 1), DSLParameter::mul(), DSLParameter::add()};
    addBothRates(rows, "Slew", slew, makeInputAndTwo<Slew::Audio, SlewLabels>,
                 makeInputAndTwo<Slew::Control, SlewLabels>);
    return rows;
}

const DSLRowSource filterRowSource(filterRows);

} // namespace

} // namespace QuenmoorLiveCompile
