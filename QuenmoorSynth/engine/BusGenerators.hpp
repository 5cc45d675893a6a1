#pragma once

// Generators that meet the engine's buses. In reads audio or control buses, MixIn sums groups of audio
// buses, Out adds a signal into buses, ReplaceOut overwrites them. Out and ReplaceOut are sinks: made while
// a synthesizer builds, they register with it and are pulled every segment.
//
// Generator samples are doubles, bus samples floats: reads widen, writes narrow (through a preallocated
// scratch, so nothing is allocated per segment). Inside a parallel group's child, audio writes go to the
// child's scratch buses and mark them dirty; reads and control writes always use the engine's buses.
// Buses outside the engine's range are skipped (audio) or give silence (control sinks): nothing is
// reported on the audio thread. Handles of the wrong kind, negative channel counts and channel counts above
// maxBusChannels are refused at construction with BusGeneratorError.
//
// Cost: one pass per channel per segment; control buses one value per channel per segment.

#include "QuenmoorSynth/engine/Bus.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <memory>
#include <vector>

namespace QuenmoorSynth {

class GeneratorArray;

/// Most channels a bus generator takes: each channel owns a result block, so the count is bounded before
/// anything is allocated.
inline constexpr int64_t maxBusChannels = 4096;

class BusGeneratorError : public Error {
public:
    enum class Kind {
        /// A control bus handle where audio buses are read or written, or the other way round.
        wrongBusKind,
        /// A negative channel count, or more than maxBusChannels.
        invalidChannelCount,
        /// MixIn without buses, or bus groups of different channel counts.
        invalidBusList,
        /// A negative control bus index.
        negativeBusIndex,
    };

    BusGeneratorError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

struct In {
    class Base;
    class Audio;
    class Control;
};

class In::Base : public GeneratorBase {
public:
    int64_t bus() const noexcept { return bus_; }
    int64_t channels() const noexcept { return channels_; }
    int64_t outputChannelCount() const override { return channels_; }

protected:
    Base(GeneratorConformance conformance, int64_t bus, int64_t channels);
    const int64_t bus_;
    const int64_t channels_;
};

/// Reads `channels` consecutive audio buses; channels past the last bus stay silent.
class In::Audio : public In::Base {
public:
    /// A ControlBus is refused.
    explicit Audio(ValidBus bus);
    Audio(int64_t bus, int64_t channels);

    /// `channels` one-channel readers on consecutive buses, gathered into an array.
    static std::shared_ptr<GeneratorArray> multi(int64_t bus, int64_t channels);
    static std::shared_ptr<GeneratorArray> multi(ValidBus bus);

    /// The bus's sample at the segment start; 0 for a bus outside the engine's range.
    double floatValue(const SynthGraph& graph) override;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// Reads control buses once per segment, ramping from the previous segment's value.
class In::Control : public In::Base {
public:
    /// An AudioBus or a negative index is refused.
    explicit Control(ValidBus bus);
    Control(int64_t bus, int64_t channels);

    /// The first bus's value; 0 for a bus outside the engine's range.
    double floatValue(const SynthGraph& graph) override;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    std::vector<double> previousOutputValues_;
};

struct MixIn {
    class Audio;
};

/// The sum of several equally wide groups of audio buses, then the multiply-add.
class MixIn::Audio : public GeneratorBase {
public:
    /// Throws MulAddError when mul or add is a generator of neither one channel nor the group's count.
    Audio(std::vector<AudioBus> buses, ValidGeneratorInput mul, ValidGeneratorInput add);
    int64_t outputChannelCount() const override { return chCount_; }

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    const std::vector<AudioBus> buses_;
    const int64_t chCount_;
    const MulAddSpec mulAdd_;
};

namespace detail {
/// What Out and ReplaceOut share: the first bus, the resolved source and the handle's own channel count.
class BusWriterBase : public GeneratorBase {
public:
    int64_t bus() const noexcept { return bus_; }
    const ValidGeneratorInput& source() const noexcept { return source_; }

    /// Sinks register with the synthesizer being built.
    void _didMake() override;

protected:
    BusWriterBase(GeneratorConformance conformance, int64_t channels, ValidBus bus,
                  ValidGeneratorInput source);
    BlockView writeAudio(const SynthGraph& graph, int64_t count, bool replace);
    BlockView writeControl(const SynthGraph& graph, int64_t count, bool replace);
    double controlBusValue(const SynthGraph& graph) const;

    const int64_t bus_;
    const ValidGeneratorInput source_;
    const int64_t maxChannels_;
};

class AudioBusWriter : public BusWriterBase {
public:
    /// The source's channel count when it is a generator, else 1.
    int64_t outputChannelCount() const override;
    double floatValue(const SynthGraph&) override { return 0.0; }

protected:
    AudioBusWriter(ValidBus bus, ValidGeneratorInput source);
};

class ControlBusWriter : public BusWriterBase {
public:
    int64_t outputChannelCount() const override { return channels_; }
    double floatValue(const SynthGraph& graph) override { return controlBusValue(graph); }

protected:
    ControlBusWriter(ValidBus bus, ValidGeneratorInput source);
    const int64_t channels_;
};
} // namespace detail

struct Out {
    class Audio;
    class Control;
};

/// Adds its source into the audio buses from `bus` on, one channel per bus, and passes the source's block
/// through.
class Out::Audio : public detail::AudioBusWriter {
public:
    Audio(ValidBus bus, ValidGeneratorInput source);

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// Adds the source's end-of-segment value into control buses and outputs it held.
class Out::Control : public detail::ControlBusWriter {
public:
    Control(ValidBus bus, ValidGeneratorInput source);

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

struct ReplaceOut {
    class Audio;
    class Control;
};

/// Overwrites the audio buses from `bus` on with its source.
class ReplaceOut::Audio : public detail::AudioBusWriter {
public:
    Audio(ValidBus bus, ValidGeneratorInput source);

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// Overwrites control buses with the source's end-of-segment value.
class ReplaceOut::Control : public detail::ControlBusWriter {
public:
    Control(ValidBus bus, ValidGeneratorInput source);

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
