// Buffer reading, playback and recording: the frame read's edges, normalised positions, rates, ends and
// triggers, recording levels and ends, buffer replacement, and two round trips judged by sndfile-cmp and
// aubiopitch.

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBufferFiles.hpp"
#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/generators/sampling/BufferRead.hpp"
#include "QuenmoorSynth/generators/sampling/PlayBuffer.hpp"
#include "QuenmoorSynth/generators/sampling/RecordBuffer.hpp"

#include "SourceTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorSourceTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// Serves only as an input in these tests: NaN compares unequal to everything, itself included, so
// EXPECT_EQ could not match it as an expected value.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

/// A buffer whose frame f, channel c holds f + 100 c.
std::shared_ptr<QuenmoorBuffer> ramp(int64_t frames, int64_t channels = 1) {
    // Because each sample encodes its own place, an expected output can be read as a list of frame
    // numbers, and a read from the wrong channel is off by 100.
    auto buffer = std::make_shared<QuenmoorBuffer>(frames, channels);
    for (int64_t f = 0; f < frames; ++f)
        for (int64_t c = 0; c < channels; ++c)
            buffer->setValue(static_cast<double>(f + 100 * c), f, c);
    return buffer;
}

// Gives a braced list a pair of parentheses around it, without which the preprocessor would split
// the EXPECT_EQ arguments at the list's commas. The vectors are then compared exactly, so expected
// values have to be ones a double reaches without rounding, such as 2.5 or 0.5.
std::vector<double> frames(std::initializer_list<double> values) {
    return values;
}

// Puts the arguments that vary most between tests first, which is not the order PlayBuffer takes
// them in. The output is left unscaled (times 1, plus 0), so what is rendered is the buffer's own
// values.
std::shared_ptr<PlayBuffer::Audio> player(std::shared_ptr<QuenmoorBuffer> buffer, bool loop, double startPos,
                                          ValidGeneratorInput rate, ValidGeneratorInput trigger = 0.0,
                                          DoneAction done = DoneAction::nothing,
                                          TableInterpolation interpolation = TableInterpolation::none) {
    return make<PlayBuffer::Audio>(std::move(buffer), loop, interpolation, done, startPos, std::move(rate),
                                   std::move(trigger), 1.0, 0.0);
}

} // namespace

// Without loop, positions outside the buffer are held at its first or last frame; with loop they
// wrap round.
TEST(BufferFrameRead, EdgesOfTheThreeInterpolations) {
    auto buffer = ramp(10);
    struct Case {
        double position;
        TableInterpolation interpolation;
        bool loop;
        double value;
    };
    // Looping linear at 9.5 lies halfway between frame 9 and frame 0, so it gives 9 + 0.5 * (0 -
    // 9) = 4.5, while without loop there is no next frame and it stays 9. Looping -0.5 wraps to
    // 9.5, whose whole part is frame 9. The position -9.3e18 lies just below the smallest int64_t,
    // so converting it to an integer before limiting it would be undefined.
    const std::vector<Case> cases = {
        {2.99, TableInterpolation::none, false, 2},
        {-0.5, TableInterpolation::none, true, 9},
        {-0.5, TableInterpolation::none, false, 0},
        {9.5, TableInterpolation::linear, false, 9},
        {9.5, TableInterpolation::linear, true, 4.5},
        {2.25, TableInterpolation::linear, false, 2.25},
        {4.0, TableInterpolation::cubic, false, 4},
        {0.0, TableInterpolation::cubic, true, 0},
        {9.0, TableInterpolation::cubic, true, 9},
        // Positions that are not finite read 0; huge ones stay inside the storage.
        {notANumber, TableInterpolation::cubic, true, 0},
        {inf, TableInterpolation::linear, false, 0},
        {1e300, TableInterpolation::cubic, false, 9},
        {-1e300, TableInterpolation::linear, false, 0},
        {-9.3e18, TableInterpolation::none, false, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(interpolatedSample(*buffer, 0, c.position, c.interpolation, c.loop), c.value)
            << c.position << " " << static_cast<int>(c.interpolation) << " loop " << c.loop;
    // Only the range is checked here, because the frame that 1e300 wraps to depends on the exact
    // value of the nearest double.
    const double wrapped = interpolatedSample(*buffer, 0, 1e300, TableInterpolation::cubic, true);
    EXPECT_TRUE(wrapped >= 0.0 && wrapped <= 9.0) << wrapped;

    // A shorter loop length: nothing beyond it is read.
    buffer->setLoopLength(4);
    // With a loop length of 4, position 4 wraps to frame 0. The length also bounds reads without
    // loop, so position 8 is held at frame 3, and 3.5 interpolates from frame 3 back to frame 0: 3
    // + 0.5 * (0 - 3) = 1.5.
    EXPECT_EQ(interpolatedSample(*buffer, 0, 4.0, TableInterpolation::none, true), 0.0);
    EXPECT_EQ(interpolatedSample(*buffer, 0, 8.0, TableInterpolation::none, false), 3.0);
    EXPECT_EQ(interpolatedSample(*buffer, 0, 3.5, TableInterpolation::linear, true), 1.5);
    // Other channels.
    auto stereo = ramp(10, 2);
    // Halfway between 103 and 104 in channel 1; channel 0 would give 3.5.
    EXPECT_EQ(interpolatedSample(*stereo, 1, 3.5, TableInterpolation::linear, false), 103.5);
}

TEST(BufferRead, NormalisedPositionsSpanTheWholeBuffer) {
    // With 101 frames the last index is 100, so a normalised position p falls on frame 100 p and
    // every expected value is a whole number.
    auto buffer = ramp(101, 2);
    // Positions below 0 or above 1 are held at the ends, so -1 gives frame 0 and 7 gives frame
    // 100. NaN is expected to give the last frame here, although interpolatedSample itself reads 0
    // for a position that is not finite.
    auto reader = make<BufferRead::Audio>(buffer, sequence({-1, 0, 0.5, 1, 7, notANumber, 0.25}),
                                          TableInterpolation::linear, 1.0, 0.0);
    EXPECT_EQ(reader->outputChannelCount(), 2);
    const auto out = GeneratorHarness().render(reader, {7});
    EXPECT_EQ(out[0], frames({0, 0, 50, 100, 100, 100, 25}));
    EXPECT_EQ(out[1], frames({100, 100, 150, 200, 200, 200, 125}));

    // Control: one read per segment, each channel ramping from where it ended.
    auto control = make<BufferRead::Control>(buffer, 0.5, TableInterpolation::linear, 2.0, 0.0);
    // Position 0.5 reads 50 and 150, doubled to 100 and 300. Each channel starts from 0 and
    // reaches its value on the segment's fourth sample, in steps of 25 and 75.
    const auto ramped = GeneratorHarness().render(control, {4});
    EXPECT_EQ(ramped[0], frames({25, 50, 75, 100}));
    EXPECT_EQ(ramped[1], frames({75, 150, 225, 300}));
    // Holds the end value of channel 0, not the 300 that channel 1 reached.
    EXPECT_EQ(control->previousOutputValue, 100.0);
}

TEST(BufferRead, AReplacedBufferIsTakenUpAndNoneIsSilence) {
    GeneratorHarness harness;
    // Position 0.5 of 11 frames is frame 5, and the add of 3 makes it 8.
    auto reader = make<BufferRead::Audio>(ramp(11), 0.5, TableInterpolation::none, 1.0, 3.0);
    EXPECT_EQ(harness.renderChannel(reader, {2}), frames({8, 8}));
    auto other = std::make_shared<QuenmoorBuffer>(3, 1);
    other->fill(-1.0);
    // The new buffer is heard from the next render on: its -1 plus the add of 3 gives 2.
    reader->setBuffer(other, harness.engine());
    EXPECT_EQ(harness.renderChannel(reader, {2}), frames({2, 2}));
    reader->setBuffer(nullptr, harness.engine());
    EXPECT_EQ(harness.renderChannel(reader, {2}), frames({0, 0})); // no add without a buffer

    // The channel count stays the one the reader was made with, even while it has no buffer, so a
    // stereo buffer is refused by a mono reader.
    EXPECT_THROW(reader->setBuffer(ramp(4, 2), harness.engine()), BufferChannelCountError);
}

// Changes made between two blocks wait in a queue until the next block applies them. Eight fit;
// the ninth is lost, and the reader goes on with the eighth.
TEST(BufferRead, NineReplacementsBeforeABlockLeaveTheNinthUnapplied) {
    GeneratorHarness harness;
    auto reader = make<BufferRead::Audio>(ramp(4), 0.0, TableInterpolation::none, 1.0, 0.0);
    // Keeps a reference to every buffer until the test ends, so none of them can be destroyed
    // while the reader may still use it.
    std::vector<std::shared_ptr<QuenmoorBuffer>> replacements;
    for (int k = 1; k <= 9; ++k) {
        auto buffer = std::make_shared<QuenmoorBuffer>(4, 1);
        // Filling buffer k with the value k lets the output tell which replacement is in use.
        buffer->fill(k);
        replacements.push_back(buffer);
        reader->setBuffer(buffer, harness.engine());
    }
    // The overflow is reported by a flag on the engine, as setBuffer itself does not throw for it.
    EXPECT_TRUE(harness.engine()._killQueueOverflowed().load());
    EXPECT_EQ(harness.renderChannel(reader, {1})[0], 8.0);
}

TEST(PlayBuffer, RatesAndInterpolation) {
    EXPECT_EQ(GeneratorHarness().renderChannel(player(ramp(10), true, 0, 1.0), {4}), frames({0, 1, 2, 3}));
    // Rate 0.5 from frame 2 reaches 2.5 and 3.5, which linear interpolation returns as they are
    // because the ramp is straight.
    EXPECT_EQ(GeneratorHarness().renderChannel(
                  player(ramp(10), true, 2, 0.5, 0.0, DoneAction::nothing, TableInterpolation::linear), {4}),
              frames({2, 2.5, 3, 3.5}));
    // With loop, rate 1.5 over a loop length of 10 keeps the overshoot: ..., 9, 10.5 -> 0.5.
    EXPECT_EQ(GeneratorHarness().renderChannel(
                  player(ramp(20), true, 6, 1.5, 0.0, DoneAction::nothing, TableInterpolation::linear), {1}),
              frames({6}));
    // Playback wraps at the loop length, not at the 20 frames the buffer holds; without the
    // shorter length, position 10.5 would be read as 10.5.
    auto buffer = ramp(20);
    buffer->setLoopLength(10);
    EXPECT_EQ(GeneratorHarness().renderChannel(
                  player(buffer, true, 6, 1.5, 0.0, DoneAction::nothing, TableInterpolation::linear), {4}),
              frames({6, 7.5, 9, 0.5}));
}

// Frames 10 down to 0 take eleven samples, and the last two of the thirteen are silence, which
// looks the same as frame 0 of the ramp. The phase is therefore checked as well: it has to rest at
// 0 and not run on below it.
TEST(PlayBuffer, BackwardsOnceStopsAtFrameZero) {
    auto p = player(ramp(20), false, 10, -1.0);
    const auto out = GeneratorHarness().renderChannel(p, {13});
    EXPECT_EQ(out, frames({10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0}));
    EXPECT_TRUE(p->_isDone);
    EXPECT_EQ(p->_phase, 0.0);
}

TEST(PlayBuffer, OneShotEndsAndFreesOrLoopsWithoutAGap) {
    auto p = player(ramp(100), false, 0, 1.0, 0.0, DoneAction::freeNode);
    GeneratorHarness harness;
    const auto out = harness.renderChannel(p, {100});
    EXPECT_EQ(out[99], 99.0);
    // The request to free is already set after the block that plays the last frame; it does not
    // wait for a silent block to follow.
    EXPECT_TRUE(p->needsFree());
    EXPECT_EQ(harness.renderChannel(p, {1})[0], 0.0);

    // Here loop is false and the done action alone restarts playback: frame 0 follows frame 2 on
    // the very next sample. Backwards, frame 2 follows frame 0 in the same way.
    auto looping = player(ramp(3), false, 0, 1.0, 0.0, DoneAction::loop);
    EXPECT_EQ(GeneratorHarness().renderChannel(looping, {7}), frames({0, 1, 2, 0, 1, 2, 0}));
    auto backwards = player(ramp(3), false, 1, -1.0, 0.0, DoneAction::loop);
    EXPECT_EQ(GeneratorHarness().renderChannel(backwards, {5}), frames({1, 0, 2, 1, 0}));
}

TEST(PlayBuffer, TriggersRestartAtFrameZero) {
    // Already above 0 at the first sample: startPos is never heard; a trigger held high restarts once.
    auto p = player(ramp(20), true, 7, 1.0, sequence({1, 1, 1, 0, 1, 1}));
    EXPECT_EQ(GeneratorHarness().renderChannel(p, {6}), frames({0, 1, 2, 3, 0, 1}));
    // A finished one-shot plays again from frame 0.
    auto once = player(ramp(3), false, 0, 1.0, sequence({0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(GeneratorHarness().renderChannel(once, {7}), frames({0, 1, 2, 0, 0, 0, 1}));
}

TEST(PlayBuffer, RatesThatAreNotFiniteLeaveThePhaseWhereItIs) {
    // Playing forwards, then NaN and infinite rates, then rate 1 again: playback goes on from where it stood.
    auto p = player(ramp(50), true, 0,
                    sequence({1, 1, notANumber, notANumber, inf, -inf, 1, 1, 1e308, 1e308, 1e308}));
    const auto out = GeneratorHarness().renderChannel(p, {9});
    EXPECT_EQ(out, frames({0, 1, 2, 2, 2, 2, 2, 3, 4}));
    EXPECT_TRUE(std::isfinite(p->_phase));
    GeneratorHarness harness;
    // The same rule at control rate: with a NaN rate, two segments leave the phase at its start
    // position, 5.
    auto control = make<PlayBuffer::Control>(ramp(50), true, TableInterpolation::none, DoneAction::nothing,
                                             5.0, notANumber, 0.0, 1.0, 0.0);
    harness.renderChannel(control, {8, 8});
    EXPECT_EQ(control->_phase, 5.0);
}

TEST(PlayBuffer, ControlRateAdvancesOneFramePerSegment) {
    // The first segment reads frame 2 and ramps to it from 0 over four samples. The phase then
    // advances by one frame for the whole segment, so the second one ramps from 2 to 3 however
    // short it is.
    auto p = make<PlayBuffer::Control>(ramp(10, 2), true, TableInterpolation::none, DoneAction::nothing, 2.0,
                                       1.0, 0.0, 1.0, 0.0);
    GeneratorHarness harness;
    const auto first = harness.render(p, {4});
    EXPECT_EQ(first[0], frames({0.5, 1, 1.5, 2}));
    EXPECT_EQ(first[1], frames({0, 0, 0, 0})); // only channel 0 is computed
    EXPECT_EQ(harness.renderChannel(p, {2}), frames({2.5, 3}));
    EXPECT_EQ(p->previousOutputValue, 3.0);
}

// The frames heard show that the phase is held: frames 0 and 1 play, four samples pass without a
// usable buffer, and playback resumes at frame 2. The add of 5 is left out during the silence, so
// those samples are 0 and not 5.
TEST(PlayBuffer, WithoutAValidBufferItIsSilentAndHoldsItsPhase) {
    GeneratorHarness harness;
    auto buffer = ramp(10);
    auto p = make<PlayBuffer::Audio>(buffer, true, TableInterpolation::none, DoneAction::nothing, 0.0, 1.0,
                                     0.0, 1.0, 5.0);
    EXPECT_EQ(harness.renderChannel(p, {2}), frames({5, 6}));
    p->setBuffer(nullptr, harness.engine());
    EXPECT_EQ(harness.renderChannel(p, {2}), frames({0, 0}));
    auto other = ramp(10);
    // An invalidated buffer is treated like none at all, although its storage still has the right
    // shape.
    other->invalidate();
    p->setBuffer(other, harness.engine());
    EXPECT_EQ(harness.renderChannel(p, {2}), frames({0, 0}));
    p->setBuffer(buffer, harness.engine());
    EXPECT_EQ(harness.renderChannel(p, {2}), frames({7, 8}));
    EXPECT_THROW(p->setBuffer(ramp(10, 2), harness.engine()), BufferChannelCountError);
}

TEST(RecordBuffer, OverwritesWithTheDefaultsAndPassesItsInputThrough) {
    auto buffer = std::make_shared<QuenmoorBuffer>(8, 1);
    // The old content of 9 tells replacing from mixing: frame 0 must become 1, not 10, and frame
    // 3, which the three samples do not reach, must keep its 9.
    buffer->fill(9.0);
    auto recorder = make<RecordBuffer::Audio>(sequence({1, 2, 3}), buffer, false, DoneAction::nothing);
    EXPECT_EQ(GeneratorHarness().renderChannel(recorder, {3}), frames({1, 2, 3}));
    EXPECT_EQ((*buffer)[0], 1.0);
    EXPECT_EQ((*buffer)[2], 3.0);
    EXPECT_EQ((*buffer)[3], 9.0);
    EXPECT_EQ(recorder->recordedFrameCount(), 3);
}

// The buffer fills in the middle of the second block, at its sample 488, so this checks the end of
// a recording away from a block boundary.
TEST(RecordBuffer, OneShotOfAThousandFramesInBlocksOf512) {
    auto buffer = std::make_shared<QuenmoorBuffer>(1000, 2);
    std::vector<double> input(1100);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<double>(i + 1);
    // Channel 1 of the input is 1000 above channel 0, so each recorded value shows both its
    // channel and its input sample.
    auto recorder = make<RecordBuffer::Audio>(sequence(input, 2), buffer, false, DoneAction::freeNode);
    GeneratorHarness harness;
    harness.render(recorder, {512});
    EXPECT_EQ(recorder->recordedFrameCount(), 512);
    EXPECT_FALSE(recorder->needsFree());
    const auto out = harness.render(recorder, {512});
    EXPECT_EQ(out[1][511], 1024.0 + 1000.0); // passed through to the end
    EXPECT_TRUE(recorder->_isDone);
    // Once finished, the recorder reports the index of the last frame, 999, and not the 1000
    // frames written; while still recording, as after the first block, the number equals the
    // frames written.
    EXPECT_EQ(recorder->recordedFrameCount(), 999);
    EXPECT_TRUE(recorder->needsFree());
    EXPECT_EQ((*buffer)(999, 0), 1000.0);
    EXPECT_EQ((*buffer)(999, 1), 2000.0);
    EXPECT_EQ((*buffer)(511, 1), 1512.0);

    // A reset on the finished recorder starts again at frame 0 and clears needsFree.
    recorder->requestReset();
    harness.render(recorder, {4});
    EXPECT_EQ(recorder->recordedFrameCount(), 4);
    EXPECT_FALSE(recorder->needsFree());
    // The input was consumed throughout the first two blocks, past the end of the recording, so
    // the first sample after the reset is number 1025.
    EXPECT_EQ((*buffer)(0, 0), 1025.0);
}

TEST(RecordBuffer, LoopsLevelsAndRunRamps) {
    GeneratorHarness harness;
    auto buffer = std::make_shared<QuenmoorBuffer>(3, 1);
    buffer->fill(10.0);
    auto recorder =
        make<RecordBuffer::Audio>(sequence({1, 2, 3, 4, 5, 6, 7}), buffer, true, DoneAction::freeNode);
    // The fourth sample wraps to frame 0, which leaves the write position at frame 1.
    harness.render(recorder, {4});
    EXPECT_EQ(recorder->recordedFrameCount(), 1); // frame 0 follows frame 2
    EXPECT_EQ((*buffer)[0], 4.0);

    // Overdub: pre 1, rec 1 adds; pre 0.5, rec 0 halves.
    recorder->setPreLevel(1.0);
    // The two samples also fill frames 1 and 2, so the next block begins at frame 0.
    harness.render(recorder, {2}); // the parameter ramps in over this block
    EXPECT_EQ(recorder->preLevel(), 1.0);
    // Filled only after the ramp has finished, so that the following pass works on known content
    // with settled levels. Each frame becomes old * preLevel + input * recLevel, here 1 * 1 + 7 *
    // 1 = 8.
    buffer->fill(1.0);
    harness.render(recorder, {3}); // frames 0, 1, 2 receive 1 + 7 (the input holds 7)
    EXPECT_EQ((*buffer)[0], 8.0);
    EXPECT_EQ((*buffer)[2], 8.0);
    recorder->setPreLevel(0.5);
    recorder->setRecLevel(0.0);
    harness.render(recorder, {3}); // the parameters ramp in over this block
    buffer->fill(8.0);
    // With the levels settled at 0.5 and 0, each frame becomes 8 * 0.5 + 7 * 0 = 4.
    harness.render(recorder, {3});
    EXPECT_EQ((*buffer)[0], 4.0);
    EXPECT_EQ((*buffer)[2], 4.0);
    // A looping recorder does not come to an end, so its freeNode action is not carried out
    // however often it wraps.
    EXPECT_FALSE(recorder->needsFree());

    // Run ramping from 1 to 0 within a block records only the samples still above 0.
    auto mono = std::make_shared<QuenmoorBuffer>(16, 1);
    auto runner = make<RecordBuffer::Audio>(sequence({5}), mono, false, DoneAction::nothing);
    GeneratorHarness h2;
    h2.render(runner, {4});
    EXPECT_EQ(runner->recordedFrameCount(), 4);
    // The next block sees run values of 0.75, 0.5, 0.25 and 0, so three of its four samples are
    // recorded and the count goes from 4 to 7. In the block after that run stays at 0 and nothing
    // is added.
    runner->setRun(0.0);
    h2.render(runner, {4});
    EXPECT_EQ(runner->recordedFrameCount(), 7);
    h2.render(runner, {4});
    EXPECT_EQ(runner->recordedFrameCount(), 7);
}

TEST(RecordBuffer, DoneActionLoopWithoutLoopSkipsTheRestOfTheBlock) {
    auto buffer = std::make_shared<QuenmoorBuffer>(3, 1);
    // The done action moves the write position back to frame 0 but recording resumes only with the
    // next block. Samples 4 and 5 are consumed without being stored, and the next block writes 6
    // and 7 to frames 0 and 1.
    auto recorder =
        make<RecordBuffer::Audio>(sequence({1, 2, 3, 4, 5, 6, 7, 8}), buffer, false, DoneAction::loop);
    GeneratorHarness harness;
    harness.render(recorder, {5});
    EXPECT_EQ(recorder->recordedFrameCount(), 0);
    EXPECT_EQ((*buffer)[0], 1.0); // samples 4 and 5 were not recorded
    harness.render(recorder, {2});
    EXPECT_EQ((*buffer)[0], 6.0);
    EXPECT_EQ((*buffer)[1], 7.0);
}

// The input passes through in full, but only the last sample of each segment is stored: 4 from the
// first and 8 from the second.
TEST(RecordBuffer, ControlRateWritesOneFramePerSegment) {
    auto buffer = std::make_shared<QuenmoorBuffer>(4, 1);
    auto recorder =
        make<RecordBuffer::Control>(sequence({1, 2, 3, 4, 5, 6, 7, 8}), buffer, true, DoneAction::nothing);
    GeneratorHarness harness;
    EXPECT_EQ(harness.renderChannel(recorder, {4}), frames({1, 2, 3, 4}));
    harness.renderChannel(recorder, {4});
    EXPECT_EQ((*buffer)[0], 4.0);
    EXPECT_EQ((*buffer)[1], 8.0);
    EXPECT_EQ(recorder->recordedFrameCount(), 2);
}

// The input must have as many channels as the buffer. A plain number counts as one channel and is
// not spread over two, and the check is made on construction at both rates.
TEST(RecordBuffer, ChannelCountsThatDoNotFitThrow) {
    EXPECT_THROW(make<RecordBuffer::Audio>(sequence({1}), std::make_shared<QuenmoorBuffer>(4, 2), false,
                                           DoneAction::nothing),
                 BufferChannelCountError);
    EXPECT_THROW(
        make<RecordBuffer::Audio>(0.5, std::make_shared<QuenmoorBuffer>(4, 2), false, DoneAction::nothing),
        BufferChannelCountError);
    EXPECT_THROW(make<RecordBuffer::Control>(sequence({1}), std::make_shared<QuenmoorBuffer>(4, 2), false,
                                             DoneAction::nothing),
                 BufferChannelCountError);
    EXPECT_NO_THROW(make<RecordBuffer::Audio>(sequence({1}, 2), std::make_shared<QuenmoorBuffer>(4, 2), false,
                                              DoneAction::nothing));
}

namespace {

/// Records a constant into its buffer without wiring the recorder to anything, and outputs silence.
class RecordingVoice final : public SynthesizerBase {
public:
    explicit RecordingVoice(std::shared_ptr<QuenmoorBuffer> target)
        : target_(std::move(target)) {}
    void build() override {
        // The returned generator is deliberately not kept or connected: being made inside build()
        // has to be enough for the synthesizer to run it in every block.
        make<RecordBuffer::Audio>(0.5, target_, false, DoneAction::freeNode);
        output(ValidBus(int64_t(0)), 0.0);
    }

private:
    std::shared_ptr<QuenmoorBuffer> target_;
};

} // namespace

TEST(RecordBuffer, ARecorderInASynthesizerRunsUnwiredAndFreesItWhenFull) {
    QuenmoorTest::TemporaryFolder folder;
    auto driver = std::make_shared<NRTDriver>(folder / "silence.wav", 0.1, AudioFileFormat::wavFloat32,
                                              std::nullopt, 0.0);
    auto engine = SynthesisEngine::make(512, std::nullopt, 48000.0, 1, 0, 16, 16, 1024, 256, driver);
    // The test shares ownership of the buffer with the voice, so the recording can still be read
    // after the voice has been freed.
    auto target = std::make_shared<QuenmoorBuffer>(1500, 1);
    engine->add(std::make_shared<RecordingVoice>(target));
    engine->start();
    // The 1500 frames fill during the third block of 512, which ends at 1536, and the freeNode
    // action then removes the voice. The count is read as soon as start() returns, so the
    // rendering must be over by then.
    EXPECT_EQ(engine->synthesizerCount(), 0);
    engine->stop();
    EXPECT_EQ((*target)[0], 0.5);
    EXPECT_EQ((*target)[1499], 0.5);
}

TEST(BufferPeers, AStereoFilePlayedIntoARecorderComesBackEqual) {
    QuenmoorTest::TemporaryFolder folder;
    const auto in = folder / "in.wav";
    const auto out = folder / "out.wav";
    // Made with 24 bits because the result is written as wavInt24 below; a narrower output format
    // would lose bits and the comparison would fail.
    const auto made = QuenmoorTest::runTool({"sox", "-n", "-r", "48000", "-c", "2", "-b", "24", in.string(),
                                             "synth", "2", "sine", "440", "sine", "660"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    auto source = QuenmoorBuffer::loadAllChannels(in, false);
    // Asserted before going on, since the frame count sizes the target and the render length: 2
    // seconds at 48000 is 96000.
    ASSERT_EQ(source->channelCount(), 2);
    ASSERT_EQ(source->count(), 96000);
    auto target = std::make_shared<QuenmoorBuffer>(source->count(), 2);
    auto play = make<PlayBuffer::Audio>(source, false, TableInterpolation::none, DoneAction::nothing, 0.0,
                                        1.0, 0.0, 1.0, 0.0);
    // The recorder pulls the player as its input, so rendering the recorder alone runs both in
    // step.
    auto record = make<RecordBuffer::Audio>(play, target, false, DoneAction::nothing);
    GeneratorHarness().render(record, blocksOf(96000));
    EXPECT_TRUE(record->_isDone);
    target->write(out, AudioFileFormat::wavInt24, 48000.0);
    // An exit code of 0 from sndfile-cmp means that the audio in the two files is the same.
    const auto compared = QuenmoorTest::runTool({"sndfile-cmp", in.string(), out.string()});
    EXPECT_EQ(compared.exitCode, 0) << compared.output;
}

TEST(BufferPeers, HalfRateLinearPlaybackSoundsAnOctaveLower) {
    QuenmoorTest::TemporaryFolder folder;
    const auto in = folder / "a440.wav";
    const auto out = folder / "a220.wav";
    const auto made = QuenmoorTest::runTool(
        {"sox", "-n", "-r", "48000", "-c", "1", in.string(), "synth", "2", "sine", "440"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    auto source = QuenmoorBuffer::load(in, 0, false);
    auto target = std::make_shared<QuenmoorBuffer>(96000, 1);
    // At rate 0.5 the 96000 output samples cover only the first 48000 source frames, so the loop
    // point is not reached. Every second position falls midway between two frames, where linear
    // interpolation supplies the value.
    auto play = make<PlayBuffer::Audio>(source, true, TableInterpolation::linear, DoneAction::nothing, 0.0,
                                        0.5, 0.0, 1.0, 0.0);
    GeneratorHarness().render(make<RecordBuffer::Audio>(play, target, false, DoneAction::nothing),
                              blocksOf(96000));
    target->write(out, AudioFileFormat::wavFloat32, 48000.0);
    EXPECT_NEAR(aubioMedianPitch(out.string()), 220.0, 1.0);
}
