#include "QuenmoorSynth/audiofiles/StatedSamples.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace QuenmoorSynth {

namespace {

/// A header's chunks come first; a data chunk not found within a few dozen of them is left to the decoders.
constexpr int maxChunks = 64;

/// Reads up to `count` bytes at `at`: fewer only where the file ends or a read fails.
size_t readUpTo(int descriptor, void* into, size_t count, int64_t at) {
    auto* bytes = static_cast<unsigned char*>(into);
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(descriptor, bytes + done, count - done, off_t(at + int64_t(done)));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += size_t(got);
    }
    return done;
}

bool readAt(int descriptor, void* into, size_t count, int64_t at) {
    return readUpTo(descriptor, into, count, at) == count;
}

uint64_t littleEndian(const unsigned char* bytes, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

uint64_t bigEndian(const unsigned char* bytes, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

/// An 80-bit extended float (sign and exponent in 2 bytes, then a 64-bit mantissa with its integer bit), as
/// written: 0, negative, infinite and NaN included.
double extendedFloat(const unsigned char* bytes) {
    const auto signAndExponent = uint32_t(bigEndian(bytes, 2));
    const uint64_t mantissa = bigEndian(bytes + 2, 8);
    const uint32_t exponent = signAndExponent & 0x7FFF;
    const double sign = (signAndExponent & 0x8000) != 0 ? -1.0 : 1.0;
    if (exponent == 0x7FFF)
        return (mantissa << 1) == 0 ? sign * std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::quiet_NaN();
    return sign * std::ldexp(double(mantissa), int(exponent) - 16383 - 63);
}

/// Format tags whose frames all take blockAlign bytes: PCM, IEEE float, A-law, mu-law.
bool hasFixedFrames(uint64_t formatTag) {
    return formatTag == 1 || formatTag == 3 || formatTag == 6 || formatTag == 7;
}

/// The fields of a WAV fmt chunk that tell the size of a frame.
struct WaveFormat {
    uint64_t tag = 0;
    uint64_t blockAlign = 0;
};

WaveFormat readWaveFormat(int descriptor, int64_t bodyAt, uint64_t size) {
    unsigned char body[40] = {};
    WaveFormat format;
    if (size < 16 || !readAt(descriptor, body, size >= 40 ? 40 : 16, bodyAt)) return format;
    format.tag = littleEndian(body, 2);
    format.blockAlign = littleEndian(body + 12, 2);
    // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID begins with the tag it stands for.
    if (format.tag == 0xFFFE && size >= 40) format.tag = littleEndian(body + 24, 2);
    return format;
}

std::optional<int64_t> framesOf(uint64_t dataBytes, const WaveFormat& format) {
    if (!hasFixedFrames(format.tag) || format.blockAlign == 0) return std::nullopt;
    return int64_t(dataBytes / format.blockAlign);
}

/// RIFF WAVE and RF64: 8-byte chunk headers with 32-bit sizes; RF64 keeps its 64-bit data size in "ds64".
StatedSamples readRiff(int descriptor, int64_t fileSize, bool rf64) {
    StatedSamples stated;
    WaveFormat format;
    int64_t formatAt = -1, formatBytes = 0;
    uint64_t ds64DataSize = 0;
    std::optional<int64_t> factFrames;
    int64_t at = 12;
    for (int chunk = 0; chunk < maxChunks; ++chunk) {
        unsigned char header[8];
        if (!readAt(descriptor, header, sizeof header, at)) break;
        const uint64_t size = littleEndian(header + 4, 4);
        if (rf64 && std::memcmp(header, "ds64", 4) == 0) {
            unsigned char sizes[16];
            if (size >= 16 && readAt(descriptor, sizes, sizeof sizes, at + 8))
                ds64DataSize = littleEndian(sizes + 8, 8);
        } else if (std::memcmp(header, "fmt ", 4) == 0) {
            format = readWaveFormat(descriptor, at + 8, size);
            formatAt = at;
            formatBytes = 8 + int64_t(size);
        } else if (std::memcmp(header, "fact", 4) == 0 && size >= 4) {
            unsigned char count[4];
            if (readAt(descriptor, count, sizeof count, at + 8)) factFrames = int64_t(littleEndian(count, 4));
        } else if (std::memcmp(header, "data", 4) == 0) {
            const int64_t dataAt = at + 8;
            if (rf64 && size == 0xFFFFFFFF) {
                if (ds64DataSize > 0 && ds64DataSize < uint64_t(std::numeric_limits<int64_t>::max()))
                    stated.frames = framesOf(ds64DataSize, format);
            } else if (!rf64 && size == 0) {
                if (dataAt < fileSize && !onlyChunksFollow(descriptor, dataAt, fileSize))
                    stated.unsizedDataSizeOffset = at + 4;
            } else if (size != 0xFFFFFFFF) {
                stated.frames = framesOf(size, format);
                // Compressed data (ADPCM, GSM 6.10) has no fixed frame size: its fact chunk counts the
                // frames.
                if (!stated.frames && !rf64) stated.frames = factFrames;
            }
            const bool unsized = (!rf64 && size == 0xFFFFFFFF) || stated.unsizedDataSizeOffset >= 0;
            if (unsized && fileSize - dataAt > int64_t{0xFFFFFFFF} && formatAt >= 0 && formatBytes <= 65536)
                stated.oversizedData = {formatAt, formatBytes, dataAt};
            return stated;
        }
        at += 8 + int64_t(size) + int64_t(size & 1);
    }
    return stated;
}

/// Wave64: chunks named by 16-byte GUIDs whose 64-bit sizes count their 24-byte header, 8-byte aligned.
StatedSamples readWave64(int descriptor, int64_t fileSize) {
    static const unsigned char guidTail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1,
                                               0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    StatedSamples stated;
    WaveFormat format;
    int64_t at = 40;
    for (int chunk = 0; chunk < maxChunks; ++chunk) {
        unsigned char header[24];
        if (!readAt(descriptor, header, sizeof header, at)) break;
        const uint64_t size = littleEndian(header + 16, 8);
        if (size < 24 || size > uint64_t(std::numeric_limits<int64_t>::max() / 2)) break;
        const bool known = std::memcmp(header + 4, guidTail, sizeof guidTail) == 0;
        if (known && std::memcmp(header, "fmt ", 4) == 0) {
            format = readWaveFormat(descriptor, at + 24, size - 24);
        } else if (known && std::memcmp(header, "data", 4) == 0) {
            stated.frames = framesOf(size - 24, format);
            return stated;
        }
        // Only a chunk that ends within the file leads to another.
        if (int64_t(size) > fileSize - at) break;
        at += int64_t((size + 7) / 8 * 8);
    }
    return stated;
}

/// AIFF and AIFF-C: the COMM chunk states the rate and counts the frames; AIFF-C's compression type says
/// whether its frames are plain samples.
StatedSamples readAiff(int descriptor, bool aifc) {
    StatedSamples stated;
    int64_t at = 12;
    for (int chunk = 0; chunk < maxChunks; ++chunk) {
        unsigned char header[8];
        if (!readAt(descriptor, header, sizeof header, at)) break;
        const uint64_t size = bigEndian(header + 4, 4);
        if (std::memcmp(header, "COMM", 4) == 0) {
            // channels (2), frames (4), bits (2), the rate (10), then AIFF-C's compression type (4). The rate
            // is taken from where it belongs even when the chunk says it is shorter.
            unsigned char comm[22] = {};
            if (!readAt(descriptor, comm, 18, at + 8)) break;
            stated.sampleRate = extendedFloat(comm + 8);
            if (size < 18 || (size >= 22 && !readAt(descriptor, comm + 18, 4, at + 26))) break;
            if (aifc) {
                if (size < 22) break;
                // Plain samples, and mu-law and A-law, one byte a sample: COMM counts their frames.
                static const char* const uncompressed[] = {"NONE", "sowt", "twos", "fl32", "FL32",
                                                           "fl64", "FL64", "in24", "in32", "raw ",
                                                           "ulaw", "ULAW", "alaw", "ALAW"};
                bool plain = false;
                for (const char* type : uncompressed)
                    plain |= std::memcmp(comm + 18, type, 4) == 0;
                if (!plain) break;
            }
            stated.frames = int64_t(bigEndian(comm + 2, 4));
            break;
        }
        at += 8 + int64_t(size) + int64_t(size & 1);
    }
    return stated;
}

/// CAF: 12-byte chunk headers with signed 64-bit sizes; the desc chunk states the rate (a 64-bit float) and
/// the packets' shape; the data chunk begins with a 4-byte edit count, and a size of -1 means the data runs
/// to the end of the file.
StatedSamples readCaf(int descriptor, int64_t fileSize) {
    StatedSamples stated;
    uint64_t bytesPerPacket = 0, framesPerPacket = 0;
    bool linearPCM = false;
    bool dataSeen = false;
    int64_t at = 8;
    for (int chunk = 0; chunk < maxChunks; ++chunk) {
        unsigned char header[12];
        if (!readAt(descriptor, header, sizeof header, at)) break;
        const auto size = int64_t(bigEndian(header + 4, 8));
        if (std::memcmp(header, "desc", 4) == 0) {
            unsigned char desc[32];
            if (!readAt(descriptor, desc, 8, at + 12)) break;
            if (!stated.sampleRate) stated.sampleRate = std::bit_cast<double>(bigEndian(desc, 8));
            if (size < 32 || !readAt(descriptor, desc + 8, 24, at + 20)) break;
            linearPCM = std::memcmp(desc + 8, "lpcm", 4) == 0;
            bytesPerPacket = bigEndian(desc + 16, 4);
            framesPerPacket = bigEndian(desc + 20, 4);
        } else if (std::memcmp(header, "data", 4) == 0 && !dataSeen) {
            dataSeen = true;
            uint64_t frames = 0;
            if (linearPCM && size >= 4 && bytesPerPacket > 0 && framesPerPacket > 0 &&
                !__builtin_mul_overflow(uint64_t(size - 4) / bytesPerPacket, framesPerPacket, &frames) &&
                frames <= uint64_t(std::numeric_limits<int64_t>::max()))
                stated.frames = int64_t(frames);
        }
        // The frames are the first data chunk's, counted with the desc chunks before it; the rate is the
        // first desc chunk's, even after the data, where a file that breaks the format's order keeps it.
        if (dataSeen && stated.sampleRate) break;
        // Only a chunk that ends within the file leads to another.
        if (size < 0 || size > fileSize - at - 12) break;
        at += 12 + size;
    }
    return stated;
}

/// Sun/NeXT AU: a 24-byte big-endian header states the data's offset and size in bytes (0xFFFFFFFF: unknown),
/// its encoding and its channel count.
StatedSamples readAu(int descriptor) {
    StatedSamples stated;
    unsigned char header[24];
    if (!readAt(descriptor, header, sizeof header, 0)) return stated;
    const uint64_t size = bigEndian(header + 8, 4), encoding = bigEndian(header + 12, 4);
    const uint64_t channels = bigEndian(header + 20, 4);
    uint64_t bytesPerSample = 0;
    switch (encoding) {
    case 1:  // mu-law
    case 2:  // 8-bit linear
    case 27: // A-law
        bytesPerSample = 1;
        break;
    case 3:
        bytesPerSample = 2;
        break;
    case 4:
        bytesPerSample = 3;
        break;
    case 5:
    case 6:
        bytesPerSample = 4;
        break;
    case 7:
        bytesPerSample = 8;
        break;
    default:
        return stated; // G.72x ADPCM and the rest: no fixed frame size
    }
    if (size != 0xFFFFFFFF && channels >= 1 && channels <= 65535)
        stated.frames = int64_t(size / (bytesPerSample * channels));
    return stated;
}

/// NIST SPHERE: a text header ("NIST_1A", its size, then "name -type value" lines up to "end_head") whose
/// sample_count counts the frames.
StatedSamples readNist(int descriptor) {
    StatedSamples stated;
    char header[1025] = {};
    const size_t got = readUpTo(descriptor, header, 1024, 0);
    header[got] = '\0';
    const char* end = std::strstr(header, "end_head");
    for (const char* line = header; line && (!end || line < end); line = std::strchr(line, '\n')) {
        while (*line == '\n')
            ++line;
        long long count = 0;
        if (std::sscanf(line, "sample_count -i %lld", &count) == 1 && count >= 0) {
            stated.frames = int64_t(count);
            break;
        }
    }
    return stated;
}

/// IFF 8SVX and 16SV: the BODY chunk's size in bytes, with VHDR's compression (none only) and CHAN's
/// channel count (6: stereo).
StatedSamples readSvx(int descriptor, int64_t bytesPerSample) {
    StatedSamples stated;
    int64_t channels = 1;
    bool compressed = false;
    int64_t at = 12;
    for (int chunk = 0; chunk < maxChunks; ++chunk) {
        unsigned char header[8];
        if (!readAt(descriptor, header, sizeof header, at)) break;
        const uint64_t size = bigEndian(header + 4, 4);
        if (std::memcmp(header, "VHDR", 4) == 0 && size >= 20) {
            unsigned char vhdr[20];
            if (!readAt(descriptor, vhdr, sizeof vhdr, at + 8)) break;
            compressed = vhdr[15] != 0;
        } else if (std::memcmp(header, "CHAN", 4) == 0 && size >= 4) {
            unsigned char chan[4];
            if (!readAt(descriptor, chan, sizeof chan, at + 8)) break;
            if (bigEndian(chan, 4) == 6) channels = 2;
        } else if (std::memcmp(header, "BODY", 4) == 0) {
            if (!compressed) stated.frames = int64_t(size) / (bytesPerSample * channels);
            break;
        }
        at += 8 + int64_t(size) + int64_t(size & 1);
    }
    return stated;
}

/// Creative VOC: after its header, blocks of a type byte and a 24-bit size; the first sound block (type 1:
/// rate and codec bytes, 8-bit mono; type 9: rate, bits, channels and a 16-bit codec in 12 bytes) states the
/// bytes of its samples.
StatedSamples readVoc(int descriptor) {
    StatedSamples stated;
    unsigned char header[2];
    if (!readAt(descriptor, header, sizeof header, 20)) return stated;
    int64_t at = int64_t(littleEndian(header, 2));
    for (int block = 0; block < maxChunks; ++block) {
        unsigned char head[16];
        if (!readAt(descriptor, head, 4, at)) break;
        const int type = head[0];
        const auto size = int64_t(littleEndian(head + 1, 3));
        if (type == 0) break; // the terminator
        if (type == 1) {
            if (size >= 2 && readAt(descriptor, head + 4, 2, at + 4) && head[5] == 0)
                stated.frames = size - 2;
            break;
        }
        if (type == 9) {
            if (size < 12 || !readAt(descriptor, head + 4, 12, at + 4)) break;
            const int channels = head[9];
            const uint64_t codec = littleEndian(head + 10, 2);
            const int bytesPerSample = codec == 0 || codec == 6 || codec == 7 ? 1 : codec == 4 ? 2 : 0;
            if (channels >= 1 && bytesPerSample > 0)
                stated.frames = (size - 12) / (bytesPerSample * channels);
            break;
        }
        at += 4 + size;
    }
    return stated;
}

/// Psion WVE: A-law mono whose header states the bytes of its samples, big-endian, at offset 18.
StatedSamples readWve(int descriptor) {
    StatedSamples stated;
    unsigned char size[4];
    if (readAt(descriptor, size, sizeof size, 18)) stated.frames = int64_t(bigEndian(size, 4));
    return stated;
}

/// Akai MPC 2000: a 42-byte header whose channel byte (0 mono, 1 stereo) is at offset 21 and whose frame
/// count, little-endian, at offset 30.
StatedSamples readMpc2k(int descriptor) {
    StatedSamples stated;
    unsigned char header[42];
    if (readAt(descriptor, header, sizeof header, 0) && header[21] <= 1)
        stated.frames = int64_t(littleEndian(header + 30, 4));
    return stated;
}

/// MATLAB 5: after the 128-byte header (its last two bytes "IM" for little-endian), the matrix named
/// "wavedata" holds the samples, one row a channel: its dimensions' second counts the frames.
StatedSamples readMat5(int descriptor, int64_t fileSize) {
    StatedSamples stated;
    unsigned char endian[2];
    if (!readAt(descriptor, endian, sizeof endian, 126)) return stated;
    const bool little = endian[0] == 'I' && endian[1] == 'M';
    if (!little && !(endian[0] == 'M' && endian[1] == 'I')) return stated;
    const auto word = [little](const unsigned char* bytes) {
        return little ? littleEndian(bytes, 4) : bigEndian(bytes, 4);
    };
    int64_t at = 128;
    for (int element = 0; element < maxChunks && at < fileSize; ++element) {
        unsigned char head[48];
        if (!readAt(descriptor, head, 8, at)) break;
        const uint64_t type = word(head), size = word(head + 4);
        // A matrix: its flags (16 bytes), its dimensions (type 5, two 32-bit numbers), then its name.
        if (type == 14 && size >= 40 && readAt(descriptor, head + 8, 40, at + 8) && word(head + 24) == 5 &&
            word(head + 28) == 8) {
            const uint64_t frames = word(head + 36);
            const uint64_t nameWord = word(head + 40);
            // A name of up to four bytes is packed with its size into one element of 8 bytes.
            const bool packed = (nameWord >> 16) != 0;
            const uint64_t nameBytes = packed ? nameWord >> 16 : word(head + 44);
            unsigned char name[8] = {};
            if (nameBytes == 8 && !packed && readAt(descriptor, name, 8, at + 48) &&
                std::memcmp(name, "wavedata", 8) == 0) {
                stated.frames = int64_t(frames);
                break;
            }
        }
        at += 8 + int64_t(size);
    }
    return stated;
}

/// Whether a file whose first 10 bytes are `magic` is a native FLAC stream, after an ID3v2 tag if it has one.
bool isFlac(int descriptor, const unsigned char* magic) {
    if (std::memcmp(magic, "ID3", 3) != 0) return std::memcmp(magic, "fLaC", 4) == 0;
    // The tag's size: four 7-bit bytes, after which its 10-byte header and the stream follow.
    const int64_t size = (int64_t(magic[6] & 0x7F) << 21) | (int64_t(magic[7] & 0x7F) << 14) |
                         (int64_t(magic[8] & 0x7F) << 7) | int64_t(magic[9] & 0x7F);
    unsigned char stream[4];
    return readAt(descriptor, stream, sizeof stream, 10 + size) && std::memcmp(stream, "fLaC", 4) == 0;
}

} // namespace

StatedSamples readStatedSamples(const std::filesystem::path& url) {
    const int descriptor = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    StatedSamples stated;
    struct stat entry {};
    unsigned char magic[40] = {};
    const bool regular = ::fstat(descriptor, &entry) == 0 && S_ISREG(entry.st_mode);
    const size_t magicBytes = regular ? readUpTo(descriptor, magic, 12, 0) : 0;
    if (magicBytes >= 10) stated.flac = isFlac(descriptor, magic);
    if (magicBytes == 12) {
        const auto fileSize = int64_t(entry.st_size);
        const bool wave = std::memcmp(magic + 8, "WAVE", 4) == 0;
        if (wave && std::memcmp(magic, "RIFF", 4) == 0)
            stated = readRiff(descriptor, fileSize, false);
        else if (wave && std::memcmp(magic, "RF64", 4) == 0)
            stated = readRiff(descriptor, fileSize, true);
        else if (std::memcmp(magic, "FORM", 4) == 0 && std::memcmp(magic + 8, "AIFF", 4) == 0)
            stated = readAiff(descriptor, false);
        else if (std::memcmp(magic, "FORM", 4) == 0 && std::memcmp(magic + 8, "AIFC", 4) == 0)
            stated = readAiff(descriptor, true);
        else if (std::memcmp(magic, "caff", 4) == 0)
            stated = readCaf(descriptor, fileSize);
        else if (std::memcmp(magic, ".snd", 4) == 0)
            stated = readAu(descriptor);
        else if (std::memcmp(magic, "Creative Voi", 12) == 0)
            stated = readVoc(descriptor);
        else if (std::memcmp(magic, "ALawSoundFil", 12) == 0)
            stated = readWve(descriptor);
        else if (magic[0] == 0x01 && magic[1] == 0x04)
            stated = readMpc2k(descriptor);
        else if (std::memcmp(magic, "MATLAB 5.0 M", 12) == 0)
            stated = readMat5(descriptor, fileSize);
        else if (std::memcmp(magic, "NIST_1A\n", 8) == 0)
            stated = readNist(descriptor);
        else if (std::memcmp(magic, "FORM", 4) == 0 && std::memcmp(magic + 8, "8SVX", 4) == 0)
            stated = readSvx(descriptor, 1);
        else if (std::memcmp(magic, "FORM", 4) == 0 && std::memcmp(magic + 8, "16SV", 4) == 0)
            stated = readSvx(descriptor, 2);
        else if (std::memcmp(magic, "riff", 4) == 0 && readAt(descriptor, magic, sizeof magic, 0) &&
                 std::memcmp(magic + 24, "wave", 4) == 0)
            stated = readWave64(descriptor, fileSize);
    }
    ::close(descriptor);
    return stated;
}

bool onlyChunksFollow(int descriptor, int64_t from, int64_t end) {
    int64_t at = from;
    // A file's trailing chunks are few; a longer run is taken for samples that happen to look like chunks.
    for (int chunk = 0; at < end; ++chunk) {
        if (chunk == maxChunks) return false;
        unsigned char header[8];
        if (end - at < 8 || !readAt(descriptor, header, sizeof header, at)) return false;
        for (int i = 0; i < 4; ++i)
            if (header[i] < 0x20 || header[i] > 0x7E) return false;
        const auto size = int64_t(littleEndian(header + 4, 4));
        at += 8 + size;
        // The last chunk of a file may lack its pad byte.
        if (at < end) at += size & 1;
    }
    return at == end;
}

} // namespace QuenmoorSynth
