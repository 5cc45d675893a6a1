#pragma once

// Value computables: anything that yields a number for the i-th event at a given time. A constant double or
// integer, an Envelope read at the time, a value Pattern of computables, or a user callback; user code writes
// functions that accept any of them and asks each for a double or an integer.
//
// The interface is the pair of free functions
//     double  compute(value, index, timestamp)
//     int64_t intCompute(value, index, timestamp)
// and the concept `ValueComputable` names every type for which both exist. A class type takes part by having
// a member `compute(index, timestamp)` (and, optionally, `intCompute`); without its own `intCompute` it gets
// the default: `compute` truncated toward zero. `AnyValueComputable` holds any of them behind one type.
//
// Only the callback receives the index; every other kind ignores it. A Pattern pulls one element per call and
// so advances. Integer conversions never run into undefined behaviour: a value that is not a number gives 0
// and values beyond the 64-bit range saturate.

#include "QuenmoorSynth/generators/demand/patterns/Pattern.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp" // truncatedToInt64
#include "QuenmoorSynth/services/Envelope.hpp"

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace QuenmoorSynth {

// Plain numbers. bool and character types are not numbers here.
template <class N>
concept ComputableNumber =
    (std::floating_point<std::remove_cvref_t<N>> ||
     std::integral<std::remove_cvref_t<N>>)&&!std::same_as<std::remove_cvref_t<N>, bool> &&
    !std::same_as<std::remove_cvref_t<N>, char>;

/// A double is its own value; an integer its value as a double.
template <ComputableNumber N>
constexpr double compute(N value, int64_t /*index*/, double /*timestamp*/) noexcept {
    return static_cast<double>(value);
}

/// A double truncated toward zero; an integer is itself.
template <ComputableNumber N>
int64_t intCompute(N value, int64_t /*index*/, double /*timestamp*/) noexcept {
    if constexpr (std::floating_point<N>)
        return truncatedToInt64(static_cast<double>(value));
    else
        return static_cast<int64_t>(value);
}

/// A class type that computes itself through its member `compute(index, timestamp)` (Envelope,
/// ValueComputableClosure).
template <class C>
concept MemberComputable = requires(C& value, int64_t index, double timestamp) {
    { value.compute(index, timestamp) } -> std::convertible_to<double>;
};

template <class C>
requires MemberComputable<std::remove_reference_t<C>>
double compute(C&& value, int64_t index, double timestamp) {
    return static_cast<double>(value.compute(index, timestamp));
}

/// The member `intCompute` when the type has one, else the default: `compute` truncated toward zero.
template <class C>
requires MemberComputable<std::remove_reference_t<C>> int64_t intCompute(C&& value, int64_t index,
                                                                         double timestamp) {
    if constexpr (requires {
                      { value.intCompute(index, timestamp) } -> std::convertible_to<int64_t>;
                  })
        return static_cast<int64_t>(value.intCompute(index, timestamp));
    else
        return truncatedToInt64(static_cast<double>(value.compute(index, timestamp)));
}

/// Every type that answers both `compute` and `intCompute`.
template <class T>
concept ValueComputable = requires(T& value, int64_t index, double timestamp) {
    { compute(value, index, timestamp) } -> std::same_as<double>;
    { intCompute(value, index, timestamp) } -> std::same_as<int64_t>;
};

/// A pattern of computables pulls its next element and computes it with the same index and timestamp; an
/// ended pattern gives 0. Each call advances the pattern by one element, whatever the index.
template <ValueComputable T>
double compute(const Pattern<T>& pattern, int64_t index, double timestamp) {
    std::optional<T> element = pattern.next();
    if (!element) return 0.0;
    return compute(*element, index, timestamp);
}

template <ValueComputable T>
int64_t intCompute(const Pattern<T>& pattern, int64_t index, double timestamp) {
    std::optional<T> element = pattern.next();
    if (!element) return 0;
    return intCompute(*element, index, timestamp);
}

/// A user callback (index, timestamp) -> double. The callback is called on whichever thread asks, so it must
/// be safe to call from any thread.
struct ValueComputableClosure {
    std::function<double(int64_t, double)> body;

    explicit ValueComputableClosure(std::function<double(int64_t, double)> body)
        : body(std::move(body)) {}

    /// The body called with the index and the timestamp.
    double compute(int64_t index, double timestamp) const { return body(index, timestamp); }
    /// The body's result truncated toward zero.
    int64_t intCompute(int64_t index, double timestamp) const {
        return truncatedToInt64(body(index, timestamp));
    }
};

/// Any value computable behind one type, for containers and parameters that take "a number, an envelope, a
/// pattern or a callback". Copies share the held value, so a held Pattern keeps one position for all copies.
class AnyValueComputable {
public:
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, AnyValueComputable> &&
             ValueComputable<std::remove_cvref_t<T>>)
        AnyValueComputable(T&& value) // NOLINT: implicit by design, so any computable converts
        : held_(std::make_shared<Holder<std::remove_cvref_t<T>>>(std::forward<T>(value))) {}

    double compute(int64_t index, double timestamp) const { return held_->compute(index, timestamp); }
    int64_t intCompute(int64_t index, double timestamp) const { return held_->intCompute(index, timestamp); }

private:
    struct HolderBase {
        virtual ~HolderBase() = default;
        virtual double compute(int64_t index, double timestamp) = 0;
        virtual int64_t intCompute(int64_t index, double timestamp) = 0;
    };
    template <class T>
    struct Holder final : HolderBase {
        explicit Holder(T v)
            : value(std::move(v)) {}
        double compute(int64_t index, double timestamp) override {
            return QuenmoorSynth::compute(value, index, timestamp);
        }
        int64_t intCompute(int64_t index, double timestamp) override {
            return QuenmoorSynth::intCompute(value, index, timestamp);
        }
        T value;
    };

    std::shared_ptr<HolderBase> held_;
};

} // namespace QuenmoorSynth
