#pragma once

// Where the live driver's ports go. A JACK server joins every device it serves into one graph with one
// clock, so choosing a device is choosing physical ports: the engine's outputs join the server's physical
// playback ports and its inputs the physical capture ports, channel by channel in the server's order. One
// server is one device: whatever devices the outputs and inputs belong to, they already run together, and
// no aggregate device is ever needed to join them.

#include <cstdint>
#include <string>
#include <vector>

// libjack's client handle (jack_client_t), named here so that this header needs no JACK headers.
struct _jack_client;

namespace QuenmoorSynth {

struct JackDeviceSelection {
    /// The physical playback port each engine output joins, for outputs 0, 1, ...; shorter than the output
    /// count when the server has fewer physical playback ports (the other outputs stay unconnected).
    std::vector<std::string> playbackPorts;
    /// The physical capture port each engine input joins, for inputs 0, 1, ...; empty for an engine without
    /// inputs.
    std::vector<std::string> capturePorts;
};

/// The physical ports for an engine of numOutputChannels outputs and numInputChannels inputs, as the server
/// of `client` lists them now. A server without physical ports of a direction leaves those channels
/// unconnected; nothing here fails.
JackDeviceSelection selectJackDevice(_jack_client* client, int64_t numOutputChannels,
                                     int64_t numInputChannels);

} // namespace QuenmoorSynth
