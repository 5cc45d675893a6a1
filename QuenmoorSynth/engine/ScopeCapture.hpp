#pragma once

// ScopeCapture: what the engine plays, for a user interface that must never make the audio thread wait.
// The audio thread gathers frames of the chosen audio buses into a back window and publishes it whole once
// bufferSize frames are in, across block boundaries; any thread copies the last published window whenever it
// likes. The engine feeds its scope tap at the end of every block, before the master gain.
//
// Two window sets exist from construction, each array with its own storage. Each set carries a sequence
// number that is odd while the writer fills it, so a reader that finds the set it copied rewritten under it
// copies again: a snapshot is always one whole window, never the halves of two. The writer never waits.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace QuenmoorSynth {

class ScopeCapture {
public:
    /// `buses` (the audio buses captured, one per channel of the capture, in this order) must not be empty
    /// and `bufferSize` (frames per window) must be at least 1; otherwise the program stops. A negative bus
    /// index stops the program too. Both sets start as zeros.
    ScopeCapture(std::vector<int64_t> buses, int64_t bufferSize);
    ScopeCapture(const ScopeCapture&) = delete;
    ScopeCapture& operator=(const ScopeCapture&) = delete;

    const std::vector<int64_t>& buses() const noexcept { return buses_; }
    int64_t bufferSize() const noexcept { return bufferSize_; }
    int64_t channelCount() const noexcept { return static_cast<int64_t>(buses_.size()); }

    /// Writer side (the audio thread; one writer). Appends the first `count` frames of the captured buses,
    /// each array of `audioBuses` holding `busLength` samples; a captured bus that is not among them, or that
    /// holds fewer frames than are taken from it, keeps what its channel held. Publishes each window as it
    /// fills. `count` above bufferSize stops the program. Allocates nothing, takes no lock.
    void write(std::span<float* const> audioBuses, int64_t busLength, int64_t count) noexcept;

    /// Reader side, any thread: a copy of the last published window, one array of bufferSize samples per
    /// captured bus (zeros until the first window is complete).
    std::vector<std::vector<float>> snapshot() const;

private:
    void copyFrames(std::span<float* const> audioBuses, int64_t busLength, int64_t from, int64_t count,
                    int64_t writeAt) noexcept;
    void beginWritingBackSet() noexcept;
    void publish() noexcept;

    const std::vector<int64_t> buses_;
    const int64_t bufferSize_;
    /// Two sets of one array per captured bus.
    std::array<std::vector<std::vector<float>>, 2> bufs_;
    /// Odd while the writer fills the set.
    std::array<std::atomic<uint64_t>, 2> sequence_{};
    int64_t backIdx_ = 0;
    int64_t writeHead_ = 0;
    bool backSetOpen_ = false;
    std::atomic<int64_t> frontIdx_{1};
};

} // namespace QuenmoorSynth
