#pragma once

// Bus handles. A handle names a run of consecutive buses by its first index and its channel count; it owns
// nothing. Audio buses 0 .. numOutputChannels - 1 are the hardware outputs, the next numInputChannels the
// hardware inputs, the rest private; control buses are all private. Whether a handle names audio or
// control buses is known only from its type: the bus generators refuse an AudioBus where a control bus is
// needed and the other way round, and accept a plain index for either.

#include <cstdint>
#include <limits>

namespace QuenmoorSynth {

/// A run of audio buses.
struct AudioBus {
    int64_t index = 0;
    int64_t channelCount = 1;

    AudioBus(int64_t index, int64_t channelCount)
        : index(index)
        , channelCount(channelCount) {}
    bool operator==(const AudioBus&) const = default;
};

/// A run of control buses.
struct ControlBus {
    int64_t index = 0;
    int64_t channelCount = 1;

    ControlBus(int64_t index, int64_t channelCount)
        : index(index)
        , channelCount(channelCount) {}
    bool operator==(const ControlBus&) const = default;
};

/// Anything that names buses: an AudioBus, a ControlBus or a plain index. A plain index carries the largest
/// int64_t as its channel count, which stands for "unspecified": the consumer decides how many channels it
/// uses.
class ValidBus {
public:
    enum class Kind { audio, control, plainIndex };

    static constexpr int64_t unspecifiedChannelCount = std::numeric_limits<int64_t>::max();

    ValidBus(AudioBus bus) noexcept
        : kind_(Kind::audio)
        , index_(bus.index)
        , channelCount_(bus.channelCount) {}
    ValidBus(ControlBus bus) noexcept
        : kind_(Kind::control)
        , index_(bus.index)
        , channelCount_(bus.channelCount) {}
    ValidBus(int64_t index) noexcept
        : kind_(Kind::plainIndex)
        , index_(index)
        , channelCount_(unspecifiedChannelCount) {}
    ValidBus(int index) noexcept
        : ValidBus(static_cast<int64_t>(index)) {}

    Kind kind() const noexcept { return kind_; }
    int64_t index() const noexcept { return index_; }
    int64_t channelCount() const noexcept { return channelCount_; }

    /// The number of channels a reader or writer uses for this handle: 1 when unspecified, otherwise the
    /// count but at least 1.
    int64_t effectiveChannelCount() const noexcept {
        if (channelCount_ == unspecifiedChannelCount) return 1;
        return channelCount_ < 1 ? 1 : channelCount_;
    }

private:
    Kind kind_;
    int64_t index_;
    int64_t channelCount_;
};

} // namespace QuenmoorSynth
