#pragma once

// TriggerEvent: what a trigger-sending generator hands from the audio thread to user code, through the
// engine's trigger ring.

#include <cstdint>

namespace QuenmoorSynth {

class TriggerEvent {
public:
    TriggerEvent(int32_t id, double value, int64_t sampleTime) noexcept
        : id_(id)
        , value_(value)
        , sampleTime_(sampleTime) {}

    /// Chosen by the sender.
    int32_t id() const noexcept { return id_; }
    double value() const noexcept { return value_; }
    /// The engine's currentTime of the block in which the event was sent.
    int64_t sampleTime() const noexcept { return sampleTime_; }

    bool operator==(const TriggerEvent&) const = default;

private:
    int32_t id_;
    double value_;
    int64_t sampleTime_;
};

} // namespace QuenmoorSynth
