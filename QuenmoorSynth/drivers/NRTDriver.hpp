#pragma once

// NRTDriver: renders an engine into an audio file faster than real time. The engine's start() calls the
// driver's start(), which runs the block loop on the calling thread for the whole duration, optionally
// feeding the engine's hardware inputs from a file, and writes every block; when it returns the file is
// complete and closed. That thread is the engine's audio thread and its owner thread for the time.
//
// Rendering offline is not real-time, so after every block the driver also does on its own thread what the
// engine's background workers do for a live engine: it releases what the block retired, reports dropped
// events and frees the synthesizers whose generators have finished. A long render therefore neither keeps
// finished voices running nor fills the release rings.
//
// Routines, event patterns and a conductor running against the engine are waited for: no block is rendered
// before each of them has issued the voices and removals that fall inside it (see ScheduleHorizon), so a
// patterned piece renders the notes it plays live, at their exact samples. Rendering on the main thread
// serves the main executor while it waits, since their engine operations hop there; rendering on another
// thread needs a main thread that serves it.
//
// The output holds exactly ceil(duration * sampleRate / blockSize) blocks: the duration is rounded up to
// whole blocks. A duration of 0 gives a valid file with no frames.

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/drivers/NRTDriverError.hpp"
#include "QuenmoorSynth/engine/AudioDriver.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorSynth {

class NRTInputFile;
class OfflineRenderScope;
class NRTOutputFile;
class SynthesisEngine;
class TriggerListener;

class NRTDriver final : public AudioDriver {
public:
    /// Stores the arguments; nothing is opened. An input start offset below 0 or not a number is taken as 0.
    NRTDriver(std::filesystem::path outputURL, double duration, AudioFileFormat format,
              std::optional<std::filesystem::path> inputURL, double inputStartOffset);
    ~NRTDriver() override;

    /// Makes the buffers and opens the input file (reading the first min(engine inputs, file channels) of
    /// its channels, converted to the engine's rate) and skips to the start offset. Throws NRTDriverError:
    /// cannotSetFormat when no file of the format can hold the engine's channel count and rate (before
    /// anything is allocated), the input file's cases, or invalidDuration with the offset when it is
    /// infinite or beyond the sample clock. An error leaves the input file open until start() or destruction.
    void setup(SynthesisEngine& engine) override;

    /// Renders the whole file and closes it. Does nothing when setup() was not called or the engine is
    /// gone. Throws NRTDriverError (invalidDuration and fileTooLargeForContainer before the output file is
    /// created) or RF64WriterError. On an error after the file was created, what was written stays on disk.
    /// The input file is closed on every way out.
    void start() override;
    /// Lets go of the trigger listener (see triggerListener); rendering itself ends when start() returns.
    void stop() override { letGoOfTriggerListener(); }
    /// 1: an engine built without an explicit control block size computes control rate sample by sample.
    std::optional<int64_t> suggestedControlBlockSize() const override { return 1; }

    /// Fills and returns the input staging arrays for the next block (silence past the end of the input
    /// file); empty without input channels.
    const std::vector<std::vector<float>>& readInputBlock(int64_t frames);

    const std::filesystem::path& outputURL() const noexcept { return outputURL_; }
    AudioFileFormat outputFormat() const noexcept { return outputFormat_; }
    double duration() const noexcept { return duration_; }
    const std::optional<std::filesystem::path>& inputURL() const noexcept { return inputURL_; }
    double inputStartOffset() const noexcept { return inputStartOffset_; }
    int64_t inputChannelCount() const noexcept { return inputChannelCount_; }

    /// A listener that is not started, drained after every block on the rendering thread with an immediate
    /// message context: the mutations its handlers ask for run there at once and take effect from the next
    /// block. Giving a started listener (which drains on its own queue) stops the program when rendering
    /// begins.
    ///
    /// The listener holds the engine, which holds this driver: when a render ends (also by an error, or by
    /// a failed setup) and when the driver is stopped, the driver lets go of the listener so that the three
    /// can be destroyed, and keeps it only weakly. The next setup takes it up again if someone else still
    /// holds it.
    std::shared_ptr<TriggerListener> triggerListener;

    /// Off (the default): the file holds every rendered block whole, ceil(duration × rate / block size)
    /// blocks. On: it ends at the duration's own frame, round(duration × rate); the last block is still
    /// rendered whole and only its first frames are written.
    bool writesExactDuration = false;

    /// Ends the render under way, or the next one, before its next block (any thread); its start() then
    /// finishes the file with what was rendered and throws NRTDriverError::cancelled.
    void cancel();
    /// The lines that named routines holding the render without progress (see ScheduleHorizon), oldest
    /// first; any thread.
    std::vector<std::string> stallReports() const;
    /// Asks every routine, task and pattern that sequences the engine to stop: for the owner that lets the
    /// engine go after its render, so that nothing waits on its counter any more.
    void stopSequencing();

private:
    void closeInputFile() noexcept;
    void letGoOfTriggerListener() noexcept;
    void prepare(SynthesisEngine& engine);
    /// Returns the number of blocks rendered: fewer than `totalBlocks` when the render was cancelled.
    int64_t renderBlocks(SynthesisEngine& engine, int64_t totalBlocks, int64_t framesToWrite,
                         NRTOutputFile& output, OfflineRenderScope& sequencing);

    const std::filesystem::path outputURL_;
    const AudioFileFormat outputFormat_;
    const double duration_;
    const std::optional<std::filesystem::path> inputURL_;
    const double inputStartOffset_;
    std::weak_ptr<SynthesisEngine> engine_;
    std::atomic<bool> cancelRequested_{false};
    /// The trigger listener after a render, held weakly.
    std::weak_ptr<TriggerListener> heldTriggerListener_;
    /// Interleaved output of writeBufferBlocks_ blocks, written to the file when full.
    std::vector<float> writeBuffer_;
    int64_t writeBufferBlocks_ = 1;
    int64_t inputChannelCount_ = 0;
    std::vector<std::vector<float>> inputStagingBuffers_;
    std::vector<const float*> inputPointers_;
    std::unique_ptr<NRTInputFile> inputFile_;
    const std::vector<std::vector<float>> noInput_;
};

} // namespace QuenmoorSynth
