// Phasors computed side by side, each into its own block: every block must be the one the phasor computes
// alone, bit for bit, over odd segment lengths, wherever the members wrap, reset or stop being finite;
// members with an input that is not a plain number are left for their own pulls.

#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/oscillators/Phasor.hpp"
#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/SideBySide.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

using Make = std::function<std::shared_ptr<Phasor::Audio>()>;

// Returns a factory instead of a phasor: each call of the lambda builds a new one from the same
// arguments, so two phasors made for one case start from equal state without sharing a phase.
Make phasor(ValidGeneratorInput trig, ValidGeneratorInput rate, double start, double end, double resetPos,
            ValidGeneratorInput mul = 1.0, ValidGeneratorInput add = 0.0) {
    return [=] { return make<Phasor::Audio>(trig, rate, start, end, resetPos, mul, add); };
}

/// A ramp of plain numbers: no trigger, reset to 0.
Make ramp(double rate, double start, double end, double mul = 1.0, double add = 0.0) {
    return phasor(0.0, rate, start, end, 0.0, mul, add);
}

const double infinity = std::numeric_limits<double>::infinity();
const double notANumber = std::numeric_limits<double>::quiet_NaN();

/// Odd segment lengths, then whole blocks, past several wraps of every ramp that wraps.
const std::vector<int64_t> rounds = {1, 7, 63, 64, 65, 511, 512, 3, 100, 1, 17, 512, 300, 1, 7, 63, 64, 65};

using MemberCase = QuenmoorTest::SideBySideCase<Phasor::Audio>;

} // namespace

TEST(InterleavedPhasors, EveryMemberGetsTheBlockItComputesAlone) {
    // Built once and used below as a rate, as a trigger and as an addend, which puts an input that
    // is not a plain number in three places.
    const auto sine = make<OscSin::Audio>(3.0, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0);
    // The last list of a case gives the order in which its members are offered, so {0, 1, 0, 1}
    // offers two phasors twice. In the envelope case the factor 1/96 brings the first ramp to 1 at
    // frame 96, and the second is (19200 - 96) / 19104 = 1 there and 0 at 19200. Step 1 over 0 to
    // 10.3 goes from 10 to 0.7, off its grid, while step 0.5 over 0 to 3 lands on 0 again.
    // 9007199254740000 lies 992 below 2^53, where adding 1 stops changing a double.
    const std::vector<MemberCase> cases = {
        {"an envelope's two ramps and a counter",
         {ramp(1, 0, 24000, 1.0 / 96.0), ramp(1, 0, 24000, -1.0 / 19104.0, 19200.0 / 19104.0),
          ramp(1, 0, 700)},
         {0, 1, 2}},
        {"rates that wrap at different frames",
         {ramp(0.37, 0, 5), ramp(3, -10, 10), ramp(-2.5, 0, 7), ramp(150, 0, 100), ramp(0, 1, 2),
          ramp(0.001, 0.25, 0.5)},
         {0, 1, 2, 3, 4, 5}},
        {"whole-sample counters, wrapping onto and off their grid",
         {ramp(1, 0, 10.3), ramp(0.5, 0, 3), ramp(-0.25, -4, 0), ramp(-3, 0, 1000), ramp(0.75, 1.5, 6)},
         {0, 1, 2, 3, 4}},
        {"counters beyond the exact whole numbers",
         {phasor(1.0, 1, 0, infinity, 9007199254740000.0), phasor(1.0, 1, 0, infinity, 2251799813685000.0),
          phasor(1.0, -1, -infinity, 0, -9007199254740000.0), phasor(1.0, 4096, 0, infinity, 0x1p52)},
         {0, 1, 2, 3}},
        {"ranges that wrap nothing",
         {ramp(0.5, 1, 1), ramp(0.5, 2, 1), ramp(-0.5, 2, 1), ramp(0.5, 0, notANumber)},
         {0, 1, 2, 3}},
        {"number triggers and resets outside the range",
         {phasor(1.0, 0.5, 0, 10, 0.25), phasor(-1.0, 0.5, 0, 10, 0.25), phasor(notANumber, 0.5, 0, 10, 0.25),
          phasor(1.0, 1, 0, 10, 40), phasor(1.0, -1, 0, 10, -3)},
         {0, 1, 2, 3, 4}},
        {"values that stop being finite start again",
         {ramp(infinity, 0, 10), ramp(notANumber, 0, 10), phasor(1.0, 1, 0, 10, infinity),
          ramp(1e308, -1e308, 1e308), ramp(1e308, 0, infinity)},
         {0, 1, 2, 3, 4}},
        {"multiply-add stages",
         {ramp(0.3, -1, 1, 0.0, 0.0), ramp(0.3, -1, 1, 1.0, 0.5), ramp(0.3, -1, 1, -2.0, 0.0),
          ramp(0.3, -1, 1, notANumber, 0.0), ramp(0.3, -1, 1, 1.0, notANumber), ramp(0.3, -1, 1, 0.5, -0.25),
          ramp(0.3, -1, 1, 1.0, -0.0)},
         {0, 1, 2, 3, 4, 5, 6}},
        {"inputs that are generators",
         {phasor(0.0, sine, 0, 10, 0), ramp(1, 0, 10), phasor(sine, 1, 0, 10, 0),
          phasor(0.0, 1, 0, 10, 0, sine), ramp(2, 0, 10)},
         {0, 1, 2, 3, 4}},
        {"a member offered twice", {ramp(0.7, 0, 3), ramp(0.9, 0, 3)}, {0, 1, 0, 1}},
        {"one alone", {ramp(0.7, 0, 3)}, {0}},
        {"eight",
         {ramp(1, 0, 100), ramp(2, 0, 100), ramp(3, 0, 100), ramp(4, 0, 100), ramp(5, 0, 100),
          ramp(6, 0, 100), ramp(7, 0, 100), ramp(8, 0, 100)},
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {"more than eight offered",
         std::vector<Make>(11, ramp(0.25, 0, 2)),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const MemberCase& c : cases) {
        const auto run = QuenmoorTest::runSideBySide(c, rounds);
        // Comparing with an empty string, rather than testing a flag, makes a failure print what
        // differed along with the case's name.
        EXPECT_EQ(run.difference, "") << c.name;
    }
}

TEST(InterleavedPhasors, ComputedMembersAreMarkedAndTheOthersLeftToTheirPulls) {
    auto counter = make<Phasor::Audio>(0.0, 1.0, 0.0, 100.0, 0.0, 1.0, 0.0);
    auto scaled = make<Phasor::Audio>(0.0, 2.0, 0.0, 1000.0, 0.0, 0.5, 1.0);
    auto modulated =
        make<Phasor::Audio>(0.0, make<OscSin::Audio>(3.0, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0),
                            0.0, 100.0, 0.0, 1.0, 0.0);
    // The phasor with a generator as its rate sits between the two plain ones, so the checks below
    // also show that passing over it does not keep the computation from the member after it. The
    // array holds bare pointers; the shared pointers above own the phasors.
    GeneratorBase* members[] = {counter.get(), modulated.get(), scaled.get()};
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(64);
    counter->_computeInterleaved(graph, 64, members, 3);
    EXPECT_EQ(counter->_segmentSerial, graph.timing->segmentSerial());
    EXPECT_EQ(scaled->_segmentSerial, graph.timing->segmentSerial());
    // 0 is what a phasor that has computed nothing yet holds here, so its block for this segment
    // is still to be made by its own pull.
    EXPECT_EQ(modulated->_segmentSerial, 0u);
    // Frame k of this phasor is 2k * 0.5 + 1: 1 at frame 0 and 126 * 0.5 + 1 = 64 at frame 63. A
    // pull that computed the segment again would start at phase 128 and return 65 first, so the
    // values also show that the block from the joint computation is reused.
    const BlockView block = scaled->calculatedSamples(graph, 64);
    EXPECT_EQ(block.channel(0)[0], 1.0);
    EXPECT_EQ(block.channel(0)[63], 64.0);
}

TEST(InterleavedPhasors, ReadNothingButTheirOwnStateUnlessAnInputMay) {
    EXPECT_EQ(make<Phasor::Audio>(0.0, 1.0, 0.0, 10.0, 0.0, 0.5, 1.0)->_computationReads().kind,
              ComputationReads::Kind::ownStateOnly);
    // An input is judged by what it reads in turn: a phasor of plain numbers as the rate keeps the
    // answer at ownStateOnly.
    const auto counter = make<Phasor::Audio>(0.0, 1.0, 0.0, 10.0, 0.0, 1.0, 0.0);
    EXPECT_EQ(make<Phasor::Audio>(0.0, counter, 0.0, 10.0, 0.0, 1.0, 0.0)->_computationReads().kind,
              ComputationReads::Kind::ownStateOnly);
    // A closure can run any code, so one is enough to make the answer unknown, whether it is the
    // trigger here or the addend below.
    const auto closure = Closure([](const SynthGraph&, int64_t) { return 1.0; });
    EXPECT_EQ(make<Phasor::Audio>(closure, 1.0, 0.0, 10.0, 0.0, 1.0, 0.0)->_computationReads().kind,
              ComputationReads::Kind::unknown);
    EXPECT_EQ(make<Phasor::Audio>(0.0, 1.0, 0.0, 10.0, 0.0, 1.0, closure)->_computationReads().kind,
              ComputationReads::Kind::unknown);
}
