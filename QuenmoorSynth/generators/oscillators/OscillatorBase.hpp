#pragma once

// The phase oscillators driven by a frequency input: sawtooth, square, triangle and variable-width pulse,
// naive (LFSawtooth, LFSquare, LFTriangle, LFDutyCycle) or band-limited (OscSawtooth, OscSquare, OscTriangle,
// OscDutyCycle). All of them share one phase, counted in cycles and kept in [0, 1), which advances by
// frequency / sample rate per sample:
//
//   sawtooth   w(p) = (p + p) - 1                      -1 at p = 0, rising, falling step at the cycle start
//   square     w(p) = +1 when 0.5 > p, else -1          high for the first half cycle
//   triangle   w(p) = 4p - 1 when 0.5 > p, else 3 - 4p  -1 at p = 0, +1 at p = 0.5
//   pulse      w(p) = +1 when d > p, else -1            high for the first d of each cycle
//
// A phase of exactly 0.5 is low for the square and falling for the triangle; a phase equal to the duty cycle
// is low. The duty cycle is clamped to [0, 1] (a NaN passes through and keeps the pulse low).
//
// The start phase is the `phase` argument reduced into [0, 1) (-0.25 starts three quarters in). After every
// increment one subtraction or addition brings the phase back into range; a remainder serves increments of a
// whole cycle or more in either direction. A phase that stops being finite (a NaN or infinite frequency or
// start phase) goes back to 0, so one bad frequency value never leaves the oscillator silent or producing
// NaN: it carries on from the next finite value.
//
// Audio rate: each sample is the waveform at the current phase, then the phase advances. A generator
// frequency (and duty cycle) is read per sample, 0 past the end of its block and 0 throughout when it
// delivers no channel; any other input once per call. Control rate (one value per segment): the phase
// advances by the whole segment first, and the segment ramps from the previous raw value to the naive
// waveform at the new phase; frequency and duty cycle are read once (a generator's first sample).
//
// Cost per sample: a few comparisons and one addition; a remainder only when the phase is still out of range.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/InterleavedGenerator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <utility>

namespace QuenmoorSynth {

enum class OscillatorWaveform : uint8_t { sawtooth, square, triangle, pulse };

/// Whether the audio rate smooths the waveform's steps and corners (the control rate never does).
enum class OscillatorBandLimit : uint8_t { naive, bandLimited };

class OscillatorBase : public GeneratorBase {
public:
    /// The frequency in Hz, resolved.
    const ValidGeneratorInput _freqInput;
    const bool _freqIsGenerator;
    /// The phase in cycles, in [0, 1] (exactly 1 only when a tiny negative start phase rounds up to it).
    double _phase;
    const MulAddSpec _mulAdd;

    /// `phase` reduced into [0, 1): phase - trunc(phase), plus 1 when negative; 0 for a NaN or infinity.
    static double startPhase(double phase) noexcept;

protected:
    OscillatorBase(GeneratorConformance conformance, ValidGeneratorInput freq, double phase,
                   ValidGeneratorInput mul, ValidGeneratorInput add);

    /// One audio-rate block. `dutyCycle` is the resolved duty-cycle input of a pulse, null for the others.
    BlockView _audioSamples(const SynthGraph& graph, int64_t count, OscillatorWaveform waveform,
                            OscillatorBandLimit bandLimit, const ValidGeneratorInput* dutyCycle,
                            bool dutyCycleIsGenerator);
    /// Computes those of `members` (audio-rate oscillators of one waveform) together whose frequency and
    /// multiply-add are plain numbers, whose increment is positive and at most half a cycle and that have
    /// not been computed in this segment; each gets the block its own computation would give.
    static void _audioSamplesTogether(const SynthGraph& graph, int64_t count, OscillatorWaveform waveform,
                                      OscillatorBandLimit bandLimit, GeneratorBase* const* members,
                                      int64_t memberCount);
    /// Its own state alone when the frequency and the multiply-add are plain numbers (what
    /// _audioSamplesTogether computes); unknown otherwise.
    ComputationReads _plainInputReads() const noexcept;
    /// One control-rate segment; `rampTarget` is the control class's raw value of the previous segment.
    BlockView _controlSamples(const SynthGraph& graph, int64_t count, OscillatorWaveform waveform,
                              const ValidGeneratorInput* dutyCycle, bool dutyCycleIsGenerator,
                              double& rampTarget);
};

/// An oscillator with a duty-cycle input, resolved before the frequency.
class DutyCycleOscillatorBase : public OscillatorBase {
public:
    /// The fraction of each period, from its start, during which the pulse is high; resolved.
    const ValidGeneratorInput _dutyCycleInput;
    const bool _dutyCycleIsGenerator;

protected:
    DutyCycleOscillatorBase(GeneratorConformance conformance, ValidGeneratorInput freq,
                            ValidGeneratorInput dutyCycle, double phase, ValidGeneratorInput mul,
                            ValidGeneratorInput add);

private:
    DutyCycleOscillatorBase(ValidGeneratorInput resolvedDutyCycle, GeneratorConformance conformance,
                            ValidGeneratorInput freq, double phase, ValidGeneratorInput mul,
                            ValidGeneratorInput add);
};

/// A family of one fixed waveform: `Family::Audio(freq, phase, mul, add)`, `Family::Control(...)`.
template <OscillatorWaveform waveform, OscillatorBandLimit bandLimit>
struct PhaseOscillatorFamily {
    class Base : public OscillatorBase {
    protected:
        using OscillatorBase::OscillatorBase;
    };

    /// Several of one family, each feeding a filter of a sum, run side by side (InterleavedGenerator).
    class Audio final : public Base, public InterleavedGenerator {
    public:
        Audio(ValidGeneratorInput freq, double phase, ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::audioGenerator, std::move(freq), phase, std::move(mul),
                   std::move(add)) {}

        void _computeInterleaved(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                 int64_t memberCount) override {
            OscillatorBase::_audioSamplesTogether(graph, count, waveform, bandLimit, members, memberCount);
        }
        ComputationReads _computationReads() const noexcept override { return this->_plainInputReads(); }

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return this->_audioSamples(graph, count, waveform, bandLimit, nullptr, false);
        }
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput freq, double phase, ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::blockRateControlGenerator, std::move(freq), phase, std::move(mul),
                   std::move(add)) {}

        /// The raw waveform value of the latest segment, where the next segment's ramp starts.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return this->_controlSamples(graph, count, waveform, nullptr, false, _rampTarget);
        }
    };

    using AudioType = Audio;
    using ControlType = Control;
};

/// The pulse family: `Family::Audio(freq, dutyCycle, phase, mul, add)`, `Family::Control(...)`.
template <OscillatorBandLimit bandLimit>
struct PulseOscillatorFamily {
    class Base : public DutyCycleOscillatorBase {
    protected:
        using DutyCycleOscillatorBase::DutyCycleOscillatorBase;
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput freq, ValidGeneratorInput dutyCycle, double phase, ValidGeneratorInput mul,
              ValidGeneratorInput add)
            : Base(GeneratorConformance::audioGenerator, std::move(freq), std::move(dutyCycle), phase,
                   std::move(mul), std::move(add)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return this->_audioSamples(graph, count, OscillatorWaveform::pulse, bandLimit,
                                       &this->_dutyCycleInput, this->_dutyCycleIsGenerator);
        }
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput freq, ValidGeneratorInput dutyCycle, double phase,
                ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::blockRateControlGenerator, std::move(freq), std::move(dutyCycle),
                   phase, std::move(mul), std::move(add)) {}

        /// The raw waveform value of the latest segment, where the next segment's ramp starts.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return this->_controlSamples(graph, count, OscillatorWaveform::pulse, &this->_dutyCycleInput,
                                         this->_dutyCycleIsGenerator, _rampTarget);
        }
    };

    using AudioType = Audio;
    using ControlType = Control;
};

// The naive oscillators: they alias at audio frequencies, which low-frequency modulation never reaches.

struct LFSawtooth : PhaseOscillatorFamily<OscillatorWaveform::sawtooth, OscillatorBandLimit::naive> {};
struct LFSquare : PhaseOscillatorFamily<OscillatorWaveform::square, OscillatorBandLimit::naive> {};
struct LFTriangle : PhaseOscillatorFamily<OscillatorWaveform::triangle, OscillatorBandLimit::naive> {};
struct LFDutyCycle : PulseOscillatorFamily<OscillatorBandLimit::naive> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct PhaseOscillatorFamily<OscillatorWaveform::sawtooth, OscillatorBandLimit::naive>;
extern template struct PhaseOscillatorFamily<OscillatorWaveform::square, OscillatorBandLimit::naive>;
extern template struct PhaseOscillatorFamily<OscillatorWaveform::triangle, OscillatorBandLimit::naive>;
extern template struct PulseOscillatorFamily<OscillatorBandLimit::naive>;

} // namespace QuenmoorSynth
