#include "QuenmoorSynth/drivers/JackDeviceSelection.hpp"

#include <jack/jack.h>

#include <algorithm>

namespace QuenmoorSynth {

namespace {

/// The server's physical audio ports of one direction, in the server's order. JACK lists ports from the
/// graph's point of view: playback ports take input (JackPortIsInput), capture ports give output.
std::vector<std::string> physicalPorts(jack_client_t* client, unsigned long direction, int64_t wanted) {
    std::vector<std::string> names;
    if (wanted <= 0) return names;
    const char** ports =
        jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | direction);
    if (ports == nullptr) return names; // none of that direction: the channels stay unconnected
    for (size_t i = 0; ports[i] != nullptr && static_cast<int64_t>(names.size()) < wanted; ++i)
        names.emplace_back(ports[i]);
    jack_free(ports);
    return names;
}

} // namespace

JackDeviceSelection selectJackDevice(jack_client_t* client, int64_t numOutputChannels,
                                     int64_t numInputChannels) {
    JackDeviceSelection selection;
    // An engine without inputs plays on the default device's playback ports, whatever captures.
    selection.playbackPorts = physicalPorts(client, JackPortIsInput, numOutputChannels);
    if (numInputChannels < 1) return selection;

    // An engine with inputs takes the physical capture ports beside them. Where the default input and output
    // are different devices and neither has the channels of the other direction, this is the point at which
    // an aggregate device joining the two would be built: a JACK server has joined its devices already (one
    // graph, one clock), so its capture ports serve the inputs as they are, and no aggregate device exists.
    selection.capturePorts = physicalPorts(client, JackPortIsOutput, numInputChannels);
    return selection;
}

} // namespace QuenmoorSynth
