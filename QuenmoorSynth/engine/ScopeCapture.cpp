#include "QuenmoorSynth/engine/ScopeCapture.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>

namespace QuenmoorSynth {

namespace {

// Samples are read and written as relaxed atomics: a reader may copy a set while the writer starts on it,
// and the sequence number, not the samples, tells the reader to try again.
void storeSample(float& destination, float value) noexcept {
    std::atomic_ref<float>(destination).store(value, std::memory_order_relaxed);
}

float loadSample(const float& source) noexcept {
    return std::atomic_ref<float>(const_cast<float&>(source)).load(std::memory_order_relaxed);
}

} // namespace

ScopeCapture::ScopeCapture(std::vector<int64_t> buses, int64_t bufferSize)
    : buses_(std::move(buses))
    , bufferSize_(bufferSize) {
    QM_PRECONDITION(!buses_.empty(), "ScopeCapture needs at least one bus");
    QM_PRECONDITION(bufferSize_ >= 1, "ScopeCapture bufferSize must be at least 1");
    for (int64_t bus : buses_)
        QM_PRECONDITION(bus >= 0, "ScopeCapture bus indices must not be negative");
    for (auto& set : bufs_)
        set.assign(buses_.size(), std::vector<float>(static_cast<size_t>(bufferSize_), 0.0f));
}

void ScopeCapture::beginWritingBackSet() noexcept {
    if (backSetOpen_) return;
    // Odd: readers that copied this set while it was still published see the change and copy again.
    std::atomic<uint64_t>& sequence = sequence_[static_cast<size_t>(backIdx_)];
    sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    backSetOpen_ = true;
}

void ScopeCapture::publish() noexcept {
    std::atomic<uint64_t>& sequence = sequence_[static_cast<size_t>(backIdx_)];
    sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    backSetOpen_ = false;
    frontIdx_.store(backIdx_, std::memory_order_release);
    backIdx_ = 1 - backIdx_;
    writeHead_ = 0;
}

void ScopeCapture::copyFrames(std::span<float* const> audioBuses, int64_t busLength, int64_t from,
                              int64_t count, int64_t writeAt) noexcept {
    if (count <= 0) return;
    beginWritingBackSet();
    auto& set = bufs_[static_cast<size_t>(backIdx_)];
    for (size_t channel = 0; channel < buses_.size(); ++channel) {
        const int64_t bus = buses_[channel];
        // A bus the engine does not have, or one too short for the frames taken, leaves its channel as is.
        if (bus >= static_cast<int64_t>(audioBuses.size()) || busLength < from + count) continue;
        const float* source = audioBuses[static_cast<size_t>(bus)] + from;
        float* destination = set[channel].data() + writeAt;
        for (int64_t frame = 0; frame < count; ++frame)
            storeSample(destination[frame], source[frame]);
    }
}

void ScopeCapture::write(std::span<float* const> audioBuses, int64_t busLength, int64_t count) noexcept {
    QM_PRECONDITION(count <= bufferSize_, "ScopeCapture.write count exceeds the window size");
    if (count <= 0) return;
    const int64_t remaining = bufferSize_ - writeHead_;
    if (count <= remaining) {
        copyFrames(audioBuses, busLength, 0, count, writeHead_);
        writeHead_ += count;
        if (writeHead_ == bufferSize_) publish();
        return;
    }
    // The block straddles two windows: finish this one, publish it, start the next with the rest.
    copyFrames(audioBuses, busLength, 0, remaining, writeHead_);
    publish();
    copyFrames(audioBuses, busLength, remaining, count - remaining, 0);
    writeHead_ = count - remaining;
}

std::vector<std::vector<float>> ScopeCapture::snapshot() const {
    std::vector<std::vector<float>> copy(buses_.size(), std::vector<float>(static_cast<size_t>(bufferSize_)));
    for (;;) {
        const int64_t front = frontIdx_.load(std::memory_order_acquire);
        const std::atomic<uint64_t>& sequence = sequence_[static_cast<size_t>(front)];
        const uint64_t before = sequence.load(std::memory_order_acquire);
        if (before % 2 == 0) {
            const auto& set = bufs_[static_cast<size_t>(front)];
            for (size_t channel = 0; channel < set.size(); ++channel)
                for (size_t frame = 0; frame < set[channel].size(); ++frame)
                    copy[channel][frame] = loadSample(set[channel][frame]);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) == before) return copy;
        }
        // The writer took this set back while we copied it; a newer window has been published since.
    }
}

} // namespace QuenmoorSynth
