#pragma once

// The scratchpad model's value types: the two evaluation modes, the re-evaluation state that tells whether
// the buffer matches what is playing, and one line of the console.

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace QuenmoorLiveCompileUI {

/// How the buffer is run: compiled as a C++ snippet, or evaluated at once as a graph program.
enum class ScratchEvalMode { cpp, graphDSL };

/// Both modes in the order the mode picker shows them.
inline constexpr std::array<ScratchEvalMode, 2> allScratchEvalModes{ScratchEvalMode::cpp,
                                                                    ScratchEvalMode::graphDSL};
/// "cpp" or "graphDSL".
std::string_view scratchEvalModeRawValue(ScratchEvalMode mode) noexcept;
/// Exactly the two raw values; nothing for any other text.
std::optional<ScratchEvalMode> scratchEvalModeFromRawValue(std::string_view rawValue) noexcept;
/// "C++" or "Graph DSL".
QString scratchEvalModeTitle(ScratchEvalMode mode);

/// Whether the buffer matches what is playing.
class ReevalState {
public:
    enum class Kind {
        /// The last run succeeded and a named-slot swap waits for a beat of the swap clock.
        queued,
        /// The last whole-buffer run failed, with a number of diagnostics (0 when it had none).
        failed,
        /// The buffer holds only whitespace and line breaks.
        empty,
        /// The buffer equals the text last run.
        clean,
        /// The buffer was never run or differs from the text last run.
        dirty,
        /// A compiled run, a format or a render is under way.
        compiling,
    };

    static ReevalState queued(double untilBeat) noexcept { return ReevalState(Kind::queued, untilBeat, 0); }
    static ReevalState failed(int64_t diagnosticCount) noexcept {
        return ReevalState(Kind::failed, 0.0, diagnosticCount);
    }
    static ReevalState empty() noexcept { return ReevalState(Kind::empty, 0.0, 0); }
    static ReevalState clean() noexcept { return ReevalState(Kind::clean, 0.0, 0); }
    static ReevalState dirty() noexcept { return ReevalState(Kind::dirty, 0.0, 0); }
    static ReevalState compiling() noexcept { return ReevalState(Kind::compiling, 0.0, 0); }

    Kind kind() const noexcept { return kind_; }
    /// queued: the beat of the pending swap; 0 otherwise.
    double untilBeat() const noexcept { return untilBeat_; }
    /// failed: the number of diagnostics; 0 otherwise.
    int64_t diagnosticCount() const noexcept { return diagnosticCount_; }
    /// False for empty and compiling: nothing can be run then.
    bool canEvaluate() const noexcept { return kind_ != Kind::empty && kind_ != Kind::compiling; }

    /// The case and its payload (beats by value).
    friend bool operator==(const ReevalState& a, const ReevalState& b) noexcept {
        return a.kind_ == b.kind_ && a.untilBeat_ == b.untilBeat_ && a.diagnosticCount_ == b.diagnosticCount_;
    }

private:
    ReevalState(Kind kind, double untilBeat, int64_t diagnosticCount) noexcept
        : kind_(kind)
        , untilBeat_(untilBeat)
        , diagnosticCount_(diagnosticCount) {}

    Kind kind_;
    double untilBeat_;
    int64_t diagnosticCount_;
};

/// One line of the scratchpad's console.
struct ScratchConsoleEntry {
    enum class Kind {
        /// A line a snippet or the session reported.
        message,
        error,
        info,
    };

    /// Grows by one from 1 over the model's life; never repeats, also after the console is cleared.
    int64_t id = 0;
    Kind kind = Kind::message;
    QString text;
    /// "line:column" of a diagnostic; nothing otherwise.
    std::optional<QString> location;

    friend bool operator==(const ScratchConsoleEntry&, const ScratchConsoleEntry&) = default;
};

} // namespace QuenmoorLiveCompileUI
