#pragma once

// The noise frame: what every random generator of the library shares.
//
// - The step. Each generator owns one unsigned 64-bit state word, advanced by the xorshift step
//   x ^= x << 13; x ^= x >> 7; x ^= x << 17 (the step of QuenmoorRandom). A non-zero word never becomes 0.
// - The draws. A unit draw is one step, then the new word converted to the nearest double (ties to even)
//   times 2^-64: a value in [0, 1], exactly 1 for words of 2^64 - 1024 and above. A bipolar draw is
//   (u + u) - 1, in [-1, 1] with both ends reachable.
// - The seed rule. raw = the seed, or the host's monotonic clock when there is none; a raw value of 0
//   becomes 0xDEADBEEFCAFE1337; the state is raw XOR S, where S is a constant of the generator class (the
//   audio and control class of one family have different constants), and a state of 0 becomes S. Equal
//   seeds give equal sequences only within one class. With S = 0 the rule reduces to "0 becomes
//   0xDEADBEEFCAFE1337".
//
// `NoiseBase` holds the state and the multiply-add of a seeded noise generator with one output channel. A
// family derives `X::Base` from it; `X::Audio` computes every sample, `X::Control` is block-rate (one draw
// per segment, ramped from the previous raw draw, which starts at 0).

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include <cstdint>
#include <optional>

namespace QuenmoorSynth {

/// Advances the state by one xorshift step and returns the new state.
inline uint64_t xorshift64NextRaw(uint64_t& state) noexcept {
    state = QuenmoorRandom::step(state);
    return state;
}

/// Advances the state by one step and returns the bipolar draw (u + u) - 1 of the new state, in [-1, 1].
inline double xorshift64Next(uint64_t& state) noexcept {
    const double u = QuenmoorRandom::unit(state);
    return (u + u) - 1.0;
}

/// The starting state of a generator class with seed constant `classConstant`: see the seed rule above. An
/// absent seed reads the host's monotonic clock once.
uint64_t noiseSeedState(std::optional<uint64_t> seed, uint64_t classConstant) noexcept;

class NoiseBase : public GeneratorBase {
public:
    /// The xorshift state: set once by the seed rule, advanced by every draw.
    uint64_t rngState;
    const MulAddSpec _mulAdd;

protected:
    /// `state` is the already derived starting state; one output channel.
    NoiseBase(GeneratorConformance conformance, uint64_t state, ValidGeneratorInput mul,
              ValidGeneratorInput add);
};

} // namespace QuenmoorSynth
