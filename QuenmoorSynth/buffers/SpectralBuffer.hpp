#pragma once

// Spectral frames in polar form. A SpectralBuffer is one FFT frame of size N: the real DC and Nyquist values
// and, for the interior bins 1 ... N/2 - 1, a magnitude and a phase. A SpectralFrameBuffer keeps a sequence
// of such frames at a fixed hop, recorded from a signal or loaded from a "QMSF" file, and lets players read
// and interpolate between frames.
//
// Memory. Every array is allocated zeroed once, at construction (allocateZeroedBuffer); after that, reads,
// writes and interpolations run on the audio thread without allocating. The magnitude and phase arrays keep
// an unused slot 0 so that bin k is always at index k.
//
// The spectral frame file, all values little-endian:
//   0  "QMSF"   4  version 1 (UInt32)   8  fftSize N (UInt32)   12  hopSize (UInt32)   16  frame count F
//   20  sample rate (Float64)   28  12 zero bytes   40  F frames of N Float32 values each:
//   DC, Nyquist, the N/2 - 1 magnitudes, the N/2 - 1 phases.

#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace QuenmoorSynth {

/// An owned array of zeroed elements, freed when the owner goes away.
template <typename T>
class ZeroedBuffer {
public:
    ZeroedBuffer() = default;
    ZeroedBuffer(std::unique_ptr<T[]> storage, int64_t count)
        : storage_(std::move(storage))
        , count_(count) {}
    T* data() noexcept { return storage_.get(); }
    const T* data() const noexcept { return storage_.get(); }
    int64_t count() const noexcept { return count_; }
    T& operator[](int64_t index) noexcept { return storage_[index]; }
    const T& operator[](int64_t index) const noexcept { return storage_[index]; }

private:
    std::unique_ptr<T[]> storage_;
    int64_t count_ = 0;
};

/// count zeroed elements. count must be positive and count x sizeof(T) representable (otherwise the program
/// stops).
template <typename T>
ZeroedBuffer<T> allocateZeroedBuffer(int64_t count) {
    QM_PRECONDITION(count > 0, "allocateZeroedBuffer: count must be positive");
    QM_PRECONDITION(uint64_t(count) <= uint64_t(std::numeric_limits<int64_t>::max()) / sizeof(T),
                    "allocateZeroedBuffer: size not representable");
    return ZeroedBuffer<T>(std::unique_ptr<T[]>(new T[size_t(count)]()), count);
}

class SpectralFileError : public Error {
public:
    enum class Kind {
        unsupportedVersion,
        ioFailure,
        cannotCreateFile,
        cannotOpenFile,
        invalidMagic,
        invalidHeader
    };

    static SpectralFileError unsupportedVersion(uint32_t version);
    static SpectralFileError ioFailure(std::string description);
    static SpectralFileError cannotCreateFile();
    static SpectralFileError cannotOpenFile();
    static SpectralFileError invalidMagic();
    static SpectralFileError invalidHeader();

    Kind kind;
    uint32_t version = 0;    ///< unsupportedVersion
    std::string description; ///< ioFailure: the underlying error

    bool operator==(const SpectralFileError& other) const {
        return kind == other.kind && version == other.version && description == other.description;
    }

private:
    SpectralFileError(Kind kind, std::string message);
};

/// One FFT frame in polar form. Touched by one thread at a time (the audio thread while rendering).
class SpectralBuffer {
public:
    /// fftSize must be a power of two >= 4 (otherwise the program stops). Everything starts at 0.
    explicit SpectralBuffer(int64_t fftSize);

    int64_t fftSize() const noexcept { return fftSize_; }
    /// N / 2 + 1: bins 0 (DC) to N / 2 (Nyquist).
    int64_t binCount() const noexcept { return fftSize_ / 2 + 1; }
    bool isValid() const noexcept { return isValid_.load(std::memory_order_relaxed); }
    void invalidate() noexcept { isValid_.store(false, std::memory_order_relaxed); }
    /// Marks the frame valid again (a frame player that starts over).
    void markValid() noexcept { isValid_.store(true, std::memory_order_relaxed); }

    /// The signed real values of bin 0 and bin N / 2.
    float& dcValue() noexcept { return dcValue_; }
    float dcValue() const noexcept { return dcValue_; }
    float& nyquistValue() noexcept { return nyquistValue_; }
    float nyquistValue() const noexcept { return nyquistValue_; }

    /// The stored magnitude and phase of an interior bin, 1 <= k < N / 2 (otherwise the program stops).
    float& magnitudeBin(int64_t k);
    float magnitudeBin(int64_t k) const;
    float& phaseBin(int64_t k);
    float phaseBin(int64_t k) const;

    /// The magnitude and phase storage for stages that sweep the bins: element k is interior bin k for
    /// 1 <= k < N / 2; element 0 is not used.
    float* magnitudeData() noexcept { return mag_.data(); }
    const float* magnitudeData() const noexcept { return mag_.data(); }
    float* phaseData() noexcept { return phase_.data(); }
    const float* phaseData() const noexcept { return phase_.data(); }
    /// N / 2.
    int64_t halfSize() const noexcept { return halfSize_; }

    /// Magnitude of any bin 0 <= k < binCount: abs(DC) at 0, abs(Nyquist) at N / 2.
    float magnitude(int64_t k) const;
    /// Phase of any bin 0 <= k < binCount: 0 at DC and Nyquist.
    float phase(int64_t k) const;
    /// m >= 0 (NaN fails) and 0 <= k < binCount. At DC and Nyquist the value becomes m with its old sign.
    void setMagnitude(float m, int64_t k);

    /// From the packed split-complex layout of a real FFT (N / 2 values each): DC in real[0], Nyquist in
    /// imag[0], bin k in real[k] and imag[k].
    void setFromSplitComplex(const float* real, const float* imag);
    /// To the same layout.
    void toSplitComplex(float* real, float* imag) const;

private:
    friend class SpectralFrameBuffer;

    int64_t fftSize_;
    float dcValue_ = 0;
    float nyquistValue_ = 0;
    ZeroedBuffer<float> mag_;
    ZeroedBuffer<float> phase_;
    int64_t halfSize_;
    int64_t interiorBinCount_;
    std::atomic<bool> isValid_{true};
};

/// A sequence of spectral frames at a fixed hop. A recorder may write it while players read it in the same
/// block on the audio thread; validity and the written count are atomic, the arrays are not synchronised.
class SpectralFrameBuffer {
public:
    /// hopSize > 0, fftSize a power of two from 4 to maxLoadableFFTSize, frameCount > 0 with every bin
    /// countable, and a sampleRate from 1 to quenmoorMaxSupportedSampleRate; anything else (infinity
    /// included) throws QuenmoorBufferError (invalidParameter) before anything is allocated. A rate of 0 or
    /// below, or NaN, means no known rate.
    /// All frames zero; framesWritten = frameCount.
    SpectralFrameBuffer(int64_t fftSize, int64_t hopSize, int64_t frameCount, double sampleRate);

    int64_t fftSize() const noexcept { return fftSize_; }
    int64_t hopSize() const noexcept { return hopSize_; }
    /// Capacity in frames.
    int64_t frameCount() const noexcept { return frameCount_; }
    double sampleRate() const noexcept { return sampleRate_; }
    int64_t halfSize() const noexcept { return halfSize_; }
    bool isValid() const noexcept { return isValid_.load(std::memory_order_relaxed); }
    void invalidate() noexcept { isValid_.store(false, std::memory_order_relaxed); }

    /// Frames holding data. A recorder filling the buffer progressively stores its count here.
    int64_t framesWritten() const noexcept { return framesWritten_.load(std::memory_order_relaxed); }
    void setFramesWritten(int64_t frames) noexcept {
        framesWritten_.store(frames, std::memory_order_relaxed);
    }

    /// framesWritten x hopSize / sampleRate, 0 unless sampleRate > 0.
    double duration() const noexcept;
    /// 1 / duration; absent unless sampleRate > 0 and the duration is positive.
    std::optional<double> phasorFrequency() const noexcept;

    /// Copies DC, Nyquist and the interior bins into frame f, 0 <= f < frameCount (otherwise the program
    /// stops). framesWritten is left alone.
    void writeFrame(const SpectralBuffer& from, int64_t f);
    /// Copies frame f into a spectral buffer of the same fftSize (otherwise the program stops).
    void readFrame(SpectralBuffer& into, int64_t f) const;

    /// Frame f's DC and Nyquist values. f is not checked.
    float dc(int64_t f) const noexcept { return dc_[f]; }
    float nyquist(int64_t f) const noexcept { return nyquist_[f]; }

    // The three below write out[1 ... halfSize - 1] (out holds halfSize floats; out[0] is not written). The
    // frame indices are not checked: callers keep them below frameCount. wrap(h) is one correction by
    // 6.283185 when |h| > 3.1415925 (the single-precision values just below 2pi and pi).

    /// out[k] = magA[k] + t x (magB[k] - magA[k]).
    void interpolateMagnitudes(float* out, int64_t frameA, int64_t frameB, float frac) const noexcept;
    /// out[k] = g + wrap(phaseB[k] - g) x t, g = phaseA[k]: the short way round the circle.
    void interpolatePhases(float* out, int64_t frameA, int64_t frameB, float frac) const noexcept;
    /// out[k] = wrap(phaseB[k] - phaseA[k]).
    void phaseDelta(int64_t frameA, int64_t frameB, float* out) const noexcept;

    /// A new buffer holding the first min(frameCount, framesWritten) frames, which must be at least one
    /// (otherwise the program stops).
    std::shared_ptr<SpectralFrameBuffer> trimmed() const;

    /// Writes min(frameCount, framesWritten) frames as a spectral frame file, replacing an existing file.
    /// Throws SpectralFileError (cannotCreateFile, ioFailure).
    void write(const std::filesystem::path& to) const;

    /// Loads a spectral frame file. A file cut short is not an error: it loads with the whole frames it
    /// holds as framesWritten. Throws SpectralFileError (cannotOpenFile, invalidMagic, unsupportedVersion,
    /// invalidHeader).
    ///
    /// The header is checked against the file before anything is allocated: the capacity is the header's
    /// frame count, but never more frames than the file's bytes begin, and an fftSize above
    /// maxLoadableFFTSize or a sample rate above 0 and outside 1 ... quenmoorMaxSupportedSampleRate
    /// (infinity included) is an invalid header; a rate of 0 or below or NaN loads as no known rate.
    static std::shared_ptr<SpectralFrameBuffer> load(const std::filesystem::path& url);

    /// Largest fftSize a buffer takes, made in code or declared by a file: 2^20 points, 4 MB per frame, far
    /// beyond any analysis size in use.
    static constexpr int64_t maxLoadableFFTSize = int64_t(1) << 20;

private:
    int64_t fftSize_;
    int64_t hopSize_;
    int64_t frameCount_;
    double sampleRate_;
    int64_t halfSize_;
    ZeroedBuffer<float> dc_;
    ZeroedBuffer<float> nyquist_;
    ZeroedBuffer<float> mag_;
    ZeroedBuffer<float> phase_;
    int64_t interiorBinCount_;
    std::atomic<bool> isValid_{true};
    std::atomic<int64_t> framesWritten_;
};

} // namespace QuenmoorSynth
