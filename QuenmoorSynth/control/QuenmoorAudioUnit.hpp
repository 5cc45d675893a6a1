#pragma once

// One synthesizer of the library running inside a plug-in host. Plug-in authors derive from the unit and
// override its class-level operations: which synthesizer to play, its buses, block size, parameter
// metadata and factory presets. The unit owns no audio code: every allocation of render resources builds a
// fresh engine whose driver is the unit's AUv3Driver, starts it and adds the synthesizer. Each render call
// then hands the call's MIDI events to the MIDI handler and lets the driver render whole blocks.
//
// Threads. The thread that builds the unit and allocates its resources is the owner thread of the unit's
// engines: the synthesizer is added there in place, so a host that serves no main queue of ours (or blocks
// its own main thread while allocating) cannot deadlock. render() runs on the host's render thread and takes
// no lock. The MIDI handler may be replaced from any thread: a replaced handler is freed off the render
// thread once every render call that may still be using it has completed.
//
// Settings. Presets and the full state set parameter values and sources through the nodes' atomic values
// and source changes. A source change that finds four changes already waiting (restores before the engine
// renders) is kept as the newest pending change of that parameter and handed on at the next chance: the
// latest wins, nothing stops.

#include "QuenmoorSynth/control/AUv3Driver.hpp"
#include "QuenmoorSynth/control/MIDIMessage.hpp"
#include "QuenmoorSynth/control/QuenmoorAUParameterMapping.hpp"
#include "QuenmoorSynth/control/QuenmoorAUPresetSourceRegistry.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace QuenmoorSynth {

class SynthesisEngine;

inline constexpr double quenmoorAUDefaultSampleRate = 44100.0;
inline constexpr const char* quenmoorAUDefaultOutputBusName = "Output";
inline constexpr const char* quenmoorAUDefaultInputBusName = "Input";
inline constexpr int64_t quenmoorAUDefaultBlockSize = 256;

inline constexpr const char* quenmoorAUFullStateKey = "quenmoor.parameterValues";
inline constexpr const char* quenmoorAUFullStateScalarKey = "scalars";
inline constexpr const char* quenmoorAUFullStateSourcesKey = "sources";
inline constexpr const char* quenmoorAUFullStateSourceTypesKey = "sourceTypes";

struct QuenmoorAUBusSpec {
    /// `channelCount` at least 1.
    QuenmoorAUBusSpec(std::string name, int64_t channelCount);
    std::string name;
    int64_t channelCount;
};

struct QuenmoorAUFactoryPreset {
    std::string name;
    std::map<std::string, float> scalarValues;
    std::map<std::string, QuenmoorAUPresetSourceDescriptor> sourceSlots;
};

/// A preset as the host names it: factory presets by number from 0, the host's own by negative numbers.
struct QuenmoorAUPreset {
    int64_t number = 0;
    std::string name;
    bool operator==(const QuenmoorAUPreset&) const = default;
};

/// One event of a render call. Only MIDI events reach the handler; the others are skipped.
struct QuenmoorAURenderEvent {
    enum class Type { midi, parameter, other };
    Type type = Type::midi;
    int64_t sampleTime = 0;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
};

class QuenmoorAudioUnitError : public Error {
public:
    enum class Kind { invalidStreamFormat, outputBusNotConfigured, emptySynthesizer };
    static QuenmoorAudioUnitError outputBusNotConfigured();
    Kind kind() const noexcept { return kind_; }

private:
    QuenmoorAudioUnitError(Kind kind, std::string message);
    Kind kind_;
};

class QuenmoorAudioUnit {
public:
    using MIDIHandler = std::function<void(const MIDIMessage&, int64_t sampleTime)>;

    /// Builds a unit of class U and runs its construction, which calls U's class-level operations.
    template <class U, class... Args>
    requires std::derived_from<U, QuenmoorAudioUnit>
    static std::shared_ptr<U> create(Args&&... args) {
        auto unit = std::shared_ptr<U>(new U(std::forward<Args>(args)...));
        unit->construct();
        return unit;
    }

    virtual ~QuenmoorAudioUnit();
    QuenmoorAudioUnit(const QuenmoorAudioUnit&) = delete;
    QuenmoorAudioUnit& operator=(const QuenmoorAudioUnit&) = delete;

    // Class-level operations.
    virtual std::shared_ptr<SynthesizerBase> makeSynthesizer() = 0;
    virtual std::map<std::string, QuenmoorAUParameterInfo> parameterMetadata() const { return {}; }
    virtual int64_t quenmoorBlockSize() const { return quenmoorAUDefaultBlockSize; }
    virtual int64_t quenmoorOutputChannels() const { return 2; }
    virtual int64_t quenmoorInputChannels() const { return 0; }
    virtual std::vector<QuenmoorAUBusSpec> quenmoorOutputBusses() const;
    virtual std::vector<QuenmoorAUBusSpec> quenmoorInputBusses() const;
    virtual uint32_t quenmoorMaxFramesToRender() const { return 1024; }
    virtual std::vector<QuenmoorAUFactoryPreset> factoryPresetsForQuenmoor() const { return {}; }

    const std::shared_ptr<SynthesizerBase>& synthesizer() const noexcept { return synthesizer_; }
    const std::shared_ptr<AUv3Driver>& driver() const noexcept { return driver_; }
    const std::shared_ptr<SynthesisEngine>& engine() const noexcept { return engine_; }
    const QuenmoorAUParameterTree& parameterTree() const noexcept { return parameterTree_; }
    const std::vector<QuenmoorAUBusSpec>& outputBusSpecs() const noexcept { return outputBusSpecs_; }
    const std::vector<QuenmoorAUBusSpec>& inputBusSpecs() const noexcept { return inputBusSpecs_; }
    const std::vector<int64_t>& outputBusOffsets() const noexcept { return outputBusOffsets_; }
    const std::vector<int64_t>& inputBusOffsets() const noexcept { return inputBusOffsets_; }
    int64_t blockSize() const noexcept { return blockSize_; }

    /// The installed handler, or none.
    std::optional<MIDIHandler> midiHandler() const;
    /// Any thread. The previous handler is freed later, off the render thread.
    void setMidiHandler(std::optional<MIDIHandler> handler);

    /// Builds, starts and fills a new engine at `sampleRate` (output bus 0's rate), dropping an earlier one.
    /// The engine learns where each of the unit's buses begins (auOutputBusOffsets, auInputBusOffsets).
    /// Throws QuenmoorAudioUnitError::outputBusNotConfigured for a rate not above 0, and the engine's start
    /// and add errors; after a failure the unit keeps no engine.
    void allocateRenderResources(double sampleRate, int64_t maxFramesToRender);
    void deallocateRenderResources();

    /// Host's render thread. Delivers the MIDI events to the handler, then renders; answers the driver's
    /// status.
    int32_t render(int64_t frameCount, int64_t outputBusNumber, std::span<float* const> outputData,
                   std::span<const QuenmoorAURenderEvent> events,
                   const AUv3Driver::PullInput* pullInput = nullptr) noexcept;
    /// Host's render thread. Delivers MIDI events to the handler without rendering: a host whose events of
    /// one call come in several parts delivers each part so, then renders with no events.
    void deliverMIDI(std::span<const QuenmoorAURenderEvent> events) noexcept;

    // Presets and state.
    std::vector<QuenmoorAUPreset> factoryPresets() const;
    const std::optional<QuenmoorAUPreset>& currentPreset() const noexcept { return currentPreset_; }
    /// Stores the preset; a factory number in range applies that factory preset.
    void setCurrentPreset(std::optional<QuenmoorAUPreset> preset);
    void applyFactoryPreset(const QuenmoorAUFactoryPreset& preset);
    /// The host's own state with "quenmoor.parameterValues" added.
    std::optional<nlohmann::json> fullState() const;
    /// Restores what "quenmoor.parameterValues" holds; entries of the wrong shape are ignored.
    void setFullState(std::optional<nlohmann::json> state);

protected:
    QuenmoorAudioUnit() = default;

private:
    struct HandlerBox {
        MIDIHandler handler;
    };
    struct RetiredBox {
        HandlerBox* box;
        uint64_t rendersStartedAtRetirement;
    };

    void construct();
    void reclaimHandlersLocked();
    /// The MIDI events to the installed handler, inside a counted render call.
    void handOn(std::span<const QuenmoorAURenderEvent> events) noexcept;
    void dropEngine() noexcept;
    void applyPreset(const std::map<std::string, float>& scalars,
                     const std::vector<std::pair<std::string, QuenmoorAUPresetSourceDescriptor>>& sources);
    /// Writes each named parameter's value, clamped to the parameter's range; a value that is not a number
    /// is skipped.
    void restoreScalars(const std::map<std::string, double>& scalars);
    /// The parameter's range; the default bounds for an address the tree does not know.
    std::pair<double, double> parameterRange(uint64_t address) const;
    void setNodeSource(ParameterNode& node, std::shared_ptr<GeneratorBase> source);
    void flushPendingSources();

    std::shared_ptr<SynthesizerBase> synthesizer_;
    std::shared_ptr<AUv3Driver> driver_;
    std::shared_ptr<SynthesisEngine> engine_;
    QuenmoorAUParameterTree parameterTree_;
    std::vector<QuenmoorAUBusSpec> outputBusSpecs_, inputBusSpecs_;
    std::vector<int64_t> outputBusOffsets_, inputBusOffsets_;
    int64_t blockSize_ = 0;
    int64_t totalOutputChannels_ = 0;
    int64_t totalInputChannels_ = 0;

    std::atomic<HandlerBox*> handler_{nullptr};
    std::atomic<uint64_t> rendersStarted_{0};
    std::atomic<uint64_t> rendersCompleted_{0};
    mutable std::mutex retiredLock_;
    std::vector<RetiredBox> retired_;

    std::optional<QuenmoorAUPreset> currentPreset_;
    std::optional<nlohmann::json> platformState_;
    /// Source changes that found the node's queue full, newest per node.
    std::map<ParameterNode*, std::shared_ptr<GeneratorBase>> pendingSources_;
};

} // namespace QuenmoorSynth
