#pragma once

// ffmpeg's decode of a file as the judge of what our readers and writers make of it.

#include "tests/support/OutsideTools.hpp"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace QuenmoorTest {

/// Every frame of `path` as ffmpeg decodes it: interleaved 32-bit floats at the file's rate, in the channel
/// order ffmpeg gives (the file's speaker order). Empty when ffmpeg fails; `output` receives what it said.
/// One decoding thread, as the library decodes: on a damaged stretch, frame threads lose frames that one
/// thread recovers, and differently from run to run.
inline std::vector<float> ffmpegDecode(const std::filesystem::path& path, std::string* output = nullptr) {
    const std::filesystem::path raw = path.string() + ".ffmpeg.raw";
    const ToolResult decoded = runTool(
        {"ffmpeg", "-v", "error", "-threads", "1", "-y", "-i", path.string(), "-f", "f32le", raw.string()});
    if (output) *output = decoded.output;
    std::vector<float> samples;
    if (decoded.exitCode == 0) {
        const std::vector<unsigned char> bytes = readFileBytes(raw);
        samples.resize(bytes.size() / sizeof(float));
        if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    }
    std::filesystem::remove(raw);
    return samples;
}

} // namespace QuenmoorTest
