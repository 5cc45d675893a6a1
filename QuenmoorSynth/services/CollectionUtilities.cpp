#include "QuenmoorSynth/services/CollectionUtilities.hpp"

#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include <cmath>
#include <memory>
#include <random>

namespace QuenmoorSynth {

namespace {

/// The system's random source: one generator per thread, seeded from the operating system's entropy. The
/// generator's 2.5 kB live on the heap: the library keeps a mark in static thread-local storage, so all of
/// its thread-local storage must fit the little static room left for libraries loaded later (plug-in hosts
/// load the library with dlopen and refuse it otherwise).
std::mt19937_64& systemGenerator() {
    thread_local std::unique_ptr<std::mt19937_64> generator = [] {
        std::random_device device;
        std::seed_seq seeds{device(), device(), device(), device()};
        return std::make_unique<std::mt19937_64>(seeds);
    }();
    return *generator;
}

/// A uniform value in [0, 1) from 53 random bits, so that it never rounds up to 1.
double systemUnitHalfOpen() {
    return static_cast<double>(systemGenerator()() >> 11) * 0x1.0p-53;
}

/// The uniform draw of a choice on a caller's word: the bipolar value mapped back to the unit range.
double choiceDraw(uint64_t& rng) {
    const double r = QuenmoorRandom::unit(rng);
    return ((r * 2.0) - 1.0 + 1.0) * 0.5;
}

double positiveWeightTotal(const std::vector<double>& weights) {
    double total = 0.0;
    for (const double weight : weights)
        if (weight > 0) total += weight;
    return total;
}

/// The first position whose running sum of positive weights is strictly above r. When rounding at the top
/// end (r equal to the total) leaves no such position, the last element with a positive weight is taken,
/// never an element whose weight is 0 or below.
std::size_t walkWeights(const std::vector<double>& weights, double r) {
    double cumulative = 0.0;
    std::size_t lastPositive = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (!(weights[i] > 0)) continue;
        cumulative += weights[i];
        lastPositive = i;
        if (cumulative > r) return i;
    }
    return lastPositive;
}

bool weightsUsable(std::size_t count, const std::vector<double>& weights, double& total) {
    if (count == 0 || weights.size() != count) return false;
    total = positiveWeightTotal(weights);
    return total > 0;
}

} // namespace

namespace detail {

std::optional<std::size_t> chooseIndex(std::size_t count) {
    if (count == 0) return std::nullopt;
    std::uniform_int_distribution<std::size_t> position(0, count - 1);
    return position(systemGenerator());
}

std::optional<std::size_t> chooseIndex(std::size_t count, uint64_t& rng) {
    if (count == 0) return std::nullopt;
    const double scaled = choiceDraw(rng) * static_cast<double>(count);
    // scaled lies in [0, count]: compare before converting, so that the draw of exactly 1 cannot convert a
    // value beyond the last position.
    const double last = static_cast<double>(count - 1);
    if (!(scaled < last)) return count - 1;
    return static_cast<std::size_t>(scaled);
}

std::optional<std::size_t> weightedIndex(std::size_t count, const std::vector<double>& weights) {
    double total = 0;
    if (!weightsUsable(count, weights, total)) return std::nullopt;
    return walkWeights(weights, systemUnitHalfOpen() * total);
}

std::optional<std::size_t> weightedIndex(std::size_t count, const std::vector<double>& weights,
                                         uint64_t& rng) {
    double total = 0;
    if (!weightsUsable(count, weights, total)) return std::nullopt;
    return walkWeights(weights, choiceDraw(rng) * total);
}

std::optional<std::size_t> wrapIndex(std::size_t count, int64_t index) {
    if (count == 0) return std::nullopt;
    const auto n = static_cast<int64_t>(count);
    return static_cast<std::size_t>(((index % n) + n) % n);
}

std::optional<std::size_t> clipIndex(std::size_t count, int64_t index) {
    if (count == 0) return std::nullopt;
    const auto n = static_cast<int64_t>(count);
    return static_cast<std::size_t>(std::max<int64_t>(0, std::min(index, n - 1)));
}

std::optional<std::size_t> foldIndex(std::size_t count, int64_t index) {
    if (count == 0) return std::nullopt;
    if (count == 1) return 0;
    const auto n = static_cast<int64_t>(count);
    const int64_t period = 2 * n - 2;
    const int64_t m = ((index % period) + period) % period;
    return static_cast<std::size_t>(m < n ? m : period - m);
}

} // namespace detail

std::optional<double> interpolateAt(std::span<const double> values, double position) {
    if (values.empty() || std::isnan(position)) return std::nullopt;
    if (position <= 0) return values.front();
    if (position >= static_cast<double>(values.size() - 1)) return values.back();
    // 0 < position < count - 1 here, so the conversion is in range.
    const auto k = static_cast<std::size_t>(position);
    const double f = position - static_cast<double>(k);
    const double a = values[k];
    const double b = values[k + 1];
    return (b - a) * f + a;
}

std::vector<double> normalizeSum(std::span<const double> values) {
    double sum = 0.0;
    for (const double value : values)
        sum += value;
    std::vector<double> result(values.begin(), values.end());
    if (sum == 0) return result;
    for (double& value : result)
        value /= sum;
    return result;
}

} // namespace QuenmoorSynth
