#pragma once

// The input side of offline rendering: an audio file read block by block as the engine's hardware input, at
// the engine's sample rate. A file at another rate is converted on the way in (libsamplerate, sinc), so it
// is heard at its own pitch and speed; a file at the engine's rate is passed through untouched. Frames past
// the end of the file are silent. A file that ends before the length its header states feeds the frames it
// holds, and a warning says how many it lacks (ExtendedAudioFile.hpp).
//
// Not real-time: made and used on the rendering thread, which it blocks on file reads. Every buffer is made
// by the constructor and reused.
//
// Internal: the offline driver's (NRTDriver.cpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

class ExtendedAudioFile;

class NRTInputFile {
public:
    /// Opens the file and reads the first min(maxChannels, the file's channels) of its channels, at
    /// `sampleRate`, at most `maxFrames` frames per read. Throws NRTDriverError: cannotOpenInputFile,
    /// cannotQueryInputFormat, or cannotSetInputClientFormat (also for a rate that cannot be converted).
    NRTInputFile(const std::filesystem::path& url, int64_t maxChannels, double sampleRate, int64_t maxFrames);
    ~NRTInputFile();
    NRTInputFile(const NRTInputFile&) = delete;
    NRTInputFile& operator=(const NRTInputFile&) = delete;

    /// The channels delivered.
    int64_t channelCount() const noexcept { return channelCount_; }
    /// The file's own rate.
    double fileSampleRate() const noexcept { return fileSampleRate_; }

    /// Skips `frames` frames at the engine's rate from the start of the file; call before the first read.
    /// Throws NRTDriverError::cannotSeekInputFile.
    void skip(int64_t frames);

    /// Writes the next `frames` frames (at most maxFrames) of channel i into channels[i], which must hold
    /// that many, and returns how many frames came from the file; the rest of the range is left for the
    /// caller to silence. Throws NRTDriverError::inputReadFailed.
    int64_t read(std::vector<std::vector<float>>& channels, int64_t frames);

private:
    struct Converter;

    /// Reads up to `frames` file frames (fewer only at the end) into fileBuffer_; the status of a failed
    /// read.
    int32_t readFileFrames(int64_t frames, int64_t& framesRead);
    /// Fills outputBuffer_ with up to `frames` converted frames; the status of a failed read.
    int32_t readConverted(int64_t frames, int64_t& framesMade);

    std::filesystem::path url_;
    std::unique_ptr<ExtendedAudioFile> file_;
    std::unique_ptr<Converter> converter_;
    int64_t fileChannels_ = 0;
    int64_t channelCount_ = 0;
    double fileSampleRate_ = 0;
    double sampleRate_ = 0;
    int64_t maxFrames_ = 0;
    /// Interleaved frames as the file delivers them (all its channels).
    std::vector<float> fileBuffer_;
    /// Interleaved frames of the delivered channels at the engine's rate.
    std::vector<float> outputBuffer_;
    bool fileEnded_ = false;
    /// The frames read from the file.
    int64_t framesReadFromFile_ = 0;
};

} // namespace QuenmoorSynth
