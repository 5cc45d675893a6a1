// Envelopes computed side by side, each into its own block: every block must be the one the envelope computes
// alone, bit for bit, over odd segment lengths, whichever segments, holds, loops and finishes the members
// meet at different moments; members whose inputs are not plain numbers are left for their own pulls.

#include "QuenmoorSynth/generators/envelopes/EnvelopeGen.hpp"
#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/SideBySide.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

using Curves = std::vector<EnvelopeCurve>;
using Make = std::function<std::shared_ptr<EnvelopeGen::Audio>()>;

// Captures every argument by value, so the returned factory owns its copies and can be called
// again and again. Each call builds a new generator with its own playing state, which lets one
// case be rendered both together and alone without the two runs touching each other.
Make envelope(std::vector<double> levels, std::vector<double> durations, Curves curves,
              DoneAction done = DoneAction::nothing, double gate = 1.0,
              std::optional<int64_t> loopNode = std::nullopt,
              std::optional<int64_t> releaseNode = std::nullopt, double levelScale = 1.0,
              double levelBias = 0.0) {
    return [=] {
        return make<EnvelopeGen::Audio>(Envelope(levels, durations, curves, loopNode, releaseNode),
                                        levelScale, levelBias, 1.0, gate, done);
    };
}

/// The voice envelope of the workloads: a 2 ms rise, a 398 ms fall and a rest, over and over.
Make percussive(double rise) {
    // With the default gate of 1 and no release node, nothing but the durations decides when a
    // segment ends. Two members with different `rise` values therefore leave the rise at different
    // samples: at 48000 Hz a rise of 0.002 s takes 96 samples and one of 0.001 s takes 48.
    return envelope({0, 1, 0, 0}, {rise, 0.398, 0.1}, {}, DoneAction::loop);
}

/// Odd segment lengths, then whole blocks: 20 segments, past several segment ends of every case.
const std::vector<int64_t> rounds = {1,  7,   63,  64,  65,  511, 512, 3,  100, 1,
                                     17, 512, 512, 512, 300, 1,   7,   63, 64,  65};

using MemberCase = QuenmoorTest::SideBySideCase<EnvelopeGen::Audio>;

} // namespace

TEST(InterleavedEnvelopes, EveryMemberGetsTheBlockItComputesAlone) {
    const auto exponential = EnvelopeCurve::exponential();
    // The gate input is an envelope of its own, falling from 1 to 0 over 0.004 s, while the gated
    // envelope has its release node at 1 and rises in 0.001 s. As the gate is no plain number,
    // this member has to be left for its own pull. The lambda builds a new gate on each call, so
    // no two members share one.
    const auto gatedByGenerator = [] {
        return make<EnvelopeGen::Audio>(
            Envelope({0, 1, 0}, {0.001, 0.001}, Curves{}, std::nullopt, 1), 1.0, 0.0, 1.0,
            make<EnvelopeGen::Audio>(Envelope({1, 0}, {0.004}, Curves{}, std::nullopt, std::nullopt), 1.0,
                                     0.0, 1.0, 1.0, DoneAction::nothing),
            DoneAction::nothing);
    };
    // Each case holds a name, the factories of its members, and the order in which members are
    // offered, as indexes into the factories. An index may repeat: {0, 1, 0, 1} offers both
    // members twice in one block, and the second offer must not advance them again.
    const std::vector<MemberCase> cases = {
        {"percussive voices in step", {percussive(0.002), percussive(0.002), percussive(0.002)}, {0, 1, 2}},
        {"percussive voices out of step",
         {percussive(0.002), percussive(0.0021), percussive(0.0005), percussive(0.003), percussive(0.001)},
         {0, 1, 2, 3, 4}},
        {"exponential side by side",
         {envelope({0.001, 1, 0.01}, {0.003, 0.005}, {exponential, exponential}, DoneAction::loop),
          envelope({0.002, 0.5, 0.02}, {0.003, 0.005}, {exponential, exponential}, DoneAction::loop),
          envelope({1, 0.001}, {0.01}, {exponential}), envelope({-1, -0.001}, {0.007}, {exponential})},
         {0, 1, 2, 3}},
        {"custom curvatures side by side",
         {envelope({0, 1, 0}, {0.004, 0.006}, {EnvelopeCurve::custom(-4), EnvelopeCurve::custom(3)},
                   DoneAction::loop),
          envelope({0, 2, 0}, {0.004, 0.006}, {EnvelopeCurve::custom(-2), EnvelopeCurve::custom(5)},
                   DoneAction::loop, 1.0, std::nullopt, std::nullopt, 0.5, 0.25)},
         {0, 1}},
        {"every curve",
         {envelope({0, 1, 0.2, 0.7, 0, 0.5, 0.5, 1, 0},
                   {0.001, 0.0021, 0.0013, 0.0017, 0.001, 0.0009, 0.0011, 0.0015},
                   {EnvelopeCurve::lin(), EnvelopeCurve::sine(), EnvelopeCurve::welch(),
                    EnvelopeCurve::welch(), EnvelopeCurve::squared(), EnvelopeCurve::step(),
                    EnvelopeCurve::hold(), EnvelopeCurve::cubed()},
                   DoneAction::loop),
          envelope({0, 1}, {0.005}, {EnvelopeCurve::sine()}, DoneAction::freeNode)},
         {0, 1}},
        {"holds and releases",
         {envelope({0, 1, 0.5, 0}, {0.001, 0.002, 0.003}, {}, DoneAction::nothing, 1.0, std::nullopt, 2),
          envelope({0, 1, 0.5, 0}, {0.001, 0.002, 0.003}, {}, DoneAction::nothing, 0.0, std::nullopt, 2),
          envelope({0, 1, 0.5, 0}, {0.001, 0.002, 0.003}, {}, DoneAction::nothing, 1.0, 0, 2)},
         {0, 1, 2}},
        {"zero lengths, no segments and finishes",
         {envelope({0, 1, 0}, {0, 0}, {}, DoneAction::loop), envelope({0.25}, {}, {}, DoneAction::loop),
          envelope({0, 1}, {0.0001}, {}), envelope({1, 0}, {0.002}, {}, DoneAction::freeNode)},
         {0, 1, 2, 3}},
        {"a gate that is a generator", {gatedByGenerator, percussive(0.002)}, {0, 1}},
        {"a member offered twice", {percussive(0.002), percussive(0.001)}, {0, 1, 0, 1}},
        {"eight", std::vector<Make>(8, percussive(0.0015)), {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    // The segment lengths in `rounds` add up to 3380 samples, about 70 ms at 48000 Hz. The short
    // looping cases start over many times in that span, while a percussive voice gets through its
    // rise and stays in its long fall.
    for (const MemberCase& c : cases) {
        const auto run = QuenmoorTest::runSideBySide(c, rounds);
        EXPECT_EQ(run.difference, "") << c.name;
        // Equal samples don't prove equal finishes, so the done flag is compared as well. The
        // `freeNode` envelope of 0.002 s ends after 96 samples at 48000 Hz, well inside the run,
        // and must ask to be freed in both runs or in neither.
        for (size_t j = 0; j < run.together.size(); ++j)
            EXPECT_EQ(run.together[j]->needsFree(), run.alone[j]->needsFree())
                << c.name << ", envelope " << j;
    }
}

// Calls the block computation directly, with two members that qualify and one that doesn't, and
// then reads each member's segment serial to see which of them were computed.
TEST(InterleavedEnvelopes, APendingEnvelopeIsInstalledOnceAndOnlyComputedMembersAreMarked) {
    const Envelope rise({0, 1}, {0.01}, Curves{}, std::nullopt, std::nullopt);
    auto first = make<EnvelopeGen::Audio>(rise, 1.0, 0.0, 1.0, 1.0, DoneAction::nothing);
    auto second = make<EnvelopeGen::Audio>(rise, 1.0, 0.0, 1.0, 1.0, DoneAction::nothing);
    auto scaledByGenerator = make<EnvelopeGen::Audio>(
        rise, make<EnvelopeGen::Audio>(rise, 1.0, 0.0, 1.0, 1.0, DoneAction::nothing), 0.0, 1.0, 1.0,
        DoneAction::nothing);
    // Both calls succeed before any block is rendered, so pending envelopes queue up and the later
    // one doesn't replace the earlier. The levels are flat, 2 and 3, so a single sample tells
    // which envelope is playing.
    ASSERT_TRUE(second->setEnvelope(Envelope({2, 2}, {0.01}, Curves{}, std::nullopt, std::nullopt)));
    ASSERT_TRUE(second->setEnvelope(Envelope({3, 3}, {0.01}, Curves{}, std::nullopt, std::nullopt)));
    // These are borrowed pointers; the shared pointers above keep the generators alive. The member
    // that has to be skipped sits in the middle, so the one after it shows that skipping doesn't
    // end the pass.
    GeneratorBase* members[] = {first.get(), scaledByGenerator.get(), second.get()};
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(64);
    first->_computeInterleaved(graph, 64, members, 3);
    // The serial of the current segment marks a member as already computed, so a later pull in the
    // same segment returns the finished block instead of advancing the envelope twice.
    EXPECT_EQ(first->_segmentSerial, graph.timing->segmentSerial());
    EXPECT_EQ(second->_segmentSerial, graph.timing->segmentSerial());
    // A serial still at 0 leaves this member to be computed by its own pull.
    EXPECT_EQ(scaledByGenerator->_segmentSerial, 0u);
    // The first pending envelope played this block; the second waits for the next one.
    EXPECT_EQ(second->calculatedSamples(graph, 64).channel(0)[0], 2.0);
    // This pull belongs to a new segment, where the second queued envelope takes over and gives 3.
    EXPECT_EQ(harness.pull(second, 64)[0][0], 3.0);
}

TEST(InterleavedEnvelopes, ReadNothingButTheirOwnStateOnlyWithPlainNumbers) {
    const Envelope gated({0, 1, 0}, {0.01, 0.01}, Curves{}, std::nullopt, 1);
    // Scale, bias, time scale and gate are all numbers here, so computing a block needs nothing
    // but the envelope's own state.
    EXPECT_EQ(
        make<EnvelopeGen::Audio>(gated, 0.5, 0.1, 2.0, 1.0, DoneAction::nothing)->_computationReads().kind,
        ComputationReads::Kind::ownStateOnly);
    // The closure returns the same 1.0 as the plain gate above, yet the answer changes: what
    // counts is the kind of input, not its value, because a call may read anything.
    const auto gateClosure = Closure([](const SynthGraph&, int64_t) { return 1.0; });
    EXPECT_EQ(make<EnvelopeGen::Audio>(gated, 1.0, 0.0, 1.0, gateClosure, DoneAction::nothing)
                  ->_computationReads()
                  .kind,
              ComputationReads::Kind::unknown);
}

TEST(InterleavedEnvelopes, ALongLinearSegmentStaysOnItsLine) {
    // 19104 samples from 1 to 0: each sample is within two rounding steps of the line's exact value, where
    // adding the step sample after sample would drift by thousands of them.
    const double n = 19104.0;
    auto fall =
        make<EnvelopeGen::Audio>(Envelope({1, 0}, {n / 48000.0}, Curves{}, std::nullopt, std::nullopt), 1.0,
                                 0.0, 1.0, 1.0, DoneAction::nothing);
    // 38 blocks of 512 are 19456 samples, so the output runs 352 samples past the end of the fall.
    const auto out = GeneratorHarness().renderChannel(fall, std::vector<int64_t>(38, 512));
    // Sample k holds the line after k + 1 steps, so the first sample is already 1 - 1/19104. The
    // loop stops one sample before the end, since the last one must be exactly 0 and is checked
    // without a tolerance.
    for (int64_t k = 0; k + 1 < static_cast<int64_t>(n); ++k) {
        const double exact = 1.0 - static_cast<double>(k + 1) / n;
        ASSERT_NEAR(out[static_cast<size_t>(k)], exact, 4e-16) << k;
    }
    EXPECT_EQ(out[static_cast<size_t>(n) - 1], 0.0);
    EXPECT_EQ(out[static_cast<size_t>(n)], 0.0);
}
