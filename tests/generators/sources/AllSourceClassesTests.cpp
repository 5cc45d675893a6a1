// What every source class promises alike: no allocation on the audio thread, also while envelopes and
// buffers are replaced between blocks.

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/generators/sources/EnvelopeGen.hpp"
#include "QuenmoorSynth/generators/sources/EnvelopePoll.hpp"
#include "QuenmoorSynth/generators/sources/Lines.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "SourceTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorSourceTest;
using QuenmoorTest::GeneratorHarness;

namespace {

using Curves = std::vector<EnvelopeCurve>;

// Every envelope from here has the same four levels, three times and curves, scaled by level:
// adsr(0.8) runs 0, 0.8, 0.4, 0. A replacement therefore changes levels only, never the number of
// segments.
Envelope adsr(double level) {
    return Envelope({0, level, 0.5 * level, 0}, {0.002, 0.003, 0.004},
                    Curves{EnvelopeCurve::custom(-3), EnvelopeCurve::exponential(), EnvelopeCurve::sine()}, 0,
                    2);
}

} // namespace

TEST(AllSourceClasses, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    // Both EnvelopeGens share this gate, so the single change at block 500 reaches the audio and
    // the control form in the same block.
    auto gate = make<ParameterNode>(1.0);
    auto audioEnvelope = make<EnvelopeGen::Audio>(adsr(1.0), 1.0, 0.0, 1.0, gate, DoneAction::loop);
    auto controlEnvelope = make<EnvelopeGen::Control>(adsr(0.5), 2.0, 0.1, 1.0, gate, DoneAction::freeNode);
    auto audioPoll =
        make<EnvelopePoll::Audio>(adsr(1.0), make<RateRamp::Control>(0.0, 1.0, 0.0, 1.0, 0.0), 1.0, 0.0);
    auto controlPoll = make<EnvelopePoll::Control>(adsr(1.0), 0.004, 1.0, 0.0);
    // The list holds base pointers so one loop can pull every class; the typed pointers above stay
    // in use because the replacements need setEnvelope.
    std::vector<std::shared_ptr<GeneratorBase>> generators = {
        audioEnvelope,
        controlEnvelope,
        audioPoll,
        controlPoll,
        make<Line::Control>(0.0, 1.0, 0.5, DoneAction::loop, 1.0, 0.0),
        make<ExponentialLine::Control>(1.0, 0.01, 0.2, DoneAction::loop, 0.5, 0.0),
        make<RateRamp::Control>(sequence(std::vector<double>(200, 0.0)), 3.0, 0.5, 1.0, 0.0),
    };
    // Replacements are packed on the owner thread before the audio thread runs.
    std::vector<std::function<void()>> changes = {
        [&] { audioEnvelope->setEnvelope(adsr(0.8)); },
        [&] { controlEnvelope->setEnvelope(adsr(0.3)); },
        [&] { audioPoll->setEnvelope(adsr(0.6)); },
        [&] { controlPoll->setEnvelope(adsr(0.2)); },
    };

    QuenmoorTest::AllocationCounts counts;
    for (int block = 0; block < 1000; ++block) {
        // Runs at blocks 0, 50, ..., 950, twenty times. It has to stay ahead of the trap, because
        // building an envelope's vectors allocates and would be counted against the rendering.
        if (block % 50 == 0)
            for (const auto& change : changes)
                change();
        if (block == 500) gate->setValue(0.0);
        // A fresh trap for each block keeps the owner thread's work between blocks out of the
        // totals. It outlives the inner scope, so whatever the destructors of graph and
        // audioThread free is counted as well.
        QuenmoorTest::AllocationTrapScope trap;
        {
            AudioThreadScope audioThread;
            const SynthGraph graph = harness.beginSegment(512);
            for (const auto& generator : generators)
                generator->calculatedSamples(graph, 512);
        }
        counts.allocations += trap.counts().allocations;
        counts.frees += trap.counts().frees;
    }
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
