#include "QuenmoorSynth/audiofiles/ExtendedAudioFile.hpp"

#include "QuenmoorSynth/audiofiles/ExtendedAudioFileBackend.hpp"
#include "QuenmoorSynth/audiofiles/NewFileGuard.hpp"
#include "QuenmoorSynth/audiofiles/StatedSamples.hpp"
#include "QuenmoorSynth/platform/QuenmoorMessageCenter.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace QuenmoorSynth {

namespace {

using namespace ExtendedAudioFileRules;

// ---------------------------------------------------------------------------------------------------------
// libsndfile: reading every format it knows, writing WAVE, AIFF-C and CAF linear PCM.

/// What the pages of an Ogg file say about its streams.
struct OggPages {
    /// A new stream starts after pages of an earlier one: a chain of streams, of which libsndfile and FFmpeg
    /// decode only the first (and state only its length). Streams multiplexed side by side begin together on
    /// the first pages and are not a chain.
    bool chained = false;
    /// Before the end of the file, the pages break off (no page where the last one ends), skip a page of
    /// their stream, or fail their checksum: the stream lost data within. A file cut short inside its last
    /// page is not damaged but short.
    bool damaged = false;
    /// The frames of the first stream before its first damaged page: the position its last whole page
    /// states (less an Opus stream's pre-skip).
    int64_t framesBeforeDamage = 0;
};

/// The Ogg page checksum: CRC-32 with the polynomial 0x04C11DB7, not reflected, starting from 0.
uint32_t oggChecksum(const unsigned char* bytes, size_t count, uint32_t crc) {
    static const auto table = [] {
        std::array<uint32_t, 256> entries{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            entries[i] = r;
        }
        return entries;
    }();
    for (size_t i = 0; i < count; ++i)
        crc = (crc << 8) ^ table[((crc >> 24) ^ bytes[i]) & 0xFF];
    return crc;
}

/// Walks the pages of an Ogg file (a file of another kind gives nothing). The whole file is read once, to
/// check each page's checksum; a page is at most 65 307 bytes.
OggPages inspectOggPages(const std::filesystem::path& url) {
    OggPages result;
    const int descriptor = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return result;
    struct stat entry {};
    const int64_t size = ::fstat(descriptor, &entry) == 0 ? int64_t(entry.st_size) : 0;
    const auto readAt = [descriptor](void* into, size_t count, int64_t at) {
        return ::pread(descriptor, into, count, off_t(at)) == ssize_t(count);
    };
    const auto little = [](const unsigned char* bytes, int count) {
        uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i)
            value = value << 8 | bytes[i];
        return value;
    };
    unsigned char header[27];
    std::vector<unsigned char> page;
    bool pastBeginnings = false;
    bool first = true;
    uint32_t firstSerial = 0;
    uint32_t nextSequence = 0;
    int64_t preSkip = 0;
    int64_t framesSoFar = 0;
    int64_t at = 0;
    for (; readAt(header, sizeof header, at); first = false) {
        if (std::memcmp(header, "OggS", 4) != 0 || header[4] != 0) {
            if (!first) result.damaged = true;
            break;
        }
        const bool beginsStream = (header[5] & 0x02) != 0;
        if (beginsStream && pastBeginnings) {
            result.chained = true;
            break;
        }
        if (!beginsStream) pastBeginnings = true;
        const int segments = header[26];
        page.assign(header, header + sizeof header);
        page.resize(sizeof header + size_t(segments));
        if (!readAt(page.data() + sizeof header, size_t(segments), at + int64_t(sizeof header))) break;
        size_t body = 0;
        for (int i = 0; i < segments; ++i)
            body += page[sizeof header + size_t(i)];
        const size_t headerBytes = page.size();
        page.resize(headerBytes + body);
        // A last page cut off by the end of the file: the file is short, which the decoders tell.
        if (!readAt(page.data() + headerBytes, body, at + int64_t(headerBytes))) break;
        const auto serial = uint32_t(little(header + 14, 4));
        const auto sequence = uint32_t(little(header + 18, 4));
        const auto stated = uint32_t(little(header + 22, 4));
        std::memset(page.data() + 22, 0, 4);
        const bool intact = oggChecksum(page.data(), page.size(), 0) == stated;
        if (first) {
            firstSerial = serial;
            nextSequence = sequence;
            if (body >= 12 && std::memcmp(page.data() + headerBytes, "OpusHead", 8) == 0)
                preSkip = int64_t(little(page.data() + headerBytes + 10, 2));
        }
        if (!intact || (serial == firstSerial && sequence != nextSequence)) {
            result.damaged = true;
            break;
        }
        if (serial == firstSerial) {
            nextSequence = sequence + 1;
            const auto granule = int64_t(little(header + 6, 8));
            if (granule >= 0) framesSoFar = std::max<int64_t>(granule - preSkip, 0);
        }
        at += int64_t(page.size());
    }
    // Bytes after the last page that are no page (the walk stopped short of the end) are damage as well.
    if (!result.chained && !result.damaged && !first && at < size) {
        unsigned char magic[4];
        if (readAt(magic, 4, at) && std::memcmp(magic, "OggS", 4) != 0) result.damaged = true;
    }
    result.framesBeforeDamage = framesSoFar;
    ::close(descriptor);
    return result;
}

/// libsndfile reports a failed system call as SF_ERR_SYSTEM, "System error.", whatever the call's reason; the
/// reason ("No space left on device") is the errno the call left, returned negated as the service's other
/// system statuses are. `savedErrno` is errno read right after the failing call.
int32_t systemOrSndfileError(int sndfileError, int savedErrno) {
    if (sndfileError == SF_ERR_SYSTEM && savedErrno > 0) return -savedErrno;
    return sndfileError != SF_ERR_NO_ERROR ? sndfileError : (savedErrno > 0 ? -savedErrno : -EIO);
}

/// A file that libsndfile reads through its virtual I/O, for what a path cannot give: the 4-byte size of a
/// WAV data chunk shown as 0xFFFFFFFF, the size libsndfile reads as "to the end of the file", so that a data
/// chunk whose size was never written (0, with samples after it) is read whole instead of as empty; a WAV
/// file whose unsized data runs past 4 GiB, which libsndfile would cut at 0xFFFFFFFF bytes, shown with an
/// RF64 header (its own fmt chunk, and a ds64 chunk sizing the data to the end of the file) in place of its
/// own; and whether the decoder has read up to the end of the file, which tells a FLAC stream that loses sync
/// in a last frame cut off by the end of the file from one damaged within (libFLAC reads 8 KB at a time).
class WatchedFile {
public:
    /// `sizeFieldOffset` -1: nothing is patched.
    static std::unique_ptr<WatchedFile> open(const std::filesystem::path& url, int64_t sizeFieldOffset,
                                             const decltype(StatedSamples::oversizedData)& oversized = {}) {
        const int descriptor = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) return nullptr;
        struct stat entry {};
        if (::fstat(descriptor, &entry) != 0) {
            ::close(descriptor);
            return nullptr;
        }
        auto file = std::unique_ptr<WatchedFile>(new WatchedFile(
            descriptor, int64_t(entry.st_size), oversized.dataAt >= 0 ? -1 : sizeFieldOffset));
        if (oversized.dataAt >= 0 && !file->showAsRF64(oversized)) return nullptr;
        return file;
    }
    ~WatchedFile() { ::close(descriptor_); }
    WatchedFile(const WatchedFile&) = delete;
    WatchedFile& operator=(const WatchedFile&) = delete;

    SF_VIRTUAL_IO* io() { return &io_; }
    /// A read has asked for bytes up to the end of the file or beyond it.
    bool readToEnd() const { return readToEnd_; }

private:
    WatchedFile(int descriptor, int64_t size, int64_t sizeFieldOffset)
        : descriptor_(descriptor)
        , size_(size)
        , sizeFieldOffset_(sizeFieldOffset) {
        io_.get_filelen = [](void* self) -> sf_count_t { return static_cast<WatchedFile*>(self)->size_; };
        io_.seek = [](sf_count_t offset, int whence, void* user) -> sf_count_t {
            auto* self = static_cast<WatchedFile*>(user);
            const int64_t base = whence == SEEK_CUR ? self->position_ : whence == SEEK_END ? self->size_ : 0;
            if (offset < -base) return -1;
            self->position_ = base + offset;
            return self->position_;
        };
        io_.read = [](void* into, sf_count_t count, void* user) -> sf_count_t {
            auto* self = static_cast<WatchedFile*>(user);
            if (count <= 0) return 0;
            if (self->position_ + count >= self->size_) self->readToEnd_ = true;
            auto* bytes = static_cast<unsigned char*>(into);
            // The header shown in place of the file's own, then the file's bytes after what it replaces.
            const auto header = int64_t(self->header_.size());
            int64_t done = 0;
            if (self->position_ < header) {
                done = std::min<int64_t>(count, header - self->position_);
                std::memcpy(bytes, self->header_.data() + self->position_, size_t(done));
            }
            ssize_t got = 0;
            if (done < count) {
                const int64_t at = self->position_ + done - header + self->replacedBytes_;
                do
                    got = ::pread(self->descriptor_, bytes + done, size_t(count - done), off_t(at));
                while (got < 0 && errno == EINTR);
            }
            got = std::max<ssize_t>(got, 0) + ssize_t(done);
            if (got <= 0) return 0;
            for (int64_t i = 0; i < 4 && self->sizeFieldOffset_ >= 0; ++i) {
                const int64_t at = self->sizeFieldOffset_ + i - self->position_;
                if (at >= 0 && at < got) bytes[at] = 0xFF;
            }
            self->position_ += got;
            return got;
        };
        io_.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
        io_.tell = [](void* self) -> sf_count_t { return static_cast<WatchedFile*>(self)->position_; };
    }

    /// Replaces the file's bytes before its samples with an RF64 header: RF64, ds64 (28 bytes: the RIFF size,
    /// the data size and the frame count), the file's fmt chunk as it is, and a data chunk whose 32-bit size
    /// says "see ds64".
    bool showAsRF64(const decltype(StatedSamples::oversizedData)& oversized) {
        std::vector<unsigned char> format(size_t(oversized.formatChunkBytes));
        if (::pread(descriptor_, format.data(), format.size(), off_t(oversized.formatChunkAt)) !=
                ssize_t(format.size()) ||
            format.size() < 8 + 16)
            return false;
        const uint64_t blockAlign = uint64_t(format[8 + 12]) | uint64_t(format[8 + 13]) << 8;
        const auto dataBytes = uint64_t(size_ - oversized.dataAt);
        const auto put = [this](uint64_t value, int bytes) {
            for (int i = 0; i < bytes; ++i, value >>= 8)
                header_.push_back(uint8_t(value));
        };
        const auto tag = [this](const char* name) { header_.insert(header_.end(), name, name + 4); };
        if (format.size() & 1) format.push_back(0);
        const uint64_t total = 12 + 36 + format.size() + 8 + dataBytes;
        tag("RF64"), put(0xFFFFFFFF, 4), tag("WAVE");
        tag("ds64"), put(28, 4), put(total - 8, 8), put(dataBytes, 8),
            put(blockAlign ? dataBytes / blockAlign : 0, 8), put(0, 4);
        header_.insert(header_.end(), format.begin(), format.end());
        tag("data"), put(0xFFFFFFFF, 4);
        replacedBytes_ = oversized.dataAt;
        size_ = int64_t(header_.size()) + int64_t(dataBytes);
        return true;
    }

    int descriptor_;
    int64_t size_;
    int64_t sizeFieldOffset_;
    int64_t position_ = 0;
    bool readToEnd_ = false;
    /// Shown in place of the file's first replacedBytes_ bytes; empty for a file shown as it is.
    std::vector<unsigned char> header_;
    int64_t replacedBytes_ = 0;
    SF_VIRTUAL_IO io_{};
};

/// A fault libsndfile found in a file's data while reading it (its codes above SF_ERR_SYSTEM), which another
/// decoder may get past. Not a stream whose channel count changes: that is no damage, and the file cannot be
/// read whole in the shape it opened with.
bool isFaultInData(int32_t status) {
    return status > SF_ERR_SYSTEM && std::strstr(sf_error_number(status), "channel changed") == nullptr;
}

/// libsndfile's report of libFLAC losing sync: in the last frame of a stream cut short, the end of its data.
bool isLostSync(int sndfileError) {
    return std::strstr(sf_error_number(sndfileError), "lost sync") != nullptr;
}

/// Vorbis and Opus (channel mapping family 1) code three to eight channels in their own order (centre
/// second, low-frequency effects last), which libsndfile delivers as coded; every other format, and FFmpeg
/// for the same packets, gives the file's speakers in the usual order (left, right, centre, LFE, back,
/// side). Row n - 1 lists, for each channel in that order, the coded channel it comes from; nullptr for a
/// count whose orders agree or that the mapping does not define.
const uint8_t* vorbisChannelOrder(const SF_INFO& info) {
    static constexpr uint8_t orders[8][8] = {
        {0},
        {0, 1},
        {0, 2, 1},
        {0, 1, 2, 3},
        {0, 2, 1, 3, 4},
        {0, 2, 1, 5, 3, 4},
        {0, 2, 1, 6, 5, 3, 4},
        {0, 2, 1, 7, 5, 6, 3, 4},
    };
    const int sub = info.format & SF_FORMAT_SUBMASK;
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_OGG ||
        (sub != SF_FORMAT_VORBIS && sub != SF_FORMAT_OPUS))
        return nullptr;
    if (info.channels != 3 && (info.channels < 5 || info.channels > 8)) return nullptr;
    return orders[info.channels - 1];
}

class SndfileBackend final : public ExtendedAudioFile::Backend {
public:
    SndfileBackend(SNDFILE* file, const SF_INFO& info, int64_t fileBytes, bool writing,
                   std::unique_ptr<WatchedFile> source = nullptr)
        : file_(file)
        , info_(info)
        , fileBytes_(fileBytes)
        , writing_(writing)
        , channelOrder_(writing ? nullptr : vorbisChannelOrder(info))
        , source_(std::move(source)) {}
    ~SndfileBackend() override { dispose(); }

    int32_t getFileDataFormat(AudioStreamBasicDescription& description) const override {
        description = {};
        description.mSampleRate = double(info_.samplerate);
        description.mChannelsPerFrame = uint32_t(std::max(info_.channels, 0));
        description.mFramesPerPacket = 1;
        description.mFormatID = kAudioFormatLinearPCM;
        uint32_t bits = 0;
        uint32_t flags = kAudioFormatFlagIsPacked;
        switch (info_.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_16:
            bits = 16, flags |= kAudioFormatFlagIsSignedInteger;
            break;
        case SF_FORMAT_PCM_24:
            bits = 24, flags |= kAudioFormatFlagIsSignedInteger;
            break;
        case SF_FORMAT_PCM_32:
            bits = 32, flags |= kAudioFormatFlagIsSignedInteger;
            break;
        case SF_FORMAT_FLOAT:
            bits = 32, flags |= kAudioFormatFlagIsFloat;
            break;
        case SF_FORMAT_DOUBLE:
            bits = 64, flags |= kAudioFormatFlagIsFloat;
            break;
        default:
            break; // compressed or unusual encodings: no fixed sample layout to describe
        }
        const int endian = info_.format & SF_FORMAT_ENDMASK;
        if (endian == SF_ENDIAN_BIG ||
            (endian == SF_ENDIAN_FILE && (info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF))
            flags |= bits > 8 ? kAudioFormatFlagIsBigEndian : 0;
        description.mFormatFlags = flags;
        description.mBitsPerChannel = bits;
        description.mBytesPerFrame = bits / 8 * description.mChannelsPerFrame;
        description.mBytesPerPacket = description.mBytesPerFrame;
        return 0;
    }

    int32_t getFileLengthFrames(int64_t& frames) const override {
        frames = boundedFrameCount(int64_t(info_.frames), fileBytes_);
        return 0;
    }
    /// libsndfile states SF_COUNT_MAX for a stream whose length it does not know.
    bool lengthIsExact() const override { return info_.frames >= 0 && info_.frames < SF_COUNT_MAX; }
    int64_t statedLengthFrames(int64_t& tolerance) const override {
        tolerance = 0;
        return lengthIsExact() ? int64_t(info_.frames) : -1;
    }

    int32_t read(float* interleaved, int64_t& frames) override {
        if (!file_ || writing_ || !clientFormatSet_) {
            frames = 0;
            return -EINVAL;
        }
        if (frames <= 0) {
            frames = 0;
            return 0;
        }
        const sf_count_t got = sf_readf_float(file_, interleaved, sf_count_t(frames));
        if (got < 0) {
            frames = 0;
            return sf_error(file_);
        }
        frames = int64_t(got);
        if (channelOrder_) {
            const auto channels = size_t(info_.channels);
            float coded[8];
            for (float* frame = interleaved; frame < interleaved + size_t(got) * channels;
                 frame += channels) {
                std::copy_n(frame, channels, coded);
                for (size_t c = 0; c < channels; ++c)
                    frame[c] = coded[channelOrder_[c]];
            }
        }
        if (got == 0 && sf_error(file_) != SF_ERR_NO_ERROR) {
            // A FLAC stream cut short loses sync in its last, incomplete frame: its data ends there (and the
            // service tells the reader it is short); sync lost before the end of the file is damage.
            if (source_ && source_->readToEnd() && isLostSync(sf_error(file_))) return 0;
            return sf_error(file_);
        }
        return 0;
    }

    /// libFLAC reads 8 KB at a time: a stream that ended before its reads reached the end of the file lost
    /// sync on damage within it.
    bool stoppedWithinData() const override {
        return !writing_ && (info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && source_ &&
               !source_->readToEnd();
    }

    int32_t seek(int64_t frame) override {
        if (!file_ || writing_ || frame < 0) return -EINVAL;
        if (sf_seek(file_, sf_count_t(frame), SEEK_SET) < 0) {
            const int error = sf_error(file_);
            return error != SF_ERR_NO_ERROR ? error : -EINVAL;
        }
        return 0;
    }

    int32_t write(const float* interleaved, int64_t frames, int64_t& framesWritten) override {
        framesWritten = 0;
        if (!file_ || !writing_ || !clientFormatSet_) return -EINVAL;
        if (frames <= 0) return 0;
        const sf_count_t start = sf_seek(file_, 0, SEEK_CUR);
        errno = 0;
        const sf_count_t written = sf_writef_float(file_, interleaved, sf_count_t(frames));
        const int savedErrno = errno;
        const int sndfileError = sf_error(file_);
        framesWritten = std::max<int64_t>(int64_t(written), 0);
        if (written == sf_count_t(frames)) return 0;
        // libsndfile counts the whole samples that reached the disk, but the bytes of a sample or frame cut
        // off by the failure stay behind them and the file's position after them: back to the end of the
        // last whole frame, so that the next write does not shift every later sample.
        if (start >= 0) sf_seek(file_, start + sf_count_t(framesWritten), SEEK_SET);
        return systemOrSndfileError(sndfileError, savedErrno);
    }

    int32_t dispose() override {
        if (!file_) return 0;
        SNDFILE* file = file_;
        file_ = nullptr;
        errno = 0;
        const int status = sf_close(file);
        const int savedErrno = errno;
        source_.reset();
        return status == 0 ? 0 : systemOrSndfileError(status, savedErrno);
    }

private:
    SNDFILE* file_;
    SF_INFO info_;
    int64_t fileBytes_;
    bool writing_;
    /// Where libsndfile delivers the channels in the codec's order: the usual order's sources.
    const uint8_t* channelOrder_;
    /// What libsndfile reads instead of the file itself; outlives file_.
    std::unique_ptr<WatchedFile> source_;
};

int32_t sndfileFormatFor(uint32_t fileTypeID, const AudioStreamBasicDescription& format, int& sfFormat) {
    int major = 0;
    if (fileTypeID == kAudioFileWAVEType)
        major = SF_FORMAT_WAV;
    else if (fileTypeID == kAudioFileAIFCType)
        major = SF_FORMAT_AIFF;
    else if (fileTypeID == kAudioFileCAFType)
        major = SF_FORMAT_CAF;
    else
        return -EINVAL;
    if (format.mFormatID != kAudioFormatLinearPCM) return -EINVAL;
    int sub = 0;
    if (format.mFormatFlags & kAudioFormatFlagIsFloat) {
        if (format.mBitsPerChannel == 32)
            sub = SF_FORMAT_FLOAT;
        else if (format.mBitsPerChannel == 64)
            sub = SF_FORMAT_DOUBLE;
    } else if (format.mFormatFlags & kAudioFormatFlagIsSignedInteger) {
        if (format.mBitsPerChannel == 16)
            sub = SF_FORMAT_PCM_16;
        else if (format.mBitsPerChannel == 24)
            sub = SF_FORMAT_PCM_24;
        else if (format.mBitsPerChannel == 32)
            sub = SF_FORMAT_PCM_32;
    }
    if (sub == 0) return -EINVAL;
    const bool bigEndian = (format.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0;
    if (major == SF_FORMAT_WAV && bigEndian) return -EINVAL; // RIFX is not written
    // AIFF files are big-endian by nature; libsndfile refuses to be told so explicitly.
    const int endian =
        bigEndian ? (major == SF_FORMAT_AIFF ? SF_ENDIAN_FILE : SF_ENDIAN_BIG) : SF_ENDIAN_LITTLE;
    sfFormat = major | sub | endian;
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// FFmpeg: the module beside this library, loaded on first need and kept until the process ends.

struct FFmpegModule {
    FFmpegOpenReader* openReader = nullptr;
    FFmpegCreateM4AWriter* createM4AWriter = nullptr;
    FFmpegErrorText* errorText = nullptr;
};

const FFmpegModule& ffmpegModule() {
    static FFmpegModule module;
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        // The module is installed in the directory this library was loaded from.
        Dl_info self{};
        if (dladdr(reinterpret_cast<const void*>(&ffmpegModule), &self) == 0 || self.dli_fname == nullptr)
            return;
        const std::filesystem::path path =
            std::filesystem::path(self.dli_fname).parent_path() / ffmpegModuleName;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        auto* openReader = reinterpret_cast<FFmpegOpenReader*>(dlsym(handle, ffmpegOpenReaderName));
        auto* createM4AWriter =
            reinterpret_cast<FFmpegCreateM4AWriter*>(dlsym(handle, ffmpegCreateM4AWriterName));
        auto* errorText = reinterpret_cast<FFmpegErrorText*>(dlsym(handle, ffmpegErrorTextName));
        if (openReader == nullptr || createM4AWriter == nullptr || errorText == nullptr) return;
        module = {openReader, createM4AWriter, errorText};
    });
    return module;
}

} // namespace

ExtendedAudioFile::ExtendedAudioFile(std::unique_ptr<Backend> backend)
    : backend_(std::move(backend)) {}

ExtendedAudioFile::~ExtendedAudioFile() = default;

int32_t ExtendedAudioFile::openURL(const std::filesystem::path& url,
                                   std::unique_ptr<ExtendedAudioFile>& file) {
    file.reset();
    // Only regular files are read: opening a named pipe waits for a writer, for ever and on the caller's
    // (usually the main) thread, and a device or folder holds no audio file.
    struct stat entry {};
    if (::stat(url.c_str(), &entry) == 0 && !S_ISREG(entry.st_mode))
        return S_ISDIR(entry.st_mode) ? -EISDIR : S_ISFIFO(entry.st_mode) ? namedPipeStatus : -EINVAL;
    const StatedSamples stated = readStatedSamples(url);
    // An AIFF or CAF rate of 0, below 0 or not finite is no rate: the file is refused, by libsndfile and
    // FFmpeg alike, rather than read at a rate it never stated.
    if (stated.sampleRate && !(std::isfinite(*stated.sampleRate) && *stated.sampleRate > 0))
        return SF_ERR_MALFORMED_FILE;
    const OggPages ogg = inspectOggPages(url);
    if (ogg.chained) return chainedOggStatus;
    SF_INFO info{};
    std::unique_ptr<WatchedFile> watched;
    if (stated.unsizedDataSizeOffset >= 0 || stated.flac || stated.oversizedData.dataAt >= 0)
        watched = WatchedFile::open(url, stated.unsizedDataSizeOffset, stated.oversizedData);
    SNDFILE* handle = watched ? sf_open_virtual(watched->io(), SFM_READ, &info, watched.get())
                              : sf_open(url.c_str(), SFM_READ, &info);
    if (handle) {
        // FFmpeg first where libsndfile reads wrong: it ends an MPEG audio stream silently where its channel
        // count or rate changes, losing the rest (FFmpeg decodes such a stream whole and the reader converts
        // it to its opening shape); it reads the channels of an 8SVX file, which follow one another, as if
        // they alternated; and around damage in an Ogg stream it loses a packet more than the stream did, so
        // that everything after comes early.
        const int type = info.format & SF_FORMAT_TYPEMASK;
        const bool ffmpegFirst =
            type == SF_FORMAT_MPEG || (type == SF_FORMAT_SVX && info.channels > 1) || ogg.damaged;
        std::unique_ptr<Backend> other;
        if (ffmpegFirst && ffmpegModule().openReader != nullptr &&
            ffmpegModule().openReader(url, other) == 0) {
            const bool statesLength = info.frames >= 0 && info.frames < SF_COUNT_MAX;
            sf_close(handle);
            file.reset(new ExtendedAudioFile(std::move(other)));
            file->url_ = url;
            file->decodedByFFmpeg_ = true;
            if (type == SF_FORMAT_SVX) file->noteStatedLength(stated.frames);
            if (ogg.damaged) {
                // The length the stream's last page states; what the damage cost is known at the end.
                if (statesLength) file->headerFrames_ = int64_t(info.frames);
                file->noteDamage(ogg.framesBeforeDamage, "Ogg pages are missing or fail their checksum");
            }
            return 0;
        }
        auto backend =
            std::make_unique<SndfileBackend>(handle, info, fileByteCount(url), false, std::move(watched));
        file.reset(new ExtendedAudioFile(std::move(backend)));
        file->url_ = url;
        file->noteStatedLength(stated.frames);
        return 0;
    }
    const int32_t sndfileStatus = sf_error(nullptr);
    std::unique_ptr<Backend> backend;
    const FFmpegModule& ffmpeg = ffmpegModule();
    if (const int32_t status = ffmpeg.openReader ? ffmpeg.openReader(url, backend) : -ENOSYS; status != 0) {
        // libsndfile knew the format and found it faulty (no channels, a bad rate, a broken header): its
        // reason says more than FFmpeg's "invalid data". A format it does not know, or a file it could not
        // read at all, is better told by FFmpeg.
        return sndfileStatus > SF_ERR_SYSTEM ? sndfileStatus : status;
    }
    file.reset(new ExtendedAudioFile(std::move(backend)));
    file->url_ = url;
    file->decodedByFFmpeg_ = true;
    file->noteStatedLength(stated.frames);
    return 0;
}

void ExtendedAudioFile::noteDamage(int64_t frame, std::string reason) {
    if (!damage_) damage_ = Damage{frame, std::move(reason)};
}

bool ExtendedAudioFile::handOverToFFmpeg() {
    if (decodedByFFmpeg_ || url_.empty() || ffmpegModule().openReader == nullptr) return false;
    std::unique_ptr<Backend> other;
    AudioStreamBasicDescription ours, theirs;
    if (ffmpegModule().openReader(url_, other) != 0 || backend_->getFileDataFormat(ours) != 0 ||
        other->getFileDataFormat(theirs) != 0 || ours.mChannelsPerFrame != theirs.mChannelsPerFrame ||
        integerSampleRate(ours.mSampleRate) != integerSampleRate(theirs.mSampleRate) ||
        other->setClientDataFormat(floatClientDescription(ours.mSampleRate, ours.mChannelsPerFrame)) != 0)
        return false;
    // FFmpeg decodes from the start: the frames libsndfile delivered are decoded again and passed over.
    std::vector<float> skipped(size_t(4096) * ours.mChannelsPerFrame);
    for (int64_t passed = 0; passed < position_;) {
        int64_t frames = std::min<int64_t>(4096, position_ - passed);
        if (other->read(skipped.data(), frames) != 0 || frames <= 0) return false;
        passed += frames;
    }
    int64_t tolerance = 0;
    if (headerFrames_ < 0) headerFrames_ = backend_->statedLengthFrames(tolerance);
    backend_->dispose();
    backend_ = std::move(other);
    decodedByFFmpeg_ = true;
    return true;
}

void ExtendedAudioFile::noteStatedLength(std::optional<int64_t> statedFrames) {
    if (!statedFrames) return;
    headerFrames_ = *statedFrames;
    int64_t frames = 0;
    if (backend_->getFileLengthFrames(frames) == 0 && frames < headerFrames_)
        shortfall_ = headerFrames_ - frames;
}

std::string ExtendedAudioFile::statusDescription(int32_t status) {
    if (status == 0) return "no error";
    if (status > 0) return sf_error_number(status);
    if (status == chainedOggStatus)
        return "the Ogg file chains several streams, and only its first can be decoded";
    if (status == namedPipeStatus)
        return "the file is a named pipe, which is read only once and only while a program writes into it; "
               "save what it delivers to a regular file (cat pipe > file.wav) and open that";
    if (status == unsupportedSampleRateStatus) return "the encoder does not take this sample rate";
    // FFmpeg's codes (and negative errno values, which FFmpeg describes as the system does).
    const FFmpegModule& ffmpeg = ffmpegModule();
    if (ffmpeg.errorText == nullptr) return std::strerror(-status);
    char text[ffmpegErrorTextSize] = {};
    ffmpeg.errorText(status, text, sizeof text);
    return text;
}

std::string ExtendedAudioFile::createFailureDescription(int32_t status,
                                                        const AudioStreamBasicDescription& fileFormat) {
    if (status != unsupportedSampleRateStatus || fileFormat.mFormatID != kAudioFormatMPEG4AAC)
        return statusDescription(status);
    std::ostringstream rate;
    rate << fileFormat.mSampleRate;
    return "the AAC encoder does not take " + rate.str() + " Hz; it takes " +
           sampleRateListText(encoderSampleRates(AudioFileFormat::aacHigh)) +
           " (write Apple Lossless, or render at one of these rates)";
}

int32_t ExtendedAudioFile::createWithURL(const std::filesystem::path& url, uint32_t fileTypeID,
                                         const AudioStreamBasicDescription& fileFormat,
                                         std::unique_ptr<ExtendedAudioFile>& file) {
    file.reset();
    if (fileFormat.mFormatID == kAudioFormatMPEG4AAC &&
        !takesSampleRate(AudioFileFormat::aacHigh, fileFormat.mSampleRate))
        return unsupportedSampleRateStatus;
    // Whatever a failed creation leaves behind (an empty file, a header without a body) goes with it.
    NewFileGuard created(url);
    std::unique_ptr<Backend> backend;
    if (fileTypeID == kAudioFileM4AType) {
        const FFmpegModule& ffmpeg = ffmpegModule();
        if (ffmpeg.createM4AWriter == nullptr) return -ENOSYS;
        if (const int32_t status = ffmpeg.createM4AWriter(url, fileFormat, backend); status != 0)
            return status;
    } else {
        SF_INFO info{};
        if (const int32_t status = sndfileFormatFor(fileTypeID, fileFormat, info.format); status != 0)
            return status;
        info.samplerate = integerSampleRate(fileFormat.mSampleRate);
        info.channels = int(std::min<uint32_t>(fileFormat.mChannelsPerFrame, 1024));
        if (info.samplerate == 0 || info.channels < 1 || !sf_format_check(&info)) return -EINVAL;
        errno = 0;
        SNDFILE* handle = sf_open(url.c_str(), SFM_WRITE, &info);
        if (!handle) return systemOrSndfileError(sf_error(nullptr), errno);
        // Samples beyond full scale are clipped, not wrapped round, when they become integers.
        sf_command(handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        backend = std::make_unique<SndfileBackend>(handle, info, 0, true);
    }
    created.keep();
    file.reset(new ExtendedAudioFile(std::move(backend)));
    return 0;
}

int32_t ExtendedAudioFile::getFileDataFormat(AudioStreamBasicDescription& description) const {
    return backend_->getFileDataFormat(description);
}
int32_t ExtendedAudioFile::getFileLengthFrames(int64_t& frames) const {
    return backend_->getFileLengthFrames(frames);
}
bool ExtendedAudioFile::lengthIsExact() const {
    return shortfall_ == 0 && !damage_ && backend_->lengthIsExact();
}
int64_t ExtendedAudioFile::shortfallFrames() const {
    return shortfall_;
}
int32_t ExtendedAudioFile::setClientDataFormat(const AudioStreamBasicDescription& clientFormat) {
    return backend_->setClientDataFormat(clientFormat);
}
int32_t ExtendedAudioFile::read(float* interleaved, int64_t& frames) {
    const int64_t wanted = frames;
    if (endedByDamage_) {
        frames = 0;
        return 0;
    }
    int32_t status = backend_->read(interleaved, frames);
    const bool stoppedShort = status == 0 && frames <= 0 && wanted > 0 && backend_->stoppedWithinData();
    if (!decodedByFFmpeg_ && (stoppedShort || isFaultInData(status))) {
        // Damage that libsndfile cannot get past: FFmpeg takes over from the frame reached, or, where it
        // cannot either, the data ends there; the file is refused only when nothing decoded before it.
        // libsndfile reads ahead, so where FFmpeg finds the damage itself, its position holds.
        noteDamage(position_,
                   stoppedShort ? std::string("the decoder lost sync") : statusDescription(status));
        frames = wanted;
        if (handOverToFFmpeg()) {
            damageMayMove_ = true;
            status = backend_->read(interleaved, frames);
        } else if (position_ > 0) {
            endedByDamage_ = true;
            frames = 0;
            status = 0;
        } else {
            frames = 0;
            damage_.reset();
        }
    }
    if (status != 0) return status;
    if (int64_t at = 0; !damage_ || damageMayMove_) {
        if (const int32_t found = backend_->damage(at); found != 0) {
            if (damageMayMove_) damage_.reset();
            damageMayMove_ = false;
            noteDamage(at, statusDescription(found));
        }
    }
    if (frames > 0) {
        position_ += frames;
    } else if (wanted > 0) {
        // The end of the data: where the file stated more, it was cut short (or states too much). The count
        // is exact now, where opening could only tell from what the decoder announced.
        int64_t tolerance = 0;
        int64_t stated = headerFrames_;
        if (stated < 0) stated = backend_->statedLengthFrames(tolerance);
        if (stated >= 0 && position_ + tolerance < stated)
            shortfall_ = std::max(shortfall_, stated - position_);
    }
    return 0;
}
int32_t ExtendedAudioFile::seek(int64_t frame) {
    const int32_t status = backend_->seek(frame);
    if (status == 0) position_ = frame;
    return status;
}
int32_t ExtendedAudioFile::write(const float* interleaved, int64_t frames) {
    int64_t framesWritten = 0;
    return backend_->write(interleaved, frames, framesWritten);
}
int32_t ExtendedAudioFile::write(const float* interleaved, int64_t frames, int64_t& framesWritten) {
    return backend_->write(interleaved, frames, framesWritten);
}
bool ExtendedAudioFile::hasEncoder() const {
    return backend_->hasEncoder();
}
int32_t ExtendedAudioFile::setEncoderBitRate(uint32_t bitsPerSecond) {
    return backend_->setEncoderBitRate(bitsPerSecond);
}
int32_t ExtendedAudioFile::applyEncoderSettings() {
    return backend_->applyEncoderSettings();
}
int32_t ExtendedAudioFile::dispose() {
    return backend_->dispose();
}

void warnIfFramesLost(const ExtendedAudioFile& file, const std::filesystem::path& url, int64_t framesRead,
                      const std::string& source) {
    const int64_t shortfall = file.shortfallFrames();
    std::string text;
    if (file.isDamaged()) {
        text = url.string() + " is damaged after frame " + std::to_string(file.damageFrame()) + " (" +
               file.damageDescription() + ")";
        if (shortfall > 0)
            text +=
                ": " + std::to_string(shortfall) + " frames of the length its header states did not decode";
        text += "; read the " + std::to_string(framesRead) + " frames that do";
    } else if (shortfall > 0) {
        text = url.string() + " ends " + std::to_string(shortfall) +
               " frames before the length its header states; read the " + std::to_string(framesRead) +
               " frames it holds";
    } else {
        return;
    }
    std::fputs(("[Quenmoor] Warning: " + text + "\n").c_str(), stdout);
    std::fflush(stdout);
    QuenmoorMessageCenter::shared().warning(text, source);
}

} // namespace QuenmoorSynth
