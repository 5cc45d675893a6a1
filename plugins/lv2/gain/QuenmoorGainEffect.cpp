// The gain effect: the host's stereo input, times "gain", on the stereo output.

#include "plugins/lv2/QuenmoorLV2Plugin.hpp"

#include "QuenmoorSynth/control/AUInput.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"

namespace QuenmoorSynth {
namespace {

class GainSynth : public SynthesizerBase {
public:
    LiveParam gain{*this, "gain", 1.0};
    void build() override {
        // AUInput finds the host's input bus on the engine, wherever the unit's outputs end.
        for (int64_t channel = 0; channel < 2; ++channel) {
            std::shared_ptr<GeneratorBase> in = make<AUInput::Audio>(0, channel);
            output(ValidBus(channel), in * gain._projectedAsValidInput());
        }
    }
};

class QuenmoorGainEffect : public QuenmoorAudioUnit {
public:
    std::shared_ptr<SynthesizerBase> makeSynthesizer() override { return std::make_shared<GainSynth>(); }
    std::vector<QuenmoorAUBusSpec> quenmoorInputBusses() const override { return {{"Input", 2}}; }
    std::map<std::string, QuenmoorAUParameterInfo> parameterMetadata() const override {
        QuenmoorAUParameterInfo gain;
        gain.minValue = 0;
        gain.maxValue = 4;
        gain.displayName = "Gain";
        return {{"gain", gain}};
    }
    std::vector<QuenmoorAUFactoryPreset> factoryPresetsForQuenmoor() const override {
        return {{"Quarter", {{"gain", 0.25f}}, {}},
                {"Unity", {{"gain", 1.0f}}, {}},
                {"Double", {{"gain", 2.0f}}, {}}};
    }
};

} // namespace
} // namespace QuenmoorSynth

QM_LV2_PLUGIN(QuenmoorGainEffect, "urn:quenmoor:lv2:gain", "Quenmoor Gain", false)
