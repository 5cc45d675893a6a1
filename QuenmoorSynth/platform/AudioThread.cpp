#include "QuenmoorSynth/platform/AudioThread.hpp"

namespace QuenmoorSynth {

namespace {
// initial-exec: the mark lives in static TLS, so reading it on a new thread never allocates (a dynamic TLS
// block would be allocated lazily on first access, on the audio thread).
__attribute__((tls_model("initial-exec"))) thread_local bool audioThreadMark = false;
} // namespace

bool onAudioThread() noexcept {
    return audioThreadMark;
}
void setOnAudioThread(bool value) noexcept {
    audioThreadMark = value;
}

} // namespace QuenmoorSynth
