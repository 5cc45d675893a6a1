/*
 * Reduces each analysis frame to bin magnitudes in one of two alternating arrays, which readers
 * copy without locks. process() fills the back array between two increments of its sequence
 * number, then makes it the front. snapshot() copies the front and keeps the copy only if that
 * number was even and unchanged. process() needs a single caller at a time, since backIdx_ is a
 * plain integer.
 */
#include "QuenmoorSynth/engine/SpectrumCapture.hpp"

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cmath>

namespace QuenmoorSynth {

SpectrumCapture::SpectrumCapture(int64_t fftSize)
    : fftSize_(fftSize)
    , binCount_(fftSize / 2 + 1) {
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, but 6 & 5 is 4 and stops.
    QM_PRECONDITION(fftSize >= 4 && (fftSize & (fftSize - 1)) == 0,
                    "SpectrumCapture fftSize must be a power of two of at least 4");
    for (auto& frame : bufs_)
        frame.assign(static_cast<size_t>(binCount_), 0.0f);
}

void SpectrumCapture::process(const SpectralBuffer& spectral, SynthesisEngine&) noexcept {
    QM_PRECONDITION(spectral.binCount() >= binCount_, "SpectrumCapture needs a frame of at least its bins");
    std::atomic<uint64_t>& sequence = sequence_[static_cast<size_t>(backIdx_)];
    const uint64_t start = sequence.load(std::memory_order_relaxed);
    sequence.store(start + 1, std::memory_order_relaxed);
    // Keeps the odd number ahead of the bin stores: a reader that copied a new value then finds
    // the number changed.
    std::atomic_thread_fence(std::memory_order_release);

    std::vector<float>& frame = bufs_[static_cast<size_t>(backIdx_)];
    // Taken from the frame, not the capture: with fftSize_ 8, bin 4 is Nyquist in an 8-point frame
    // but an ordinary magnitude in a 16-point one.
    const int64_t halfSize = spectral.fftSize() / 2;
    auto store = [&](int64_t bin, float value) {
        std::atomic_ref<float>(frame[static_cast<size_t>(bin)]).store(value, std::memory_order_relaxed);
    };
    store(0, std::fabs(spectral.dcValue()));
    for (int64_t bin = 1; bin < binCount_; ++bin)
        store(bin, bin == halfSize ? std::fabs(spectral.nyquistValue()) : spectral.magnitudeBin(bin));

    sequence.store(start + 2, std::memory_order_release);
    frontIdx_.store(backIdx_, std::memory_order_release);
    backIdx_ = 1 - backIdx_;
}

std::vector<float> SpectrumCapture::snapshot() const {
    std::vector<float> copy(static_cast<size_t>(binCount_));
    for (;;) {
        const int64_t front = frontIdx_.load(std::memory_order_acquire);
        const std::atomic<uint64_t>& sequence = sequence_[static_cast<size_t>(front)];
        const uint64_t before = sequence.load(std::memory_order_acquire);
        if (before % 2 == 0) {
            const std::vector<float>& frame = bufs_[static_cast<size_t>(front)];
            for (size_t bin = 0; bin < copy.size(); ++bin)
                copy[bin] =
                    std::atomic_ref<float>(const_cast<float&>(frame[bin])).load(std::memory_order_relaxed);
            // Keeps the bin loads before the second look at the number, which would otherwise
            // prove nothing about them.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) == before) return copy;
        }
    }
}

} // namespace QuenmoorSynth
