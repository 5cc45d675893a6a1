#pragma once

// The plug-in's parameters, found from the synthesizer's declared live parameters without the author listing
// them. Discovery numbers them in declaration order, base class members first, so an address stays the same
// for the synthesizer's life; the tree describes each one for the host (range, unit, flags, shown name) and
// connects it to its node both ways: a host write goes into the node's atomic value, a host read answers the
// node's current value, so changes the synthesizer makes itself are seen at the next read.

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorSynth {

/// Units of a parameter's value, as plug-in hosts know them.
enum class QuenmoorAUParameterUnit : uint32_t { generic = 0 };

/// Parameter flags, in the bit layout of the plug-in parameter interface.
inline constexpr uint32_t quenmoorAUParameterFlagCanRamp = 1u << 25;
inline constexpr uint32_t quenmoorAUParameterFlagIsWritable = 1u << 30;
inline constexpr uint32_t quenmoorAUParameterFlagIsReadable = 1u << 31;
inline constexpr uint32_t quenmoorAUParameterDefaultFlags =
    quenmoorAUParameterFlagIsReadable | quenmoorAUParameterFlagIsWritable | quenmoorAUParameterFlagCanRamp;
inline constexpr float quenmoorAUParameterDefaultBound = 1e10f;

struct QuenmoorAUParameterEntry {
    /// The member's name, less one leading underscore.
    std::string name;
    /// Its position in discovery order, from 0.
    uint64_t address = 0;
    std::shared_ptr<LiveParameterValue> node;
};

struct QuenmoorAUParameterInfo {
    float minValue = -quenmoorAUParameterDefaultBound;
    float maxValue = quenmoorAUParameterDefaultBound;
    QuenmoorAUParameterUnit unit = QuenmoorAUParameterUnit::generic;
    /// None shows the member's name.
    std::optional<std::string> displayName;
    uint32_t flags = quenmoorAUParameterDefaultFlags;
};

/// One parameter as the host sees it.
struct QuenmoorAUParameter {
    std::string identifier;
    std::string name;
    uint64_t address = 0;
    float minValue = 0;
    float maxValue = 0;
    QuenmoorAUParameterUnit unit = QuenmoorAUParameterUnit::generic;
    uint32_t flags = 0;
    /// The value the tree started with: the node's value clamped to the range.
    float initialValue = 0;
};

/// The parameters in address order and the node behind each address. The value callbacks of the host go
/// through it; they touch only the node's atomic value, so any thread may call them.
class QuenmoorAUParameterTree {
public:
    QuenmoorAUParameterTree() = default;
    QuenmoorAUParameterTree(std::vector<QuenmoorAUParameter> parameters,
                            std::map<uint64_t, std::shared_ptr<LiveParameterValue>> nodes);

    const std::vector<QuenmoorAUParameter>& parameters() const noexcept { return parameters_; }
    const std::map<uint64_t, std::shared_ptr<LiveParameterValue>>& nodes() const noexcept { return nodes_; }

    /// The host set a value: written, unclamped, into the node. An unknown address is ignored.
    void observeValue(uint64_t address, float value) const;
    /// The host reads a value: the node's current value. None for an unknown address.
    std::optional<float> provideValue(uint64_t address) const;
    /// The value to show ("%.3f"): `value`, or the parameter's current value when none is passed.
    std::string stringFromValue(uint64_t address, std::optional<float> value) const;

private:
    std::vector<QuenmoorAUParameter> parameters_;
    std::map<uint64_t, std::shared_ptr<LiveParameterValue>> nodes_;
};

namespace QuenmoorAUParameterMapping {

/// The synthesizer's declared live parameters in declaration order, base class members first, numbered
/// from 0. Allocates; never used on the render thread.
std::vector<QuenmoorAUParameterEntry> discoverLiveParameters(const SynthesizerBase& synthesizer);

/// One parameter per discovered entry, described by the metadata of its name (defaults without); names in
/// the metadata that match no parameter are ignored.
QuenmoorAUParameterTree buildParameterTree(const SynthesizerBase& synthesizer,
                                           const std::map<std::string, QuenmoorAUParameterInfo>& metadata);

} // namespace QuenmoorAUParameterMapping

} // namespace QuenmoorSynth
