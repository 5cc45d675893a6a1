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
    return LiveCompileError(Kind::compileFailed, std::move(message), exitCode, std::move(standardError), {});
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
    return LiveCompileError(
        Kind::compilerNotFound,
        "C++ compiler not found in QUENMOOR_CXX, on the PATH (clang++, g++, c++) or in /usr/bin", 0, {}, {});
}

} // namespace QuenmoorLiveCompile
