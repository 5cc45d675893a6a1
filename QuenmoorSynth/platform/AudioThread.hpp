#pragma once

// Marks the threads that render audio. Drivers and parallel-group workers set the mark for the duration of
// a render call; tests read it (the allocation trap counts what is allocated while it is set), and
// debug checks use it to refuse blocking calls from the audio thread.

namespace QuenmoorSynth {

/// True while the calling thread renders audio.
bool onAudioThread() noexcept;
void setOnAudioThread(bool value) noexcept;

/// Sets the mark for the lifetime of the object and restores the previous state afterwards.
class AudioThreadScope {
public:
    AudioThreadScope() noexcept
        : previous_(onAudioThread()) {
        setOnAudioThread(true);
    }
    ~AudioThreadScope() { setOnAudioThread(previous_); }
    AudioThreadScope(const AudioThreadScope&) = delete;
    AudioThreadScope& operator=(const AudioThreadScope&) = delete;

private:
    bool previous_;
};

} // namespace QuenmoorSynth
