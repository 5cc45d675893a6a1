// What every source class promises alike: no allocation on the audio thread, also while envelopes and
// buffers are replaced between blocks.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/envelopes/EnvelopeGen.hpp"
#include "QuenmoorSynth/generators/envelopes/EnvelopePoll.hpp"
#include "QuenmoorSynth/generators/envelopes/Lines.hpp"
#include "QuenmoorSynth/generators/sampling/BufferRead.hpp"
#include "QuenmoorSynth/generators/sampling/PlayBuffer.hpp"
#include "QuenmoorSynth/generators/sampling/RecordBuffer.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "SourceTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorSourceTest;
using QuenmoorTest::GeneratorHarness;

namespace {

using Curves = std::vector<EnvelopeCurve>;

// An envelope of three segments lasting 2, 3 and 4 ms, each with a different kind of curve. The
// exponential one runs from `level` to half of it, because an exponential curve can neither start
// from nor arrive at 0; `level` must therefore not be 0.
Envelope adsr(double level) {
    return Envelope({0, level, 0.5 * level, 0}, {0.002, 0.003, 0.004},
                    Curves{EnvelopeCurve::custom(-3), EnvelopeCurve::exponential(), EnvelopeCurve::sine()}, 0,
                    2);
}

/// A buffer of a slow sine, `channels` channels.
std::shared_ptr<QuenmoorBuffer> tone(int64_t frames, int64_t channels, double frequency) {
    // Here `frequency` counts thousandths of a radian per frame, not hertz: 1 gives a period of
    // about 6283 frames. Channel c holds the same wave c frames ahead, so the channels differ
    // slightly.
    auto buffer = std::make_shared<QuenmoorBuffer>(frames, channels);
    for (int64_t j = 0; j < frames; ++j)
        for (int64_t c = 0; c < channels; ++c)
            buffer->setValue(std::sin(0.001 * frequency * static_cast<double>(j + c)), j, c);
    return buffer;
}

} // namespace

// Pulls one set of generators through 1000 blocks of 512 frames while their envelopes and buffers
// are exchanged every 50 blocks. Construction, exchanges and the draining of the free queue happen
// outside the allocation trap, so the counts cover only starting the segment and computing the
// samples.
TEST(AllSourceClasses, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    // One gate drives both envelope generators, so a single setValue later in the loop changes it
    // for both.
    auto gate = make<ParameterNode>(1.0);
    auto audioEnvelope = make<EnvelopeGen::Audio>(adsr(1.0), 1.0, 0.0, 1.0, gate, DoneAction::loop);
    auto controlEnvelope = make<EnvelopeGen::Control>(adsr(0.5), 2.0, 0.1, 1.0, gate, DoneAction::freeNode);
    auto audioPoll =
        make<EnvelopePoll::Audio>(adsr(1.0), make<RateRamp::Control>(0.0, 1.0, 0.0, 1.0, 0.0), 1.0, 0.0);
    auto controlPoll = make<EnvelopePoll::Control>(adsr(1.0), 0.004, 1.0, 0.0);
    // A lambda, so that each call builds a new source with its own position in the sequence.
    const auto speeds = [] { return sequence({1.0, 0.5, -0.75, 2.5, 1.25}); };
    auto readA = make<BufferRead::Audio>(tone(3000, 2, 1), make<RateRamp::Control>(0.0, 0.3, 0.0, 1.0, 0.0),
                                         TableInterpolation::cubic, 1.0, 0.0);
    auto readC = make<BufferRead::Control>(tone(3000, 1, 2), 0.4, TableInterpolation::linear, 0.5, 0.0);
    auto playA = make<PlayBuffer::Audio>(tone(4000, 2, 3), true, TableInterpolation::cubic,
                                         DoneAction::nothing, 10.0, speeds(), 0.0, 1.0, 0.0);
    // At speed 1.5 the 7000 frames last about 4667 samples, so this player reaches its end in the
    // tenth block and most of the run covers the state after it.
    auto playOnce = make<PlayBuffer::Audio>(tone(7000, 1, 4), false, TableInterpolation::linear,
                                            DoneAction::loop, 0.0, 1.5, sequence({0, 0, 0, 1}), 1.0, 0.0);
    auto playC = make<PlayBuffer::Control>(tone(4000, 1, 5), false, TableInterpolation::none,
                                           DoneAction::freeNode, 0.0, 3.0, 0.0, 1.0, 0.0);
    // playA is also in the list of generators, so it is called directly as well as serving as this
    // recorder's input.
    auto recordA = make<RecordBuffer::Audio>(playA, std::make_shared<QuenmoorBuffer>(5000, 2), true,
                                             DoneAction::nothing);
    // At one frame per sample the 9000 frames are full in the 18th block (17 * 512 = 8704), well
    // before the next requestReset 50 blocks after the last.
    auto recordOnce = make<RecordBuffer::Audio>(0.25, std::make_shared<QuenmoorBuffer>(9000, 1), false,
                                                DoneAction::freeNode);
    auto recordC = make<RecordBuffer::Control>(playOnce, std::make_shared<QuenmoorBuffer>(600, 1), true,
                                               DoneAction::nothing);
    recordA->setPreLevel(0.5);
    // Everything is held as GeneratorBase so that one loop can pull audio and control generators
    // alike.
    std::vector<std::shared_ptr<GeneratorBase>> generators = {
        readA,
        readC,
        playA,
        playOnce,
        playC,
        recordA,
        recordOnce,
        recordC,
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
        [&] { readA->setBuffer(tone(2000, 2, 7), harness.engine()); },
        [&] { readC->setBuffer(tone(100, 1, 8), harness.engine()); },
        [&] { playA->setBuffer(tone(3000, 2, 9), harness.engine()); },
        [&] { playC->setBuffer(tone(5000, 1, 10), harness.engine()); },
        [&] { recordOnce->requestReset(); },
    };

    // Totals over all blocks; they are checked once after the loop.
    QuenmoorTest::AllocationCounts counts;
    for (int block = 0; block < 1000; ++block) {
        // True for blocks 0, 50, and so on up to 950, which makes 20 rounds of changes, the first
        // before anything has been rendered. The changes may allocate freely, because this block's
        // trap does not exist yet.
        if (block % 50 == 0) {
            for (const auto& change : changes)
                change();
            // Draining before the trap is opened keeps whatever is freed here out of the counts.
            harness.engine().drainFreeQueue(); // what "quenmoor.free" does for a live engine
        }
        // 500 is also a multiple of 50, so the envelopes are exchanged first and the gate drops
        // right after, before the same block is rendered. The later exchanges, from block 550 on,
        // then meet a gate that is already 0.
        if (block == 500) gate->setValue(0.0);
        // A new trap for each block, opened only after the changes above. Moving it up would count
        // the allocations made by `tone` and `adsr`.
        QuenmoorTest::AllocationTrapScope trap;
        {
            // The inner braces end this scope before the trap's counts are read.
            AudioThreadScope audioThread;
            const SynthGraph graph = harness.beginSegment(512);
            // All generators get the same graph and so belong to one segment. They are called
            // whatever their done action is, so those that have finished must stay free of
            // allocations too.
            for (const auto& generator : generators)
                generator->calculatedSamples(graph, 512);
        }
        counts.allocations += trap.counts().allocations;
        counts.frees += trap.counts().frees;
    }
    // Frees are checked as well as allocations, because releasing the last reference to a replaced
    // object during rendering would appear only there.
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
