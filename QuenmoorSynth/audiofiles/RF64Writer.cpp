/*
 * Writes interleaved float blocks to disk as an RF64 file through one POSIX descriptor. The
 * constructor checks the parameters, opens the file and writes a header whose ds64 sizes are still
 * zero. Each block is then placed at the position worked out from the bytes counted so far, and
 * the counts grow only once the whole block is written. Closing adds a pad byte if needed and goes
 * back to fill in the sizes, so until then the header doesn't tell how much data follows.
 */
#include "QuenmoorSynth/audiofiles/RF64Writer.hpp"

#include "QuenmoorSynth/audiofiles/NewFileGuard.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Only the float path depends on this, as it hands the caller's memory straight to the file;
// header fields and 24-bit samples are split into bytes by shifts.
static_assert(std::endian::native == std::endian::little, "RF64 samples are copied as little-endian values");

namespace QuenmoorSynth {

namespace {

// 12 bytes of RIFF header, 36 of ds64, 48 of fmt and 8 of data chunk header; the samples start
// right after them.
constexpr size_t headerBytes = 104;
constexpr uint8_t floatSubFormat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint8_t pcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                      0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Stores the lowest byte first and drops whatever doesn't fit, so callers check ranges beforehand:
// 0xFFFE in 2 bytes becomes FE FF.
void put(uint8_t* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

int32_t encode24(float x) {
    // Written as a negation because every comparison with a NaN is false; this also keeps NaN away
    // from the integer conversion below.
    if (!(x < 1.0f)) return 8388607; // 1 and above, and not-a-number
    return int32_t(std::round(std::max(x, -1.0f) * 8388607.0f));
}

std::string systemErrorText(int error) {
    return std::strerror(error);
}

} // namespace

RF64WriterError::RF64WriterError(Kind kind, std::string message)
    : Error(std::move(message))
    , kind(kind) {}

RF64WriterError RF64WriterError::cannotCreateFile(const std::filesystem::path& url, std::string underlying) {
    // The message copies the reason before the move below gives it away.
    RF64WriterError error(Kind::cannotCreateFile,
                          "cannotCreateFile(" + url.string() + ", reason: \"" + underlying + "\")");
    error.url = url;
    error.underlying = std::move(underlying);
    return error;
}
RF64WriterError RF64WriterError::writeFailed(std::string underlying) {
    RF64WriterError error(Kind::writeFailed, "writeFailed(" + underlying + ")");
    error.underlying = std::move(underlying);
    return error;
}
RF64WriterError RF64WriterError::seekFailed(std::string underlying) {
    RF64WriterError error(Kind::seekFailed, "seekFailed(" + underlying + ")");
    error.underlying = std::move(underlying);
    return error;
}
RF64WriterError RF64WriterError::unsupportedFormat(AudioFileFormat format) {
    RF64WriterError error(Kind::unsupportedFormat,
                          std::string("unsupportedFormat(") + audioFileFormatName(format) + ")");
    error.format = format;
    return error;
}

// The format counts only for unsupportedFormat; other kinds leave it at its default.
bool RF64WriterError::operator==(const RF64WriterError& other) const {
    return kind == other.kind && url == other.url && underlying == other.underlying &&
           (kind != Kind::unsupportedFormat || format == other.format);
}

RF64Writer::RF64Writer(const std::filesystem::path& url, AudioFileFormat format, double sampleRate,
                       int64_t channels)
    : format_(format)
    , channels_(channels) {
    // This and the checks below come before the open, which truncates, so a refused call leaves an
    // existing file's contents alone.
    if (format != AudioFileFormat::rf64Float32 && format != AudioFileFormat::rf64Int24)
        throw RF64WriterError::unsupportedFormat(format);
    QM_PRECONDITION(channels >= 1, "RF64Writer: at least one channel");
    QM_PRECONDITION(channels <= 65535, "RF64Writer: more than 65535 channels");
    const bool isFloat = format == AudioFileFormat::rf64Float32;
    bytesPerSample_ = isFloat ? 4 : 3;
    blockAlign_ = bytesPerSample_ * channels;
    // The field has 2 bytes: 16383 float channels make 65532 and pass, 16384 make 65536 and stop.
    QM_PRECONDITION(blockAlign_ <= 65535, "RF64Writer: a frame is larger than 65535 bytes");
    const double rounded = std::round(sampleRate);
    // A NaN rate fails here too, before the conversion to an integer.
    QM_PRECONDITION(rounded >= 0 && rounded <= 4294967295.0, "RF64Writer: sample rate outside 32 bits");
    const uint64_t rate = uint64_t(rounded);
    const uint64_t byteRate = rate * uint64_t(blockAlign_);
    QM_PRECONDITION(byteRate <= 0xFFFFFFFFull, "RF64Writer: byte rate outside 32 bits");
    const uint64_t bits = uint64_t(bytesPerSample_ * 8);

    // Must precede the open, or the guard would find the file just created and take it for the
    // user's.
    NewFileGuard created(url);
    fileHandle_ = ::open(url.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fileHandle_ < 0) throw RF64WriterError::cannotCreateFile(url, systemErrorText(errno));

    uint8_t header[headerBytes] = {};
    std::memcpy(header + 0, "RF64", 4);
    put(header + 4, 0xFFFFFFFF, 4);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "ds64", 4);
    put(header + 16, 28, 4); // RIFF size, data size and sample count (offsets 20, 28, 36) are set on close
    std::memcpy(header + 48, "fmt ", 4);
    put(header + 52, 40, 4);
    put(header + 56, 0xFFFE, 2);
    put(header + 58, uint64_t(channels), 2);
    put(header + 60, rate, 4);
    put(header + 64, byteRate, 4);
    put(header + 68, uint64_t(blockAlign_), 2);
    put(header + 70, bits, 2);
    // Size of the extension that follows: 2 bytes of valid bits, 4 of channel mask and 16 of
    // sub-format. With the 18 bytes up to here it makes the 40 stated above.
    put(header + 72, 22, 2);
    put(header + 74, bits, 2);
    put(header + 76, 0, 4);
    std::memcpy(header + 80, isFloat ? floatSubFormat : pcmSubFormat, 16);
    std::memcpy(header + 96, "data", 4);
    put(header + 100, 0xFFFFFFFF, 4);
    // The destructor doesn't run when a constructor throws, so the descriptor is closed here; the
    // guard then removes a new file as the exception leaves.
    try {
        writeAll(header, sizeof header);
        created.keep();
    } catch (const RF64WriterError&) {
        ::close(fileHandle_);
        fileHandle_ = -1;
        throw;
    }
}

RF64Writer::~RF64Writer() {
    try {
        close();
    } catch (const RF64WriterError&) {
    }
}

void RF64Writer::writeAll(const void* bytes, size_t count) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        const ssize_t wrote = ::write(fileHandle_, p, count);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            throw RF64WriterError::writeFailed(systemErrorText(errno));
        }
        // Counted as an I/O error, since retrying a write that makes no progress could loop
        // forever.
        if (wrote == 0) throw RF64WriterError::writeFailed(systemErrorText(EIO));
        p += wrote;
        count -= size_t(wrote);
    }
}

void RF64Writer::writeFloat32Interleaved(std::span<const float> samples, int64_t frames) {
    // Also keeps a negative count from turning into a huge size_t below.
    if (frames <= 0) return;
    const size_t n = size_t(frames) * size_t(channels_);
    QM_PRECONDITION(samples.size() >= n, "RF64Writer: fewer samples than frames x channels");
    // A failed write may have left part of the block behind; writing the next block at the end of the data
    // counted so far keeps the file's layout intact.
    const off_t end = off_t(headerBytes) + off_t(dataBytesWritten_);
    if (::lseek(fileHandle_, end, SEEK_SET) < 0) throw RF64WriterError::writeFailed(systemErrorText(errno));
    if (format_ == AudioFileFormat::rf64Float32) {
        if (samples.data() == nullptr) return;
        writeAll(samples.data(), n * 4);
    } else {
        // Never shrinks, so it may hold old samples past this block; the write below is therefore
        // limited to n * 3 bytes.
        if (scratch_.size() < n * 3) scratch_.assign(n * 3, 0);
        uint8_t* p = scratch_.data();
        for (size_t i = 0; i < n; ++i, p += 3) {
            const int32_t v = encode24(samples[i]);
            // For -1.0, v is -8388607 and the bytes are 01 00 80; the dropped top byte only
            // repeats the sign.
            p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16);
        }
        writeAll(scratch_.data(), n * 3);
    }
    dataBytesWritten_ += int64_t(n) * bytesPerSample_;
    framesWritten_ += frames;
}

void RF64Writer::close() {
    if (closed_) return;
    // Set before anything can throw, so the destructor doesn't try a failed close again.
    closed_ = true;
    uint64_t pad = 0;
    std::string padError;
    // RIFF chunks are padded to an even length. Only 24-bit data can be odd, such as one mono
    // frame of 3 bytes.
    if (dataBytesWritten_ % 2 == 1) {
        const uint8_t zero = 0;
        const off_t end = off_t(headerBytes) + off_t(dataBytesWritten_);
        if (::pwrite(fileHandle_, &zero, 1, end) == 1)
            pad = 1;
        else
            padError = systemErrorText(errno);
    }
    const uint64_t frames = blockAlign_ < 1 ? 0 : uint64_t(dataBytesWritten_ / blockAlign_);
    uint8_t sizes[24];
    // 96 is the header without its first 8 bytes. One 24-bit mono frame gives 96 + 3 + 1 = 100
    // here, while the data size stays 3 because the pad isn't data.
    put(sizes + 0, 96 + uint64_t(dataBytesWritten_) + pad, 8);
    put(sizes + 8, uint64_t(dataBytesWritten_), 8);
    put(sizes + 16, frames, 8);
    try {
        if (::lseek(fileHandle_, 20, SEEK_SET) < 0) throw RF64WriterError::seekFailed(systemErrorText(errno));
        try {
            writeAll(sizes, sizeof sizes);
        } catch (const RF64WriterError& error) {
            // Any failure to fill in the sizes reaches the caller as seekFailed, which leaves
            // writeFailed from here to mean the pad byte.
            throw RF64WriterError::seekFailed(error.underlying);
        }
    } catch (...) {
        ::close(fileHandle_);
        fileHandle_ = -1;
        throw;
    }
    ::close(fileHandle_);
    fileHandle_ = -1;
    // Held back until now so that a missing pad byte doesn't cost the file its sizes.
    if (!padError.empty()) throw RF64WriterError::writeFailed(padError);
}

} // namespace QuenmoorSynth
