#pragma once

// The extended audio file service: opens any audio file that libsndfile or FFmpeg can decode and delivers
// it as interleaved 32-bit floats at the file's own rate and channel count; creates WAV, AIFF and CAF files
// through libsndfile and AAC or Apple Lossless M4A files through FFmpeg from interleaved 32-bit floats.
//
// A file that ends before the length its header states (cut short, or a header that claims too much) is
// read as far as it decodes, in every format: reads deliver every frame there is and then 0, as at the end
// of any file, and the file says it is short: lengthIsExact() turns false and shortfallFrames() tells how
// many frames it lacks. Whoever reads it passes that on (the buffer loaders and offline rendering print a
// warning, a disk stream reports it as a read error); nothing that decodes is refused.
//
// A file damaged within (a stretch overwritten, a tag or junk after the last block) is read for every frame
// that decodes: the decoder skips what it cannot decode, or the data ends where it stops making sense, and
// the file says so: isDamaged() turns true, damageFrame() tells how many frames decoded before the damage
// and shortfallFrames() how many of the length the header states did not decode. Where libsndfile meets
// such damage, or is known to read a file wrong, FFmpeg reads it instead, from the frame reached.
//
// Every operation returns a status, 0 on success. Failures keep the code of the library that reported them:
// libsndfile's error numbers are positive, FFmpeg's are negative (AVERROR), and failures found here are
// negative errno values (-EINVAL for a format the service cannot handle).
//
// Use from one thread at a time, never from the audio thread.

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace QuenmoorSynth {

class ExtendedAudioFile {
public:
    /// Opens a file for reading. libsndfile is asked first, FFmpeg (local files only) second; MPEG audio
    /// (MP3) goes to FFmpeg first, which decodes a stream whose channel count changes whole. When both
    /// refuse, the status is libsndfile's if it recognised the format (it names the fault it found), else
    /// FFmpeg's. Only regular files are opened: a folder gives -EISDIR, a named pipe
    /// namedPipeStatus, a device or socket -EINVAL, before anything would wait on them. Stereo (and wider)
    /// 8SVX files, whose channels follow one another, and Ogg files whose pages break off or fail their
    /// checksums go to FFmpeg first: libsndfile reads the first as if their channels alternated, and loses
    /// more of the second around the damage than the stream lost. An Ogg file that chains several streams one
    /// after the other gives chainedOggStatus: both decoders stop at the end of its first stream. A WAV data
    /// chunk whose size says 0 while samples follow it to the end of the file (a recording whose writer
    /// stopped before it closed the file) is read to the end of the file, as a size of 0xFFFFFFFF is, past 4
    /// GiB too; an empty data chunk that other chunks follow stays empty.
    static int32_t openURL(const std::filesystem::path& url, std::unique_ptr<ExtendedAudioFile>& file);

    /// Creates a file for writing, replacing an existing one. The file type is one of the kAudioFile...Type
    /// codes; the description is what the file holds (see fileStreamDescription): linear PCM in WAVE, AIFC
    /// and CAF files, AAC or Apple Lossless in M4A files. The channels are a buffer's, not speakers: AAC
    /// files of every channel count take a layout without a low-frequency channel (mono, stereo, 3.0, 4.0,
    /// 5.0, 6.0, 7.0, octagonal), which the encoder would low-pass. A file that cannot be created (a missing
    /// folder, a folder, a place where nothing can be made) gives the status of the library that tried, and
    /// no file.
    static int32_t createWithURL(const std::filesystem::path& url, uint32_t fileTypeID,
                                 const AudioStreamBasicDescription& fileFormat,
                                 std::unique_ptr<ExtendedAudioFile>& file);

    /// The status of an Ogg file that chains streams, which no reader here can read whole.
    static constexpr int32_t chainedOggStatus = -0x51'4D'43'48;
    /// The status of a named pipe, which delivers audio only while another program writes into it and can
    /// be read only once.
    static constexpr int32_t namedPipeStatus = -0x51'4D'50'49;
    /// The status of a file whose encoder does not take the sample rate asked for (AAC above 96 kHz);
    /// createFailureDescription names the rate and the rates it takes.
    static constexpr int32_t unsupportedSampleRateStatus = -0x51'4D'53'52;

    /// What a status of this service means, in the words of the library that reported it ("Invalid data
    /// found when processing input", "No such file or directory").
    static std::string statusDescription(int32_t status);
    /// Why createWithURL refused to create a file of `fileFormat`: statusDescription, but naming the rate
    /// and the rates the encoder takes for unsupportedSampleRateStatus.
    static std::string createFailureDescription(int32_t status,
                                                const AudioStreamBasicDescription& fileFormat);

    /// Disposes the file; a written file is completed first (its status is lost: call dispose() to see it).
    ~ExtendedAudioFile();
    ExtendedAudioFile(const ExtendedAudioFile&) = delete;
    ExtendedAudioFile& operator=(const ExtendedAudioFile&) = delete;

    /// What the file holds: its rate, channel count and encoding.
    int32_t getFileDataFormat(AudioStreamBasicDescription& description) const;

    /// The file's length in frames as its header announces it, bounded by what the file's bytes can hold,
    /// so that a header claiming more than the file does never makes a caller allocate for it; 0 where
    /// nothing states a length. Unless lengthIsExact(), it is an estimate: the file may decode to more frames
    /// or fewer, and a reader that wants them all reads until a read gives none.
    int32_t getFileLengthFrames(int64_t& frames) const;
    /// Whether getFileLengthFrames is the count the file's header states (libsndfile's formats), rather than
    /// an estimate from a duration (FFmpeg's), and the file is not known to be short of it.
    bool lengthIsExact() const;
    /// The frames the file lacks of the length its header states; 0 for a file not known to be short. Known
    /// from the opening where the header states a size in bytes or a count of frames (WAV, RF64, Wave64,
    /// AIFF, CAF, and among libsndfile's other formats all but PAF and IRCAM, whose headers state none; see
    /// StatedSamples.hpp), else once a read has reached the end of the data (FLAC, and the lengths M4A and
    /// MP3 containers state, within two of the codec's packets, 4096 frames at least, for the priming and
    /// padding it drops).
    int64_t shortfallFrames() const;
    /// Whether decoding met damage within the file (see above): known at the opening for a damaged Ogg file,
    /// else once a read has met it.
    bool isDamaged() const { return damage_.has_value(); }
    /// The frames that decoded before the first damage; 0 for an undamaged file.
    int64_t damageFrame() const { return damage_ ? damage_->frame : 0; }
    /// What the damage was, in the decoder's words ("Invalid data found when processing input"); empty for
    /// an undamaged file.
    std::string damageDescription() const { return damage_ ? damage_->reason : std::string(); }

    /// The format exchanged with the caller. Only packed, interleaved 32-bit float linear PCM with the file's
    /// rate and channel count is served; the service converts the file's encoding, not its rate or layout.
    int32_t setClientDataFormat(const AudioStreamBasicDescription& clientFormat);

    /// Reads up to `frames` frames into `interleaved` and sets `frames` to the number read; 0 at the end.
    int32_t read(float* interleaved, int64_t& frames);

    /// Moves the read position of a file opened for reading to `frame`. Files that libsndfile reads can be
    /// seeked; the others (decoded by FFmpeg) answer -ESPIPE, and a reader that must start again reopens
    /// them.
    int32_t seek(int64_t frame);

    /// Appends `frames` frames of interleaved samples.
    int32_t write(const float* interleaved, int64_t frames);
    /// The same, and `framesWritten` tells how many whole frames reached the file. A write that fails part
    /// way (a full disk, a file size limit) keeps those frames and puts the file's position back to the end
    /// of the last of them, so that what is written next lands on a frame's boundary however many bytes of
    /// the failed write reached the disk.
    int32_t write(const float* interleaved, int64_t frames, int64_t& framesWritten);

    /// True for a file written through an encoder (AAC, Apple Lossless) whose settings can be changed.
    bool hasEncoder() const;
    /// The encoder's target bit rate in bits per second; it takes effect with applyEncoderSettings().
    int32_t setEncoderBitRate(uint32_t bitsPerSecond);
    /// Starts the encoder with the settings made so far; later changes are refused.
    int32_t applyEncoderSettings();

    /// Completes a written file and closes it. Later calls do nothing and return 0.
    int32_t dispose();

    class Backend;

private:
    struct Damage {
        int64_t frame = 0;
        std::string reason;
    };

    explicit ExtendedAudioFile(std::unique_ptr<Backend> backend);
    /// Sets the shortfall the header shows at opening: the frames it states beyond those the file holds.
    void noteStatedLength(std::optional<int64_t> statedFrames);

    std::unique_ptr<Backend> backend_;
    /// The frames the header states where we read them ourselves (readStatedSamples), else -1.
    int64_t headerFrames_ = -1;
    /// Frames read since the opening or the last seek, which sets it.
    int64_t position_ = 0;
    int64_t shortfall_ = 0;
    /// The file read, for a decoder that takes over from the first one; empty for a file being written.
    std::filesystem::path url_;
    std::optional<Damage> damage_;
    /// Damage ended the data: later reads deliver nothing.
    bool endedByDamage_ = false;
    /// FFmpeg decodes the file (from the opening or since it took over).
    bool decodedByFFmpeg_ = false;
    /// The damage was noted where libsndfile gave up; FFmpeg, which took over, may place it exactly.
    bool damageMayMove_ = false;

    void noteDamage(int64_t frame, std::string reason);
    /// After libsndfile failed with `status` at position_: FFmpeg continues from there if it can.
    bool handOverToFFmpeg();
};

/// Tells the user what a file read to its end lacked, if anything: for a file cut short, "[Quenmoor] Warning:
/// <file> ends <shortfall> frames before the length its header states; read the <framesRead> frames it
/// holds"; for a damaged one, "[Quenmoor] Warning: <file> is damaged after frame <damageFrame> (<what>):
/// <shortfall> frames of the length its header states did not decode; read the <framesRead> frames that
/// do" (without the count of lost frames where the file states no length). Printed on standard output and
/// posted (without the prefix) to the shared message center as a warning from `source`.
void warnIfFramesLost(const ExtendedAudioFile& file, const std::filesystem::path& url, int64_t framesRead,
                      const std::string& source);

} // namespace QuenmoorSynth
