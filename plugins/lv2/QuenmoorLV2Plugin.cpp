#include "plugins/lv2/QuenmoorLV2Plugin.hpp"

#include "QuenmoorSynth/control/AUv3RingBuffer.hpp"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string_view>

namespace QuenmoorSynth {

std::string quenmoorLV2Symbol(const std::string& name) {
    std::string symbol;
    for (const char c : name)
        symbol += ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) ? c : '_';
    if (symbol.empty() || (symbol[0] >= '0' && symbol[0] <= '9')) symbol.insert(symbol.begin(), '_');
    return symbol;
}

namespace {
QuenmoorLV2Port fixedPort(QuenmoorLV2Port::Kind kind, const char* symbol, const char* name) {
    QuenmoorLV2Port port;
    port.kind = kind;
    port.symbol = symbol;
    port.name = name;
    return port;
}
} // namespace

std::vector<QuenmoorLV2Port> quenmoorLV2Ports(const QuenmoorLV2PluginClass& pluginClass,
                                              const QuenmoorAudioUnit& unit) {
    std::vector<QuenmoorLV2Port> ports;
    const auto add = [&](QuenmoorLV2Port port) {
        port.index = uint32_t(ports.size());
        ports.push_back(std::move(port));
    };
    const auto addAudio = [&](const std::vector<QuenmoorAUBusSpec>& buses, QuenmoorLV2Port::Kind kind,
                              const char* prefix) {
        for (size_t bus = 0; bus < buses.size(); ++bus)
            for (int64_t channel = 0; channel < buses[bus].channelCount; ++channel) {
                QuenmoorLV2Port port;
                port.kind = kind;
                port.symbol = std::string(prefix) + "_" + std::to_string(bus) + "_" + std::to_string(channel);
                port.name = buses[bus].name + " " + std::to_string(channel + 1);
                port.bus = int64_t(bus);
                port.channel = channel;
                add(std::move(port));
            }
    };
    addAudio(unit.inputBusSpecs(), QuenmoorLV2Port::Kind::audioInput, "in");
    addAudio(unit.outputBusSpecs(), QuenmoorLV2Port::Kind::audioOutput, "out");
    if (pluginClass.instrument) add(fixedPort(QuenmoorLV2Port::Kind::midiInput, "midi_in", "MIDI In"));
    for (const QuenmoorAUParameter& parameter : unit.parameterTree().parameters()) {
        QuenmoorLV2Port port;
        port.kind = QuenmoorLV2Port::Kind::controlInput;
        port.symbol = quenmoorLV2Symbol(parameter.identifier);
        port.name = parameter.name;
        port.address = parameter.address;
        port.parameter = parameter.identifier;
        port.minimum = parameter.minValue;
        port.maximum = parameter.maxValue;
        port.defaultValue = parameter.initialValue;
        add(std::move(port));
    }
    if (!unit.inputBusSpecs().empty())
        add(fixedPort(QuenmoorLV2Port::Kind::latencyOutput, "latency", "Latency"));
    return ports;
}

namespace {

std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    std::string result = text;
    // Turtle reads "1" as an integer and "1e+10" as a double; keep plain decimals where the value allows.
    if (result.find_first_of(".e") == std::string::npos) result += ".0";
    return result;
}

std::string quoted(const std::string& text) {
    std::string result = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') result += '\\';
        result += c;
    }
    return result + "\"";
}

} // namespace

std::string quenmoorLV2PluginTurtle(const QuenmoorLV2PluginClass& pluginClass) {
    const auto unit = pluginClass.make();
    const auto ports = quenmoorLV2Ports(pluginClass, *unit);
    const std::string& uri = pluginClass.uri;
    std::ostringstream out;
    out << "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
           "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
           "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix midi: <http://lv2plug.in/ns/ext/midi#> .\n"
           "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix rsz: <http://lv2plug.in/ns/ext/resize-port#> .\n"
           "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n\n";
    // One group per bus; two-channel buses are stereo pairs.
    const auto groups = [&](const std::vector<QuenmoorAUBusSpec>& buses, const char* prefix,
                            const char* kind) {
        for (size_t bus = 0; bus < buses.size(); ++bus) {
            out << "<" << uri << "#" << prefix << "_" << bus << ">\n    a pg:" << kind
                << (buses[bus].channelCount == 2 ? " , pg:StereoGroup" : "") << " ;\n    lv2:symbol \""
                << prefix << "_" << bus << "\" ;\n    rdfs:label " << quoted(buses[bus].name) << " .\n\n";
        }
    };
    groups(unit->inputBusSpecs(), "in", "InputGroup");
    groups(unit->outputBusSpecs(), "out", "OutputGroup");

    out << "<" << uri << ">\n    a lv2:Plugin , "
        << (pluginClass.instrument ? "lv2:InstrumentPlugin" : "lv2:AmplifierPlugin") << " ;\n    doap:name "
        << quoted(pluginClass.name) << " ;\n"
        << "    lv2:optionalFeature urid:map , lv2:hardRTCapable ;\n"
        << "    lv2:extensionData <http://lv2plug.in/ns/ext/state#interface> ;\n"
        << "    pg:mainOutput <" << uri << "#out_0> ;\n";
    if (!unit->inputBusSpecs().empty()) out << "    pg:mainInput <" << uri << "#in_0> ;\n";
    for (size_t i = 0; i < ports.size(); ++i) {
        const QuenmoorLV2Port& port = ports[i];
        out << (i == 0 ? "    lv2:port [\n" : "    ] , [\n");
        using Kind = QuenmoorLV2Port::Kind;
        const bool audio = port.kind == Kind::audioInput || port.kind == Kind::audioOutput;
        switch (port.kind) {
        case Kind::audioInput:
            out << "        a lv2:InputPort , lv2:AudioPort ;\n";
            break;
        case Kind::audioOutput:
            out << "        a lv2:OutputPort , lv2:AudioPort ;\n";
            break;
        case Kind::midiInput:
            out << "        a lv2:InputPort , atom:AtomPort ;\n        atom:bufferType atom:Sequence ;\n"
                   "        atom:supports midi:MidiEvent ;\n        lv2:designation lv2:control ;\n"
                   "        rsz:minimumSize "
                << quenmoorLV2MIDIBufferBytes << " ;\n";
            break;
        case Kind::controlInput:
            out << "        a lv2:InputPort , lv2:ControlPort ;\n        lv2:default "
                << number(port.defaultValue) << " ;\n        lv2:minimum " << number(port.minimum)
                << " ;\n        lv2:maximum " << number(port.maximum) << " ;\n";
            break;
        case Kind::latencyOutput:
            out << "        a lv2:OutputPort , lv2:ControlPort ;\n        lv2:designation lv2:latency ;\n"
                   "        lv2:portProperty lv2:reportsLatency , lv2:integer ;\n";
            break;
        }
        if (audio) {
            const auto& buses =
                port.kind == Kind::audioInput ? unit->inputBusSpecs() : unit->outputBusSpecs();
            out << "        pg:group <" << uri << "#" << (port.kind == Kind::audioInput ? "in" : "out") << "_"
                << port.bus << "> ;\n";
            if (buses[size_t(port.bus)].channelCount == 2)
                out << "        lv2:designation " << (port.channel == 0 ? "pg:left" : "pg:right") << " ;\n";
        }
        out << "        lv2:index " << port.index << " ;\n        lv2:symbol \"" << port.symbol
            << "\" ;\n        lv2:name " << quoted(port.name) << "\n";
    }
    out << "    ] .\n";
    return out.str();
}

std::string quenmoorLV2StateKey(const QuenmoorLV2PluginClass& pluginClass) {
    return pluginClass.uri + "#parameterValues";
}

namespace {

std::string presetURI(const QuenmoorLV2PluginClass& pluginClass, size_t number) {
    return pluginClass.uri + "#preset_" + std::to_string(number);
}

/// A factory preset's settings in the full state's JSON shape.
nlohmann::json presetValues(const QuenmoorAUFactoryPreset& preset) {
    nlohmann::json values = {{quenmoorAUFullStateScalarKey, preset.scalarValues}};
    if (!preset.sourceSlots.empty()) {
        nlohmann::json sources = nlohmann::json::object(), types = nlohmann::json::object();
        for (const auto& [name, descriptor] : preset.sourceSlots) {
            sources[name] = descriptor.parameters;
            types[name] = descriptor.typeID;
        }
        values[quenmoorAUFullStateSourcesKey] = sources;
        values[quenmoorAUFullStateSourceTypesKey] = types;
    }
    return values;
}

std::string longString(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "\"\"\"" + escaped + "\"\"\"";
}

} // namespace

std::string quenmoorLV2PresetsTurtle(const QuenmoorLV2PluginClass& pluginClass) {
    const auto unit = pluginClass.make();
    const auto ports = quenmoorLV2Ports(pluginClass, *unit);
    const auto presets = unit->factoryPresetsForQuenmoor();
    std::ostringstream out;
    out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
           "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix rsz: <http://lv2plug.in/ns/ext/resize-port#> .\n"
           "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
        << "<" << quenmoorLV2StateKey(pluginClass)
        << ">\n    a rdf:Property ;\n    rdfs:label \"parameter values\" ;\n"
           "    rdfs:comment \"The plug-in's parameter values and sources as JSON text.\" .\n";
    for (size_t index = 0; index < presets.size(); ++index) {
        const QuenmoorAUFactoryPreset& preset = presets[index];
        out << "\n<" << presetURI(pluginClass, index) << ">\n    a pset:Preset ;\n    lv2:appliesTo <"
            << pluginClass.uri << "> ;\n    rdfs:label " << quoted(preset.name) << " ;\n";
        // The scalars as port values for every host, and the whole setting (sources too) as state.
        for (const QuenmoorLV2Port& port : ports) {
            if (port.kind != QuenmoorLV2Port::Kind::controlInput) continue;
            for (const QuenmoorAUParameter& parameter : unit->parameterTree().parameters())
                if (parameter.address == port.address) {
                    const auto value = preset.scalarValues.find(parameter.identifier);
                    if (value != preset.scalarValues.end())
                        out << "    lv2:port [\n        lv2:symbol \"" << port.symbol
                            << "\" ;\n        pset:value " << number(value->second) << "\n    ] ;\n";
                }
        }
        out << "    state:state [\n        <" << quenmoorLV2StateKey(pluginClass) << "> "
            << longString(presetValues(preset).dump()) << "\n    ] .\n";
    }
    return out.str();
}

std::string quenmoorLV2ManifestTurtle(const QuenmoorLV2PluginClass& pluginClass, const std::string& binary,
                                      const std::string& pluginTurtle) {
    std::string manifest = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                           "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n<" +
                           pluginClass.uri + ">\n    a lv2:Plugin ;\n    lv2:binary <" + binary +
                           "> ;\n    rdfs:seeAlso <" + pluginTurtle + "> , <presets.ttl> .\n";
    const size_t presets = pluginClass.make()->factoryPresetsForQuenmoor().size();
    for (size_t number = 0; number < presets; ++number)
        manifest += "\n<" + presetURI(pluginClass, number) + ">\n    a pset:Preset ;\n    lv2:appliesTo <" +
                    pluginClass.uri + "> ;\n    rdfs:seeAlso <presets.ttl> .\n";
    return manifest;
}

namespace {

/// The most MIDI events of one frame that run() gathers before it hands them on; more are handed on in parts
/// of this size, so that none is lost (a note-off after a dense controller stream least of all).
constexpr size_t midiEventsPerPart = 1024;

struct Instance {
    std::shared_ptr<QuenmoorAudioUnit> unit;
    double sampleRate = 0;
    std::vector<QuenmoorLV2Port> ports;
    std::vector<void*> connections;
    int64_t maxFrames = 0;
    bool active = false;
    LV2_URID midiEvent = 0;
    LV2_URID stateKey = 0;
    LV2_URID stringType = 0;
    std::vector<QuenmoorAURenderEvent> events;
    // Per output bus: the channel pointers of one chunk, and the port numbers they come from.
    std::vector<std::vector<uint32_t>> outputPorts;
    std::vector<std::vector<float*>> outputPointers;
    std::vector<std::vector<uint32_t>> inputPorts;
    std::vector<std::vector<const float*>> inputPointers;
    std::vector<std::unique_ptr<AUv3RingBuffer>> inputFifos;
    std::vector<float> silence;
    std::vector<uint32_t> controlPorts;
    std::vector<float> lastSeen;
    /// For each port, its place in controlPorts, or -1: connectPort() may run every cycle, on the audio
    /// thread.
    std::vector<int32_t> controlIndexOfPort;
    uint32_t latencyPort = UINT32_MAX;
    uint32_t midiPort = UINT32_MAX;
    int64_t framesRendered = 0;
};

LV2_Handle instantiate(const LV2_Descriptor*, double sampleRate, const char*,
                       const LV2_Feature* const* features) {
    if (!(sampleRate > 0)) return nullptr;
    try {
        auto instance = std::make_unique<Instance>();
        instance->unit = quenmoorLV2PluginClass().make();
        instance->sampleRate = sampleRate;
        instance->ports = quenmoorLV2Ports(quenmoorLV2PluginClass(), *instance->unit);
        instance->connections.assign(instance->ports.size(), nullptr);
        instance->controlIndexOfPort.assign(instance->ports.size(), -1);
        instance->maxFrames = instance->unit->quenmoorMaxFramesToRender();
        for (const LV2_Feature* const* feature = features; feature && *feature; ++feature)
            if (std::strcmp((*feature)->URI, LV2_URID__map) == 0) {
                auto* map = static_cast<LV2_URID_Map*>((*feature)->data);
                instance->midiEvent = map->map(map->handle, LV2_MIDI__MidiEvent);
                instance->stateKey =
                    map->map(map->handle, quenmoorLV2StateKey(quenmoorLV2PluginClass()).c_str());
                instance->stringType = map->map(map->handle, LV2_ATOM__String);
            }
        instance->events.reserve(midiEventsPerPart);
        const auto& unit = *instance->unit;
        instance->outputPorts.resize(unit.outputBusSpecs().size());
        instance->outputPointers.resize(unit.outputBusSpecs().size());
        instance->inputPorts.resize(unit.inputBusSpecs().size());
        instance->inputPointers.resize(unit.inputBusSpecs().size());
        for (const QuenmoorLV2Port& port : instance->ports) {
            switch (port.kind) {
            case QuenmoorLV2Port::Kind::audioOutput:
                instance->outputPorts[size_t(port.bus)].push_back(port.index);
                break;
            case QuenmoorLV2Port::Kind::audioInput:
                instance->inputPorts[size_t(port.bus)].push_back(port.index);
                break;
            case QuenmoorLV2Port::Kind::controlInput:
                instance->controlIndexOfPort[port.index] = int32_t(instance->controlPorts.size());
                instance->controlPorts.push_back(port.index);
                instance->lastSeen.push_back(port.defaultValue);
                break;
            case QuenmoorLV2Port::Kind::latencyOutput:
                instance->latencyPort = port.index;
                break;
            case QuenmoorLV2Port::Kind::midiInput:
                instance->midiPort = port.index;
                break;
            }
        }
        for (size_t bus = 0; bus < instance->outputPorts.size(); ++bus)
            instance->outputPointers[bus].resize(instance->outputPorts[bus].size());
        for (size_t bus = 0; bus < instance->inputPorts.size(); ++bus) {
            instance->inputPointers[bus].resize(instance->inputPorts[bus].size());
            instance->inputFifos.push_back(std::make_unique<AUv3RingBuffer>(
                int64_t(instance->inputPorts[bus].size()), instance->maxFrames + 2 * unit.blockSize()));
        }
        instance->silence.assign(size_t(instance->maxFrames), 0.0f);
        return instance.release();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", quenmoorLV2PluginClass().name.c_str(), error.what());
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto& instance = *static_cast<Instance*>(handle);
    if (port >= instance.connections.size()) return;
    // A control port connected anew holds the host's value, which the next run hands on whatever it is.
    if (data != instance.connections[port])
        if (const int32_t control = instance.controlIndexOfPort[port]; control >= 0)
            instance.lastSeen[size_t(control)] = std::numeric_limits<float>::quiet_NaN();
    instance.connections[port] = data;
}

void activate(LV2_Handle handle) {
    auto& instance = *static_cast<Instance*>(handle);
    try {
        instance.unit->allocateRenderResources(instance.sampleRate, instance.maxFrames);
        if (quenmoorLV2PluginClass().activated) quenmoorLV2PluginClass().activated(*instance.unit);
        instance.active = true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", quenmoorLV2PluginClass().name.c_str(), error.what());
        instance.active = false;
    }
    // Host input waits one block in its queue: the first block the engine pulls is silence.
    const int64_t blockSize = instance.unit->blockSize();
    for (auto& fifo : instance.inputFifos) {
        fifo->reset();
        std::vector<const float*> zeros(size_t(fifo->channelCount()), instance.silence.data());
        for (int64_t left = blockSize; left > 0;) {
            const int64_t count = std::min<int64_t>(left, instance.maxFrames);
            fifo->write(zeros, count);
            left -= count;
        }
    }
    instance.framesRendered = 0;
}

/// The run's MIDI input, or none.
const LV2_Atom_Sequence* midiSequence(const Instance& instance) {
    if (instance.midiPort == UINT32_MAX) return nullptr;
    return static_cast<const LV2_Atom_Sequence*>(instance.connections[instance.midiPort]);
}

/// Hands the events gathered so far to the unit.
void handOnEvents(Instance& instance) {
    if (instance.events.empty()) return;
    instance.unit->deliverMIDI(instance.events);
    instance.events.clear();
}

/// Renders the run's frames [from, to): the host input of those frames joins its queues, and the engine's
/// output fills the output ports, in parts of at most the maximum frames.
void renderFrames(Instance& instance, int64_t from, int64_t to, const AUv3Driver::PullInput& pull) {
    for (int64_t offset = from; offset < to;) {
        const int64_t chunk = std::min(to - offset, instance.maxFrames);
        for (size_t bus = 0; bus < instance.inputFifos.size(); ++bus) {
            auto& pointers = instance.inputPointers[bus];
            for (size_t channel = 0; channel < pointers.size(); ++channel) {
                const auto* data =
                    static_cast<const float*>(instance.connections[instance.inputPorts[bus][channel]]);
                pointers[channel] = data ? data + offset : instance.silence.data();
            }
            instance.inputFifos[bus]->write(pointers, chunk);
        }
        for (size_t bus = 0; bus < instance.outputPorts.size(); ++bus) {
            auto& pointers = instance.outputPointers[bus];
            bool connected = true;
            for (size_t channel = 0; channel < pointers.size(); ++channel) {
                auto* data = static_cast<float*>(instance.connections[instance.outputPorts[bus][channel]]);
                connected = connected && data;
                pointers[channel] = data ? data + offset : nullptr;
            }
            int32_t status = quenmoorAUErrUninitialized;
            if (instance.active && connected)
                status = instance.unit->render(chunk, int64_t(bus), pointers, {},
                                               instance.inputFifos.empty() ? nullptr : &pull);
            if (status != quenmoorAUNoErr)
                for (float* pointer : pointers)
                    if (pointer) std::fill(pointer, pointer + chunk, 0.0f);
        }
        offset += chunk;
    }
}

void run(LV2_Handle handle, uint32_t sampleCount) {
    auto& instance = *static_cast<Instance*>(handle);
    const int64_t frames = sampleCount;
    for (size_t i = 0; i < instance.controlPorts.size(); ++i) {
        const auto* value = static_cast<const float*>(instance.connections[instance.controlPorts[i]]);
        // Only changes go to the node, so values set by the synthesizer's own routines are not overwritten.
        if (!value || *value == instance.lastSeen[i]) continue;
        instance.lastSeen[i] = *value;
        // Hosts hand on whatever they were given: a value outside the port's range is played at the range's
        // end, which is also what the next save writes. A value that is no number is not played at all.
        if (std::isnan(*value)) continue;
        const QuenmoorLV2Port& port = instance.ports[instance.controlPorts[i]];
        instance.unit->parameterTree().observeValue(port.address,
                                                    std::clamp(*value, port.minimum, port.maximum));
    }
    if (instance.latencyPort != UINT32_MAX)
        if (auto* latency = static_cast<float*>(instance.connections[instance.latencyPort]))
            *latency = float(instance.unit->blockSize());

    // Each engine block takes one block of the host input queued so far.
    const auto pullBlock = [&instance](int64_t frameCount, int64_t bus, std::span<float*> buffers) {
        AUv3RingBuffer& fifo = *instance.inputFifos[size_t(bus)];
        const int64_t available = std::min(frameCount, fifo.availableToRead());
        fifo.read(std::span<float* const>(buffers.data(), buffers.size()), int64_t(buffers.size()),
                  available);
        for (float* buffer : buffers)
            if (buffer) std::fill(buffer + available, buffer + frameCount, 0.0f);
        return quenmoorAUNoErr;
    };
    const AUv3Driver::PullInput pull = pullBlock;

    // The audio before each event is rendered before the event is handed on: the engine then takes it at
    // the first block it renders after the event's frame. Events of one frame go together, in order, in
    // parts of at most midiEventsPerPart.
    int64_t rendered = 0;
    instance.events.clear();
    const LV2_Atom_Sequence* sequence = midiSequence(instance);
    if (sequence && instance.midiEvent != 0 && instance.active) {
        LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
            if (event->body.type != instance.midiEvent || event->body.size == 0) continue;
            const auto* bytes = reinterpret_cast<const uint8_t*>(LV2_ATOM_BODY_CONST(&event->body));
            // System exclusive and stray data bytes are not handed on.
            if (bytes[0] < 0x80 || bytes[0] == 0xF0) continue;
            // A host's sequence is in time order; an event out of it, or past the run, counts as played
            // where the run has got to.
            const int64_t frame = std::clamp<int64_t>(event->time.frames, rendered, frames);
            if (frame > rendered) {
                handOnEvents(instance);
                renderFrames(instance, rendered, frame, pull);
                rendered = frame;
            }
            if (instance.events.size() == midiEventsPerPart) handOnEvents(instance);
            QuenmoorAURenderEvent renderEvent;
            renderEvent.sampleTime = instance.framesRendered + frame;
            renderEvent.status = bytes[0];
            renderEvent.data1 = event->body.size > 1 ? bytes[1] : 0;
            renderEvent.data2 = event->body.size > 2 ? bytes[2] : 0;
            instance.events.push_back(renderEvent);
        }
    }
    handOnEvents(instance);
    renderFrames(instance, rendered, frames, pull);
    instance.framesRendered += frames;
}

void deactivate(LV2_Handle handle) {
    auto& instance = *static_cast<Instance*>(handle);
    if (instance.active && quenmoorLV2PluginClass().deactivating)
        quenmoorLV2PluginClass().deactivating(*instance.unit);
    instance.unit->deallocateRenderResources();
    instance.active = false;
}

void cleanup(LV2_Handle handle) {
    delete static_cast<Instance*>(handle);
}

// The deepest nesting of arrays and objects a restored state may have. Our own settings nest three deep
// (values, sources, one source's settings); a state file nested far deeper is refused before it is parsed,
// because copying and walking such a value recurses once per level and would overflow the host's stack.
constexpr size_t maxStateNesting = 32;

/// What a restore reads of a state's text before parsing it: whether it opens more than maxStateNesting
/// arrays and objects inside one another, and how many commas it holds between entries. Brackets and commas
/// inside strings do not count; the text need not be valid JSON (the parser judges that afterwards).
struct TextShape {
    bool tooDeep = false;
    size_t separators = 0;
};

TextShape shapeOf(std::string_view text) {
    TextShape shape;
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ',') {
            ++shape.separators;
        } else if (c == '{' || c == '[') {
            if (++depth > maxStateNesting) {
                shape.tooDeep = true;
                return shape;
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return shape;
}

/// What a restore measures of a parsed state before it applies it.
struct StateSize {
    /// Members of objects and elements of arrays, at any depth.
    size_t entries = 0;
    /// The length of the first key or string longer than the bound, or 0.
    size_t longString = 0;
};

/// Walks `value` until it has seen more than quenmoorLV2MaxStateEntries entries or a key or string longer
/// than quenmoorLV2MaxStateStringBytes. Recurses once per level of nesting, which the caller has bounded.
void measureState(const nlohmann::json& value, StateSize& size) {
    const auto overBounds = [&] { return size.entries > quenmoorLV2MaxStateEntries || size.longString > 0; };
    if (value.is_string()) {
        const size_t length = value.get_ref<const std::string&>().size();
        if (length > quenmoorLV2MaxStateStringBytes) size.longString = length;
    } else if (value.is_object()) {
        for (auto entry = value.begin(); entry != value.end() && !overBounds(); ++entry) {
            ++size.entries;
            if (entry.key().size() > quenmoorLV2MaxStateStringBytes) size.longString = entry.key().size();
            measureState(entry.value(), size);
        }
    } else if (value.is_array()) {
        for (auto entry = value.begin(); entry != value.end() && !overBounds(); ++entry) {
            ++size.entries;
            measureState(*entry, size);
        }
    }
}

/// A restore refused for its size, said on the host's standard error: the plug-in, what and the bound.
LV2_State_Status refusedForEntries() {
    std::fprintf(stderr, "%s: state refused: it holds more than the %zu entries a state may hold\n",
                 quenmoorLV2PluginClass().name.c_str(), quenmoorLV2MaxStateEntries);
    return LV2_STATE_ERR_BAD_TYPE;
}

LV2_State_Status refusedForSize(const char* what, size_t bytes, size_t limit) {
    std::fprintf(stderr, "%s: state refused: %s of %zu bytes is larger than the %zu bytes a state may hold\n",
                 quenmoorLV2PluginClass().name.c_str(), what, bytes, limit);
    return LV2_STATE_ERR_BAD_TYPE;
}

/// The JSON text with every number too large for a double written as the largest double of its sign. Such a
/// number is valid JSON, but the parser refuses the whole text for it; as the largest double it is out of
/// every range like any other value too large, so a restore holds it to its parameter's range, or skips it
/// where a 32-bit float must hold it, and the entries beside it are read. Numbers inside strings and text
/// that is no number are left as they are.
std::string withOverflowingNumbersAtTheLimit(std::string_view text) {
    static const locale_t numbers = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    std::string result;
    result.reserve(text.size());
    bool inString = false;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString || c == '"' || !(c == '-' || (c >= '0' && c <= '9'))) {
            if (inString && c == '\\' && i + 1 < text.size()) {
                result.append(text.substr(i, 2)); // the escaped character cannot end the string
                i += 2;
                continue;
            }
            if (c == '"') inString = !inString;
            result += c;
            ++i;
            continue;
        }
        const size_t end = std::min(text.find_first_not_of("0123456789+-.eE", i), text.size());
        const std::string token(text.substr(i, end - i));
        char* parsed = nullptr;
        const double value = numbers ? strtod_l(token.c_str(), &parsed, numbers) : 0.0;
        if (numbers && parsed == token.c_str() + token.size() && std::isinf(value)) {
            // Written without the locale too: a host's decimal comma would break the JSON.
            char limit[32];
            const auto written = std::to_chars(limit, limit + sizeof limit,
                                               std::copysign(std::numeric_limits<double>::max(), value));
            result.append(limit, written.ptr);
        } else {
            result += token;
        }
        i = end;
    }
    return result;
}

/// A connected control port holds its parameter's value as the host shows, saves and automates it: the
/// state's copy of that value is left out of a restore (a session reopened in a host plays the level its
/// mixer shows), and the port's value is handed to the synthesizer again at the next run, whatever a restore
/// or preset did to the parameter meanwhile.
void leaveOutPortValues(Instance& instance, nlohmann::json& settings) {
    nlohmann::json* scalars = nullptr;
    if (settings.contains(quenmoorAUFullStateScalarKey))
        scalars = &settings[quenmoorAUFullStateScalarKey];
    else if (!settings.contains(quenmoorAUFullStateSourcesKey))
        scalars = &settings; // the older flat form
    for (size_t i = 0; i < instance.controlPorts.size(); ++i) {
        const QuenmoorLV2Port& port = instance.ports[instance.controlPorts[i]];
        if (instance.connections[port.index] == nullptr) continue;
        if (scalars != nullptr && scalars->is_object()) scalars->erase(port.parameter);
        instance.lastSeen[i] = std::numeric_limits<float>::quiet_NaN();
    }
}

// The state is the full state's parameter values as JSON text under one key. Hosts call these outside run().
LV2_State_Status saveState(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle stateHandle,
                           uint32_t, const LV2_Feature* const*) {
    auto& instance = *static_cast<Instance*>(handle);
    if (instance.stateKey == 0) return LV2_STATE_ERR_NO_FEATURE;
    try {
        const auto state = instance.unit->fullState();
        const std::string text = state ? (*state)[quenmoorAUFullStateKey].dump() : std::string("{}");
        return store(stateHandle, instance.stateKey, text.c_str(), text.size() + 1, instance.stringType,
                     LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    } catch (const std::exception&) {
        return LV2_STATE_ERR_UNKNOWN;
    }
}

LV2_State_Status restoreState(LV2_Handle handle, LV2_State_Retrieve_Function retrieve,
                              LV2_State_Handle stateHandle, uint32_t, const LV2_Feature* const*) {
    auto& instance = *static_cast<Instance*>(handle);
    if (instance.stateKey == 0) return LV2_STATE_ERR_NO_FEATURE;
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const auto* data =
        static_cast<const char*>(retrieve(stateHandle, instance.stateKey, &size, &type, &flags));
    // A state without our key (a host's first restore) leaves the values as they are.
    if (!data || type != instance.stringType) return LV2_STATE_SUCCESS;
    // The text comes from a file: anything but a JSON object is refused, and wrong entries are ignored. Its
    // size is judged before anything reads it (the host's size counts the closing zero).
    if (size > quenmoorLV2MaxStateBytes + 1)
        return refusedForSize("a text", size - 1, quenmoorLV2MaxStateBytes);
    const std::string_view text(data, strnlen(data, size));
    if (text.size() > quenmoorLV2MaxStateBytes)
        return refusedForSize("a text", text.size(), quenmoorLV2MaxStateBytes);
    const TextShape shape = shapeOf(text);
    if (shape.tooDeep) return LV2_STATE_ERR_BAD_TYPE;
    // In JSON every comma outside a string stands between two entries of one array or object, so there is
    // one entry more than commas: too many are refused before the parser builds them.
    if (shape.separators >= quenmoorLV2MaxStateEntries) return refusedForEntries();
    const nlohmann::json values =
        nlohmann::json::parse(withOverflowingNumbersAtTheLimit(text), nullptr, false);
    if (!values.is_object()) return LV2_STATE_ERR_BAD_TYPE;
    StateSize measured;
    measureState(values, measured);
    if (measured.longString > 0)
        return refusedForSize("a key or string", measured.longString, quenmoorLV2MaxStateStringBytes);
    if (measured.entries > quenmoorLV2MaxStateEntries) return refusedForEntries();
    nlohmann::json settings = values;
    leaveOutPortValues(instance, settings);
    try {
        instance.unit->setFullState(nlohmann::json{{quenmoorAUFullStateKey, std::move(settings)}});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", quenmoorLV2PluginClass().name.c_str(), error.what());
        return LV2_STATE_ERR_UNKNOWN;
    }
    return LV2_STATE_SUCCESS;
}

const void* extensionData(const char* uri) {
    static const LV2_State_Interface state{saveState, restoreState};
    return std::strcmp(uri, LV2_STATE__interface) == 0 ? &state : nullptr;
}

} // namespace

} // namespace QuenmoorSynth

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    using namespace QuenmoorSynth;
    static const LV2_Descriptor descriptor{quenmoorLV2PluginClass().uri.c_str(),
                                           instantiate,
                                           connectPort,
                                           activate,
                                           run,
                                           deactivate,
                                           cleanup,
                                           extensionData};
    return index == 0 ? &descriptor : nullptr;
}
