/*
 * Checks how MIDI messages are turned into note-ons and note-offs on a pool of voices. BindingRun
 * wires an engine, a pool and a binding together and records what the binding's two callbacks
 * receive; the tests feed in messages and compare that record with the pool's own voice states.
 * They cover velocity scaling, release, channel filtering, the controllers that end held notes,
 * and handling without memory allocation.
 */
#include "QuenmoorSynth/control/QuenmoorAUVoicePoolBinding.hpp"

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace QuenmoorSynth;

namespace {

class NoteVoice : public SynthesizerBase {
public:
    LiveParam frequency{*this, "frequency", 0.0};
    LiveParam amp{*this, "amp", 0.0};
    // Starts at -1, outside the MIDI note range of 0 to 127, so no note-off can match a voice that
    // has not played yet.
    int64_t playing = -1;
};

struct BindingRun {
    explicit BindingRun(int64_t voices, std::optional<uint8_t> channel = std::nullopt)
        : engine(EngineTest::makeEngine())
        , pool(std::make_shared<VoicePool<NoteVoice>>(voices, engine->mainGroup(), *engine,
                                                      VoiceStealStrategy::oldest,
                                                      [] { return std::make_shared<NoteVoice>(); }))
        , binding(
              pool, channel,
              [this](NoteVoice& voice, int64_t note, double velocity) {
                  ons.emplace_back(note, velocity);
                  voice.playing = note;
                  voice.amp = velocity;
              },
              [this](NoteVoice& voice, int64_t note) {
                  // Counts the call before looking at the note, because voices holding another
                  // note are told as well; only the one playing this note goes silent.
                  ++offCalls;
                  if (voice.playing == note) voice.amp = 0.0;
              }) {}

    // Members are initialized in this order: the pool needs the engine and the binding needs the
    // pool. The callbacks hold this object's address, so it must stay where it was built.
    std::shared_ptr<SynthesisEngine> engine;
    std::shared_ptr<VoicePool<NoteVoice>> pool;
    QuenmoorAUVoicePoolBinding<NoteVoice> binding;
    std::vector<std::pair<int64_t, double>> ons;
    int offCalls = 0;
};

} // namespace

TEST(QuenmoorAUVoicePoolBinding, NoteOnTakesAVoiceWithTheVelocityScaledToOne) {
    BindingRun run(4);
    run.binding.handle(MIDIMessage::noteOn(0, 60, 127), 0);
    // With no channel filter, channel 3 is heard as well as channel 0. Velocity 64 becomes 64/127,
    // about 0.504, and the note lands on the second voice because the first is still held.
    run.binding.handle(MIDIMessage::noteOn(3, 64, 64), 99);
    ASSERT_EQ(run.ons.size(), 2u);
    EXPECT_EQ(run.ons[0], (std::pair<int64_t, double>{60, 1.0}));
    EXPECT_EQ(run.ons[1], (std::pair<int64_t, double>{64, 64.0 / 127.0}));
    EXPECT_EQ(run.pool->states()[1].note, 64);
    EXPECT_DOUBLE_EQ(run.pool->voices()[1]->amp.get(), 64.0 / 127.0);
}

TEST(QuenmoorAUVoicePoolBinding, NoteOffFreesTheNoteAndTellsEveryVoice) {
    BindingRun run(8);
    run.binding.handle(MIDIMessage::noteOn(0, 60, 100), 0);
    run.binding.handle(MIDIMessage::noteOn(0, 62, 100), 0);
    run.binding.handle(MIDIMessage::noteOff(0, 60, 30), 0);
    EXPECT_EQ(run.offCalls, 8);
    EXPECT_FALSE(run.pool->states()[0].isActive);
    EXPECT_EQ(run.pool->voices()[0]->amp.get(), 0.0);
    EXPECT_TRUE(run.pool->states()[1].isActive);
    EXPECT_GT(run.pool->voices()[1]->amp.get(), 0.0);

    // A note no voice holds still reaches every voice.
    run.binding.handle(MIDIMessage::noteOff(0, 90, 0), 0);
    EXPECT_EQ(run.offCalls, 16);
}

TEST(QuenmoorAUVoicePoolBinding, TheChannelFilterAndOtherMessagesLeaveThePoolAlone) {
    BindingRun run(2, uint8_t{0});
    // The first two are notes on channel 1, which the filter for channel 0 rejects. The others are
    // on the right channel but are no notes.
    const std::vector<MIDIMessage> ignored = {MIDIMessage::noteOn(1, 60, 100), MIDIMessage::noteOff(1, 60, 0),
                                              MIDIMessage::controlChange(0, 7, 100),
                                              MIDIMessage::pitchBend(0, 4000),
                                              MIDIMessage::programChange(0, 3)};
    for (const MIDIMessage& message : ignored)
        run.binding.handle(message, 0);
    EXPECT_TRUE(run.ons.empty());
    EXPECT_EQ(run.offCalls, 0);
    for (const VoiceState& state : run.pool->states())
        EXPECT_FALSE(state.isActive);

    run.binding.handle(MIDIMessage::noteOn(0, 60, 100), 0);
    EXPECT_EQ(run.ons.size(), 1u);
    run.binding.channelFilter.reset();
    run.binding.handle(MIDIMessage::noteOn(9, 61, 100), 0);
    EXPECT_EQ(run.ons.size(), 2u);
}

TEST(QuenmoorAUVoicePoolBinding, HandlingNotesAllocatesNothingOnTheAudioThread) {
    BindingRun run(4);
    // The note-on callback appends to this list, so room for the 100 notes is taken before the
    // trap starts counting; growing it inside would be counted as an allocation.
    run.ons.reserve(256);
    QuenmoorTest::AllocationTrapScope trap;
    {
        AudioThreadScope audio;
        for (uint8_t note = 0; note < 100; ++note) {
            run.binding.handle(MIDIMessage::noteOn(0, note, 90), 0);
            // Releases lag behind the notes, so the pool fills up: when note 8 arrives, the four
            // voices hold 4 to 7 and one has to be stolen. Stealing is therefore covered by the
            // allocation check too.
            run.binding.handle(MIDIMessage::noteOff(0, static_cast<uint8_t>(note / 2), 0), 0);
        }
    }
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
}

TEST(QuenmoorAUVoicePoolBinding, AllNotesOffAndAllSoundOffEndEveryHeldNoteOfTheirChannel) {
    // A new pool for each controller keeps the call count and the voice order of one round out of
    // the next.
    for (const uint8_t controller : {midiAllNotesOff, midiAllSoundOff}) {
        SCOPED_TRACE(int(controller));
        BindingRun run(4, uint8_t{2});
        run.binding.handle(MIDIMessage::noteOn(2, 60, 100), 0);
        run.binding.handle(MIDIMessage::noteOn(2, 64, 100), 0);
        run.binding.handle(MIDIMessage::noteOn(2, 67, 100), 0);
        // Another channel's, and another controller, end nothing.
        run.binding.handle(MIDIMessage::controlChange(3, controller, 0), 0);
        run.binding.handle(MIDIMessage::controlChange(2, 121, 0), 0);
        EXPECT_EQ(run.offCalls, 0);
        run.binding.handle(MIDIMessage::controlChange(2, controller, 0), 0);
        // Each busy voice is told of its own note and freed; the free voice is not told.
        EXPECT_EQ(run.offCalls, 3);
        for (size_t voice = 0; voice < 4; ++voice) {
            EXPECT_FALSE(run.pool->states()[voice].isActive) << voice;
            EXPECT_EQ(run.pool->voices()[voice]->amp.get(), 0.0) << voice;
        }
        // The next note takes the first voice again.
        run.binding.handle(MIDIMessage::noteOn(2, 72, 100), 0);
        EXPECT_EQ(run.pool->states()[0].note, 72);
    }
}
