/*
 * Loads a set of head-related impulse responses from a file and turns its 16-bit samples into one
 * left and one right float vector per direction. Reading from disk first checks the header against
 * the size the system reports, and only then allocates for and reads the whole file. The bytes
 * then go through the parser, which repeats those checks on what was really read, so callers that
 * already hold the bytes get the same validation. Failures are thrown as LoadError values that
 * carry the offending numbers. A hash for directions closes the file, kept consistent with their
 * equality.
 */
#include "QuenmoorSynth/audiofiles/HRIRFile.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QuenmoorSynth {

namespace {

// Both sizes are 64-bit so that the size and offset arithmetic built on them is too: the largest
// file the limits admit has 17181442072 bytes, beyond 32 bits.
constexpr int64_t headerBytes = 24;
constexpr int64_t recordBytes = 24;

uint32_t readU32(const uint8_t* p) {
    // Assembling the value byte by byte works at any alignment and on any host byte order. The
    // casts come before the shifts because p[3] << 24 as an int could run into the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
double readF64(const uint8_t* p) {
    uint64_t bits = 0;
    // Starts at the last byte, the most significant one, so that each shift makes room for the
    // next lower byte.
    for (int i = 7; i >= 0; --i)
        bits = (bits << 8) | p[i];
    return std::bit_cast<double>(bits);
}
int16_t readI16(const uint8_t* p) {
    // The unsigned step keeps the bit pattern, which then reads as two's complement: bytes FF FF
    // give -1.
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

/// The checks that need only the header and the file's length: magic, version, limits and the exact size.
void checkHeader(std::span<const uint8_t> header, int64_t fileBytes, int64_t& rate, int64_t& length,
                 int64_t& count) {
    using LoadError = HRIRFile::LoadError;
    // Must come first: the reads below rely on 24 header bytes being there.
    if (fileBytes < headerBytes) throw LoadError::truncated(headerBytes, fileBytes);
    if (std::memcmp(header.data(), "QMHR", 4) != 0) throw LoadError::invalidMagic();
    const uint32_t version = readU32(header.data() + 4);
    if (version != 1) throw LoadError::unsupportedVersion(version);
    rate = readU32(header.data() + 8);
    if (rate < 8000 || rate > 384000) throw LoadError::invalidSampleRate(rate);
    length = readU32(header.data() + 12);
    if (length < 1 || length > 65536) throw LoadError::invalidIRLength(length);
    count = readU32(header.data() + 16);
    if (count < 1 || count > 65536) throw LoadError::invalidPositionCount(count);
    // With 2 positions of 256 samples this is 24 + 2 * (24 + 1024) = 2120 bytes. A longer file is
    // refused as well as a shorter one, under the same error kind.
    const int64_t expected = headerBytes + count * (recordBytes + 4 * length);
    if (fileBytes != expected) throw LoadError::truncated(expected, fileBytes);
}

std::string systemErrorText(int error) {
    return std::strerror(error);
}

} // namespace

using LoadError = HRIRFile::LoadError;

// Private, so errors come from the factories below, which fill the fields belonging to their kind
// and leave the others at their defaults; equality relies on that.
LoadError::LoadError(Kind kind, std::string message)
    : Error(std::move(message))
    , kind(kind) {}

LoadError LoadError::ioError(std::string underlying) {
    // The message is built before the string is moved into its field.
    LoadError error(Kind::ioError, "ioError(" + underlying + ")");
    error.underlying = std::move(underlying);
    return error;
}
LoadError LoadError::unsupportedVersion(int64_t version) {
    LoadError error(Kind::unsupportedVersion, "unsupportedVersion(" + std::to_string(version) + ")");
    error.value = version;
    return error;
}
LoadError LoadError::malformedHeader(std::string reason) {
    LoadError error(Kind::malformedHeader, "malformedHeader(reason: \"" + reason + "\")");
    error.reason = std::move(reason);
    return error;
}
LoadError LoadError::truncated(int64_t expectedBytes, int64_t actualBytes) {
    LoadError error(Kind::truncated, "truncated(expectedBytes: " + std::to_string(expectedBytes) +
                                         ", actualBytes: " + std::to_string(actualBytes) + ")");
    error.expectedBytes = expectedBytes;
    error.actualBytes = actualBytes;
    return error;
}
LoadError LoadError::invalidPositionCount(int64_t count) {
    LoadError error(Kind::invalidPositionCount, "invalidPositionCount(" + std::to_string(count) + ")");
    error.value = count;
    return error;
}
LoadError LoadError::invalidIRLength(int64_t length) {
    LoadError error(Kind::invalidIRLength, "invalidIRLength(" + std::to_string(length) + ")");
    error.value = length;
    return error;
}
LoadError LoadError::invalidSampleRate(int64_t rate) {
    LoadError error(Kind::invalidSampleRate, "invalidSampleRate(" + std::to_string(rate) + ")");
    error.value = rate;
    return error;
}
LoadError LoadError::invalidMagic() {
    return LoadError(Kind::invalidMagic, "invalidMagic");
}

bool LoadError::operator==(const LoadError& other) const {
    return kind == other.kind && underlying == other.underlying && reason == other.reason &&
           value == other.value && expectedBytes == other.expectedBytes && actualBytes == other.actualBytes;
}

HRIRFile HRIRFile::parse(std::span<const uint8_t> data) {
    int64_t rate = 0, length = 0, count = 0;
    // first() must not be asked for more bytes than the span has, hence the minimum; a shorter
    // input is then rejected by its size.
    checkHeader(data.first(std::min<size_t>(data.size(), headerBytes)), int64_t(data.size()), rate, length,
                count);

    HRIRFile file;
    file.sampleRate = rate;
    file.irLength = length;
    file.positions.reserve(size_t(count));
    file.irs.reserve(size_t(count));
    const uint8_t* samples = data.data() + headerBytes + recordBytes * count;
    const int64_t pairSamples = 2 * length;
    for (int64_t i = 0; i < count; ++i) {
        const uint8_t* record = data.data() + headerBytes + recordBytes * i;
        const Position position{readF64(record), readF64(record + 8)};
        const int64_t offset = readU32(record + 16);
        // With 2 positions of 256 samples a pair takes 512 samples: offsets 0 and 512 pass, 256
        // would start inside a pair, and 1024 would end past the last sample.
        if (offset % pairSamples != 0 || offset + pairSamples > pairSamples * count)
            throw LoadError::malformedHeader("position " + std::to_string(i) + " sampleOffset " +
                                             std::to_string(offset) + " is out of range");
        std::array<std::vector<float>, 2> pair{std::vector<float>(size_t(length)),
                                               std::vector<float>(size_t(length))};
        for (int64_t n = 0; n < length; ++n) {
            // Offsets count samples, so they are doubled to get bytes. -32768 becomes -1.0 and
            // 32767 just under 1.0.
            pair[0][size_t(n)] = float(readI16(samples + 2 * (offset + n))) / 32768.0f;
            pair[1][size_t(n)] = float(readI16(samples + 2 * (offset + length + n))) / 32768.0f;
        }
        file.positions.push_back(position);
        // Records that share an offset each get their own copy of the pair.
        file.irs.push_back(std::move(pair));
    }
    return file;
}

HRIRFile HRIRFile::load(const std::filesystem::path& url) {
    const int handle = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) throw LoadError::ioError(systemErrorText(errno));
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int handle;
        ~Closer() { ::close(handle); }
    } closer{handle};

    auto readAt = [&](uint8_t* into, size_t count, off_t offset) {
        size_t done = 0;
        while (done < count) {
            // pread may deliver less than asked, so the loop continues from what it has; at the
            // end of the file it stops and the caller sees a smaller count.
            const ssize_t got = ::pread(handle, into + done, count - done, offset + off_t(done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw LoadError::ioError(systemErrorText(errno));
            if (got == 0) break;
            done += size_t(got);
        }
        return done;
    };

    struct stat status {};
    if (::fstat(handle, &status) != 0) throw LoadError::ioError(systemErrorText(errno));
    if (!S_ISREG(status.st_mode)) throw LoadError::ioError(systemErrorText(EINVAL));

    // The header is checked against the file's size before the rest is read, so a header that promises
    // more than the file holds never makes us allocate for it.
    uint8_t header[headerBytes] = {};
    const size_t headerRead = readAt(header, sizeof header, 0);
    int64_t rate = 0, length = 0, count = 0;
    checkHeader(std::span<const uint8_t>(header, headerRead), int64_t(status.st_size), rate, length, count);

    std::vector<uint8_t> data(size_t(status.st_size));
    const size_t got = readAt(data.data(), data.size(), 0);
    data.resize(got); // a file that shrank meanwhile is judged by what was read
    return parse(data);
}

} // namespace QuenmoorSynth

size_t std::hash<QuenmoorSynth::HRIRFile::Position>::operator()(
    const QuenmoorSynth::HRIRFile::Position& position) const noexcept {
    // 0.0 and -0.0 compare equal but differ in their sign bit, so both are hashed as 0.0.
    auto bits = [](double value) { return std::bit_cast<uint64_t>(value == 0.0 ? 0.0 : value); };
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t word : {bits(position.azimuth), bits(position.elevation)}) {
        h ^= word;
        h *= 0x100000001b3ull;
        // Multiplication carries differences only upwards, and round values such as 30.0 and 60.0
        // differ only in their top bits; the shift brings these down to lower bits of the hash.
        h ^= h >> 29;
    }
    return size_t(h);
}
