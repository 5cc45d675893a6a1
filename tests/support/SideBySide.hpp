#pragma once

// Generators computed side by side (InterleavedGenerator) against the same generators computed one by one:
// the check every side-by-side form owes, that each member's block is bit for bit the one it computes alone.

#include "QuenmoorSynth/graph/InterleavedGenerator.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace QuenmoorTest {

/// Equal bits, any NaN equal to any NaN.
inline bool sameBits(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

/// Over consecutive segments of the given lengths, offers `together` (the members in the order of the
/// indices `members`, an index may repeat) to the first one's side-by-side computation, then pulls every
/// generator of both sets; `alone` holds twins of `together` pulled one by one in their own engine. The
/// first sample whose bits differ, described, or an empty string.
template <class Generator>
std::string firstSideBySideDifference(const std::vector<std::shared_ptr<Generator>>& together,
                                      const std::vector<std::shared_ptr<Generator>>& alone,
                                      const std::vector<int>& members, const std::vector<int64_t>& lengths) {
    std::vector<QuenmoorSynth::GeneratorBase*> offered;
    for (const int index : members)
        offered.push_back(together[static_cast<size_t>(index)].get());
    GeneratorHarness togetherHarness;
    GeneratorHarness aloneHarness;
    for (size_t segment = 0; segment < lengths.size(); ++segment) {
        const int64_t length = lengths[segment];
        const QuenmoorSynth::SynthGraph graph = togetherHarness.beginSegment(length);
        together.front()->_computeInterleaved(graph, length, offered.data(),
                                              static_cast<int64_t>(offered.size()));
        const QuenmoorSynth::SynthGraph aloneGraph = aloneHarness.beginSegment(length);
        for (size_t j = 0; j < together.size(); ++j) {
            const QuenmoorSynth::BlockView mine = together[j]->calculatedSamples(graph, length);
            const QuenmoorSynth::BlockView own = alone[j]->calculatedSamples(aloneGraph, length);
            std::ostringstream where;
            where << "generator " << j << ", segment " << segment << " of " << length;
            if (!mine.hasChannel() || !own.hasChannel()) return where.str() + ": no channel";
            for (int64_t k = 0; k < length; ++k)
                if (!sameBits(mine.channel(0)[k], own.channel(0)[k])) {
                    where << ", sample " << k << ": " << mine.channel(0)[k] << " against "
                          << own.channel(0)[k];
                    return where.str();
                }
        }
    }
    return {};
}

/// Twin sets of generators made by `makers`, and the first difference between computing one set side by side
/// and the other one by one (see firstSideBySideDifference).
template <class Generator>
struct SideBySideRun {
    std::vector<std::shared_ptr<Generator>> together;
    std::vector<std::shared_ptr<Generator>> alone;
    std::string difference;
};

template <class Generator>
SideBySideRun<Generator> runSideBySide(const std::vector<std::function<std::shared_ptr<Generator>()>>& makers,
                                       const std::vector<int>& members, const std::vector<int64_t>& lengths) {
    SideBySideRun<Generator> run;
    for (const auto& make : makers) {
        run.together.push_back(make());
        run.alone.push_back(make());
    }
    run.difference = firstSideBySideDifference(run.together, run.alone, members, lengths);
    return run;
}

/// A named set of generators to make and the indices of the members offered side by side (in that order; an
/// index may repeat).
template <class Generator>
struct SideBySideCase {
    std::string name;
    std::vector<std::function<std::shared_ptr<Generator>()>> makers;
    std::vector<int> members;
};

template <class Generator>
SideBySideRun<Generator> runSideBySide(const SideBySideCase<Generator>& sideBySide,
                                       const std::vector<int64_t>& lengths) {
    return runSideBySide(sideBySide.makers, sideBySide.members, lengths);
}

} // namespace QuenmoorTest
