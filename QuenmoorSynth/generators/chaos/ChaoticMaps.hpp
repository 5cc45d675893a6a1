#pragma once

// Chaotic maps: nine iterated maps stepped at a chosen frequency and read between their values.
//
// ChaoticBase does the timing, the history and the reading; ChaoticMap holds a map's parameter inputs, its
// state and its start values, and a map is a kernel of one step. The step frequency f (iterations per second)
// gives the increment inc = f / sampleRate per output sample, at most 64 (so at most 64 steps per sample); an
// increment that is not above 0 or not finite (a frequency of 0, below 0, NaN or infinite over the rate)
// counts as 0 and holds the output where it is. The base keeps the last four map values h-1, h0, h1, h2 and a
// phase in [0, 1) between h0 and h1; each whole unit of phase shifts the history and steps the map once. The
// output at phase t is
//   none    h0
//   linear  (h1 - h0) t + h0
//   cubic   Catmull-Rom through h-1, h0, h1, h2 (interpolate() of TableInterpolation.hpp)
// The first computation reads the parameters and then fills the history with four steps, so the first value
// heard is the map's second iterate. Audio computes every sample (value first, then the advance); Control
// advances a whole segment at once (inc x count) and ramps from the value it reached before (0 at first).
// freq and every parameter are read once per block with floatValue. Cost: one virtual step per iteration,
// a few multiplies per sample.
//
// The maps, with the old values on every right-hand side; each returns its new x (Hénon its new value):
//   CuspStepped(a, b; xi)                 x = a - b sqrt|x|
//   FBSineStepped(im, fb, a, c; xi, yi)   x = sin(im y + fb x), y = wrap(a y + c)
//   GbmanStepped(; xi, yi)                x = 1 - y + |x|, y = old x
//   HenonStepped(a, b; x0, x1)            new = 1 - a xn^2 + b xnm1, then xnm1 = xn, xn = new
//   LatoocarfianStepped(a, b, c, d; xi, yi)  x = sin(b y) + c sin(b x), y = sin(a x) + d sin(a y)
//   LinCongStepped(a, c, m; xi)           x = a x + c, reduced modulo m when m > 0
//   LorenzLinear(s, r, b, h; xi, yi, zi)  one Euler step of size h of the Lorenz system
//   QuadStepped(a, b, c; xi)              x = a x^2 + b x + c
//   StandardStepped(k; xi, yi)            y = wrap(y + k sin x), then x = wrap(x + new y)
// where wrap(v) = v - 2 pi floor(v / 2 pi), in [0, 2 pi) (a value that rounds up to 2 pi becomes 0). No map
// value is clamped: a map that diverges puts infinities or NaN into the history and so into the output. A
// state that is no longer finite after a step (from divergence or a parameter that is not a number) starts
// again from the constructor's initial values, so the map plays on once its parameters are usable again.

#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace QuenmoorSynth {

/// The maps' customary step frequency, for callers to pass; no constructor has a default.
inline constexpr double chaoticDefaultFrequency = 22050.0;

/// The map engine every chaotic map derives from: step frequency, history, interpolation and output.
class ChaoticBase : public GeneratorBase {
public:
    /// Map steps per second.
    const ValidGeneratorInput _freqInput;
    const MulAddSpec _mulAdd;
    const TableInterpolation _interpolation;
    /// The last four map values: the output moves from _h0 towards _h1.
    double _hM1 = 0.0, _h0 = 0.0, _h1 = 0.0, _h2 = 0.0;
    /// Position between _h0 (0) and _h1 (1), kept below 1.
    double _phase = 0.0;
    /// The history has been filled.
    bool _seeded = false;
    /// The control kernel's last value before the multiply-add; 0 at first.
    double _rampTarget = 0.0;

    /// The increment per sample for a step frequency: f / sampleRate, held to [0, 64]; 0 for anything not
    /// finite or not above 0.
    static double increment(double freq, double sampleRate) noexcept;

protected:
    ChaoticBase(GeneratorConformance conformance, ValidGeneratorInput freq, TableInterpolation interpolation,
                ValidGeneratorInput mul, ValidGeneratorInput add);

    /// Advances the map by one iteration and returns its new value.
    virtual double _step() { return 0.0; }
    /// Reads every parameter input once for this block.
    virtual void _readParameters(const SynthGraph& /*graph*/) {}

    BlockView _computeAudioSamples(const SynthGraph& graph, int64_t count);
    BlockView _computeControlSamples(const SynthGraph& graph, int64_t count);

private:
    void seedIfNeeded();
    double valueAtPhase() const noexcept;
    void advance(double phaseIncrement);
};

/// The audio class of a map: every sample.
template <class MapBase>
class ChaoticAudio final : public MapBase {
public:
    /// The map's own constructor arguments: (freq, parameters..., initial state..., interpolation, mul, add).
    template <class... Arguments>
    explicit ChaoticAudio(Arguments&&... arguments)
        : MapBase(GeneratorConformance::audioGenerator, std::forward<Arguments>(arguments)...) {}

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
        this->_checkCount(count);
        return this->_computeAudioSamples(graph, count);
    }
};

/// The control class of a map: block-rate, one advance per segment.
template <class MapBase>
class ChaoticControl final : public MapBase {
public:
    template <class... Arguments>
    explicit ChaoticControl(Arguments&&... arguments)
        : MapBase(GeneratorConformance::blockRateControlGenerator, std::forward<Arguments>(arguments)...) {}

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
        this->_checkCount(count);
        return this->_computeControlSamples(graph, count);
    }
};

namespace ChaoticMapDetail {

/// One constructor parameter per map parameter (a signal) and per start value (a number).
template <std::size_t>
struct ParameterInput {
    using type = ValidGeneratorInput;
};
template <std::size_t>
struct StartValue {
    using type = double;
};

} // namespace ChaoticMapDetail

/// What a map's kernel names, for `struct K : ChaoticMapKernel<P, S>`, which supplies
///   static double step(State&, const Parameters&) noexcept;   // one iteration; returns the new value
/// with the parameters and the state in constructor order.
template <std::size_t P, std::size_t S>
struct ChaoticMapKernel {
    static constexpr std::size_t parameterCount = P;
    static constexpr std::size_t stateCount = S;
    using Parameters = std::array<double, P>;
    using State = std::array<double, S>;
};

/// A chaotic map: `Map::Audio(freq, parameters..., start values..., interpolation, mul, add)` and
/// `Map::Control` with the same arguments. The parameters are read once per block; a step whose state is not
/// finite afterwards puts the start values back (the step's value still goes into the history).
template <class Kernel, class = std::make_index_sequence<Kernel::parameterCount>,
          class = std::make_index_sequence<Kernel::stateCount>>
struct ChaoticMap;

template <class Kernel, std::size_t... P, std::size_t... S>
struct ChaoticMap<Kernel, std::index_sequence<P...>, std::index_sequence<S...>> {
    class Base : public ChaoticBase {
    public:
        const std::array<ValidGeneratorInput, Kernel::parameterCount> parameterInputs;
        /// The parameters as read for this block.
        typename Kernel::Parameters parameters{};
        typename Kernel::State state;
        const typename Kernel::State initialState;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput freq,
             typename ChaoticMapDetail::ParameterInput<P>::type... inputs,
             typename ChaoticMapDetail::StartValue<S>::type... startValues, TableInterpolation interpolation,
             ValidGeneratorInput mul, ValidGeneratorInput add)
            : ChaoticBase(conformance, std::move(freq), interpolation, std::move(mul), std::move(add))
            , parameterInputs{inputs._resolvedInput()...}
            , state{startValues...}
            , initialState{startValues...} {}

        double _step() override {
            const double value = Kernel::step(state, parameters);
            if (!(std::isfinite(state[S]) && ...)) state = initialState;
            return value;
        }

        void _readParameters(const SynthGraph& graph) override {
            ((parameters[P] = parameterInputs[P].floatValue(graph)), ...);
        }
    };
    using Audio = ChaoticAudio<Base>;
    using Control = ChaoticControl<Base>;
    using AudioType = Audio;
    using ControlType = Control;
};

/// a, b; x.
struct CuspKernel : ChaoticMapKernel<2, 1> {
    static double step(State& state, const Parameters& parameters) noexcept;
};
/// `CuspStepped::Audio(freq, a, b, xi, interpolation, mul, add)`, `CuspStepped::Control(...)`.
struct CuspStepped : ChaoticMap<CuspKernel> {};

/// im, fb, a, c; x, y.
struct FBSineKernel : ChaoticMapKernel<4, 2> {
    static double step(State& state, const Parameters& parameters) noexcept;
};
/// `FBSineStepped::Audio(freq, im, fb, a, c, xi, yi, interpolation, mul, add)`, `Control(...)`.
struct FBSineStepped : ChaoticMap<FBSineKernel> {};

/// No parameters; x, y.
struct GbmanKernel : ChaoticMapKernel<0, 2> {
    static double step(State& state, const Parameters& parameters) noexcept;
};
/// `GbmanStepped::Audio(freq, xi, yi, interpolation, mul, add)`, `Control(...)`; no parameters.
struct GbmanStepped : ChaoticMap<GbmanKernel> {};

/// a, b; the value before the latest, the latest.
struct HenonKernel : ChaoticMapKernel<2, 2> {
    static double step(State& state, const Parameters& parameters) noexcept;
};
/// `HenonStepped::Audio(freq, a, b, x0, x1, interpolation, mul, add)`, `Control(...)`: x0 is the value
/// before x1.
struct HenonStepped : ChaoticMap<HenonKernel> {};

/// a, b, c, d; x, y.
struct LatoocarfianKernel : ChaoticMapKernel<4, 2> {
    static double step(State& state, const Parameters& parameters) noexcept;
};
/// `LatoocarfianStepped::Audio(freq, a, b, c, d, xi, yi, interpolation, mul, add)`, `Control(...)`.
struct LatoocarfianStepped : ChaoticMap<LatoocarfianKernel> {};

/// a, c, m; x.
struct LinCongKernel : ChaoticMapKernel<3, 1> {
    static double step(State& state, const Parameters& parameters) noexcept;
};
/// `LinCongStepped::Audio(freq, a, c, m, xi, interpolation, mul, add)`, `Control(...)`: a modulus m of 0 or
/// below never wraps.
struct LinCongStepped : ChaoticMap<LinCongKernel> {};

/// s, r, b, h; x, y, z.
struct LorenzKernel : ChaoticMapKernel<4, 3> {
    static double step(State& state, const Parameters& parameters) noexcept;
};
/// `LorenzLinear::Audio(freq, s, r, b, h, xi, yi, zi, interpolation, mul, add)`, `Control(...)`: outputs x.
struct LorenzLinear : ChaoticMap<LorenzKernel> {};

/// a, b, c; x.
struct QuadKernel : ChaoticMapKernel<3, 1> {
    static double step(State& state, const Parameters& parameters) noexcept;
};
/// `QuadStepped::Audio(freq, a, b, c, xi, interpolation, mul, add)`, `Control(...)`.
struct QuadStepped : ChaoticMap<QuadKernel> {};

/// k; x, y.
struct StandardKernel : ChaoticMapKernel<1, 2> {
    static double step(State& state, const Parameters& parameters) noexcept;
};
/// `StandardStepped::Audio(freq, k, xi, yi, interpolation, mul, add)`, `Control(...)`: x and y in [0, 2 pi).
struct StandardStepped : ChaoticMap<StandardKernel> {};

extern template class ChaoticAudio<CuspStepped::Base>;
extern template class ChaoticControl<CuspStepped::Base>;
extern template class ChaoticAudio<FBSineStepped::Base>;
extern template class ChaoticControl<FBSineStepped::Base>;
extern template class ChaoticAudio<GbmanStepped::Base>;
extern template class ChaoticControl<GbmanStepped::Base>;
extern template class ChaoticAudio<HenonStepped::Base>;
extern template class ChaoticControl<HenonStepped::Base>;
extern template class ChaoticAudio<LatoocarfianStepped::Base>;
extern template class ChaoticControl<LatoocarfianStepped::Base>;
extern template class ChaoticAudio<LinCongStepped::Base>;
extern template class ChaoticControl<LinCongStepped::Base>;
extern template class ChaoticAudio<LorenzLinear::Base>;
extern template class ChaoticControl<LorenzLinear::Base>;
extern template class ChaoticAudio<QuadStepped::Base>;
extern template class ChaoticControl<QuadStepped::Base>;
extern template class ChaoticAudio<StandardStepped::Base>;
extern template class ChaoticControl<StandardStepped::Base>;

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct ChaoticMap<CuspKernel>;
extern template struct ChaoticMap<FBSineKernel>;
extern template struct ChaoticMap<GbmanKernel>;
extern template struct ChaoticMap<HenonKernel>;
extern template struct ChaoticMap<LatoocarfianKernel>;
extern template struct ChaoticMap<LinCongKernel>;
extern template struct ChaoticMap<LorenzKernel>;
extern template struct ChaoticMap<QuadKernel>;
extern template struct ChaoticMap<StandardKernel>;

} // namespace QuenmoorSynth
