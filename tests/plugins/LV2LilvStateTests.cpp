// The tone instrument's state through the LV2 host library: a host saves it as Turtle text, restores it into
// a fresh instance and hears the level come back, and a state whose settings are broken changes nothing.

#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "plugins/lv2/QuenmoorLV2Plugin.hpp"
#include "tests/plugins/LV2TestHost.hpp"

#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/midi/midi.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace LV2TestHost;

namespace {

const std::filesystem::path toneBundle =
    std::filesystem::path(QUENMOOR_BINARY_DIR) / "lv2" / "quenmoor_tone.lv2";
constexpr const char* toneURI = "urn:quenmoor:lv2:tone";
constexpr uint32_t portOut0 = 0, portOut1 = 1, portMIDI = 2, portLevel = 3;

/// A lilv world that knows the tone instrument's bundle alone.
struct ToneWorld {
    ToneWorld() {
        LilvNode* bundle = lilv_new_file_uri(world, nullptr, (toneBundle.string() + "/").c_str());
        lilv_world_load_bundle(world, bundle);
        lilv_node_free(bundle);
        LilvNode* uri = lilv_new_uri(world, toneURI);
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
    }
    ~ToneWorld() { lilv_world_free(world); }
    ToneWorld(const ToneWorld&) = delete;
    ToneWorld& operator=(const ToneWorld&) = delete;

    LilvWorld* world = lilv_world_new();
    const LilvPlugin* plugin = nullptr;
    URIDMap uris;
};

/// One instance with its ports connected. `level` is the port's value: the host's, which wins over a state's
/// copy of it. An instance made without its level port connected (a host that holds no value of it) plays the
/// level its state holds.
struct ToneInstance {
    explicit ToneInstance(ToneWorld& world, bool levelPort = true)
        : world(world)
        , midi(world.uris(LV2_ATOM__Sequence))
        , instance(lilv_plugin_instantiate(world.plugin, 48000.0, world.uris.features)) {
        if (!instance) return;
        lilv_instance_connect_port(instance, portLevel, levelPort ? &level : nullptr);
        lilv_instance_connect_port(instance, portMIDI, &midi.sequence);
    }
    ~ToneInstance() {
        if (instance) lilv_instance_free(instance);
    }
    ToneInstance(const ToneInstance&) = delete;
    ToneInstance& operator=(const ToneInstance&) = delete;

    /// Activates, plays note 69 at velocity 127 for a fifth of a second and deactivates; the peak of the
    /// note once it sounds (velocity 127 plays at the level).
    float playedLevel() {
        lilv_instance_activate(instance);
        std::vector<float> left(9600), right(9600);
        for (size_t offset = 0; offset < left.size(); offset += 480) {
            midi.clear();
            if (offset == 0) midi.add(world.uris(LV2_MIDI__MidiEvent), 0, 0x90, 69, 127);
            lilv_instance_connect_port(instance, portOut0, left.data() + offset);
            lilv_instance_connect_port(instance, portOut1, right.data() + offset);
            lilv_instance_run(instance, 480);
        }
        QuenmoorSynth::setOnAudioThread(false);
        midi.clear();
        lilv_instance_deactivate(instance);
        float peak = 0;
        for (size_t i = 4800; i < left.size(); ++i)
            peak = std::max(peak, std::fabs(left[i]));
        EXPECT_NEAR(frequency({left.begin() + 4800, left.end()}, 48000.0), 440.0, 22.0);
        return peak;
    }

    /// The instance's state as the host library writes it.
    std::string savedTurtle() {
        LilvState* state = lilv_state_new_from_instance(world.plugin, instance, &world.uris.map, nullptr,
                                                        nullptr, nullptr, nullptr, portValue, this,
                                                        LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
        if (!state) return {};
        char* text = lilv_state_to_string(world.world, &world.uris.map, &world.uris.unmap, state,
                                          "urn:quenmoor:test:state", nullptr);
        std::string turtle = text ? text : "";
        lilv_free(text);
        lilv_state_free(state);
        return turtle;
    }

    /// Restores Turtle text into the instance's state, leaving the ports as they are (or, with `ports`,
    /// setting them to the values the text holds, as a host does); false when the host library could not read
    /// the text.
    bool restore(const std::string& turtle, bool ports = false) {
        LilvState* state = lilv_state_new_from_string(world.world, &world.uris.map, turtle.c_str());
        if (!state) return false;
        lilv_state_restore(state, instance, ports ? setPortValue : nullptr, this, 0, nullptr);
        lilv_state_free(state);
        return true;
    }

    static void setPortValue(const char* symbol, void* self, const void* value, uint32_t size,
                             uint32_t type) {
        auto& tone = *static_cast<ToneInstance*>(self);
        if (std::string(symbol) == "level" && size == sizeof(float) &&
            type == tone.world.uris(LV2_ATOM__Float))
            tone.level = *static_cast<const float*>(value);
    }

    static const void* portValue(const char* symbol, void* self, uint32_t* size, uint32_t* type) {
        auto& tone = *static_cast<ToneInstance*>(self);
        if (std::string(symbol) != "level") return nullptr;
        *size = sizeof(float);
        *type = tone.world.uris(LV2_ATOM__Float);
        return &tone.level;
    }

    ToneWorld& world;
    MIDISequence midi;
    LilvInstance* instance;
    float level = 0.25f; // the port's default
};

/// The settings the Turtle text holds under the plug-in's key, as the long string the host library writes.
std::string settingsIn(const std::string& turtle) {
    const size_t key = turtle.find("<urn:quenmoor:lv2:tone#parameterValues>");
    const size_t open = turtle.find(R"(""")", key);
    const size_t close = open == std::string::npos ? open : turtle.find(R"(""")", open + 3);
    if (key == std::string::npos || close == std::string::npos) return {};
    return turtle.substr(open + 3, close - open - 3);
}

/// The Turtle text with other settings in place of the saved ones.
std::string withSettings(std::string turtle, const std::string& settings) {
    const std::string saved = settingsIn(turtle);
    const size_t at = turtle.find(R"(""")" + saved + R"(""")");
    if (saved.empty() || at == std::string::npos) return {};
    return turtle.replace(at + 3, saved.size(), settings);
}

/// Every test's lilv world; a test ends at once when the tone instrument's bundle is missing.
class LV2LilvState : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(world.plugin, nullptr) << "the tone instrument's bundle is not in " << toneBundle;
    }

    /// Has an instance play at `level` and saves its state, which holds settings, as `turtle`. The level is
    /// the host's port, handed on at the next run.
    void saveAtLevel(float level, std::string& turtle) {
        ToneInstance saving(world);
        ASSERT_NE(saving.instance, nullptr);
        saving.level = level;
        EXPECT_NEAR(saving.playedLevel(), level, 0.01f);
        turtle = saving.savedTurtle();
        ASSERT_FALSE(settingsIn(turtle).empty()) << turtle;
    }

    /// An instance whose level port is unconnected, so that the level it plays is the one its state holds,
    /// restored from `turtle`.
    std::unique_ptr<ToneInstance> restoredWithoutLevelPort(const std::string& turtle) {
        auto tone = std::make_unique<ToneInstance>(world, false);
        EXPECT_NE(tone->instance, nullptr);
        EXPECT_TRUE(tone->instance && tone->restore(turtle));
        return tone;
    }

    ToneWorld world;
};

} // namespace

TEST_F(LV2LilvState, AHostSavesTheLevelAsTurtleAndAFreshInstanceRestoresIt) {
    std::string turtle;
    {
        ToneInstance saving(world);
        ASSERT_NE(saving.instance, nullptr);
        saving.level = 0.6f; // the host moves the level; the next run hands it to the synthesizer
        EXPECT_NEAR(saving.playedLevel(), 0.6f, 0.01f);
        turtle = saving.savedTurtle();
    }
    // The settings travel as the full state's JSON under the plug-in's own key.
    EXPECT_EQ(nlohmann::json::parse(settingsIn(turtle), nullptr, false),
              (nlohmann::json{{"scalars", {{"level", 0.6f}}}}))
        << turtle;

    // Hosts restore before activating, often several times: nothing stops, and the latest wins. This host
    // holds no value of the level (its port unconnected), so the state's copy is played.
    ToneInstance fresh(world, false);
    ASSERT_NE(fresh.instance, nullptr);
    const std::string other = withSettings(turtle, R"({"scalars":{"level":0.9}})");
    ASSERT_FALSE(other.empty()) << turtle;
    for (int restore = 0; restore < 5; ++restore)
        ASSERT_TRUE(fresh.restore(restore % 2 ? other : turtle)) << restore;
    EXPECT_NEAR(fresh.playedLevel(), 0.6f, 0.01f);
    fresh.restore(other);
    EXPECT_NEAR(fresh.playedLevel(), 0.9f, 0.01f);
}

TEST_F(LV2LilvState, AStateWithBrokenSettingsChangesNothing) {
    std::string turtle;
    ASSERT_NO_FATAL_FAILURE(saveAtLevel(0.4f, turtle));
    const auto restored = restoredWithoutLevelPort(turtle);
    ToneInstance& tone = *restored;
    EXPECT_NEAR(tone.playedLevel(), 0.4f, 0.01f);
    // Cut-off JSON, an array, a level that is no number, and scalars that are no dictionary.
    for (const char* broken :
         {R"({"scalars":{"level":)", "[1, 2]", R"({"scalars":{"level":"loud"}})", R"({"scalars":7})"}) {
        SCOPED_TRACE(broken);
        const std::string text = withSettings(turtle, broken);
        ASSERT_FALSE(text.empty());
        ASSERT_TRUE(tone.restore(text));
        EXPECT_NEAR(tone.playedLevel(), 0.4f, 0.01f);
    }
}

TEST_F(LV2LilvState, ValuesAreHeldToTheirRangeAndADeeplyNestedStateIsRefused) {
    std::string turtle;
    ASSERT_NO_FATAL_FAILURE(saveAtLevel(0.4f, turtle));
    const auto restored = restoredWithoutLevelPort(turtle);
    ToneInstance& tone = *restored;

    // A level far past the range plays at the range's end, and the next save writes a number a restore
    // reads back, not null.
    ASSERT_TRUE(tone.restore(withSettings(turtle, R"({"scalars":{"level":1e300}})")));
    EXPECT_NEAR(tone.playedLevel(), 1.0f, 0.01f);
    EXPECT_EQ(nlohmann::json::parse(settingsIn(tone.savedTurtle()), nullptr, false),
              (nlohmann::json{{"scalars", {{"level", 1.0f}}}}));

    // So does a number no double holds, which is valid JSON all the same.
    ASSERT_TRUE(tone.restore(withSettings(turtle, R"({"scalars":{"level":0.5}})")));
    EXPECT_NEAR(tone.playedLevel(), 0.5f, 0.01f);
    ASSERT_TRUE(tone.restore(withSettings(turtle, R"({"scalars":{"level":1e400}})")));
    EXPECT_NEAR(tone.playedLevel(), 1.0f, 0.01f);
    EXPECT_EQ(nlohmann::json::parse(settingsIn(tone.savedTurtle()), nullptr, false),
              (nlohmann::json{{"scalars", {{"level", 1.0f}}}}));

    // One entry that is no number costs only itself.
    ASSERT_TRUE(tone.restore(withSettings(turtle, R"({"scalars":{"level":0.7,"other":"x"}})")));
    EXPECT_NEAR(tone.playedLevel(), 0.7f, 0.01f);

    // 100 000 nested objects under a key nobody reads: refused whole, the host goes on.
    std::string deep = R"({"ignored":)";
    for (int level = 0; level < 100000; ++level)
        deep += R"({"a":)";
    deep += "1" + std::string(100000, '}') + R"(,"scalars":{"level":0.2}})";
    ASSERT_TRUE(tone.restore(withSettings(turtle, deep)));
    EXPECT_NEAR(tone.playedLevel(), 0.7f, 0.01f);
    // A nesting our own settings use, with brackets inside a string, is read.
    ASSERT_TRUE(tone.restore(withSettings(turtle, R"({"scalars":{"level":0.3,"a]]]}}}":1}})")));
    EXPECT_NEAR(tone.playedLevel(), 0.3f, 0.01f);
}

// A state is a few parameters: settings larger than the documented bounds, as a host reads them from a
// saved file, are refused whole and the level stays as it was.
TEST_F(LV2LilvState, SettingsLargerThanTheStatesBoundsChangeNothing) {
    using QuenmoorSynth::quenmoorLV2MaxStateBytes, QuenmoorSynth::quenmoorLV2MaxStateStringBytes;
    std::string turtle;
    ASSERT_NO_FATAL_FAILURE(saveAtLevel(0.4f, turtle));
    const auto restored = restoredWithoutLevelPort(turtle);
    ToneInstance& tone = *restored;
    const std::string level = R"({"scalars":{"level":0.8)";
    for (const std::string& settings :
         {level + R"(},"x":")" + std::string(2 * quenmoorLV2MaxStateBytes, 'a') + "\"}",
          level + ",\"" + std::string(quenmoorLV2MaxStateStringBytes + 1, 'k') + "\":1}}",
          level + R"(},"x":")" + std::string(quenmoorLV2MaxStateStringBytes + 1, 'v') + "\"}"}) {
        SCOPED_TRACE(settings.size());
        ASSERT_TRUE(tone.restore(withSettings(turtle, settings)));
        EXPECT_NEAR(tone.playedLevel(), 0.4f, 0.01f);
    }
    // The same settings with a key at the bound are read.
    ASSERT_TRUE(tone.restore(
        withSettings(turtle, level + ",\"" + std::string(quenmoorLV2MaxStateStringBytes, 'k') + "\":1}}")));
    EXPECT_NEAR(tone.playedLevel(), 0.8f, 0.01f);
}

// A host shows, saves and automates the level in its port; a state carries a copy of it, which may differ (a
// session saved after a preset or another host changed the plug-in's own value). The host's value is played.
TEST_F(LV2LilvState, AConnectedPortsValueWinsOverTheStatesCopyOfIt) {
    std::string turtle;
    ASSERT_NO_FATAL_FAILURE(saveAtLevel(0.6f, turtle));
    ToneInstance tone(world);
    ASSERT_NE(tone.instance, nullptr);
    tone.level = 0.25f; // what the host's mixer shows
    EXPECT_NEAR(tone.playedLevel(), 0.25f, 0.01f);
    ASSERT_TRUE(tone.restore(turtle));
    EXPECT_NEAR(tone.playedLevel(), 0.25f, 0.01f);
    // Also when the restore comes first, before any run has handed the port on.
    ToneInstance reopened(world);
    ASSERT_NE(reopened.instance, nullptr);
    reopened.level = 0.25f;
    ASSERT_TRUE(reopened.restore(turtle));
    EXPECT_NEAR(reopened.playedLevel(), 0.25f, 0.01f);
    // The host moves its port: the new value plays.
    reopened.level = 0.5f;
    EXPECT_NEAR(reopened.playedLevel(), 0.5f, 0.01f);
    // A host that restores the port values the state holds, as the host library does, plays those.
    ASSERT_TRUE(reopened.restore(turtle, true));
    EXPECT_FLOAT_EQ(reopened.level, 0.6f);
    EXPECT_NEAR(reopened.playedLevel(), 0.6f, 0.01f);
}

// A host sizes a MIDI port's buffer as the plug-in asks, or by a default of its own that may carry fewer
// events than a dense cycle holds, and drops what does not fit. The port asks for room for an event on every
// frame of a 4096-frame cycle: 24 bytes an event in an atom sequence (time, header and three bytes padded to
// eight).
TEST(LV2ToneBundleInLilv, TheMIDIPortAsksForABufferOfAnEventOnEveryFrameOfALongCycle) {
    ToneWorld world;
    ASSERT_NE(world.plugin, nullptr) << "the tone instrument's bundle is not in " << toneBundle;
    LilvNode* symbol = lilv_new_string(world.world, "midi_in");
    LilvNode* minimumSize = lilv_new_uri(world.world, LV2_RESIZE_PORT__minimumSize);
    const LilvPort* port = lilv_plugin_get_port_by_symbol(world.plugin, symbol);
    ASSERT_NE(port, nullptr);
    LilvNodes* values = lilv_port_get_value(world.plugin, port, minimumSize);
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(lilv_nodes_size(values), 1u);
    EXPECT_GE(lilv_node_as_int(lilv_nodes_get_first(values)), 4096 * 24);
    lilv_nodes_free(values);
    lilv_node_free(minimumSize);
    lilv_node_free(symbol);
}
