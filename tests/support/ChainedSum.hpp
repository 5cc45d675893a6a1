#pragma once

// A long sum built the way a musician writes one, `a + b + c + ...`: the chain whose fast paths (terms
// computed side by side or added into the running sum) the tests compare with each term on its own.

#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"

#include <vector>

namespace QuenmoorTest {

/// Sums the terms left to right. `keepInner` keeps every partial sum in `inner`, so that each is computed
/// through its own cache and every term on its own (no fast path applies to operands held elsewhere).
inline QuenmoorSynth::ValidGeneratorInput
chainedSum(const std::vector<QuenmoorSynth::ValidGeneratorInput>& terms, bool keepInner,
           std::vector<QuenmoorSynth::ValidGeneratorInput>& inner) {
    QuenmoorSynth::ValidGeneratorInput total = terms.front();
    for (size_t i = 1; i < terms.size(); ++i) {
        if (keepInner) inner.push_back(total);
        total = total + terms[i];
    }
    return total;
}

} // namespace QuenmoorTest
