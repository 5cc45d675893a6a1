/*
 * Turns the live parameters a synthesizer declares into the list and node table a host works with.
 * buildParameterTree() takes the entries of discoverLiveParameters(), adds the metadata found
 * under each name and moves the nodes into the tree's address table. From then on reads and writes
 * look the address up there and reach the synthesizer's own node, so the tree holds no second copy
 * of the current value; initialValue is only a snapshot.
 */
#include "QuenmoorSynth/control/QuenmoorAUParameterMapping.hpp"

#include <algorithm>
#include <cstdio>

namespace QuenmoorSynth {

QuenmoorAUParameterTree::QuenmoorAUParameterTree(
    std::vector<QuenmoorAUParameter> parameters,
    std::map<uint64_t, std::shared_ptr<LiveParameterValue>> nodes)
    : parameters_(std::move(parameters))
    , nodes_(std::move(nodes)) {}

void QuenmoorAUParameterTree::observeValue(uint64_t address, float value) const {
    const auto node = nodes_.find(address);
    if (node != nodes_.end()) node->second->_writeAtomicValue(static_cast<double>(value));
}

std::optional<float> QuenmoorAUParameterTree::provideValue(uint64_t address) const {
    const auto node = nodes_.find(address);
    if (node == nodes_.end()) return std::nullopt;
    return static_cast<float>(node->second->value());
}

std::string QuenmoorAUParameterTree::stringFromValue(uint64_t address, std::optional<float> value) const {
    // An unknown address with no value passed shows as 0.000 instead of failing.
    const float shown = value ? *value : provideValue(address).value_or(0.0f);
    // Room for the longest finite float in this format: a sign, 39 digits, the point and three
    // decimals make 44 characters.
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(shown));
    return text;
}

namespace QuenmoorAUParameterMapping {

std::vector<QuenmoorAUParameterEntry> discoverLiveParameters(const SynthesizerBase& synthesizer) {
    std::vector<QuenmoorAUParameterEntry> entries;
    for (const SynthesizerBase::DeclaredParameter& declared : synthesizer._declaredParameters()) {
        auto node = std::dynamic_pointer_cast<LiveParameterValue>(
            declared.parameter->_projectedAsValidInput().generatorPointer());
        // Passed over before a number is given, so addresses have no gaps: of three declared
        // parameters whose second is not live, the first gets 0 and the third 1.
        if (!node) continue;
        entries.push_back({declared.name, static_cast<uint64_t>(entries.size()), std::move(node)});
    }
    return entries;
}

QuenmoorAUParameterTree buildParameterTree(const SynthesizerBase& synthesizer,
                                           const std::map<std::string, QuenmoorAUParameterInfo>& metadata) {
    std::vector<QuenmoorAUParameter> parameters;
    std::map<uint64_t, std::shared_ptr<LiveParameterValue>> nodes;
    for (QuenmoorAUParameterEntry& entry : discoverLiveParameters(synthesizer)) {
        QuenmoorAUParameterInfo info;
        if (const auto found = metadata.find(entry.name); found != metadata.end()) info = found->second;
        QuenmoorAUParameter parameter;
        parameter.identifier = entry.name;
        parameter.name = info.displayName.value_or(entry.name);
        parameter.address = entry.address;
        parameter.minValue = info.minValue;
        parameter.maxValue = info.maxValue;
        parameter.unit = info.unit;
        parameter.flags = info.flags;
        // max before min, so that a range given upside down still lands on its minimum, never fails.
        parameter.initialValue =
            std::max(info.minValue, std::min(static_cast<float>(entry.node->value()), info.maxValue));
        parameters.push_back(std::move(parameter));
        // The node is moved out last, because initialValue above still reads it.
        nodes.emplace(entry.address, std::move(entry.node));
    }
    return QuenmoorAUParameterTree(std::move(parameters), std::move(nodes));
}

} // namespace QuenmoorAUParameterMapping

} // namespace QuenmoorSynth
