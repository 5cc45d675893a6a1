/*
 * Drives the audio unit as a host would: create it, allocate render resources, render with events,
 * save and restore its state, release it. LevelSynth puts its two parameters straight on the two
 * outputs, so a sample read from the buffer tells which value reached the sound. The small unit
 * classes each override one aspect, such as ranges, presets or busses, and leave the rest at its
 * default. Rendering needs an engine, which exists only between allocation and release, while
 * parameters, presets and state also work without one.
 */
#include "QuenmoorSynth/control/QuenmoorAudioUnit.hpp"

#include "QuenmoorSynth/control/QuenmoorAUVoicePoolBinding.hpp"
#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

using namespace QuenmoorSynth;

namespace {

/// Plays its "amp" on output 0 and "pan" on output 1.
class LevelSynth : public SynthesizerBase {
public:
    LiveParam amp{*this, "amp", 0.5};
    LiveParam pan{*this, "pan", 0.0};
    void build() override {
        output(ValidBus(0), amp._projectedAsValidInput());
        output(ValidBus(1), pan._projectedAsValidInput());
    }
};

class PlainUnit : public QuenmoorAudioUnit {
public:
    std::shared_ptr<SynthesizerBase> makeSynthesizer() override { return std::make_shared<LevelSynth>(); }
    // The cast holds because makeSynthesizer above creates a LevelSynth; a derived unit that
    // overrides it with another type must not use this method.
    LevelSynth& synth() { return static_cast<LevelSynth&>(*synthesizer()); }
};

/// "amp" from 0 to 1 and "pan" from -1 to 1.
class RangedUnit : public PlainUnit {
public:
    std::map<std::string, QuenmoorAUParameterInfo> parameterMetadata() const override {
        QuenmoorAUParameterInfo amp, pan;
        amp.minValue = 0;
        amp.maxValue = 1;
        pan.minValue = -1;
        pan.maxValue = 1;
        return {{"amp", amp}, {"pan", pan}};
    }
};

class PresetUnit : public PlainUnit {
public:
    std::vector<QuenmoorAUFactoryPreset> factoryPresetsForQuenmoor() const override {
        // "Loud" also carries a setting that names no parameter, to show that it does not keep
        // "amp" from being applied.
        return {{"Soft", {{"amp", 0.1f}}, {}},
                {"Loud", {{"amp", 0.9f}, {"nothing", 3.0f}}, {}},
                {"Wide", {{"pan", 1.0f}}, {}}};
    }
};

class BusUnit : public PlainUnit {
public:
    std::vector<QuenmoorAUBusSpec> quenmoorOutputBusses() const override { return {{"Main", 2}, {"Aux", 1}}; }
    std::vector<QuenmoorAUBusSpec> quenmoorInputBusses() const override { return {{"Side", 2}}; }
    int64_t quenmoorBlockSize() const override { return 32; }
};

/// A savable source: a level, saved as "level".
class SavedLevel : public ParameterNode, public QuenmoorAUPresetCodable {
public:
    explicit SavedLevel(double level)
        : ParameterNode(level) {}
    static std::string presetTypeID() { return "unit.test.level"; }
    static std::shared_ptr<GeneratorBase> makeFromPreset(const QuenmoorAUPresetParameters& parameters) {
        const auto level = parameters.find("level");
        return make<SavedLevel>(level == parameters.end() ? 0.0 : double(level->second));
    }
    std::string instancePresetTypeID() const override { return presetTypeID(); }
    QuenmoorAUPresetParameters presetParameters() const override { return {{"level", float(value())}}; }
};

struct Output {
    // 1024 frames per channel match the unit's default maximum, so a render call in these tests
    // must not ask for more.
    std::vector<float> left = std::vector<float>(1024), right = std::vector<float>(1024);
    // Points into this object's own vectors. A copy would still point at the original's samples,
    // so the struct is passed by reference.
    std::array<float*, 2> pointers{left.data(), right.data()};
};

/// One host render call; the test's thread drops the audio-thread mark the driver sets.
int32_t hostRender(QuenmoorAudioUnit& unit, int64_t frames, Output& out,
                   std::span<const QuenmoorAURenderEvent> events = {}) {
    const int32_t status = unit.render(frames, 0, out.pointers, events);
    setOnAudioThread(false);
    return status;
}

} // namespace

TEST(QuenmoorAudioUnit, DefaultsAreOneStereoOutputBlock256And1024Frames) {
    auto unit = QuenmoorAudioUnit::create<PlainUnit>();
    ASSERT_EQ(unit->outputBusSpecs().size(), 1u);
    EXPECT_EQ(unit->outputBusSpecs()[0].name, "Output");
    EXPECT_EQ(unit->outputBusSpecs()[0].channelCount, 2);
    EXPECT_TRUE(unit->inputBusSpecs().empty());
    EXPECT_EQ(unit->blockSize(), 256);
    EXPECT_EQ(unit->driver()->maxFramesToRender(), 1024);
    EXPECT_EQ(unit->parameterTree().parameters().size(), 2u);
}

TEST(QuenmoorAudioUnit, BusOffsetsPutInputsAfterEveryOutput) {
    auto unit = QuenmoorAudioUnit::create<BusUnit>();
    // Offsets count channels, not busses: "Main" takes 0 and 1, "Aux" takes 2, and the input bus
    // follows at 3.
    EXPECT_EQ(unit->outputBusOffsets(), (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(unit->inputBusOffsets(), (std::vector<int64_t>{3}));
    unit->allocateRenderResources(96000, 512);
    EXPECT_EQ(unit->engine()->numOutputChannels(), 3);
    EXPECT_EQ(unit->engine()->numInputChannels(), 2);
    EXPECT_EQ(unit->engine()->sampleRate(), 96000);
    unit->deallocateRenderResources();
}

TEST(QuenmoorAudioUnit, BlockSizesOutsidePowersOfTwoUpTo512StopConstruction) {
    struct SizedUnit : PlainUnit {
        explicit SizedUnit(int64_t size)
            : size(size) {}
        int64_t quenmoorBlockSize() const override { return size; }
        int64_t size;
    };
    // Each size breaks the rule differently: 48 is no power of two, 0 is no size at all, and 1024
    // is a power of two but above 512. EXPECT_DEATH runs the construction in a child process and
    // looks for "block size" in its error output.
    for (int64_t size : {48, 0, 1024})
        EXPECT_DEATH(QuenmoorAudioUnit::create<SizedUnit>(size), "block size") << size;
    EXPECT_EQ(QuenmoorAudioUnit::create<SizedUnit>(32)->blockSize(), 32);
}

TEST(QuenmoorAudioUnit, MIDIEventsReachTheHandlerBeforeAnyAudioEvenWithoutAnEngine) {
    auto unit = QuenmoorAudioUnit::create<PlainUnit>();
    std::vector<MIDIMessage> received;
    // The handler runs inside the render call, so the room is taken beforehand and push_back need
    // not allocate there.
    received.reserve(16);
    unit->setMidiHandler([&](const MIDIMessage& message, int64_t) { received.push_back(message); });
    // The first event is a note-on with velocity 0, which MIDI treats as a note-off; its status
    // 0x91 means channel 1 counted from zero. The second has note-on bytes but the parameter type,
    // so only two of the three may reach the handler.
    const std::array<QuenmoorAURenderEvent, 3> events = {
        QuenmoorAURenderEvent{QuenmoorAURenderEvent::Type::midi, 5, 0x91, 60, 0},
        QuenmoorAURenderEvent{QuenmoorAURenderEvent::Type::parameter, 5, 0x90, 61, 100},
        QuenmoorAURenderEvent{QuenmoorAURenderEvent::Type::midi, 7, 0x90, 62, 100}};
    Output out;
    // A marker value: finding it unchanged shows that the failed call wrote nothing over this
    // sample.
    out.left[0] = 42.0f;
    EXPECT_EQ(hostRender(*unit, 64, out, events), quenmoorAUErrUninitialized);
    EXPECT_EQ(out.left[0], 42.0f);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].kind(), MIDIMessage::Kind::noteOff);
    EXPECT_EQ(received[0].channel(), 1);
    EXPECT_EQ(received[1].kind(), MIDIMessage::Kind::noteOn);
}

TEST(QuenmoorAudioUnit, AllocationBuildsOneEngineAndHostCallsRenderWholeBlocks) {
    auto unit = QuenmoorAudioUnit::create<PlainUnit>();
    unit->allocateRenderResources(48000, 1024);
    // Keeping the first engine alive means the second cannot be placed at the same address, so
    // comparing the pointers really tells them apart.
    auto first = unit->engine();
    unit->allocateRenderResources(48000, 1024);
    EXPECT_NE(unit->engine(), first);
    Output out;
    // Whole blocks of 256 are rendered and the surplus is kept. The first call leaves 156 frames,
    // the second takes 100 of them and leaves 56, and the third needs 44 more, so only then does
    // the engine move on to 512.
    EXPECT_EQ(hostRender(*unit, 100, out), 0);
    EXPECT_EQ(unit->engine()->currentTime(), 256);
    EXPECT_EQ(hostRender(*unit, 100, out), 0);
    EXPECT_EQ(unit->engine()->currentTime(), 256);
    EXPECT_EQ(hostRender(*unit, 100, out), 0);
    EXPECT_EQ(unit->engine()->currentTime(), 512);
    EXPECT_FLOAT_EQ(out.left[99], 0.5f);

    // The host's parameter write reaches the sound.
    unit->parameterTree().observeValue(0, 0.25f);
    // After three calls 212 frames rendered with the old value are still waiting. Eight calls take
    // 800 frames, enough to use those up and hear blocks rendered after the write.
    for (int call = 0; call < 8; ++call)
        hostRender(*unit, 100, out);
    EXPECT_FLOAT_EQ(out.left[99], 0.25f);

    unit->deallocateRenderResources();
    EXPECT_EQ(unit->engine(), nullptr);
    EXPECT_EQ(hostRender(*unit, 100, out), quenmoorAUErrUninitialized);
}

TEST(QuenmoorAudioUnit, RenderingNotesOnAVoicePoolAllocatesNothing) {
    auto unit = QuenmoorAudioUnit::create<PlainUnit>();
    unit->allocateRenderResources(48000, 1024);
    // The pool is tied to the unit's current engine, so it can only be built after allocation.
    auto pool = std::make_shared<VoicePool<LevelSynth>>(4, unit->engine()->mainGroup(), *unit->engine(),
                                                        VoiceStealStrategy::quietest,
                                                        [] { return std::make_shared<LevelSynth>(); });
    auto binding = std::make_shared<QuenmoorAUVoicePoolBinding<LevelSynth>>(
        pool, std::nullopt, [](LevelSynth& voice, int64_t, double velocity) { voice.amp = velocity; },
        [](LevelSynth& voice, int64_t) { voice.amp = 0.0; });
    // The handler holds its own reference to the binding, and through it to the pool, so both last
    // as long as the handler does.
    unit->setMidiHandler(
        [binding](const MIDIMessage& message, int64_t time) { binding->handle(message, time); });
    Output out;
    hostRender(*unit, 100, out); // the graphs' first segments
    QuenmoorTest::AllocationTrapScope trap;
    for (uint8_t call = 0; call < 40; ++call) {
        // Each call starts one note and releases the one from two calls before: call 2 starts 42
        // and ends 40. At most three notes are held at once, so the four voices suffice without
        // stealing.
        const std::array<QuenmoorAURenderEvent, 2> events = {
            QuenmoorAURenderEvent{QuenmoorAURenderEvent::Type::midi, 0, 0x90, static_cast<uint8_t>(40 + call),
                                  90},
            QuenmoorAURenderEvent{QuenmoorAURenderEvent::Type::midi, 0, 0x80, static_cast<uint8_t>(38 + call),
                                  0}};
        // Calls render directly instead of through hostRender, so the audio-thread mark stays set
        // from one call to the next and is dropped once after the loop.
        ASSERT_EQ(unit->render(100, 0, out.pointers, events), 0);
    }
    setOnAudioThread(false);
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
    unit->deallocateRenderResources();
}

TEST(QuenmoorAudioUnit, AReplacedHandlerOutlivesTheRenderCallStillUsingIt) {
    auto unit = QuenmoorAudioUnit::create<PlainUnit>();
    auto token = std::make_shared<int>(1);
    // Watches the handler's lifetime from outside without prolonging it: it expires when the last
    // copy of the token is gone.
    std::weak_ptr<int> watch = token;
    bool aliveAfterReplacement = false;
    // A plain pointer, because the unit stores the handler; a shared one captured in it would make
    // the two keep each other alive.
    QuenmoorAudioUnit* self = unit.get();
    unit->setMidiHandler([self, token, &watch, &aliveAfterReplacement](const MIDIMessage&, int64_t) {
        // Another thread replaces the handler while this call still runs it.
        self->setMidiHandler(std::nullopt);
        // Were the running handler destroyed by its own replacement, the token would already be
        // gone here, along with the captures this body is still using.
        aliveAfterReplacement = !watch.expired();
    });
    // From here on only the handler keeps the token alive, so the watch reports on the handler
    // alone.
    token.reset();
    const std::array<QuenmoorAURenderEvent, 1> events = {
        QuenmoorAURenderEvent{QuenmoorAURenderEvent::Type::midi, 0, 0x90, 60, 100}};
    Output out;
    hostRender(*unit, 10, out, events);
    EXPECT_TRUE(aliveAfterReplacement);
    EXPECT_FALSE(watch.expired()); // freed off the render thread, not by it
    unit->setMidiHandler(std::nullopt);
    EXPECT_TRUE(watch.expired());
}

TEST(QuenmoorAudioUnit, FactoryPresetsApplyByNumberOnly) {
    auto unit = QuenmoorAudioUnit::create<PresetUnit>();
    const auto presets = unit->factoryPresets();
    ASSERT_EQ(presets.size(), 3u);
    EXPECT_EQ(presets[1], (QuenmoorAUPreset{1, "Loud"}));
    // The number picks "Loud", counted from 0, and the name given with it plays no part.
    unit->setCurrentPreset(QuenmoorAUPreset{1, "anything"});
    EXPECT_FLOAT_EQ(unit->synth().amp.get(), 0.9f);
    // 3 is one past the last preset and -1 lies below the first. Both are remembered as current
    // but change no value, although the name "Wide" belongs to a preset that would move "pan" to
    // 1.
    for (int64_t number : {3, -1}) {
        unit->setCurrentPreset(QuenmoorAUPreset{number, "Wide"});
        EXPECT_EQ(unit->currentPreset(), (QuenmoorAUPreset{number, "Wide"}));
        EXPECT_FLOAT_EQ(unit->synth().amp.get(), 0.9f);
        EXPECT_EQ(unit->synth().pan.get(), 0.0);
    }
}

TEST(QuenmoorAudioUnit, FullStateSavesScalarsAndRestoresThemIntoAFreshUnit) {
    auto unit = QuenmoorAudioUnit::create<PlainUnit>();
    unit->synth().amp = 0.3;
    unit->synth().pan = -0.5;
    // State without the unit's own key leaves the two values just set alone, and the host's entry
    // is handed back on the next save.
    unit->setFullState(nlohmann::json{{"host", 7}});
    const nlohmann::json state = *unit->fullState();
    EXPECT_EQ(state["host"], 7);
    // Values are saved at float precision, so the comparison uses 0.3f; the double 0.3 would
    // differ from it slightly.
    EXPECT_EQ(state[quenmoorAUFullStateKey], (nlohmann::json{{"scalars", {{"amp", 0.3f}, {"pan", -0.5f}}}}));

    auto fresh = QuenmoorAudioUnit::create<PlainUnit>();
    // Goes through text and back, as state that a host writes to disk would.
    fresh->setFullState(nlohmann::json::parse(state.dump()));
    EXPECT_FLOAT_EQ(fresh->synth().amp.get(), 0.3f);
    EXPECT_FLOAT_EQ(fresh->synth().pan.get(), -0.5f);

    struct Case {
        nlohmann::json state;
        double amp;
    };
    const std::vector<Case> cases = {
        {{{"other", 1}}, 0.5},                                // no key: nothing
        {{{quenmoorAUFullStateKey, {{"amp", 0.75}}}}, 0.75},  // the older flat form
        {{{quenmoorAUFullStateKey, {{"amp", "loud"}}}}, 0.5}, // wrong shape: ignored
        {{{quenmoorAUFullStateKey, {{"scalars", {{"amp", 0.125}}}}}}, 0.125},
        {{{quenmoorAUFullStateKey, {{"scalars", {{"amp", 0.9}, {"pan", "x"}}}}}}, 0.9}, // only "pan" skipped
    };
    for (const Case& c : cases) {
        // A new unit for each case, so that an "amp" of 0.5 can only be the untouched default.
        auto target = QuenmoorAudioUnit::create<PlainUnit>();
        target->setFullState(c.state);
        EXPECT_FLOAT_EQ(target->synth().amp.get(), c.amp) << c.state.dump();
        // Keys the unit does not know are kept. A case without "other" expects null here.
        EXPECT_EQ((*target->fullState())["other"], c.state.value("other", nlohmann::json()));
    }
}

TEST(QuenmoorAudioUnit, RestoredAndSavedValuesStayInsideTheirRange) {
    auto unit = QuenmoorAudioUnit::create<RangedUnit>();
    struct Case {
        nlohmann::json scalars;
        double amp, pan;
    };
    // One unit goes through these cases in order. Where "amp" is skipped, the expected 1.0 is what
    // the case before left behind, not the default of 0.5, so reordering them changes the results.
    const std::vector<Case> cases = {
        {{{"amp", 1e300}, {"pan", -1e300}}, 1.0, -1.0}, // past a float's range: the range's ends
        {{{"amp", 7}, {"pan", 0.25}}, 1.0, 0.25},
        {{{"amp", nullptr}, {"pan", 0.5}}, 1.0, 0.5}, // null (what a NaN saves as) is skipped
        {{{"amp", {{"x", 1}}}, {"pan", -0.5}}, 1.0, -0.5},
    };
    for (const Case& c : cases) {
        unit->setFullState(nlohmann::json{{quenmoorAUFullStateKey, {{"scalars", c.scalars}}}});
        EXPECT_DOUBLE_EQ(unit->synth().amp.get(), c.amp) << c.scalars.dump();
        EXPECT_DOUBLE_EQ(unit->synth().pan.get(), c.pan) << c.scalars.dump();
    }
    // What the synthesizer holds itself is saved as something a restore reads back.
    unit->synth().amp = std::numeric_limits<double>::infinity();
    // Writes by the synthesizer itself are not held to the range, so saving has to deal with them:
    // infinity becomes the upper end, 1.0, while NaN has no nearest value and "pan" is left out.
    unit->synth().pan = std::numeric_limits<double>::quiet_NaN();
    const nlohmann::json saved = (*unit->fullState())[quenmoorAUFullStateKey];
    EXPECT_EQ(saved, (nlohmann::json{{"scalars", {{"amp", 1.0f}}}})) << saved.dump();
    auto fresh = QuenmoorAudioUnit::create<RangedUnit>();
    fresh->setFullState(nlohmann::json::parse(nlohmann::json{{quenmoorAUFullStateKey, saved}}.dump()));
    EXPECT_DOUBLE_EQ(fresh->synth().amp.get(), 1.0);
}

TEST(QuenmoorAudioUnit, ASourceWithBadSettingsCostsOnlyThoseSettings) {
    // Restoring makes sources through the process-wide registry, so the class has to be known
    // before setFullState. It is removed at the end to leave nothing for other tests.
    QuenmoorAUPresetSourceRegistry::registerClass<SavedLevel>();
    auto unit = QuenmoorAudioUnit::create<PlainUnit>();
    const nlohmann::json values = {
        {"sources", {{"amp", {{"level", 0.25}, {"junk", "x"}, {"huge", 1e300}}}, {"pan", 5}}},
        {"sourceTypes", {{"amp", SavedLevel::presetTypeID()}, {"pan", SavedLevel::presetTypeID()}}}};
    unit->setFullState(nlohmann::json{{quenmoorAUFullStateKey, values}});
    // The cast gives null both for a missing source and for one of another type, and the ASSERT
    // then stops the test before it is used.
    auto* source = dynamic_cast<SavedLevel*>(unit->synth().amp->source().get());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->presetParameters(), (QuenmoorAUPresetParameters{{"level", 0.25f}}));
    EXPECT_EQ(unit->synth().pan->source(), nullptr) << "settings that are no dictionary";
    QuenmoorAUPresetSourceRegistry::unregister(SavedLevel::presetTypeID());
}

TEST(QuenmoorAudioUnit, SourcesAreSavedRestoredAndRemovedByType) {
    QuenmoorAUPresetSourceRegistry::registerClass<SavedLevel>();
    auto unit = QuenmoorAudioUnit::create<PlainUnit>();
    unit->synth().amp->setSource(make<SavedLevel>(0.6));
    const nlohmann::json saved = (*unit->fullState())[quenmoorAUFullStateKey];
    EXPECT_EQ(saved["sources"], (nlohmann::json{{"amp", {{"level", 0.6f}}}}));
    EXPECT_EQ(saved["sourceTypes"], (nlohmann::json{{"amp", "unit.test.level"}}));

    auto fresh = QuenmoorAudioUnit::create<PlainUnit>();
    fresh->setFullState(nlohmann::json{{quenmoorAUFullStateKey, saved}});
    ASSERT_NE(dynamic_cast<SavedLevel*>(fresh->synth().amp->source().get()), nullptr);

    // Sources without their types set nothing.
    auto untyped = QuenmoorAudioUnit::create<PlainUnit>();
    untyped->setFullState(nlohmann::json{{quenmoorAUFullStateKey, {{"sources", saved["sources"]}}}});
    EXPECT_EQ(untyped->synth().amp->source(), nullptr);

    // A type unregistered since saving removes the source.
    QuenmoorAUPresetSourceRegistry::unregister(SavedLevel::presetTypeID());
    // This unit still has the source restored above, so null afterwards proves that it was taken
    // away and not merely left unset.
    fresh->setFullState(nlohmann::json{{quenmoorAUFullStateKey, saved}});
    EXPECT_EQ(fresh->synth().amp->source(), nullptr);
}

TEST(QuenmoorAudioUnit, RestoresBeforeActivationNeverStopAndTheLatestWins) {
    QuenmoorAUPresetSourceRegistry::registerClass<SavedLevel>();
    auto unit = QuenmoorAudioUnit::create<PlainUnit>();
    for (int restore = 1; restore <= 7; ++restore) {
        // "amp" gets both a scalar and a source; the 0.7 heard at the end shows that the source
        // decides the sound.
        const nlohmann::json values = {{"scalars", {{"amp", 0.5}}},
                                       {"sources", {{"amp", {{"level", restore / 10.0f}}}}},
                                       {"sourceTypes", {{"amp", SavedLevel::presetTypeID()}}}};
        unit->setFullState(nlohmann::json{{quenmoorAUFullStateKey, values}});
    }
    // The last of the seven restores, 7 / 10, is already what a save reports, before any engine
    // exists.
    EXPECT_EQ((*unit->fullState())[quenmoorAUFullStateKey]["sources"]["amp"]["level"], 0.7f);

    unit->allocateRenderResources(48000, 1024);
    Output out;
    hostRender(*unit, 512, out);
    unit->deallocateRenderResources(); // hands on the change that waited
    // The first render's samples are not checked, because the latest source may still be waiting
    // at that point. It has to be heard once resources have been released and allocated again.
    unit->allocateRenderResources(48000, 1024);
    hostRender(*unit, 512, out);
    EXPECT_FLOAT_EQ(out.left[511], 0.7f);
    unit->deallocateRenderResources();
    QuenmoorAUPresetSourceRegistry::unregister(SavedLevel::presetTypeID());
}
