#pragma once

// The one rule for state that stops being finite.
//
// A single NaN or infinite sample (graph text makes one easily: x / (1 − Impulse(…))) must not silence a
// synthesizer for good. Every generator with recursive or accumulated state (filter memories, phases,
// accumulators, oscillators' and resonators' words) checks its state once at the end of each block; when any
// word is no longer finite, the whole state starts again from rest, so the fault costs at most the rest of
// that block and the next block is finite again. A delay memory instead drops what is not finite as it is
// written: it stores 0 in place of the sample, so a feedback loop never carries the NaN round again; a
// feed-forward delay may still pass the one sample it was given, delayed, through its output.
//
// The checks are comparisons only (no allocation, no branch per sample beyond the write of a delay memory)
// and may run on the audio thread.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

namespace QuenmoorSynth {

/// True when every value is finite (neither infinite nor not a number).
template <class... Words>
requires(std::is_arithmetic_v<Words>&&...) bool allFinite(Words... words) noexcept {
    return (std::isfinite(static_cast<double>(words)) && ...);
}

/// True when every value of the memory is finite.
bool allFinite(std::span<const double> memory) noexcept;

/// The end-of-block rule for state whose rest is all zeros: when any word is not finite, every word becomes
/// 0. Returns true when it restarted the state.
template <class... Words>
requires(std::is_arithmetic_v<Words>&&...) bool restartIfNotFinite(Words&... words) noexcept {
    if (allFinite(words...)) return false;
    ((words = 0), ...);
    return true;
}

/// The same rule for a memory held in an array or span: all of it becomes 0 when any word is not finite.
bool restartIfNotFinite(std::span<double> memory) noexcept;

template <size_t N>
bool restartIfNotFinite(std::array<double, N>& memory) noexcept {
    return restartIfNotFinite(std::span<double>(memory));
}

/// The end-of-block rule for a state record made only of doubles (a filter's memory words): when any word is
/// not finite, the record becomes State{}, its rest. Returns true when it restarted the record.
template <class State>
requires(std::is_trivially_copyable_v<State> && sizeof(State) % sizeof(double) == 0 &&
         alignof(State) == alignof(double)) bool restartRecordIfNotFinite(State& state) noexcept {
    std::array<double, sizeof(State) / sizeof(double)> words;
    std::memcpy(words.data(), &state, sizeof(State));
    if (allFinite(std::span<const double>(words))) return false;
    state = State{};
    return true;
}

/// A parameter that keeps its last finite value: a value that is not finite (a control that passes through
/// NaN or infinity for a few blocks) stands for the one before it, or for `rest` until a finite one came.
/// What a loop or a gain made of it holds then stays what it was, so the output stays finite and goes on
/// where it was once the control is usable again.
class HeldFinite {
public:
    explicit constexpr HeldFinite(double rest = 0.0) noexcept
        : _value(rest) {}

    double operator()(double value) noexcept {
        if (std::isfinite(value)) _value = value;
        return _value;
    }

    double value() const noexcept { return _value; }

private:
    double _value;
};

/// What a delay memory keeps of a sample: the sample when it is finite, 0 otherwise.
inline double finiteOrZero(double sample) noexcept {
    return std::isfinite(sample) ? sample : 0.0;
}

} // namespace QuenmoorSynth
