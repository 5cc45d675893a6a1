/*
 * Builds the errors of a live session run, composing their whole text up front. Each factory
 * finishes the message before it hands the diagnostics and causes over to the private constructor,
 * since the text is read from them. The two compiler kinds keep their cause twice, as a typed
 * value and as an exception pointer; the graph kind keeps only the pointer, and the last two kinds
 * carry text alone.
 */
#include "QuenmoorLiveCompile/LiveSessionError.hpp"

namespace QuenmoorLiveCompile {

namespace {

// Rethrows the pointer to reach its text. A null pointer, or an exception not derived from
// std::exception, gives "unknown error".
std::string describe(const std::exception_ptr& error) {
    try {
        // Rethrowing a null pointer is undefined behaviour, hence the test.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
    }
    return "unknown error";
}

std::string severityAndMessage(const Diagnostic& diagnostic) {
    return std::string(diagnosticSeverityRawValue(diagnostic.severity)) + ": " + diagnostic.message;
}

} // namespace

LiveSessionError::LiveSessionError(Kind kind, std::string message, std::vector<Diagnostic> diagnostics,
                                   std::optional<LiveCompileError> compileError,
                                   std::exception_ptr underlying)
    : Error(std::move(message))
    , kind_(kind)
    , diagnostics_(std::move(diagnostics))
    , compileError_(std::move(compileError))
    , underlying_(std::move(underlying)) {}

LiveSessionError LiveSessionError::snippetCompileFailed(std::vector<Diagnostic> diagnostics,
                                                        LiveCompileError underlying) {
    std::string message = "snippet compile failed:\n";
    if (diagnostics.empty()) message += underlying.description();
    for (size_t i = 0; i < diagnostics.size(); ++i) {
        const Diagnostic& diagnostic = diagnostics[i];
        // The break goes before every entry but the first, so the text has no trailing newline.
        if (i > 0) message += '\n';
        message += diagnostic.line ? std::to_string(*diagnostic.line)
                                   : "preamble:" + std::to_string(diagnostic.rawLine);
        message += ":" + std::to_string(diagnostic.column) + " " + severityAndMessage(diagnostic);
    }
    // Copies the error while it is still intact: the next statement moves from it, and constructor
    // arguments have no fixed evaluation order.
    std::exception_ptr pointer = std::make_exception_ptr(underlying);
    return LiveSessionError(Kind::snippetCompileFailed, std::move(message), std::move(diagnostics),
                            std::move(underlying), std::move(pointer));
}

LiveSessionError LiveSessionError::compilerError(LiveCompileError error) {
    std::string message = "live compile error: " + error.description();
    std::exception_ptr pointer = std::make_exception_ptr(error);
    return LiveSessionError(Kind::compilerError, std::move(message), {}, std::move(error),
                            std::move(pointer));
}

LiveSessionError LiveSessionError::graphDSLFailed(std::vector<Diagnostic> diagnostics,
                                                  std::exception_ptr underlying) {
    std::string message = "graph DSL failed:\n";
    if (diagnostics.empty()) message += describe(underlying);
    for (size_t i = 0; i < diagnostics.size(); ++i) {
        const Diagnostic& diagnostic = diagnostics[i];
        if (i > 0) message += '\n';
        // Without a line the column is left out too, so the entry starts "? ".
        message += diagnostic.line
                       ? std::to_string(*diagnostic.line) + ":" + std::to_string(diagnostic.column)
                       : std::string("?");
        message += " " + severityAndMessage(diagnostic);
    }
    return LiveSessionError(Kind::graphDSLFailed, std::move(message), std::move(diagnostics), std::nullopt,
                            std::move(underlying));
}

// Only text is kept: underlying() is null here, so test it before rethrowing.
LiveSessionError LiveSessionError::snippetFailed(std::string thrown) {
    return LiveSessionError(Kind::snippetFailed, "snippet failed: " + thrown, {}, std::nullopt, nullptr);
}

LiveSessionError LiveSessionError::runCancelled() {
    return LiveSessionError(Kind::runCancelled,
                            "run cancelled: all sound was killed while the snippet compiled", {},
                            std::nullopt, nullptr);
}

} // namespace QuenmoorLiveCompile
