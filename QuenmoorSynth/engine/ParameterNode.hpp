#pragma once

// Live parameters: numbers a running synthesizer reads as a control signal while other threads change
// them. The value may be set from any thread (the signal glides to it over the next segment), or a source
// generator may drive it, swapped in and out on the owner thread with an optional crossfade over a number of
// segments. Sources reach the audio thread through a four-slot ring; a replaced source goes back through
// the engine's retire ring and is released on "quenmoor.free", never on the audio thread.
//
// Cost per segment: one pass over the samples (ramp, copy or crossfade mix); a new source is taken up at
// the start of a segment.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/platform/SPSCQueue.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace QuenmoorSynth {

class SynthesizerBase;

/// A parameter whose value any thread may write.
class LiveParameterValue {
public:
    virtual ~LiveParameterValue();
    virtual void _writeAtomicValue(double value) = 0;
    virtual double value() const = 0;
    /// Makes the next computed segment start at the current value.
    virtual void _primeRampOrigin() {}
};

/// A declared parameter member of a synthesizer: what it gives the synthesizer's parameter table.
class LiveParameterWrapper {
public:
    virtual ~LiveParameterWrapper();
    virtual ValidGeneratorInput _projectedAsValidInput() const = 0;
};

class ParameterSourceError : public Error {
public:
    enum class Kind {
        /// Four source changes are already waiting for the audio thread; this one was not made.
        sourceQueueFull,
    };

    static ParameterSourceError sourceQueueFull();
    Kind kind() const noexcept { return kind_; }

private:
    ParameterSourceError(Kind kind, std::string message);
    Kind kind_;
};

/// One source change on its way to the audio thread: the new source (null for none) and the crossfade.
struct SourcePacket {
    std::shared_ptr<GeneratorBase> source;
    uint16_t crossfadeBlocks = 0;
};

/// The ring of source changes: the owner thread writes, the audio thread takes the newest.
class ParameterSourceQueue {
public:
    static constexpr int64_t capacity = 4;

    ParameterSourceQueue();

    /// Owner thread. False, and the packet stays with the caller, when four changes are waiting.
    bool push(SourcePacket& packet);
    /// Audio thread. The newest waiting change, or nothing; the changes it supersedes are left in
    /// `dropped` (their sources, when not null) for the caller to retire.
    std::optional<SourcePacket> takeNewest() noexcept;

    std::array<std::shared_ptr<GeneratorBase>, capacity - 1> dropped;
    int64_t droppedCount = 0;

private:
    SPSCQueue<SourcePacket> queue_;
};

/// The generator behind a live parameter: one control channel, computed once per segment.
class ParameterNode : public GeneratorBase, public LiveParameterValue {
public:
    static constexpr uint16_t maxCrossfadeBlocks = 1024;

    explicit ParameterNode(double initialValue);
    ~ParameterNode() override;

    /// Any thread.
    double value() const override { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
    void setValue(double value) { _writeAtomicValue(value); }
    void _writeAtomicValue(double value) override;
    /// The next computed segment starts at the value then current. Taken up by the computing thread, so a
    /// rebuild on the owner thread never writes state a running graph is using.
    void _primeRampOrigin() override { primeRequested_.store(true, std::memory_order_release); }
    /// Sets the value and the ramp origin: the next segment is flat at `value`.
    void prime(double value);

    /// The source as last set on the owner thread.
    const std::shared_ptr<GeneratorBase>& source() const noexcept { return mainThreadSourceMirror_; }
    void setSource(std::shared_ptr<GeneratorBase> source) { setSource(std::move(source), 0); }
    /// Owner thread. Replaces the source, fading over `crossfadeBlocks` segments (0: at once; at most 1024,
    /// a larger count is a programming error). Throws ParameterSourceError::sourceQueueFull when four changes
    /// are already waiting for the audio thread; then nothing changes.
    void setSource(std::shared_ptr<GeneratorBase> source, uint16_t crossfadeBlocks);

    /// The written value, not the ramped output.
    double floatValue(const SynthGraph& graph) override;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    void takeNewSource(const SynthGraph& graph) noexcept;
    void rampInto(double* out, int64_t count) noexcept;
    static void retire(const SynthGraph& graph, std::shared_ptr<GeneratorBase>& source) noexcept;

    std::atomic<uint64_t> bits_;
    std::atomic<bool> primeRequested_{false};
    ParameterSourceQueue sourceQueue_;
    std::shared_ptr<GeneratorBase> sourceSlot_;
    std::shared_ptr<GeneratorBase> mainThreadSourceMirror_;
    std::shared_ptr<GeneratorBase> crossfadeOldSlot_;
    uint16_t crossfadeBlocksTotal_ = 0;
    uint16_t crossfadeBlocksRemaining_ = 0;
    SampleBlock crossfadeScratch_;
};

/// A synthesizer member declaring a live parameter: registers with its owner under `name` (one leading
/// underscore dropped) and passes as a generator input through projectedValue().
class LiveParam final : public LiveParameterWrapper {
public:
    LiveParam(SynthesizerBase& owner, std::string name, double initialValue);
    LiveParam(const LiveParam&) = delete;
    LiveParam& operator=(const LiveParam&) = delete;

    double get() const { return node_->value(); }
    void set(double value) { node_->_writeAtomicValue(value); }
    LiveParam& operator=(double value) {
        set(value);
        return *this;
    }
    const std::shared_ptr<ParameterNode>& projectedValue() const noexcept { return node_; }
    ParameterNode* operator->() const noexcept { return node_.get(); }
    ValidGeneratorInput _projectedAsValidInput() const override { return ValidGeneratorInput(node_); }

private:
    std::shared_ptr<ParameterNode> node_;
};

} // namespace QuenmoorSynth
