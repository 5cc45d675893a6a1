#pragma once

// An envelope flattened into a fixed-size value of plain numbers, so that it can travel through an SPSCQueue
// from the thread that builds it to the audio thread and be stored in a generator without touching the
// heap. Holds at most 32 segments (33 levels); unused slots are 0.

#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/services/Envelope.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace QuenmoorSynth {

/// Refusal to pack an envelope that does not fit in a packet.
class EnvelopePacketError : public Error {
public:
    enum class Kind {
        /// The envelope has more levels than a packet holds.
        tooManyLevels,
    };

    static EnvelopePacketError tooManyLevels(int64_t levelCount);

    Kind kind() const noexcept { return kind_; }
    /// tooManyLevels: the envelope's level count.
    int64_t levelCount() const noexcept { return levelCount_; }

private:
    EnvelopePacketError(Kind kind, std::string message, int64_t levelCount);

    Kind kind_;
    int64_t levelCount_;
};

struct EnvelopePacket {
    static constexpr int64_t maxSegments = 32;
    static constexpr int64_t maxLevels = maxSegments + 1;

    /// The kind bytes and curvatures of the segments' curves.
    struct CurveSlots {
        std::array<uint8_t, maxSegments> kinds;
        std::array<double, maxSegments> params;
    };

    /// The empty envelope: no segments, no nodes, every slot 0.
    EnvelopePacket() = default;
    /// Packs `envelope`. Throws EnvelopePacketError::tooManyLevels when it has more than 33 levels: an
    /// envelope comes from user code, and a generator must not be built around a silently shortened one.
    explicit EnvelopePacket(const Envelope& envelope);

    /// Slots 0 ... count receive levels 0 ... count and the rest 0, when `levels` holds at least count + 1
    /// levels; otherwise every slot is 0. `count` lies in 0 ... 32.
    static std::array<double, maxLevels> packLevels(const std::vector<double>& levels, int64_t count);
    /// Slots 0 ... count - 1 receive the first `count` durations, the rest 0. `count` lies in 0 ... 32 and
    /// `durations` holds at least `count` entries.
    static std::array<double, maxSegments> packDurations(const std::vector<double>& durations, int64_t count);
    /// Named curves store their index in the kind list (lin 0 ... cubed 7) and 0; custom curves store 8 and
    /// their curvature; slots beyond `count` are 0. `count` lies in 0 ... 32 and `curves` holds at least
    /// `count` entries.
    static CurveSlots packCurves(const std::vector<EnvelopeCurve>& curves, int64_t count);

    /// Rebuilds the curve of segment `index` (0 ... 31): a kind byte below 8 is that named curve, any other
    /// byte a custom curve with the stored curvature. Allocation-free; safe on the audio thread.
    EnvelopeCurve curve(int64_t index) const;

    /// Levels 0 ... segmentCount.
    std::array<double, maxLevels> _levels{};
    /// Seconds of segments 0 ... segmentCount - 1.
    std::array<double, maxSegments> _durations{};
    std::array<uint8_t, maxSegments> _curveKinds{};
    /// Curvature of custom segments; 0 for named curves.
    std::array<double, maxSegments> _curveParams{};
    int64_t segmentCount = 0;
    /// The envelope's loop node, or -1.
    int64_t loopNode = -1;
    /// The index of the segment that ends on the release node (the envelope's release node - 1), or -1.
    int64_t releaseNode = -1;
    double totalDuration = 0.0;
};

} // namespace QuenmoorSynth
