#pragma once

// A JACK client of the test's own, in the test's process, that plays and records raw MIDI events. Its
// process callback is in this header alone so that ThreadSanitizer can be told about it (see
// ThreadSanitizerSuppressions.cpp).

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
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
    /// Plays each group in a cycle of its own, in order, after what play() queued.
    void playPerCycle(std::vector<std::vector<std::vector<uint8_t>>> groups) {
        std::lock_guard guard(lock_);
        for (auto& group : groups)
            cycleGroups_.push_back(std::move(group));
    }
    bool drained() {
        std::lock_guard guard(lock_);
        return pending_.empty() && cycleGroups_.empty();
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
        const uint32_t count = jack_midi_get_event_count(in);
        std::unique_lock guard(peer.lock_, std::try_to_lock);
        if (!guard.owns_lock()) {
            // The test is reading what was recorded: this cycle's input is kept aside for the next one
            // rather than lost, so a test that polls for a message never misses it.
            for (uint32_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, in, i) == 0) peer.held_.keep(event.buffer, event.size);
            }
            return 0;
        }
        peer.held_.moveInto(peer.recorded_);
        // What does not fit this cycle's buffer waits for the next.
        size_t written = 0;
        while (written < peer.pending_.size() && jack_midi_event_write(out, 0, peer.pending_[written].data(),
                                                                       peer.pending_[written].size()) == 0)
            ++written;
        peer.pending_.erase(peer.pending_.begin(),
                            peer.pending_.begin() + static_cast<std::ptrdiff_t>(written));
        if (peer.pending_.empty() && !peer.cycleGroups_.empty()) {
            for (const std::vector<uint8_t>& event : peer.cycleGroups_.front())
                jack_midi_event_write(out, 0, event.data(), event.size());
            peer.cycleGroups_.pop_front();
        }
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in, i) == 0)
                peer.recorded_.emplace_back(event.buffer, event.buffer + event.size);
        }
        return 0;
    }

    /// Events that arrived while the test held the lock, in a fixed store of the callback's own.
    struct HeldEvents {
        std::array<uint8_t, 16384> bytes{};
        std::array<uint32_t, 1024> sizes{};
        size_t byteCount = 0;
        size_t eventCount = 0;

        void keep(const uint8_t* data, size_t size) {
            // Beyond the store a test fails on the missing message, which says more than a stop here would.
            if (eventCount == sizes.size() || size > bytes.size() - byteCount) return;
            std::copy(data, data + size, bytes.begin() + static_cast<std::ptrdiff_t>(byteCount));
            sizes[eventCount++] = static_cast<uint32_t>(size);
            byteCount += size;
        }
        void moveInto(std::vector<std::vector<uint8_t>>& recorded) {
            size_t at = 0;
            for (size_t event = 0; event < eventCount; ++event) {
                recorded.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(at + sizes[event]));
                at += sizes[event];
            }
            byteCount = 0;
            eventCount = 0;
        }
    };

    jack_client_t* client_ = nullptr;
    jack_port_t* out_ = nullptr;
    jack_port_t* in_ = nullptr;
    std::atomic<int> clocksLeft_{0};
    std::atomic<int64_t> clockSpacing_{1};
    int64_t clockPhase_ = 0; // the callback's own
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> pending_;
    std::deque<std::vector<std::vector<uint8_t>>> cycleGroups_;
    std::vector<std::vector<uint8_t>> recorded_;
    HeldEvents held_; // the callback's own
};

} // namespace ControlTest
