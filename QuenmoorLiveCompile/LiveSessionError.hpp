#pragma once

// The error of the live session's runs. Its text is what the scratchpad prints: a heading and one line per
// diagnostic, or the underlying error's text when there are no diagnostics.

#include "QuenmoorLiveCompile/Diagnostic.hpp"
#include "QuenmoorLiveCompile/LiveCompileError.hpp"

#include "QuenmoorSynth/platform/Error.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorLiveCompile {

class LiveSessionError : public QuenmoorSynth::Error {
public:
    enum class Kind {
        /// The compiler ran and exited with a non-zero status; the underlying error is compileFailed.
        snippetCompileFailed,
        /// Any other failure of the snippet compiler.
        compilerError,
        /// A graph program failed to parse or build, or some of its synthesizers could not be added.
        graphDSLFailed,
        /// A compiled snippet's body threw; what it played before that goes on playing.
        snippetFailed,
        /// Kill All Sound came while the snippet compiled: its entry was not called, so nothing of it plays.
        runCancelled,
    };

    static LiveSessionError snippetCompileFailed(std::vector<Diagnostic> diagnostics,
                                                 LiveCompileError underlying);
    static LiveSessionError compilerError(LiveCompileError error);
    /// `underlying` is the parse or build error, or the first add error; it must hold an exception.
    static LiveSessionError graphDSLFailed(std::vector<Diagnostic> diagnostics,
                                           std::exception_ptr underlying);
    /// "snippet failed: " and what the body threw.
    static LiveSessionError snippetFailed(std::string thrown);
    /// "run cancelled: all sound was killed while the snippet compiled".
    static LiveSessionError runCancelled();

    Kind kind() const noexcept { return kind_; }
    /// Empty for compilerError.
    const std::vector<Diagnostic>& diagnostics() const noexcept { return diagnostics_; }
    /// snippetCompileFailed and compilerError: the compiler's error.
    const std::optional<LiveCompileError>& compileError() const noexcept { return compileError_; }
    /// The underlying error: the compiler's for the snippet cases, the graph run's for graphDSLFailed.
    std::exception_ptr underlying() const noexcept { return underlying_; }
    const std::string& description() const noexcept { return message(); }

private:
    LiveSessionError(Kind kind, std::string message, std::vector<Diagnostic> diagnostics,
                     std::optional<LiveCompileError> compileError, std::exception_ptr underlying);

    Kind kind_;
    std::vector<Diagnostic> diagnostics_;
    std::optional<LiveCompileError> compileError_;
    std::exception_ptr underlying_;
};

} // namespace QuenmoorLiveCompile
