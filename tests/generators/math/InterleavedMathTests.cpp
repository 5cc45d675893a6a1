// The bounding and two-signal families side by side: their inputs computed together first, then each member;
// every block must be the one the member computes alone, bit for bit, and members whose inputs may read
// more than their own state are left for their own pulls.

#include "QuenmoorSynth/generators/math/ClipFoldWrap.hpp"
#include "QuenmoorSynth/generators/math/MinMaxRing.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/oscillators/Phasor.hpp"
#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/SideBySide.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

ValidGeneratorInput ramp(double rate, double end, double mul = 1.0, double add = 0.0) {
    return make<Phasor::Audio>(0.0, rate, 0.0, end, 0.0, mul, add);
}

ValidGeneratorInput sine(double frequency, double mul = 1.0) {
    return make<OscSin::Audio>(frequency, 0.0, TableInterpolation::linear, nullptr, mul, 0.0);
}

// The value is constant, but a generator cannot tell what a function reads. An input of this kind
// therefore makes its owner's reads unknown.
ValidGeneratorInput closure(double value) {
    return Closure([value](const SynthGraph&, int64_t) { return value; });
}

/// A voice's envelope made of ramps: a rise over `rise` samples, a fall over `fall`, silence to `period`.
std::shared_ptr<Min::Audio> rampEnvelope(double rise, double fall, double period) {
    // For a ramp value p the smaller of p / rise and (rise + fall - p) / fall is taken. With rise
    // 3, fall 7 and period 11 both are 1 at p = 3, and the second is 0 at p = 10. Beyond that the
    // result is negative, and it is the clip to [0, 1] around it that makes the silence.
    return make<Min::Audio>(ramp(1, period, 1.0 / rise), ramp(1, period, -1.0 / fall, (rise + fall) / fall),
                            1.0, 0.0);
}

// The lengths add up to 2356, so envelopes with periods of 11, 90 or 100 restart many times while
// those of 24000 stay within their first period. Short and long rounds alternate to move the block
// boundaries through the ramps.
const std::vector<int64_t> rounds = {1, 7, 63, 64, 65, 511, 512, 3, 100, 1, 17, 512, 300, 1, 7, 63, 64, 65};

// Works through makers and not finished generators, so that a member can be built afresh with its
// own inputs. EXPECT_EQ does not stop the loop, so the remaining cases still run after a failure,
// and the name tells which one differed.
template <class Generator>
void expectEveryMemberAsAlone(const std::vector<QuenmoorTest::SideBySideCase<Generator>>& cases) {
    for (const auto& c : cases) {
        const auto run = QuenmoorTest::runSideBySide(c, rounds);
        EXPECT_EQ(run.difference, "") << c.name;
    }
}

} // namespace

TEST(InterleavedMath, BoundedSignalsGetTheBlocksTheyComputeAlone) {
    // The returned maker runs after this call has ended, so it has to copy input and the limits;
    // capturing them by reference would leave it with dangling references.
    const auto clip = [](std::function<ValidGeneratorInput()> input, double lo, double hi) {
        return [=] { return make<Clip::Audio>(input(), lo, hi, 1.0, 0.0); };
    };
    const auto envelope = [](double rise, double fall, double period) {
        return [=] { return ValidGeneratorInput(rampEnvelope(rise, fall, period)); };
    };
    // The index list after the makers gives the members offered for the shared computation. In the
    // closure case members 1 and 2 have an input with unknown reads, one as signal and one as
    // limit, while 0 and 3 around them do not. The envelope of 50, 50 and 90 restarts before its
    // fall has ended, at (100 - 90) / 50 = 0.2, which the clip raises to 0.25.
    expectEveryMemberAsAlone<Clip::Audio>({
        {"envelopes of ramps",
         {clip(envelope(96, 19104, 24000), 0, 1), clip(envelope(5, 40, 100), 0, 1),
          clip(envelope(3, 7, 11), 0, 1), clip(envelope(50, 50, 90), 0.25, 0.75)},
         {0, 1, 2, 3}},
        {"a signal of constant sines and a scaled stage",
         {clip([] { return sine(440, 2); }, -1, 1),
          [] { return make<Clip::Audio>(sine(330, 3), -0.5, 0.5, sine(2), 0.25); }},
         {0, 1}},
        {"a signal or a limit read through a closure",
         {clip([] { return ramp(0.01, 2); }, 0, 1), clip([] { return closure(0.5); }, 0, 1),
          [] { return make<Clip::Audio>(ramp(0.02, 2), closure(0.1), 1.0, 1.0, 0.0); },
          clip([] { return ramp(0.03, 2); }, 0, 1)},
         {0, 1, 2, 3}},
        {"a member offered twice", {clip([] { return ramp(0.1, 3); }, 0, 2)}, {0, 0}},
    });
    // The ramps run up to 5, several widths past hi, so the fold has to reflect more than once:
    // 2.3 in [0, 1] becomes 0.3.
    expectEveryMemberAsAlone<Fold::Audio>({
        {"folded ramps",
         {[] { return make<Fold::Audio>(ramp(0.05, 5), 0.0, 1.0, 1.0, 0.0); },
          [] { return make<Fold::Audio>(ramp(0.07, 5), -1.0, 1.0, 2.0, 0.0); }},
         {0, 1}},
    });
    expectEveryMemberAsAlone<Wrap::Audio>({
        {"wrapped sines",
         {[] { return make<Wrap::Audio>(sine(100, 3), 0.0, 1.0, 1.0, 0.0); },
          [] { return make<Wrap::Audio>(sine(150, 3), -1.0, 0.5, 1.0, 0.0); }},
         {0, 1}},
    });
}

TEST(InterleavedMath, SignalPairsGetTheBlocksTheyComputeAlone) {
    const auto pair = [](double rate, double frequency) {
        return [=] { return make<Max::Audio>(ramp(rate, 1), sine(frequency), 1.0, 0.0); };
    };
    // The closure sits in the second input here, so looking at the first signal alone would not be
    // enough to pass over that member.
    expectEveryMemberAsAlone<Max::Audio>({
        {"ramps against sines", {pair(0.001, 100), pair(0.002, 150), pair(0.003, 200)}, {0, 1, 2}},
        {"a second signal read through a closure",
         {pair(0.001, 100), [] { return make<Max::Audio>(ramp(0.01, 1), closure(0.5), 1.0, 0.0); },
          pair(0.004, 250)},
         {0, 1, 2}},
    });
    expectEveryMemberAsAlone<Min::Audio>({
        {"envelopes of ramps",
         {[] { return rampEnvelope(96, 19104, 24000); }, [] { return rampEnvelope(3, 7, 11); }},
         {0, 1}},
    });
    // The scale is a ramp too, so each member has three generator inputs to be computed before it.
    expectEveryMemberAsAlone<Ring1::Audio>({
        {"ring-modulated sines scaled by a ramp",
         {[] { return make<Ring1::Audio>(sine(100), sine(7), ramp(0.01, 1), 0.0); },
          [] { return make<Ring1::Audio>(sine(200), sine(9), ramp(0.02, 1), 0.5); }},
         {0, 1}},
    });
}

TEST(InterleavedMath, ReadNothingButTheirOwnStateUnlessAnInputMay) {
    const auto envelope = make<Clip::Audio>(rampEnvelope(96, 19104, 24000), 0.0, 1.0, 1.0, 0.0);
    EXPECT_EQ(envelope->_computationReads().kind, ComputationReads::Kind::ownStateOnly);
    // An oscillator scaled by it can now have its amplitude computed with other voices'.
    EXPECT_EQ(make<OscSin::Audio>(sine(300, 900), 0.0, TableInterpolation::linear, nullptr, envelope, 0.0)
                  ->_computationReads()
                  .kind,
              ComputationReads::Kind::ownStateOnly);
    // One input with unknown reads is enough, wherever it sits: here it is a limit, below it is
    // the second signal and then the value added at the end.
    EXPECT_EQ(make<Clip::Audio>(sine(1), 0.0, closure(1), 1.0, 0.0)->_computationReads().kind,
              ComputationReads::Kind::unknown);
    EXPECT_EQ(make<Min::Audio>(sine(1), closure(0), 1.0, 0.0)->_computationReads().kind,
              ComputationReads::Kind::unknown);
    EXPECT_EQ(make<Ring4::Audio>(sine(1), sine(2), 1.0, closure(0))->_computationReads().kind,
              ComputationReads::Kind::unknown);
}

TEST(InterleavedMath, TheInputsOfComputedMembersAreComputedAndTheOthersLeftToTheirPulls) {
    auto first = rampEnvelope(5, 40, 100);
    auto second = rampEnvelope(3, 7, 11);
    auto closed = make<Min::Audio>(ramp(1, 10), closure(0.5), 1.0, 0.0);
    // The member with the closure stands between the other two, so the computation has to step
    // over it and still reach second. The array holds plain pointers; the shared pointers above
    // keep the generators alive.
    GeneratorBase* members[] = {first.get(), closed.get(), second.get()};
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(64);
    first->_computeInterleaved(graph, 64, members, 3);
    // A generator computed in this segment carries the segment's serial, which shows what was
    // computed without comparing any samples.
    const uint64_t serial = graph.timing->segmentSerial();
    EXPECT_EQ(first->_segmentSerial, serial);
    EXPECT_EQ(second->_segmentSerial, serial);
    // One member is checked at its first input and the other at its second, so computing only one
    // side of the pair would fail.
    EXPECT_EQ(first->inputA.generator()->_segmentSerial, serial);
    EXPECT_EQ(second->inputB.generator()->_segmentSerial, serial);
    // Nothing has pulled this member yet, so its serial is still 0. Its ramp could have been
    // computed with the others, but it has to stay untouched as well, because the member's own
    // pull will ask for it later.
    EXPECT_EQ(closed->_segmentSerial, 0u);
    EXPECT_EQ(closed->inputA.generator()->_segmentSerial, 0u);
}
