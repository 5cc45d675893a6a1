/*
 * Checks that an Envelope can be flattened into a fixed-size EnvelopePacket and read back
 * unchanged. Most tests build an Envelope, construct a packet from it and compare the packet's
 * slots with the inputs; others call the static pack functions directly or write slots by hand.
 * Unused slots have to read as zero and absent nodes as -1. One test follows the whole path, from
 * a packet sent through an SPSCQueue to values interpolated on the audio thread, and compares them
 * with Envelope::valueAtTime.
 */
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/SPSCQueue.hpp"
#include "QuenmoorSynth/services/EnvelopePacket.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <type_traits>
#include <vector>

using namespace QuenmoorSynth;

namespace {

// Used where the curves do not matter: the envelope fills the missing ones with linear curves.
const std::vector<EnvelopeCurve> noCurves;

// Gives level i the value i + 0.5, so that no level is zero and no two are alike. A slot that was
// skipped or shifted then shows up, and the values are exact in a double, which allows EXPECT_EQ.
std::vector<double> rampLevels(int64_t count) {
    std::vector<double> levels;
    for (int64_t i = 0; i < count; ++i)
        levels.push_back(0.5 + static_cast<double>(i));
    return levels;
}

// Reads a packet the way an envelope generator does on the audio thread: segment by segment, preparing each
// segment's curve from the packet alone.
double packetValue(const EnvelopePacket& packet, int64_t segment, double position) {
    const auto i = static_cast<size_t>(segment);
    const EnvelopeSegmentCurve curve(packet.curve(segment));
    // interpolate takes the start level and the rise, not the end level. Segment i therefore needs
    // level i + 1 as well, which is why a packet has one more level slot than segments.
    return curve.interpolate(packet._levels[i], packet._levels[i + 1] - packet._levels[i], position);
}

} // namespace

// A member such as std::vector would break this, and copying or dropping a packet on the audio
// thread could then allocate or free memory.
static_assert(std::is_trivially_copyable_v<EnvelopePacket>, "packets cross threads as plain bytes");

// The largest envelope that fits: 33 levels make 32 segments, so the last level lands in the last
// slot and nothing is left at its default.
TEST(EnvelopePacket, ThirtyThreeLevelsFillEverySlot) {
    std::vector<double> durations(32);
    std::vector<EnvelopeCurve> curves;
    for (int64_t i = 0; i < 32; ++i) {
        durations[static_cast<size_t>(i)] = 0.01 * static_cast<double>(i + 1);
        // Even segments get curvatures from -10 to 20. Segment 10 gets exactly 0, which still has
        // to come back as a custom curve and not as a linear one.
        curves.push_back(i % 2 == 0 ? EnvelopeCurve::custom(static_cast<double>(i) - 10)
                                    : EnvelopeCurve::sine());
    }
    const Envelope envelope(rampLevels(33), durations, curves, 3, 32);
    const EnvelopePacket packet(envelope);
    EXPECT_EQ(packet.segmentCount, 32);
    EXPECT_EQ(packet.loopNode, 3);
    // The envelope's release node is a level index, while the packet stores the segment that ends
    // at that level: 32 becomes 31. The loop node keeps its number, because its segment starts
    // there.
    EXPECT_EQ(packet.releaseNode, 31);
    EXPECT_EQ(packet.totalDuration, envelope.totalDuration());
    for (int64_t i = 0; i < 33; ++i)
        EXPECT_EQ(packet._levels[static_cast<size_t>(i)], 0.5 + static_cast<double>(i));
    for (int64_t i = 0; i < 32; ++i) {
        EXPECT_EQ(packet._durations[static_cast<size_t>(i)], durations[static_cast<size_t>(i)]);
        EXPECT_EQ(packet.curve(i), curves[static_cast<size_t>(i)]) << i;
    }
}

TEST(EnvelopePacket, MoreThanThirtyThreeLevelsAreRefusedWithAnError) {
    // One level too many: 34 levels would need 33 segments. The refusal is an exception that the
    // caller can handle, unlike the broken preconditions in the death test below.
    const Envelope envelope(rampLevels(34), {}, noCurves, std::nullopt, std::nullopt);
    try {
        const EnvelopePacket packet(envelope);
        // Reached only if the constructor did not throw.
        FAIL() << "a 34-level envelope was packed into " << packet.segmentCount << " segments";
    } catch (const EnvelopePacketError& error) {
        EXPECT_EQ(error.kind(), EnvelopePacketError::Kind::tooManyLevels);
        EXPECT_EQ(error.levelCount(), 34);
        EXPECT_STREQ(error.what(),
                     "Envelope has 34 levels; an envelope packet holds at most 33 levels (32 segments)");
    }
    // EXPECT_THROW accepts derived types too, so a handler that knows only Error also sees the
    // refusal.
    EXPECT_THROW(EnvelopePacket(Envelope(rampLevels(1000), {}, noCurves, std::nullopt, std::nullopt)), Error);
}

TEST(EnvelopePacket, CurvesPackAsKindBytesAndParameters) {
    const Envelope envelope({0, 1, 0}, {1, 1}, {EnvelopeCurve::exponential(), EnvelopeCurve::custom(3.0)},
                            std::nullopt, std::nullopt);
    const EnvelopePacket packet(envelope);
    EXPECT_EQ(packet._curveKinds[0], 1);
    // The packet has its own numbering. Custom is byte 8 here but 0 in EnvelopeCurve::Case, so a
    // plain cast of the enumerator would store the wrong kind.
    EXPECT_EQ(packet._curveKinds[1], 8);
    EXPECT_EQ(packet._curveParams[0], 0.0);
    EXPECT_EQ(packet._curveParams[1], 3.0);
    EXPECT_EQ(packet.curve(0), EnvelopeCurve::exponential());
    EXPECT_EQ(packet.curve(1), EnvelopeCurve::custom(3.0));
    // Two segments use kind, parameter and duration slots 0 and 1 but level slots 0 to 2, so the
    // unused levels start at i + 1 = 3.
    for (size_t i = 2; i < 32; ++i) {
        EXPECT_EQ(packet._curveKinds[i], 0);
        EXPECT_EQ(packet._curveParams[i], 0.0);
        EXPECT_EQ(packet._durations[i], 0.0);
        EXPECT_EQ(packet._levels[i + 1], 0.0);
    }
}

TEST(EnvelopePacket, EveryNamedCurveHasItsKindByte) {
    // The position in this list is the expected kind byte, from 0 for lin to 7 for cubed. Linear
    // at 0 means that a zeroed slot reads as a linear curve.
    const std::vector<EnvelopeCurve> named = {
        EnvelopeCurve::lin(),  EnvelopeCurve::exponential(), EnvelopeCurve::sine(),    EnvelopeCurve::welch(),
        EnvelopeCurve::step(), EnvelopeCurve::hold(),        EnvelopeCurve::squared(), EnvelopeCurve::cubed(),
    };
    const EnvelopePacket::CurveSlots slots = EnvelopePacket::packCurves(named, 8);
    for (size_t byte = 0; byte < named.size(); ++byte) {
        EXPECT_EQ(slots.kinds[byte], byte);
        EXPECT_EQ(slots.params[byte], 0.0);
    }
    EnvelopePacket packet;
    // Only the kind bytes are copied over, because a named curve has to be restored without its
    // parameter.
    packet._curveKinds = slots.kinds;
    for (int64_t i = 0; i < 8; ++i)
        EXPECT_EQ(packet.curve(i), named[static_cast<size_t>(i)]);
}

TEST(EnvelopePacket, UnknownKindBytesReadBackAsCustom) {
    EnvelopePacket packet;
    // 200 lies outside the kinds 0 to 8. Reading it gives a custom curve with the stored parameter
    // instead of an error.
    packet._curveKinds[5] = 200;
    packet._curveParams[5] = -2.5;
    EXPECT_EQ(packet.curve(5), EnvelopeCurve::custom(-2.5));
}

TEST(EnvelopePacket, NodesPackAsSegmentIndicesOrMinusOne) {
    struct Case {
        // Level indices as the envelope takes them; the two fields below are the packet's segment
        // indices. Loop 0 and release 3 pack as 0 and 2.
        std::optional<int64_t> loop, release;
        int64_t packedLoop, packedRelease;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 2, -1, 1},
        {std::nullopt, std::nullopt, -1, -1},
        {0, std::nullopt, 0, -1},
        {0, 3, 0, 2},
        {1, 2, -1, 1}, // the envelope drops a loop node that does not end before the release segment
    };
    for (const Case& c : cases) {
        const EnvelopePacket packet(Envelope({0, 1, 0.5, 0}, {1, 1, 1}, noCurves, c.loop, c.release));
        EXPECT_EQ(packet.loopNode, c.packedLoop);
        EXPECT_EQ(packet.releaseNode, c.packedRelease);
    }
}

TEST(EnvelopePacket, EmptyAndSingleLevelEnvelopes) {
    const EnvelopePacket empty(Envelope({}, {}, noCurves, std::nullopt, std::nullopt));
    EXPECT_EQ(empty.segmentCount, 0);
    EXPECT_EQ(empty.totalDuration, 0.0);
    for (double level : empty._levels)
        EXPECT_EQ(level, 0.0);

    const EnvelopePacket single(Envelope({0.75}, {3}, noCurves, std::nullopt, std::nullopt));
    EXPECT_EQ(single.segmentCount, 0);
    // One level makes no segment, so the duration of 3 is dropped, but the level itself is still
    // kept in slot 0.
    EXPECT_EQ(single._levels[0], 0.75);
    EXPECT_EQ(single._levels[1], 0.0);
    EXPECT_EQ(single._durations[0], 0.0);
    EXPECT_EQ(single.loopNode, -1);
    EXPECT_EQ(single.releaseNode, -1);
}

TEST(EnvelopePacket, PackingOperations) {
    // Too few levels for the count: nothing is packed rather than a partial, misleading shape.
    for (double level : EnvelopePacket::packLevels({1, 2}, 2))
        EXPECT_EQ(level, 0.0);
    // Two segments need three levels, so the fourth is left out and its slot stays zero.
    const auto levels = EnvelopePacket::packLevels({1, 2, 3, 4}, 2);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(levels[2], 3);
    EXPECT_EQ(levels[3], 0);
    const auto durations = EnvelopePacket::packDurations({0.5, 0.25, 9}, 2);
    EXPECT_EQ(durations[0], 0.5);
    EXPECT_EQ(durations[1], 0.25);
    EXPECT_EQ(durations[2], 0.0);
    // The count of 1 cuts off the welch curve, whose slot keeps kind byte 0.
    const auto curves = EnvelopePacket::packCurves({EnvelopeCurve::custom(-1.5), EnvelopeCurve::welch()}, 1);
    EXPECT_EQ(curves.kinds[0], 8);
    EXPECT_EQ(curves.params[0], -1.5);
    EXPECT_EQ(curves.kinds[1], 0);
}

TEST(EnvelopePacket, ReadOnTheAudioThreadWithoutAllocating) {
    const Envelope envelope({0, 1, 0.3, 0.3, 0}, {0.01, 0.1, 0.5, 0.2},
                            {EnvelopeCurve::custom(-4.0), EnvelopeCurve::exponential(), EnvelopeCurve::hold(),
                             EnvelopeCurve::welch()},
                            1, 3);
    SPSCQueue<EnvelopePacket> ring(4);
    ASSERT_TRUE(ring.enqueue(EnvelopePacket(envelope)));

    EnvelopePacket adopted;
    // Room for 4 segments of 16 steps, allocated before the trap starts counting.
    std::vector<double> fromPacket(64);
    QuenmoorTest::AllocationTrapScope trap;
    {
        AudioThreadScope audioThread;
        // Drains the queue and keeps the newest packet.
        while (auto packet = ring.dequeue())
            adopted = *packet;
        for (int64_t segment = 0; segment < adopted.segmentCount; ++segment)
            for (int64_t step = 0; step < 16; ++step)
                fromPacket[static_cast<size_t>(segment * 16 + step)] =
                    packetValue(adopted, segment, static_cast<double>(step) / 16);
    }
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);

    // An assertion that ends the test, since the loops below rely on four segments.
    ASSERT_EQ(adopted.segmentCount, 4);
    EXPECT_EQ(adopted.loopNode, 1);
    EXPECT_EQ(adopted.releaseNode, 2);
    double start = 0.0;
    for (int64_t segment = 0; segment < 4; ++segment) {
        const double duration = adopted._durations[static_cast<size_t>(segment)];
        // Step 0 lies on a segment boundary, where rounding in the summed start could decide which
        // segment valueAtTime looks at. The comparison keeps to points inside a segment.
        for (int64_t step = 1; step < 16; ++step) {
            const double t = start + duration * static_cast<double>(step) / 16;
            EXPECT_NEAR(fromPacket[static_cast<size_t>(segment * 16 + step)], envelope.valueAtTime(t), 1e-12)
                << segment << "/" << step;
        }
        start += duration;
    }
}

TEST(EnvelopePacketDeathTest, CallerLimitsStopTheProgram) {
    // The threadsafe style runs the test binary afresh for each death test instead of continuing
    // in a plain fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(EnvelopePacket::packDurations({1, 2}, 3), "fewer durations");
    EXPECT_DEATH(EnvelopePacket::packCurves({EnvelopeCurve::lin()}, 2), "fewer curves");
    // Forty levels would be enough for 33 segments, so it is the segment count itself that is
    // refused.
    EXPECT_DEATH(EnvelopePacket::packLevels(std::vector<double>(40), 33), "0 ... 32 segments");
    EXPECT_DEATH(EnvelopePacket::packDurations({}, -1), "0 ... 32 segments");
    // The limit is the number of slots, not segmentCount: a test above reads curve(5) from a
    // default packet.
    EXPECT_DEATH(EnvelopePacket().curve(32), "segment index out of range");
}
