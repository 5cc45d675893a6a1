/*
 * Runs a synthesizer as a plug-in: it describes busses and parameters, renders through an engine,
 * and saves and restores settings. construct() must come first; it sets up the bus layout, the
 * driver and the parameter tree, which outlast any one engine. allocateRenderResources() makes an
 * engine on that driver and deallocateRenderResources() drops it, while the synthesizer stays the
 * same. Presets and saved state both go through restoreScalars() and setNodeSource(); source
 * changes a node refuses wait in pendingSources_ and are tried again by later calls. The MIDI
 * handler reaches the render side through one atomic pointer.
 */
#include "QuenmoorSynth/control/QuenmoorAudioUnit.hpp"

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/UIParam.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace QuenmoorSynth {

QuenmoorAUBusSpec::QuenmoorAUBusSpec(std::string busName, int64_t channels)
    : name(std::move(busName))
    , channelCount(channels) {
    QM_PRECONDITION(channels > 0 && channels <= INT64_C(0xFFFFFFFF), "a bus has 1 to 2^32 - 1 channels");
}

QuenmoorAudioUnitError QuenmoorAudioUnitError::outputBusNotConfigured() {
    return QuenmoorAudioUnitError(Kind::outputBusNotConfigured,
                                  "the plug-in's output bus has no sample rate");
}

QuenmoorAudioUnitError::QuenmoorAudioUnitError(Kind kind, std::string message)
    : Error(std::move(message))
    , kind_(kind) {}

std::vector<QuenmoorAUBusSpec> QuenmoorAudioUnit::quenmoorOutputBusses() const {
    return {QuenmoorAUBusSpec(quenmoorAUDefaultOutputBusName, quenmoorOutputChannels())};
}

std::vector<QuenmoorAUBusSpec> QuenmoorAudioUnit::quenmoorInputBusses() const {
    // Fewer than one input channel means no input bus at all, since a bus of zero channels would
    // fail the precondition in QuenmoorAUBusSpec.
    if (quenmoorInputChannels() < 1) return {};
    return {QuenmoorAUBusSpec(quenmoorAUDefaultInputBusName, quenmoorInputChannels())};
}

// Meant for one call on a fresh instance: the offsets are appended and the output total is added
// to, not reset. The synthesizer is made first because the parameter tree at the end is discovered
// from it.
void QuenmoorAudioUnit::construct() {
    synthesizer_ = makeSynthesizer();
    QM_PRECONDITION(synthesizer_ != nullptr, "makeSynthesizer() must answer a synthesizer");
    blockSize_ = quenmoorBlockSize();
    outputBusSpecs_ = quenmoorOutputBusses();
    inputBusSpecs_ = quenmoorInputBusses();
    // The range is tested before the cast, so a negative size never reaches has_single_bit(). 64
    // and 512 pass, 96 does not.
    QM_PRECONDITION(blockSize_ >= 1 && blockSize_ <= 512 &&
                        std::has_single_bit(static_cast<uint64_t>(blockSize_)),
                    "the plug-in's block size must be a power of two from 1 to 512");
    QM_PRECONDITION(!outputBusSpecs_.empty(), "a plug-in has at least one output bus");
    for (const QuenmoorAUBusSpec& spec : outputBusSpecs_) {
        // The offset is the total before this bus is added: busses of 2, 1 and 2 channels get
        // offsets 0, 2 and 3, and the total ends at 5.
        outputBusOffsets_.push_back(totalOutputChannels_);
        QM_PRECONDITION(
            !__builtin_add_overflow(totalOutputChannels_, spec.channelCount, &totalOutputChannels_),
            "output channel count overflows");
    }
    totalInputChannels_ = 0;
    for (const QuenmoorAUBusSpec& spec : inputBusSpecs_) {
        // Input channels are numbered after all output channels, so the loop above must have
        // finished the output total. With 5 output channels, two input busses of 2 channels start
        // at 5 and 7.
        inputBusOffsets_.push_back(totalOutputChannels_ + totalInputChannels_);
        QM_PRECONDITION(!__builtin_add_overflow(totalInputChannels_, spec.channelCount, &totalInputChannels_),
                        "input channel count overflows");
    }
    driver_ = std::make_shared<AUv3Driver>(
        static_cast<int64_t>(std::max<uint32_t>(1, quenmoorMaxFramesToRender())));
    parameterTree_ = QuenmoorAUParameterMapping::buildParameterTree(*synthesizer_, parameterMetadata());
}

QuenmoorAudioUnit::~QuenmoorAudioUnit() {
    dropEngine();
    // The boxes are deleted without looking at the render counts, so no render() or deliverMIDI()
    // call may still be running at this point.
    delete handler_.exchange(nullptr);
    for (const RetiredBox& retired : retired_)
        delete retired.box;
}

std::optional<QuenmoorAudioUnit::MIDIHandler> QuenmoorAudioUnit::midiHandler() const {
    // Read under the retirement lock, so the box cannot be freed by a concurrent replacement meanwhile.
    std::lock_guard guard(retiredLock_);
    const HandlerBox* box = handler_.load(std::memory_order_acquire);
    if (box == nullptr) return std::nullopt;
    return box->handler;
}

void QuenmoorAudioUnit::setMidiHandler(std::optional<MIDIHandler> handler) {
    // Allocated before the lock is taken. A null box stands for no handler, and handOn() then
    // skips the events.
    auto* box = handler ? new HandlerBox{std::move(*handler)} : nullptr;
    std::lock_guard guard(retiredLock_);
    HandlerBox* previous = handler_.exchange(box, std::memory_order_acq_rel);
    if (previous != nullptr) retired_.push_back({previous, rendersStarted_.load(std::memory_order_acquire)});
    reclaimHandlersLocked();
}

void QuenmoorAudioUnit::reclaimHandlersLocked() {
    // A render call that loaded a retired box started no later than the retirement; once that many calls have
    // completed, none can still be using it.
    const uint64_t completed = rendersCompleted_.load(std::memory_order_acquire);
    // The predicate frees the box itself, which works because erase_if() asks it once per element.
    // A box retired when 10 calls had started is kept while 9 have completed and freed at 10. The
    // render calls themselves free nothing.
    std::erase_if(retired_, [completed](const RetiredBox& retired) {
        if (completed < retired.rendersStartedAtRetirement) return false;
        delete retired.box;
        return true;
    });
}

int32_t QuenmoorAudioUnit::render(int64_t frameCount, int64_t outputBusNumber,
                                  std::span<float* const> outputData,
                                  std::span<const QuenmoorAURenderEvent> events,
                                  const AUv3Driver::PullInput* pullInput) noexcept {
    rendersStarted_.fetch_add(1, std::memory_order_acq_rel);
    // All events of the call are handed on before the driver renders, whatever their sample times,
    // so what the handler changes is in place for this block. They are delivered even if the
    // driver then answers a failure status.
    handOn(events);
    const int32_t status = driver_->render(frameCount, outputBusNumber, outputData, pullInput);
    rendersCompleted_.fetch_add(1, std::memory_order_acq_rel);
    return status;
}

void QuenmoorAudioUnit::deliverMIDI(std::span<const QuenmoorAURenderEvent> events) noexcept {
    // Counted as a render call: a handler replaced meanwhile is freed only after this has ended.
    rendersStarted_.fetch_add(1, std::memory_order_acq_rel);
    handOn(events);
    rendersCompleted_.fetch_add(1, std::memory_order_acq_rel);
}

void QuenmoorAudioUnit::handOn(std::span<const QuenmoorAURenderEvent> events) noexcept {
    // Loaded once, so all events of one call go to the same handler even if it is replaced
    // meanwhile. The function is noexcept: a handler that throws ends the process.
    const HandlerBox* box = handler_.load(std::memory_order_acquire);
    if (box == nullptr) return;
    for (const QuenmoorAURenderEvent& event : events) {
        if (event.type != QuenmoorAURenderEvent::Type::midi) continue;
        box->handler(MIDIMessage::from(event.status, event.data1, event.data2), event.sampleTime);
    }
}

// Does nothing without an engine, so it can be called at any stage. The synthesizer is removed
// before the engine stops and stays owned here, ready for the next engine.
void QuenmoorAudioUnit::dropEngine() noexcept {
    if (!engine_) return;
    engine_->remove(synthesizer_);
    engine_->stop();
    engine_.reset();
}

void QuenmoorAudioUnit::allocateRenderResources(double sampleRate, int64_t maxFramesToRender) {
    // Dropped before the rate is checked, so a failed call leaves the unit with no engine and not
    // with the previous one.
    dropEngine();
    // Written as a negation so that NaN, for which the comparison is false, is rejected along with
    // zero and negative rates.
    if (!(sampleRate > 0)) throw QuenmoorAudioUnitError::outputBusNotConfigured();
    driver_->setMaxFramesToRender(std::max<int64_t>(1, maxFramesToRender));
    std::vector<int64_t> outputCounts, inputCounts;
    for (const QuenmoorAUBusSpec& spec : outputBusSpecs_)
        outputCounts.push_back(spec.channelCount);
    for (const QuenmoorAUBusSpec& spec : inputBusSpecs_)
        inputCounts.push_back(spec.channelCount);
    // Both lists keep the bus order that construct() used for the offsets, and the driver has them
    // before the engine is made on it.
    driver_->configureBusMap(outputCounts, inputCounts);
    auto engine = SynthesisEngine::make(blockSize_, std::nullopt, sampleRate, totalOutputChannels_,
                                        totalInputChannels_, 128, 4096, 1024, 256, driver_);
    // AUInput finds each input bus of the unit on the engine through these.
    engine->auOutputBusOffsets() = outputBusOffsets_;
    engine->auInputBusOffsets() = inputBusOffsets_;
    engine->start();
    try {
        // The allocating thread owns this engine: the add runs here, never through a hop to another thread.
        engine->schedule(synthesizer_, engine->currentTime());
    } catch (...) {
        engine->stop();
        throw;
    }
    // Kept only once the synthesizer has been scheduled: after a throw above, the local engine has
    // been stopped and engine_ stays empty, which dropEngine() takes as nothing to drop.
    engine_ = std::move(engine);
    flushPendingSources();
}

void QuenmoorAudioUnit::deallocateRenderResources() {
    dropEngine();
    flushPendingSources();
    std::lock_guard guard(retiredLock_);
    reclaimHandlersLocked();
}

// The number is the preset's position in factoryPresetsForQuenmoor(). setCurrentPreset() indexes a
// fresh list with it, so that function must answer the same order each time.
std::vector<QuenmoorAUPreset> QuenmoorAudioUnit::factoryPresets() const {
    std::vector<QuenmoorAUPreset> presets;
    for (const QuenmoorAUFactoryPreset& preset : factoryPresetsForQuenmoor())
        presets.push_back({static_cast<int64_t>(presets.size()), preset.name});
    return presets;
}

void QuenmoorAudioUnit::setCurrentPreset(std::optional<QuenmoorAUPreset> preset) {
    // Remembered in every case, even when nothing is applied. With three factory presets, number 2
    // applies the last one, while 3 or a negative number is only stored.
    currentPreset_ = preset;
    if (!preset || preset->number < 0) return;
    const std::vector<QuenmoorAUFactoryPreset> presets = factoryPresetsForQuenmoor();
    if (preset->number < static_cast<int64_t>(presets.size()))
        applyFactoryPreset(presets[static_cast<size_t>(preset->number)]);
}

void QuenmoorAudioUnit::applyFactoryPreset(const QuenmoorAUFactoryPreset& preset) {
    std::vector<std::pair<std::string, QuenmoorAUPresetSourceDescriptor>> sources(preset.sourceSlots.begin(),
                                                                                  preset.sourceSlots.end());
    applyPreset(preset.scalarValues, sources);
}

std::pair<double, double> QuenmoorAudioUnit::parameterRange(uint64_t address) const {
    for (const QuenmoorAUParameter& parameter : parameterTree_.parameters())
        if (parameter.address == address) return {parameter.minValue, parameter.maxValue};
    return {-quenmoorAUParameterDefaultBound, quenmoorAUParameterDefaultBound};
}

void QuenmoorAudioUnit::restoreScalars(const std::map<std::string, double>& scalars) {
    for (const QuenmoorAUParameterEntry& entry :
         QuenmoorAUParameterMapping::discoverLiveParameters(*synthesizer_)) {
        const auto value = scalars.find(entry.name);
        // NaN has to be caught here, because std::clamp() would hand it through unchanged. A
        // parameter without an entry keeps its value.
        if (value == scalars.end() || std::isnan(value->second)) continue;
        // A state or preset holds what a file said: a value past the range (or infinite) is taken to the
        // range's end, so the parameter never holds what the next save could not write.
        const auto [minimum, maximum] = parameterRange(entry.address);
        // With a range of 0 to 1, a stored 1.7 is written as 1 and negative infinity as 0.
        entry.node->_writeAtomicValue(std::clamp(value->second, minimum, maximum));
    }
}

void QuenmoorAudioUnit::setNodeSource(ParameterNode& node, std::shared_ptr<GeneratorBase> source) {
    try {
        // Passed without a move, since the catch below still needs the pointer if the node refuses
        // the change.
        node.setSource(source);
        // A change that went straight in outdates one parked earlier; left in the map, the older
        // source would replace this one at the next flush.
        pendingSources_.erase(&node);
    } catch (const ParameterSourceError&) {
        // Four changes wait for an engine that has not rendered them: this one waits here, replacing any
        // earlier change of the node that waited here too.
        pendingSources_[&node] = std::move(source);
    }
}

void QuenmoorAudioUnit::flushPendingSources() {
    // Each parked change is tried on its own: one that is refused again stays for a later flush
    // and does not hold up the others. The iterator advances either through erase() or through the
    // increment, never both.
    for (auto pending = pendingSources_.begin(); pending != pendingSources_.end();) {
        try {
            pending->first->setSource(pending->second);
            pending = pendingSources_.erase(pending);
        } catch (const ParameterSourceError&) {
            ++pending;
        }
    }
}

void QuenmoorAudioUnit::applyPreset(
    const std::map<std::string, float>& scalars,
    const std::vector<std::pair<std::string, QuenmoorAUPresetSourceDescriptor>>& sources) {
    // Older parked changes are tried first, so that they cannot land on top of this preset's
    // sources. Parameters the preset does not name are left as they are.
    flushPendingSources();
    restoreScalars(std::map<std::string, double>(scalars.begin(), scalars.end()));
    for (const auto& [name, descriptor] : sources) {
        for (const QuenmoorAUParameterEntry& entry :
             QuenmoorAUParameterMapping::discoverLiveParameters(*synthesizer_)) {
            if (entry.name != name) continue;
            // A live parameter that is not a ParameterNode takes no source, so its slot is
            // ignored. An unregistered type makes a null generator, which is passed on as the
            // source.
            auto* node = dynamic_cast<ParameterNode*>(entry.node.get());
            if (node != nullptr)
                setNodeSource(*node, QuenmoorAUPresetSourceRegistry::makeGenerator(descriptor));
            break;
        }
    }
}

namespace {
/// A source's settings without those a restore could not read back (infinite or not a number).
std::map<std::string, float> finiteValues(const std::map<std::string, float>& settings) {
    std::map<std::string, float> finite;
    for (const auto& [name, value] : settings)
        if (std::isfinite(value)) finite.emplace(name, value);
    return finite;
}
} // namespace

std::optional<nlohmann::json> QuenmoorAudioUnit::fullState() const {
    // Starting from the state last given to setFullState() keeps whatever other entries it
    // carried; only the value under quenmoorAUFullStateKey is replaced.
    nlohmann::json state = platformState_.value_or(nlohmann::json::object());
    // The JSON library throws when a key is assigned on an array, number or text, so a state of
    // such a shape gives way to an empty object.
    if (!state.is_object()) state = nlohmann::json::object();
    nlohmann::json scalars = nlohmann::json::object();
    nlohmann::json sources = nlohmann::json::object();
    nlohmann::json types = nlohmann::json::object();
    for (const QuenmoorAUParameterEntry& entry :
         QuenmoorAUParameterMapping::discoverLiveParameters(*synthesizer_)) {
        // Only what a restore can read back is saved: a value outside the range (or infinite) is saved at the
        // range's end, and a value that is not a number is left out.
        const double value = entry.node->value();
        if (!std::isnan(value)) {
            const auto [minimum, maximum] = parameterRange(entry.address);
            scalars[entry.name] = static_cast<float>(std::clamp(value, minimum, maximum));
        }
        auto* node = dynamic_cast<ParameterNode*>(entry.node.get());
        if (node == nullptr) continue;
        // A parked change is newer than what the node holds, so it is the one to save; otherwise a
        // restore would bring back the older source.
        const auto pending = pendingSources_.find(node);
        const GeneratorBase* source =
            pending != pendingSources_.end() ? pending->second.get() : node->source().get();
        // Casting a null pointer gives null, so a node without a source is treated like one whose
        // source cannot be saved: only its number is stored.
        if (const auto* codable = dynamic_cast<const QuenmoorAUPresetCodable*>(source)) {
            sources[entry.name] = finiteValues(codable->presetParameters());
            types[entry.name] = codable->instancePresetTypeID();
        }
    }
    // The scalar key is written even when its object is empty, so setFullState() never takes this
    // form for the older flat one.
    nlohmann::json values = {{quenmoorAUFullStateScalarKey, scalars}};
    // Settings and types are written together or not at all, because a restore needs both to make
    // a source.
    if (!sources.empty()) {
        values[quenmoorAUFullStateSourcesKey] = sources;
        values[quenmoorAUFullStateSourceTypesKey] = types;
    }
    state[quenmoorAUFullStateKey] = values;
    return state;
}

namespace {
/// The entries of a JSON object that are numbers, as doubles; anything else (a text, null, a nested object)
/// is skipped, so one bad entry costs only itself. None when `value` is no object.
std::optional<std::map<std::string, double>> numbersByName(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    // is_number() is false for JSON booleans, so they are skipped as well.
    std::map<std::string, double> numbers;
    for (const auto& [name, number] : value.items())
        if (number.is_number()) numbers.emplace(name, number.get<double>());
    return numbers;
}

/// The settings of a source that a 32-bit float holds as a finite value.
std::map<std::string, float> finiteFloats(const std::map<std::string, double>& numbers) {
    std::map<std::string, float> settings;
    for (const auto& [name, number] : numbers)
        if (std::isfinite(static_cast<float>(number))) settings.emplace(name, static_cast<float>(number));
    return settings;
}
} // namespace

void QuenmoorAudioUnit::setFullState(std::optional<nlohmann::json> state) {
    // Stored before any check, so the next fullState() builds on it. A missing state, or one that
    // is no object, then changes nothing beyond the flush below.
    platformState_ = state;
    flushPendingSources();
    if (!state || !state->is_object()) return;
    const auto values = state->find(quenmoorAUFullStateKey);
    if (values == state->end() || !values->is_object()) return;
    const bool hasScalars = values->contains(quenmoorAUFullStateScalarKey);
    const bool hasSources = values->contains(quenmoorAUFullStateSourcesKey);
    if (!hasScalars && !hasSources) {
        // The older flat form: names to numbers.
        if (const auto flat = numbersByName(*values)) restoreScalars(*flat);
        return;
    }
    if (hasScalars)
        if (const auto scalars = numbersByName((*values)[quenmoorAUFullStateScalarKey]))
            restoreScalars(*scalars);
    if (!hasSources) return;
    const nlohmann::json& sources = (*values)[quenmoorAUFullStateSourcesKey];
    const auto types = values->find(quenmoorAUFullStateSourceTypesKey);
    // The scalars are already restored by now, so a missing or misshapen type table costs only the
    // sources.
    if (!sources.is_object() || types == values->end() || !types->is_object()) return;
    std::map<std::string, QuenmoorAUPresetSourceDescriptor> descriptors;
    // A source whose settings or type are of the wrong shape is skipped; the others are restored.
    for (const auto& [name, settings] : sources.items())
        if (const auto numbers = numbersByName(settings))
            descriptors[name].parameters = finiteFloats(*numbers);
    for (auto descriptor = descriptors.begin(); descriptor != descriptors.end();) {
        const auto type = types->find(descriptor->first);
        // Settings without a type name cannot be made into a source. erase() answers the next
        // element, so the loop must not increment after it.
        if (type == types->end() || !type->is_string()) {
            descriptor = descriptors.erase(descriptor);
            continue;
        }
        descriptor->second.typeID = type->get<std::string>();
        ++descriptor;
    }
    for (const QuenmoorAUParameterEntry& entry :
         QuenmoorAUParameterMapping::discoverLiveParameters(*synthesizer_)) {
        // The lookup runs from the declared parameters, so names in the state that match none of
        // them drop out, and a parameter without a descriptor gets no source change.
        const auto descriptor = descriptors.find(entry.name);
        if (descriptor == descriptors.end()) continue;
        if (auto* node = dynamic_cast<ParameterNode*>(entry.node.get()))
            setNodeSource(*node, QuenmoorAUPresetSourceRegistry::makeGenerator(descriptor->second));
    }
}

} // namespace QuenmoorSynth
