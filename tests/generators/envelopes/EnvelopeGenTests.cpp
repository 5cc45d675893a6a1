// The envelope generator: the worked timings, the curves' recurrences against their closed forms, gate,
// release and loop nodes, done actions, envelope replacement, and a whole synthesizer freed offline.

#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/Synthesizer.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/generators/envelopes/EnvelopeGen.hpp"

#include "tests/generators/sampling/SourceTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorSourceTest;
using QuenmoorTest::GeneratorHarness;

namespace {

using Curves = std::vector<EnvelopeCurve>;

// The two optional nodes come last, loop before release, so a test with only a release node passes
// {} for the curves and std::nullopt for the loop. An empty curve list gives straight segments;
// the exponential fallback test relies on that for its linear reference.
Envelope env(std::vector<double> levels, std::vector<double> durations, Curves curves = {},
             std::optional<int64_t> loopNode = std::nullopt,
             std::optional<int64_t> releaseNode = std::nullopt) {
    return Envelope(std::move(levels), std::move(durations), std::move(curves), loopNode, releaseNode);
}

// Fixes the level scale at 1 and the bias at 0; tests that need other values call make directly.
// The default gate of 1 is an open gate, which matters only for envelopes with a loop or release
// node.
std::shared_ptr<EnvelopeGen::Audio> audioEnv(const Envelope& e, DoneAction done = DoneAction::nothing,
                                             ValidGeneratorInput gate = 1.0, double timeScale = 1.0) {
    return make<EnvelopeGen::Audio>(e, 1.0, 0.0, timeScale, std::move(gate), done);
}

/// A power-of-two sample rate, so that durations of whole samples are exact.
constexpr double exactRate = 65536.0;

/// A duration of n samples at exactRate.
double samples(double n) {
    // Dividing a small whole number by 65536 only changes the exponent of the double, so
    // samples(2) is exactly 2^-15 s and multiplying by the rate gives exactly 2 again. At 48000 Hz
    // most such durations would be rounded, and the exact comparisons below could be off by a
    // sample.
    return n / exactRate;
}

// The control block size matters to the Control tests, which pass 4 to keep the ramps short enough
// to write out by hand.
GeneratorHarness exactHarness(std::optional<int64_t> controlBlockSize = 64) {
    return GeneratorHarness({.controlBlockSize = controlBlockSize, .sampleRate = exactRate});
}

} // namespace

TEST(EnvelopeGen, OneSecondLineAtFortyEightKilohertz) {
    auto e = audioEnv(env({0, 1}, {1}));
    GeneratorHarness harness;
    const auto out = harness.renderChannel(e, blocksOf(48000));
    // The first sample is already one step into the segment, so the start level 0 is not output
    // and the end level falls on sample 48000, index 47999.
    EXPECT_EQ(out[0], 1.0 / 48000.0);
    EXPECT_EQ(out[1], 2.0 / 48000.0);
    EXPECT_LT(out[47998], 1.0);
    EXPECT_EQ(out[47999], 1.0);
    // Reaching the end level does not finish the envelope. The step after it does, which is why
    // one more sample is rendered before isDone is expected.
    EXPECT_FALSE(e->isDone);
    EXPECT_EQ(harness.renderChannel(e, {1})[0], 1.0);
    EXPECT_TRUE(e->isDone);
}

// A segment takes at least one sample, even when its length comes out as zero, negative or not a
// number: 0 -> 0.5 -> 1 then plays as 0.5, 1. The last value of each expected list is the final
// level being held.
TEST(EnvelopeGen, SegmentLengthsInSamples) {
    struct Case {
        const char* name;
        std::vector<double> durations;
        double timeScale;
        std::vector<double> expected; // the first samples of levels 0 -> 0.5 -> 1
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"zero durations", {0, 0}, 1.0, {0.5, 1, 1}},
        {"time scale 0", {1, 1}, 0.0, {0.5, 1, 1}},
        {"negative time scale", {1, 1}, -2.0, {0.5, 1, 1}},
        {"time scale not a number", {1, 1}, nan, {0.5, 1, 1}},
        {"duration not a number", {nan, 0}, 1.0, {0.5, 1, 1}},
        {"two samples each", {samples(2), samples(2)}, 1.0, {0.25, 0.5, 0.75, 1, 1}},
        {"time scale doubles", {samples(1), samples(1)}, 2.0, {0.25, 0.5, 0.75, 1, 1}},
    };
    for (const Case& c : cases) {
        auto e = make<EnvelopeGen::Audio>(env({0, 0.5, 1}, c.durations), 1.0, 0.0, c.timeScale, 1.0,
                                          DoneAction::nothing);
        // Whole vectors can be compared with == because the levels and the sample counts are all
        // powers of two or zero, so steps such as 0.25 carry no rounding.
        const auto out = exactHarness().renderChannel(e, {static_cast<int64_t>(c.expected.size())});
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

// A fractional length is rounded up to whole samples and the slope is stretched to fit: the tenth
// sample is still below 1 and the eleventh, index 10, lands on it. The half sample is not carried
// over into the next segment.
TEST(EnvelopeGen, ATenAndAHalfSampleSegmentLastsEleven) {
    auto e = audioEnv(env({0, 1, 0}, {10.5 / 48000.0, 1}));
    const auto out = GeneratorHarness().renderChannel(e, {12});
    EXPECT_LT(out[9], 1.0);
    EXPECT_EQ(out[10], 1.0);
    EXPECT_EQ(out[11], 1.0 - 1.0 / 48000.0); // the next segment's first sample
}

TEST(EnvelopeGen, LevelScaleAndBias) {
    auto e = make<EnvelopeGen::Audio>(env({0, 1}, {samples(4)}), 2.0, 0.5, 1.0, 1.0, DoneAction::nothing);
    // Each output is level * 2 + 0.5: the levels 0.25, 0.5, 0.75 and 1 become 1.0, 1.5, 2.0 and
    // 2.5. The held final level is scaled and shifted as well.
    EXPECT_EQ(exactHarness().renderChannel(e, {6}), (std::vector<double>{1.0, 1.5, 2.0, 2.5, 2.5, 2.5}));
}

TEST(EnvelopeGen, CurveRecurrencesFollowTheirClosedFormsAndEndExactly) {
    const double n = 100.0;
    struct Case {
        const char* name;
        EnvelopeCurve curve;
        double from, to;
        // The curve's value at position x, from 0 to 1, between start level s and end level e.
        // Welch needs two cases because its formula depends on the direction: a rise follows a
        // quarter sine, a fall one minus a quarter cosine.
        double (*closed)(double s, double e, double x);
    };
    const std::vector<Case> cases = {
        {"custom 4", EnvelopeCurve::custom(4), 0.2, 0.9,
         [](double s, double e, double x) {
             return s + (e - s) * (1 - std::exp(4 * x)) / (1 - std::exp(4.0));
         }},
        {"custom -3", EnvelopeCurve::custom(-3), 1.0, -0.5,
         [](double s, double e, double x) {
             return s + (e - s) * (1 - std::exp(-3 * x)) / (1 - std::exp(-3.0));
         }},
        {"exponential", EnvelopeCurve::exponential(), 0.001, 1.0,
         [](double s, double e, double x) { return s * std::pow(e / s, x); }},
        {"exponential negative", EnvelopeCurve::exponential(), -2.0, -0.01,
         [](double s, double e, double x) { return s * std::pow(e / s, x); }},
        {"sine", EnvelopeCurve::sine(), 0.0, 1.0,
         [](double s, double e, double x) { return s + (e - s) * (1 - std::cos(std::numbers::pi * x)) / 2; }},
        {"welch up", EnvelopeCurve::welch(), 0.0, 1.0,
         [](double s, double e, double x) { return s + (e - s) * std::sin(std::numbers::pi * x / 2); }},
        {"welch down", EnvelopeCurve::welch(), 1.0, 0.25,
         [](double s, double e, double x) { return s + (e - s) * (1 - std::cos(std::numbers::pi * x / 2)); }},
        {"squared", EnvelopeCurve::squared(), 0.0, 2.0,
         [](double s, double e, double x) { return s + (e - s) * x * x; }},
        {"cubed", EnvelopeCurve::cubed(), 0.0, 2.0,
         [](double s, double e, double x) { return s + (e - s) * x * x * x; }},
        {"step", EnvelopeCurve::step(), 0.0, 2.0, [](double, double e, double) { return e; }},
        {"hold", EnvelopeCurve::hold(), 0.5, 2.0, [](double s, double, double) { return s; }},
    };
    for (const Case& c : cases) {
        auto e = audioEnv(env({c.from, c.to}, {samples(n)}, {c.curve}));
        // 100 samples of the segment and one after it. Sample k is compared at position (k + 1) /
        // n because the first sample is already one step in, so index 99 is position 1.
        const auto out = exactHarness().renderChannel(e, {101});
        for (int k = 0; k < 99; ++k)
            ASSERT_NEAR(out[static_cast<size_t>(k)], c.closed(c.from, c.to, (k + 1) / n), 1e-12)
                << c.name << " " << k;
        // The last sample is the curve's value at position 1, exactly the end level for exponentials.
        EXPECT_NEAR(out[99], c.closed(c.from, c.to, 1.0), 1e-15) << c.name;
        if (c.curve == EnvelopeCurve::exponential()) {
            EXPECT_EQ(out[99], c.to) << c.name;
        }
        // This differs from the check before it only for hold, which stays at 0.5 up to and
        // including position 1 and jumps to 2 on the sample after.
        EXPECT_EQ(out[100], c.to) << c.name; // the final level
    }
}

// The exponential curve multiplies by powers of end / start. From 0 that ratio is undefined, to 0
// it is 0, and across zero it is negative, with no real fractional power. Such pairs must match
// the default linear segment sample for sample, the final level included.
TEST(EnvelopeGen, ExponentialSegmentsTouchingOrCrossingZeroPlayLinearly) {
    for (const auto& [from, to] :
         std::vector<std::pair<double, double>>{{0, 1}, {1, 0}, {-1, 1}, {2, -0.5}}) {
        const auto exp = exactHarness().renderChannel(
            audioEnv(env({from, to}, {samples(8)}, {EnvelopeCurve::exponential()})), {9});
        const auto lin = exactHarness().renderChannel(audioEnv(env({from, to}, {samples(8)})), {9});
        EXPECT_EQ(exp, lin) << from << " -> " << to;
    }
}

TEST(EnvelopeGen, WithoutNodesTheGateIsNeverRead) {
    int reads = 0;
    // The closure returns 0, a closed gate, and counts its calls through a reference to the local
    // counter. Rendering in two pieces of 3 would also reveal a gate read once per engine segment.
    ValidGeneratorInput gate(Closure([&reads](const SynthGraph&, int64_t) {
        ++reads;
        return 0.0;
    }));
    auto e = audioEnv(env({0, 1}, {samples(4)}), DoneAction::nothing, gate);
    EXPECT_EQ(exactHarness().renderChannel(e, {3, 3}), (std::vector<double>{0.25, 0.5, 0.75, 1, 1, 1}));
    EXPECT_EQ(reads, 0);
}

TEST(EnvelopeGen, ReleaseNodeHoldsWhileTheGateIsOpen) {
    // Attack to 1 over 2 samples, hold there (release node 1), then fall to 0 over 2 samples.
    auto gate = make<ParameterNode>(1.0);
    // The envelope reads the same node that the test keeps, so each setValue below takes effect in
    // the next render.
    auto e =
        audioEnv(env({0, 1, 0}, {samples(2), samples(2)}, {}, std::nullopt, 1), DoneAction::nothing, gate);
    GeneratorHarness harness = exactHarness();
    EXPECT_EQ(harness.renderChannel(e, {5}), (std::vector<double>{0.5, 1, 1, 1, 1}));
    EXPECT_TRUE(e->_heldAtRelease);
    gate->setValue(0.0);
    // The fall starts from the held level without a gap: the first sample is one of two steps
    // down, 1 - 1/2 = 0.5, and the second reaches 0.
    EXPECT_EQ(harness.renderChannel(e, {3}), (std::vector<double>{0.5, 0, 0}));
    // Opening the gate again neither restarts nor holds.
    gate->setValue(1.0);
    EXPECT_EQ(harness.renderChannel(e, {2}), (std::vector<double>{0, 0}));
    // The release is remembered, so a gate that opens again cannot bring back the hold.
    EXPECT_TRUE(e->_released);
    EXPECT_TRUE(e->isDone);
}

TEST(EnvelopeGen, AGateClosedBeforeTheReleaseSegmentEndsDoesNotHold) {
    auto e =
        audioEnv(env({0, 1, 0}, {samples(2), samples(2)}, {}, std::nullopt, 1), DoneAction::nothing, 0.0);
    // A closed gate does not cut the attack short. It rises through 0.5 to 1 as usual, and the
    // release segment follows at once with 0.5 and 0, without a repeated 1.
    EXPECT_EQ(exactHarness().renderChannel(e, {5}), (std::vector<double>{0.5, 1, 0.5, 0, 0}));
    EXPECT_FALSE(e->_heldAtRelease);
}

TEST(EnvelopeGen, LoopNodeRepeatsItsSegmentWhileTheGateIsOpen) {
    // Segment 0 rises, segment 1 (the loop node) falls from 1 to 0.5 and repeats, segment 2 ends at 0.
    auto gate = make<ParameterNode>(1.0);
    auto e = audioEnv(env({0, 1, 0.5, 0}, {samples(1), samples(2), samples(2)}, {}, 1, std::nullopt),
                      DoneAction::nothing, gate);
    GeneratorHarness harness = exactHarness();
    // One sample of segment 0, then three passes of the loop. Each pass starts again from its own
    // start level 1, not from the 0.5 it ended on, so its first sample is 0.75.
    EXPECT_EQ(harness.renderChannel(e, {7}), (std::vector<double>{1, 0.75, 0.5, 0.75, 0.5, 0.75, 0.5}));
    // Closed in the middle of the looping segment: the segment completes, then the envelope goes on.
    EXPECT_EQ(harness.renderChannel(e, {1}), (std::vector<double>{0.75}));
    gate->setValue(0.0);
    // The 0.5 ends the pass in progress. Segment 2 then falls from 0.5 to 0 in two steps, 0.25 and
    // 0, and the last 0 is the held final level.
    EXPECT_EQ(harness.renderChannel(e, {4}), (std::vector<double>{0.5, 0.25, 0, 0}));
}

TEST(EnvelopeGen, DoneActionsAtAudioRate) {
    auto freeing = audioEnv(env({0, 1}, {samples(2)}), DoneAction::freeNode);
    GeneratorHarness harness = exactHarness();
    EXPECT_EQ(harness.renderChannel(freeing, {2}), (std::vector<double>{0.5, 1}));
    // The done action fires on the step after the end level, like isDone, so exactly two samples
    // of a two-sample envelope do not free it yet.
    EXPECT_FALSE(freeing->needsFree());
    EXPECT_EQ(harness.renderChannel(freeing, {1})[0], 1.0);
    EXPECT_TRUE(freeing->needsFree());
    EXPECT_EQ(freeing->doneAction(), DoneAction::freeNode);

    // loop starts again at segment 0 without a gap.
    auto looping = audioEnv(env({0, 1}, {samples(2)}), DoneAction::loop);
    // The step that would end the envelope yields the first sample of the next pass instead: 0.5
    // follows 1 directly, giving a period of exactly two samples.
    EXPECT_EQ(exactHarness().renderChannel(looping, {6}), (std::vector<double>{0.5, 1, 0.5, 1, 0.5, 1}));
    EXPECT_FALSE(looping->needsFree());
}

TEST(EnvelopeGen, OneLevelEnvelopes) {
    // One level has no segments, so there are no durations. The output is constant from the first
    // sample: 0.3 * 2 + 1 = 1.6.
    const Envelope single({0.3}, std::vector<double>{}, Curves{}, std::nullopt, std::nullopt);
    auto audio = make<EnvelopeGen::Audio>(single, 2.0, 1.0, 1.0, 1.0, DoneAction::freeNode);
    EXPECT_EQ(exactHarness().renderChannel(audio, {3}), (std::vector<double>{1.6, 1.6, 1.6}));
    EXPECT_TRUE(audio->isDone);
    EXPECT_TRUE(audio->needsFree());

    auto control = make<EnvelopeGen::Control>(single, 2.0, 1.0, 1.0, 1.0, DoneAction::freeNode);
    const auto out = exactHarness(4).renderChannel(control, {8, 8});
    EXPECT_EQ(out[3], 1.6); // the first control block ramps from 0
    EXPECT_EQ(out.back(), 1.6);
    // Unlike at audio rate, a one-level envelope does not finish here, even after four control
    // blocks, so its freeNode action does not fire.
    EXPECT_FALSE(control->isDone);
    EXPECT_FALSE(control->needsFree());
}

TEST(EnvelopeGen, ControlRateStepsOncePerSampleOfEachControlBlock) {
    // Control blocks of 4: each block advances 4 steps and ramps from the previous target to the fourth.
    auto e = make<EnvelopeGen::Control>(env({0, 1}, {samples(8)}), 1.0, 0.0, 1.0, 1.0, DoneAction::freeNode);
    GeneratorHarness harness = exactHarness(4);
    const auto out = harness.renderChannel(e, {8});
    EXPECT_EQ(out, (std::vector<double>{0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 1.0}));
    // The eight steps so far end exactly on level 1. The ninth, which finishes the envelope, falls
    // in the third control block.
    EXPECT_FALSE(e->needsFree());
    EXPECT_EQ(harness.renderChannel(e, {4}), (std::vector<double>{1, 1, 1, 1}));
    EXPECT_TRUE(e->needsFree()); // the step after the end level
    EXPECT_EQ(e->previousOutputValue, 1.0);
}

TEST(EnvelopeGen, ControlRateHoldsAtTheReleaseNode) {
    auto gate = make<ParameterNode>(1.0);
    auto e = make<EnvelopeGen::Control>(env({0, 1, 0}, {samples(2), samples(4)}, {}, std::nullopt, 1), 1.0,
                                        0.0, 1.0, gate, DoneAction::nothing);
    GeneratorHarness harness = exactHarness(4);
    // The attack takes two samples, but a control block only ramps to the value at its fourth
    // step. That is the held 1, so the output climbs by 0.25 per sample instead of 0.5.
    EXPECT_EQ(harness.renderChannel(e, {4, 4}), (std::vector<double>{0.25, 0.5, 0.75, 1, 1, 1, 1, 1}));
    gate->setValue(0.0);
    // The four release steps fit exactly into one control block, whose ramp runs from the held 1
    // down to 0.
    EXPECT_EQ(harness.renderChannel(e, {4, 4}), (std::vector<double>{0.75, 0.5, 0.25, 0, 0, 0, 0, 0}));
}

TEST(EnvelopeGen, AFifthPendingEnvelopeIsDroppedAndEachCallInstallsOne) {
    // Flat envelopes make the output name the one installed: a sample of value k comes from
    // envelope k. Up to four can wait; setEnvelope returns false for the next, and the waiting
    // ones are installed in the order they were set.
    auto e = audioEnv(env({0, 0}, {1}));
    for (int k = 1; k <= 4; ++k)
        EXPECT_TRUE(e->setEnvelope(env({double(k), double(k)}, {1})));
    EXPECT_FALSE(e->setEnvelope(env({5, 5}, {1})));
    GeneratorHarness harness = exactHarness();
    for (int k = 1; k <= 4; ++k)
        EXPECT_EQ(harness.renderChannel(e, {1})[0], double(k));
    EXPECT_EQ(harness.renderChannel(e, {1})[0], 4.0); // the fifth never arrives

    // Control rate: at most one per engine segment, however many control blocks it has.
    auto c = make<EnvelopeGen::Control>(env({0, 0}, {1}), 1.0, 0.0, 1.0, 1.0, DoneAction::nothing);
    c->setEnvelope(env({1, 1}, {1}));
    c->setEnvelope(env({2, 2}, {1}));
    GeneratorHarness control = exactHarness(4);
    // The 16 samples hold four control blocks, yet the second envelope has to wait for the next
    // render call.
    EXPECT_EQ(control.renderChannel(c, {16}).back(), 1.0);
    EXPECT_EQ(control.renderChannel(c, {16}).back(), 2.0);
}

TEST(EnvelopeGen, ReplacingKeepsThePositionAndRevivesAFinishedEnvelope) {
    // Mid-segment: the same sample position under the new levels.
    auto e = audioEnv(env({0, 1}, {samples(4)}));
    GeneratorHarness harness = exactHarness();
    EXPECT_EQ(harness.renderChannel(e, {2}), (std::vector<double>{0.25, 0.5}));
    // Two of four samples have played. The position stays, so the next sample is step 3 of 4 under
    // the new levels: 2 * 3 / 4 = 1.5, a jump from 0.5.
    e->setEnvelope(env({0, 2}, {samples(4)}));
    EXPECT_EQ(harness.renderChannel(e, {3}), (std::vector<double>{1.5, 2, 2}));
    EXPECT_TRUE(e->isDone);

    // Finished, freeNode: a new envelope of no more segments plays its last segment again and fires again.
    auto f = audioEnv(env({0, 1}, {samples(2)}), DoneAction::freeNode);
    GeneratorHarness h2 = exactHarness();
    h2.renderChannel(f, {3});
    EXPECT_TRUE(f->isDone);
    f->setEnvelope(env({1, 0}, {samples(2)}));
    // The single segment plays again from its start, 1 -> 0 over two samples, and the third sample
    // finishes it once more.
    EXPECT_EQ(h2.renderChannel(f, {3}), (std::vector<double>{0.5, 0, 0}));
    EXPECT_TRUE(f->isDone);
    EXPECT_TRUE(f->needsFree());
}

// 34 levels can still be built as an Envelope; the error comes from constructing the generator or
// from setEnvelope. 33 levels with 32 durations are the largest that fit. An oversized envelope
// throws, while a full queue only makes setEnvelope return false.
TEST(EnvelopeGen, EnvelopesOfMoreThanThirtyThreeLevelsAreRefusedWithAnError) {
    const std::vector<double> many(34, 0.5);
    const Envelope tooLong(many, std::vector<double>(33, 0.1), Curves{}, std::nullopt, std::nullopt);
    EXPECT_THROW(audioEnv(tooLong), EnvelopePacketError);
    auto e = audioEnv(env({0, 1}, {1}));
    EXPECT_THROW(e->setEnvelope(tooLong), EnvelopePacketError);
    const Envelope fits(std::vector<double>(33, 0.5), std::vector<double>(32, 0.1), Curves{}, std::nullopt,
                        std::nullopt);
    EXPECT_TRUE(e->setEnvelope(fits));
}

TEST(EnvelopeGen, SameSamplesOverOddSegmentLengths) {
    // Each render needs a fresh envelope, because a used one keeps its position. The four segments
    // last about 677 samples at 48 kHz, one of them a fractional 100.8, so the 1223 samples of
    // either split also cross the loop back to segment 0.
    const auto build = [] {
        return audioEnv(env({0, 1, 0.2, 0.7, 0}, {0.003, 0.0021, 0.004, 0.005},
                            {EnvelopeCurve::custom(-4), EnvelopeCurve::sine(), EnvelopeCurve::exponential(),
                             EnvelopeCurve::welch()}),
                        DoneAction::loop);
    };
    EXPECT_EQ(GeneratorHarness().renderChannel(build(), {1, 7, 63, 64, 65, 511, 512}),
              GeneratorHarness().renderChannel(build(), {512, 512, 199}));
}

namespace {

/// One envelope voice: a 10 ms rise to 1 and a 10 ms fall, freeing its synthesizer at the end.
class EnvelopeVoice final : public SynthesizerBase {
public:
    // The envelope is itself the signal on bus 0, so the rendered file holds its shape directly.
    // At 48 kHz it lasts 480 + 480 samples and finishes on the one after, within the second block
    // of 512.
    void build() override {
        output(ValidBus(int64_t(0)), make<EnvelopeGen::Audio>(Envelope({0, 1, 0}, {0.01, 0.01}, Curves{},
                                                                       std::nullopt, std::nullopt),
                                                              1.0, 0.0, 1.0, 1.0, DoneAction::freeNode));
    }
};

} // namespace

TEST(EnvelopeGen, AFreeingEnvelopeLeavesNoSynthesizerAfterAnOfflineRender) {
    QuenmoorTest::TemporaryFolder folder;
    const auto path = folder / "envelope.wav";
    // 0.1 s is far longer than the 20 ms voice, which leaves time for the done action to take
    // effect before the render ends.
    auto driver = std::make_shared<NRTDriver>(path, 0.1, AudioFileFormat::wavFloat32, std::nullopt, 0.0);
    auto engine = SynthesisEngine::make(512, std::nullopt, 48000.0, 1, 0, 16, 16, 1024, 256, driver);
    auto voice = std::make_shared<EnvelopeVoice>();
    engine->add(voice);
    engine->start();
    // Read before stop, so an empty count shows that the done action removed the voice and not the
    // shutdown.
    EXPECT_EQ(engine->synthesizerCount(), 0);
    engine->stop();

    const QuenmoorTest::ToolResult stat = QuenmoorTest::runTool({"sox", path.string(), "-n", "stat"});
    ASSERT_EQ(stat.exitCode, 0) << stat.output;
    // Exactly 1 is expected because the attack ends on a sample that holds the peak, and 32-bit
    // float stores both 1 and 0 without rounding. The minimum of 0 shows that neither the fall nor
    // the silence after it dips below zero.
    EXPECT_EQ(soxStat(stat.output, "Maximum amplitude:"), 1.0) << stat.output;
    EXPECT_EQ(soxStat(stat.output, "Minimum amplitude:"), 0.0) << stat.output;
}
