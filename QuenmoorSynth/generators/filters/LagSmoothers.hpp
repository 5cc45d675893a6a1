#pragma once

// Lag smoothers: one-pole low-pass sections whose time is a 60 dB time in seconds, so that after `time`
// seconds a step in the input has been followed to within 0.001 of its height.
//
//   Lag          y = c·y1 + (1 − c)·x
//   Lag2         two equal sections in cascade, one coefficient for both
//   LagUpDown    one section whose coefficient is that of lagUp while the output is at or below the input
//                (a tie counts as rising) and that of lagDown otherwise (NaN included)
//   Lag2UpDown   two such sections in cascade; each compares its own input with its own state
//
// c = exp(ln(0.001) / max(1, T·R)) for a time T > 0, else 0 (the output follows the input at once); R is the
// sample rate at audio rate and sampleRate / blockSize at control rate. A time that is a generator delivering
// a channel is read per sample (a short block holds its last value) and costs one exponential per sample;
// any other time is read once per call, and its coefficient is computed once per call.
//
// Audio: every sample; frames the input does not deliver read as 0. Control: one step per segment from the
// input's and the times' single values, held over the segment. The state starts at 0 (the output rises from
// 0 towards the input), is flushed to 0 below 1e-30 once per block (the samples written keep their values),
// and is never reset.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// The inputs every lag with one time shares: the signal, the time and the multiply-add.
class TimedSmootherBase : public GeneratorBase {
public:
    const ValidGeneratorInput inputSource;
    const ValidGeneratorInput timeInput;
    const bool timeIsGenerator;
    const MulAddSpec _mulAdd;

protected:
    TimedSmootherBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput time,
                      ValidGeneratorInput mul, ValidGeneratorInput add);
};

/// The inputs every lag with a rising and a falling time shares.
class UpDownSmootherBase : public GeneratorBase {
public:
    const ValidGeneratorInput inputSource;
    const ValidGeneratorInput lagUpInput;
    const ValidGeneratorInput lagDownInput;
    const bool lagUpIsGenerator;
    const bool lagDownIsGenerator;
    const MulAddSpec _mulAdd;

protected:
    UpDownSmootherBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput lagUp,
                       ValidGeneratorInput lagDown, ValidGeneratorInput mul, ValidGeneratorInput add);
};

/// `Lag::Audio(input, time, mul, add)`, `Lag::Control(input, time, mul, add)`.
struct Lag {
    class Base : public TimedSmootherBase {
    public:
        /// The section's previous output.
        double y1 = 0.0;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput time,
             ValidGeneratorInput mul, ValidGeneratorInput add);
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput time, ValidGeneratorInput mul,
              ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, ValidGeneratorInput time, ValidGeneratorInput mul,
                ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

/// `Lag2::Audio(input, time, mul, add)`, `Lag2::Control(input, time, mul, add)`.
struct Lag2 {
    class Base : public TimedSmootherBase {
    public:
        /// The first and second sections' previous outputs.
        double y1a = 0.0;
        double y1b = 0.0;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput time,
             ValidGeneratorInput mul, ValidGeneratorInput add);
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput time, ValidGeneratorInput mul,
              ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, ValidGeneratorInput time, ValidGeneratorInput mul,
                ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

/// `LagUpDown::Audio(input, lagUp, lagDown, mul, add)`, `LagUpDown::Control(input, lagUp, lagDown, mul,
/// add)`.
struct LagUpDown {
    class Base : public UpDownSmootherBase {
    public:
        double y1 = 0.0;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput lagUp,
             ValidGeneratorInput lagDown, ValidGeneratorInput mul, ValidGeneratorInput add);
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput lagUp, ValidGeneratorInput lagDown,
              ValidGeneratorInput mul, ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, ValidGeneratorInput lagUp, ValidGeneratorInput lagDown,
                ValidGeneratorInput mul, ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

/// `Lag2UpDown::Audio(input, lagUp, lagDown, mul, add)`, `Lag2UpDown::Control(input, lagUp, lagDown, mul,
/// add)`.
struct Lag2UpDown {
    class Base : public UpDownSmootherBase {
    public:
        double y1a = 0.0;
        double y1b = 0.0;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput lagUp,
             ValidGeneratorInput lagDown, ValidGeneratorInput mul, ValidGeneratorInput add);
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput lagUp, ValidGeneratorInput lagDown,
              ValidGeneratorInput mul, ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, ValidGeneratorInput lagUp, ValidGeneratorInput lagDown,
                ValidGeneratorInput mul, ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
