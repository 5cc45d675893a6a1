/*
 * Checks the table that turns a type identifier and its saved settings back into a sound source.
 * Two source classes, alike but for their identifier, are registered, made, replaced and removed.
 * The table is shared by the whole process, so the fixture takes the test identifiers out again
 * after each test.
 */
#include "QuenmoorSynth/control/QuenmoorAUPresetSourceRegistry.hpp"

#include "QuenmoorSynth/engine/ParameterNode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace QuenmoorSynth;

namespace {

/// A savable source whose whole setting is one level.
template <const char* id>
class LevelSource : public ParameterNode, public QuenmoorAUPresetCodable {
public:
    explicit LevelSource(double level)
        : ParameterNode(level) {}
    static std::string presetTypeID() { return id; }
    static std::shared_ptr<GeneratorBase> makeFromPreset(const QuenmoorAUPresetParameters& parameters) {
        // A preset without "level" still makes a source, at level 0.0.
        const auto level = parameters.find("level");
        return make<LevelSource>(level == parameters.end() ? 0.0 : double(level->second));
    }
    std::string instancePresetTypeID() const override { return id; }
    QuenmoorAUPresetParameters presetParameters() const override { return {{"level", float(value())}}; }
};

// Named arrays, because a string literal cannot be a template argument. Two distinct arrays also
// give two distinct classes, which lets dynamic_cast tell a Saw from a Noise.
constexpr char sawID[] = "test.saw";
constexpr char noiseID[] = "test.noise";
using Saw = LevelSource<sawID>;
using Noise = LevelSource<noiseID>;

/// Leaves the process-wide table as the test found it: without the test's identifiers.
class PresetSourceRegistry : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early. It can name all three identifiers whatever the
    // test registered, since removing an absent one does nothing.
    void TearDown() override {
        for (const char* id : {sawID, noiseID, "test.other"})
            QuenmoorAUPresetSourceRegistry::unregister(id);
    }
};

} // namespace

TEST_F(PresetSourceRegistry, MakesARegisteredSourceFromItsSettings) {
    QuenmoorAUPresetSourceRegistry::registerClass<Saw>();
    auto made = QuenmoorAUPresetSourceRegistry::makeGenerator({sawID, {{"level", 0.25f}}});
    auto* saw = dynamic_cast<Saw*>(made.get());
    ASSERT_NE(saw, nullptr);
    EXPECT_EQ(saw->presetParameters(), (QuenmoorAUPresetParameters{{"level", 0.25f}}));
    EXPECT_EQ(QuenmoorAUPresetSourceRegistry::makeGenerator({"test.other", {}}), nullptr);
}

TEST_F(PresetSourceRegistry, ListsIdentifiersSortedAndReplacesOrRemovesEntries) {
    QuenmoorAUPresetSourceRegistry::registerClass<Saw>();
    QuenmoorAUPresetSourceRegistry::registerClass<Noise>();
    const auto ids = QuenmoorAUPresetSourceRegistry::registeredTypeIDs();
    const auto noise = std::find(ids.begin(), ids.end(), noiseID);
    const auto saw = std::find(ids.begin(), ids.end(), sawID);
    ASSERT_NE(noise, ids.end());
    ASSERT_NE(saw, ids.end());
    // Noise was registered second but has to be listed first, as "test.noise" sorts before
    // "test.saw".
    EXPECT_LT(noise, saw);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

    // A second class under an existing identifier replaces the first.
    QuenmoorAUPresetSourceRegistry::registerFactory(sawID, [](const QuenmoorAUPresetParameters&) {
        // Makes a Noise under the saw identifier, so the type of the result shows which of the two
        // factories ran.
        return std::static_pointer_cast<GeneratorBase>(make<Noise>(1.0));
    });
    EXPECT_NE(dynamic_cast<Noise*>(QuenmoorAUPresetSourceRegistry::makeGenerator({sawID, {}}).get()),
              nullptr);

    QuenmoorAUPresetSourceRegistry::unregister("test.other"); // not registered: nothing happens
    QuenmoorAUPresetSourceRegistry::unregister(sawID);
    EXPECT_EQ(QuenmoorAUPresetSourceRegistry::makeGenerator({sawID, {}}), nullptr);
    EXPECT_NE(QuenmoorAUPresetSourceRegistry::makeGenerator({noiseID, {}}), nullptr);
}

TEST_F(PresetSourceRegistry, AFactoryMayUseTheRegistryItself) {
    QuenmoorAUPresetSourceRegistry::registerClass<Noise>();
    QuenmoorAUPresetSourceRegistry::registerFactory(
        "test.other", [](const QuenmoorAUPresetParameters& settings) {
            // This lookup runs while the outer makeGenerator is still in progress. A table that
            // kept a non-recursive lock during the factory call would block here.
            return QuenmoorAUPresetSourceRegistry::makeGenerator({noiseID, settings});
        });
    auto made = QuenmoorAUPresetSourceRegistry::makeGenerator({"test.other", {{"level", 0.5f}}});
    ASSERT_NE(dynamic_cast<Noise*>(made.get()), nullptr);
    EXPECT_EQ(dynamic_cast<Noise*>(made.get())->value(), 0.5);
}
