// Sine oscillators computed side by side, each into its own block: every block must be the one the oscillator
// computes alone, bit for bit, over odd segment lengths, whatever mixture of members the computation is
// offered; members it cannot take are left for their own pulls.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/SideBySide.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

constexpr auto none = TableInterpolation::none;
constexpr auto linear = TableInterpolation::linear;
constexpr auto cubic = TableInterpolation::cubic;

using Make = std::function<std::shared_ptr<OscSin::Audio>()>;

// Captures by value and builds a new oscillator at each call, so oscillators from one factory keep
// their own phases but share the table when one is passed.
Make sine(double frequency, double phase, TableInterpolation interpolation, double mul = 1.0,
          double add = 0.0, std::shared_ptr<QuenmoorBuffer> table = nullptr) {
    return [=] { return make<OscSin::Audio>(frequency, phase, interpolation, table, mul, add); };
}

// The table to be invalidated is filled first as well, so both variants take the same steps up to
// `invalidate`. At 256 frames it is far shorter than the default table's 32768, which gives a
// member a different length to wrap at.
std::shared_ptr<QuenmoorBuffer> smallTable(bool invalid) {
    auto table = std::make_shared<QuenmoorBuffer>(256, 1);
    table->fillSine();
    if (invalid) table->invalidate();
    return table;
}

using MemberCase = QuenmoorTest::SideBySideCase<OscSin::Audio>;

// The lengths fall just below, on and just above 64 and add up to 1344 frames, so a phase carried
// wrongly out of one segment shows in the blocks that follow.
const std::vector<int64_t> oddLengths = {1, 7, 63, 64, 65, 511, 512, 3, 100, 1, 17};

} // namespace

TEST(InterleavedSines, EveryMemberGetsTheBlockItComputesAlone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto closureMul = [] {
        return make<OscSin::Audio>(550.0, 0.1, linear, nullptr,
                                   Closure([](const SynthGraph&, int64_t) { return 0.5; }), 0.0);
    };
    // The inner oscillator is made inside the lambda, so each oscillator built here has a
    // modulator with a phase of its own. The factor 50 and offset 500 keep the frequency between
    // 450 and 550 Hz.
    const auto generatorFrequency = [] {
        return make<OscSin::Audio>(make<OscSin::Audio>(3.0, 0.0, linear, nullptr, 50.0, 500.0), 0.0, linear,
                                   nullptr, 1.0, 0.0);
    };
    // The index list gives the order of offering and may repeat a member. At 48 kHz, 30000 Hz
    // steps 30000 * 32768 / 48000 = 20480 frames per sample, more than half of the table's 32768,
    // and -550 Hz steps backwards. In the mixed case a cubic member parts two linear ones. Among
    // the eight linear members one has a factor and an offset, so the multiply-add differs between
    // neighbours that are otherwise alike.
    const std::vector<MemberCase> cases = {
        {"four linear",
         {sine(100, 0, linear), sine(103, 0.2, linear), sine(106, 0.4, linear), sine(109, 0.9, linear)},
         {0, 1, 2, 3}},
        {"three linear",
         {sine(100, 0, linear), sine(5000, 0.2, linear), sine(19000, 0.4, linear)},
         {0, 1, 2}},
        {"two linear", {sine(100, 0.5, linear), sine(7, 0.25, linear)}, {0, 1}},
        {"none and cubic", {sine(300, 0, none), sine(330, 0.3, none), sine(360, 0.6, none)}, {0, 1, 2}},
        {"cubic",
         {sine(300, 0, cubic), sine(330, 0.3, cubic), sine(360, 0.6, cubic), sine(390, 0.9, cubic)},
         {0, 1, 2, 3}},
        {"mixed interpolations",
         {sine(200, 0, linear), sine(210, 0, cubic), sine(220, 0, linear), sine(230, 0, none)},
         {0, 1, 2, 3}},
        {"scaled and offset",
         {sine(440, 0.1, linear, 0.5, 0.25), sine(450, 0.2, linear, -2.0, -0.0),
          sine(460, 0.3, linear, 1.0, 0.125), sine(470, 0.4, linear)},
         {0, 1, 2, 3}},
        {"beyond half the table, negative and NaN",
         {sine(30000, 0.2, linear), sine(-550, 0.4, linear), sine(nan, 0.5, linear), sine(600, 0.6, linear)},
         {0, 1, 2, 3}},
        {"tables of their own and an invalidated one",
         {sine(660, 0.6, linear, 1.0, 0.0, smallTable(false)),
          sine(770, 0.6, linear, 3.0, 1.0, smallTable(true)),
          sine(880, 0.6, linear, 1.0, 0.0, smallTable(false))},
         {0, 1, 2}},
        {"closure factor and generator frequency",
         {closureMul, generatorFrequency, sine(990, 0, linear)},
         {0, 1, 2}},
        {"a member offered twice", {sine(1100, 0.5, linear), sine(1200, 0.5, linear)}, {0, 1, 0, 1}},
        // A group holds up to eight: runs of four and what is left (one, three).
        {"five linear",
         {sine(100, 0, linear), sine(103, 0.2, linear), sine(106, 0.4, linear), sine(109, 0.9, linear),
          sine(112, 0.1, linear)},
         {0, 1, 2, 3, 4}},
        {"seven cubic",
         {sine(300, 0, cubic), sine(330, 0.3, cubic), sine(360, 0.6, cubic), sine(390, 0.9, cubic),
          sine(420, 0.1, cubic), sine(450, 0.2, cubic), sine(480, 0.3, cubic)},
         {0, 1, 2, 3, 4, 5, 6}},
        {"eight linear, one scaled",
         {sine(100, 0, linear), sine(103, 0.2, linear), sine(106, 0.4, linear), sine(109, 0.9, linear),
          sine(112, 0.1, linear), sine(115, 0.3, linear, 0.5, 0.25), sine(118, 0.5, linear),
          sine(121, 0.7, linear)},
         {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const MemberCase& c : cases) {
        const auto run = QuenmoorTest::runSideBySide(c, oddLengths);
        // An empty `difference` means no mismatch; comparing strings puts the description of a
        // mismatch into the failure message.
        EXPECT_EQ(run.difference, "") << c.name;
    }
}

TEST(InterleavedSines, ComputedMembersAreMarkedAndTheOthersLeftToTheirPulls) {
    auto plain = make<OscSin::Audio>(100.0, 0.0, linear, nullptr, 1.0, 0.0);
    auto second = make<OscSin::Audio>(200.0, 0.0, linear, nullptr, 1.0, 0.0);
    auto wide = make<OscSin::Audio>(30000.0, 0.0, linear, nullptr, 1.0, 0.0);
    // The oscillator at 30000 Hz, whose step is more than half the table, stands between two with
    // small steps: `second` must still be reached once it is passed over. These pointers own
    // nothing; the shared pointers above keep the oscillators alive during the call.
    GeneratorBase* members[] = {plain.get(), wide.get(), second.get()};
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(64);
    plain->_computeInterleaved(graph, 64, members, 3);
    EXPECT_EQ(plain->_segmentSerial, graph.timing->segmentSerial());
    EXPECT_EQ(second->_segmentSerial, graph.timing->segmentSerial());
    // Still the value of an oscillator that has computed nothing, so this segment's block is left
    // to its own pull.
    EXPECT_EQ(wide->_segmentSerial, 0u);
}

TEST(InterleavedSines, ReadNothingButTheirOwnStateUnlessAnInputMay) {
    EXPECT_EQ(make<OscSin::Audio>(100.0, 0.0, linear, nullptr, 0.5, 1)->_computationReads().kind,
              ComputationReads::Kind::ownStateOnly);
    // A modulator of plain numbers reads only its own state, and so does what it modulates.
    const auto modulated = make<OscSin::Audio>(make<OscSin::Audio>(3.0, 0.0, linear, nullptr, 1.0, 0.0), 0.0,
                                               linear, nullptr, 1.0, 0.0);
    EXPECT_EQ(modulated->_computationReads().kind, ComputationReads::Kind::ownStateOnly);
    // Here the closure is the addend. Since it can run any code, what the oscillator reads is no
    // longer bounded by its own state.
    const auto closure = make<OscSin::Audio>(100.0, 0.0, linear, nullptr, 1.0,
                                             Closure([](const SynthGraph&, int64_t) { return 0.0; }));
    EXPECT_EQ(closure->_computationReads().kind, ComputationReads::Kind::unknown);
}
