#pragma once

// The generator contract. Every generator class derives from GeneratorBase and promises:
//
// - Rate. It adopts one interface, given to GeneratorBase's constructor as its GeneratorConformance:
//   audioGenerator computes every sample; controlGenerator computes one value per control block
//   (engine.controlBlockSize(), cut by the cache below) and ramps linearly to it from previousOutputValue;
//   blockRateControlGenerator computes one value per segment; generator (arrays) reports the rate of what
//   it holds.
// - Block shape. `_computeSamples(graph, count)` writes channels x count samples into the preallocated
//   `_result` (channels x 512) in place and returns a view of it. count never exceeds the engine's block
//   size (at most 512). Kernels call `_checkCount(count)` first.
// - Cache. `calculatedSamples(graph, count)` is what consumers call. A generator pulled by any number of
//   consumers within one segment computes once: the block is kept until the engine's segment serial moves
//   on (or a pull asks for more samples than the cached block holds). Views stay valid until the generator
//   computes again, so consumers read them within the segment.
// - Threads. Generators are built on the owner thread (the graph's construction allocates everything they
//   will need) with make<T>(...); they are computed on the audio thread (or a parallel group's worker),
//   where they never allocate, free, lock, print or throw. A graph is acyclic: inputs are fixed at
//   construction.

#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

struct SynthGraph;

enum class ProcessingRate : uint8_t { audio, control, spectral, demand };

/// The generator interface a class adopts; it decides the cache policy and the default single value.
enum class GeneratorConformance : uint8_t {
    /// A generator whose rate and single value are its own (generator arrays); plain result cache.
    generator,
    /// Computes every sample; plain result cache; its single value is sample 0 of its block.
    audioGenerator,
    /// One value per control block, ramped; computed in control sub-blocks; single value previousOutputValue.
    controlGenerator,
    /// One value per segment; plain result cache; single value previousOutputValue.
    blockRateControlGenerator,
};

class GeneratorBase : public std::enable_shared_from_this<GeneratorBase> {
public:
    virtual ~GeneratorBase();
    GeneratorBase(const GeneratorBase&) = delete;
    GeneratorBase& operator=(const GeneratorBase&) = delete;

    GeneratorConformance conformance() const noexcept { return conformance_; }
    /// audio for audio generators, control for both kinds of control generator.
    virtual ProcessingRate rate() const;
    /// 1 unless the class says otherwise; every multichannel class overrides it.
    virtual int64_t outputChannelCount() const;

    /// The block for the current segment, through the result cache (and control sub-blocks for control
    /// generators).
    BlockView calculatedSamples(const SynthGraph& graph, int64_t count);
    /// The plain result cache, whatever the conformance.
    BlockView _calculatedSamplesBlockRate(const SynthGraph& graph, int64_t count);
    /// One current value: sample 0 of the block computed for the engine's block size (audio), or
    /// previousOutputValue (control) once this segment's samples are computed (pulled here over the
    /// segment's length when no other consumer has pulled them yet).
    virtual double floatValue(const SynthGraph& graph);
    /// floatValue truncated toward zero (see truncatedToInt64).
    int64_t intValue(const SynthGraph& graph) { return truncatedToInt64(floatValue(graph)); }
    /// True exactly when the rate is control.
    bool needsInterpolation() const { return rate() == ProcessingRate::control; }
    /// The first channel of the block, or `count` zeros when the block has no channel.
    ChannelView sampleBlock(const SynthGraph& graph, int64_t count, double previousValue);

    /// A one-channel view of channel `index` of this generator: at control rate for control generators,
    /// at audio rate otherwise. Builds a generator: owner thread only.
    std::shared_ptr<GeneratorBase> channel(int64_t index);
    std::shared_ptr<GeneratorBase> operator[](int64_t index) { return channel(index); }

    /// Gives the sub-block buffer `channels` channels of 512 zeros. Control generators that are not
    /// block-rate call it at the end of their constructor with their output channel count.
    void _setupSubBlockBuffer(int64_t channels);
    /// Stops the program unless `_result` has a channel of at least `count` samples and count >= 0.
    void _checkCount(int64_t count) const;

    /// Runs once, right after construction, when the generator is made with make<T>(): the place for work
    /// that needs shared_from_this (a sink registering with the synthesizer being built).
    virtual void _didMake() {}

    /// Engine segment serial of the cached block; 0 until the first computation.
    uint64_t _segmentSerial = 0;
    /// The cached block (a view of `_result`, `_subBlockBuffer` or whatever the kernel returned).
    BlockView _cachedResult;
    /// Where control sub-blocks are assembled into one segment.
    SampleBlock _subBlockBuffer;
    /// The generator's own output: as many channels as the constructor was given, 512 samples each.
    SampleBlock _result;
    /// A free label for diagnostics; the system never reads it.
    std::optional<std::string> debugTag;
    /// Control generators: the value reached at the end of the last control block; starts at 0, so the
    /// first block ramps up from 0. Audio generators leave it alone.
    double previousOutputValue = 0.0;

protected:
    /// `channels` channels of 512 zeros for `_result`.
    GeneratorBase(GeneratorConformance conformance, int64_t channels);

    /// Computes the next `count` samples. Called only by the cache.
    virtual BlockView _computeSamples(const SynthGraph& graph, int64_t count) = 0;

    /// The control computation of a class that supplies only floatValue: channel 0 of `_result` ramps
    /// from previousOutputValue to floatValue(graph) over count samples, which becomes the new
    /// previousOutputValue. Returns that one channel, count samples long.
    BlockView _defaultControlSamples(const SynthGraph& graph, int64_t count);

private:
    BlockView computeInControlBlocks(const SynthGraph& graph, int64_t count, int64_t controlBlockSize);

    const GeneratorConformance conformance_;
};

/// Builds a generator and runs its post-construction hook. Every generator is made this way. A family's
/// multiply-add stage (its public `_mulAdd`) is checked against the output channel count first: a factor
/// that cannot scale the output throws MulAddError here, while the graph is built.
template <class T, class... Args>
requires std::derived_from<T, GeneratorBase> std::shared_ptr<T> make(Args&&... args) {
    auto generator = std::make_shared<T>(std::forward<Args>(args)...);
    if constexpr (requires { generator->_mulAdd.checkChannelCount(int64_t{1}); })
        generator->_mulAdd.checkChannelCount(generator->outputChannelCount());
    generator->_didMake();
    return generator;
}

/// `channels` channels of 512 zeros; none for 0.
SampleBlock makeResultBuffer(int64_t channels);

/// One channel of n zeros; empty for 0.
std::vector<double> makeSampleBuffer(int64_t n);

/// The control ramp: when count > 0, channel 0 sample i = (i + 1) * ((target - p) / count) + p with
/// p = previousOutputValue, which then becomes target. count <= 0 changes nothing. No multiply-add: scale
/// the target first (MulAddSpec::applyScalar).
void fillScalarRampedResult(SampleBlock& into, double& previousOutputValue, double target, int64_t count);

} // namespace QuenmoorSynth
