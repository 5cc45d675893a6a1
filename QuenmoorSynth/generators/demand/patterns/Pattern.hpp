/*
 * Each static constructor builds one engine on the heap and returns a handle that owns it, so
 * every call starts a separate sequence. Value lists and callbacks move into the engine, while
 * source patterns move in as handles that still share the caller's engine. Pulls on the returned
 * handle therefore travel down through the chain of engines to the sources. A few operations have
 * no engine of their own: wrap, clip and round check their bounds and then go through map, and
 * reject goes through the filter engine with the predicate turned round. These are templates, so
 * code that calls one for a new element type needs these definitions in view.
 */
#pragma once

// `Pattern<T>`, the public handle of a value sequence, with its static constructors. The handle and the
// engine interface are described in PatternEngine.hpp, the engines in PatternEngines.hpp.

#include "QuenmoorSynth/generators/demand/patterns/PatternEngine.hpp"
#include "QuenmoorSynth/generators/demand/patterns/PatternEngines.hpp"

#include <cmath>
#include <memory>
#include <string>

namespace QuenmoorSynth {

template <class T>
Pattern<T> Pattern<T>::sequence(std::vector<T> values, int64_t repeats, int64_t offset) {
    // The list arrives by value and is moved on, so a temporary costs no element copies and a
    // caller's named list stays as it was.
    return Pattern(std::make_shared<SequencePatternEngine<T>>(std::move(values), repeats, offset));
}

template <class T>
Pattern<T> Pattern<T>::shuffle(std::vector<T> values, int64_t repeats, std::optional<uint64_t> seed) {
    return Pattern(std::make_shared<ShufflePatternEngine<T>>(std::move(values), repeats, seed));
}

template <class T>
Pattern<T> Pattern<T>::nonRepeatingRandom(std::vector<T> values, int64_t repeats,
                                          std::optional<uint64_t> seed) {
    return Pattern(std::make_shared<NonRepeatingRandomPatternEngine<T>>(std::move(values), repeats, seed));
}

template <class T>
Pattern<T> Pattern<T>::weightedRandom(std::vector<T> values, const std::vector<double>& weights,
                                      int64_t repeats, std::optional<uint64_t> seed) {
    // The values are moved, but the weights are only passed by reference, so the caller's weight
    // list is left intact.
    return Pattern(
        std::make_shared<WeightedRandomPatternEngine<T>>(std::move(values), weights, repeats, seed));
}

template <class T>
Pattern<T> Pattern<T>::closure(std::function<std::optional<T>()> body) {
    // The engine keeps the callback as long as the last handle lives, so anything the callback
    // captures by reference must live at least as long.
    return Pattern(std::make_shared<ClosurePatternEngine<T>>(std::move(body)));
}

template <class T>
Pattern<T> Pattern<T>::repeating(Pattern source, int64_t count) {
    // The count goes on unchecked here, as it does in limit and drop, so the lower bounds these
    // three promise rest on the engine constructors.
    return Pattern(std::make_shared<RepeatPatternEngine<T>>(std::move(source), count));
}

template <class T>
Pattern<T> Pattern<T>::limit(Pattern source, int64_t count) {
    return Pattern(std::make_shared<LimitPatternEngine<T>>(std::move(source), count));
}

template <class T>
Pattern<T> Pattern<T>::drop(Pattern source, int64_t count) {
    return Pattern(std::make_shared<DropPatternEngine<T>>(std::move(source), count));
}

template <class T>
Pattern<T> Pattern<T>::stutter(Pattern source, Pattern<int64_t> count) {
    // Both arguments are live sequences: moving a handle does not detach it, so a count pattern
    // that is also used elsewhere is advanced from both places.
    return Pattern(std::make_shared<StutterPatternEngine<T>>(std::move(source), std::move(count)));
}

template <class T>
Pattern<T> Pattern<T>::switching(std::vector<Pattern> patterns, Pattern<int64_t> index) {
    return Pattern(std::make_shared<SwitchPatternEngine<T>>(std::move(patterns), std::move(index)));
}

template <class T>
Pattern<T> Pattern<T>::concatenate(std::vector<Pattern> patterns) {
    return Pattern(std::make_shared<ConcatenatePatternEngine<T>>(std::move(patterns)));
}

template <class T>
Pattern<T> Pattern<T>::roundRobin(std::vector<Pattern> patterns) {
    return Pattern(std::make_shared<RoundRobinPatternEngine<T>>(std::move(patterns)));
}

template <class T>
Pattern<std::vector<T>> Pattern<T>::tuple(std::vector<Pattern> patterns) {
    // The result is a handle of another element type, std::vector<T>, so its constructor has to be
    // named in full; plain Pattern here would mean Pattern<T>.
    return Pattern<std::vector<T>>(std::make_shared<TuplePatternEngine<T>>(std::move(patterns)));
}

template <class T>
Pattern<T> Pattern<T>::interleave(const std::vector<std::vector<T>>& lists, int64_t repeats) {
    return Pattern(std::make_shared<InterleavePatternEngine<T>>(lists, repeats));
}

// S is deduced from the source alone. std::type_identity_t keeps the transform out of deduction,
// so a plain lambda converts to std::function; without it, passing a lambda would fail to compile.
template <class T>
template <class S>
Pattern<T> Pattern<T>::map(Pattern<S> source, std::type_identity_t<std::function<T(const S&)>> transform) {
    return Pattern(std::make_shared<MapPatternEngine<S, T>>(std::move(source), std::move(transform)));
}

template <class T>
Pattern<T> Pattern<T>::filter(Pattern source, std::function<bool(const T&)> predicate) {
    return Pattern(std::make_shared<FilterPatternEngine<T>>(std::move(source), std::move(predicate)));
}

template <class T>
Pattern<T> Pattern<T>::reject(Pattern source, std::function<bool(const T&)> predicate) {
    // The check has to come before the wrapping below: keep holds a lambda and so is never empty
    // itself, and an empty predicate inside it would only show as std::bad_function_call at the
    // first pull.
    if (!predicate)
        throw PatternError(PatternError::Kind::missingArgument, "Pattern.reject needs a predicate");
    std::function<bool(const T&)> keep = [predicate = std::move(predicate)](const T& value) {
        return !predicate(value);
    };
    return Pattern(std::make_shared<FilterPatternEngine<T>>(std::move(source), std::move(keep)));
}

// The requires clause is part of the declaration and must be repeated here to match it. It also
// makes the body valid: the engine is not a template and yields double, so it fits a handle only
// when T is double.
template <class T>
Pattern<T> Pattern<T>::series(double start, double step, int64_t length) requires std::same_as<T, double> {
    return Pattern(std::make_shared<SeriesPatternEngine>(start, step, length));
}

template <class T>
Pattern<T> Pattern<T>::geometric(double start, double ratio,
                                 int64_t length) requires std::same_as<T, double> {
    return Pattern(std::make_shared<GeometricPatternEngine>(start, ratio, length));
}

template <class T>
Pattern<T> Pattern<T>::uniformRandom(double low, double high, int64_t length,
                                     std::optional<uint64_t> seed) requires std::same_as<T, double> {
    return Pattern(std::make_shared<UniformRandomPatternEngine>(low, high, length, seed));
}

template <class T>
Pattern<T> Pattern<T>::brownian(double low, double high, double step, std::optional<double> start,
                                int64_t length,
                                std::optional<uint64_t> seed) requires std::same_as<T, double> {
    return Pattern(std::make_shared<BrownianPatternEngine>(low, high, step, start, length, seed));
}

template <class T>
Pattern<T> Pattern<T>::gaussian(double mean, double stdDev, int64_t length,
                                std::optional<uint64_t> seed) requires std::same_as<T, double> {
    return Pattern(std::make_shared<GaussianPatternEngine>(mean, stdDev, length, seed));
}

template <class T>
Pattern<T> Pattern<T>::cauchy(double location, double scale, int64_t length,
                              std::optional<uint64_t> seed) requires std::same_as<T, double> {
    return Pattern(std::make_shared<CauchyPatternEngine>(location, scale, length, seed));
}

template <class T>
Pattern<T> Pattern<T>::beta(double alpha, double beta, int64_t length,
                            std::optional<uint64_t> seed) requires std::same_as<T, double> {
    // Inside this body the parameter hides the function of the same name, so beta is the second
    // shape number.
    return Pattern(std::make_shared<BetaPatternEngine>(alpha, beta, length, seed));
}

template <class T>
Pattern<T> Pattern<T>::accumulate(Pattern source, double initial) requires std::same_as<T, double> {
    return Pattern(std::make_shared<AccumulatePatternEngine>(std::move(source), initial));
}

template <class T>
Pattern<T> Pattern<T>::difference(Pattern source) requires std::same_as<T, double> {
    return Pattern(std::make_shared<DifferencePatternEngine>(std::move(source)));
}

template <class T>
Pattern<T> Pattern<T>::wrap(Pattern source, double low, double high) requires std::same_as<T, double> {
    // The negated comparison also refuses NaN bounds, which a plain low >= high test would let
    // through. Equal bounds are refused too, because patternWrap divides by the range.
    if (!(low < high)) throw PatternError(PatternError::Kind::invalidBounds, "Pattern.wrap needs low < high");
    const double range = high - low;
    // The lambda captures copies of the numbers, since it outlives this call inside the map
    // engine.
    return map<double>(std::move(source),
                       [low, range](const double& x) { return patternWrap(x, low, range); });
}

template <class T>
Pattern<T> Pattern<T>::clip(Pattern source, double low, double high) requires std::same_as<T, double> {
    // Equal bounds are allowed, unlike in wrap: clipping to [3, 3] turns every value into 3.
    if (!(low <= high))
        throw PatternError(PatternError::Kind::invalidBounds, "Pattern.clip needs low <= high");
    return map<double>(std::move(source), [low, high](const double& x) { return patternClip(x, low, high); });
}

template <class T>
Pattern<T> Pattern<T>::round(Pattern source, double step) requires std::same_as<T, double> {
    // A NaN step fails this comparison and throws, as do 0, which patternRound would divide by,
    // and negative steps.
    if (!(step > 0.0))
        throw PatternError(PatternError::Kind::invalidStep, "Pattern.round needs a step above 0");
    return map<double>(std::move(source), [step](const double& x) { return patternRound(x, step); });
}

template <class T>
Pattern<T> Pattern<T>::smooth(Pattern source, double coefficient) requires std::same_as<T, double> {
    return Pattern(std::make_shared<SmoothPatternEngine>(std::move(source), coefficient));
}

} // namespace QuenmoorSynth
