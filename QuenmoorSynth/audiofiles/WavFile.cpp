/*
 * Reads and writes plain WAV files through raw file descriptors. The reader's constructor walks
 * the chunks and stops with the descriptor at the first sample; from then on read and skip move
 * the file position and framesRemaining_ together, so the two must not drift apart. The writer
 * starts with a header whose sizes are 0, places each block by dataBytesWritten_, and finalize()
 * fills in the sizes and closes the file, so it has to follow the last write. Failures of the
 * system calls that matter to the caller surface as WavFileError.
 */
#include "QuenmoorSynth/audiofiles/WavFile.hpp"

#include "QuenmoorSynth/audiofiles/StatedSamples.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

// The float32 paths of read() and write() copy whole values with memcpy, which matches the file
// only on a little-endian host. The integer paths shift bytes and would not depend on this.
static_assert(std::endian::native == std::endian::little, "WAV samples are copied as little-endian values");

namespace QuenmoorSynth {

namespace {

// The text is copied into a string at once, since a later strerror call may overwrite its buffer.
std::string systemErrorText(int error) {
    return std::strerror(error);
}

// Assembles the value byte by byte, so `p` needs no alignment: the bytes 0x44 0xAC give 0xAC44,
// which is 44100.
uint16_t readU16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t readU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
// Low byte first: 44100 (0x0000AC44) is appended as 44 AC 00 00.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}
// The array reference accepts only literals of four characters plus the terminator, and the
// terminator is not written.
void putTag(std::vector<uint8_t>& out, const char (&tag)[5]) {
    // Byte by byte, as the numbers are: a ranged insert into the empty header makes g++ 12 warn of an
    // overflow that cannot happen.
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(tag[i]));
}

/// Reads exactly `count` bytes: a short read is `truncated`, a read error `ioFailure`.
void readExactly(int handle, void* into, size_t count) {
    auto* bytes = static_cast<uint8_t*>(into);
    size_t done = 0;
    // read() may return fewer bytes than asked for without being at the end, so the loop goes on
    // from `done` until the count is met.
    while (done < count) {
        const ssize_t got = ::read(handle, bytes + done, count - done);
        if (got < 0) {
            // An interrupted call has transferred nothing, so it is simply repeated.
            if (errno == EINTR) continue;
            throw WavFileError::ioFailure(systemErrorText(errno));
        }
        if (got == 0) throw WavFileError::truncated();
        done += size_t(got);
    }
}

// Returns the resulting absolute offset, so a seek by 0 from SEEK_CUR serves as a query of the
// current position.
int64_t seekTo(int handle, int64_t offset, int whence) {
    const off_t result = ::lseek(handle, off_t(offset), whence);
    if (result < 0) throw WavFileError::ioFailure(systemErrorText(errno));
    return int64_t(result);
}

/// Integer sample of a float: round(min(x, 1) * fullScale) in single precision, halves away from zero;
/// -fullScale below -1 and for a value that is not a number.
int32_t quantize(float x, float fullScale) {
    // The comparison is negated so that NaN, which compares false, also ends here; converting NaN
    // to an integer below would be undefined.
    if (!(x >= -1.0f)) return -int32_t(fullScale);
    // With a full scale of 32767, an input of 0.5 gives 16383.5 and so 16384, and 1.5 is first
    // limited to 1 and gives 32767.
    return int32_t(std::round(std::min(x, 1.0f) * fullScale));
}

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

} // namespace

int64_t bytesPerSample(WavEncoding encoding) {
    switch (encoding) {
    case WavEncoding::float32:
        return 4;
    case WavEncoding::int16:
        return 2;
    case WavEncoding::int24:
        return 3;
    }
    // Reached only by a value that is none of the enumerators.
    return 4;
}

// ---------------------------------------------------------------------------------------------------------
// Errors

WavFileError::WavFileError(Kind kind, std::string message)
    : Error(std::move(message))
    , kind(kind) {}

// Like the factories below that take a value, this one puts it both in the message and in a field
// of its own, so a caller can use it without parsing text.
WavFileError WavFileError::cannotCreate(const std::filesystem::path& url) {
    WavFileError error(Kind::cannotCreate, "cannotCreate(" + url.string() + ")");
    error.url = url;
    return error;
}
WavFileError WavFileError::cannotOpen(const std::filesystem::path& url) {
    WavFileError error(Kind::cannotOpen, "cannotOpen(" + url.string() + ")");
    error.url = url;
    return error;
}
WavFileError WavFileError::unsupportedFormat(uint16_t formatTag, uint16_t bitsPerSample) {
    WavFileError error(Kind::unsupportedFormat, "unsupportedFormat(formatTag: " + std::to_string(formatTag) +
                                                    ", bitsPerSample: " + std::to_string(bitsPerSample) +
                                                    ")");
    error.formatTag = formatTag;
    error.bitsPerSample = bitsPerSample;
    return error;
}
WavFileError WavFileError::fileTooLarge(int64_t bytes) {
    WavFileError error(Kind::fileTooLarge, "fileTooLarge(bytes: " + std::to_string(bytes) + ")");
    error.bytes = bytes;
    return error;
}
WavFileError WavFileError::ioFailure(std::string description) {
    // The message is built before the next line moves `description` away.
    WavFileError error(Kind::ioFailure, "ioFailure(" + inQuotes(description) + ")");
    error.description = std::move(description);
    return error;
}
WavFileError WavFileError::notWave() {
    return WavFileError(Kind::notWave, "notWave");
}
WavFileError WavFileError::truncated() {
    return WavFileError(Kind::truncated, "truncated");
}
WavFileError WavFileError::invalidChannelCount(int64_t channels) {
    WavFileError error(Kind::invalidChannelCount, "invalidChannelCount(" + std::to_string(channels) + ")");
    error.channelCount = channels;
    return error;
}
WavFileError WavFileError::invalidSampleRate(uint32_t sampleRate) {
    WavFileError error(Kind::invalidSampleRate, "invalidSampleRate(" + std::to_string(sampleRate) + ")");
    error.sampleRate = sampleRate;
    return error;
}

// Compares the kind and every payload field but not the message. Fields a factory does not set
// keep their defaults, so they compare equal between errors of one kind.
bool WavFileError::operator==(const WavFileError& other) const {
    return kind == other.kind && url == other.url && formatTag == other.formatTag &&
           bitsPerSample == other.bitsPerSample && bytes == other.bytes && description == other.description &&
           channelCount == other.channelCount && sampleRate == other.sampleRate;
}

// ---------------------------------------------------------------------------------------------------------
// Reader

WavFileReader::WavFileReader(const std::filesystem::path& url) {
    handle_ = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle_ < 0) throw WavFileError::cannotOpen(url);
    // The destructor does not run for an object whose constructor throws, so the catch block at
    // the end has to close the descriptor itself.
    try {
        uint8_t riff[12];
        // A file shorter than these 12 bytes is reported as truncated, not as notWave. The RIFF
        // size in bytes 4 to 7 is not looked at.
        readExactly(handle_, riff, sizeof riff);
        if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
            throw WavFileError::notWave();

        const int64_t afterRiff = seekTo(handle_, 0, SEEK_CUR);
        // The real length is found by seeking to the end; the position is put back afterwards so
        // that the chunk walk starts right after the RIFF header.
        const int64_t fileSize = seekTo(handle_, 0, SEEK_END);
        seekTo(handle_, afterRiff, SEEK_SET);

        // A chunk header that cannot be read means the file ends before its data chunk.
        auto readChunkHeader = [&](uint8_t(&header)[8]) {
            try {
                readExactly(handle_, header, sizeof header);
            } catch (const WavFileError&) {
                throw WavFileError::truncated();
            }
        };

        bool haveFormat = false;
        uint16_t formatTag = 0, channelCount = 0, bitsPerSample = 0;
        uint32_t rate = 0;
        uint8_t header[8];
        readChunkHeader(header);
        // Each pass begins with a chunk header in `header` and the descriptor at the first byte of
        // that chunk's body. The loop ends only by returning at the data chunk or by throwing.
        while (true) {
            const uint32_t size = readU32(header + 4);
            const int64_t bodyStart = seekTo(handle_, 0, SEEK_CUR);
            if (std::memcmp(header, "fmt ", 4) == 0) {
                // The fields read below reach up to byte 15 of the body, so a shorter chunk cannot
                // supply them.
                if (size < 16) throw WavFileError::truncated();
                // The chunk must lie inside the file; only its first 40 bytes mean anything to us, so a
                // chunk that claims to be huge is never read into memory.
                if (int64_t(size) > fileSize - bodyStart) throw WavFileError::truncated();
                uint8_t body[40] = {};
                const size_t used = std::min<size_t>(size, sizeof body);
                readExactly(handle_, body, used);
                if (size > used) seekTo(handle_, bodyStart + int64_t(size), SEEK_SET);
                formatTag = readU16(body);
                channelCount = readU16(body + 2);
                rate = readU32(body + 4);
                bitsPerSample = readU16(body + 14);
                // 0xFFFE marks the extensible format, whose actual format code is the first two
                // bytes of the subformat GUID at offset 24. In a chunk too short to hold that GUID
                // the tag stays 0xFFFE and is refused at the data chunk.
                if (formatTag == 0xFFFE && size >= 40) formatTag = readU16(body + 24);
                // Chunks are padded to an even length. The result of this read is ignored because,
                // if the file ends here, reading the next header reports it as truncated.
                if (size % 2 == 1) {
                    uint8_t pad;
                    (void)!::read(handle_, &pad, 1);
                }
                haveFormat = true;
                readChunkHeader(header);
                continue;
            }
            if (std::memcmp(header, "data", 4) == 0) {
                const int64_t held = bodyStart > fileSize ? 0 : fileSize - bodyStart;
                // A size of 0 with samples after it was never written: the samples run to the end of the
                // file, as they do under 0xFFFFFFFF, which states no size either.
                const bool sized = size != 0xFFFFFFFF && !(size == 0 && held > 0 &&
                                                           !onlyChunksFollow(handle_, bodyStart, fileSize));
                // For example, a stated size of 1000 with 600 bytes held leaves 600 usable; in
                // 16-bit stereo (4 bytes per frame) that is 150 frames, and the shortfall below is
                // 250 - 150 = 100.
                const int64_t usable = sized ? std::min<int64_t>(size, held) : held;
                // The sample layout is known only from the fmt chunk, so a data chunk that comes
                // before it cannot be interpreted.
                if (!haveFormat) throw WavFileError::truncated();
                if (formatTag == 1 && bitsPerSample == 16)
                    encoding_ = WavEncoding::int16;
                else if (formatTag == 1 && bitsPerSample == 24)
                    encoding_ = WavEncoding::int24;
                else if (formatTag == 3 && bitsPerSample == 32)
                    encoding_ = WavEncoding::float32;
                else
                    throw WavFileError::unsupportedFormat(formatTag, bitsPerSample);
                // What the writer would refuse to make: a frame must hold a sample and fit the header's
                // 16-bit block size, and a rate of 0 plays nothing.
                if (channelCount == 0 || bytesPerSample(encoding_) * channelCount > 65535)
                    throw WavFileError::invalidChannelCount(channelCount);
                if (rate == 0) throw WavFileError::invalidSampleRate(rate);
                channels_ = channelCount;
                sampleRate_ = double(rate);
                bytesPerFrame_ = bytesPerSample(encoding_) * channels_;
                // The division drops a partial frame at the end, so read() deals in whole frames
                // only.
                frameCount_ = usable / bytesPerFrame_;
                framesRemaining_ = frameCount_;
                if (sized) shortfallFrames_ = int64_t(size) / bytesPerFrame_ - frameCount_;
                // The descriptor is still at the first sample byte, which is where read() and
                // skip() go on from; onlyChunksFollow does not use the file offset.
                return;
            }
            // Computed in 64 bits, so a size near 4 GiB cannot wrap around to an earlier offset. A
            // body at 20 of size 5 takes a pad byte, and the next header is at 26.
            const int64_t next = bodyStart + int64_t(size) + int64_t(size % 2);
            if (next > fileSize) throw WavFileError::truncated();
            seekTo(handle_, next, SEEK_SET);
            readChunkHeader(header);
        }
    } catch (...) {
        ::close(handle_);
        handle_ = -1;
        throw;
    }
}

WavFileReader::~WavFileReader() {
    close();
}

// Resetting the handle makes a second call do nothing, which lets the destructor follow an
// explicit close.
void WavFileReader::close() {
    if (handle_ >= 0) ::close(handle_);
    handle_ = -1;
}

std::vector<float> WavFileReader::read(int64_t frames) {
    const int64_t n = std::min(framesRemaining_, frames);
    // Covers the end of the data as well as a request of zero or fewer frames; this comes before
    // the handle check, so a closed reader with nothing left returns empty instead of throwing.
    if (n < 1) return {};
    if (handle_ < 0) throw WavFileError::ioFailure(systemErrorText(EBADF));
    // n is bounded by the frames the file holds, so this allocation is bounded by the file's size.
    std::vector<uint8_t> bytes(size_t(n * bytesPerFrame_));
    // Remembered so that a read failing halfway can be undone: the catch block seeks back, and
    // framesRemaining_ is lowered only after success.
    const int64_t position = seekTo(handle_, 0, SEEK_CUR);
    try {
        readExactly(handle_, bytes.data(), bytes.size());
    } catch (...) {
        ::lseek(handle_, off_t(position), SEEK_SET);
        throw;
    }
    framesRemaining_ -= n;

    const size_t count = size_t(n * channels_);
    std::vector<float> samples(count);
    const uint8_t* p = bytes.data();
    switch (encoding_) {
    case WavEncoding::float32:
        // The floats are taken over bit for bit, without scaling or clamping.
        std::memcpy(samples.data(), p, count * 4);
        break;
    case WavEncoding::int16:
        // The cast to int16_t restores the sign: 0x8000 becomes -32768 and so exactly -1.0, while
        // 32767 becomes slightly less than 1.
        for (size_t i = 0; i < count; ++i, p += 2)
            samples[i] = float(int16_t(readU16(p))) * (1.0f / 32768.0f);
        break;
    case WavEncoding::int24:
        // The three bytes go into the top of a 32-bit word so that their sign bit lands in bit 31,
        // and the shift right by 8 then extends it: FF FF FF becomes 0xFFFFFF00 and then -1.
        for (size_t i = 0; i < count; ++i, p += 3) {
            const int32_t value =
                int32_t((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 24)) >> 8;
            samples[i] = float(value) * (1.0f / 8388608.0f);
        }
        break;
    }
    return samples;
}

void WavFileReader::skip(int64_t frames) {
    // Limiting the count to the remaining frames keeps the seek from passing the last whole frame.
    const int64_t n = std::min(framesRemaining_, frames);
    if (n < 1) return;
    seekTo(handle_, n * bytesPerFrame_, SEEK_CUR);
    framesRemaining_ -= n;
}

// ---------------------------------------------------------------------------------------------------------
// Writer

std::vector<uint8_t> WavFileWriter::makeHeader(int64_t channels, WavEncoding encoding, double sampleRate) {
    QM_PRECONDITION(channels >= 1, "WavFileWriter: at least one channel");
    QM_PRECONDITION(channels <= 65535, "WavFileWriter: more than 65535 channels");
    const int64_t blockAlign = bytesPerSample(encoding) * channels;
    QM_PRECONDITION(blockAlign <= 65535, "WavFileWriter: a frame is larger than 65535 bytes");
    // A NaN rate stays NaN here and fails both comparisons of the next check, so it never reaches
    // the integer cast.
    const double rounded = std::round(sampleRate);
    QM_PRECONDITION(rounded >= 0 && rounded <= 4294967295.0, "WavFileWriter: sample rate outside 32 bits");
    const uint64_t rate = uint64_t(rounded);
    // Multiplied in 64 bits, so that the check below sees the true product and not a wrapped one.
    const uint64_t byteRate = rate * uint64_t(blockAlign);
    QM_PRECONDITION(byteRate <= 0xFFFFFFFFull, "WavFileWriter: byte rate outside 32 bits");

    // The constructor and finalize() rely on the offsets this layout produces. Integer files have
    // a 16-byte fmt body, which puts the data size at 40 and the samples at 44. Float files have
    // an 18-byte body and a fact chunk, which puts the frame count at 46, the data size at 54 and
    // the samples at 58.
    const bool isFloat = encoding == WavEncoding::float32;
    std::vector<uint8_t> header;
    putTag(header, "RIFF");
    putU32(header, 0);
    putTag(header, "WAVE");
    putTag(header, "fmt ");
    putU32(header, isFloat ? 18 : 16);
    putU16(header, isFloat ? 3 : 1);
    putU16(header, uint16_t(channels));
    putU32(header, uint32_t(rate));
    putU32(header, uint32_t(byteRate));
    putU16(header, uint16_t(blockAlign));
    putU16(header, uint16_t(bytesPerSample(encoding) * 8));
    if (isFloat) {
        putU16(header, 0); // extension size
        putTag(header, "fact");
        putU32(header, 4);
        putU32(header, 0); // sample frames, patched by finalize()
    }
    putTag(header, "data");
    putU32(header, 0);
    return header;
}

WavFileWriter::WavFileWriter(const std::filesystem::path& url, int64_t channels, double sampleRate,
                             WavEncoding encoding)
    : channels_(channels)
    , encoding_(encoding)
    , headerByteCount_(encoding == WavEncoding::float32 ? 58 : 44)
    , dataChunkSizeOffset_(encoding == WavEncoding::float32 ? 54 : 40) {
    // Built before the file is opened, so that arguments breaking a precondition stop the program
    // before O_TRUNC empties an existing file.
    const std::vector<uint8_t> header = makeHeader(channels, encoding, sampleRate);
    handle_ = ::open(url.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (handle_ < 0) throw WavFileError::cannotCreate(url);
    try {
        writeAt(0, header.data(), header.size());
    } catch (const WavFileError&) {
        ::close(handle_);
        handle_ = -1;
        throw WavFileError::cannotCreate(url);
    }
}

WavFileWriter::~WavFileWriter() {
    // An exception must not leave a destructor, so a failure to finalize is dropped here.
    try {
        finalize();
    } catch (const WavFileError&) {
    }
    // finalize() may have thrown before it reached its own close, in which case the descriptor is
    // still open.
    if (handle_ >= 0) ::close(handle_);
}

// Writes at an absolute offset without using the file position, so finalize() can patch header
// fields without seeking back and forth.
void WavFileWriter::writeAt(uint64_t offset, const void* bytes, size_t count) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t done = 0;
    while (done < count) {
        const ssize_t wrote = ::pwrite(handle_, p + done, count - done, off_t(offset + done));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            throw WavFileError::ioFailure(systemErrorText(errno));
        }
        // Taken as an error, because a write that makes no progress would otherwise repeat
        // forever.
        if (wrote == 0) throw WavFileError::ioFailure(systemErrorText(EIO));
        done += size_t(wrote);
    }
}

void WavFileWriter::write(std::span<const float> interleaved, int64_t frames) {
    QM_PRECONDITION(frames >= 0, "WavFileWriter::write: negative frame count");
    // The sign has been checked above; a negative count would turn into a huge unsigned one here.
    const size_t n = size_t(frames) * size_t(channels_);
    QM_PRECONDITION(interleaved.size() >= n, "WavFileWriter::write: fewer samples than frames x channels");
    std::vector<uint8_t> bytes(n * size_t(bytesPerSample(encoding_)));
    uint8_t* p = bytes.data();
    switch (encoding_) {
    case WavEncoding::float32:
        std::memcpy(p, interleaved.data(), n * 4);
        break;
    case WavEncoding::int16:
        for (size_t i = 0; i < n; ++i, p += 2) {
            // The low two bytes of the two's complement value are stored, low byte first: -1.0
            // gives -32767, which is 0x8001 and is written as 01 80.
            const int32_t v = quantize(interleaved[i], 32767.0f);
            p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
        }
        break;
    case WavEncoding::int24:
        for (size_t i = 0; i < n; ++i, p += 3) {
            const int32_t v = quantize(interleaved[i], 8388607.0f);
            p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16);
        }
        break;
    }
    // Written at the end of the data so far: a failed write that left part of a block behind is overwritten
    // by the next one rather than shifting everything after it.
    writeAt(uint64_t(headerByteCount_ + dataBytesWritten_), bytes.data(), bytes.size());
    // Advanced only once the whole block is on file, since this count decides where the next block
    // goes and what sizes finalize() states.
    dataBytesWritten_ += int64_t(bytes.size());
}

uint32_t WavFileWriter::riffChunkSize(int64_t headerBytes, int64_t dataBytes) {
    // The 8 bytes of the RIFF tag and of the size field itself are not counted: a 44-byte header
    // with 4 data bytes gives 40.
    const int64_t size = headerBytes + dataBytes - 8;
    if (size > int64_t(0xFFFFFFFFll)) throw WavFileError::fileTooLarge(size);
    return uint32_t(size);
}

void WavFileWriter::finalize() {
    if (finalized_) return;
    if (handle_ < 0) throw WavFileError::ioFailure(systemErrorText(EBADF));
    // One mono 24-bit frame is 3 bytes, so a zero byte follows it. The RIFF size counts that byte
    // (44 + 4 - 8 = 40) while the data chunk still states 3. The flag keeps a repeated call from
    // writing it again.
    if (dataBytesWritten_ % 2 == 1 && !padByteWritten_) {
        const uint8_t zero = 0;
        writeAt(uint64_t(headerByteCount_ + dataBytesWritten_), &zero, 1);
        padByteWritten_ = true;
    }
    const int64_t padded = dataBytesWritten_ + dataBytesWritten_ % 2;
    // Checked before anything is patched, so a file that is too large throws with its size fields
    // untouched. Passing it also means the smaller data size and frame count fit their 32-bit
    // fields.
    const uint32_t riffSize = riffChunkSize(headerByteCount_, padded);
    std::vector<uint8_t> field;
    putU32(field, riffSize);
    writeAt(4, field.data(), 4);
    if (encoding_ == WavEncoding::float32) {
        field.clear();
        putU32(field, uint32_t(dataBytesWritten_ / (4 * channels_)));
        writeAt(46, field.data(), 4);
    }
    field.clear();
    putU32(field, uint32_t(dataBytesWritten_));
    writeAt(dataChunkSizeOffset_, field.data(), 4);
    const int handle = handle_;
    // Cleared before the close, so that neither another finalize() nor the destructor closes the
    // same number again, which could by then belong to another file.
    handle_ = -1;
    // The descriptor is gone after close() whatever it reports; a failure still means data may be lost.
    if (::close(handle) != 0) throw WavFileError::ioFailure(systemErrorText(errno));
    finalized_ = true;
}

} // namespace QuenmoorSynth
