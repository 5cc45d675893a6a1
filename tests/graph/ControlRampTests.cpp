// The control kernels' ramp from the last target (rampFromLastTarget in MulAddSpec.hpp): the helper itself,
// and the families whose control kernels run on it, rendered over segments of awkward lengths (a segment of
// no samples among them) and compared with digests of the samples their kernels gave before they shared the
// helper, so that the shared form is proven to keep every bit.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/chaos/ChaoticMaps.hpp"
#include "QuenmoorSynth/generators/chaos/Gendy.hpp"
#include "QuenmoorSynth/generators/envelopes/Lines.hpp"
#include "QuenmoorSynth/generators/noise/ColouredNoises.hpp"
#include "QuenmoorSynth/generators/noise/DistributionNoises.hpp"
#include "QuenmoorSynth/generators/noise/ImpulseNoises.hpp"
#include "QuenmoorSynth/generators/noise/LFNoises.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/generators/oscillators/Impulse.hpp"
#include "QuenmoorSynth/generators/oscillators/LFGauss.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/oscillators/OscTable.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "QuenmoorSynth/generators/oscillators/Phasor.hpp"
#include "QuenmoorSynth/generators/oscillators/VectorOscillator.hpp"
#include "QuenmoorSynth/generators/oscillators/WavetableMorph.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

using namespace QuenmoorSynth;

namespace {

/// FNV-1a over the bit patterns of every sample, channel after channel.
uint64_t digestOf(const QuenmoorTest::Channels& channels) {
    // The standard 64-bit FNV starting value. Changing it, the multiplier or the byte order
    // invalidates every recorded digest.
    uint64_t hash = 0xcbf29ce484222325ULL;
    // Only samples enter the hash, not the number or length of the channels, so samples divided
    // differently among channels can give the same digest.
    for (const auto& channel : channels)
        for (const double sample : channel) {
            uint64_t bits = 0;
            // Copying the bits instead of comparing values makes 0.0 and -0.0 differ, and the
            // smallest rounding change shows.
            std::memcpy(&bits, &sample, sizeof bits);
            for (int byte = 0; byte < 8; ++byte) {
                // Shifting takes the lowest byte first whatever the machine's byte order. The
                // exclusive-or comes before the multiplication, as FNV-1a requires.
                hash ^= (bits >> (8 * byte)) & 0xff;
                // The product wraps modulo 2^64, which is well defined for unsigned integers.
                hash *= 0x100000001b3ULL;
            }
        }
    return hash;
}

/// A mono table of `frames` frames: one cycle of a sine with its `harmonic`th partial on top.
std::shared_ptr<QuenmoorBuffer> table(int64_t frames, int harmonic) {
    // Built anew on each call, so tables are not shared between generators.
    auto buffer = std::make_shared<QuenmoorBuffer>(frames, 1);
    std::vector<double> values(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) {
        // The phase stops one step short of a full turn: 4 frames give 0, a quarter, a half and
        // three quarters. The first point is not repeated at the end, so the table loops cleanly.
        const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(frames);
        // A whole harmonic also closes after one cycle. Different harmonics give tables of
        // different shape, so it shows in the samples which table was read.
        values[static_cast<size_t>(i)] = std::sin(x) + 0.25 * std::sin(harmonic * x);
    }
    buffer->setRangeValues(values, 0);
    return buffer;
}

// A row of the digest comparison. The generator is made only when its row is rendered, and the
// noises get fixed seeds so that each run gives the same samples.
struct Family {
    std::string name;
    std::function<std::shared_ptr<GeneratorBase>()> make;
    // Valid only for the lengths in segments and a control block size of 64; changing either means
    // recording it again.
    uint64_t digest;
};

// Segments of the block loop: some shorter than a control block, some longer, one of none.
const std::vector<int64_t> segments = {1, 7, 63, 64, 0, 65, 511, 512, 3, 200, 64, 1};

} // namespace

TEST(ControlRamp, RampsFromTheLastTargetThroughTheStageAndMovesTheTargetEvenForNoSamples) {
    QuenmoorTest::GeneratorHarness harness;
    // Every row starts from a last target of 1 and heads for 3, so rows differ only in the
    // multiply-add stage and the sample count.
    struct Case {
        std::string name;
        double mul, add;
        int64_t count;
        std::vector<double> expected; // channel 0 after the call; 9 marks a sample left as it was
        double previousOutput;        // previousOutputValue after the call (it was -5)
    };
    // From 1 to 3 in four samples is a step of 0.5: 1.5, 2, 2.5, 3. With mul 2 and add -1 these
    // become 2, 3, 4, 5. A single sample goes straight to the target.
    const std::vector<Case> cases = {
        {"identity", 1.0, 0.0, 4, {1.5, 2.0, 2.5, 3.0, 9.0}, 3.0},
        {"scaled and shifted", 2.0, -1.0, 4, {2.0, 3.0, 4.0, 5.0, 9.0}, 5.0},
        {"one sample", 1.0, 0.0, 1, {3.0, 9.0, 9.0, 9.0, 9.0}, 3.0},
        {"no samples", 2.0, -1.0, 0, {9.0, 9.0, 9.0, 9.0, 9.0}, -5.0},
    };
    for (const Case& c : cases) {
        SampleBlock block(1, 8);
        // No expected output equals 9, so a 9 that survives proves the sample was not written.
        std::fill_n(block.channel(0), 8, 9.0);
        double lastTarget = 1.0;
        double previousOutput = -5.0;
        const MulAddSpec mulAdd(c.mul, c.add);
        // Two values are carried between calls: lastTarget is kept before the multiply-add stage,
        // previousOutput after it.
        rampFromLastTarget(block, lastTarget, 3.0, previousOutput, mulAdd, harness.beginSegment(c.count),
                           c.count);
        // Five samples are compared although at most four are rendered, so a write just past the
        // count would show.
        EXPECT_EQ(std::vector<double>(block.channel(0), block.channel(0) + 5), c.expected) << c.name;
        // With no samples there is no new output, and the old -5 must stay.
        EXPECT_EQ(previousOutput, c.previousOutput) << c.name;
        // It is 3 even where the output ended on 5. Storing the scaled value would put the next
        // ramp through the stage a second time.
        EXPECT_EQ(lastTarget, 3.0) << c.name;
    }
    // After a segment of no samples, the next ramp starts at the target that segment computed.
    SampleBlock block(1, 8);
    double lastTarget = 0.0;
    double previousOutput = 0.0;
    // Writes no samples, but moves lastTarget from 0 to 4.
    rampFromLastTarget(block, lastTarget, 4.0, previousOutput, MulAddSpec::identity(),
                       harness.beginSegment(0), 0);
    // Two samples from 4 to 8 give 6 and 8. Had the empty segment left the target at 0, the first
    // would be 4.
    rampFromLastTarget(block, lastTarget, 8.0, previousOutput, MulAddSpec::identity(),
                       harness.beginSegment(2), 2);
    EXPECT_EQ(std::vector<double>(block.channel(0), block.channel(0) + 2), (std::vector<double>{6.0, 8.0}));
    EXPECT_EQ(previousOutput, 8.0);
}

TEST(ControlRamp, ControlKernelsKeepTheSamplesTheyGaveBeforeSharingTheRamp) {
    const DistributionKind gauss = DistributionKind::gauss;
    // Each digest stands for the exact arguments beside it; altering a seed, frequency or
    // multiply-add value calls for a new one.
    const std::vector<Family> families = {
        {"WhiteNoise", [] { return make<WhiteNoise::Control>(uint64_t{7}, 0.5, 0.25); },
         0xd82a9d341589666ULL},
        {"PinkNoise", [] { return make<PinkNoise::Control>(uint64_t{3}, 1.0, 0.0); }, 0xa15e740d8fd40e38ULL},
        {"BrownNoise", [] { return make<BrownNoise::Control>(uint64_t{4}, 2.0, -1.0); },
         0x4c7ae8532e4fe84aULL},
        {"UniformNoise", [] { return make<UniformNoise::Control>(-2.0, 3.0, uint64_t{5}, 1.0, 0.0); },
         0x90f25925c67b25daULL},
        {"Dust", [] { return make<Dust::Control>(2000.0, uint64_t{9}, 1.0, 0.0); }, 0x4aa0ca89d3484505ULL},
        {"Dust2", [] { return make<Dust2::Control>(500.0, uint64_t{2}, 0.5, 0.5); }, 0x6790a7e9b682c3c8ULL},
        {"Crackle", [] { return make<Crackle::Control>(1.95, 1.0, 0.0); }, 0xd2932c22f7cd9158ULL},
        // The low-frequency noises take one target per control block (not per engine block) since their
        // digests were first recorded; these are the digests of that behaviour.
        {"LFStepNoise", [] { return make<LFStepNoise::Control>(900.0, uint64_t{1}, 1.0, 0.0); },
         0xac328f6dd0a4371dULL},
        {"LFLineNoise", [] { return make<LFLineNoise::Control>(300.0, uint64_t{1}, 3.0, 1.0); },
         0x3cf49fef3ea3020dULL},
        {"LFCurveNoise", [] { return make<LFCurveNoise::Control>(700.0, uint64_t{6}, 1.0, 0.0); },
         0xa3b11e30409bd85fULL},
        {"OscSin",
         [] { return make<OscSin::Control>(441.0, 0.1, TableInterpolation::linear, nullptr, 1.0, 0.0); },
         0xc6a6ed051aef2b59ULL},
        {"OscTable",
         [] {
             // The table is made inside the factory, so it comes into being with its generator and
             // nothing else in the test holds it.
             return make<OscTable::Control>(table(1024, 3), 97.0, 0.0, TableInterpolation::cubic, 0.5, 0.1);
         },
         0x8ac784900374b85bULL},
        {"Phasor", [] { return make<Phasor::Control>(0.0, 0.001, -1.0, 1.0, 0.0, 1.0, 0.0); },
         0xd7a89806001eca00ULL},
        {"Impulse", [] { return make<Impulse::Control>(150.0, 0.0, 1.0, 0.0); }, 0x68d4ccaa7aecdf8bULL},
        {"LFGauss", [] { return make<LFGauss::Control>(0.01, 0.2, 0.0, 1.0, 0.0); }, 0x36b559f8bfc3afeULL},
        {"LFSawtooth", [] { return make<LFSawtooth::Control>(230.0, 0.0, 2.0, 0.0); }, 0x705e5d49d313a743ULL},
        {"LFDutyCycle", [] { return make<LFDutyCycle::Control>(330.0, 0.3, 0.25, 1.0, 0.0); },
         0xb4351d9621583745ULL},
        {"VectorOscillator",
         [] {
             // Four tables of equal length but different partials, so exchanging two of them would
             // alter the samples.
             return make<VectorOscillator::Control>(table(512, 2), table(512, 3), table(512, 5),
                                                    table(512, 7), 120.0, 0.3, 0.8, 0.0,
                                                    TableInterpolation::linear, 1.0, 0.0);
         },
         0x63826975f468b7c1ULL},
        {"WavetableMorph",
         [] {
             // The vector type is written out because a bare braced list has no type that a
             // template parameter could deduce.
             return make<WavetableMorph::Control>(std::vector{table(256, 2), table(256, 4), table(256, 6)},
                                                  210.0, 0.4, 0.0, TableInterpolation::linear, 1.0, 0.0);
         },
         0x414cab9da430d190ULL},
        {"Gendy1",
         [gauss] {
             // The captured kind is copied into the lambda, so the stored factory does not depend
             // on the local constant.
             return make<Gendy1::Control>(gauss, gauss, 1.0, 1.0, 300.0, 600.0, 0.5, 0.5, 6, 6.0, 1.0, 0.0,
                                          uint64_t{7});
         },
         0x9da53b069469f949ULL},
        {"Gendy3",
         [gauss] { return make<Gendy3::Control>(gauss, 1.0, 440.0, 0.5, 5, 5.0, 0.5, 0.0, uint64_t{3}); },
         0x2bb0c150d0ca87a9ULL},
        {"HenonStepped",
         [] {
             return make<HenonStepped::Control>(3000.0, 1.4, 0.3, 0.0, 0.0, TableInterpolation::linear, 1.0,
                                                0.0);
         },
         0xe7364391b15a7814ULL},
        {"Line", [] { return make<Line::Control>(-1.0, 2.0, 0.02, DoneAction::nothing, 1.0, 0.0); },
         0x7bceb666861ac621ULL},
        {"RateRamp", [] { return make<RateRamp::Control>(0.0, 40.0, 0.5, 0.5, 0.0); }, 0x2a0639df1393e9a5ULL},
    };
    for (const Family& family : families) {
        // A new harness for each family starts it from the same engine state whatever ran before,
        // so rows can be added or reordered. With blocks of 64, the segment of 65 needs a second
        // block of one sample, and 511 ends in a block of 63.
        QuenmoorTest::GeneratorHarness harness({.controlBlockSize = 64});
        // One generator runs through all twelve segments, 1491 samples in total. State carried
        // wrongly across a boundary, or across the empty segment, changes everything after it and
        // so the digest.
        const auto samples = harness.render(family.make(), segments);
        // The text after the comparison is evaluated only on failure. It prints the digest just
        // computed in hexadecimal, in the form of a table row.
        EXPECT_EQ(digestOf(samples), family.digest) << family.name << ": {\"" << family.name << "\", ..., 0x"
                                                    << std::hex << digestOf(samples) << "ULL}";
    }
}
