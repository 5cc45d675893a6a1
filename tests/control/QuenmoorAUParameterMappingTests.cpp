/*
 * Checks how a synthesizer's parameters become a numbered list and a tree that a host reads and
 * writes. Two small voices, one derived from the other, supply four parameters, and their
 * declaration order fixes the addresses 0 to 3. The tests follow that path: discovery first, then
 * metadata laid over the discovered entries, then values going through the tree in both directions
 * and out as text.
 */
#include "QuenmoorSynth/control/QuenmoorAUParameterMapping.hpp"

#include "QuenmoorSynth/engine/UIParam.hpp"

#include <gtest/gtest.h>

using namespace QuenmoorSynth;

namespace {

class BaseVoice : public SynthesizerBase {
public:
    // The leading underscore is dropped on discovery, so this parameter is listed, and looked up
    // in the metadata, as "gain".
    LiveParam gain{*this, "_gain", 5.0};
    LiveParam pan{*this, "pan", 0.0};
};

class FilterVoice : public BaseVoice {
public:
    LiveParam cutoff{*this, "cutoff", 1000.0};
    UIParam shown{*this, "shown", 0.5};
};

} // namespace

TEST(QuenmoorAUParameterMapping, BaseClassParametersComeFirstWithStableAddresses) {
    FilterVoice voice;
    const auto entries = QuenmoorAUParameterMapping::discoverLiveParameters(voice);
    ASSERT_EQ(entries.size(), 4u);
    const std::vector<std::string> names = {"gain", "pan", "cutoff", "shown"};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].address, i);
    }
    // Compares pointers, not values: the entry has to share the parameter's own node, or writes
    // through it would miss the voice.
    EXPECT_EQ(entries[0].node.get(), static_cast<LiveParameterValue*>(voice.gain.projectedValue().get()));
    const auto again = QuenmoorAUParameterMapping::discoverLiveParameters(voice);
    EXPECT_EQ(again[2].node, entries[2].node);
}

TEST(QuenmoorAUParameterMapping, MetadataDescribesItsParametersAndDefaultsTheRest) {
    FilterVoice voice;
    QuenmoorAUParameterInfo gainInfo{0.0f, 1.0f, QuenmoorAUParameterUnit::generic, std::nullopt, 0x40000000u};
    QuenmoorAUParameterInfo cutoffInfo{20.0f, 20000.0f, QuenmoorAUParameterUnit::generic, "Cutoff",
                                       quenmoorAUParameterDefaultFlags};
    const auto tree = QuenmoorAUParameterMapping::buildParameterTree(
        voice, {{"gain", gainInfo}, {"cutoff", cutoffInfo}, {"nothing", gainInfo}});
    const auto& parameters = tree.parameters();
    // The metadata for "nothing" matches no parameter and adds no entry, so the count stays at
    // four.
    ASSERT_EQ(parameters.size(), 4u);

    // No display name: the member's name is shown, with the metadata's range and flags.
    EXPECT_EQ(parameters[0].name, "gain");
    EXPECT_EQ(parameters[0].flags, 0x40000000u);
    // The node keeps 5 while the parameter starts clamped to its range.
    EXPECT_EQ(parameters[0].initialValue, 1.0f);
    EXPECT_EQ(voice.gain.get(), 5.0);

    EXPECT_EQ(parameters[1].identifier, "pan");
    EXPECT_EQ(parameters[1].name, "pan");
    EXPECT_EQ(parameters[1].minValue, -1e10f);
    EXPECT_EQ(parameters[1].maxValue, 1e10f);
    EXPECT_EQ(parameters[1].flags, 0xC2000000u);
    EXPECT_EQ(parameters[2].name, "Cutoff");
    EXPECT_EQ(parameters[2].identifier, "cutoff");
}

TEST(QuenmoorAUParameterMapping, HostWritesReachTheNodeAndReadsSeeTheSynthesizersChanges) {
    FilterVoice voice;
    const auto tree = QuenmoorAUParameterMapping::buildParameterTree(voice, {});
    tree.observeValue(1, 0.25f);
    EXPECT_EQ(voice.pan.get(), 0.25);
    voice.pan = 0.5;
    EXPECT_EQ(tree.provideValue(1), 0.5f);
    // No clamping on the way in.
    tree.observeValue(0, 1e6f);
    EXPECT_EQ(voice.gain.get(), 1e6);
    EXPECT_EQ(tree.provideValue(99), std::nullopt);
    tree.observeValue(99, 1.0f); // unknown: ignored

    EXPECT_EQ(tree.stringFromValue(1, 1.23456f), "1.235");
    EXPECT_EQ(tree.stringFromValue(1, 2.0f), "2.000");
    // With no value given, the text shows the parameter's current one, the 0.5 that the voice set
    // above.
    EXPECT_EQ(tree.stringFromValue(1, std::nullopt), "0.500");
}
