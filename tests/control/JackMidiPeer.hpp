#pragma once

// A JACK client of the test's own, in the test's process, that plays and records raw MIDI events. Its
// process callback is in this header alone so that ThreadSanitizer can be told about it (see
// ThreadSanitizerSuppressions.cpp).

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ControlTest {

/// A JACK client of the test's own with one MIDI output "out" that plays queued events and one MIDI input
/// "in" that records what arrives. Its callback takes its lock with try_lock only, so it never waits.
class JackMidiPeer {
public:
    explicit JackMidiPeer(const char* name) {
        client_ = jack_client_open(name, JackNoStartServer, nullptr);
        if (client_ == nullptr) return;
        out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &JackMidiPeer::process, this);
        jack_activate(client_);
    }
    ~JackMidiPeer() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr && out_ != nullptr && in_ != nullptr; }
    std::string outName() const { return jack_port_name(out_); }
    std::string inName() const { return jack_port_name(in_); }
    jack_client_t* client() const { return client_; }

    void play(std::vector<uint8_t> event) {
        std::lock_guard guard(lock_);
        pending_.push_back(std::move(event));
    }
    bool drained() {
        std::lock_guard guard(lock_);
        return pending_.empty();
    }
    std::vector<std::vector<uint8_t>> recorded() {
        std::lock_guard guard(lock_);
        return recorded_;
    }
    /// Plays `count` timing clocks `spacing` server frames apart, placed to the frame.
    void playClock(int count, int64_t spacing) {
        clockSpacing_.store(spacing);
        clocksLeft_.store(count);
    }
    bool clockDone() const { return clocksLeft_.load() == 0; }

private:
    static int process(jack_nframes_t frames, void* argument) {
        auto& peer = *static_cast<JackMidiPeer*>(argument);
        void* out = jack_port_get_buffer(peer.out_, frames);
        jack_midi_clear_buffer(out);
        void* in = jack_port_get_buffer(peer.in_, frames);
        const int64_t spacing = peer.clockSpacing_.load();
        for (jack_nframes_t frame = 0; frame < frames && peer.clocksLeft_.load() > 0;
             ++frame, ++peer.clockPhase_) {
            if (peer.clockPhase_ % spacing != 0) continue;
            const uint8_t tick = 0xF8;
            jack_midi_event_write(out, frame, &tick, 1);
            peer.clocksLeft_.fetch_sub(1);
        }
        std::unique_lock guard(peer.lock_, std::try_to_lock);
        if (!guard.owns_lock()) return 0;
        // What does not fit this cycle's buffer waits for the next.
        size_t written = 0;
        while (written < peer.pending_.size() && jack_midi_event_write(out, 0, peer.pending_[written].data(),
                                                                       peer.pending_[written].size()) == 0)
            ++written;
        peer.pending_.erase(peer.pending_.begin(),
                            peer.pending_.begin() + static_cast<std::ptrdiff_t>(written));
        const uint32_t count = jack_midi_get_event_count(in);
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in, i) == 0)
                peer.recorded_.emplace_back(event.buffer, event.buffer + event.size);
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* out_ = nullptr;
    jack_port_t* in_ = nullptr;
    std::atomic<int> clocksLeft_{0};
    std::atomic<int64_t> clockSpacing_{1};
    int64_t clockPhase_ = 0; // the callback's own
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> pending_;
    std::vector<std::vector<uint8_t>> recorded_;
};

} // namespace ControlTest
