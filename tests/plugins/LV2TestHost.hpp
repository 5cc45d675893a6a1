#pragma once

// What the plug-in tests' small hosts share: a URI map (with its reverse) for the features, an atom
// sequence of MIDI events built in place, a sound file read back, and the pitch of a recorded tone.

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace LV2TestHost {

struct URIDMap {
    std::vector<std::string> uris;
    LV2_URID_Map map{this, [](LV2_URID_Map_Handle handle, const char* uri) -> LV2_URID {
                         auto& self = *static_cast<URIDMap*>(handle);
                         for (size_t i = 0; i < self.uris.size(); ++i)
                             if (self.uris[i] == uri) return LV2_URID(i + 1);
                         self.uris.push_back(uri);
                         return LV2_URID(self.uris.size());
                     }};
    LV2_URID_Unmap unmap{this, [](LV2_URID_Unmap_Handle handle, LV2_URID urid) -> const char* {
                             auto& self = *static_cast<URIDMap*>(handle);
                             return urid >= 1 && urid <= self.uris.size() ? self.uris[urid - 1].c_str()
                                                                          : nullptr;
                         }};
    LV2_Feature feature{LV2_URID__map, &map};
    LV2_Feature unmapFeature{LV2_URID__unmap, &unmap};
    const LV2_Feature* features[3] = {&feature, &unmapFeature, nullptr};
    LV2_URID operator()(const char* uri) { return map.map(map.handle, uri); }
};

/// An atom sequence of up to `capacity` three-byte MIDI events, built in place: room for a dense controller
/// stream in one run.
struct MIDISequence {
    static constexpr size_t capacity = 4100;
    struct Event {
        LV2_Atom_Event header;
        uint8_t bytes[8];
    };
    explicit MIDISequence(LV2_URID sequenceType) {
        sequence.atom.type = sequenceType;
        clear();
    }
    void clear() {
        sequence.atom.size = sizeof(LV2_Atom_Sequence_Body);
        count = 0;
    }
    /// False when the sequence is full.
    bool add(LV2_URID midiType, int64_t frame, uint8_t status, uint8_t data1, uint8_t data2) {
        if (count == capacity) return false;
        Event& event = events[count++];
        event.header.time.frames = frame;
        event.header.body.type = midiType;
        event.header.body.size = 3;
        event.bytes[0] = status;
        event.bytes[1] = data1;
        event.bytes[2] = data2;
        sequence.atom.size += sizeof(Event);
        return true;
    }
    LV2_Atom_Sequence sequence{};
    Event events[capacity]{};
    size_t count = 0;
};
static_assert(sizeof(MIDISequence::Event) % 8 == 0);

/// `command` as an outside host runs it here. Under the address sanitizer our plug-ins need its runtime,
/// which hosts not built with it lack: the runtime this process loaded is preloaded into the host alone, with
/// the runtime's link-order check off (stdbuf preloads a library of its own) and leak checking off (the
/// host's leaks are not ours). Elsewhere the command is unchanged.
inline std::vector<std::string> hostCommand(std::vector<std::string> command) {
#if defined(__SANITIZE_ADDRESS__)
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t at = line.find('/');
        if (at == std::string::npos || line.find("/libasan.so", at) == std::string::npos) continue;
        command.insert(command.begin(), {"env", "LD_PRELOAD=" + line.substr(at),
                                         "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
        break;
    }
#endif
    return command;
}

/// Rising zero crossings per second over `samples`, which hold one unbroken tone.
inline double frequency(const std::vector<float>& samples, double sampleRate) {
    int64_t first = -1, last = -1, crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (first < 0) first = int64_t(i);
            last = int64_t(i);
            ++crossings;
        }
    return crossings < 2 ? 0.0 : double(crossings - 1) * sampleRate / double(last - first);
}

/// The pitch of a recording whose tone may stop and start again: the median distance between rising zero
/// crossings, so the silent gaps between notes do not count.
inline double medianPeriodFrequency(const std::vector<float>& samples, double sampleRate) {
    std::vector<int64_t> periods;
    int64_t previous = -1;
    for (size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (previous >= 0) periods.push_back(int64_t(i) - previous);
            previous = int64_t(i);
        }
    if (periods.empty()) return 0.0;
    std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
    return sampleRate / double(periods[periods.size() / 2]);
}

/// A sound file read back through libsndfile: its first channel, frames, channels and rate.
struct SoundFile {
    std::vector<float> firstChannel;
    int64_t frames = 0;
    int channels = 0;
    double sampleRate = 0;
};

/// The file's first channel and shape; no samples (and zero frames) when it cannot be read.
inline SoundFile readSoundFile(const std::filesystem::path& file) {
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    if (!handle) return {};
    std::vector<float> samples(size_t(info.frames * info.channels));
    sf_readf_float(handle, samples.data(), info.frames);
    sf_close(handle);
    SoundFile read{std::vector<float>(size_t(info.frames)), info.frames, info.channels,
                   double(info.samplerate)};
    for (int64_t i = 0; i < info.frames; ++i)
        read.firstChannel[size_t(i)] = samples[size_t(i * info.channels)];
    return read;
}

} // namespace LV2TestHost
