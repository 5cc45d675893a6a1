#pragma once

// The loop every math kernel runs: out[i] = f(x[i]) over a signal, with a stand-in value for the frames the
// signal does not deliver. For the kernels' own .cpp files; f is inlined into the loop, which vectorises
// where f does (the library is built with the dynamic vectoriser cost model).
//
// Internal: the math kernels' sources.

#include "QuenmoorSynth/graph/SampleBlock.hpp"

#include <cstdint>

namespace QuenmoorSynth::MathLoops {

/// out[i] = f(in[i]) for i below n. out must not overlap in.
template <class F>
inline void forEachSample(double* __restrict out, const double* __restrict in, int64_t n, F f) noexcept {
    for (int64_t i = 0; i < n; ++i)
        out[i] = f(in[i]);
}

/// count frames of f of the signal: frames past its length read `pad`, whose image is computed once.
template <class F>
inline void mapSignal(double* __restrict out, ChannelView signal, int64_t count, double pad, F f) noexcept {
    const int64_t available = signal.data == nullptr ? 0 : (signal.length < count ? signal.length : count);
    forEachSample(out, signal.data, available, f);
    if (available < count) {
        const double padded = f(pad);
        for (int64_t i = available; i < count; ++i)
            out[i] = padded;
    }
}

} // namespace QuenmoorSynth::MathLoops
