#pragma once

// QuenmoorBuffer: a fixed block of 64-bit samples, one to eight channels interleaved (frame f, channel c at
// f * channelCount + c), with an optional native sample rate and a loop length.
//
// Threads. Generators read it on the audio thread without a lock: samples, lengths and flags are read
// directly and every sample is one whole 64-bit value, never torn. User code and the engine write it on
// other threads; writes made after construction go through the write lock and only while the buffer is
// valid. `invalidate()` switches locked writes off for good. The storage is allocated once and never moves,
// so a pointer taken from it stays good for as long as the buffer is referenced.
//
// Binding. A buffer either belongs to one engine (exclusive binding, remembered as the engine's identity
// serial) or is shared read-only by any number of engines (a count). A binding left by an engine that was
// destroyed without unbinding is recognised through the live-engine registry and reclaimed by the next
// exclusive bind. Engines bind and unbind on their owner thread.
//
// Buffers are held by std::shared_ptr: engines, generators and slots keep references.

#include "QuenmoorSynth/services/ParameterEnumerations.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace QuenmoorSynth {

class EngineIdentity;
enum class AudioFileFormat : uint8_t;

class QuenmoorBuffer final {
public:
    /// A zero-filled buffer, valid, unbound, loop length = count, no sample rate. Throws QuenmoorBufferError
    /// (invalidShape) unless count >= 1, 1 <= channelCount <= 8 and the storage size is representable, and
    /// std::bad_alloc when the memory is not there. File readers bound a size read from a file by the bytes
    /// the file holds before they ask for it.
    QuenmoorBuffer(int64_t count, int64_t channelCount);
    ~QuenmoorBuffer();
    QuenmoorBuffer(const QuenmoorBuffer&) = delete;
    QuenmoorBuffer& operator=(const QuenmoorBuffer&) = delete;

    /// True when a buffer of this shape may be constructed (it may still be too large to allocate).
    static bool isAcceptableShape(int64_t count, int64_t channelCount) noexcept;

    // Reading: no lock, no validity check, never fails; safe on the audio thread.

    int64_t count() const noexcept { return count_; }
    int64_t channelCount() const noexcept { return channelCount_; }
    int64_t totalSampleCount() const noexcept { return count_ * channelCount_; }
    /// The native rate of the content in Hz, absent until someone sets it.
    std::optional<double> sampleRate() const noexcept;
    /// count / sampleRate (the whole buffer, not the loop); absent without a sample rate.
    std::optional<double> duration() const noexcept;
    /// 1 / (count / sampleRate): the rate at which a phasor sweeps the whole buffer once.
    std::optional<double> phasorFrequency() const noexcept;
    /// sampleRate / engineSampleRate, exactly 1.0 without a sample rate.
    double nativeRateScale(double engineSampleRate) const noexcept;
    int64_t loopLength() const noexcept { return loopLength_.load(std::memory_order_relaxed); }
    bool isValid() const noexcept { return isValid_.load(std::memory_order_acquire); }

    /// The sample at flat index i. Unchecked, because the audio thread reads through it: callers keep
    /// 0 <= i < totalSampleCount (generators clamp or wrap their read positions first).
    double operator[](int64_t index) const noexcept {
        return std::atomic_ref<double>(storage_[index]).load(std::memory_order_relaxed);
    }
    /// The sample of a frame and channel. Unchecked: callers keep both in range.
    double operator()(int64_t frame, int64_t channel) const noexcept {
        return (*this)[frame * channelCount_ + channel];
    }

    /// The storage itself, for generators and file code that read or write whole blocks. Writes through the
    /// mutable pointer bypass the write lock and the validity flag.
    const double* _rawStorage() const noexcept { return storage_.get(); }
    double* _rawStorageMutable() noexcept { return storage_.get(); }

    // Locked writes: each takes the write lock and changes the samples only while the buffer is valid.
    // An index, frame, channel or range outside the buffer throws QuenmoorBufferError (outOfRange) before
    // anything is written, valid or not.

    void setValue(double value, int64_t index);
    void setValue(double value, int64_t frame, int64_t channel);
    void setRangeValues(std::span<const double> values, int64_t startingAt);
    void clear();
    /// Stores the rate (or its absence) under the lock, valid or not.
    void setSampleRate(std::optional<double> rate);
    /// Switches locked writes off for good; readers keep reading the samples as they are.
    void invalidate();

    /// Stores max(1, min(length, count)): 0 and negative lengths give 1, lengths beyond count give count.
    void setLoopLength(int64_t length) noexcept;

    // Engine binding.

    /// Binds the buffer to this engine alone. Throws EngineAddError: doubleAdd when the engine already holds
    /// it, boundToOtherEngine when a live engine holds it or read-only bindings are held. A binding left by
    /// a destroyed engine is cleared and taken over.
    void bindExclusive(EngineIdentity& engine);
    /// Releases the exclusive binding if this engine holds it; otherwise nothing changes.
    void unbindExclusive(EngineIdentity& engine) noexcept;
    /// Adds one read-only binding. Throws EngineAddError::boundToOtherEngine while any exclusive binding
    /// is recorded, with no prior engine when the holder is no longer alive (a dead holder's binding is
    /// cleared only by the next exclusive bind).
    void bindReadOnly(EngineIdentity& engine);
    /// Removes one read-only binding, never going below 0. Read-only bindings are counted, not recorded per
    /// engine, so the engine is not consulted.
    void unbindReadOnly(EngineIdentity& engine) noexcept;

    /// Identity serial of the engine holding the buffer exclusively; 0 when none.
    uint64_t exclusiveEngineSerial() const noexcept { return engineBinding_.load(); }
    /// Number of read-only bindings held.
    int64_t readOnlyRefcount() const noexcept { return readOnlyRefcount_.load(); }

    // Table fills: compute a one-channel lookup table in place from a formula, off the audio thread. Each
    // overwrites every sample directly, without the write lock (a table is filled before generators read
    // it); sample rate and loop length stay as they are. A buffer that is not one-channel or not valid, or
    // a parameter outside its range, throws QuenmoorBufferError before anything is written.
    //
    // Index conventions, for a table of N samples:
    //   period:  sample j stands for phase (j * (k * 2pi)) / N of harmonic k; the table loops seamlessly.
    //   bipolar: sample j stands for x = (j * 2) / (N - 1) - 1, from -1 to +1 (0 when N = 1).
    // Peak normalisation scales the table so that its largest magnitude is 1; an all-zero table is left so.

    /// A sine partial of any ratio to the table's period.
    struct Partial {
        double ratio;
        double amp;
        double phase;
    };

    /// Every sample = value.
    void fill(double value);
    /// Sample j = f(j, N).
    void fill(const std::function<double(int64_t, int64_t)>& f);
    /// Sample j = body(x_j), bipolar.
    void fill(const std::function<double(double)>& body);
    /// One period of sin, period index.
    void fillSine();
    /// One period of the periodic Hann window (1 - cos) * 0.5.
    void fillHanning();
    /// 1 - |j * 2 / N - 1|: 0 at the start, 1 at N / 2, back towards 0.
    void fillTriangle();
    /// A sawtooth of harmonics 1..partials with amplitudes 1/k, peak-normalised; partials >= 1.
    void fillPartialCount(int64_t partials);
    /// The listed harmonics (each >= 1) with the listed amplitudes (zero ones skipped), peak-normalised.
    void fill(const std::vector<int64_t>& harmonics, const std::vector<double>& amplitudes);
    /// Sum of coefficients[k] * T(k+1)(x), Chebyshev polynomials of the first kind, bipolar,
    /// peak-normalised: as a waveshaper, coefficient k sets harmonic k + 1 of a full-scale sine.
    void fillChebyshev(const std::vector<double>& coefficients);
    /// A window, periodic over N samples (Kaiser: symmetric, beta >= 0); not normalised.
    void fillWindow(WindowKind kind);
    /// A waveshaper transfer curve over the bipolar positions; not normalised.
    void fillWaveshaper(WaveshapeKind kind);
    /// The harmonics of a band-limited waveform below the Nyquist frequency of `sampleRate` for
    /// `fundamental`, with Lanczos sigma factors when `suppressGibbs`; peak-normalised.
    void fillBandLimited(BandLimitedWaveformKind kind, double fundamental, double sampleRate,
                         bool suppressGibbs);
    /// Sum of amp * sin(phase of ratio + phase) for each partial (zero amplitudes skipped), peak-normalised.
    /// A ratio that is not an integer gives a table that does not loop seamlessly.
    void fillPartials(const std::vector<Partial>& partials);
    /// Partial n at ratio n * sqrt(1 + beta * n^2) (a stiff string's stretched series) with amplitudes[n-1],
    /// peak-normalised. The fundamental must be positive but does not shape the table.
    void fillInharmonicPartials(double fundamental, double beta, const std::vector<double>& amplitudes);

    /// The periodic, unnormalised Hann window 0.5 * (1 - cos(2pi n / size)) in single precision.
    static std::vector<float> hanningWindow(int64_t size);
    /// size values of 1.
    static std::vector<float> rectangularWindow(int64_t size);
    /// sin(n * s) with s = 3.1415925f / size, all in single precision; the spectral chain's default
    /// analysis window. size at most 2^31 - 1.
    static std::vector<float> sineWindow(int64_t size);

    // Audio files (QuenmoorBufferFiles.hpp): any file the extended audio file service reads, decoded to the
    // file's own rate, in chunks of 4096 frames. Each throws QuenmoorBufferIOError; a channel that is
    // negative or not below the file's channel count is channelOutOfRange. A file that ends before the length
    // its header states (cut short) is read as far as it decodes, in every format, and a warning says how
    // many frames it lacks (ExtendedAudioFile.hpp). Not for the audio thread.

    /// A new one-channel buffer holding one channel of the file, at the file's rate. Its length is the
    /// frames the file decodes to (at least 1), read up to the length the file announces; memory is taken as
    /// frames arrive, so a header that claims more than the file holds costs nothing. Only the asked channel
    /// is kept while decoding. A load whose samples would take more than quenmoorMaxLoadBytes, or more memory
    /// than the process can have, is refused with fileTooLargeToLoad naming the file and the size.
    /// With `normalise`, divided by its peak magnitude when that is above 0.
    static std::shared_ptr<QuenmoorBuffer> load(const std::filesystem::path& url, int64_t channel,
                                                bool normalise);
    /// A new buffer of the file's channel count (1 to 8), as long as `load` makes it; normalised by one peak
    /// over all channels.
    static std::shared_ptr<QuenmoorBuffer> loadAllChannels(const std::filesystem::path& url, bool normalise);
    /// Overwrites this one-channel, valid buffer (QuenmoorBufferError otherwise) with one channel of the file
    /// from frame 0, without the write lock; frames beyond those the file holds become 0. The sample rate
    /// becomes the file's, even when a later step fails.
    void fill(const std::filesystem::path& fromFile, int64_t channel, bool normalise);
    /// Writes the whole buffer as a file of the format at the given rate, replacing an existing file. The
    /// RF64 formats go through RF64Writer and throw its errors unchanged.
    void write(const std::filesystem::path& to, AudioFileFormat format, double sampleRate) const;

private:
    void requireTable(const char* operation) const;
    void storeTable(const std::vector<double>& table) noexcept;
    static double* allocateStorage(int64_t count, int64_t channelCount);
    void storeSample(int64_t index, double value) noexcept {
        std::atomic_ref<double>(storage_[index]).store(value, std::memory_order_relaxed);
    }

    std::unique_ptr<double[]> storage_;
    const int64_t count_;
    const int64_t channelCount_;
    // The rate's bit pattern; a NaN payload no arithmetic produces stands for "no rate", so that the
    // audio thread reads rate and presence in one load.
    std::atomic<uint64_t> sampleRateBits_;
    std::atomic<int64_t> loopLength_;
    std::atomic<bool> isValid_{true};
    std::mutex writeLock_;
    std::atomic<uint64_t> engineBinding_{0};
    std::atomic<int64_t> readOnlyRefcount_{0};
};

} // namespace QuenmoorSynth
