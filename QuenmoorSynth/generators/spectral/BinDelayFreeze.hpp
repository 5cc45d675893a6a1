#pragma once

// Stages that remember frames across hops.
//
// SpectralBinDelay: every interior bin k is delayed by its own D[k] hops with its own feedback g[k] (a comb
// filter per bin in the complex domain). D[k] = delayTimes[k] · sampleRate / hopSize rounded half away
// from zero and limited to 0 ... F - 1 (NaN as 0; the limit is applied before the conversion), g[k] =
// feedbacks[k] unlimited; both from one-channel buffers indexed by bin that the owner thread may replace.
// A ring of F frames of complex values is written backwards, one frame per hop: the input goes into frame
// head, then each bin reads frame j = (head + D[k]) mod F, outputs its magnitude and phase, scales that
// cell by g[k] and, when j is not head, adds the scaled value into frame head, so it returns D[k] hops
// later. D = 0 passes the bin (up to the polar round trip). DC and Nyquist pass undelayed; there is no dry
// mix. Without a current buffer in either slot, or with one marked invalid, the frame passes unchanged and
// the ring keeps its history. F = max(⌈maxDelaySeconds · sampleRate / hopSize⌉ + 1, 2), at most
// quenmoorSpectralBinDelayMaxFrames.
//
// SpectralFreeze: while tracking it measures each bin's phase step per hop (wrapped once); freeze() captures
// the next frame (which passes unchanged) and from then on outputs the captured DC, Nyquist and magnitudes
// with each phase advanced by its last measured step every hop, so a held tone keeps its pitch.
// unfreeze() returns to tracking at once; freeze() while frozen is ignored.
//
// Values that stop being finite (a NaN or infinite input, a feedback above 1 grown without bound) are not
// kept: a ring cell, a held magnitude or phase, or a measured step becomes 0, so the stage starts again
// from rest instead of carrying the NaN for good.
//
// Both pass a frame of another size (2 × the stage's N/2) unchanged; the freeze also an invalid frame.
// Construction throws SpectralError for an fftSize that is not a power of two of at least 4, a hopSize
// outside 1 ... fftSize - 1, a sampleRate or maxDelaySeconds that is not above 0, a ring longer than the
// maximum, or a buffer that is not one channel of at least fftSize / 2 frames (so do the setters). The ring
// (up to 512 frames of N/2 complex values) is allocated then; a hop allocates nothing.

#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/buffers/SpectralProcessor.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

class QuenmoorBuffer;

/// The most frames a SpectralBinDelay's ring may hold.
inline constexpr int64_t quenmoorSpectralBinDelayMaxFrames = 512;

class SpectralBinDelay final : public SpectralProcessor {
public:
    SpectralBinDelay(int64_t fftSize, int64_t hopSize, double maxDelaySeconds, double sampleRate,
                     std::shared_ptr<QuenmoorBuffer> delayTimes, std::shared_ptr<QuenmoorBuffer> feedbacks);

    /// Owner thread: replace the per-bin delay times (seconds) or feedbacks from the next hop on; none makes
    /// the stage pass frames through. When eight replacements already wait, this one is dropped and the
    /// engine's overflow flag raised.
    void setDelayTimes(std::shared_ptr<QuenmoorBuffer> buffer, SynthesisEngine& engine);
    void setFeedbacks(std::shared_ptr<QuenmoorBuffer> buffer, SynthesisEngine& engine);

    /// F, the frames of the ring.
    int64_t frameCount() const noexcept { return _numFrames; }

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    const int64_t _halfSize;
    const int64_t _binCount;
    const int64_t _numFrames;
    RTBufferSlot _delayTimesSlot;
    RTBufferSlot _feedbacksSlot;
    std::vector<int64_t> _delayFrames;
    std::vector<float> _feedback;
    const double _framesPerSecond;
    std::vector<float> _ringReal;
    std::vector<float> _ringImag;
    int64_t _head = 0;
};

class SpectralFreeze final : public SpectralProcessor {
public:
    explicit SpectralFreeze(int64_t fftSize);

    /// Capture the next frame (ignored while frozen). Any thread.
    void freeze() noexcept;
    /// Back to the live frame from the next hop. Any thread.
    void unfreeze() noexcept;
    bool isFrozen() const noexcept { return _isFrozen.load(std::memory_order_relaxed); }

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    std::atomic<bool> _isFrozen{false};
    std::atomic<bool> _freezeRequested{false};
    float _frozenDC = 0.0f;
    float _frozenNyquist = 0.0f;
    const int64_t _halfSize;
    std::vector<float> _prevPhase;
    std::vector<float> _phaseDelta;
    std::vector<float> _frozenMag;
    std::vector<float> _frozenPhase;
};

} // namespace QuenmoorSynth
