#pragma once

// The error of the snippet compiler: finding the C++ compiler, writing the snippet, compiling, loading the
// library and finding its entry. Its text is one line, except that a failed compile carries the compiler's
// whole standard error after its first line; a compiler stopped by its memory limit is said in one line.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorLiveCompile {

class LiveCompileError : public QuenmoorSynth::Error {
public:
    enum class Kind { compileFailed, dlopenFailed, entrySymbolMissing, ioFailed, compilerNotFound };

    /// "c++ compiler exited <code>:\n<standard error>"
    static LiveCompileError compileFailed(int32_t exitCode, std::string standardError);
    /// A compile that ran out of the compiler's address-space limit: "c++ compiler ran out of its memory
    /// limit (<limit>) and stopped", which is also its standard error. Kind compileFailed.
    static LiveCompileError compilerOutOfMemory(int32_t exitCode, uint64_t addressSpaceLimit);
    /// "dlopen failed for <path>: <message>"
    static LiveCompileError dlopenFailed(std::string path, std::string message);
    /// "missing snippet entry symbol <symbol>: <message>"
    static LiveCompileError entrySymbolMissing(std::string symbol, std::string message);
    /// "IO step failed: <underlying>"
    static LiveCompileError ioFailed(std::string underlying);
    /// "C++ compiler not found in QUENMOOR_CXX, on the PATH (clang++, g++, c++) or in /usr/bin"
    static LiveCompileError compilerNotFound();

    Kind kind() const noexcept { return kind_; }
    /// compileFailed: the compiler's exit status.
    int32_t exitCode() const noexcept { return exitCode_; }
    /// compileFailed: the compiler's standard error.
    const std::string& standardError() const noexcept { return first_; }
    /// dlopenFailed: the library's path.
    const std::string& path() const noexcept { return first_; }
    /// entrySymbolMissing: the symbol looked up.
    const std::string& symbol() const noexcept { return first_; }
    /// ioFailed: the failure's text.
    const std::string& underlying() const noexcept { return first_; }
    /// dlopenFailed and entrySymbolMissing: the loader's text.
    const std::string& loaderMessage() const noexcept { return second_; }
    const std::string& description() const noexcept { return message(); }

    friend bool operator==(const LiveCompileError& a, const LiveCompileError& b) {
        return a.kind_ == b.kind_ && a.exitCode_ == b.exitCode_ && a.first_ == b.first_ &&
               a.second_ == b.second_;
    }

private:
    LiveCompileError(Kind kind, std::string message, int32_t exitCode, std::string first, std::string second);

    Kind kind_;
    int32_t exitCode_;
    std::string first_;
    std::string second_;
};

} // namespace QuenmoorLiveCompile
