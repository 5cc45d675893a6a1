#pragma once

// TimedDemand: reads a timed demand source on triggers. On every rising edge of trig (TriggerFrame.hpp) it
// asks the source for the next value, telling it the seconds since the first trigger after construction or
// reset and how many values it has delivered, and holds the answer (0 before the first one); a source that
// has run out answers nothing and the output keeps the last value. A rising edge of reset (handled before a
// trigger on the same sample) resets the source, the time base and the counter, and makes the output 0.
//
//   Audio    every trigger edge asks.
//   Control  one computation per segment; after one request further trigger edges of the segment ask
//            nothing until a reset edge re-arms the trigger (from its own sample on). The output ramps from
//            the previous target to the held value.
//
// The sources here: DemandTemporalBrownian, a random walk of at most |step| per request clamped into the
// band between lo and hi (the first move starts from `start`, or from the band's middle); and
// DemandTemporalTendency, draws from one of the sixteen distributions. Their parameters are
// RTTemporalParameter values, constants or envelopes read at the elapsed time (tendency masks). Sources keep
// their random state across resets. Everything that runs on the audio thread allocates nothing.

#include "QuenmoorSynth/generators/demand/DemandGenerator.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/services/Envelope.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

/// A source that is told the time since the sequence began and the number of values delivered.
class TimedDemandGenerator : public DemandGenerator {
public:
    /// The next value at `elapsedSeconds`, or nothing once the source has run out.
    virtual std::optional<double> nextValue(double elapsedSeconds, int64_t counter) = 0;
    /// A request at elapsed 0 with counter 0.
    std::optional<double> nextValue() override { return nextValue(0.0, 0); }
    using DemandGenerator::samples;
    /// Up to `count` values asked at times i x timespan / (count - 1) (0 when count is 1 or timespan is not
    /// above 0) with counter i, ending at the first missing value. Owner thread only; a count below 0 or
    /// above demandMaxSampleCount throws PatternError.
    std::vector<double> samples(int64_t count, double timespan);
};

/// A constant or an envelope read at the elapsed time.
class RTTemporalParameter {
public:
    static RTTemporalParameter value(double value) { return RTTemporalParameter(value, nullptr); }
    static RTTemporalParameter envelope(Envelope envelope) {
        return RTTemporalParameter(0.0, std::make_shared<const Envelope>(std::move(envelope)));
    }
    /// The constant, or the envelope's value at `elapsed` seconds; the counter is not used.
    double resolve(double elapsed, int64_t counter) const noexcept;

private:
    RTTemporalParameter(double value, std::shared_ptr<const Envelope> envelope)
        : value_(value)
        , envelope_(std::move(envelope)) {}

    double value_;
    std::shared_ptr<const Envelope> envelope_;
};

/// The seed rule of the timed sources: the seed (the host clock when absent), 0 becoming 0xdeadbeefcafe1337.
uint64_t timedDemandSeedState(std::optional<uint64_t> seed) noexcept;

class DemandTemporalBrownian final : public TimedDemandGenerator {
public:
    /// `repeats` below 0: endless.
    DemandTemporalBrownian(RTTemporalParameter lo, RTTemporalParameter hi, RTTemporalParameter stepSize,
                           std::optional<double> start, int64_t repeats, std::optional<uint64_t> seed);

    std::optional<double> nextValue(double elapsedSeconds, int64_t counter) override;
    using TimedDemandGenerator::nextValue;
    /// The next value moves from the middle of the bounds again; the random state runs on.
    void reset() override;
    bool isExhausted() const override { return _repeats >= 0 && _callCount >= _repeats; }

    const RTTemporalParameter _lo;
    const RTTemporalParameter _hi;
    const RTTemporalParameter _stepSize;
    const int64_t _repeats;
    double _current;
    int64_t _callCount = 0;
    bool _initialised;
    uint64_t _rng;
};

class DemandTemporalTendency final : public TimedDemandGenerator {
public:
    DemandTemporalTendency(DistributionKind distribution, RTTemporalParameter parX, RTTemporalParameter parY,
                           std::optional<RTTemporalParameter> parA, std::optional<RTTemporalParameter> parB,
                           int64_t repeats, std::optional<uint64_t> seed);

    std::optional<double> nextValue(double elapsedSeconds, int64_t counter) override;
    using TimedDemandGenerator::nextValue;
    void reset() override { _callCount = 0; }
    bool isExhausted() const override { return _repeats >= 0 && _callCount >= _repeats; }

    const DistributionKind _distribution;
    const RTTemporalParameter _parX;
    const RTTemporalParameter _parY;
    const std::optional<RTTemporalParameter> _parA;
    const std::optional<RTTemporalParameter> _parB;
    const int64_t _repeats;
    int64_t _callCount = 0;
    uint64_t _rng;
};

class TimedDemandBase : public GeneratorBase {
public:
    const ValidGeneratorInput _trigInput;
    const ValidGeneratorInput _resetInput;
    const std::shared_ptr<TimedDemandGenerator> _demand;
    double _heldValue = 0.0;
    double _prevTrig = 0.0;
    double _prevReset = 0.0;
    /// -1: no trigger since construction or reset.
    int64_t _startSampleTime = -1;
    int64_t _counter = 0;
    double _rampTarget = 0.0;

protected:
    /// A null source is a programming error and stops the program.
    TimedDemandBase(GeneratorConformance conformance, ValidGeneratorInput trig, ValidGeneratorInput reset,
                    std::shared_ptr<TimedDemandGenerator> demand);
    BlockView _demandSamples(const SynthGraph& graph, int64_t count, bool controlRate);
};

struct TimedDemand {
    using Base = TimedDemandBase;

    class Audio final : public TimedDemandBase {
    public:
        Audio(ValidGeneratorInput trig, ValidGeneratorInput reset,
              std::shared_ptr<TimedDemandGenerator> demand)
            : TimedDemandBase(GeneratorConformance::audioGenerator, std::move(trig), std::move(reset),
                              std::move(demand)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return _demandSamples(graph, count, false);
        }
    };

    class Control final : public TimedDemandBase {
    public:
        Control(ValidGeneratorInput trig, ValidGeneratorInput reset,
                std::shared_ptr<TimedDemandGenerator> demand)
            : TimedDemandBase(GeneratorConformance::blockRateControlGenerator, std::move(trig),
                              std::move(reset), std::move(demand)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return _demandSamples(graph, count, true);
        }
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
