#pragma once

// Operations on plain collections for user code that builds patterns, scales and parameter lists: random
// choice (uniform or weighted, with the system's random source or a caller-held 64-bit state), index access
// that wraps, clips or folds, linear interpolation at a fractional index, running sums and differences,
// normalisation to a unit sum, and element-wise arithmetic between a collection and one number.
//
// A collection is anything ordered and finite with a count and index access: vectors, arrays, spans (slices)
// and sized views. Positions count from 0; every operation that returns several values returns a new vector
// and leaves the collection unchanged. The forms that take a caller's state word advance only that word:
// callers sharing one word between threads serialise access themselves.

#include <concepts>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

template <class Collection>
concept IndexedCollection = requires(const Collection& collection, std::size_t position) {
    { std::size(collection) } -> std::convertible_to<std::size_t>;
    collection[position];
};

template <IndexedCollection Collection>
using CollectionElement = std::remove_cvref_t<decltype(std::declval<const Collection&>()[std::size_t{0}])>;

namespace detail {
template <class T>
concept CharacterType = std::same_as<T, char> || std::same_as<T, signed char> ||
    std::same_as<T, unsigned char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

// Positions chosen or resolved by the operations below; nothing when there is no element to give.
std::optional<std::size_t> chooseIndex(std::size_t count);
std::optional<std::size_t> chooseIndex(std::size_t count, uint64_t& rng);
std::optional<std::size_t> weightedIndex(std::size_t count, const std::vector<double>& weights);
std::optional<std::size_t> weightedIndex(std::size_t count, const std::vector<double>& weights,
                                         uint64_t& rng);
std::optional<std::size_t> wrapIndex(std::size_t count, int64_t index);
std::optional<std::size_t> clipIndex(std::size_t count, int64_t index);
std::optional<std::size_t> foldIndex(std::size_t count, int64_t index);

template <IndexedCollection Collection>
std::optional<CollectionElement<Collection>> elementAt(const Collection& collection,
                                                       std::optional<std::size_t> position) {
    if (!position) return std::nullopt;
    return collection[*position];
}
} // namespace detail

/// Collections of numbers (not truth values or characters) take the element-wise operators. Only a class
/// can: an operator needs an operand of class type, and a built-in array beside one is an array, not a
/// collection of ours.
template <class Collection>
concept NumericCollection = std::is_class_v<Collection> && IndexedCollection<Collection> &&
                            std::is_arithmetic_v<CollectionElement<Collection>> &&
                            !std::same_as<CollectionElement<Collection>, bool> &&
                            !detail::CharacterType<CollectionElement<Collection>>;

namespace detail {
template <class Collection>
struct NumberOperand {};
template <NumericCollection Collection>
struct NumberOperand<Collection> {
    using type = CollectionElement<Collection>;
};
} // namespace detail

/// The number beside a collection in an element-wise operator: its element type, and no type at all for
/// anything else. The operators name their number operand through it so that deducing a "collection" from
/// an operand that is none (the literal in `"a" + std::string("b")`) fails while the operator's signature is
/// formed: clang++ forms the signature before it checks the constraint, and a signature without a class
/// operand is an error there, not a candidate dropped.
template <class Collection>
using CollectionNumber = typename detail::NumberOperand<Collection>::type;

/// One element chosen uniformly with the system's random source; nothing when empty.
template <IndexedCollection Collection>
std::optional<CollectionElement<Collection>> choose(const Collection& collection) {
    return detail::elementAt(collection, detail::chooseIndex(std::size(collection)));
}

/// One element chosen uniformly by the caller's xorshift state word, which is advanced by one step (and left
/// untouched when the collection is empty). A zero word stays zero and always chooses the first element.
template <IndexedCollection Collection>
std::optional<CollectionElement<Collection>> choose(const Collection& collection, uint64_t& rng) {
    return detail::elementAt(collection, detail::chooseIndex(std::size(collection), rng));
}

/// One element chosen with probability proportional to its weight; weights that are not above 0 count as 0
/// and their elements are never chosen. Nothing when the collection is empty, when there is not exactly one
/// weight per element, or when no weight is above 0.
template <IndexedCollection Collection>
std::optional<CollectionElement<Collection>> wchoose(const Collection& collection,
                                                     const std::vector<double>& weights) {
    return detail::elementAt(collection, detail::weightedIndex(std::size(collection), weights));
}

/// Weighted choice driven by the caller's state word, advanced by one step only when a choice is made.
template <IndexedCollection Collection>
std::optional<CollectionElement<Collection>> wchoose(const Collection& collection,
                                                     const std::vector<double>& weights, uint64_t& rng) {
    return detail::elementAt(collection, detail::weightedIndex(std::size(collection), weights, rng));
}

/// The element at the index taken modulo the count, always non-negative: -1 is the last element.
template <IndexedCollection Collection>
std::optional<CollectionElement<Collection>> wrapAt(const Collection& collection, int64_t index) {
    return detail::elementAt(collection, detail::wrapIndex(std::size(collection), index));
}

/// The element at the index held to [0, count - 1].
template <IndexedCollection Collection>
std::optional<CollectionElement<Collection>> clipAt(const Collection& collection, int64_t index) {
    return detail::elementAt(collection, detail::clipIndex(std::size(collection), index));
}

/// The element at the index reflected at both ends: positions run 0, 1, ..., n - 1, n - 2, ..., 1, 0, 1, ...
template <IndexedCollection Collection>
std::optional<CollectionElement<Collection>> foldAt(const Collection& collection, int64_t index) {
    return detail::elementAt(collection, detail::foldIndex(std::size(collection), index));
}

/// Linear interpolation at a fractional position: the first element at or below 0, the last at or beyond
/// the last position. Nothing for an empty collection or a position that is not a number.
std::optional<double> interpolateAt(std::span<const double> values, double position);

/// Running sums x0, x0 + x1, x0 + x1 + x2, ..., each starting from zero and adding in order.
template <IndexedCollection Collection>
std::vector<CollectionElement<Collection>> integrate(const Collection& collection) {
    using Element = CollectionElement<Collection>;
    std::vector<Element> sums;
    sums.reserve(std::size(collection));
    Element sum{};
    for (std::size_t i = 0; i < std::size(collection); ++i) {
        sum = sum + collection[i];
        sums.push_back(sum);
    }
    return sums;
}

/// The n - 1 differences x(k + 1) - x(k); empty for fewer than two elements.
template <IndexedCollection Collection>
std::vector<CollectionElement<Collection>> differentiate(const Collection& collection) {
    std::vector<CollectionElement<Collection>> differences;
    const std::size_t count = std::size(collection);
    if (count < 2) return differences;
    differences.reserve(count - 1);
    for (std::size_t k = 0; k + 1 < count; ++k)
        differences.push_back(collection[k + 1] - collection[k]);
    return differences;
}

/// Each element divided by the sum (taken left to right from 0.0); unchanged when the sum is 0.
std::vector<double> normalizeSum(std::span<const double> values);

namespace detail {
template <NumericCollection Collection, class Operation>
std::vector<CollectionElement<Collection>> eachElement(const Collection& collection, Operation operation) {
    std::vector<CollectionElement<Collection>> result;
    result.reserve(std::size(collection));
    for (std::size_t i = 0; i < std::size(collection); ++i)
        result.push_back(operation(collection[i]));
    return result;
}
} // namespace detail

// Element-wise arithmetic with one number, in operand order: collection - number subtracts the number from
// each element, number - collection subtracts each element from the number.

template <NumericCollection Collection>
std::vector<CollectionElement<Collection>> operator+(const Collection& collection,
                                                     const CollectionNumber<Collection>& number) {
    return detail::eachElement(collection, [&](const auto& x) { return x + number; });
}
template <NumericCollection Collection>
std::vector<CollectionElement<Collection>> operator+(const CollectionNumber<Collection>& number,
                                                     const Collection& collection) {
    return detail::eachElement(collection, [&](const auto& x) { return number + x; });
}
template <NumericCollection Collection>
std::vector<CollectionElement<Collection>> operator-(const Collection& collection,
                                                     const CollectionNumber<Collection>& number) {
    return detail::eachElement(collection, [&](const auto& x) { return x - number; });
}
template <NumericCollection Collection>
std::vector<CollectionElement<Collection>> operator-(const CollectionNumber<Collection>& number,
                                                     const Collection& collection) {
    return detail::eachElement(collection, [&](const auto& x) { return number - x; });
}
template <NumericCollection Collection>
std::vector<CollectionElement<Collection>> operator*(const Collection& collection,
                                                     const CollectionNumber<Collection>& number) {
    return detail::eachElement(collection, [&](const auto& x) { return x * number; });
}
template <NumericCollection Collection>
std::vector<CollectionElement<Collection>> operator*(const CollectionNumber<Collection>& number,
                                                     const Collection& collection) {
    return detail::eachElement(collection, [&](const auto& x) { return number * x; });
}
template <NumericCollection Collection>
requires std::floating_point<CollectionElement<Collection>> std::vector<CollectionElement<Collection>>
operator/(const Collection& collection, const CollectionNumber<Collection>& number) {
    return detail::eachElement(collection, [&](const auto& x) { return x / number; });
}
template <NumericCollection Collection>
requires std::floating_point<CollectionElement<Collection>> std::vector<CollectionElement<Collection>>
operator/(const CollectionNumber<Collection>& number, const Collection& collection) {
    return detail::eachElement(collection, [&](const auto& x) { return number / x; });
}

} // namespace QuenmoorSynth
