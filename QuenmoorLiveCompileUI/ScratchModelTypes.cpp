/*
 * Maps the evaluation modes to their raw texts and back, and to their display titles.
 */
#include "QuenmoorLiveCompileUI/ScratchModelTypes.hpp"

namespace QuenmoorLiveCompileUI {

std::string_view scratchEvalModeRawValue(ScratchEvalMode mode) noexcept {
    switch (mode) {
    case ScratchEvalMode::cpp:
        return "cpp";
    case ScratchEvalMode::graphDSL:
        return "graphDSL";
    }
    return "cpp";
}

// Searches through scratchEvalModeRawValue(), so both directions share one spelling; the
// comparison is case-sensitive, so "CPP" gives nothing.
std::optional<ScratchEvalMode> scratchEvalModeFromRawValue(std::string_view rawValue) noexcept {
    for (ScratchEvalMode mode : allScratchEvalModes)
        if (scratchEvalModeRawValue(mode) == rawValue) return mode;
    return std::nullopt;
}

QString scratchEvalModeTitle(ScratchEvalMode mode) {
    return mode == ScratchEvalMode::graphDSL ? QStringLiteral("Graph DSL") : QStringLiteral("C++");
}

} // namespace QuenmoorLiveCompileUI
