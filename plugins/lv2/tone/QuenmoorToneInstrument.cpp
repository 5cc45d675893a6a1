// The tone instrument: eight sine voices played by MIDI notes, at a "level" the host sets.

#include "plugins/lv2/QuenmoorLV2Plugin.hpp"

#include "QuenmoorSynth/control/QuenmoorAUVoicePoolBinding.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"

#include <cmath>

namespace QuenmoorSynth {
namespace {

// A MIDI note reaches a sine tone through a voice pool, and the level parameter scales how loud
// the note starts. After activation, startVoices builds eight of these voices on the engine's main
// group and installs a MIDI handler; the handler passes messages to a binding, whose callbacks
// write a voice's frequency and amplitude. The voices and the level live in separate synthesizers,
// so the start callback holds the level's parameter node and multiplies it in itself.
class ToneVoice : public SynthesizerBase {
public:
    LiveParam freq{*this, "freq", 440.0};
    LiveParam amp{*this, "amp", 0.0};
    void build() override {
        auto tone = make<OscSin::Audio>(freq._projectedAsValidInput(), 0.0, TableInterpolation::linear,
                                        nullptr, amp._projectedAsValidInput(), 0.0);
        output(ValidBus(0), tone);
        output(ValidBus(1), tone);
    }
};

/// The unit's own synthesizer holds the level the voices start their notes at; it plays nothing itself.
class ToneLevel : public SynthesizerBase {
public:
    LiveParam level{*this, "level", 0.25};
    void build() override {}
};

class QuenmoorToneInstrument : public QuenmoorAudioUnit {
public:
    std::shared_ptr<SynthesizerBase> makeSynthesizer() override { return std::make_shared<ToneLevel>(); }
    std::map<std::string, QuenmoorAUParameterInfo> parameterMetadata() const override {
        QuenmoorAUParameterInfo level;
        level.minValue = 0;
        level.maxValue = 1;
        level.displayName = "Level";
        return {{"level", level}};
    }
    std::vector<QuenmoorAUFactoryPreset> factoryPresetsForQuenmoor() const override {
        return {{"Soft", {{"level", 0.1f}}, {}}, {"Full", {{"level", 0.8f}}, {}}};
    }

    /// After each activation: the voices join the new engine and the MIDI handler plays them.
    void startVoices() {
        auto pool = std::make_shared<VoicePool<ToneVoice>>(8, engine()->mainGroup(), *engine(),
                                                           VoiceStealStrategy::oldest,
                                                           [] { return std::make_shared<ToneVoice>(); });
        const std::shared_ptr<ParameterNode> level =
            static_cast<ToneLevel&>(*synthesizer()).level.projectedValue();
        auto binding = std::make_shared<QuenmoorAUVoicePoolBinding<ToneVoice>>(
            pool, std::nullopt,
            [level](ToneVoice& voice, int64_t note, double velocity) {
                voice.freq = 440.0 * std::exp2((double(note) - 69.0) / 12.0);
                // The level is read once, as the note starts, so moving it later leaves sounding
                // notes alone: velocity 0.5 at level 0.25 gives amplitude 0.125.
                voice.amp = velocity * level->value();
            },
            [](ToneVoice& voice, int64_t note) {
                // The voice keeps no note number, so its frequency is turned back into one: 220 Hz
                // gives 69 - 12 = 57. A voice that has since been given another note does not
                // match and keeps sounding.
                if (std::lround(69.0 + 12.0 * std::log2(voice.freq.get() / 440.0)) == note) voice.amp = 0.0;
            });
        // Capturing the binding by value keeps it alive after startVoices returns.
        setMidiHandler([binding](const MIDIMessage& message, int64_t sampleTime) {
            binding->handle(message, sampleTime);
        });
    }
    void stopVoices() { setMidiHandler(std::nullopt); }
};

} // namespace
} // namespace QuenmoorSynth

QM_LV2_INSTRUMENT(QuenmoorToneInstrument, "urn:quenmoor:lv2:tone", "Quenmoor Tone")
