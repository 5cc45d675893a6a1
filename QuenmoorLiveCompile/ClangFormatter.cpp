#include "QuenmoorLiveCompile/ClangFormatter.hpp"

#include "QuenmoorLiveCompile/ChildProcess.hpp"
#include "QuenmoorLiveCompile/LiveCompiler.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace QuenmoorLiveCompile {

namespace fs = std::filesystem;

ClangFormatterError::ClangFormatterError(Kind kind, std::string message, int32_t exitCode, std::string detail)
    : Error(std::move(message))
    , kind_(kind)
    , exitCode_(exitCode)
    , detail_(std::move(detail)) {}

ClangFormatterError ClangFormatterError::formatFailed(int32_t exitCode, std::string standardError) {
    // The message copies standardError, so it has to be built before the string is moved into the
    // detail.
    std::string message =
        "formatFailed(exitCode: " + std::to_string(exitCode) + ", stderr: " + standardError + ")";
    return ClangFormatterError(Kind::formatFailed, std::move(message), exitCode, std::move(standardError));
}

ClangFormatterError ClangFormatterError::ioFailed(std::string text) {
    std::string message = "ioFailed(" + text + ")";
    return ClangFormatterError(Kind::ioFailed, std::move(message), 0, std::move(text));
}

ClangFormatterError ClangFormatterError::toolNotFound() {
    return ClangFormatterError(Kind::toolNotFound, "toolNotFound", 0, {});
}

// Decodes one sequence per turn: the lead byte gives the length and top bits, and each
// continuation byte adds six more. E2 82 AC starts with value 2, becomes 130, then 8364 (U+20AC).
// Empty text is valid.
bool isValidUTF8(std::string_view text) noexcept {
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        uint32_t value = 0;
        if ((byte & 0xE0) == 0xC0) {
            length = 2, value = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3, value = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4, value = byte & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before the loop below could read
        // past it.
        if (i + size_t(length) > text.size()) return false;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + size_t(k)]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // Indexed by sequence length: the least value that needs that many bytes. C0 80 decodes to
        // 0, below 0x80, and is rejected as overlong.
        static const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += size_t(length);
    }
    return true;
}

std::optional<std::string> ClangFormatter::locate() {
    // The override is returned unchecked, so a bad path shows up only when format() launches it,
    // while isAvailable() still reports true.
    if (const char* given = std::getenv("QUENMOOR_CLANG_FORMAT"); given && *given) return std::string(given);
    for (const char* path :
         {"/usr/bin/clang-format", "/usr/local/bin/clang-format", "/usr/lib/llvm-14/bin/clang-format"})
        if (isExecutableFile(path)) return std::string(path);
    return std::nullopt;
}

bool ClangFormatter::isAvailable() {
    return locate().has_value();
}

std::string ClangFormatter::format(std::string_view source, const std::optional<fs::path>& styleFile,
                                   std::chrono::milliseconds timeout) {
    const std::optional<std::string> formatter = locate();
    if (!formatter) throw ClangFormatterError::toolNotFound();
    const fs::path work = fs::temp_directory_path() / ("QuenmoorClangFormat-" + LiveCompiler::newUUIDHex());
    // mkdir fails on an existing name, so the folder is always new; the guard below comes after
    // this check and thus never deletes a folder this call did not create.
    if (mkdir(work.c_str(), 0700) != 0) throw ClangFormatterError::ioFailed(std::strerror(errno));
    struct RemoveOnExit {
        const fs::path& folder;
        ~RemoveOnExit() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removeOnExit{work};

    const fs::path file = work / "Snippet.cpp";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(source.data(), std::streamsize(source.size()));
        // Closing flushes the buffer, so the test after it also catches a write that fails only
        // then.
        out.close();
        if (!out) throw ClangFormatterError::ioFailed("cannot write " + file.string());
    }
    std::error_code missing;
    // The error_code overload keeps an unreadable style path from throwing; it falls back to the
    // built-in style.
    const std::string style = styleFile && fs::is_regular_file(*styleFile, missing)
                                  ? "--style=file:" + styleFile->string()
                                  : "--style={BasedOnStyle: LLVM, IndentWidth: 4}";
    const ChildProcessResult run =
        runChildProcess(*formatter, {style, "--assume-filename=Snippet.cpp", file.string()}, timeout);
    // Launch failure and time-out are tested before the exit status, which is -1 for a child that
    // never started or was killed. A formatter that dies from a signal by itself therefore ends as
    // formatFailed with -1.
    if (!run.started())
        throw ClangFormatterError::ioFailed("clang-format launch failed: " +
                                            std::string(std::strerror(run.spawnError)));
    if (run.timedOut)
        throw ClangFormatterError::ioFailed("clang-format timed out after " +
                                            std::to_string(timeout.count() / 1000) + " s and was stopped");
    if (run.exitStatus != 0)
        throw ClangFormatterError::formatFailed(
            run.exitStatus, isValidUTF8(run.standardError) ? run.standardError : std::string());
    if (!isValidUTF8(run.standardOutput))
        throw ClangFormatterError::ioFailed("clang-format produced non-UTF8 output");
    return run.standardOutput;
}

} // namespace QuenmoorLiveCompile
