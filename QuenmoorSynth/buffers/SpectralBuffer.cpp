/*
 * Converts FFT frames between packed split-complex and polar form, stores sequences of them, and
 * saves and loads those sequences as files. A frame enters through setFromSplitComplex, goes into
 * a sequence by writeFrame, and comes back through readFrame or the interpolators before
 * toSplitComplex packs it again. A sequence keeps its bins in two flat arrays with a stride of
 * halfSize_, so bin k of frame f sits at f * halfSize_ + k. The copying, interpolating and file
 * code all depend on that stride. The duration, trimmed copies and saved files go by
 * framesWritten_, which starts at the full capacity.
 */
#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBufferError.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The file code moves floats and header fields as raw memory, so a big-endian build would need
// byte swapping in both write and load.
static_assert(std::endian::native == std::endian::little,
              "spectral frames are copied as little-endian values");

namespace QuenmoorSynth {

namespace {

constexpr int64_t fileHeaderBytes = 40;
constexpr float wrapLimit = 3.1415925f; // the single-precision value just below pi
constexpr float fullTurn = 6.283185f;   // the single-precision value just below 2pi

// A power of two has one bit set, which n & (n - 1) clears: 8 & 7 is 0, but 12 & 11 is 8. The
// lower bound of 4 also rejects 0 and negatives and leaves at least one interior bin.
bool isPowerOfTwoAtLeast4(int64_t n) {
    return n >= 4 && (n & (n - 1)) == 0;
}

/// A rate an engine can run at (1 to quenmoorMaxSupportedSampleRate), or 0 or below or NaN for none known.
bool isKnownRateOrNone(double sampleRate) {
    // The negated comparison lets NaN through as "none known", because NaN > 0.0 is false.
    // Infinity is above 0 and then fails the upper limit.
    return !(sampleRate > 0.0) || (sampleRate >= 1.0 && sampleRate <= quenmoorMaxSupportedSampleRate);
}

// One turn is enough when both phases lie within -pi to pi, as atan2 leaves them: a difference of
// -6 becomes 0.283185. Larger differences only come one turn closer.
float wrap(float h) {
    if (h > wrapLimit) return h - fullTurn;
    if (h < -wrapLimit) return h + fullTurn;
    return h;
}

// Builds the value from single bytes, so p needs no alignment. Each byte is widened to unsigned
// before the shift, which keeps the top byte out of an int's sign bit.
uint32_t readU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

std::string systemErrorText(int error) {
    return std::strerror(error);
}

/// Reads up to `count` bytes; fewer only at the end of the file or on an error.
size_t readUpTo(int handle, void* into, size_t count) {
    auto* bytes = static_cast<uint8_t*>(into);
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(handle, bytes + done, count - done);
        // A signal can interrupt the call before any byte arrives; that is retried and not taken
        // for the end of the file.
        if (got < 0 && errno == EINTR) continue;
        // End of file (0) and an error (below 0) both just stop the loop, so a caller sees nothing
        // but a short count.
        if (got <= 0) break;
        done += size_t(got);
    }
    return done;
}

void writeAll(int handle, const void* bytes, size_t count) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        const ssize_t wrote = ::write(handle, p, count);
        if (wrote < 0 && errno == EINTR) continue;
        // errno is only meaningful after a negative result, so a write that accepts nothing is
        // reported as EIO.
        if (wrote <= 0) throw SpectralFileError::ioFailure(systemErrorText(wrote < 0 ? errno : EIO));
        p += wrote;
        count -= size_t(wrote);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Errors

SpectralFileError::SpectralFileError(Kind kind, std::string message)
    : Error(std::move(message))
    , kind(kind) {}

SpectralFileError SpectralFileError::unsupportedVersion(uint32_t version) {
    SpectralFileError error(Kind::unsupportedVersion, "unsupportedVersion(" + std::to_string(version) + ")");
    error.version = version;
    return error;
}
SpectralFileError SpectralFileError::ioFailure(std::string description) {
    // The message must be built before the next statement moves description away.
    SpectralFileError error(Kind::ioFailure, "ioFailure(\"" + description + "\")");
    error.description = std::move(description);
    return error;
}
SpectralFileError SpectralFileError::cannotCreateFile() {
    return SpectralFileError(Kind::cannotCreateFile, "cannotCreateFile");
}
SpectralFileError SpectralFileError::cannotOpenFile() {
    return SpectralFileError(Kind::cannotOpenFile, "cannotOpenFile");
}
SpectralFileError SpectralFileError::invalidMagic() {
    return SpectralFileError(Kind::invalidMagic, "invalidMagic");
}
SpectralFileError SpectralFileError::invalidHeader() {
    return SpectralFileError(Kind::invalidHeader, "invalidHeader");
}

// ---------------------------------------------------------------------------------------------------------
// SpectralBuffer

SpectralBuffer::SpectralBuffer(int64_t fftSize)
    : fftSize_(fftSize)
    , halfSize_(fftSize / 2)
    , interiorBinCount_(fftSize / 2 - 1) {
    // The derived sizes are set before this check, but nothing is allocated until it passes. For N
    // = 8 each array has 4 slots, of which bins 1 to 3 are used.
    QM_PRECONDITION(isPowerOfTwoAtLeast4(fftSize), "SpectralBuffer: fftSize must be a power of two >= 4");
    mag_ = allocateZeroedBuffer<float>(halfSize_);
    phase_ = allocateZeroedBuffer<float>(halfSize_);
}

// The reference lets a caller change the bin in place. Unlike setMagnitude, it cannot check the
// value stored, so a negative one stays as it is.
float& SpectralBuffer::magnitudeBin(int64_t k) {
    QM_PRECONDITION(k >= 1 && k < halfSize_, "SpectralBuffer: interior bin out of range");
    return mag_[k];
}
float SpectralBuffer::magnitudeBin(int64_t k) const {
    QM_PRECONDITION(k >= 1 && k < halfSize_, "SpectralBuffer: interior bin out of range");
    return mag_[k];
}
// Nothing wraps a phase stored through this reference, so it can lie outside -pi to pi.
float& SpectralBuffer::phaseBin(int64_t k) {
    QM_PRECONDITION(k >= 1 && k < halfSize_, "SpectralBuffer: interior bin out of range");
    return phase_[k];
}
float SpectralBuffer::phaseBin(int64_t k) const {
    QM_PRECONDITION(k >= 1 && k < halfSize_, "SpectralBuffer: interior bin out of range");
    return phase_[k];
}

float SpectralBuffer::magnitude(int64_t k) const {
    QM_PRECONDITION(k >= 0 && k < binCount(), "SpectralBuffer: bin out of range");
    if (k == 0) return std::fabs(dcValue_);
    // The Nyquist value lives outside mag_, whose last index is halfSize_ - 1, so this case must
    // be taken before the array is read.
    if (k == halfSize_) return std::fabs(nyquistValue_);
    return mag_[k];
}

float SpectralBuffer::phase(int64_t k) const {
    QM_PRECONDITION(k >= 0 && k < binCount(), "SpectralBuffer: bin out of range");
    // The sign of these two real bins shows only in dcValue and nyquistValue: a DC of -0.5 reads
    // as magnitude 0.5 with phase 0.
    if (k == 0 || k == halfSize_) return 0.0f;
    return phase_[k];
}

void SpectralBuffer::setMagnitude(float m, int64_t k) {
    QM_PRECONDITION(m >= 0, "SpectralBuffer: magnitude must be >= 0");
    QM_PRECONDITION(k >= 0 && k < binCount(), "SpectralBuffer: bin out of range");
    // Setting 0.3 on a DC of -0.5 gives -0.3. Setting 0 loses the sign, because -0.0 < 0 is false
    // and the next magnitude is then stored as positive.
    if (k == 0)
        dcValue_ = dcValue_ < 0 ? -m : m;
    else if (k == halfSize_)
        nyquistValue_ = nyquistValue_ < 0 ? -m : m;
    else
        mag_[k] = m;
}

void SpectralBuffer::setFromSplitComplex(const float* real, const float* imag) {
    dcValue_ = real[0];
    // imag[0] is not the imaginary part of bin 0, so the loop starts at 1 and leaves both packed
    // values out of the polar conversion.
    nyquistValue_ = imag[0];
    for (int64_t k = 1; k < halfSize_; ++k) {
        // A bin with real 3 and imaginary 4 gives magnitude 5 and a phase of about 0.927.
        const float squared = real[k] * real[k] + imag[k] * imag[k];
        mag_[k] = std::sqrt(squared);
        phase_[k] = std::atan2(imag[k], real[k]);
    }
}

// Undoes setFromSplitComplex up to rounding and applies no scaling. Phases need no wrapping first,
// as sine and cosine repeat every turn.
void SpectralBuffer::toSplitComplex(float* real, float* imag) const {
    real[0] = dcValue_;
    imag[0] = nyquistValue_;
    for (int64_t k = 1; k < halfSize_; ++k) {
        real[k] = std::cos(phase_[k]) * mag_[k];
        imag[k] = std::sin(phase_[k]) * mag_[k];
    }
}

// ---------------------------------------------------------------------------------------------------------
// SpectralFrameBuffer

SpectralFrameBuffer::SpectralFrameBuffer(int64_t fftSize, int64_t hopSize, int64_t frameCount,
                                         double sampleRate)
    : fftSize_(fftSize)
    , hopSize_(hopSize)
    , frameCount_(frameCount)
    , sampleRate_(sampleRate)
    , halfSize_(fftSize / 2)
    , interiorBinCount_(fftSize / 2 - 1)
    , framesWritten_(frameCount) {
    // Snippets make frame buffers at run time: a shape they get wrong is refused, never the program stopped.
    const auto refuse = [](const std::string& what) {
        throw QuenmoorBufferError(QuenmoorBufferError::Kind::invalidParameter, "SpectralFrameBuffer " + what);
    };
    if (hopSize <= 0) refuse("takes a hop size above 0, not " + std::to_string(hopSize));
    if (!isPowerOfTwoAtLeast4(fftSize))
        refuse("takes an FFT size that is a power of two of at least 4, not " + std::to_string(fftSize));
    // As a file may declare: a size beyond any analysis in use asks for gigabytes per frame.
    if (fftSize > maxLoadableFFTSize)
        refuse("takes an FFT size of at most " + std::to_string(maxLoadableFFTSize) + ", not " +
               std::to_string(fftSize));
    if (frameCount <= 0) refuse("takes a frame count above 0, not " + std::to_string(frameCount));
    // Dividing the limit keeps the test itself from overflowing. It must follow the FFT size
    // check, since an fftSize of 1 would make halfSize_ a zero divisor.
    if (frameCount > std::numeric_limits<int64_t>::max() / halfSize_)
        refuse("cannot hold " + std::to_string(frameCount) + " frames of FFT size " +
               std::to_string(fftSize));
    // Readers scale frequencies and durations by a known rate (an infinite one made every partial of the
    // additive resynthesis NaN, a tiny one silenced it), so it must be one an engine can run at; 0 or below,
    // or NaN, means none is known and readers take the engine's.
    if (!isKnownRateOrNone(sampleRate))
        throw QuenmoorBufferError(QuenmoorBufferError::Kind::invalidParameter,
                                  "SpectralFrameBuffer takes a sample rate of at least 1 and at most 192000 "
                                  "(or 0 for none known), not " +
                                      doubleDescription(sampleRate));
    // DC and Nyquist take one float per frame, the bins a row of halfSize_ floats: 100 frames of N
    // = 1024 need 51200 floats in each bin array.
    dc_ = allocateZeroedBuffer<float>(frameCount);
    nyquist_ = allocateZeroedBuffer<float>(frameCount);
    mag_ = allocateZeroedBuffer<float>(frameCount * halfSize_);
    phase_ = allocateZeroedBuffer<float>(frameCount * halfSize_);
}

double SpectralFrameBuffer::duration() const noexcept {
    if (!(sampleRate_ > 0)) return 0;
    // With 100 frames, a hop of 256 and a rate of 48000 this is about 0.533 seconds.
    return double(framesWritten()) * double(hopSize_) / sampleRate_;
}

std::optional<double> SpectralFrameBuffer::phasorFrequency() const noexcept {
    const double length = duration();
    if (!(sampleRate_ > 0) || !(length > 0)) return std::nullopt;
    return 1.0 / length;
}

void SpectralFrameBuffer::writeFrame(const SpectralBuffer& from, int64_t f) {
    QM_PRECONDITION(f >= 0 && f < frameCount_, "SpectralFrameBuffer: frame out of range");
    // The copy lengths below come from this buffer's size, so a smaller source would be read past
    // its end.
    QM_PRECONDITION(from.fftSize() == fftSize_, "SpectralFrameBuffer: spectral buffer of another fftSize");
    dc_[f] = from.dcValue_;
    nyquist_[f] = from.nyquistValue_;
    // Both sides skip their unused slot 0. For N = 8, frame 2 fills elements 9 to 11.
    std::copy_n(from.mag_.data() + 1, interiorBinCount_, mag_.data() + f * halfSize_ + 1);
    std::copy_n(from.phase_.data() + 1, interiorBinCount_, phase_.data() + f * halfSize_ + 1);
}

void SpectralFrameBuffer::readFrame(SpectralBuffer& into, int64_t f) const {
    // The limit is the capacity and not framesWritten, so a frame that was never stored reads back
    // as zeros. The validity flag of the target is left as it was.
    QM_PRECONDITION(f >= 0 && f < frameCount_, "SpectralFrameBuffer: frame out of range");
    QM_PRECONDITION(into.fftSize() == fftSize_, "SpectralFrameBuffer: spectral buffer of another fftSize");
    into.dcValue_ = dc_[f];
    into.nyquistValue_ = nyquist_[f];
    std::copy_n(mag_.data() + f * halfSize_ + 1, interiorBinCount_, into.mag_.data() + 1);
    std::copy_n(phase_.data() + f * halfSize_ + 1, interiorBinCount_, into.phase_.data() + 1);
}

// A frac of 0 gives frame A and 1 gives frame B; from 0.2 to 0.6 at 0.25 the result is 0.3. frac
// is not clamped, so values outside 0 to 1 extrapolate.
void SpectralFrameBuffer::interpolateMagnitudes(float* out, int64_t frameA, int64_t frameB,
                                                float frac) const noexcept {
    const float* a = mag_.data() + frameA * halfSize_;
    const float* b = mag_.data() + frameB * halfSize_;
    for (int64_t k = 1; k < halfSize_; ++k)
        out[k] = a[k] + frac * (b[k] - a[k]);
}

void SpectralFrameBuffer::interpolatePhases(float* out, int64_t frameA, int64_t frameB,
                                            float frac) const noexcept {
    const float* a = phase_.data() + frameA * halfSize_;
    const float* b = phase_.data() + frameB * halfSize_;
    for (int64_t k = 1; k < halfSize_; ++k) {
        const float g = a[k];
        // From phase 3 to -3 the raw difference is -6, wrapped to 0.283185, so the phase moves
        // slightly forward and not almost a full turn back. The result itself is not wrapped: at
        // frac 1 it is 3.283185, the same angle as -3.
        const float h = wrap(b[k] - g);
        out[k] = g + h * frac;
    }
}

// Gives each bin's phase advance from frame A to frame B. The output pointer comes last here, but
// first in the two interpolators.
void SpectralFrameBuffer::phaseDelta(int64_t frameA, int64_t frameB, float* out) const noexcept {
    const float* a = phase_.data() + frameA * halfSize_;
    const float* b = phase_.data() + frameB * halfSize_;
    for (int64_t k = 1; k < halfSize_; ++k)
        out[k] = wrap(b[k] - a[k]);
}

std::shared_ptr<SpectralFrameBuffer> SpectralFrameBuffer::trimmed() const {
    // setFramesWritten accepts any number, so the capacity caps it to keep the copies inside the
    // arrays.
    const int64_t n = std::min(frameCount_, framesWritten());
    QM_PRECONDITION(n > 0, "SpectralFrameBuffer::trimmed: no frames written");
    // The constructor sets the copy's framesWritten to n, so the count needs no separate update.
    auto copy = std::make_shared<SpectralFrameBuffer>(fftSize_, hopSize_, n, sampleRate_);
    std::copy_n(dc_.data(), n, copy->dc_.data());
    std::copy_n(nyquist_.data(), n, copy->nyquist_.data());
    // Frames lie back to back with the same stride in both buffers, so one block copy moves all
    // rows, unused slots included.
    std::copy_n(mag_.data(), n * halfSize_, copy->mag_.data());
    std::copy_n(phase_.data(), n * halfSize_, copy->phase_.data());
    return copy;
}

void SpectralFrameBuffer::write(const std::filesystem::path& to) const {
    const int64_t n = std::min(frameCount_, framesWritten());
    // Checked before the file is opened, so a failure here cannot empty an existing file. An n of
    // 0 passes and produces a bare header, which load refuses as invalidHeader.
    QM_PRECONDITION(fftSize_ <= 0xFFFFFFFFll && hopSize_ <= 0xFFFFFFFFll && n >= 0 && n <= 0xFFFFFFFFll,
                    "SpectralFrameBuffer::write: header fields beyond 32 bits");
    const int handle = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (handle < 0) throw SpectralFileError::cannotCreateFile();
    try {
        // Zeroing the whole array gives the bytes after the sample rate a defined value.
        uint8_t header[fileHeaderBytes] = {};
        std::memcpy(header, "QMSF", 4);
        const uint32_t fields[4] = {1, uint32_t(fftSize_), uint32_t(hopSize_), uint32_t(n)};
        std::memcpy(header + 4, fields, sizeof fields);
        std::memcpy(header + 20, &sampleRate_, 8);
        writeAll(handle, header, sizeof header);
        // One scratch frame is reused for all frames. For N = 8 it holds DC, Nyquist, magnitudes
        // at 2 to 4 and phases at 5 to 7, which makes exactly N floats.
        std::vector<float> frame(static_cast<size_t>(fftSize_));
        for (int64_t f = 0; f < n; ++f) {
            frame[0] = dc_[f];
            frame[1] = nyquist_[f];
            std::copy_n(mag_.data() + f * halfSize_ + 1, interiorBinCount_, frame.begin() + 2);
            std::copy_n(phase_.data() + f * halfSize_ + 1, interiorBinCount_,
                        frame.begin() + 2 + interiorBinCount_);
            writeAll(handle, frame.data(), frame.size() * sizeof(float));
        }
    } catch (...) {
        ::close(handle);
        throw;
    }
    // close can report a write error that was delayed until now, so its result counts as part of
    // the save.
    if (::close(handle) != 0) throw SpectralFileError::ioFailure(systemErrorText(errno));
}

std::shared_ptr<SpectralFrameBuffer> SpectralFrameBuffer::load(const std::filesystem::path& url) {
    const int handle = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) throw SpectralFileError::cannotOpenFile();
    // Closes the handle on every way out, whether load returns or throws.
    struct Closer {
        int handle;
        ~Closer() { ::close(handle); }
    } closer{handle};
    // Only a regular file has a length to check the header against (a folder or a pipe is not a frame file).
    struct stat status {};
    if (::fstat(handle, &status) != 0 || !S_ISREG(status.st_mode)) throw SpectralFileError::cannotOpenFile();

    uint8_t header[fileHeaderBytes];
    // A file shorter than the header is reported as invalidMagic too, even if its first four bytes
    // match.
    if (readUpTo(handle, header, sizeof header) < sizeof header || std::memcmp(header, "QMSF", 4) != 0)
        throw SpectralFileError::invalidMagic();
    const uint32_t version = readU32(header + 4);
    if (version != 1) throw SpectralFileError::unsupportedVersion(version);
    const int64_t fftSize = readU32(header + 8);
    const int64_t hopSize = readU32(header + 12);
    const int64_t declaredFrames = readU32(header + 16);
    double sampleRate;
    // Copied bytewise because offset 20 need not be aligned for a double.
    std::memcpy(&sampleRate, header + 20, 8);
    // These limits match the constructor's, so a bad file ends in a SpectralFileError and not in
    // the constructor's QuenmoorBufferError. The fields were read as unsigned, so testing against
    // 0 is enough.
    if (!isPowerOfTwoAtLeast4(fftSize) || fftSize > maxLoadableFFTSize || hopSize == 0 || declaredFrames == 0)
        throw SpectralFileError::invalidHeader();
    // A rate of 0 or below (or NaN) means none is known and readers take the engine's; a positive one must be
    // one an engine can run at (1 to 192000), as readers scale frequencies and durations by it.
    if (!isKnownRateOrNone(sampleRate)) throw SpectralFileError::invalidHeader();

    // The capacity never exceeds the frames whose bytes the file begins, so a header that claims more than
    // the file holds does not make us allocate for it. A frame cut short still counts towards the capacity,
    // as the header announced it.
    const int64_t frameBytes = fftSize * int64_t(sizeof(float));
    const int64_t dataBytes = std::max<int64_t>(int64_t(status.st_size) - fileHeaderBytes, 0);
    // Rounds up to count a partial frame: with N = 8 a frame is 32 bytes, so 100 data bytes give a
    // capacity of 4 if the header declares at least that many. The lower bound of 1 is needed for
    // a file that ends after its header, since the constructor refuses 0 frames.
    const int64_t capacity =
        std::clamp<int64_t>((dataBytes + frameBytes - 1) / frameBytes, 1, declaredFrames);

    auto buffer = std::make_shared<SpectralFrameBuffer>(fftSize, hopSize, capacity, sampleRate);
    std::vector<float> frame(static_cast<size_t>(fftSize));
    const int64_t interior = fftSize / 2 - 1;
    const int64_t half = fftSize / 2;
    int64_t framesRead = 0;
    for (int64_t m = 0; m < capacity; ++m) {
        // An incomplete frame is dropped before any of it is copied, so its slot stays zero. In
        // the 100-byte case three frames are read.
        if (readUpTo(handle, frame.data(), size_t(frameBytes)) < size_t(frameBytes)) break;
        buffer->dc_[m] = frame[0];
        buffer->nyquist_[m] = frame[1];
        std::copy_n(frame.begin() + 2, interior, buffer->mag_.data() + m * half + 1);
        std::copy_n(frame.begin() + 2 + interior, interior, buffer->phase_.data() + m * half + 1);
        ++framesRead;
    }
    // Replaces the constructor's initial count, which equals the capacity and would include a
    // frame cut short.
    buffer->setFramesWritten(framesRead);
    return buffer;
}

} // namespace QuenmoorSynth
