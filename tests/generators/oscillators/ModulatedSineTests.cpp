// Frequency-modulated sine oscillators computed side by side: every block must be the one the oscillator
// computes alone, bit for bit, with its modulator and envelope computed together first; a member that
// cannot be taken ends the run, and what a modulated oscillator reads follows from its inputs.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/envelopes/EnvelopeGen.hpp"
#include "QuenmoorSynth/generators/oscillators/ModulatedSineKernels.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "QuenmoorSynth/platform/ProcessorFeatures.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/SequenceSource.hpp"
#include "tests/support/SideBySide.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

constexpr auto linear = TableInterpolation::linear;
constexpr auto cubic = TableInterpolation::cubic;

using Make = std::function<std::shared_ptr<OscSin::Audio>()>;

// Rises from 0 to 1 in 2 ms, falls back in 5 ms and rests at 0 for 1 ms, then loops: 96 + 240 + 48
// = 384 frames at 48 kHz, so its corners fall inside the longer segments and at changing places in
// them. Each call makes a new generator, so voices do not share an envelope's position.
ValidGeneratorInput percussiveEnvelope() {
    return make<EnvelopeGen::Audio>(Envelope({0, 1, 0, 0}, {0.002, 0.005, 0.001},
                                             std::vector<EnvelopeCurve>{}, std::nullopt, std::nullopt),
                                    1.0, 0.0, 1.0, 1.0, DoneAction::loop);
}

/// A two-operator voice: the carrier's frequency swings by `index` times the modulator's around it.
Make fmVoice(double carrier, double ratio, double index, TableInterpolation interpolation = linear,
             bool enveloped = true) {
    // The modulator's factor is `index * modulator` and its offset is `carrier`, so its output is
    // the carrier's frequency in Hz. With carrier 200, ratio 1.5 and index 3 it runs at 300 Hz and
    // swings by 900, taking the frequency from -700 to 1100. Without an envelope the amplitude is
    // the plain number 0.5, which gives the voice a constant gain instead of a block.
    return [=] {
        const double modulator = ratio * carrier;
        auto modulation = make<OscSin::Audio>(modulator, 0.0, linear, nullptr, index * modulator, carrier);
        ValidGeneratorInput amplitude = enveloped ? percussiveEnvelope() : ValidGeneratorInput(0.5);
        return make<OscSin::Audio>(modulation, 0.1, interpolation, nullptr, amplitude, 0.0);
    };
}

/// A voice that reads its carrier's and its modulator's last frames, where the linear reading's neighbour
/// wraps to frame 0: both start half a frame before the end, and the modulator stands still at a frequency
/// of 0 with a multiply-add that makes the carrier's frequency 0.
Make lastFrame() {
    // The start phase times 32768 is 32767.5. Both frequencies are 0, so neither phase moves and
    // each sample of the carrier and the modulator reads halfway between frame 32767 and the
    // wrapped frame 0. The envelope is then the one thing that varies the voice's output.
    return [] {
        const double end = (32768.0 - 0.5) / 32768.0;
        auto modulation = make<OscSin::Audio>(0.0, end, linear, nullptr, 0.0, 0.0);
        return make<OscSin::Audio>(modulation, end, linear, nullptr, percussiveEnvelope(), 0.0);
    };
}

/// A voice whose carrier and modulator read short tables of their own, which reach their last frames often.
Make ownTables() {
    // One table is made per call and serves both oscillators of the voice. The modulator advances
    // 310 * 256 / 48000, about 1.65 frames per sample, so it passes the table's end roughly every
    // 155 samples; the carrier's frequency swings between -693 and 1107 Hz and crosses the end in
    // both directions.
    return [] {
        auto table = std::make_shared<QuenmoorBuffer>(256, 1);
        table->fillSine();
        auto modulation = make<OscSin::Audio>(310.0, 0.0, linear, table, 900.0, 207.0);
        return make<OscSin::Audio>(modulation, 0.0, linear, table, percussiveEnvelope(), 0.0);
    };
}

/// A carrier whose frequency plays `hertz` over and over (at 48 kHz, -48000 moves the phase back by exactly
/// one table), under an envelope.
Make sequenced(std::vector<double> hertz) {
    // The list is captured by value and a new source is made at each call, so voices built from
    // one factory step through the frequencies independently.
    return [=] {
        return make<OscSin::Audio>(std::make_shared<QuenmoorTest::SequenceSource>(hertz), 0.0, linear,
                                   nullptr, percussiveEnvelope(), 0.0);
    };
}

/// A voice whose modulator's depth follows an envelope: its frequency is a block computed before the loop.
Make envelopedModulation(double carrier) {
    // For a carrier of 200 the modulator runs at 300 Hz and moves the frequency by up to 600 Hz
    // either way, down to -400 at the envelope's peak. The two calls of `percussiveEnvelope` make
    // separate generators, one for the depth and one for the amplitude.
    return [=] {
        auto modulation =
            make<OscSin::Audio>(1.5 * carrier, 0.0, linear, nullptr, percussiveEnvelope() * 600.0, carrier);
        return make<OscSin::Audio>(modulation, 0.0, linear, nullptr, percussiveEnvelope(), 0.0);
    };
}

// The lengths add up to 2368 frames, a little over six rounds of the 384-frame envelope, with two
// whole blocks at the end.
const std::vector<int64_t> oddLengths = {1, 7, 63, 64, 65, 511, 512, 3, 100, 1, 17, 512, 512};

using MemberCase = QuenmoorTest::SideBySideCase<OscSin::Audio>;

} // namespace

TEST(ModulatedSines, EveryMemberGetsTheBlockItComputesAlone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Make closureScaled = [] {
        return make<OscSin::Audio>(make<OscSin::Audio>(5.0, 0.0, linear, nullptr, 20.0, 300.0), 0.0, linear,
                                   nullptr, Closure([](const SynthGraph&, int64_t) { return 0.5; }), 0.0);
    };
    // A NaN factor makes each frequency the modulator delivers NaN, so the carrier's phase stops
    // being finite at its first step.
    const Make notFinite = [=] {
        return make<OscSin::Audio>(make<OscSin::Audio>(5.0, 0.0, linear, nullptr, nan, 300.0), 0.0, linear,
                                   nullptr, 1.0, 0.0);
    };
    // The frequency swings by up to 1e9 Hz, about 20833 whole tables per sample at 48 kHz, so
    // subtracting one table length once cannot bring the phase back into range.
    const Make huge = [] {
        return make<OscSin::Audio>(make<OscSin::Audio>(50.0, 0.0, linear, nullptr, 1e9, 0.0), 0.0, linear,
                                   nullptr, 1.0, 0.0);
    };
    // The phase cases aim at the edges of the wrap for a table of N = 32768 frames. From phase 0,
    // -1e-300 Hz gives a tiny negative phase, and adding N rounds to N itself, one past the last
    // valid position. 24000 Hz followed by -72000 goes to 16384 and then to 16384 - 49152 = -N.
    // The last case's modulator at 20000 * 1.5 = 30000 Hz steps 20480 frames, more than half its
    // table, with a swing of just 30 Hz. Voices with and without envelopes are mixed so that
    // neighbours need different gains.
    const std::vector<MemberCase> cases = {
        {"four voices, index 3 (frequencies swing below zero)",
         {fmVoice(200, 1.5, 3), fmVoice(207, 1.5, 3), fmVoice(214, 1.5, 3), fmVoice(221, 1.5, 3)},
         {0, 1, 2, 3}},
        {"three voices", {fmVoice(300, 2, 1), fmVoice(310, 0.5, 8), fmVoice(320, 1, 0.1)}, {0, 1, 2}},
        {"two voices without envelopes",
         {fmVoice(50, 3, 2, linear, false), fmVoice(60, 3, 2, linear, false)},
         {0, 1}},
        {"cubic",
         {fmVoice(200, 1.5, 3, cubic), fmVoice(210, 1.5, 3, cubic), fmVoice(220, 1.5, 3, cubic)},
         {0, 1, 2}},
        {"mixed interpolations end the run", {fmVoice(200, 1.5, 3), fmVoice(210, 1.5, 3, cubic)}, {0, 1}},
        {"a closure factor ends the run",
         {fmVoice(200, 1.5, 3), fmVoice(210, 1.5, 3), closureScaled, fmVoice(220, 1.5, 3),
          fmVoice(230, 1.5, 3)},
         {0, 1, 2, 3, 4}},
        {"phases that stop being finite and huge increments",
         {fmVoice(200, 1.5, 3), notFinite, huge, fmVoice(230, 1.5, 3)},
         {0, 1, 2, 3}},
        {"constant frequencies among them",
         {fmVoice(200, 1.5, 3), [] { return make<OscSin::Audio>(440.0, 0.0, linear, nullptr, 1.0, 0.0); },
          fmVoice(220, 1.5, 3), [] { return make<OscSin::Audio>(550.0, 0.0, linear, nullptr, 1.0, 0.0); }},
         {0, 1, 2, 3}},
        {"a member offered twice", {fmVoice(200, 1.5, 3), fmVoice(210, 1.5, 3)}, {0, 1, 0, 1}},
        {"eight voices",
         {fmVoice(200, 1.5, 3), fmVoice(207, 1.5, 3), fmVoice(214, 1.5, 3), fmVoice(221, 1.5, 3),
          fmVoice(228, 1.5, 3), fmVoice(235, 1.5, 3), fmVoice(242, 1.5, 3), fmVoice(249, 1.5, 3)},
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {"five voices",
         {fmVoice(200, 1.5, 3), fmVoice(207, 1.5, 3), fmVoice(214, 1.5, 3), fmVoice(221, 1.5, 3),
          fmVoice(228, 1.5, 3)},
         {0, 1, 2, 3, 4}},
        {"seven voices, some without envelopes",
         {fmVoice(200, 1.5, 3), fmVoice(207, 1.5, 3, linear, false), fmVoice(214, 1.5, 3), fmVoice(221, 2, 5),
          fmVoice(228, 1.5, 3, linear, false), fmVoice(235, 0.25, 40), fmVoice(242, 1.5, 3)},
         {0, 1, 2, 3, 4, 5, 6}},
        {"phases in the tables' last frames",
         {lastFrame(), lastFrame(), fmVoice(214, 1.5, 3), lastFrame()},
         {0, 1, 2, 3}},
        {"modulators with generator inputs beside plain ones",
         {envelopedModulation(200), fmVoice(207, 1.5, 3), envelopedModulation(214), envelopedModulation(221),
          fmVoice(228, 1.5, 3), envelopedModulation(235)},
         {0, 1, 2, 3, 4, 5}},
        {"phases that land on -N, round up to N, leave by more than a table or stop being finite",
         {sequenced({-48000.0, 100.0, 3000.0}), sequenced({-1e-300, 100.0}), sequenced({nan, 500.0, -700.0}),
          sequenced({1e12, -1e12, 300.0}), sequenced({inf, 200.0, -inf}),
          sequenced({-24000.0, -300.0, 1000.0}), sequenced({24000.0, -72000.0}),
          sequenced({-72000.0, 0.0, 40.0})},
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {"a voice on tables of its own",
         {fmVoice(200, 1.5, 3), ownTables(), fmVoice(214, 1.5, 3), fmVoice(221, 1.5, 3)},
         {0, 1, 2, 3}},
        {"a modulator that runs backwards and one beyond half its table",
         {fmVoice(200, -1.5, 3), fmVoice(207, 1.5, 3), fmVoice(20000, 1.5, 0.001), fmVoice(221, 1.5, 3)},
         {0, 1, 2, 3}},
    };
    for (const MemberCase& c : cases) {
        // The same lengths are used for all cases, so a phase left wrong at the end of one segment
        // has later segments to show in.
        const auto run = QuenmoorTest::runSideBySide(c, oddLengths);
        EXPECT_EQ(run.difference, "") << c.name;
    }
}

TEST(ModulatedSines, AMemberThatCannotBeTakenLeavesItAndTheRestToTheirPulls) {
    auto first = fmVoice(200, 1.5, 3)();
    auto second = fmVoice(210, 1.5, 3)();
    auto closureScaled =
        make<OscSin::Audio>(make<OscSin::Audio>(5.0, 0.0, linear, nullptr, 20.0, 300.0), 0.0, linear, nullptr,
                            Closure([](const SynthGraph&, int64_t) { return 0.5; }), 0.0);
    auto third = fmVoice(220, 1.5, 3)();
    // The oscillator with a closure as its factor stands third, with a voice after it that could
    // be taken on its own merits. That last voice tells a run that ends apart from one that merely
    // passes over a member.
    GeneratorBase* members[] = {first.get(), second.get(), closureScaled.get(), third.get()};
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(64);
    first->_computeInterleaved(graph, 64, members, 4);
    EXPECT_EQ(first->_segmentSerial, graph.timing->segmentSerial());
    EXPECT_EQ(second->_segmentSerial, graph.timing->segmentSerial());
    EXPECT_EQ(closureScaled->_segmentSerial, 0u);
    // Left alone although it is built like the first two. Sines of constant frequency behave
    // differently: there a member after one that cannot be taken is still computed.
    EXPECT_EQ(third->_segmentSerial, 0u);
}

TEST(ModulatedSines, ReadWhatTheirInputsRead) {
    // A lambda, so that a call makes a modulator of its own for the carrier under test. The
    // envelope on that carrier is built from plain numbers too and does not widen what it reads.
    const auto plainModulator = [] { return make<OscSin::Audio>(3.0, 0.0, linear, nullptr, 50.0, 500.0); };
    EXPECT_EQ(make<OscSin::Audio>(plainModulator(), 0.0, linear, nullptr, percussiveEnvelope(), 0.0)
                  ->_computationReads()
                  .kind,
              ComputationReads::Kind::ownStateOnly);
    // The closure sits two levels down, as the frequency of the modulator, and must still make the
    // carrier's answer unknown.
    const auto closureModulator = make<OscSin::Audio>(Closure([](const SynthGraph&, int64_t) { return 3.0; }),
                                                      0.0, linear, nullptr, 1.0, 0.0);
    EXPECT_EQ(make<OscSin::Audio>(closureModulator, 0.0, linear, nullptr, 1.0, 0.0)->_computationReads().kind,
              ComputationReads::Kind::unknown);
}

TEST(ModulatedSines, ModulatorsComputedInTheirCarriersLoopsKeepTheirBlocks) {
    // Six carriers: four with modulators of their own, two sharing one. Every other segment the first
    // modulator is pulled before the carriers are computed together, as another reader would pull it.
    const auto voices = [] {
        // Two lists are needed because the modulators must exist before the carriers that read
        // them, while the result holds the carriers first: indices 0 to 5 are carriers and 6 to 10
        // their modulators.
        std::vector<std::shared_ptr<OscSin::Audio>> modulators;
        std::vector<std::shared_ptr<OscSin::Audio>> all;
        for (int i = 0; i < 5; ++i)
            modulators.push_back(make<OscSin::Audio>(300.0 + 11.0 * i, 0.2 * i, linear, nullptr,
                                                     900.0 + 20.0 * i, 200.0 + 7.0 * i));
        // The index stops at 4, so carriers 0 to 3 read modulators 0 to 3 and carriers 4 and 5
        // both read modulator 4. The shared one must advance once per segment, not once for each
        // carrier.
        for (int i = 0; i < 6; ++i)
            all.push_back(make<OscSin::Audio>(modulators[static_cast<size_t>(std::min(i, 4))], 0.0, linear,
                                              nullptr, percussiveEnvelope(), 0.0));
        all.insert(all.end(), modulators.begin(), modulators.end());
        return all;
    };
    // Two sets with equal parameters and no generator in common, each run with a harness of its
    // own, so that computing one set cannot move a phase in the other.
    const auto together = voices();
    const auto alone = voices();
    // Just the carriers are offered; the modulators are reached through them. The pointers stay
    // valid because `together` owns the oscillators for the whole test.
    std::vector<GeneratorBase*> members;
    for (size_t i = 0; i < 6; ++i)
        members.push_back(together[i].get());
    GeneratorHarness togetherHarness;
    GeneratorHarness aloneHarness;
    for (size_t segment = 0; segment < oddLengths.size(); ++segment) {
        const int64_t length = oddLengths[segment];
        const SynthGraph graph = togetherHarness.beginSegment(length);
        // Index 6 is the first modulator. In segments 1, 3, 5 and so on its block already exists
        // when the carriers are computed, so its carrier has to use that block; advancing the
        // modulator again would shift its phase against the set computed alone.
        if (segment % 2 == 1) together[6]->calculatedSamples(graph, length);
        together.front()->_computeInterleaved(graph, length, members.data(),
                                              static_cast<int64_t>(members.size()));
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(together[i]->_segmentSerial, graph.timing->segmentSerial()) << i;
        const SynthGraph aloneGraph = aloneHarness.beginSegment(length);
        // Pulls all eleven generators, modulators included. A modulator advanced inside its
        // carrier's loop must still hand out its block for this segment without advancing a second
        // time; either mistake shows here or, through the phase, in the next segment.
        for (size_t j = 0; j < together.size(); ++j) {
            const BlockView mine = together[j]->calculatedSamples(graph, length);
            const BlockView own = alone[j]->calculatedSamples(aloneGraph, length);
            // Checked before the loop because the samples are read through channel 0 of both
            // blocks.
            ASSERT_TRUE(mine.hasChannel() && own.hasChannel());
            for (int64_t k = 0; k < length; ++k)
                ASSERT_TRUE(QuenmoorTest::sameBits(mine.channel(0)[k], own.channel(0)[k]))
                    << "generator " << j << ", segment " << segment << ", sample " << k;
        }
    }
}

TEST(ModulatedSines, BothKernelsComputeTheSameBlocks) {
    // The wider kernel runs wherever the processor has it, so the generators above only reach the SSE2 form
    // on processors without AVX2; here both run on the same voices and must agree, bit for bit.
    if (!processorHasAvx2()) GTEST_SKIP() << "the processor has no AVX2";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // List j goes with start phase j in `Lanes`. Voice 1 starts at 0 and -48000 Hz takes it to
    // exactly -32768; voice 2 makes a tiny negative phase that rounds up to 32768 when wrapped;
    // voice 6 stands still at 32767.25, between the last frame and frame 0. Voice 3 starts with
    // NaN and voice 4 with a step of many tables.
    const std::vector<std::vector<double>> hertz = {{200.0, -700.0, 1300.0},
                                                    {-48000.0, 100.0},
                                                    {-1e-300, 100.0},
                                                    {nan, 500.0},
                                                    {1e12, -1e12, 300.0},
                                                    {24000.0, -72000.0},
                                                    {0.0},
                                                    {-24000.0, -300.0, 1000.0}};
    constexpr int64_t count = 100;
    const double* table = oscSinDefaultTable()->_rawStorage();
    // What a kernel writes: the blocks and the running phases. Each kernel gets its own instance
    // with the same start values, while the frequencies and the gain are shared inputs.
    struct Lanes {
        std::vector<std::vector<double>> out =
            std::vector<std::vector<double>>(8, std::vector<double>(count));
        std::vector<double> phase = {0.0, 0.0, 0.0, 100.5, 32767.5, 8192.0, 32767.25, 3.0};
    };
    Lanes narrow;
    Lanes wide;
    std::vector<std::vector<double>> frequency(8, std::vector<double>(count));
    std::vector<double> gain(count);
    // The gain climbs from -0.3 to 0.69 and changes sign around k = 30, so both signs of the
    // factor are compared. Each frequency list repeats to fill the block, whatever its length.
    for (int64_t k = 0; k < count; ++k) {
        gain[static_cast<size_t>(k)] = 0.01 * static_cast<double>(k) - 0.3;
        for (size_t j = 0; j < 8; ++j)
            frequency[j][static_cast<size_t>(k)] = hertz[j][static_cast<size_t>(k) % hertz[j].size()];
    }
    // A voice holds pointers into `lanes`, `frequency` and `gain`, so none of these may be resized
    // while the kernels run. The phase is passed by address, which lets a kernel leave it where
    // the next segment goes on. 32767 and 32768.0 are the table's last frame and its length.
    const auto voices = [&](Lanes& lanes) {
        std::vector<ModulatedSineKernels::Voice> v;
        for (size_t j = 0; j < 8; ++j)
            v.push_back({table, 32767, 32768.0, &lanes.phase[j], frequency[j].data(), nullptr, gain.data(),
                         lanes.out[j].data()});
        return v;
    };
    // The same inputs are replayed three times, but the phases carry over, so the later segments
    // start from wherever the earlier ones ended.
    for (int segment = 0; segment < 3; ++segment) {
        // The vector that `voices` returns is a temporary; it lives until the end of the full
        // expression, which covers the kernel call that reads it.
        ModulatedSineKernels::modulatedLinearSse2(voices(narrow).data(), 8, count, 48000.0);
        ModulatedSineKernels::modulatedLinearAvx2(voices(wide).data(), 8, false, false, count, 48000.0);
        for (size_t j = 0; j < 8; ++j) {
            // The phases are compared as well as the samples, since a difference left in a phase
            // might not be heard until a later segment.
            EXPECT_TRUE(QuenmoorTest::sameBits(narrow.phase[j], wide.phase[j])) << "voice " << j;
            for (size_t k = 0; k < static_cast<size_t>(count); ++k)
                ASSERT_TRUE(QuenmoorTest::sameBits(narrow.out[j][k], wide.out[j][k]))
                    << "voice " << j << ", segment " << segment << ", sample " << k;
        }
    }
}
