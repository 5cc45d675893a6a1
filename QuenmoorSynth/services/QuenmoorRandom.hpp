#pragma once

// Random numbers: a 64-bit xorshift generator (shift triple 13, 7, 17) whose whole state is one word, the
// uniform draw made from that word, and sixteen distributions built on it.
//
// Because the state word is the whole generator, every draw is also offered on a bare state word passed by
// reference: a generator that keeps its own seeded word and advances it on the render thread gets exactly
// the values a QuenmoorRandom with that state would give, reproducible for its seed and independent of every
// other generator. Draws allocate nothing, take no lock and call only log, exp, pow, sin, cos, tan and asin.
//
// SharedRandom is the one lock-guarded instance, for user code off the audio thread only: its lock may
// block, so kernels never use it and keep their own state words instead.

#include <cstdint>
#include <mutex>
#include <optional>

namespace QuenmoorSynth {

class SharedRandom;

/// The distributions every randomised generator can draw from, in the order of their case tags 0 to 15.
/// Equality and std::hash are those of the case.
enum class DistributionKind : int64_t {
    uniform,
    lpRand,
    hpRand,
    meanRand,
    expRand,
    exponential,
    gamma,
    laplace,
    alaplace,
    hcos,
    logistic,
    poisson,
    arcsin,
    betaRand,
    cauchy,
    gauss,
};

/// Draws one value of `kind` on the caller's state word and advances the word by the draws the kind consumes.
/// parX and parY are the first two parameters (low and high, a scale, a density, a shape or a mean; for
/// `gauss` parX is the deviation and parY the mean). parA and parB are the beta shapes (2 when absent) and,
/// for `cauchy`, parA > 0 folds the result to its absolute value. Kinds ignore the parameters they do not
/// take.
double sample(DistributionKind kind, double parX, double parY, std::optional<double> parA,
              std::optional<double> parB, uint64_t& state) noexcept;

/// A plain value: copying it copies the state, and two generators with the same state give the same sequence.
/// A state of 0 stays 0 and every uniform draw from it is 0; the constructors never produce it.
struct QuenmoorRandom {
    uint64_t state;

    /// The seed becomes the state; a seed of 0 becomes quenmoorGranularDefaultSeed.
    explicit QuenmoorRandom(uint64_t seed) noexcept;
    /// Seeded from the host's monotonic clock (nanoseconds); a reading of 0 becomes
    /// quenmoorGranularDefaultSeed.
    QuenmoorRandom() noexcept;

    /// The seed a generator takes when none is given: the monotonic clock in nanoseconds, 0 replaced.
    static uint64_t clockSeed() noexcept;
    /// The monotonic clock in nanoseconds as the unseeded generators read it, or the reading a
    /// FixedClockSeed of this thread fixes.
    static uint64_t clockReading() noexcept;

    /// While it lives, every unseeded generator built on this thread reads `reading` instead of the clock,
    /// so two builds of one graph draw the same sequences (reproducible renders). Scopes nest; the
    /// innermost wins, and leaving it restores the one around it.
    class FixedClockSeed {
    public:
        explicit FixedClockSeed(uint64_t reading) noexcept;
        ~FixedClockSeed();
        FixedClockSeed(const FixedClockSeed&) = delete;
        FixedClockSeed& operator=(const FixedClockSeed&) = delete;

    private:
        std::optional<uint64_t> previous_;
    };

    /// One xorshift step. A non-zero word never becomes 0.
    static constexpr uint64_t step(uint64_t x) noexcept {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }

    /// Advances the word by one step and returns the new word times 2^-64 (nearest double, ties to even):
    /// a value in [2^-64, 1] for a non-zero word, exactly 1 when the new word is at least 2^64 - 1024.
    static double unit(uint64_t& state) noexcept {
        state = step(state);
        return wordToDouble(state) * 5.421010862427522e-20;
    }

    /// The nearest double to `word` (ties to even), as static_cast<double> gives it, without the branch on
    /// the top bit that g++ emits for the conversion: on random words that branch is mispredicted every
    /// second time and cost a white noise five times a biquad. A word with the top bit set is halved with
    /// its lowest bit kept as a sticky bit (exact, as the result keeps 53 of its 64 bits), converted as a
    /// signed word and doubled, which is how the compiler converts it too.
    static double wordToDouble(uint64_t word) noexcept {
        const uint64_t top = word >> 63;
        const auto halved = static_cast<int64_t>((word >> top) | (word & top));
        return static_cast<double>(halved) * static_cast<double>(static_cast<int64_t>(1 + top));
    }

    /// Marsaglia-Tsang gamma draw with the small-shape boost, on a state word. Shapes at or below the
    /// smallest positive double use that double. A shape that is not a number gives NaN without drawing; a
    /// zero state word, which would repeat one rejected attempt for ever, gives up after a bounded number of
    /// attempts.
    static double gamma(double shape, uint64_t& state) noexcept;
    /// Product-of-uniforms Poisson draw on a state word. The mean is held to [0.001, 30]; a mean that is not
    /// a number gives 0 after one draw.
    static double poisson(double mean, uint64_t& state) noexcept;

    double unit() noexcept { return unit(state); }
    double uniform(double low, double high) noexcept;
    double lowBiased(double low, double high) noexcept;
    double highBiased(double low, double high) noexcept;
    double meanBiased(double low, double high) noexcept;
    double exponentialRange(double low, double high) noexcept;
    double exponential(double density) noexcept;
    double gamma(double shape) noexcept { return gamma(shape, state); }
    double laplace(double scale) noexcept;
    double asymmetricLaplace(double scale) noexcept;
    double halfCosine(double dispersion) noexcept;
    double logistic(double scale) noexcept;
    double poisson(double mean) noexcept { return poisson(mean, state); }
    double arcsin(double dispersion) noexcept;
    double beta(double low, double high, double alpha, double beta) noexcept;
    double cauchy(double mean, double spread, bool positiveOnly) noexcept;
    double gauss(double mean, double dev) noexcept;
    /// `sample` of `kind` on this generator's state.
    double value(DistributionKind kind, double parX, double parY, std::optional<double> parA,
                 std::optional<double> parB) noexcept;

    /// The process-wide lock-guarded instance, made on first use; `Random` names the same one.
    static SharedRandom& shared();
};

/// One generator shared by user code on any thread except the audio thread: every operation holds the lock
/// for its whole draw (all gamma attempts, both gamma draws of a beta draw), so concurrent callers receive
/// values of one sequence in some order. The only instance is QuenmoorRandom::shared() (also `Random`).
class SharedRandom final {
public:
    SharedRandom(const SharedRandom&) = delete;
    SharedRandom& operator=(const SharedRandom&) = delete;

    /// Restarts the sequence from the seed; 0 becomes quenmoorGranularDefaultSeed.
    void reseed(uint64_t seed);

    double unit();
    double uniform(double low, double high);
    double lowBiased(double low, double high);
    double highBiased(double low, double high);
    double meanBiased(double low, double high);
    double exponentialRange(double low, double high);
    double exponential(double density);
    double gamma(double shape);
    double laplace(double scale);
    double asymmetricLaplace(double scale);
    double halfCosine(double dispersion);
    double logistic(double scale);
    double poisson(double mean);
    double arcsin(double dispersion);
    double beta(double low, double high, double alpha, double beta);
    double cauchy(double mean, double spread, bool positiveOnly);
    double gauss(double mean, double dev);
    double value(DistributionKind kind, double parX, double parY, std::optional<double> parA,
                 std::optional<double> parB);

private:
    friend struct QuenmoorRandom;
    SharedRandom();

    QuenmoorRandom gen_;
    std::mutex lock_;
};

/// The shared generator, the same instance as QuenmoorRandom::shared().
extern SharedRandom& Random;

} // namespace QuenmoorSynth
