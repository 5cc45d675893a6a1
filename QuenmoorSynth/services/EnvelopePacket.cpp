/*
 * Copies a normalised envelope into fixed arrays and rebuilds its segment curves from them. The
 * constructor settles the segment count first, then hands that one count to the three pack
 * functions, which fill the leading slots and leave zeros behind them. A curve travels as a kind
 * byte plus a curvature: kindByte encodes it and curve() decodes it through the same table, so
 * both directions agree.
 */
#include "QuenmoorSynth/services/EnvelopePacket.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <string>

namespace QuenmoorSynth {

namespace {

// Kind bytes of the packet: the named curves by their order lin ... cubed, then custom.
constexpr uint8_t customKindByte = 8;
// A curve's position here is its kind byte, which differs from its enum value because Case starts
// with custom: lin is byte 0 but enum value 1. The table needs exactly customKindByte entries,
// since both lookups index it up to that bound.
constexpr EnvelopeCurve::Case namedCurveByKindByte[] = {
    EnvelopeCurve::Case::lin,     EnvelopeCurve::Case::exponential, EnvelopeCurve::Case::sine,
    EnvelopeCurve::Case::welch,   EnvelopeCurve::Case::step,        EnvelopeCurve::Case::hold,
    EnvelopeCurve::Case::squared, EnvelopeCurve::Case::cubed,
};

uint8_t kindByte(EnvelopeCurve::Case curveCase) {
    for (uint8_t byte = 0; byte < customKindByte; ++byte)
        if (namedCurveByKindByte[byte] == curveCase) return byte;
    return customKindByte;
}

EnvelopeCurve namedCurve(EnvelopeCurve::Case curveCase) {
    switch (curveCase) {
    case EnvelopeCurve::Case::lin:
        return EnvelopeCurve::lin();
    case EnvelopeCurve::Case::exponential:
        return EnvelopeCurve::exponential();
    case EnvelopeCurve::Case::sine:
        return EnvelopeCurve::sine();
    case EnvelopeCurve::Case::welch:
        return EnvelopeCurve::welch();
    case EnvelopeCurve::Case::step:
        return EnvelopeCurve::step();
    case EnvelopeCurve::Case::hold:
        return EnvelopeCurve::hold();
    case EnvelopeCurve::Case::squared:
        return EnvelopeCurve::squared();
    case EnvelopeCurve::Case::cubed:
        return EnvelopeCurve::cubed();
    case EnvelopeCurve::Case::custom:
        break;
    }
    // Reached for custom, whose curvature is not available here; curve() never passes it, since
    // the table holds named cases only.
    return EnvelopeCurve::lin();
}

void checkCount(int64_t count) {
    QM_PRECONDITION(count >= 0 && count <= EnvelopePacket::maxSegments,
                    "an envelope packet holds 0 ... 32 segments");
}

} // namespace

EnvelopePacketError EnvelopePacketError::tooManyLevels(int64_t levelCount) {
    return EnvelopePacketError(Kind::tooManyLevels,
                               "Envelope has " + std::to_string(levelCount) +
                                   " levels; an envelope packet holds at most " +
                                   std::to_string(EnvelopePacket::maxLevels) + " levels (" +
                                   std::to_string(EnvelopePacket::maxSegments) + " segments)",
                               levelCount);
}

EnvelopePacketError::EnvelopePacketError(Kind kind, std::string message, int64_t levelCount)
    : Error(std::move(message))
    , kind_(kind)
    , levelCount_(levelCount) {}

EnvelopePacket::EnvelopePacket(const Envelope& envelope) {
    const auto levelCount = static_cast<int64_t>(envelope.levels().size());
    // Tested before any packing, so the count handed on stays within 32: 33 levels pass as 32
    // segments, 34 throw.
    if (levelCount > maxLevels) throw EnvelopePacketError::tooManyLevels(levelCount);
    segmentCount = levelCount == 0 ? 0 : levelCount - 1;
    loopNode = envelope.loopNode().value_or(-1);
    // Turns a level index into a segment index: release node 2 becomes 1, the segment from level 1
    // to level 2. Envelope keeps release nodes at 1 or above, so a real one never collides with
    // -1.
    releaseNode = envelope.releaseNode() ? *envelope.releaseNode() - 1 : -1;
    totalDuration = envelope.totalDuration();
    _levels = packLevels(envelope.levels(), segmentCount);
    _durations = packDurations(envelope.durations(), segmentCount);
    const CurveSlots curves = packCurves(envelope.curves(), segmentCount);
    _curveKinds = curves.kinds;
    _curveParams = curves.params;
}

std::array<double, EnvelopePacket::maxLevels> EnvelopePacket::packLevels(const std::vector<double>& levels,
                                                                         int64_t count) {
    checkCount(count);
    std::array<double, maxLevels> slots{};
    // An envelope without levels arrives with count 0 but has no level 0 to copy; returning here
    // keeps the loop from reading past the end.
    if (static_cast<int64_t>(levels.size()) < count + 1) return slots;
    for (int64_t i = 0; i <= count; ++i)
        slots[static_cast<size_t>(i)] = levels[static_cast<size_t>(i)];
    return slots;
}

std::array<double, EnvelopePacket::maxSegments>
EnvelopePacket::packDurations(const std::vector<double>& durations, int64_t count) {
    checkCount(count);
    QM_PRECONDITION(static_cast<int64_t>(durations.size()) >= count, "fewer durations than segments to pack");
    std::array<double, maxSegments> slots{};
    for (int64_t i = 0; i < count; ++i)
        slots[static_cast<size_t>(i)] = durations[static_cast<size_t>(i)];
    return slots;
}

EnvelopePacket::CurveSlots EnvelopePacket::packCurves(const std::vector<EnvelopeCurve>& curves,
                                                      int64_t count) {
    checkCount(count);
    QM_PRECONDITION(static_cast<int64_t>(curves.size()) >= count, "fewer curves than segments to pack");
    // CurveSlots has no member initialisers, so the braces are what zero the slots beyond count.
    CurveSlots slots{};
    for (int64_t i = 0; i < count; ++i) {
        const EnvelopeCurve& curve = curves[static_cast<size_t>(i)];
        const auto slot = static_cast<size_t>(i);
        slots.kinds[slot] = kindByte(curve.kind());
        slots.params[slot] = curve.kind() == EnvelopeCurve::Case::custom ? curve.curvature() : 0.0;
    }
    return slots;
}

EnvelopeCurve EnvelopePacket::curve(int64_t index) const {
    // The bound is the capacity, not segmentCount: in a packet of 3 segments, index 5 passes and
    // its zeroed slot decodes as lin.
    QM_PRECONDITION(index >= 0 && index < maxSegments, "envelope packet segment index out of range");
    const auto slot = static_cast<size_t>(index);
    const uint8_t kind = _curveKinds[slot];
    if (kind < customKindByte) return namedCurve(namedCurveByKindByte[kind]);
    return EnvelopeCurve::custom(_curveParams[slot]);
}

} // namespace QuenmoorSynth
