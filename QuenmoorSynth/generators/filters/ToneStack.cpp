/*
 * Turns three knob positions and a set of component values into a third-order digital filter and
 * runs it over each block. _computeSamples maps the knobs, calls toneStackCoefficients if a mapped
 * value or the sample rate has changed, then filters the input through the history in _x and _y.
 * That history carries over between blocks, including across coefficient changes, so blocks must
 * be computed in order.
 */
#include "QuenmoorSynth/generators/filters/ToneStack.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/services/FiniteState.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

constexpr double bassTaperExponent = 3.4;
// The middle weight in the expansion of (1 ± z⁻¹)³, whose coefficients have magnitudes 1, 3, 3, 1.
constexpr double bilinearBinomialThree = 3.0;

// Indexed by the model's position: fender, marshall, vox, mesa, soldano.
constexpr std::array<double, 5> capacitor1 = {2.5e-10, 4.7e-10, 5e-11, 2.5e-10, 4.7e-10};
// The tables share one model order, so a new model needs an entry at the same position in each of
// the seven.
constexpr std::array<double, 5> capacitor2 = {2e-08, 2.2e-08, 2.2e-08, 1e-07, 2e-08};
constexpr std::array<double, 5> capacitor3 = {2e-08, 2.2e-08, 2.2e-08, 4.7e-08, 2e-08};
constexpr std::array<double, 5> treblePot = {250e3, 220e3, 1e6, 250e3, 250e3};
constexpr std::array<double, 5> bassPot = {1e6, 1e6, 1e6, 250e3, 1e6};
constexpr std::array<double, 5> midPot = {25e3, 22e3, 10e3, 25e3, 25e3};
constexpr std::array<double, 5> slopeResistor = {56e3, 33e3, 100e3, 100e3, 47e3};

// Mapping NaN to 0 also matters to the change test in _computeSamples: NaN differs from itself and
// would force new coefficients on every block.
double unitClamp(double v) noexcept {
    if (!(v > 0.0)) return 0.0;
    return v < 1.0 ? v : 1.0;
}

} // namespace

std::array<double, 7> toneStackComponents(ToneStackModel model) noexcept {
    // The index is not range-checked, so the model's value must lie between 0 and 4.
    const auto i = static_cast<size_t>(model);
    return {capacitor1[i], capacitor2[i], capacitor3[i],   treblePot[i],
            bassPot[i],    midPot[i],     slopeResistor[i]};
}

double toneStackBassTaper(double bass) noexcept {
    if (!(bass >= 0.0)) return std::exp(-bassTaperExponent);
    // Subtracting 1 puts the top of the knob at exactly 1; a bass of 0.75 gives exp(−0.85), about
    // 0.427.
    return std::exp(bassTaperExponent * ((bass < 1.0 ? bass : 1.0) - 1.0));
}

ToneStackCoefficients toneStackCoefficients(ToneStackModel model, double l, double m, double t,
                                            double sampleRate) noexcept {
    // The names bind by position and must follow the order of toneStackComponents: R1 treble, R2
    // bass, R3 mid, R4 slope.
    const auto [C1, C2, C3, R1, R2, R3, R4] = toneStackComponents(model);
    const double m2 = m * m;
    const double R3s = R3 * R3;
    const double b1 = t * C1 * R1 + m * C3 * R3 + l * (C1 + C2) * R2 + (C1 + C2) * R3;
    // The (C1 + C2)·C3·R3s terms combine to m − m², so they vanish at both ends of the mid knob
    // and weigh 0.25 at its centre.
    const double b2 = t * (C1 * C2 + C1 * C3) * R1 * R4 - m2 * (C1 + C2) * C3 * R3s +
                      m * (C1 * C3 * R1 * R3 + (C1 + C2) * C3 * R3s) +
                      l * (C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C1 * C3 * R2 * R4) +
                      l * m * (C1 + C2) * C3 * R2 * R3 +
                      (C1 * C2 * R1 * R3 + C1 * C2 * R3 * R4 + C1 * C3 * R3 * R4);
    const double b3 =
        C1 * C2 * C3 *
        (l * m * (R1 * R2 * R3 + R2 * R3 * R4) - m2 * (R1 * R3s + R3s * R4) + m * (R1 * R3s + R3s * R4) +
         t * R1 * R3 * R4 - t * m * R1 * R3 * R4 + t * l * R1 * R2 * R4);
    // None of the three denominator coefficients contains t: the treble knob moves the zeros of
    // the response and leaves its poles alone.
    const double a1 = (C1 * R1 + C1 * R3 + C2 * R3 + C2 * R4 + C3 * R4) + m * C3 * R3 + l * (C1 + C2) * R2;
    const double a2 = m * (C1 * C3 * R1 * R3 - C2 * C3 * R3 * R4 + C1 * C3 * R3s + C2 * C3 * R3s) +
                      l * m * (C1 + C2) * C3 * R2 * R3 - m2 * (C1 + C2) * C3 * R3s +
                      l * (C1 * C2 * R2 * R4 + C1 * C2 * R1 * R2 + C1 * C3 * R2 * R4 + C2 * C3 * R2 * R4) +
                      (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4 + C1 * C2 * R3 * R4 + C1 * C2 * R1 * R3 +
                       C1 * C3 * R3 * R4 + C2 * C3 * R3 * R4);
    const double a3 = C1 * C2 * C3 *
                      (l * m * (R1 * R2 * R3 + R2 * R3 * R4) - m2 * (R1 * R3s + R3s * R4) +
                       m * (R3s * R4 + R1 * R3s - R1 * R3 * R4) + l * R1 * R2 * R4 + R1 * R3 * R4);

    const double c = 2.0 * sampleRate;
    const double c2 = c * c;
    const double c3 = c2 * c;
    const double three = bilinearBinomialThree;
    // Multiplying through by (1 + z⁻¹)³ turns each s^k into c^k·(1 − z⁻¹)^k·(1 + z⁻¹)^(3−k), which
    // gives the signs here; for k = 1 they are +, +, −, −. Each of b1, b2 and b3 cancels over the
    // four sums, so a constant input settles to 0.
    const double B0 = b1 * c + b2 * c2 + b3 * c3;
    const double B1 = b1 * c - b2 * c2 - three * b3 * c3;
    const double B2 = -b1 * c - b2 * c2 + three * b3 * c3;
    const double B3 = -b1 * c + b2 * c2 - b3 * c3;
    // The denominator's constant 1 expands to 1, 3, 3, 1, hence the leading terms of A0 to A3.
    const double A0 = 1.0 + a1 * c + a2 * c2 + a3 * c3;
    const double A1 = three + a1 * c - a2 * c2 - three * a3 * c3;
    const double A2 = three - a1 * c - a2 * c2 + three * a3 * c3;
    const double A3 = 1.0 - a1 * c + a2 * c2 - a3 * c3;
    // Dividing by A0 makes the weight of y[n] equal to 1, which is why only three a values are
    // returned. If A0 is 0, all coefficients become 0 and the filter outputs silence.
    const double inverse = A0 == 0.0 ? 0.0 : 1.0 / A0;
    return {{B0 * inverse, B1 * inverse, B2 * inverse, B3 * inverse},
            {A1 * inverse, A2 * inverse, A3 * inverse}};
}

ToneStack::ToneStack(ValidGeneratorInput input, ValidGeneratorInput bass, ValidGeneratorInput mid,
                     ValidGeneratorInput treble, ToneStackModel model)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , _input(input._resolvedInput())
    , _bassInput(bass._resolvedInput())
    , _midInput(mid._resolvedInput())
    , _trebleInput(treble._resolvedInput())
    , _bassIsGenerator(_bassInput.isGenerator())
    , _midIsGenerator(_midInput.isGenerator())
    , _trebleIsGenerator(_trebleInput.isGenerator())
    , model(model) {}

BlockView ToneStack::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    // The knobs are read before the input is checked, so the coefficients stay current through
    // silent blocks.
    const double l =
        toneStackBassTaper(lastGeneratorSampleOrFloat(_bassInput, _bassIsGenerator, graph, count));
    const double m = unitClamp(lastGeneratorSampleOrFloat(_midInput, _midIsGenerator, graph, count));
    const double t = unitClamp(lastGeneratorSampleOrFloat(_trebleInput, _trebleIsGenerator, graph, count));
    const double sr = graph.engine->sampleRate();
    // Comparing mapped values avoids needless work: a bass moving from 1 to 1.2 maps to 1 both
    // times.
    if (!_coeffsValid || l != _lastL || m != _lastM || t != _lastT || sr != _lastSampleRate) {
        coefficients = toneStackCoefficients(model, l, m, t, sr);
        _lastL = l;
        _lastM = m;
        _lastT = t;
        _lastSampleRate = sr;
        _coeffsValid = true;
    }
    double* out = _result.channel(0);
    const ChannelView signal = _input.calculatedSamples(graph, count).firstChannel();
    if (!signal) {
        for (int64_t i = 0; i < count; ++i)
            out[i] = 0.0;
        return _result.view();
    }
    const int64_t delivered = deliveredSamples(signal, count);
    const auto& b = coefficients.b;
    const auto& a = coefficients.a;
    double x1 = _x[0], x2 = _x[1], x3 = _x[2], y1 = _y[0], y2 = _y[1], y3 = _y[2];
    for (int64_t i = 0; i < count; ++i) {
        // Past the delivered frames the filter keeps running on zeros, so its tail rings out.
        const double x = i < delivered ? signal.data[i] : 0.0;
        double y = b[0] * x + b[1] * x1 + b[2] * x2 + b[3] * x3 - a[0] * y1 - a[1] * y2 - a[2] * y3;
        // Flushed before y enters the history, so a decaying tail ends at exact zero and does not
        // linger in denormals.
        if (std::fabs(y) < 1e-30) y = 0.0;
        out[i] = y;
        // Shifted oldest first; the reverse order would copy the newest sample into every slot.
        x3 = x2;
        x2 = x1;
        x1 = x;
        y3 = y2;
        y2 = y1;
        y1 = y;
    }
    // Checked once per block, before the history is stored for the next one.
    restartIfNotFinite(x1, x2, x3, y1, y2, y3);
    _x = {x1, x2, x3};
    _y = {y1, y2, y3};
    return _result.view();
}

} // namespace QuenmoorSynth
