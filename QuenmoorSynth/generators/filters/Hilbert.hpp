#pragma once

// Hilbert: splits one signal into a quadrature pair, `real` (channel 0) and `imag` (channel 1), each the
// input through a cascade of four second-order all-pass sections
//     H(z) = (c² − z⁻²) / (1 − c²·z⁻²),   y[n] = c²·(u[n] + y[n−2]) − u[n−2],
// so both outputs keep the input's magnitude at every frequency while `imag` leads `real` by 90° ± 1° from
// 100 Hz to 15 kHz at 48 kHz (90.2° at 100 Hz, 90.4° at 1 kHz, 90.5° at 5 kHz, 90.7° at 15 kHz). The
// published coefficients of each path enter the recursion squared; used as they stand the pair would be
// 77° to 98° apart. Path A sees the input one sample late. Each section passes a constant with gain −1, so
// four give +1: a constant input settles to itself on both outputs.
//
// The input is read per sample when it is a generator (frames it does not deliver, or all of them when its
// block has no channel, read 0, so the outputs ring out from their memory), else once per block. Section
// outputs below 1e-30 are flushed to 0. A sample whose path output is not finite (a NaN or infinite input, or
// an overflow) gives 0 on that output and restarts the path from rest, so one unusable input sample does not
// silence the pair for good: path A meets the sample one sample later than path B. The state otherwise lasts
// for the object's life.
//
// Cost per sample: eight sections of two multiplications and two additions.

#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

/// `Hilbert::Audio(input, mul, add)`: two channels, `real` and `imag`.
struct Hilbert {
    /// The coefficients of the four sections of each path, in cascade order (squared in the recursion).
    static constexpr std::array<double, 4> hilbertCoeffA = {0.6923878, 0.9360654, 0.9882296, 0.9987488};
    static constexpr std::array<double, 4> hilbertCoeffB = {0.4021921, 0.856171, 0.972291, 0.9952884};
    static constexpr int64_t hilbertSectionCount = 4;
    /// x1, x2, y1, y2 of one section.
    static constexpr int64_t hilbertStatePerSection = 4;

    class Audio final : public GeneratorBase {
    public:
        /// Throws FilterError when the input is a generator of other than one channel.
        Audio(ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add);

        int64_t outputChannelCount() const override { return 2; }
        /// A new view of channel 0 (`real`) or 1 (`imag`) on every call. Owner thread only.
        std::shared_ptr<ChannelSelect::Audio> real();
        std::shared_ptr<ChannelSelect::Audio> imag();

        const ValidGeneratorInput _inputSource;
        const bool _inputIsGenerator;
        const MulAddSpec _mulAdd;
        /// Section k of a path owns elements 4k … 4k+3: x1, x2, y1, y2.
        std::array<double, hilbertSectionCount * hilbertStatePerSection> _apStateA{};
        std::array<double, hilbertSectionCount * hilbertStatePerSection> _apStateB{};
        /// The input of the previous sample, which path A processes in place of the current one.
        double _pathADelayedInput = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
