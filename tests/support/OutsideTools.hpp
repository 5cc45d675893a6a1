#pragma once

// Helpers for tests that check our files against outside programs (sndfile-info, soxi, ffprobe, sox,
// ffmpeg, Debian's python3) and that need a scratch folder of their own.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace QuenmoorTest {

struct ToolResult {
    /// The exit status, or -1 when the program could not be started, was killed or timed out.
    int exitCode = -1;
    /// Standard output and standard error, drained together.
    std::string output;
};

/// Runs a program (found on PATH) without a shell, standard input from /dev/null, and waits at most
/// `timeout` for it, scaled by the machine's load (machineTimeScale); a program still running then is killed.
ToolResult runTool(const std::vector<std::string>& arguments,
                   std::chrono::seconds timeout = std::chrono::seconds(60));

/// Whether a program of that name stands in one of PATH's folders, so that a test can skip when it is
/// missing.
bool onPath(const std::string& program);

/// "key=value" lines of `ffprobe -of default=noprint_wrappers=1` and similar tools, by key. Later keys of
/// the same name keep the first value.
std::map<std::string, std::string> keyValueLines(const std::string& text, char separator = '=');

/// A fresh folder under the system's temporary folder, removed with everything in it when destroyed.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

/// Reads a whole file; empty when it cannot be read.
std::vector<unsigned char> readFileBytes(const std::filesystem::path& path);
/// Writes bytes to a file, replacing it.
void writeFileBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);

} // namespace QuenmoorTest
