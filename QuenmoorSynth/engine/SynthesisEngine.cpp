#include "QuenmoorSynth/engine/SynthesisEngine.hpp"

#include "QuenmoorSynth/buffers/SharedTables.hpp"
#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/engine/ScopeCapture.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <string>

namespace QuenmoorSynth {

// The generator contract only names the engine; the engine builds every evaluation context.
SynthGraph::SynthGraph(SynthesisEngine& engine, int64_t busOffset) noexcept
    : engine(&engine)
    , timing(&engine)
    , busOffset(busOffset)
    , _parameterTable(&engine._emptyParameterTable()) {}

namespace {

bool isPowerOfTwo(int64_t value) {
    return value > 0 && std::has_single_bit(static_cast<uint64_t>(value));
}

/// An explicit control block fits a block when it is a power of two that divides it or is no longer than it
/// (the last chunk of each block is then the shorter, as that of a segment an event cuts), or the block
/// itself. So a live block that is not a power of two (a period of 480 or 441 frames) keeps the usual
/// control rate of 64 rather than falling to the largest power of two dividing it (1 for 441). A driver's
/// suggestion still has to divide the block: a host that passes odd blocks gets one control value a block,
/// with the warning, as before.
bool controlBlockFits(int64_t controlBlockSize, int64_t blockSize) {
    if (controlBlockSize < 1) return false;
    if (controlBlockSize == blockSize) return true;
    return isPowerOfTwo(controlBlockSize) &&
           (controlBlockSize <= blockSize || blockSize % controlBlockSize == 0);
}

constexpr const char* controlBlockRule = "controlBlockSize must be blockSize or a power of two up to it";

/// A host passes the block size at run time: one the generators' result blocks cannot hold, or one the buses
/// cannot be sized for, is refused with the setter's error rather than stopping the program.
void checkBlockSize(int64_t blockSize) {
    if (blockSize < 0 || blockSize > quenmoorDefaultResultBufferSize)
        throw SynthesisEngineConfigError::invalidValue("blockSize must be from 0 to " +
                                                       std::to_string(quenmoorDefaultResultBufferSize) +
                                                       ", got " + std::to_string(blockSize));
}

const SynthesisEngineConfig& checkedConfig(const SynthesisEngineConfig& config) {
    QM_PRECONDITION(config.driver != nullptr, "an engine needs a driver");
    QM_PRECONDITION(config.maxEventsPerBlock > 0, "maxEventsPerBlock must be at least 1");
    QM_PRECONDITION(isPowerOfTwo(config.eventQueueCapacity), "eventQueueCapacity must be a power of two");
    QM_PRECONDITION(config.numAudioBuses >= 0 && config.numControlBuses >= 0,
                    "bus counts must not be negative");
    QM_PRECONDITION(config.numOutputChannels >= 0 && config.numInputChannels >= 0,
                    "hardware channel counts must not be negative");
    checkBlockSize(config.blockSize);
    // The rate comes from users and files: refused with the setter's error, never carried into the load
    // meter, the clock conversions or a file header.
    if (!std::isfinite(config.sampleRate) || !(config.sampleRate > 0.0))
        throw SynthesisEngineConfigError::invalidValue("sampleRate must be a finite value > 0, got " +
                                                       doubleDescription(config.sampleRate));
    return config;
}

// An explicit size must fit (else the program stops) and wins; without one the driver's suggestion is taken
// when it fits, and the whole block otherwise. The suggestion is read in either case.
int64_t chooseControlBlockSize(int64_t blockSize, std::optional<int64_t> controlBlockSize,
                               const AudioDriver& driver) {
    const std::optional<int64_t> suggestion = driver.suggestedControlBlockSize();
    if (controlBlockSize) {
        const int64_t explicitSize = *controlBlockSize;
        QM_PRECONDITION(controlBlockFits(explicitSize, blockSize), controlBlockRule);
        return explicitSize;
    }
    // A block of 0 frames is not refused here; control blocks stay at least one frame long regardless.
    const int64_t wholeBlock = std::max<int64_t>(blockSize, 1);
    if (!suggestion) return wholeBlock;
    const int64_t suggested = *suggestion;
    if (isPowerOfTwo(suggested) && blockSize % suggested == 0) return suggested;
    const std::string warning = "[Quenmoor] Warning: suggestedControlBlockSize " + std::to_string(suggested) +
                                " is not a power-of-two divisor of blockSize " + std::to_string(blockSize) +
                                " — ignoring, using full-block control rate\n";
    std::fputs(warning.c_str(), stdout);
    std::fflush(stdout);
    return wholeBlock;
}

void checkChannelSum(int64_t outputs, int64_t inputs, int64_t numAudioBuses) {
    if (outputs + inputs > numAudioBuses)
        throw SynthesisEngineConfigError::invalidValue(
            "numOutputChannels (" + std::to_string(outputs) + ") + numInputChannels (" +
            std::to_string(inputs) + ") " + "exceeds numAudioBuses (" + std::to_string(numAudioBuses) + ")");
}

} // namespace

std::shared_ptr<SynthesisEngine>
SynthesisEngine::make(int64_t blockSize, std::optional<int64_t> controlBlockSize, double sampleRate,
                      int64_t numOutputChannels, int64_t numInputChannels, int64_t numAudioBuses,
                      int64_t numControlBuses, int64_t eventQueueCapacity, int64_t maxEventsPerBlock,
                      std::shared_ptr<AudioDriver> driver) {
    return make(SynthesisEngineConfig(blockSize, controlBlockSize, sampleRate, numOutputChannels,
                                      numInputChannels, numAudioBuses, numControlBuses, eventQueueCapacity,
                                      maxEventsPerBlock, std::move(driver)));
}

std::shared_ptr<SynthesisEngine> SynthesisEngine::make(const SynthesisEngineConfig& config) {
    auto engine = std::make_shared<SynthesisEngine>(ConstructionKey{}, config);
    engine->registerAsLive();
    return engine;
}

SynthesisEngine::SynthesisEngine(ConstructionKey, const SynthesisEngineConfig& config)
    : RenderTiming(checkedConfig(config).blockSize,
                   chooseControlBlockSize(config.blockSize, config.controlBlockSize, *config.driver))
    , sampleRate_(config.sampleRate)
    , numOutputChannels_(config.numOutputChannels)
    , numInputChannels_(config.numInputChannels)
    , numAudioBuses_(config.numAudioBuses)
    , numControlBuses_(config.numControlBuses)
    , eventQueueCapacity_(config.eventQueueCapacity)
    , maxEventsPerBlock_(config.maxEventsPerBlock)
    , busAllocator_(config.numAudioBuses, config.numControlBuses)
    , driver_(config.driver)
    , blockDurationNs_(static_cast<double>(config.blockSize) / config.sampleRate * 1e9)
    , sharedTables_(std::make_shared<const SharedTables>()) {
    busAllocator_.reserveHardwareBuses(numOutputChannels_, numInputChannels_);
    setUpNodeTree();
}

SynthesisEngine::~SynthesisEngine() {
    shutDown();
}

void SynthesisEngine::setMasterGain(double gain) noexcept {
    if (!std::isfinite(gain)) return;
    masterGainBits_.store(std::bit_cast<uint64_t>(gain), std::memory_order_relaxed);
}

void SynthesisEngine::allocateBuses() {
    QM_PRECONDITION(blockSize_ >= 0, "buses cannot be allocated for a negative block size");
    const auto frames = static_cast<size_t>(blockSize_);
    audioBusStorage_.assign(static_cast<size_t>(numAudioBuses_) * frames, 0.0f);
    audioBusPointers_.resize(static_cast<size_t>(numAudioBuses_));
    for (size_t bus = 0; bus < audioBusPointers_.size(); ++bus)
        audioBusPointers_[bus] = audioBusStorage_.data() + bus * frames;
    controlBuses_.assign(static_cast<size_t>(numControlBuses_), 0.0f);
    busAccumulateScratch_.assign(frames, 0.0f);
}

void SynthesisEngine::setSampleRate(double value) {
    if (isRunning_) throw SynthesisEngineConfigError::engineIsRunning();
    if (!std::isfinite(value) || !(value > 0.0))
        throw SynthesisEngineConfigError::invalidValue("sampleRate must be a finite value > 0, got " +
                                                       doubleDescription(value));
    if (value == sampleRate_) return;
    sampleRate_ = value;
    blockDurationNs_ = static_cast<double>(blockSize_) / sampleRate_ * 1e9;
}

void SynthesisEngine::setBlockSize(int64_t blockSize, std::optional<int64_t> controlBlockSize) {
    if (isRunning_) throw SynthesisEngineConfigError::engineIsRunning();
    checkBlockSize(blockSize);
    if (controlBlockSize && !controlBlockFits(*controlBlockSize, blockSize))
        throw SynthesisEngineConfigError::invalidValue(std::string(controlBlockRule) + " (blockSize " +
                                                       std::to_string(blockSize) + "), got " +
                                                       std::to_string(*controlBlockSize));
    if (scopeTap_ && scopeTap_->bufferSize() < blockSize)
        throw SynthesisEngineConfigError::invalidValue(
            "blockSize must be at most the scopeTap's bufferSize (" +
            std::to_string(scopeTap_->bufferSize()) + "), got " + std::to_string(blockSize));
    setBlockShape(blockSize, chooseControlBlockSize(blockSize, controlBlockSize, *driver_));
    blockDurationNs_ = static_cast<double>(blockSize_) / sampleRate_ * 1e9;
}

void SynthesisEngine::setNumOutputChannels(int64_t value) {
    if (isRunning_) throw SynthesisEngineConfigError::engineIsRunning();
    if (value < 1)
        throw SynthesisEngineConfigError::invalidValue("numOutputChannels must be >= 1, got " +
                                                       std::to_string(value));
    checkChannelSum(value, numInputChannels_, numAudioBuses_);
    if (value == numOutputChannels_) return;
    numOutputChannels_ = value;
    busAllocator_.reserveHardwareBuses(numOutputChannels_, numInputChannels_);
}

void SynthesisEngine::setNumInputChannels(int64_t value) {
    if (isRunning_) throw SynthesisEngineConfigError::engineIsRunning();
    if (value < 0)
        throw SynthesisEngineConfigError::invalidValue("numInputChannels must be >= 0, got " +
                                                       std::to_string(value));
    checkChannelSum(numOutputChannels_, value, numAudioBuses_);
    if (value == numInputChannels_) return;
    numInputChannels_ = value;
    busAllocator_.reserveHardwareBuses(numOutputChannels_, numInputChannels_);
}

void SynthesisEngine::removeDeadListenersAnd(const SynthesisEngineListener* also) {
    std::erase_if(stateListeners_, [also](const std::weak_ptr<SynthesisEngineListener>& box) {
        auto listener = box.lock();
        return !listener || listener.get() == also;
    });
}

void SynthesisEngine::addSynthesisEngineListener(const std::shared_ptr<SynthesisEngineListener>& listener) {
    if (!listener) return;
    removeDeadListenersAnd(listener.get());
    stateListeners_.push_back(listener);
}

void SynthesisEngine::removeSynthesisEngineListener(
    const std::shared_ptr<SynthesisEngineListener>& listener) {
    removeDeadListenersAnd(listener.get());
}

void SynthesisEngine::setState(SynthesisEngineState state) {
    currentState_ = std::move(state);
    removeDeadListenersAnd(nullptr);
    // The walk covers the list as it stands now: listeners added or removed by a listener take part from
    // the next change on.
    const auto listeners = stateListeners_;
    const SynthesisEngineState notified = currentState_;
    for (const auto& box : listeners)
        if (auto listener = box.lock()) listener->engine(*this, notified);
}

} // namespace QuenmoorSynth
