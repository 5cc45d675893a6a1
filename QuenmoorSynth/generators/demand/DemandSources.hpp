#pragma once

// The ready-made demand sources a Demand generator steps through, all of Double values:
//
//   lists       DemandSequence (in order, `repeats` passes), DemandShuffle (shuffled once at construction,
//               the same order in every pass), DemandRandom (uniform picks, `repeats` values),
//               DemandNonRepeatingRandom (never the same index twice in a row), DemandWeightedRandom
//   series      DemandSeries (start + index * step), DemandGeometric (start * ratio^index)
//   random      DemandUniformRandom, DemandBrownian (a bounded random walk)
//   combining   DemandConcatenate (one after another), DemandSwitch (each value from the source an index
//               source names; the index is rounded down), DemandStutter (each value `count` times)
//
// Seven are thin holders of the pattern engine of the same name (patterns/PatternEngines.hpp) and answer
// exactly as it does; the list rules, seeding (no seed: the clock; 0 becomes 0xDEADBEEFCAFE1337) and
// preconditions are the engines'. A negative length or repeat count means without end. Combining sources
// hold their sources, not copies: a reset through them resets the sources for every other holder too.
// Latched sources (stutter, switch) stay ended until reset. A reset never reseeds and never shuffles again.
//
// Construction allocates and may throw PatternError (a null source, a stutter count below 1, weights that
// are empty, mismatched, negative, not finite or add up to 0). `nextValue()`, `reset()` and
// `isExhausted()` allocate nothing, never throw and cost O(1) apart from passing ended sources.

#include "QuenmoorSynth/generators/demand/DemandGenerator.hpp"
#include "QuenmoorSynth/generators/demand/patterns/PatternEngines.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

/// A source that answers exactly as the pattern engine it holds: the thin holders below differ only in the
/// engine and the arguments it is built from.
template <class Engine>
class PatternEngineDemand : public DemandGenerator {
public:
    std::optional<double> nextValue() override { return _engine.next(); }
    void reset() override { _engine.reset(); }
    bool isExhausted() const override { return _engine.isExhausted(); }

protected:
    template <class... Arguments>
    explicit PatternEngineDemand(Arguments&&... arguments)
        : _engine(std::forward<Arguments>(arguments)...) {}

private:
    Engine _engine;
};

/// A random walk in [low, high] with steps in [-step, step] from `start` (the middle of the range when
/// absent).
class DemandBrownian final : public PatternEngineDemand<BrownianPatternEngine> {
public:
    DemandBrownian(double low, double high, double step, std::optional<double> start, int64_t length,
                   std::optional<uint64_t> seed);
};

/// The sources one after another; a source once passed is not asked again until reset.
class DemandConcatenate final : public DemandGenerator {
public:
    explicit DemandConcatenate(std::vector<std::shared_ptr<DemandGenerator>> demands);
    std::optional<double> nextValue() override;
    void reset() override;
    bool isExhausted() const override;

private:
    std::vector<std::shared_ptr<DemandGenerator>> _demands;
    int64_t _activeIndex = 0;
};

class DemandGeometric final : public PatternEngineDemand<GeometricPatternEngine> {
public:
    DemandGeometric(double start, double ratio, int64_t length);
};

class DemandNonRepeatingRandom final : public PatternEngineDemand<NonRepeatingRandomPatternEngine<double>> {
public:
    DemandNonRepeatingRandom(std::vector<double> values, int64_t repeats, std::optional<uint64_t> seed);
};

/// `repeats` values picked uniformly from the list: index = state rem n after one xorshift step.
class DemandRandom final : public DemandGenerator {
public:
    DemandRandom(std::vector<double> values, int64_t repeats, std::optional<uint64_t> seed);
    std::optional<double> nextValue() override;
    /// Starts the count over; the random sequence goes on.
    void reset() override;
    bool isExhausted() const override;

private:
    std::vector<double> _values;
    int64_t _repeats;
    int64_t _responseCount = 0;
    uint64_t _rngState;
};

/// The list in order, `repeats` passes.
class DemandSequence final : public DemandGenerator {
public:
    DemandSequence(std::vector<double> values, int64_t repeats);
    std::optional<double> nextValue() override;
    void reset() override;
    bool isExhausted() const override;

private:
    std::vector<double> _values;
    int64_t _repeats;
    int64_t _index = 0;
    int64_t _cycleCount = 0;
};

class DemandSeries final : public PatternEngineDemand<SeriesPatternEngine> {
public:
    DemandSeries(double start, double step, int64_t length);
};

class DemandShuffle final : public PatternEngineDemand<ShufflePatternEngine<double>> {
public:
    DemandShuffle(std::vector<double> values, int64_t repeats, std::optional<uint64_t> seed);
};

/// Each value of the source `count` times (count >= 1; below throws PatternError).
class DemandStutter final : public DemandGenerator {
public:
    DemandStutter(std::shared_ptr<DemandGenerator> demand, int64_t count);
    std::optional<double> nextValue() override;
    void reset() override;
    bool isExhausted() const override { return _exhaustedLatch; }

private:
    std::shared_ptr<DemandGenerator> _demand;
    int64_t _count;
    double _currentValue = 0.0;
    int64_t _remainingRepeats = 0;
    bool _exhaustedLatch = false;
};

/// Each value from source k, k the index source's value rounded down. An ended index source, a k outside
/// 0 ..< number of sources (a NaN or infinite index included) or an ended source k ends the switch until
/// reset.
class DemandSwitch final : public DemandGenerator {
public:
    DemandSwitch(std::vector<std::shared_ptr<DemandGenerator>> demands,
                 std::shared_ptr<DemandGenerator> index);
    std::optional<double> nextValue() override;
    void reset() override;
    bool isExhausted() const override { return _exhaustedLatch; }

private:
    std::vector<std::shared_ptr<DemandGenerator>> _demands;
    std::shared_ptr<DemandGenerator> _indexSource;
    bool _exhaustedLatch = false;
};

class DemandUniformRandom final : public PatternEngineDemand<UniformRandomPatternEngine> {
public:
    DemandUniformRandom(double low, double high, int64_t length, std::optional<uint64_t> seed);
};

class DemandWeightedRandom final : public PatternEngineDemand<WeightedRandomPatternEngine<double>> {
public:
    DemandWeightedRandom(std::vector<double> values, const std::vector<double>& weights, int64_t repeats,
                         std::optional<uint64_t> seed);
};

} // namespace QuenmoorSynth
