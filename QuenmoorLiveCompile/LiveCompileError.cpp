/*
 * Builds the errors that the snippet compiler throws. Each factory first composes the readable
 * text, then hands it to the private constructor together with the raw parts it was made from, so
 * a caller can read a path or a loader message without parsing the text. The two string slots are
 * shared by all kinds, so kind() decides what they hold.
 */
#include "QuenmoorLiveCompile/LiveCompileError.hpp"

namespace QuenmoorLiveCompile {

LiveCompileError::LiveCompileError(Kind kind, std::string message, int32_t exitCode, std::string first,
                                   std::string second)
    : Error(std::move(message))
    , kind_(kind)
    , exitCode_(exitCode)
    , first_(std::move(first))
    , second_(std::move(second)) {}

LiveCompileError LiveCompileError::compileFailed(int32_t exitCode, std::string standardError) {
    std::string message = "c++ compiler exited " + std::to_string(exitCode) + ":\n" + standardError;
    // The text above copied standardError, so it can be moved into the first slot only now.
    return LiveCompileError(Kind::compileFailed, std::move(message), exitCode, std::move(standardError), {});
}

LiveCompileError LiveCompileError::compilerOutOfMemory(int32_t exitCode, uint64_t addressSpaceLimit) {
    // In whole MiB, or GiB when it is a whole number of them.
    const uint64_t mebibytes = addressSpaceLimit >> 20;
    // 4294967296 bytes are 4096 MiB and print as "4 GiB"; 1536 MiB stays "1536 MiB". The test
    // against zero makes a limit under one MiB read "0 MiB", not "0 GiB".
    const std::string limit = mebibytes % 1024 == 0 && mebibytes > 0
                                  ? std::to_string(mebibytes / 1024) + " GiB"
                                  : std::to_string(mebibytes) + " MiB";
    std::string line = "c++ compiler ran out of its memory limit (" + limit + ") and stopped";
    // The line is passed twice, so message() and standardError() return the same text.
    return LiveCompileError(Kind::compileFailed, line, exitCode, line, {});
}

LiveCompileError LiveCompileError::dlopenFailed(std::string path, std::string message) {
    std::string text = "dlopen failed for " + path + ": " + message;
    return LiveCompileError(Kind::dlopenFailed, std::move(text), 0, std::move(path), std::move(message));
}

LiveCompileError LiveCompileError::entrySymbolMissing(std::string symbol, std::string message) {
    std::string text = "missing snippet entry symbol " + symbol + ": " + message;
    return LiveCompileError(Kind::entrySymbolMissing, std::move(text), 0, std::move(symbol),
                            std::move(message));
}

LiveCompileError LiveCompileError::ioFailed(std::string underlying) {
    std::string text = "IO step failed: " + underlying;
    return LiveCompileError(Kind::ioFailed, std::move(text), 0, std::move(underlying), {});
}

LiveCompileError LiveCompileError::compilerNotFound() {
    // Both slots stay empty, so two of these errors compare equal.
    return LiveCompileError(
        Kind::compilerNotFound,
        "C++ compiler not found in QUENMOOR_CXX, on the PATH (clang++, g++, c++) or in /usr/bin", 0, {}, {});
}

} // namespace QuenmoorLiveCompile
