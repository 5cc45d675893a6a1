#pragma once

// What the analysis tests share besides the spectral tests' signals: medians, outside programs and their
// files, and a plucked-note train with a noise floor made by sox.

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace QuenmoorAnalysisTest {

inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline bool havePrograms(std::initializer_list<const char*> programs) {
    for (const char* program : programs)
        if (QuenmoorTest::runTool({"sh", "-c", std::string("command -v ") + program}).exitCode != 0)
            return false;
    return true;
}

inline bool haveDebianPythonModules(const std::string& modules) {
    return QuenmoorTest::runTool({"/usr/bin/python3", "-c", "import " + modules}).exitCode == 0;
}

inline std::vector<double> readMono(const std::filesystem::path& path) {
    const auto buffer = QuenmoorSynth::QuenmoorBuffer::load(path, 0, false);
    return std::vector<double>(buffer->_rawStorage(), buffer->_rawStorage() + buffer->count());
}

inline void writeWav(const std::vector<double>& samples, const std::filesystem::path& path,
                     double rate = 48000) {
    QuenmoorSynth::QuenmoorBuffer buffer(static_cast<int64_t>(samples.size()), 1);
    std::copy(samples.begin(), samples.end(), buffer._rawStorageMutable());
    buffer.write(path, QuenmoorSynth::AudioFileFormat::wavFloat32, rate);
}

/// `sox -n` synthesis into a 32-bit float mono file at 48 kHz, read back.
inline std::vector<double> soxSignal(const QuenmoorTest::TemporaryFolder& folder, const std::string& name,
                                     const std::vector<std::string>& synth) {
    std::vector<std::string> command = {"sox", "-R", "-n", "-r", "48000",          "-c",
                                        "1",   "-b", "32", "-e", "floating-point", (folder / name).string()};
    command.insert(command.end(), synth.begin(), synth.end());
    const auto made = QuenmoorTest::runTool(command);
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return readMono(folder / name);
}

/// 39 plucked notes (A3, 0.5 s each) starting at every multiple of 0.5 s from 0, over white noise at 0.001,
/// 20 s at 48 kHz: `plucks120.wav` in the folder.
inline std::vector<double> plucks120(const QuenmoorTest::TemporaryFolder& folder) {
    using QuenmoorTest::runTool;
    const auto note = (folder / "note.wav").string();
    const auto notes = (folder / "notes.wav").string();
    const auto floor = (folder / "floor.wav").string();
    const auto out = (folder / "plucks120.wav").string();
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"sox", "-R", "-n", "-r", "48000", "-c", "1", "-b", "16", note, "synth", "0.5", "pluck", "A3"},
             {"sox", "-R", note, notes, "repeat", "39"},
             {"sox", "-R", "-n", "-r", "48000", "-c", "1", "-b", "16", floor, "synth", "20", "whitenoise",
              "vol", "0.001"},
             {"sox", "-R", "-m", notes, floor, out}}) {
        const auto made = runTool(command);
        EXPECT_EQ(made.exitCode, 0) << made.output;
    }
    return readMono(folder / "plucks120.wav");
}

} // namespace QuenmoorAnalysisTest
