#pragma once

// Offline renders into files and reading back what they wrote: every voice of these tests writes a constant
// into a channel of its own while it sounds, so runs of non-zero samples show each onset and each end on its
// sample, and the changes of a channel's value show when a parameter took effect.

#include "tests/sequencing/SequencingTestSupport.hpp"

#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

namespace SequencingTest {

/// The interleaved samples of a file and its channel count; nothing when libsndfile cannot open it.
struct RenderedFile {
    std::vector<float> samples;
    int64_t channels = 0;
    int64_t frames = -1;

    explicit RenderedFile(const std::filesystem::path& path) {
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        if (file == nullptr) return;
        samples.resize(static_cast<size_t>(info.frames * info.channels));
        sf_readf_float(file, samples.data(), info.frames);
        sf_close(file);
        channels = info.channels;
        frames = info.frames;
    }
    float at(int64_t frame, int64_t channel) const {
        return samples[static_cast<size_t>(frame * channels + channel)];
    }
};

/// The onsets (first sample of each run of non-zero samples) and ends (one past its last) of a channel, and
/// the file's length in frames (-1 for a file that cannot be read).
struct Runs {
    std::vector<int64_t> onsets;
    std::vector<int64_t> ends;
    int64_t frames = -1;
    bool operator==(const Runs&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Runs& runs) {
    out << "onsets";
    for (const int64_t onset : runs.onsets)
        out << ' ' << onset;
    out << ", ends";
    for (const int64_t end : runs.ends)
        out << ' ' << end;
    return out << ", " << runs.frames << " frames";
}

inline Runs runsOf(const std::filesystem::path& path, int64_t channel) {
    const RenderedFile file(path);
    Runs result;
    result.frames = file.frames;
    bool sounding = false;
    for (int64_t frame = 0; frame < file.frames; ++frame) {
        const bool now = file.at(frame, channel) != 0.0f;
        if (now && !sounding) result.onsets.push_back(frame);
        if (!now && sounding) result.ends.push_back(frame);
        sounding = now;
    }
    return result;
}

/// The samples at which a channel's value changes, with the value from there on.
inline std::vector<std::pair<int64_t, float>> changesOf(const std::filesystem::path& path, int64_t channel) {
    const RenderedFile file(path);
    std::vector<std::pair<int64_t, float>> changes;
    float previous = 0.0f;
    for (int64_t frame = 0; frame < file.frames; ++frame) {
        const float value = file.at(frame, channel);
        if (value != previous) changes.emplace_back(frame, value);
        previous = value;
    }
    return changes;
}

/// An engine (with a manual main executor installed) that renders `seconds` into a float WAV file of
/// `channels` channels.
struct OfflineRender {
    InstalledExecutor main;
    std::filesystem::path path;
    std::shared_ptr<QuenmoorSynth::NRTDriver> driver;
    std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine;

    OfflineRender(double seconds, int64_t channels, double sampleRate = 48000.0, int64_t blockSize = 64) {
        path = std::filesystem::temp_directory_path() /
               ("quenmoor-offline-sequencing-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter++) + ".wav");
        driver = std::make_shared<QuenmoorSynth::NRTDriver>(
            path, seconds, QuenmoorSynth::AudioFileFormat::wavFloat32, std::nullopt, 0.0);
        engine = QuenmoorSynth::SynthesisEngine::make(blockSize, std::nullopt, sampleRate, channels, 0, 16,
                                                      16, 1024, 256, driver);
    }
    ~OfflineRender() { std::filesystem::remove(path); }

    /// Renders on the calling thread, which is the main thread: it serves the routines' hops while it waits.
    void renderHere() { engine->start(); }

    /// Renders on a thread of its own while the calling (main) thread serves the executor, as the
    /// scratchpad renders.
    void renderOnWorker() {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            engine->start();
            done = true;
        });
        ASSERT_TRUE(main.executor->runUntil([&] { return done.load(); }, std::chrono::seconds(120)));
        worker.join();
    }

    Runs runs(int64_t channel) const { return runsOf(path, channel); }

    static inline std::atomic<int> counter{0};
};

inline std::vector<int64_t> evenlySpaced(int64_t first, int64_t step, int64_t count) {
    std::vector<int64_t> result;
    for (int64_t n = 0; n < count; ++n)
        result.push_back(first + n * step);
    return result;
}

} // namespace SequencingTest
