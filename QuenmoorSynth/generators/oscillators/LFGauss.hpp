#pragma once

// LFGauss: a train of Gaussian bells, one per period. For a phase p in [0, 1) and a width w (the standard
// deviation in half periods) the output is exp(-0.5 u^2) with u = (2p - 1) / max(w, 1e-6): 1 in the middle
// of the cycle and exp(-1 / (2 w^2)) at its ends, not lifted to reach 0 there. The phase advances by
// 1 / (max(period, 1e-6) * sr) per sample (the period in seconds) and wraps into [0, 1) after every step;
// the start phase is the `phase` argument reduced into [0, 1) (-0.25 starts at 0.75). A phase that is no
// longer finite after a block (a NaN or zero-length period) starts again at the start phase.
//
// Audio rate: each sample is the bell at the current phase, then the phase advances. A generator period or
// width is read per sample (a period frame beyond its block reads 1e-6, a period block without a channel
// stops the phase; a width beyond its block or without a channel reads 0, that is 1e-6), a constant once
// per call. Control rate (one value per segment): the phase advances by the whole segment first and the
// segment ramps from the previous value to the bell at the new phase.
//
// Cost per sample: one exponential; a constant period costs one division per call.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// `LFGauss::Audio(period, width, phase, mul, add)`, `LFGauss::Control(...)`.
struct LFGauss {
    class Base : public GeneratorBase {
    public:
        /// The period in seconds and the width, resolved.
        const ValidGeneratorInput periodInput;
        const ValidGeneratorInput widthInput;
        const bool periodIsGenerator;
        const bool widthIsGenerator;
        /// The position in the cycle, in [0, 1).
        double _phase;
        /// Where the phase starts, and starts again when it stops being finite.
        const double _startPhase;
        const MulAddSpec _mulAdd;

        /// The bell at phase p with width w.
        static double waveform(double p, double w) noexcept;
        /// p after an increment has been added: back into [0, 1).
        static double wrappedPhase(double p) noexcept;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput period, ValidGeneratorInput width,
             double phase, ValidGeneratorInput mul, ValidGeneratorInput add);
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput period, ValidGeneratorInput width, double phase, ValidGeneratorInput mul,
              ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput period, ValidGeneratorInput width, double phase, ValidGeneratorInput mul,
                ValidGeneratorInput add);

        /// The value the previous segment's ramp ended at.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
