#pragma once

// A plug-in unit as an LV2 plug-in. One unit class makes one plug-in: its source names the class with
// QM_LV2_PLUGIN, and the same source is built twice, into the plug-in's module (which exports
// lv2_descriptor()) and into a small program that writes the bundle's Turtle files at build time from the
// unit's buses and parameter tree, so the ports the host reads always match the ports the module serves.
//
// Ports, in this order: one audio input per input channel ("in_<bus>_<channel>"), one audio output per output
// channel ("out_<bus>_<channel>"), the MIDI input ("midi_in", an atom sequence) for instruments, one control
// input per parameter in address order, and for effects the latency output: host input reaches the engine
// one block later than the host gives it, because the engine renders whole blocks.
//
// MIDI. A run renders up to each event's frame before it hands the event on, so a note starts where the host
// placed it (at the engine block that begins at or after its frame, as in the library's own engine) rather
// than at the start of the host's buffer. The MIDI port asks hosts for a buffer of
// quenmoorLV2MIDIBufferBytes, room for an event on every frame of a 4096-frame cycle: a host that sized it
// for fewer would drop the events past its end, the note-off after a dense controller stream among them.
//
// Control ports belong to the host: their values are what it shows, saves and automates. A state's copy of a
// parameter's value is therefore applied only to a parameter whose port the host has not connected; a
// connected port's value wins, and is handed to the synthesizer again at the next run.
//
// State: one property, the full state's parameter values as JSON text (quenmoorLV2StateKey). A state is a few
// parameters' values and sources, some kilobytes; the text a host hands to a restore comes from a file, so
// a text larger than quenmoorLV2MaxStateBytes, one holding more than quenmoorLV2MaxStateEntries entries, or
// one holding a key or a string longer than quenmoorLV2MaxStateStringBytes, is refused before it is applied,
// and the values stay as they were.

#include "QuenmoorSynth/control/QuenmoorAudioUnit.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QuenmoorSynth {

struct QuenmoorLV2PluginClass {
    std::string uri;
    std::string name;
    /// Instruments take MIDI and are shown as instruments; effects are shown as amplifiers.
    bool instrument = false;
    std::shared_ptr<QuenmoorAudioUnit> (*make)() = nullptr;
    /// Called after each activation built the unit's engine, and before each deactivation drops it.
    void (*activated)(QuenmoorAudioUnit&) = nullptr;
    void (*deactivating)(QuenmoorAudioUnit&) = nullptr;
};

struct QuenmoorLV2Port {
    enum class Kind { audioInput, audioOutput, midiInput, controlInput, latencyOutput };
    Kind kind = Kind::audioOutput;
    uint32_t index = 0;
    std::string symbol;
    std::string name;
    /// Audio ports: the bus and the channel in it. Control inputs: the parameter's address.
    int64_t bus = 0;
    int64_t channel = 0;
    uint64_t address = 0;
    /// Control inputs: the parameter's name, the key of its value in the state.
    std::string parameter;
    float minimum = 0, maximum = 0, defaultValue = 0;
};

/// The ports of `unit`, in index order.
std::vector<QuenmoorLV2Port> quenmoorLV2Ports(const QuenmoorLV2PluginClass& pluginClass,
                                              const QuenmoorAudioUnit& unit);

/// A parameter name as a port symbol: letters, digits and underscores, not starting with a digit.
std::string quenmoorLV2Symbol(const std::string& name);

/// The URI of the one state property: the full state's parameter values as JSON text.
std::string quenmoorLV2StateKey(const QuenmoorLV2PluginClass& pluginClass);

/// The MIDI input's minimum buffer size (rsz:minimumSize): an event of up to three bytes takes 24 bytes of
/// an atom sequence, so 128 KiB carry 5 461 events in one cycle.
inline constexpr size_t quenmoorLV2MIDIBufferBytes = size_t(128) << 10;

/// The largest state text a restore reads: 1 MiB.
inline constexpr size_t quenmoorLV2MaxStateBytes = size_t(1) << 20;
/// The most entries (members of objects and elements of arrays, at any depth) in a state a restore reads.
inline constexpr size_t quenmoorLV2MaxStateEntries = 4096;
/// The longest key or string (a parameter's name, a source's type identifier) in a state a restore reads,
/// in bytes of UTF-8 once the JSON escapes are read.
inline constexpr size_t quenmoorLV2MaxStateStringBytes = 1024;

/// The factory presets as LV2 presets (presets.ttl): port values and the same settings as state.
std::string quenmoorLV2PresetsTurtle(const QuenmoorLV2PluginClass& pluginClass);

/// The plug-in's Turtle description (the text of <binary>.ttl) and its manifest.
std::string quenmoorLV2PluginTurtle(const QuenmoorLV2PluginClass& pluginClass);
std::string quenmoorLV2ManifestTurtle(const QuenmoorLV2PluginClass& pluginClass, const std::string& binary,
                                      const std::string& pluginTurtle);

/// The plug-in class of the module; QM_LV2_PLUGIN defines it.
const QuenmoorLV2PluginClass& quenmoorLV2PluginClass();

} // namespace QuenmoorSynth

#define QM_LV2_PLUGIN(Unit, URI, NAME, INSTRUMENT)                                                           \
    const QuenmoorSynth::QuenmoorLV2PluginClass& QuenmoorSynth::quenmoorLV2PluginClass() {                   \
        static const QuenmoorLV2PluginClass pluginClass{                                                     \
            URI, NAME, INSTRUMENT,                                                                           \
            []() -> std::shared_ptr<QuenmoorAudioUnit> { return QuenmoorAudioUnit::create<Unit>(); }};       \
        return pluginClass;                                                                                  \
    }

/// An instrument whose unit class has startVoices() and stopVoices(), called after activation and before
/// deactivation.
#define QM_LV2_INSTRUMENT(Unit, URI, NAME)                                                                   \
    const QuenmoorSynth::QuenmoorLV2PluginClass& QuenmoorSynth::quenmoorLV2PluginClass() {                   \
        static const QuenmoorLV2PluginClass pluginClass{                                                     \
            URI,                                                                                             \
            NAME,                                                                                            \
            true,                                                                                            \
            []() -> std::shared_ptr<QuenmoorAudioUnit> { return QuenmoorAudioUnit::create<Unit>(); },        \
            [](QuenmoorAudioUnit& unit) { static_cast<Unit&>(unit).startVoices(); },                         \
            [](QuenmoorAudioUnit& unit) { static_cast<Unit&>(unit).stopVoices(); }};                         \
        return pluginClass;                                                                                  \
    }
