#pragma once

// Formats a C++ snippet with clang-format. The text goes into a file of a fresh private work folder, the
// formatter runs on it (no shell, standard input from /dev/null, a time-out), its standard output is the
// result and its standard error the complaint; the folder is deleted again on every way out.
//
// The formatter is QUENMOOR_CLANG_FORMAT when set and not empty (used as given), else the first executable of
// /usr/bin/clang-format, /usr/local/bin/clang-format, /usr/lib/llvm-14/bin/clang-format. The style is the
// given style file, or LLVM with an indent of 4 when there is none.

#include "QuenmoorSynth/platform/Error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace QuenmoorLiveCompile {

class ClangFormatterError : public QuenmoorSynth::Error {
public:
    enum class Kind { formatFailed, ioFailed, toolNotFound };

    /// "formatFailed(exitCode: <status>, stderr: <standard error>)"
    static ClangFormatterError formatFailed(int32_t exitCode, std::string standardError);
    /// "ioFailed(<text>)"
    static ClangFormatterError ioFailed(std::string text);
    /// "toolNotFound"
    static ClangFormatterError toolNotFound();

    Kind kind() const noexcept { return kind_; }
    int32_t exitCode() const noexcept { return exitCode_; }
    /// formatFailed: the standard error; ioFailed: the text.
    const std::string& detail() const noexcept { return detail_; }

private:
    ClangFormatterError(Kind kind, std::string message, int32_t exitCode, std::string detail);

    Kind kind_;
    int32_t exitCode_;
    std::string detail_;
};

struct ClangFormatter {
    ClangFormatter() = delete;

    static constexpr std::chrono::milliseconds defaultTimeout{30'000};

    /// The formatted text exactly as the formatter prints it. Throws ClangFormatterError.
    static std::string format(std::string_view source,
                              const std::optional<std::filesystem::path>& styleFile = {},
                              std::chrono::milliseconds timeout = defaultTimeout);
    /// Whether a formatter is found (searched on every call).
    static bool isAvailable();
    /// The formatter's path, if any.
    static std::optional<std::string> locate();
};

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view text) noexcept;

} // namespace QuenmoorLiveCompile
