#pragma once

// Stem recording: while an event list records, every process one of its events starts writes its route bus
// (the body's sound before the envelope and amplitude) to an audio file of its own through the disk writer.
// The file name says which list, when (seconds from the list's first event, in engine samples), which process
// and which start of it: "<list>_<%012.4f offset>_<process>_<play index>.<extension>".
//
// A stem begins at the sample its name states: the list's first sample plus the offset text (not the offset
// itself) in samples, rounded to the nearest. So stems of one run line up sample-accurately when each is
// placed at its offset, however late the engine reaches the writer: frames before the writer's first block
// are silence (the process had not sounded yet), and the few frames by which the text's rounding puts the
// start after the process's first block are left out.
//
// A live engine cannot wait for a stem's disk writer, so the writer's ring rides out a loaded machine: it
// holds stemRingSeconds of sound (rounded up to a power of two of frames), within stemRingMaxSamples samples
// across its channels, 16 MB of floats per stem at most (a stereo stem at 48 kHz takes 2 MB). Frames lost
// all the same are written as silence, so the rest of the stem stays on its samples, and the process reports
// each gap when the stem is closed.

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/generators/sampling/DiskOut.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace QuenmoorSynth {

/// Handed from the list to each process it starts while recording.
struct ProcessRecordingConfig {
    std::filesystem::path directory;
    AudioFileFormat format = AudioFileFormat::wavFloat32;
    std::string sanitisedEventListID;
    double sampleRate = 48000;
};

/// Runs a disk writer made outside build() every block.
class DiskOutPassthroughSynth : public SynthesizerBase {
public:
    explicit DiskOutPassthroughSynth(std::shared_ptr<DiskOut::Audio> diskOut)
        : _diskOut(std::move(diskOut)) {}
    void build() override { addOutputGenerator(_diskOut); }

    const std::shared_ptr<DiskOut::Audio> _diskOut;
};

/// The seconds of sound a stem's ring holds at least, unless the sample bound below is reached first.
inline constexpr double stemRingSeconds = 4.0;
/// The most samples (frames x channels) one stem's ring holds.
inline constexpr int64_t stemRingMaxSamples = int64_t{1} << 22;
/// The fewest frames a stem's ring holds, whatever its channel count.
inline constexpr int64_t stemRingMinFrames = 8192;

/// The ring of a stem of `channels` channels at `sampleRate`: a power of two of frames, stemRingSeconds
/// long where stemRingMaxSamples allows it, never below stemRingMinFrames.
int64_t stemRingFrames(double sampleRate, int64_t channels);

/// Every Unicode letter or digit, "-" and "_" kept (UTF-8); every other character becomes "_".
std::string sanitisedFileNameComponent(const std::string& text);

/// The offset written as %012.4f; a value that is not >= 0 is written as 0.
std::string stemOffsetText(double seconds);

/// The samples an offset text states at `sampleRate`: the text read back, times the rate, rounded to the
/// nearest sample; none when that is no sample time.
std::optional<int64_t> stemOffsetSamples(const std::string& offsetText, double sampleRate);

/// The compressed formats, which the disk writer cannot stream.
bool isCompressedStemFormat(AudioFileFormat format);

/// "<list>_<offset>_<process>_<play index>.<extension>".
std::string stemFileName(const ProcessRecordingConfig& config, double offsetSeconds,
                         const std::string& processID, int64_t playIndex);

} // namespace QuenmoorSynth
