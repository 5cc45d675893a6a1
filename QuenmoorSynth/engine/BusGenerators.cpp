/*
 * Moves sample blocks between generators and the engine's buses. Constructors settle the kind and
 * width of a bus handle, so the per-segment code mainly tests bus indexes, through busInRange.
 * Readers copy, ramp or sum buses into their own result block; writers pull a block from their
 * source first, then add it to the buses or overwrite them, as one flag decides. The control
 * reader keeps its last values between segments. Evaluation order matters, since a reader hears
 * what has been written to the bus by then.
 */
#include "QuenmoorSynth/engine/BusGenerators.hpp"

#include "QuenmoorSynth/engine/ParallelGroup.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/graph/GeneratorArray.hpp"

#include <algorithm>
#include <string>

namespace QuenmoorSynth {

namespace {
// Returns the count so that it can stand in an initializer list and throw before the base class
// receives it. 0 and 4096 pass, -1 and 4097 throw.
int64_t checkedChannels(int64_t channels) {
    if (channels < 0 || channels > maxBusChannels)
        throw BusGeneratorError(BusGeneratorError::Kind::invalidChannelCount,
                                "a bus generator takes 0 to " + std::to_string(maxBusChannels) +
                                    " channels, got " + std::to_string(channels));
    return channels;
}

/// The channel count a reader or writer uses for a handle, bounded before anything is allocated.
int64_t handleChannels(const ValidBus& bus) {
    // checkedChannels is called here for its throw, since the count is already known to be over
    // the limit.
    if (bus.kind() != ValidBus::Kind::plainIndex && bus.channelCount() > maxBusChannels)
        return checkedChannels(bus.channelCount());
    return bus.effectiveChannelCount();
}

// Refuses control handles alone: an AudioBus and a plain index both pass. The handle is returned
// so that a constructor can check it and read its index in one expression.
ValidBus requireAudio(ValidBus bus, const char* type) {
    if (bus.kind() == ValidBus::Kind::control)
        throw BusGeneratorError(BusGeneratorError::Kind::wrongBusKind,
                                std::string(type) + " needs an audio bus, got a ControlBus");
    return bus;
}

ValidBus requireControl(ValidBus bus, const char* type) {
    if (bus.kind() == ValidBus::Kind::audio)
        throw BusGeneratorError(BusGeneratorError::Kind::wrongBusKind,
                                std::string(type) + " needs a control bus, got an AudioBus");
    return bus;
}

/// True when bus + offset is an index in 0 ..< size, computed without overflow.
bool busInRange(int64_t bus, int64_t offset, int64_t size) noexcept {
    // Comparing with size - bus avoids forming bus + offset, which could overflow. With size 16
    // and bus 14, offsets 0 and 1 pass and 2 fails. The offset must not be negative; the callers
    // pass 0 or a loop counter.
    return bus >= 0 && bus < size && offset < size - bus;
}
} // namespace

// In

In::Base::Base(GeneratorConformance conformance, int64_t bus, int64_t channels)
    : GeneratorBase(conformance, channels)
    , bus_(bus)
    , channels_(channels) {}

In::Audio::Audio(ValidBus bus)
    : Audio(requireAudio(bus, "In.Audio").index(), handleChannels(bus)) {}

// The index is not checked: a bus out of range still makes a generator, whose channels are then
// skipped in _computeSamples.
In::Audio::Audio(int64_t bus, int64_t channels)
    : Base(GeneratorConformance::audioGenerator, bus, checkedChannels(channels)) {}

// multi(4, 3) makes separate readers on buses 4, 5 and 6. The count is checked first, before the
// loop creates one generator per channel.
std::shared_ptr<GeneratorArray> In::Audio::multi(int64_t bus, int64_t channels) {
    checkedChannels(channels);
    GeneratorArray::Members members;
    for (int64_t channel = 0; channel < channels; ++channel)
        members.push_back(make<In::Audio>(bus + channel, 1));
    return make<GeneratorArray>(std::move(members), 1.0, 0.0);
}

std::shared_ptr<GeneratorArray> In::Audio::multi(ValidBus bus) {
    return multi(requireAudio(bus, "In.Audio").index(), handleChannels(bus));
}

BlockView In::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    SynthesisEngine& engine = *graph.engine;
    const auto buses = engine.audioBuses();
    const int64_t numBuses = static_cast<int64_t>(buses.size());
    for (int64_t channel = 0; channel < channels_; ++channel) {
        // A skipped channel keeps what its part of the result block already holds; nothing in this
        // method writes to it.
        if (!busInRange(bus_, channel, numBuses)) continue;
        // busOffset shifts the read side alone: the segment may start inside the bus block, but
        // the result block starts at 0.
        const float* from = buses[static_cast<size_t>(bus_ + channel)] + graph.busOffset;
        double* to = _result.channel(channel);
        for (int64_t i = 0; i < count; ++i)
            to[i] = from[i];
    }
    return _result.view(count);
}

double In::Audio::floatValue(const SynthGraph& graph) {
    const auto buses = graph.engine->audioBuses();
    if (!busInRange(bus_, 0, static_cast<int64_t>(buses.size()))) return 0.0;
    return buses[static_cast<size_t>(bus_)][graph.busOffset];
}

In::Control::Control(ValidBus bus)
    : Control(requireControl(bus, "In.Control").index(), handleChannels(bus)) {}

// Base is initialised first, so a negative count is refused before the cast to size_t. Previous
// values start at 0, so the first segment ramps up from 0 to the bus's value.
In::Control::Control(int64_t bus, int64_t channels)
    : Base(GeneratorConformance::blockRateControlGenerator, bus, checkedChannels(channels))
    , previousOutputValues_(static_cast<size_t>(channels), 0.0) {
    if (bus < 0)
        throw BusGeneratorError(BusGeneratorError::Kind::negativeBusIndex,
                                "In.Control needs a control bus index >= 0, got " + std::to_string(bus));
}

BlockView In::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const auto buses = graph.engine->controlBuses();
    const int64_t numBuses = static_cast<int64_t>(buses.size());
    for (int64_t channel = 0; channel < channels_; ++channel) {
        if (!busInRange(bus_, channel, numBuses)) break;
        const double target = buses[static_cast<size_t>(bus_ + channel)];
        double& previous = previousOutputValues_[static_cast<size_t>(channel)];
        // Guards the division by count. Using i + 1 makes the ramp end on the target: from 0 to 1
        // over 4 samples it gives 0.25, 0.5, 0.75, 1.
        if (count > 0) {
            const double step = (target - previous) / static_cast<double>(count);
            double* to = _result.channel(channel);
            for (int64_t i = 0; i < count; ++i)
                to[i] = static_cast<double>(i + 1) * step + previous;
        }
        // Keeps the bus value, not the last computed sample, so rounding in the ramp does not
        // build up over segments.
        previous = target;
    }
    if (!previousOutputValues_.empty()) previousOutputValue = previousOutputValues_[0];
    return _result.view(count);
}

double In::Control::floatValue(const SynthGraph& graph) {
    const auto buses = graph.engine->controlBuses();
    if (!busInRange(bus_, 0, static_cast<int64_t>(buses.size()))) return 0.0;
    return buses[static_cast<size_t>(bus_)];
}

// MixIn

namespace {
// Has to throw on an empty list before front() is used, here and again for chCount_ in the
// constructor.
int64_t mixChannelCount(const std::vector<AudioBus>& buses) {
    if (buses.empty())
        throw BusGeneratorError(BusGeneratorError::Kind::invalidBusList,
                                "MixIn.Audio needs at least one bus");
    const int64_t channels = buses.front().channelCount;
    for (const AudioBus& bus : buses)
        if (bus.channelCount != channels)
            throw BusGeneratorError(BusGeneratorError::Kind::invalidBusList,
                                    "MixIn.Audio needs bus groups of one channel count");
    return checkedChannels(channels);
}
} // namespace

// The order matters: mixChannelCount reads the parameter before buses_ takes it by move, and
// chCount_ then reads from buses_.
MixIn::Audio::Audio(std::vector<AudioBus> buses, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, mixChannelCount(buses))
    , buses_(std::move(buses))
    , chCount_(buses_.front().channelCount)
    , mulAdd_(std::move(mul), std::move(add)) {
    mulAdd_.checkChannelCount(chCount_);
}

BlockView MixIn::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count <= 0) return _result.view(count);
    const auto engineBuses = graph.engine->audioBuses();
    const int64_t numBuses = static_cast<int64_t>(engineBuses.size());
    // Each channel adds its buses in list order; up to four in one pass, so that a mix of hundreds of buses
    // reads and writes its own block a quarter as often. The additions are the same, one after the other.
    for (int64_t channel = 0; channel < chCount_; ++channel) {
        double* to = _result.channel(channel);
        // The result block is reused between segments, so the sum must start from zero. This also
        // gives silence when no bus is in range.
        std::fill_n(to, count, 0.0);
        // The inner loop advances next past skipped buses too, so a pass may look at more than
        // four entries to fill its four slots. Six buses in range make a pass of 4 and one of 2.
        for (size_t next = 0; next < buses_.size();) {
            const float* from[4];
            int n = 0;
            for (; n < 4 && next < buses_.size(); ++next) {
                const int64_t index = buses_[next].index;
                if (busInRange(index, channel, numBuses))
                    from[n++] = engineBuses[static_cast<size_t>(index + channel)] + graph.busOffset;
            }
            // The brackets keep the additions in list order; floating-point addition is not
            // associative, so another grouping could change the last bits.
            switch (n) {
            case 4:
                for (int64_t i = 0; i < count; ++i)
                    to[i] = (((to[i] + from[0][i]) + from[1][i]) + from[2][i]) + from[3][i];
                break;
            case 3:
                for (int64_t i = 0; i < count; ++i)
                    to[i] = ((to[i] + from[0][i]) + from[1][i]) + from[2][i];
                break;
            case 2:
                for (int64_t i = 0; i < count; ++i)
                    to[i] = (to[i] + from[0][i]) + from[1][i];
                break;
            case 1:
                for (int64_t i = 0; i < count; ++i)
                    to[i] = to[i] + from[0][i];
                break;
            default:
                break;
            }
        }
    }
    mulAdd_.applyIfNeeded(_result, graph, count);
    return _result.view(count);
}

// Out and ReplaceOut

namespace detail {

// maxChannels_ limits writeAudio; writeControl goes by the width of the result block instead.
BusWriterBase::BusWriterBase(GeneratorConformance conformance, int64_t channels, ValidBus bus,
                             ValidGeneratorInput source)
    : GeneratorBase(conformance, channels)
    , bus_(bus.index())
    , source_(source._resolvedInput())
    , maxChannels_(bus.channelCount()) {}

// shared_from_this needs an owning shared_ptr, which does not exist yet while the constructor
// runs, hence a separate step.
void BusWriterBase::_didMake() {
    SynthesizerBase::_autoRegisterOutput(shared_from_this());
}

// Writes channel c of the source's block to bus_ + c. The narrower of block and handle decides the
// width: a 4-channel source into a 2-channel handle writes 2. The source's block is returned as it
// is, and _result stays unused.
BlockView BusWriterBase::writeAudio(const SynthGraph& graph, int64_t count, bool replace) {
    _checkCount(count);
    const BlockView block = source_.calculatedSamples(graph, count);
    SynthesisEngine& engine = *graph.engine;
    ScratchBuses* scratch = graph._scratchBuses;
    const int64_t numBuses = scratch ? scratch->numBuses : engine.numAudioBuses();
    float* conversion = scratch ? scratch->conversionScratch.data() : engine._busAccumulateScratch().data();
    for (int64_t channel = 0; channel < block.channelCount && channel < maxChannels_; ++channel) {
        // A block shorter than the segment is not written at all, since copying count samples
        // would read past its end.
        if (!busInRange(bus_, channel, numBuses) || block.length < count) continue;
        const size_t index = static_cast<size_t>(bus_ + channel);
        float* target = (scratch ? scratch->buses[index] : engine.audioBuses()[index]) + graph.busOffset;
        const double* from = block.channel(channel);
        if (replace) {
            for (int64_t i = 0; i < count; ++i)
                target[i] = static_cast<float>(from[i]);
        } else {
            // Narrowing before adding makes this a float addition. Adding the double directly
            // would round after the sum and could give other bits.
            for (int64_t i = 0; i < count; ++i)
                conversion[i] = static_cast<float>(from[i]);
            for (int64_t i = 0; i < count; ++i)
                target[i] += conversion[i];
        }
        if (scratch) scratch->dirty[index] = 1;
    }
    return block;
}

BlockView BusWriterBase::writeControl(const SynthGraph& graph, int64_t count, bool replace) {
    _checkCount(count);
    const BlockView block = source_.calculatedSamples(graph, count);
    const auto buses = graph.engine->controlBuses();
    const int64_t numBuses = static_cast<int64_t>(buses.size());
    const int64_t channels = _result.channelCount();
    for (int64_t channel = 0; channel < channels; ++channel) {
        double* out = _result.channel(channel);
        // Channels that the source lacks repeat its channel 0: two source channels into three
        // buses give 0, 1, 0. With an empty block this stays -1, which means silence and an
        // untouched bus.
        int64_t sourceChannel = -1;
        if (channel < block.channelCount && block.length >= 1)
            sourceChannel = channel;
        else if (block.channelCount > 0 && block.length >= 1)
            sourceChannel = 0;
        if (!busInRange(bus_, channel, numBuses) || sourceChannel < 0) {
            std::fill_n(out, count, 0.0);
            continue;
        }
        // The last sample of the segment, or of the block if that is shorter: with count 64, a
        // full block is read at index 63 and a one-sample block at 0.
        const double value = block.channel(sourceChannel)[std::min(count, block.length) - 1];
        float& target = buses[static_cast<size_t>(bus_ + channel)];
        if (replace)
            target = static_cast<float>(value);
        else
            target += static_cast<float>(value);
        // Holds the source's value, not the bus's, so an additive writer's output does not show
        // what others added.
        std::fill_n(out, count, value);
    }
    return _result.view(count);
}

double BusWriterBase::controlBusValue(const SynthGraph& graph) const {
    const auto buses = graph.engine->controlBuses();
    if (!busInRange(bus_, 0, static_cast<int64_t>(buses.size()))) return 0.0;
    return buses[static_cast<size_t>(bus_)];
}

// The base gets one channel whatever the source's width, because writeAudio returns the source's
// block; outputChannelCount reports the real width.
AudioBusWriter::AudioBusWriter(ValidBus bus, ValidGeneratorInput source)
    : BusWriterBase(GeneratorConformance::audioGenerator, 1, requireAudio(bus, "an audio bus writer"),
                    std::move(source)) {}

int64_t AudioBusWriter::outputChannelCount() const {
    if (GeneratorBase* generator = source_.generator()) return generator->outputChannelCount();
    return 1;
}

ControlBusWriter::ControlBusWriter(ValidBus bus, ValidGeneratorInput source)
    : BusWriterBase(GeneratorConformance::blockRateControlGenerator,
                    handleChannels(requireControl(bus, "a control bus writer")), bus, std::move(source))
    , channels_(handleChannels(bus)) {}

} // namespace detail

Out::Audio::Audio(ValidBus bus, ValidGeneratorInput source)
    : AudioBusWriter(bus, std::move(source)) {}

// Adding lets several writers share a bus: 0.25 and 0.5 raise it by 0.75.
BlockView Out::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    return writeAudio(graph, count, false);
}

Out::Control::Control(ValidBus bus, ValidGeneratorInput source)
    : ControlBusWriter(bus, std::move(source)) {}

BlockView Out::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    return writeControl(graph, count, false);
}

ReplaceOut::Audio::Audio(ValidBus bus, ValidGeneratorInput source)
    : AudioBusWriter(bus, std::move(source)) {}

// Overwriting discards what earlier writers put on the bus in this segment, while later additive
// writers still add to it.
BlockView ReplaceOut::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    return writeAudio(graph, count, true);
}

ReplaceOut::Control::Control(ValidBus bus, ValidGeneratorInput source)
    : ControlBusWriter(bus, std::move(source)) {}

BlockView ReplaceOut::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    return writeControl(graph, count, true);
}

} // namespace QuenmoorSynth
