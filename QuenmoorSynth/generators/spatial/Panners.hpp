#pragma once

// Pan2 and PanN: a mono signal placed with the equal-power (cosine and sine) law, so that the sum of the
// squares of the output channels equals the square of the input at every position.
//
// Pan2 (channel 0 left, 1 right): pan p in [-1, 1], angle t = (max(p, -1) + 1) * pi/4, and t = pi/2 when
// p >= 1 or p is NaN; left = x cos t, right = x sin t. Pan -1 is the left channel alone, 0 both at
// 0.7071..., +1 the right (and the left at cos(pi/2) = 6.1e-17, not exactly 0).
//
// PanN: a ring of N channels, channel N - 1 next to channel 0. Position q counts channels: p = fmod(q, N)
// brought into [0, N], k = integer part; channel k mod N gets x cos(f pi/2) and the next one round the ring
// x sin(f pi/2), f = p - k; every other channel is 0. An integer position is that channel alone, a half
// splits the signal equally, and the ring repeats every N in both directions. A position that is not finite
// has no place on the ring: that frame is silent.
//
// A pan or position that is a generator delivering a channel is read per sample (0 past the end of its
// block); anything else once per block, as a step at the block boundary. An input that delivers no channel
// leaves the output as it was, without the multiply-add. No state between blocks.
//
// Cost per sample: constant pan, two multiplications (PanN also clears its other channels); per-sample pan,
// one sine and one cosine.

#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace QuenmoorSynth {

/// Most channels a PanN takes: each owns a result block, so the count is bounded before anything is
/// allocated. The same bound as the bus generators'.
inline constexpr int64_t panNMaxChannels = 4096;

class PannerError : public Error {
public:
    enum class Kind {
        /// A PanN channel count below 2 or above panNMaxChannels.
        invalidChannelCount,
    };

    static PannerError invalidChannelCount(int64_t channels);

    Kind kind() const noexcept { return kind_; }
    /// The channel count that was refused.
    int64_t channels() const noexcept { return channels_; }

private:
    PannerError(Kind kind, int64_t channels, std::string message);

    Kind kind_;
    int64_t channels_;
};

/// `Pan2(input, pan, mul, add)`: two channels, left and right.
class Pan2 final : public GeneratorBase {
public:
    Pan2(ValidGeneratorInput input, ValidGeneratorInput pan, ValidGeneratorInput mul,
         ValidGeneratorInput add);

    int64_t outputChannelCount() const override { return 2; }
    /// A new view of channel 0 (left) or 1 (right) on every call. Owner thread only.
    std::shared_ptr<ChannelSelect::Audio> left();
    std::shared_ptr<ChannelSelect::Audio> right();

    /// The mono signal and the pan position, resolved.
    const ValidGeneratorInput _input;
    const ValidGeneratorInput _pan;
    const bool _panIsGenerator;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// `PanN(input, channels, position, mul, add)`: N channels on a ring. Throws PannerError for a channel
/// count outside 2 ... panNMaxChannels.
class PanN final : public GeneratorBase {
public:
    PanN(ValidGeneratorInput input, int64_t channels, ValidGeneratorInput position, ValidGeneratorInput mul,
         ValidGeneratorInput add);

    int64_t outputChannelCount() const override { return _numChannels; }

    /// The mono signal and the position on the ring, resolved.
    const ValidGeneratorInput _input;
    const ValidGeneratorInput _position;
    const bool _positionIsGenerator;
    const int64_t _numChannels;
    const double _numChannelsF;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
