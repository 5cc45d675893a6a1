#pragma once

// ToneStack: the passive bass–mid–treble network of a guitar amplifier (three potentiometers, three
// capacitors, a slope resistor) as a third-order filter. The closed-form analogue transfer function
//     H(s) = (b1·s + b2·s² + b3·s³) / (1 + a1·s + a2·s² + a3·s³)
// of the component values and knob positions is discretised with the bilinear transform s = 2·sr·(1 − z⁻¹)/
// (1 + z⁻¹), without pre-warping, and run in direct form I. The numerator has no constant term: the stack
// blocks 0 Hz.
//
// Knobs, read once per block (a generator's last sample of the block, else floatValue): bass through the
// taper exp(3.4·(min(b, 1) − 1)) (0.0334 at 0, 0.183 at 0.5, 1 at 1; below 0 or NaN as 0), mid and treble
// linear, clamped to [0, 1] (NaN as 0). The coefficients are recomputed only when a mapped knob or the sample
// rate changes; the history carries over unsmoothed. An input without a channel gives a silent block and
// keeps the history; frames past the end of a short input block read 0. Outputs below 1e-30 become 0. No
// multiply-add.
//
// Component sets (C1, C2, C3 in farads; R1 treble, R2 bass, R3 mid potentiometers, R4 slope resistor, ohms):
// fender 250 pF, 20 nF, 20 nF, 250 k, 1 M, 25 k, 56 k; marshall 470 pF, 22 nF, 22 nF, 220 k, 1 M, 22 k, 33 k;
// vox 50 pF, 22 nF, 22 nF, 1 M, 1 M, 10 k, 100 k; mesa 250 pF, 100 nF, 47 nF, 250 k, 250 k, 25 k, 100 k;
// soldano 470 pF, 20 nF, 20 nF, 250 k, 1 M, 25 k, 47 k.
//
// Cost per sample: seven multiplications; a few hundred per coefficient change.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/services/ParameterEnumerations.hpp"

#include <array>
#include <cstdint>

namespace QuenmoorSynth {

/// The digital coefficients: b0 … b3 of x[n] … x[n−3], a1 … a3 of y[n−1] … y[n−3] (subtracted).
struct ToneStackCoefficients {
    std::array<double, 4> b{};
    std::array<double, 3> a{};
};

/// The component values of a model: C1, C2, C3, R1, R2, R3, R4.
std::array<double, 7> toneStackComponents(ToneStackModel model) noexcept;
/// The bass taper.
double toneStackBassTaper(double bass) noexcept;
/// The coefficients for mapped knob values l (after the taper), m and t at a sample rate.
ToneStackCoefficients toneStackCoefficients(ToneStackModel model, double l, double m, double t,
                                            double sampleRate) noexcept;

/// `ToneStack(input, bass, mid, treble, model)`.
class ToneStack final : public GeneratorBase {
public:
    ToneStack(ValidGeneratorInput input, ValidGeneratorInput bass, ValidGeneratorInput mid,
              ValidGeneratorInput treble, ToneStackModel model);

    const ValidGeneratorInput _input;
    const ValidGeneratorInput _bassInput;
    const ValidGeneratorInput _midInput;
    const ValidGeneratorInput _trebleInput;
    const bool _bassIsGenerator;
    const bool _midIsGenerator;
    const bool _trebleIsGenerator;
    const ToneStackModel model;
    ToneStackCoefficients coefficients{{1.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    std::array<double, 3> _x{};
    std::array<double, 3> _y{};
    bool _coeffsValid = false;
    double _lastL = -1.0;
    double _lastM = -1.0;
    double _lastT = -1.0;
    double _lastSampleRate = 0.0;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
