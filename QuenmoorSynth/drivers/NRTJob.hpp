#pragma once

// One offline render for the engine host's concurrent rendering: what file to write, the engine to render
// it with, and the callable that sets up what the engine plays. Each job gets a fresh engine with an
// offline file driver; the job's thread builds the engine, runs `build`, renders and stops it, so that
// thread is the engine's owner thread and its audio thread for the whole job.

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace QuenmoorSynth {

class SynthesisEngine;

struct NRTJob {
    /// Called once, on the job's thread, with the job's engine before rendering starts. It may add and
    /// schedule synthesizers (the job's thread owns the engine) and may throw, which fails the job.
    using Build = std::function<void(SynthesisEngine&)>;

    NRTJob(std::filesystem::path outputURL, double duration, AudioFileFormat format, int64_t blockSize,
           double sampleRate, int64_t numOutputChannels, int64_t numInputChannels,
           std::optional<std::filesystem::path> inputURL, double inputStartOffset, Build build)
        : outputURL(std::move(outputURL))
        , format(format)
        , duration(duration)
        , blockSize(blockSize)
        , sampleRate(sampleRate)
        , numOutputChannels(numOutputChannels)
        , numInputChannels(numInputChannels)
        , inputURL(std::move(inputURL))
        , inputStartOffset(inputStartOffset)
        , build(std::move(build)) {}

    std::filesystem::path outputURL;
    AudioFileFormat format;
    /// Seconds.
    double duration;
    /// Engine block size; above 512 stops the program when the job's engine is made.
    int64_t blockSize;
    double sampleRate;
    int64_t numOutputChannels;
    int64_t numInputChannels;
    std::optional<std::filesystem::path> inputURL;
    /// Seconds into the input file.
    double inputStartOffset;
    Build build;
};

struct NRTResult {
    NRTResult(std::filesystem::path outputURL, int64_t jobIndex, double elapsed)
        : outputURL(std::move(outputURL))
        , jobIndex(jobIndex)
        , elapsed(elapsed) {}

    std::filesystem::path outputURL;
    /// The job's index in the submitted list.
    int64_t jobIndex;
    /// Seconds spent in the engine's start, which renders the file.
    double elapsed;
};

} // namespace QuenmoorSynth
